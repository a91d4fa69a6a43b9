#!/usr/bin/python3
"""Tagged camera photos to web size: what converting their colours to sRGB costs and how close it
comes, beside sharp.

  tagged_photos.py --velmora BUILD/velmora --delta-e BUILD/bench/engine/velmora_delta_e
                   [--before OLD/velmora] [--rounds 3]

The job of camera_to_web.py (its 24 photos of 6000 x 4000, q92, a third turned by EXIF, fitted into
1920 x 1920 at q80 with 8 at once, metadata "none" as the command line has it) on the photos as they
are (untagged) and on the same files tagged with a Display P3, an Adobe RGB or a ProPhoto RGB
profile made by Little CMS: the pixels unchanged, an APP2 segment added, as a camera or a phone
writes its P3 or Adobe RGB photos. And on 8 of the upright photos turned into CMYK by libvips, which
embeds its own CMYK profile, and on the same CMYK files with the profile taken out (the same inks).
1. CPU time of the process tree (median over the rounds) of Velmora on each set, beside the load
   average of each round; with --before (a build that does not convert) that build beside it on the
   untagged and the P3 set. The conversion's cost is the tagged set's CPU over the untagged set's,
   and for CMYK the profiled set's over the same inks without a profile.
2. ΔE2000 of each output against its reference, Velmora's and sharp's (sharp by default converts to
   sRGB and drops the profile): ImageMagick's Lanczos-3 of the untagged photo to the output's size,
   seen through the tag's profile (for CMYK: libvips's conversion of the whole photo to 16-bit sRGB
   through its profile's perceptual table, as colour-managed viewers and sharp show it, then the same
   resize). Printed: the medians over the photos of each output's
   mean ΔE and of its 99th percentile.
Run camera_to_web.py --prepare first (the photos, the references' folder and the sharp install are
shared).

  tagged_photos.py --shared-profile --velmora BUILD/velmora --delta-e BUILD/bench/engine/velmora_delta_e
                   [--before OLD/velmora] [--rounds 3]

What a large profile that many files share costs, with 8 workers: the worker's peak (its VmHWM) on
photos that carry the profile over its peak on the same photos without it, by `velmora --cli` at
q80 as a user runs it.
- 16 photos of 1200 x 800 (ImageMagick's plasma with grain, q92) tagged with a 6 MB RGB table
  profile (Display P3 as a 100-point RGB-to-Lab A2B0, with the description and copyright that
  profile makers write), fitted into 1920 x 1920 (which leaves them as they are), 800 x 800 and
  300 x 300;
- the same photos in CMYK (libvips) with a 7.4 MB CMYK profile (33-point A2B0 and B2A0), beside the
  same inks without a profile, in the same boxes;
- 16 photos of 4000 x 3000 (libvips's noise, q92) with the 6 MB profile without its description,
  fitted into 1920 x 1920.
The profiles are in APP2 segments after the SOI, as cameras write them. Every round runs each build
on each set in an order that turns from round to round. Printed: the medians over the rounds of the
worker's peak and of the CPU, and tagged over untagged.
"""
import argparse, concurrent.futures, json, os, shutil, statistics, struct, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import camera_to_web as cam  # noqa: E402
import peaks  # noqa: E402

TAGS = ["p3", "adobe", "prophoto"]
CMYK_PHOTOS = 8


def with_profile(jpeg, profile):
    """The JPEG with an ICC profile in one APP2 segment after its first segments (SOI, JFIF, EXIF)."""
    body = b"ICC_PROFILE\x00\x01\x01" + profile
    segment = b"\xff\xe2" + struct.pack(">H", len(body) + 2) + body
    at = 2
    while jpeg[at:at + 2] in (b"\xff\xe0", b"\xff\xe1"):
        at += 2 + struct.unpack(">H", jpeg[at + 2:at + 4])[0]
    return jpeg[:at] + segment + jpeg[at:]


def with_long_profile(jpeg, profile):
    """The JPEG with an ICC profile of any length in numbered APP2 segments after its SOI."""
    part = 65519
    parts = [profile[i:i + part] for i in range(0, len(profile), part)]
    out = jpeg[:2]
    for n, p in enumerate(parts):
        body = b"ICC_PROFILE\x00" + bytes([n + 1, len(parts)]) + p
        out += b"\xff\xe2" + struct.pack(">H", len(body) + 2) + body
    return out + jpeg[2:]


def made(folder, make):
    """The folder, made by `make(part)` into a part folder first when it is not there yet."""
    if not os.path.isdir(folder):
        shutil.rmtree(folder + ".part", ignore_errors=True)
        os.makedirs(folder + ".part")
        make(folder + ".part")
        os.rename(folder + ".part", folder)
    return folder


def shared_profile(args):
    work = os.path.abspath(os.path.join(args.work, "..", "shared-profile"))
    os.makedirs(work, exist_ok=True)
    icc = {}
    for name in ("lut-100", "lut-100-described", "cmyk-33"):
        path = os.path.join(work, name + ".icc")
        cam.run([os.path.abspath(args.delta_e), "--profile", name, path])
        with open(path, "rb") as f:
            icc[name] = f.read()

    def tag_all(source, profile):
        def make(part):
            for n in sorted(os.listdir(source)):
                with open(os.path.join(source, n), "rb") as f:
                    data = f.read()
                with open(os.path.join(part, n), "wb") as f:
                    f.write(with_long_profile(without_profile(data), profile))
        return make

    def noise_photos(part):
        noise, band = os.path.join(work, "noise.v"), os.path.join(work, "rgb.v")
        cam.run(["vips", "gaussnoise", noise, "4000", "3000", "--mean", "128", "--sigma", "50"])
        cam.run(["vips", "bandjoin", f"{noise} {noise} {noise}", band])
        for i in range(16):
            cam.run(["vips", "copy", band, os.path.join(part, f"p{i:02d}.jpg") + "[Q=92]", "--interpretation", "srgb"])

    def small_photos(part):
        for i in range(16):
            cam.run([cam.CONVERT, "-size", "1200x800", "-seed", str(i + 1), "plasma:fractal", "-attenuate", "0.3",
                     "+noise", "Gaussian", "-quality", "92", os.path.join(part, f"p{i:02d}.jpg")])

    def cmyk_photos(part):
        for n in sorted(os.listdir(small)):
            out = os.path.join(part, n)
            cam.run(["vips", "icc_transform", os.path.join(small, n), out + "[Q=92]", "cmyk"])
            with open(out, "rb") as f:
                data = without_profile(f.read())
            with open(out, "wb") as f:
                f.write(data)

    large = made(os.path.join(work, "plain"), noise_photos)
    small = made(os.path.join(work, "small-plain"), small_photos)
    inks = made(os.path.join(work, "small-cmyk-plain"), cmyk_photos)
    sets = {"large": large, "large tagged": made(os.path.join(work, "tagged"), tag_all(large, icc["lut-100"])),
            "small": small,
            "small tagged": made(os.path.join(work, "small-tagged"), tag_all(small, icc["lut-100-described"])),
            "cmyk": inks, "cmyk tagged": made(os.path.join(work, "small-cmyk"), tag_all(inks, icc["cmyk-33"]))}
    rows = [("large", 1920), ("small", 1920), ("small", 800), ("small", 300), ("cmyk", 1920), ("cmyk", 800),
            ("cmyk", 300)]
    velmoras = {"velmora": os.path.abspath(args.velmora)}
    if args.before:
        velmoras["before"] = os.path.abspath(args.before)
    runs = [(v, s, box) for v in velmoras for base, box in rows for s in (base, base + " tagged")]
    got = {r: [] for r in runs}
    print(f"== 16 photos with a {len(icc['lut-100']) / 1e6:.1f} MB RGB or a {len(icc['cmyk-33']) / 1e6:.1f} MB "
          f"CMYK profile, 8 workers; {args.rounds} rounds")
    for r in range(args.rounds):
        for run in runs[r % len(runs):] + runs[:r % len(runs)]:
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            data = os.path.join(work, "data-" + run[0])
            os.makedirs(os.path.join(data, "pl.halvertin.velmora"), exist_ok=True)
            pipeline = os.path.join(work, "pipeline.json")
            with open(pipeline, "w") as f:
                json.dump({"format": "jpeg", "quality": cam.QUALITY, "maxWidth": run[2], "maxHeight": run[2],
                           "resize": True, "crop": False, "output": out, "workers": 8}, f)
            wall, cpu, _, worker = peaks.measure([velmoras[run[0]], "--cli", "--pipeline", pipeline, "--input",
                                                  sets[run[1]]], dict(os.environ, APPDATA=data))
            got[run].append((worker, cpu))
            print(f"  round {r + 1} {run[0]:8s} {run[1]:13s} fit {run[2]:4d}  wall {wall:.3f} s  CPU {cpu:.3f} s  "
                  f"worker peak {worker:.1f} MiB  load {os.getloadavg()[0]:.1f}", flush=True)
    print(f"\n{'':8s} {'photos':6s} {'fit':>5s} {'peak MiB':>9s} {'tagged':>7s} {'ratio':>6s} "
          f"{'CPU s':>6s} {'tagged':>7s} {'ratio':>6s}")
    for v in velmoras:
        for base, box in rows:
            plain, tagged = got[(v, base, box)], got[(v, base + " tagged", box)]
            peak = [statistics.median(m[0] for m in x) for x in (plain, tagged)]
            cpu = [statistics.median(m[1] for m in x) for x in (plain, tagged)]
            print(f"{v:8s} {base:6s} {box:5d} {peak[0]:9.1f} {peak[1]:7.1f} {peak[1] / peak[0]:6.2f} "
                  f"{cpu[0]:6.2f} {cpu[1]:7.2f} {cpu[1] / cpu[0]:6.2f}")


def tagged_set(work, photos, name, profile):
    d = os.path.join(work, "tagged-" + name)
    if not os.path.isdir(d):
        os.makedirs(d + ".part", exist_ok=True)
        for p in photos:
            with open(p, "rb") as f:
                data = with_profile(f.read(), profile)
            with open(os.path.join(d + ".part", os.path.basename(p)), "wb") as f:
                f.write(data)
        os.rename(d + ".part", d)
    return sorted(os.path.join(d, n) for n in os.listdir(d))


def cmyk_set(work, photos):
    d = os.path.join(work, "tagged-cmyk")
    if not os.path.isdir(d):
        os.makedirs(d + ".part", exist_ok=True)
        upright = [p for p in photos if p.endswith("-o1.jpg")][:CMYK_PHOTOS]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            jobs = [pool.submit(cam.run, ["vips", "icc_transform", p,
                                          os.path.join(d + ".part", os.path.basename(p)) + "[Q=92]", "cmyk"])
                    for p in upright]
            for j in jobs:
                j.result()
        os.rename(d + ".part", d)
    return sorted(os.path.join(d, n) for n in os.listdir(d))


def without_profile(jpeg):
    """The JPEG with its ICC_PROFILE APP2 segments taken out."""
    out, at = bytearray(jpeg[:2]), 2
    while jpeg[at:at + 2] != b"\xff\xda":
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        if not (jpeg[at:at + 2] == b"\xff\xe2" and jpeg[at + 4:at + 16] == b"ICC_PROFILE\x00"):
            out += jpeg[at:at + 2 + length]
        at += 2 + length
    return bytes(out) + jpeg[at:]


def plain_cmyk_set(work, cmyk):
    d = os.path.join(work, "plain-cmyk")
    if not os.path.isdir(d):
        os.makedirs(d + ".part", exist_ok=True)
        for p in cmyk:
            with open(p, "rb") as f:
                data = without_profile(f.read())
            with open(os.path.join(d + ".part", os.path.basename(p)), "wb") as f:
                f.write(data)
        os.rename(d + ".part", d)
    return sorted(os.path.join(d, n) for n in os.listdir(d))


def cmyk_reference(photo, out, size):
    whole = out + ".tif"
    cam.run(["vips", "icc_transform", photo, whole, "srgb", "--embedded", "--depth", "16", "--intent",
             "perceptual"])
    cam.run([cam.CONVERT, whole, "+profile", "*", "-filter", "Lanczos", "-resize", f"{size[0]}x{size[1]}!",
             "-depth", "16", out])
    os.remove(whole)


def delta_e(tool, ref, profile, output):
    words = cam.run([tool, ref, profile, output]).stdout.decode().split()
    return float(words[words.index("mean") + 1]), float(words[words.index("p99") + 1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--delta-e", required=True)
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                   "camera-to-web"))
    ap.add_argument("--shared-profile", action="store_true")
    args = ap.parse_args()
    if args.shared_profile:
        shared_profile(args)
        return
    cam.install_missing()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    photos, refs_dir, sharp = cam.prepare(work)
    tool = os.path.abspath(args.delta_e)
    profiles = {}
    for name in TAGS:
        path = os.path.join(work, name + ".icc")
        cam.run([tool, "--profile", name, path])
        profiles[name] = path
    sets = {"untagged": photos}
    for name in TAGS:
        with open(profiles[name], "rb") as f:
            sets[name] = tagged_set(work, photos, name, f.read())
    sets["cmyk"] = cmyk_set(work, photos)
    sets["cmyk-plain"] = plain_cmyk_set(work, sets["cmyk"])

    velmoras = {"velmora": os.path.abspath(args.velmora)}
    if args.before:
        velmoras["before"] = os.path.abspath(args.before)
    runner = cam.Runner(work, sharp, velmoras)
    runs = [("velmora", s) for s in sets]
    if args.before:
        runs += [("before", "untagged"), ("before", "p3")]
    cpu = {r: [] for r in runs}
    loads = []
    print(f"== {len(photos)} photos of 6000 x 4000 to fit {cam.BOX}, q{cam.QUALITY}, {cam.WORKERS} at once "
          f"(CMYK: {len(sets['cmyk'])}); {args.rounds} rounds")
    outs = {}
    for r in range(args.rounds):
        loads.append(os.getloadavg()[0])
        for run in runs[r % len(runs):] + runs[:r % len(runs)]:
            m, out = runner.velmora(run[0], sets[run[1]])
            cpu[run].append(m[1])
            if run[0] == "velmora":
                keep = os.path.join(work, "out-tagged", run[1])
                shutil.rmtree(keep, ignore_errors=True)
                shutil.copytree(out, keep)
                outs[("velmora", run[1])] = keep
            print(f"  round {r + 1} {run[0]:8s} {run[1]:10s} wall {m[0]:.3f} s  CPU {m[1]:.3f} s  "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
    sharp_cpu = {}
    for name in TAGS + ["cmyk"]:
        m, out = runner.sharp_run(sets[name])
        keep = os.path.join(work, "out-tagged", "sharp-" + name)
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(out, keep)
        outs[("sharp", name)] = keep
        sharp_cpu[name] = m[1]

    print(f"\n{'':20s} {'CPU s':>8s} {'÷ untagged':>11s}")
    base = {v: statistics.median(cpu[(v, "untagged")]) for v in velmoras}
    for run in runs:
        c = statistics.median(cpu[run])
        print(f"{run[0] + ' ' + run[1]:20s} {c:8.3f} {c / base[run[0]]:11.3f}")
    c = statistics.median(cpu[("velmora", "cmyk")]) / statistics.median(cpu[("velmora", "cmyk-plain")])
    print(f"CMYK with its profile ÷ the same inks without: {c:.3f}")
    if args.before:
        c = statistics.median(cpu[("velmora", "untagged")]) / statistics.median(cpu[("before", "untagged")])
        print(f"untagged, this build ÷ before: {c:.3f}")
    print(f"load average (1 min) at the rounds' starts: {', '.join(f'{x:.1f}' for x in loads)}")

    srgb_icc = "/usr/share/color/icc/colord/sRGB.icc"
    if not os.path.exists(srgb_icc):
        sys.exit("colord-data's sRGB.icc is needed for the CMYK references")
    print(f"\n{'':20s} {'ΔE mean':>8s} {'ΔE p99':>8s}   (medians over the photos)   sharp CPU s")
    for name in TAGS + ["cmyk"]:
        for who in ("velmora", "sharp"):
            files = cam.outputs_of(outs[(who, name)])
            jobs = []
            with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
                for stem, path in sorted(files.items()):
                    size = cam.image_size(path)
                    photo = next(p for p in sets[name] if os.path.basename(p)[:-4] == stem)
                    if name == "cmyk":
                        ref = os.path.join(refs_dir, f"{stem}-cmyk-perceptual-{size[0]}x{size[1]}.png")
                        if not os.path.exists(ref):
                            cmyk_reference(photo, ref, size)
                        profile = srgb_icc
                    else:
                        ref = os.path.join(refs_dir, f"{stem}-{size[0]}x{size[1]}.png")
                        if not os.path.exists(ref):
                            untagged = next(p for p in photos if os.path.basename(p)[:-4] == stem)
                            cam.reference(untagged, ref, size)
                        profile = profiles[name]
                    jobs.append(pool.submit(delta_e, tool, ref, profile, path))
                scores = [j.result() for j in jobs]
            extra = f"   {sharp_cpu[name]:8.3f}" if who == "sharp" else ""
            print(f"{name + ' ' + who:20s} {statistics.median(s[0] for s in scores):8.3f} "
                  f"{statistics.median(s[1] for s in scores):8.3f}{extra}")


if __name__ == "__main__":
    main()
