#!/usr/bin/python3
"""The default preset ("Web optimized": WebP q82, fit 1920 x 1920) on camera and phone photos and on
screenshots, against Debian's cwebp, sharp and the previous build.

  webp_to_web.py --velmora BUILD/velmora --tool BENCH_BUILD/bench/engine/velmora_webp
                 [--before OLD/velmora] [--work DIR] [--rounds 2] [--phones 100] [--grain 0.4]
                 [--sets camera,phones,screenshots]

Sets: the 24 camera photos of camera_to_web.py (6000 x 4000, q92) and --phones phone-like photos
(2048 x 1536, q92 4:2:0, made the same way from the same wallpapers, each cut from another part of
it; --grain sets their sensor grain, 0.4 as the camera photos'), and screenshots (documentation pages by headless chromium, one with a photo on it).
Per photo set, in --rounds rounds whose order turns:
- ours: `velmora --cli` with the preset (8 workers): output bytes, job CPU;
- before: the same job by --before (the build whose WebP was lossless);
- sharp: one Node process, 8 files in flight, rotate + fit inside 1920 + webp({quality: 82});
Bytes are totals against the sources'. Then on this program's 1920 PNG renders (the same pixels
every encoder here gets): Debian's `cwebp -q 82` (method 4, its default) and `cwebp -q 82 -m 5`
(our settings), their bytes and butteraugli (3-norm, against the render) beside ours, and the
encode CPU of ours (velmora_webp, the engine's encoder alone) against cwebp's own encode time (-v),
medians per photo over the rounds. Sharp beside ours by butteraugli against ImageMagick's Lanczos
render of each source at the output's size. Screenshots: ours at q82 against ours at q100
(lossless), bytes and butteraugli.
"""
import argparse, concurrent.futures, math, os, re, shutil, statistics, subprocess

from webp_common import BOX, butteraugli, camera_photos, outputs, renders, run, velmora_job
import camera_to_web

PRESET = {"format": "webp", "quality": 82}
QUALITY = 82
# camera_to_web's sharp job, writing WebP (under the sources' names).
SHARP_SCRIPT = camera_to_web.SHARP_SCRIPT.replace(".jpeg({quality: +quality})", ".webp({quality: +quality})")
assert ".webp(" in SHARP_SCRIPT
GRAVITIES = ["center", "northwest", "southeast", "northeast", "southwest"]


def phone_photo(source, out, seed, gravity, grain):
    """A 3 MP phone-like photo (2048 x 1536, q92 4:2:0) cut from `source` at `gravity`, with the
    sensor grain of the camera photos (0.4) or another."""
    ppm = out + ".ppm"
    run(["convert", source, "-colorspace", "sRGB", "-type", "TrueColor", "-filter", "Lanczos", "-resize",
         "2400x1800^", "-gravity", gravity, "-extent", "2048x1536", "-seed", str(seed), "-attenuate", str(grain),
         "+noise", "Gaussian", "-depth", "8", ppm])
    jpeg = run(["cjpeg", "-quality", "92", "-sample", "2x2", ppm]).stdout
    os.remove(ppm)
    with open(out, "wb") as f:
        f.write(jpeg)


def phone_photos(work, count, grain):
    folder = os.path.join(work, f"phones-{count}" + ("" if grain == 0.4 else f"-grain{grain}"))
    done = os.path.join(folder, ".complete")
    if not os.path.exists(done):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        sources = camera_to_web.wallpapers()
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            jobs = [pool.submit(phone_photo, sources[i % len(sources)], os.path.join(folder, f"phone-{i:03d}.jpg"),
                                1000 + i, GRAVITIES[(i // len(sources)) % len(GRAVITIES)], grain)
                    for i in range(count)]
            for j in jobs:
                j.result()
        open(done, "w").close()
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".jpg"))


def screenshots(work, photo_png):
    folder = os.path.join(work, "screenshots")
    os.makedirs(folder, exist_ok=True)
    pages = [p for p in ["/usr/share/doc/ccache/manual.html", "/usr/share/doc/bc/bc.html",
                         "/usr/share/doc/fontconfig/fontconfig-user.html", "/usr/share/doc/bzip2/manual.html",
                         "/usr/share/doc/base-passwd/users-and-groups.html"] if os.path.exists(p)]
    # A page with a photo on it: flat around, a photo's worth of colours inside.
    with_photo = os.path.join(folder, "page-with-photo.html")
    with open(with_photo, "w") as f:
        f.write(f"<html><body style='font-family:sans-serif'><h1>Harbour</h1><p>{'A day at the harbour. ' * 30}"
                f"</p><img src='file://{photo_png}' width='800'><p>{'The boats came in. ' * 40}</p></body></html>")
    pages.append(with_photo)
    out = []
    for i, page in enumerate(pages):
        png = os.path.join(folder, f"shot-{i}.png")
        if not os.path.exists(png):
            subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            "--window-size=1280,800", f"--screenshot={png}", "file://" + page],
                           check=True, capture_output=True, timeout=120)
        out.append(png)
    return out


def sharp_job(work, sharp, inputs):
    out = os.path.join(work, "out", "sharp")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    script = os.path.join(work, "sharp-webp.js")
    with open(script, "w") as f:
        f.write(SHARP_SCRIPT)
    args = ["node", script, os.path.join(sharp, "node_modules", "sharp"), out, str(BOX), str(QUALITY), "8"] + inputs
    before = os.times()
    run(args, env=dict(os.environ, UV_THREADPOOL_SIZE="8"))
    after = os.times()
    return out, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def cwebp(png, out, flags):
    """cwebp's own encode time (-v) and the file's bytes."""
    said = run(["cwebp", "-v", "-q", str(QUALITY)] + flags + [png, "-o", out]).stderr.decode()
    seconds = float(re.search(r"Time to encode picture: ([0-9.]+)s", said).group(1))
    return os.path.getsize(out), seconds


def ours_encode(tool, pngs):
    """The engine's encode CPU per render, one process per 8 renders."""
    result = {}
    chunks = [pngs[i:i + 8] for i in range(0, len(pngs), 8)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for lines in pool.map(lambda c: run([tool, str(QUALITY)] + c).stdout.decode().split("\n"), chunks):
            for line in lines:
                if line:
                    path, size, cpu = line.rsplit(" ", 2)
                    result[path] = (int(size), float(cpu))
    return result


def total(paths):
    return sum(os.path.getsize(p) for p in paths)


def photo_set(name, photos, args, work, sharp):
    print(f"\n== {name}: {len(photos)} photos, {total(photos) / 1048576:.1f} MiB of JPEG; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    tools = ["ours", "sharp"] + (["before"] if args.before else [])
    cpu = {t: [] for t in tools}
    out = {}
    for r in range(args.rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            if tool == "sharp":
                out[tool], t = sharp_job(work, sharp, photos)
            else:
                binary = args.velmora if tool == "ours" else args.before
                out[tool], t = velmora_job(binary, work, f"{name}-{tool}", photos, PRESET)
            cpu[tool].append(t)
        print(f"round {r}: " + ", ".join(f"{t} {cpu[t][-1]:.1f} s" for t in tools) +
              f"; load {os.getloadavg()[0]:.1f}", flush=True)
    src = total(photos)
    files = {t: outputs(out[t]) for t in tools}
    for t in tools:
        print(f"{t:7s} bytes {total(files[t].values()) / 1048576:8.2f} MiB = {total(files[t].values()) / src:.3f}x "
              f"the sources; job CPU median {statistics.median(cpu[t]):.1f} s "
              f"({statistics.median(cpu[t]) / len(photos):.2f} s a photo)")

    # The same renders through cwebp.
    pngs = renders(args.velmora, os.path.join(work, name), photos)
    scratch = os.path.join(work, "scratch-" + name)
    os.makedirs(scratch, exist_ok=True)
    cw = {"cwebp -q 82": [], "cwebp -q 82 -m 5": []}
    ours_cpu = {}
    for r in range(args.rounds):
        first = r % 2 == 0
        if first:
            for path, (size, t) in ours_encode(args.tool, list(pngs.values())).items():
                ours_cpu.setdefault(path, []).append(t)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            encoders = [("cwebp -q 82", []), ("cwebp -q 82 -m 5", ["-m", "5"])]
            for label, flags in encoders if first else encoders[::-1]:
                jobs = {stem: pool.submit(cwebp, png, os.path.join(scratch, f"{stem}.{len(flags)}.webp"), flags)
                        for stem, png in pngs.items()}
                cw[label].append({stem: j.result() for stem, j in jobs.items()})
        if not first:
            for path, (size, t) in ours_encode(args.tool, list(pngs.values())).items():
                ours_cpu.setdefault(path, []).append(t)
    ours_files = files["ours"]

    def dist(pairs):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            return list(pool.map(lambda p: butteraugli(p[0], p[1], p[1] + ".ba"), pairs))

    stems = sorted(pngs)
    ours_d = dict(zip(stems, dist([(pngs[s], ours_files[s]) for s in stems])))
    ours_bytes = sum(os.path.getsize(ours_files[s]) for s in stems)
    ours_enc = sum(statistics.median(ours_cpu[pngs[s]]) for s in stems)
    same = sum(open(ours_files[s], "rb").read() == open(os.path.join(scratch, f"{s}.2.webp"), "rb").read()
               for s in stems)
    print(f"on the 1920 renders: ours {ours_bytes / 1048576:.2f} MiB, butteraugli median "
          f"{statistics.median(ours_d.values()):.3f}, encode CPU {ours_enc:.1f} s; byte for byte cwebp -q 82 -m 5: "
          f"{same} of {len(stems)}")
    default_d = {}
    for label, flags in [("cwebp -q 82", []), ("cwebp -q 82 -m 5", ["-m", "5"])]:
        b = sum(cw[label][0][s][0] for s in stems)
        t = sum(statistics.median(rr[s][1] for rr in cw[label]) for s in stems)
        d = dict(zip(stems, dist([(pngs[s], os.path.join(scratch, f"{s}.{len(flags)}.webp")) for s in stems])))
        if not flags:
            default_d = d
        print(f"  {label:17s} {b / 1048576:.2f} MiB (ours {ours_bytes / b:.3f}x), butteraugli median "
              f"{statistics.median(d.values()):.3f}, encode {t:.1f} s (ours {ours_enc / t:.2f}x)")
    # Ours at the butteraugli of cwebp's default q82, photo by photo: our curve (the same bytes as
    # cwebp -m 5, checked above at q82) at higher qualities, log-interpolated.
    curve = {s: [(os.path.getsize(ours_files[s]), ours_d[s])] for s in stems}
    higher = [84, 86, 88, 90, 92]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        def point(stem, q):
            out = os.path.join(scratch, f"{stem}.m5q{q}.webp")
            run(["cwebp", "-quiet", "-q", str(q), "-m", "5", pngs[stem], "-o", out])
            return os.path.getsize(out), butteraugli(pngs[stem], out, out + ".ba")
        jobs = {(s, q): pool.submit(point, s, q) for s in stems for q in higher}
        for (s, q), j in jobs.items():
            curve[s].append(j.result())
    at_equal, used = 0.0, 0
    for s in stems:
        pts = sorted(curve[s])
        target = default_d[s]
        for (b0, d0), (b1, d1) in zip(pts, pts[1:]):
            if d0 >= target >= d1 and d0 > d1:
                f = (d0 - target) / (d0 - d1)
                at_equal += math.exp(math.log(b0) + f * (math.log(b1) - math.log(b0)))
                used += 1
                break
            if target >= d0:
                at_equal += b0  # ours at q82 is already as good
                used += 1
                break
    ref = sum(cw["cwebp -q 82"][0][s][0] for s in stems)
    print(f"  ours at the butteraugli of cwebp -q 82, photo by photo: {at_equal / ref:.3f}x its bytes "
          f"({used} of {len(stems)} photos within our curve up to q{higher[-1]})")

    # Sharp beside ours, each against ImageMagick's render of the source at its own output's size.
    refs = os.path.join(work, "refs-" + name)
    os.makedirs(refs, exist_ok=True)

    def against_reference(tool):
        def one(stem):
            webp = files[tool][stem]
            info = run(["webpinfo", webp]).stdout.decode()
            size = (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))
            ref = os.path.join(refs, f"{stem}-{size[0]}x{size[1]}.png")
            if not os.path.exists(ref):
                source = next(p for p in photos if os.path.basename(p).rsplit(".", 1)[0] == stem)
                camera_to_web.reference(source, ref, size)
            return butteraugli(ref, webp, webp + ".ref")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            return list(pool.map(one, sorted(files[tool])))

    for tool in ["ours", "sharp"]:
        d = against_reference(tool)
        print(f"  {tool:5s} against ImageMagick's render: butteraugli median {statistics.median(d):.3f} "
              f"(mean {statistics.mean(d):.3f}), {total(files[tool].values()) / 1048576:.2f} MiB")


def screenshot_set(args, work, shots):
    print(f"\n== screenshots: {len(shots)}; load {os.getloadavg()[0]:.1f}", flush=True)
    lossy, _ = velmora_job(args.velmora, work, "shots-82", shots, PRESET)
    exact, _ = velmora_job(args.velmora, work, "shots-100", shots, dict(PRESET, quality=100))
    lossy, exact = outputs(lossy), outputs(exact)
    for png in shots:
        stem = os.path.basename(png)[:-4]
        a, b = os.path.getsize(lossy[stem]), os.path.getsize(exact[stem])
        d = butteraugli(png, lossy[stem], lossy[stem] + ".ba")
        kind = run(["webpinfo", lossy[stem]]).stdout.decode()
        kind = "lossless" if "Format: Lossless" in kind else "lossy"
        plain = lossy[stem] + ".lossy.webp"
        run(["cwebp", "-quiet", "-q", str(QUALITY), "-m", "5", png, "-o", plain])
        print(f"  {stem:8s} q82 {a:8d} B ({kind}, butteraugli {d:.3f}), q100 {b:8d} B: q82/q100 {a / b:.3f}; "
              f"the lossy file alone {os.path.getsize(plain)} B")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--before")
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                   "webp-bench"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--phones", type=int, default=100)
    ap.add_argument("--grain", type=float, default=0.4, help="the phone photos' sensor grain")
    ap.add_argument("--sets", default="camera,phones,screenshots")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    sharp = camera_to_web.sharp_dir(work)
    cameras = camera_photos(work)
    sets = args.sets.split(",")
    print(f"load at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if "camera" in sets:
        photo_set("camera", cameras, args, work, sharp)
    if "phones" in sets:
        phones = phone_photos(work, args.phones, args.grain)
        photo_set("phones" + ("" if args.grain == 0.4 else f"-grain{args.grain}"), phones, args, work, sharp)
    if "screenshots" in sets:
        first_render = sorted(renders(args.velmora, os.path.join(work, "camera"), cameras).values())[0]
        screenshot_set(args, work, screenshots(work, first_render))
    print(f"\nload at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
