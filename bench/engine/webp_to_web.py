#!/usr/bin/python3
"""The default preset ("Web optimized": WebP q82, fit 1920 x 1920) on camera and phone photos and on
screenshots, against Debian's cwebp, sharp and the previous build.

  webp_to_web.py --velmora BUILD/velmora --tool BENCH_BUILD/bench/engine/velmora_webp
                 [--before OLD/velmora] [--before-tool OLD_BENCH/bench/engine/velmora_webp]
                 [--work DIR] [--rounds 2] [--phones 100] [--grain 0.4] [--target 60000]
                 [--sets camera,phones,screenshots,flat]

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

Flat: the images whose lossy file the encoder may give up for its lossless one, where half their
pixels or more repeat their left neighbour. Debian's wallpapers where installed (gnome-backgrounds,
desktop-base's boot screens, plasma-workspace-wallpapers: the largest file of each), fitted to 1920
by this program, with the repeat share of each render; the flat-looking ones among them and the
screenshots (the pages above, and GTK dialogs and, where --velmora has one, this program's window
under Xvfb, by ImageMagick's import). On each, in --rounds rounds whose order turns, the encode CPU
of ours (--tool) and of --before-tool, the engine's encoder alone, against `cwebp -q 82 -m 5`'s
encode time, and again with a target size of --target bytes against `cwebp -size` at -m 5; the
bytes of each, ours against --before-tool's. Medians over the rounds. cwebp's own time leaves out
its import of the pixels to YUV, which ours counts:
whole processes side by side compare like with like.
"""
import argparse, concurrent.futures, math, os, re, shutil, statistics, subprocess, time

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


PICTURES = (".png", ".jpg", ".jpeg", ".webp")


def debian_wallpapers(work):
    """Debian's wallpapers, copied under names of their own (the program takes no links): each of gnome-backgrounds' files, the largest
    of desktop-base's boot screens per theme (its wallpapers are SVG), the largest file of each of
    plasma's (their folders hold one picture at several sizes, dark ones apart)."""
    found = {}
    for root in ["/usr/share/backgrounds/gnome", "/usr/share/desktop-base", "/usr/share/wallpapers"]:
        for folder, _, names in os.walk(root):
            for n in names:
                path = os.path.join(folder, n)
                if not n.lower().endswith(PICTURES):
                    continue
                if root.endswith("gnome"):
                    name = n
                elif root.endswith("desktop-base"):
                    if not folder.endswith("/grub"):
                        continue
                    name = "grub-" + path.split("/")[4].removesuffix("-theme") + ".png"
                else:
                    theme, images = path.split("/")[4], path.split("/")[-2]
                    if not images.startswith("images"):
                        continue  # the theme's screenshot
                    name = theme + images.removeprefix("images") + os.path.splitext(n)[1]
                if name not in found or os.path.getsize(path) > os.path.getsize(found[name]):
                    found[name] = path
    folder = os.path.join(work, "wallpaper-copies")
    os.makedirs(folder, exist_ok=True)
    for name, path in found.items():
        if not os.path.exists(os.path.join(folder, name)):
            shutil.copyfile(path, os.path.join(folder, name))
    return sorted(os.path.join(folder, n) for n in found)


def desktop_screenshots(work, velmora):
    """Screenshots of GTK programs under Xvfb (zenity's dialogs; this program's window where the
    build has one), by `import -window root`; none where Xvfb, zenity or import is missing."""
    folder = os.path.join(work, "desktop")
    os.makedirs(folder, exist_ok=True)
    programs = {
        "calendar": ["zenity", "--calendar"],
        "file-chooser": ["zenity", "--file-selection", "--filename=/usr/share/doc/"],
        "text": ["zenity", "--text-info", "--width=1200", "--height=900",
                 "--filename=/usr/share/common-licenses/GPL-3"],
        "window": ["dbus-run-session", velmora],
    }
    if any(shutil.which(t) is None for t in ["Xvfb", "zenity", "import"]):
        return []
    display = f":{70 + os.getpid() % 100}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = []
    try:
        time.sleep(2)
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11",
                   APPDATA=os.path.join(work, "desktop-data"), NO_AT_BRIDGE="1")
        for name, args in programs.items():
            png = os.path.join(folder, f"{name}.png")
            if not os.path.exists(png):
                program = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(8 if name == "window" else 3)
                alive = program.poll() is None
                if alive:
                    run(["import", "-display", display, "-window", "root", png])
                program.kill()
                program.wait()
                if not alive:
                    continue
            out.append(png)
    finally:
        xvfb.kill()
        xvfb.wait()
    return out


def tool_run(tool, png, target):
    """(bytes, encode CPU seconds) of one render by a velmora_webp build."""
    args = [tool] + (["--target", str(target)] if target else []) + [str(QUALITY), png]
    _, size, cpu = run(args).stdout.decode().split("\n")[0].rsplit(" ", 2)
    return int(size), float(cpu)


def cwebp_run(png, out, target):
    """(bytes, encode seconds) of `cwebp -q 82 -m 5`, with `-size` where there is a target."""
    flags = ["-m", "5"] + (["-size", str(target)] if target else [])
    return cwebp(png, out, flags)


def flat_set(args, work, shots):
    print(f"\n== flat-looking images; load {os.getloadavg()[0]:.1f}", flush=True)
    pngs = renders(args.velmora, os.path.join(work, "wallpapers"), debian_wallpapers(work))
    shares = {}
    for line in run([args.tool, "--repeats"] + list(pngs.values()) + shots).stdout.decode().splitlines():
        path, share = line.rsplit(" ", 1)
        shares[path] = float(share)
    print(f"repeat share (pixels equal to their left neighbour) of {len(pngs)} wallpapers' 1920 renders:")
    for stem, png in pngs.items():
        print(f"  {stem:40s} {shares[png]:.3f}{'  flat-looking' if shares[png] >= 0.5 else ''}")
    chosen = [p for p in pngs.values() if shares[p] >= 0.5] + [s for s in shots if shares[s] >= 0.5]
    scratch = os.path.join(work, "scratch-flat")
    os.makedirs(scratch, exist_ok=True)
    encoders = ["ours", "cwebp"] + (["before"] if args.before_tool else [])
    for target in [0, args.target]:
        print(f"\n{'target ' + str(target) + ' B' if target else 'no target'}: encode CPU s (median of "
              f"{args.rounds}), ours / cwebp{' -size' if target else ''} -m 5"
              f"{' and ours / before' if args.before_tool else ''}; bytes", flush=True)
        ratios = []
        for png in chosen:
            seen = {e: [] for e in encoders}
            for r in range(args.rounds):
                for e in encoders[r % len(encoders):] + encoders[:r % len(encoders)]:
                    if e == "cwebp":
                        seen[e].append(cwebp_run(png, os.path.join(scratch, "cwebp.webp"), target))
                    else:
                        seen[e].append(tool_run(args.tool if e == "ours" else args.before_tool, png, target))
            cpu = {e: statistics.median(t for _, t in seen[e]) for e in encoders}
            size = {e: seen[e][0][0] for e in encoders}
            ratios.append(cpu["ours"] / cpu["cwebp"])
            line = (f"  {os.path.basename(png)[:-4]:32s} repeats {shares[png]:.2f}  ours {cpu['ours']:6.3f}  cwebp "
                    f"{cpu['cwebp']:6.3f} ({ratios[-1]:.2f}x)")
            if args.before_tool:
                line += f"  before {cpu['before']:6.3f} (ours {cpu['ours'] / cpu['before']:.2f}x)"
            line += f"  bytes ours {size['ours']} cwebp {size['cwebp']}"
            if args.before_tool:
                line += f" before {size['before']}" + (" (same size)" if size["ours"] == size["before"] else " DIFFER")
            print(line, flush=True)
        if ratios:
            print(f"  ours / cwebp: median {statistics.median(ratios):.2f}x, max {max(ratios):.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--before")
    ap.add_argument("--before-tool")
    ap.add_argument("--target", type=int, default=60000, help="the flat set's target size")
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                   "webp-bench"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--phones", type=int, default=100)
    ap.add_argument("--grain", type=float, default=0.4, help="the phone photos' sensor grain")
    ap.add_argument("--sets", default="camera,phones,screenshots")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    sets = args.sets.split(",")
    print(f"load at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if {"camera", "phones", "screenshots"} & set(sets):
        sharp = camera_to_web.sharp_dir(work)
        cameras = camera_photos(work)
        photo_png = sorted(renders(args.velmora, os.path.join(work, "camera"), cameras).values())[0]
    else:  # the flat set alone: a wallpaper is the page's photo
        photo_png = sorted(renders(args.velmora, os.path.join(work, "wallpapers"),
                                   debian_wallpapers(work)).values())[0]
    if "camera" in sets:
        photo_set("camera", cameras, args, work, sharp)
    if "phones" in sets:
        phones = phone_photos(work, args.phones, args.grain)
        photo_set("phones" + ("" if args.grain == 0.4 else f"-grain{args.grain}"), phones, args, work, sharp)
    if "screenshots" in sets or "flat" in sets:
        shots = screenshots(work, photo_png)
    if "screenshots" in sets:
        screenshot_set(args, work, shots)
    if "flat" in sets:
        flat_set(args, work, shots + desktop_screenshots(work, args.velmora))
    print(f"\nload at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
