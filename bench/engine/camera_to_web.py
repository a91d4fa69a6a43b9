#!/usr/bin/python3
"""Camera photos to web size: the command-line mode against sharp and vipsthumbnail, side by side.

  camera_to_web.py --velmora BUILD/velmora [--other NAME=OTHER/velmora ...] [--rounds 3] [--runs 5]
                   [--prepare]
  camera_to_web.py --velmora BUILD/velmora --delete-original [--rounds 5]

1. 24 camera-like photos (6000 x 4000, q92, 4:2:0, baseline; a third with the EXIF orientation 6, 8
   or 3, stored turned as a camera stores them), made from the distinct wallpapers of Debian's
   plasma-workspace-wallpapers (scaled up, cut to 3:2, with a sensor's grain), fitted into
   1920 x 1920 at q80 with 8 at once: by `velmora --cli` (8 workers), by sharp (npm, one Node process
   with 8 files in flight, UV_THREADPOOL_SIZE=8) and by vipsthumbnail (8 processes at once, one file
   each). Every round runs each of them once, in an order that turns from round to round; the
   figures are the medians over the rounds: wall time, CPU time (user + system of the whole process
   tree), the peak of the summed resident sets of the process tree (sampled every 5 ms), and the
   output bytes. The outputs are then compared with a reference (ImageMagick: the whole decode,
   turned upright, Lanczos-3 to the output's size, as PNG) by butteraugli_main: the median over the
   photos of its max-norm and of its 3-norm.
2. One 100 MP photo (12,500 x 8,000, q92, 4:2:0) to fit 1920 at q80 on one core (taskset, workers 1,
   VIPS_CONCURRENCY=1): median wall time and peak resident set of --runs runs, Velmora's command-line
   mode against vipsthumbnail.
Each --other build runs beside the first in both parts, under its NAME. --prepare makes the photos, the
references and the sharp install and stops: run it first, then the measuring run alone on the
machine.
With --delete-original it makes only the photos and times instead part 1's job of Velmora with
deleteOriginal on against the same job keeping its sources, in --rounds rounds that take turns (each
delete run on fresh hard links to the photos), and prints each run with the load average beside it,
the medians and their ratio.
Needs (installed when missing, as root or with sudo): plasma-workspace-wallpapers, libvips-tools,
libjxl-devtools, libjpeg-turbo-progs, imagemagick, util-linux (taskset), node and npm.
"""
import argparse, concurrent.futures, json, os, resource, shutil, statistics, struct, subprocess, sys, threading
import time

PHOTOS = 24
BOX = 1920
QUALITY = 80
WORKERS = 8
CONVERT = "/usr/bin/convert"
PACKAGES = {"plasma-workspace-wallpapers": "/usr/share/wallpapers", "libvips-tools": "/usr/bin/vipsthumbnail",
            "libjxl-devtools": "/usr/bin/butteraugli_main", "libjpeg-turbo-progs": "/usr/bin/cjpeg",
            "imagemagick": CONVERT, "util-linux": "/usr/bin/taskset", "npm": "/usr/bin/npm"}


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def install_missing():
    need = [p for p, path in PACKAGES.items() if not os.path.exists(path)]
    if need:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + need, check=True,
                       stdin=subprocess.DEVNULL, env=env)


def sharp_dir(work):
    d = os.path.join(work, "sharp")
    if not os.path.isdir(os.path.join(d, "node_modules", "sharp")):
        os.makedirs(d, exist_ok=True)
        run(["npm", "install", "--prefix", d, "--no-audit", "--no-fund", "sharp"])
    return d


def wallpapers():
    seen, out = set(), []
    listing = run(["dpkg", "-L", "plasma-workspace-wallpapers"]).stdout.decode().split()
    for path in sorted(listing):
        if not path.endswith(".jpg") or "screenshot" in path or os.path.islink(path):
            continue
        content = open(path, "rb").read()
        if content not in seen:
            seen.add(content)
            out.append(path)
    return out


def exif_orientation_segment(orientation):
    # APP1 "Exif": a little-endian TIFF header and an IFD0 holding only the orientation.
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHII", 0x0112, 3, 1, orientation) + struct.pack("<I", 0)
    body = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def with_orientation(jpeg, orientation):
    # After SOI and the JFIF segment that cjpeg writes.
    at = 2
    if jpeg[2:4] == b"\xff\xe0":
        at = 4 + struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:at] + exif_orientation_segment(orientation) + jpeg[at:]


def camera_photo(source, out, width, height, orientation, seed):
    """A photo of width x height as it looks upright, stored as a camera with that orientation
    stores it, at q92 4:2:0."""
    upright_w, upright_h = (height, width) if orientation in (6, 8) else (width, height)
    # Stored turned back: the orientation turns it upright again.
    turn = {6: ["-rotate", "-90"], 8: ["-rotate", "90"], 3: ["-rotate", "180"]}.get(orientation, [])
    ppm = out + ".ppm"
    run([CONVERT, source, "-colorspace", "sRGB", "-type", "TrueColor", "-filter", "Lanczos", "-resize",
         f"{upright_w}x{upright_h}^", "-gravity", "center", "-extent", f"{upright_w}x{upright_h}",
         "-seed", str(seed), "-attenuate", "0.4", "+noise", "Gaussian"] + turn + ["-depth", "8", ppm])
    jpeg = run(["cjpeg", "-quality", "92", "-sample", "2x2", ppm]).stdout
    os.remove(ppm)
    if orientation:
        jpeg = with_orientation(jpeg, orientation)
    with open(out, "wb") as f:
        f.write(jpeg)


def reference(photo, out, size):
    run([CONVERT, photo, "-auto-orient", "-filter", "Lanczos", "-resize", f"{size[0]}x{size[1]}!", out])


def image_size(path):
    w, h = run(["vipsheader", "-f", "width", path]).stdout, run(["vipsheader", "-f", "height", path]).stdout
    return int(w), int(h)


def make_photos(work):
    photos_dir = os.path.join(work, "photos")
    done = os.path.join(photos_dir, ".complete")
    sources = wallpapers()[:PHOTOS]
    if len(sources) < PHOTOS:
        sys.exit(f"only {len(sources)} distinct wallpapers")
    if not os.path.exists(done):
        shutil.rmtree(photos_dir, ignore_errors=True)
        os.makedirs(photos_dir)
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for i, source in enumerate(sources):
                orientation = [6, 8, 3][(i // 3) % 3] if i % 3 == 0 else 0
                theme = source.split("/")[4] + ("-dark" if "/images_dark/" in source else "")
                name = f"{i:02d}-{theme}-o{orientation or 1}.jpg"
                jobs.append(pool.submit(camera_photo, source, os.path.join(photos_dir, name), 6000, 4000,
                                        orientation, i))
            for j in jobs:
                j.result()
        open(done, "w").close()
    return sorted(os.path.join(photos_dir, n) for n in os.listdir(photos_dir) if n.endswith(".jpg"))


def prepare(work):
    photos = make_photos(work)
    big = os.path.join(work, "p100.jpg")
    if not os.path.exists(big):
        # One of the photos scaled up by libvips (ImageMagick's policy refuses 100 MP).
        scaled = os.path.join(work, "p100.v")
        run(["vips", "resize", photos[1], scaled, "2.0834", "--kernel", "lanczos3"])
        run(["vips", "crop", scaled, big + "[Q=92,subsample-mode=on]", "0", "0", "12500", "8000"])
        os.remove(scaled)
    refs_dir = os.path.join(work, "references")
    os.makedirs(refs_dir, exist_ok=True)
    sharp = sharp_dir(work)
    return photos, refs_dir, sharp


def tree_pids(root):
    pids, stack = [], [root]
    while stack:
        pid = stack.pop()
        pids.append(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    stack.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def measure(args, env=None):
    """Wall seconds, CPU seconds of the tree, peak of the tree's summed resident sets in MiB."""
    page = os.sysconf("SC_PAGE_SIZE")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0]

    def sample():
        while proc.poll() is None:
            total = 0
            for pid in tree_pids(proc.pid):
                try:
                    with open(f"/proc/{pid}/statm") as f:
                        total += int(f.read().split()[1]) * page
                except OSError:
                    pass
            peak[0] = max(peak[0], total)
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, err = proc.communicate()
    wall = time.monotonic() - t0
    sampler.join()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(args[:3])}...: {err.decode()[-500:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, peak[0] / 1048576


SHARP_SCRIPT = """
const [sharpPath, out, box, quality, inFlight, ...files] = process.argv.slice(2);
const sharp = require(sharpPath);
const path = require('path');
let next = 0;
async function worker() {
  while (next < files.length) {
    const file = files[next++];
    await sharp(file).rotate().resize(+box, +box, {fit: 'inside', withoutEnlargement: true})
      .jpeg({quality: +quality}).toFile(path.join(out, path.basename(file)));
  }
}
Promise.all(Array.from({length: +inFlight}, worker)).catch(e => { console.error(e); process.exit(1); });
"""


class Runner:
    def __init__(self, work, sharp, velmoras):
        self.work, self.sharp, self.velmoras = work, sharp, velmoras

    def out_dir(self, tool):
        d = os.path.join(self.work, "out", tool)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def velmora(self, name, inputs, workers=WORKERS, core=None, delete=False):
        binary = self.velmoras[name]
        out = self.out_dir(name)
        data = os.path.join(self.work, "data-" + name)
        os.makedirs(os.path.join(data, "pl.halvertin.velmora"), exist_ok=True)
        pipeline = os.path.join(self.work, name + ".json")
        with open(pipeline, "w") as f:
            json.dump({"format": "jpeg", "quality": QUALITY, "maxWidth": BOX, "maxHeight": BOX, "resize": True,
                       "crop": False, "output": out, "workers": workers, "deleteOriginal": delete}, f)
        args = [binary, "--cli", "--pipeline", pipeline]
        for i in inputs:
            args += ["--input", i]
        if core is not None:
            args = ["taskset", "-c", str(core)] + args
        return measure(args, dict(os.environ, APPDATA=data)), out

    def sharp_run(self, inputs):
        out = self.out_dir("sharp")
        script = os.path.join(self.work, "sharp-job.js")
        with open(script, "w") as f:
            f.write(SHARP_SCRIPT)
        args = ["node", script, os.path.join(self.sharp, "node_modules", "sharp"), out, str(BOX), str(QUALITY),
                str(WORKERS)] + inputs
        return measure(args, dict(os.environ, UV_THREADPOOL_SIZE=str(WORKERS))), out

    def vips(self, inputs, parallel=WORKERS, core=None):
        out = self.out_dir("vipsthumbnail")
        thumb = ["vipsthumbnail", "-s", f"{BOX}x{BOX}", "-o", os.path.join(out, f"%s.jpg[Q={QUALITY},strip]")]
        if core is not None:
            thumb = ["taskset", "-c", str(core)] + thumb
        env = dict(os.environ, VIPS_CONCURRENCY="1")
        args = ["xargs", "-P", str(parallel), "-n", "1"] + thumb
        # xargs reads the file names from its input.
        listing = os.path.join(self.work, "vips-inputs")
        with open(listing, "w") as f:
            f.write("\n".join(inputs) + "\n")
        return measure(["sh", "-c", 'exec "$@" <"$0"', listing] + args, env), out


def outputs_of(out):
    files = {}
    for name in os.listdir(out):
        stem = name.rsplit(".", 1)[0]
        if stem.endswith("-velmora"):
            stem = stem[:-len("-velmora")]
        files[stem] = os.path.join(out, name)
    return files


def butteraugli(ref, image):
    words = run(["butteraugli_main", ref, image, "--pnorm", "3"]).stdout.decode().split()
    return float(words[0]), float(words[words.index("3-norm:") + 1])


def median(values):
    return statistics.median(values)


def compare_delete(work, binary, rounds):
    photos = make_photos(work)
    runner = Runner(work, None, {"velmora": binary})
    walls = {"keep": [], "delete": []}
    print(f"{'round':>5s} {'run':8s} {'wall s':>7s} {'load':>5s}")
    for r in range(rounds):
        for kind in (["keep", "delete"] if r % 2 == 0 else ["delete", "keep"]):
            inputs = photos
            if kind == "delete":
                linked = os.path.join(work, "linked")
                shutil.rmtree(linked, ignore_errors=True)
                os.makedirs(linked)
                inputs = []
                for photo in photos:
                    inputs.append(os.path.join(linked, os.path.basename(photo)))
                    os.link(photo, inputs[-1])
            load = os.getloadavg()[0]
            (wall, *_), _ = runner.velmora("velmora", inputs, delete=kind == "delete")
            walls[kind].append(wall)
            print(f"{r:5d} {kind:8s} {wall:7.2f} {load:5.1f}", flush=True)
    keep, delete = median(walls["keep"]), median(walls["delete"])
    print(f"median keep {keep:.2f} s, delete {delete:.2f} s over {rounds} rounds: delete / keep {delete / keep:.3f}x")
    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                   "camera-to-web"))
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--prepare", action="store_true")
    ap.add_argument("--delete-original", action="store_true",
                    help="time deleteOriginal against keeping the sources instead")
    args = ap.parse_args()
    install_missing()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    if args.delete_original:
        compare_delete(work, os.path.abspath(args.velmora), args.rounds)
        return
    photos, refs_dir, sharp = prepare(work)
    velmoras = {"velmora": os.path.abspath(args.velmora)}
    for other in args.other:
        name, _, binary = other.partition("=")
        if not binary or name in ("velmora", "sharp", "vipsthumbnail"):
            sys.exit(f"--other takes NAME=BINARY: {other}")
        velmoras[name] = os.path.abspath(binary)
    runner = Runner(work, sharp, velmoras)
    if args.prepare:
        print(f"{len(photos)} photos and the sharp install in {work}")
        return

    tools = list(velmoras) + ["sharp", "vipsthumbnail"]
    results = {t: [] for t in tools}
    outs = {}
    print(f"== {len(photos)} photos of 6000 x 4000 (a third turned by EXIF) to fit {BOX}, q{QUALITY}, "
          f"{WORKERS} at once; {args.rounds} rounds")
    for r in range(args.rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            if tool in velmoras:
                m, outs[tool] = runner.velmora(tool, [os.path.dirname(photos[0])])
            elif tool == "sharp":
                m, outs[tool] = runner.sharp_run(photos)
            else:
                m, outs[tool] = runner.vips(photos)
            results[tool].append(m)
            print(f"  round {r + 1} {tool:14s} wall {m[0]:.3f} s  CPU {m[1]:.3f} s  peak {m[2]:.0f} MiB", flush=True)

    files = {t: outputs_of(outs[t]) for t in tools}
    stems = sorted(files["sharp"])
    for t in tools:
        if sorted(files[t]) != stems:
            sys.exit(f"{t} wrote {sorted(files[t])}, sharp {stems}")
    # References at each output's size (the tools round the fit alike, but need not).
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for t in tools:
            for stem in stems:
                size = image_size(files[t][stem])
                ref = os.path.join(refs_dir, f"{stem}-{size[0]}x{size[1]}.png")
                jobs[(t, stem)] = (ref, size)
        made = []
        for ref, size in set(jobs.values()):
            if not os.path.exists(ref):
                stem = os.path.basename(ref).rsplit("-", 1)[0]
                photo = next(p for p in photos if os.path.basename(p)[:-4] == stem)
                made.append(pool.submit(reference, photo, ref, size))
        for m in made:
            m.result()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        scores = {k: pool.submit(butteraugli, jobs[k][0], files[k[0]][k[1]]) for k in jobs}
        scores = {k: f.result() for k, f in scores.items()}

    summary = {}
    for t in tools:
        wall = median([m[0] for m in results[t]])
        cpu = median([m[1] for m in results[t]])
        peak = median([m[2] for m in results[t]])
        size = sum(os.path.getsize(files[t][s]) for s in stems)
        bmax = median([scores[(t, s)][0] for s in stems])
        b3 = median([scores[(t, s)][1] for s in stems])
        summary[t] = (wall, cpu, peak, size, bmax, b3)
    print(f"\n{'':14s} {'wall s':>8s} {'CPU s':>8s} {'peak MiB':>9s} {'bytes':>11s} {'butteraugli':>12s} "
          f"{'3-norm':>7s}   ÷ sharp: wall   CPU  peak bytes")
    s = summary["sharp"]
    for t in tools:
        v = summary[t]
        print(f"{t:14s} {v[0]:8.3f} {v[1]:8.3f} {v[2]:9.0f} {v[3]:11d} {v[4]:12.3f} {v[5]:7.3f}"
              f"            {v[0] / s[0]:.2f}  {v[1] / s[1]:.2f}  {v[2] / s[2]:.2f}  {v[3] / s[3]:.2f}")

    print(f"\n== one 100 MP photo (12500 x 8000) to fit {BOX} at q{QUALITY} on core {args.core}, "
          f"median of {args.runs} runs")
    big = os.path.join(work, "p100.jpg")
    one = {t: [] for t in list(velmoras) + ["vipsthumbnail"]}
    for r in range(args.runs):
        for t in one:
            if t in velmoras:
                m, _ = runner.velmora(t, [big], workers=1, core=args.core)
            else:
                m, _ = runner.vips([big], parallel=1, core=args.core)
            one[t].append(m)
    vips_wall = median([m[0] for m in one["vipsthumbnail"]])
    for t, ms in one.items():
        wall, peak = median([m[0] for m in ms]), median([m[2] for m in ms])
        print(f"{t:14s} wall {wall:.3f} s  peak {peak:.0f} MiB   ÷ vipsthumbnail {wall / vips_wall:.2f}")


if __name__ == "__main__":
    main()
