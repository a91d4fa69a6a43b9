#!/usr/bin/python3
"""The worker's peak memory on TIFF: camera photos written as TIFF against libvips, and grey and
alpha TIFFs whose pixels are the whole decode budget.

  tiff_peaks.py --velmora BUILD/velmora [--other NAME=OTHER/velmora ...] [--work DIR] [--rounds 5]
                [--photos 3]

1. --photos camera-like photos (6000 x 4000, q92, 4:2:0; ImageMagick's plasma, scaled up, with
   grain) written whole as TIFF (Deflate with the predictor where it helps): Velmora's command-line
   mode with one worker, against `vips copy` to Deflate with the horizontal predictor, on one
   thread (VIPS_CONCURRENCY=1) and on its default threads. Each round runs every tool once over
   every photo, in an order that turns from round to round; the figure is the median over rounds
   and photos of the peak resident set (VmHWM, of the worker for Velmora), with the load average
   beside it. The first photo again with an RGB profile that the output keeps, which TIFF writes
   (RGB, with the profile); and as Deflate TIFFs of strips and of tiles (written by vips) and of
   planes (tiffcp) fitted into 1920 as JPEG q80, against vipsthumbnail on one thread.
2. A 4096 x 2048 grey and alpha TIFF (16 MiB of pixels; written here byte by byte) in each layout:
   planes of one uncompressed or Deflate strip each, and contiguous samples in one strip, fitted
   into 1920 (colour weighed by alpha) as PNG and kept whole as TIFF, with memoryMb 64 and one worker (a 16 MiB decode budget):
   the worker's peak against 1.5 x budget + 8 MiB.
Each --other build runs beside the first under its NAME. Needs imagemagick, libjpeg-turbo-progs and
libvips-tools (and libgs10-common for the RGB profile of a tagged photo).
"""
import argparse, json, os, shutil, statistics, struct, subprocess, sys, zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peaks import measure  # noqa: E402

BUDGET_MIB = 16


def load():
    return open("/proc/loadavg").read().split()[0]


def make_photo(path, seed):
    ppm = path + ".ppm"
    subprocess.run(["convert", "-size", "1500x1000", "-seed", str(seed), "plasma:fractal", "-blur", "0x1", "-filter",
                    "Lanczos", "-resize", "6000x4000!", "-seed", str(seed + 100), "-attenuate", "0.4", "+noise",
                    "Gaussian", "-depth", "8", ppm], check=True)
    with open(path, "wb") as f:
        subprocess.run(["cjpeg", "-quality", "92", "-sample", "2x2", ppm], stdout=f, check=True)
    os.remove(ppm)


def write_grey_alpha_tiff(path, planar, deflate):
    """A 4096 x 2048 little-endian TIFF of grey x + y and alpha x ^ y (8 bits each), in planes of one
    strip each or contiguous in one strip, uncompressed or Deflate."""
    w, h = 4096, 2048
    grey = b"".join(bytes((x + y) & 255 for x in range(w)) for y in range(h))
    alpha = b"".join(bytes((x ^ y) & 255 for x in range(w)) for y in range(h))
    if planar:
        strips = [grey, alpha]
    else:
        both = bytearray(2 * w * h)
        both[0::2], both[1::2] = grey, alpha
        strips = [bytes(both)]
    if deflate:
        strips = [zlib.compress(s, 6) for s in strips]
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    offsets = []
    for s in strips:
        offsets.append(len(out))
        out += s
    def longs(values):
        at = len(out)
        out.extend(struct.pack(f"<{len(values)}I", *values))
        return at
    offsets_at = longs(offsets) if len(strips) > 1 else offsets[0]
    counts_at = longs([len(s) for s in strips]) if len(strips) > 1 else len(strips[0])
    if len(out) % 2:
        out += b"\x00"
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 2, 8 | 8 << 16), (259, 3, 1, 8 if deflate else 1),
               (262, 3, 1, 1), (273, 4, len(strips), offsets_at), (277, 3, 1, 2), (278, 3, 1, h),
               (279, 4, len(strips), counts_at), (284, 3, 1, 2 if planar else 1), (338, 3, 1, 2)]
    struct.pack_into("<I", out, 4, len(out))
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(out)


def grey_alpha_tiffs(work):
    out = {}
    for name, planar, deflate in (("planar-none", True, False), ("planar-deflate", True, True),
                                  ("contig-none", False, False), ("contig-deflate", False, True)):
        path = os.path.join(work, name + ".tif")
        if not os.path.exists(path):
            write_grey_alpha_tiff(path, planar, deflate)
        out[name] = path
    return out


def velmora_peak(binary, work, source, pipeline_fields):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(os.path.join(data, "pl.halvertin.velmora"))
    pipeline = os.path.join(work, "pipeline.json")
    fields = {"quality": 80, "crop": False, "convert": True, "workers": 1, "output": out}
    fields.update(pipeline_fields)
    with open(pipeline, "w") as f:
        json.dump(fields, f)
    _, _, _, peak = measure([binary, "--cli", "--pipeline", pipeline, "--input", source],
                            env=dict(os.environ, APPDATA=data), period=0.002)
    return peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--work", default="/tmp/velmora-tiff-peaks")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--photos", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    builds = [("velmora", os.path.abspath(args.velmora))]
    for other in args.other:
        name, _, path = other.partition("=")
        builds.append((name, os.path.abspath(path)))

    photos = []
    for i in range(args.photos):
        path = os.path.join(args.work, f"photo-{i}.jpg")
        if not os.path.exists(path):
            make_photo(path, 7 + i)
        photos.append(path)
    whole_tiff = {"format": "tiff", "maxWidth": 30000, "maxHeight": 30000, "resize": False}
    tools = [(name, lambda p, b=binary: velmora_peak(b, args.work, p, whole_tiff)) for name, binary in builds]
    vips_out = os.path.join(args.work, "vips.tif") + "[compression=deflate,predictor=horizontal]"
    for threads in ("1", None):
        env = dict(os.environ)
        if threads:
            env["VIPS_CONCURRENCY"] = threads
        tools.append((f"vips copy ({threads or 'default'} threads)",
                      lambda p, e=env: measure(["vips", "copy", p, vips_out], env=e, period=0.002)[2]))
    peaks = {name: [] for name, _ in tools}
    loads = []
    for r in range(args.rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for photo in photos:
            for name, run in order:
                peaks[name].append(run(photo))
        loads.append(load())
    print(f"== {args.photos} photos of 6000 x 4000 written whole as TIFF, {args.rounds} rounds; "
          f"load averages after each round: {' '.join(loads)}")
    vips_one = statistics.median(peaks["vips copy (1 threads)"])
    for name, values in peaks.items():
        m = statistics.median(values)
        print(f"{name:28s} peak {m:7.1f} MiB  ({m / vips_one:.2f}x vips on one thread)")

    profile = "/usr/share/color/icc/ghostscript/default_rgb.icc"
    tagged = os.path.join(args.work, "photo-icc.jpg")
    if not os.path.exists(tagged):
        subprocess.run(["convert", photos[0], "-profile", profile, "-quality", "92", tagged], check=True)
    kept = dict(whole_tiff, runtime={"preserveColorProfile": True, "metadata": "basic"})
    print(f"== the first photo with an RGB profile, kept (written as RGB with the profile), {args.rounds} rounds")
    for name, binary in builds:
        values = [velmora_peak(binary, args.work, tagged, kept) for _ in range(args.rounds)]
        print(f"{name:28s} peak {statistics.median(values):7.1f} MiB  (load {load()})")

    # The first photo as TIFF in three layouts: Deflate strips, Deflate tiles (by libvips), and
    # Deflate planes (libtiff's tiffcp, strips of 64 rows).
    layouts = {}
    for name, options in (("strips", "[compression=deflate,predictor=horizontal]"),
                          ("tiles", "[tile,tile-width=256,tile-height=256,compression=deflate,predictor=horizontal]")):
        layouts[name] = os.path.join(args.work, f"photo-{name}.tif")
        if not os.path.exists(layouts[name]):
            subprocess.run(["vips", "copy", photos[0], layouts[name] + options], check=True)
    layouts["planes"] = os.path.join(args.work, "photo-planes.tif")
    if not os.path.exists(layouts["planes"]):
        plain = os.path.join(args.work, "photo-plain.tif")
        subprocess.run(["vips", "copy", photos[0], plain], check=True)
        subprocess.run(["tiffcp", "-p", "separate", "-c", "zip:2", "-r", "64", plain, layouts["planes"]], check=True)
        os.remove(plain)
    fit_jpeg = {"format": "jpeg", "maxWidth": 1920, "maxHeight": 1920, "resize": True}
    for layout, photo_tiff in layouts.items():
        print(f"== the first photo as a Deflate TIFF of {layout} fitted into 1920 as JPEG q80, {args.rounds} rounds")
        fitted = {name: [] for name, _ in builds}
        fitted["vipsthumbnail (1 thread)"] = []
        for _ in range(args.rounds):
            for name, binary in builds:
                fitted[name].append(velmora_peak(binary, args.work, photo_tiff, fit_jpeg))
            fitted["vipsthumbnail (1 thread)"].append(
                measure(["vipsthumbnail", photo_tiff, "--size", "1920", "-o",
                         os.path.join(args.work, "vt.jpg[Q=80]")],
                        env=dict(os.environ, VIPS_CONCURRENCY="1"), period=0.002)[2])
        vips = statistics.median(fitted["vipsthumbnail (1 thread)"])
        for name, values in fitted.items():
            m = statistics.median(values)
            print(f"{name:28s} peak {m:7.1f} MiB  ({m / vips:.2f}x vipsthumbnail; load {load()})")

    print(f"== grey and alpha TIFFs of 4096 x 2048 at a {BUDGET_MIB} MiB budget (memoryMb 64, one worker); "
          f"bound {1.5 * BUDGET_MIB + 8:.0f} MiB")
    for layout, path in grey_alpha_tiffs(args.work).items():
        for step, fields in (("fit 1920, PNG", {"format": "png", "maxWidth": 1920, "maxHeight": 1920,
                                                "resize": True}),
                             ("whole, TIFF", {"format": "tiff", "maxWidth": 30000, "maxHeight": 30000,
                                              "resize": False})):
            fields = dict(fields, runtime={"memoryMb": 64})
            for name, binary in builds:
                values = [velmora_peak(binary, args.work, path, fields)
                          for _ in range(args.rounds)]
                print(f"{layout:15s} {step:14s} {name:10s} peak {statistics.median(values):6.1f} MiB  "
                      f"(load {load()})")


if __name__ == "__main__":
    main()
