#!/usr/bin/python3
"""Bytes at equal visual quality and encode CPU: the JPEG encoder against libjpeg (cjpeg -optimize
-progressive) and mozjpeg (npm sharp, mozjpeg: true), side by side in one run.

  jpeg_quality.py --write BUILD/bench/jpeg/jpeg_write [--before OTHER/jpeg_write ...] [--size 1920]
                  [--part all|bytes|cpu]

Photos: the distinct colour wallpapers of Debian's plasma-workspace-wallpapers, fitted into
SIZE x SIZE*9/16, and skimage's colour data images; untuned photos: the photographs of Debian's
mate-backgrounds (its nature/ folder), fitted likewise, never used to tune the encoder; screenshots:
text and interface pictures drawn here with ImageMagick. Every image is encoded at a range of
qualities by each encoder; for each image the bytes at butteraugli (3-norm, butteraugli_main)
2.0 / 1.5 / 1.0 / 0.7 and at SSIM on luma 0.97 / 0.98 / 0.99 / 0.995 are interpolated on its curve;
each encoder's bytes are given against libjpeg's and ours against mozjpeg's, the geometric mean over
the images where both have the point, with the number of those images, and how many images each
encoder's curve reaches each level on. With --before (once or more), the same for other builds'
jpeg_write and the butteraugli of this build against each of them at each quality (the quality's
meaning).
Encode CPU (user + system) per megapixel on both photo sets at q80 and q95, one process at a time:
ours from jpeg_write's rusage, the encode alone (a run encoding 1 + REPEATS times less a run encoding
once) and with the PNG decode (the run encoding once); mozjpeg from one Node process per image that
decodes once to raw pixels and times only .jpeg({mozjpeg: true}).toBuffer() REPEATS times with
process.cpuUsage (sharp.concurrency(1), UV_THREADPOOL_SIZE=1). Take the CPU part on a quiet machine;
--part bytes / cpu runs one half alone.
Needs: plasma-workspace-wallpapers, mate-backgrounds, libjpeg-turbo-progs, libjxl-devtools,
python3-skimage, imagemagick, node and npm.
"""
import argparse, concurrent.futures, json, math, os, subprocess, sys, tempfile
import numpy as np
from skimage import io as skio, data as skdata
from skimage.metrics import structural_similarity

QUALITIES = [10, 20, 30, 40, 50, 60, 70, 75, 80, 85, 89, 90, 92, 93, 95, 96, 97, 98, 99, 100]
BUTTERAUGLI = [2.0, 1.5, 1.0, 0.7]
SSIM = [0.97, 0.98, 0.99, 0.995]
CPU_QUALITIES = [80, 95]
REPEATS = 10
WALLPAPERS = {"plasma-workspace-wallpapers": "/usr/share/wallpapers", "mate-backgrounds": "/usr/share/backgrounds/mate"}
# Times the mozjpeg encode alone: the PNG is decoded to raw pixels once, outside the timing.
SHARP_CPU = """
const sharp = require(process.argv[1]);
sharp.concurrency(1);
const [png, quality, repeats] = [process.argv[2], +process.argv[3], +process.argv[4]];
(async () => {
  const {data, info} = await sharp(png).removeAlpha().raw().toBuffer({resolveWithObject: true});
  const raw = {raw: {width: info.width, height: info.height, channels: info.channels}};
  const once = () => sharp(data, raw).jpeg({quality, mozjpeg: true}).toBuffer();
  await once();
  const start = process.cpuUsage();
  for (let i = 0; i < repeats; i++) await once();
  const used = process.cpuUsage(start);
  console.log(JSON.stringify({cpu: (used.user + used.system) / 1e6, pixels: info.width * info.height}));
})().catch(e => { console.error(e); process.exit(1); });
"""

def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)

def check_wallpapers():
    missing = [p for p, path in WALLPAPERS.items() if not os.path.isdir(path)]
    if missing:
        sys.exit("needs the Debian packages " + " ".join(missing) + " (apt-get install them)")

def sharp_dir(work):
    d = os.environ.get("SHARP_DIR") or os.path.join(work, "sharp")
    if not os.path.isdir(os.path.join(d, "node_modules", "sharp")):
        os.makedirs(d, exist_ok=True)
        run(["npm", "install", "--prefix", d, "--no-audit", "--no-fund", "sharp"])
    return d

def photos(work, size):
    out = []
    seen = set()
    listing = run(["dpkg", "-L", "plasma-workspace-wallpapers"]).stdout.decode().split()
    for path in sorted(listing):
        if not path.endswith(".jpg") or "screenshot" in path or os.path.islink(path):
            continue
        content = open(path, "rb").read()
        if content in seen:
            continue
        seen.add(content)
        # A theme's dark pictures (images_dark/) have the names of its light ones.
        name = path.split("/")[4] + ("-dark" if "/images_dark/" in path else "") + "-" + os.path.basename(path)[:-4]
        png = fitted(path, os.path.join(work, "photo-" + name + ".png"), size)
        if png:
            out.append(png)
    for name in ["astronaut", "chelsea", "coffee", "rocket", "motorcycle_left", "hubble_deep_field",
                 "immunohistochemistry", "retina", "colorwheel"]:
        try:
            image = getattr(skdata, name)()
        except Exception:
            continue
        if image.ndim != 3:
            continue
        png = os.path.join(work, "photo-skimage-" + name + ".png")
        skio.imsave(png, image[:, :, :3], check_contrast=False)
        out.append(png)
    return out

def fitted(path, png, size):
    run(["convert", path, "-colorspace", "sRGB", "-type", "TrueColor", "-resize", f"{size}x{size * 9 // 16}", png])
    return png if skio.imread(png).ndim == 3 else None

def untuned_photos(work, size):
    # The other folders hold drawings and logos.
    listing = run(["dpkg", "-L", "mate-backgrounds"]).stdout.decode().split()
    out = []
    for path in sorted(p for p in listing if "/mate/nature/" in p and p.endswith(".jpg")):
        png = fitted(path, os.path.join(work, "untuned-" + os.path.basename(path)[:-4] + ".png"), size)
        if png:
            out.append(png)
    return out

def screenshots(work):
    font = "DejaVu-Sans"
    lorem = ("The quick brown fox jumps over the lazy dog. 0123456789 Pack my box with five dozen "
             "liquor jugs. Sphinx of black quartz, judge my vow.")
    out = []
    specs = [("white", "black", 13), ("#1e1e1e", "#d4d4d4", 14), ("#f3f3f3", "#202020", 16),
             ("white", "#0b57d0", 12), ("#fafafb", "#333333", 18)]
    for i, (bg, fg, pt) in enumerate(specs):
        png = os.path.join(work, f"screen-{i}.png")
        args = ["convert", "-size", "1280x800", f"xc:{bg}", "-font", font, "-pointsize", str(pt), "-fill", fg]
        y = 40
        while y < 760:
            args += ["-annotate", f"+30+{y}", lorem[(y * 7) % 40:]]
            y += int(pt * 1.6)
        args += ["-fill", "#4285f4", "-draw", "rectangle 900,60 1240,120", "-fill", "white",
                 "-annotate", "+920+98", "Button", "-fill", "#e8eaed", "-draw", "rectangle 900,160 1240,700",
                 "-fill", "#ea4335", "-draw", "circle 1070,400 1070,470", png]
        run(args)
        out.append(png)
    return out

def luma(rgb):
    rgb = rgb.astype(np.float64)
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]

def measure(ref_png, ref_luma, jpeg):
    decoded = os.path.splitext(jpeg)[0] + ".ppm"
    run(["djpeg", "-outfile", decoded, jpeg])
    b = run(["butteraugli_main", ref_png, jpeg, "--pnorm", "3"]).stdout.decode().split()
    pnorm = float(b[b.index("3-norm:") + 1])
    s = structural_similarity(ref_luma, luma(read_pnm(decoded)), data_range=255)
    os.remove(decoded)
    return os.path.getsize(jpeg), pnorm, s

def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    channels = 3 if fields[0] == b"P6" else 1
    a = np.frombuffer(data, dtype=np.uint8, count=w * h * channels, offset=pos).reshape(h, w, channels)
    return np.repeat(a, 3, axis=2) if channels == 1 else a

def encode(encoder, png, ppm, q, jpeg, tools):
    if encoder == "libjpeg":
        run(["cjpeg", "-quality", str(q), "-optimize", "-progressive", "-outfile", jpeg, ppm])
    elif encoder == "mozjpeg":
        run(["node", "-e", "require(process.argv[1])(process.argv[2]).jpeg({quality: +process.argv[3], mozjpeg: true})"
             ".toFile(process.argv[4]).catch(e => { console.error(e); process.exit(1); })",
             tools["sharp"], png, str(q), jpeg])
    else:
        run([tools[encoder], png, jpeg, str(q)])

def curve(encoder, png, tools, work):
    ref = read_pnm_from_png(png, work)
    ref_luma = luma(skio.imread(png)[:, :, :3])
    points = []
    for q in QUALITIES:
        jpeg = os.path.join(work, f"{os.path.basename(png)}.{encoder}.{q}.jpg")
        encode(encoder, png, ref, q, jpeg, tools)
        points.append((q,) + measure(png, ref_luma, jpeg))
        os.remove(jpeg)
    return points

def read_pnm_from_png(png, work):
    ppm = png[:-4] + ".ppm"
    if not os.path.exists(ppm):
        run(["convert", png, ppm])
    return ppm

def bytes_at(points, metric_index, target, higher_is_better):
    # points sorted by quality; the metric is taken as monotone in bytes between neighbours
    pts = sorted((p[1], p[metric_index]) for p in points)
    for (b0, m0), (b1, m1) in zip(pts, pts[1:]):
        lo, hi = (m0, m1) if higher_is_better else (-m0, -m1)
        t = target if higher_is_better else -target
        if lo <= t <= hi and hi > lo:
            f = (t - lo) / (hi - lo)
            return math.exp(math.log(b0) + f * (math.log(b1) - math.log(b0)))
    return None

def child_cpu(args, env=None):
    # The child's own rusage: user + system of it and its threads.
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status:
        sys.exit(f"{args[0]} failed: {err.decode()}")
    return usage.ru_utime + usage.ru_stime

def png_pixels(png):
    with open(png, "rb") as f:
        header = f.read(24)
    return int.from_bytes(header[16:20], "big") * int.from_bytes(header[20:24], "big")

def cpu_per_mp(images, tools, work):
    """Seconds of CPU per megapixel: ours (encode alone), ours with the PNG decode, mozjpeg (encode
    alone), by quality, one process at a time."""
    env = dict(os.environ, UV_THREADPOOL_SIZE="1")
    jpeg = os.path.join(work, "cpu.jpg")
    out = {}
    for q in CPU_QUALITIES:
        ours = with_decode = moz = moz_pixels = 0.0
        for png in images:
            once = child_cpu([tools["ours"], png, jpeg, str(q)])
            more = child_cpu([tools["ours"], png, jpeg, str(q), str(1 + REPEATS)])
            ours += (more - once) / REPEATS
            with_decode += once
            r = json.loads(run(["node", "-e", SHARP_CPU, tools["sharp"], png, str(q), str(REPEATS)], env=env).stdout)
            moz += r["cpu"] / REPEATS
            moz_pixels += r["pixels"]
        mp = sum(png_pixels(p) for p in images) / 1e6
        out[q] = (ours / mp, with_decode / mp, moz / (moz_pixels / 1e6))
    return out

def ratio_cell(results, name, images, a_enc, b_enc, index, t, higher):
    ratios = []
    for png in images:
        a = bytes_at(results[(name, png, a_enc)], index, t, higher)
        b = bytes_at(results[(name, png, b_enc)], index, t, higher)
        if a and b:
            ratios.append(math.log(a / b))
    return f"{math.exp(sum(ratios) / len(ratios)):.3f} ({len(ratios)})" if ratios else "-"

def print_bytes(results, sets, encoders, befores):
    metrics = [("butteraugli", 2, BUTTERAUGLI, False), ("SSIM", 3, SSIM, True)]
    for name, images in sets.items():
        print(f"\n{name}: {len(images)} images; bytes against libjpeg's, geometric mean (images where both have the point)")
        for label, index, targets, higher in metrics:
            levels = " / ".join(str(t) for t in targets)
            for enc in [e for e in encoders if e != "libjpeg"]:
                cells = [ratio_cell(results, name, images, enc, "libjpeg", index, t, higher) for t in targets]
                print(f"  {enc:8s} at {label} {levels}: {' / '.join(cells)}")
            cells = [ratio_cell(results, name, images, "ours", "mozjpeg", index, t, higher) for t in targets]
            print(f"  ours / mozjpeg at {label} {levels}: {' / '.join(cells)}")
            reached = []
            for enc in encoders:
                n = [sum(1 for p in images if bytes_at(results[(name, p, enc)], index, t, higher)) for t in targets]
                reached.append(f"{enc} {'/'.join(map(str, n))}")
            print(f"  images whose curve reaches each {label} level: {', '.join(reached)}")
        for before in befores:
            print(f"  butteraugli per quality, ours / {before} (mean over the images):")
            row = []
            for i, q in enumerate(QUALITIES):
                r = [results[(name, p, 'ours')][i][2] / results[(name, p, before)][i][2] for p in images]
                row.append(f"q{q} {sum(r) / len(r):.3f}")
            print("    " + "  ".join(row))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--write", required=True)
    ap.add_argument("--before", action="append", default=[])
    ap.add_argument("--size", type=int, default=1920)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--max-photos", type=int, default=100)
    ap.add_argument("--part", choices=["all", "bytes", "cpu"], default="all")
    args = ap.parse_args()
    check_wallpapers()
    work = tempfile.mkdtemp(prefix="jpeg_quality_")
    tools = {"ours": os.path.abspath(args.write), "sharp": os.path.join(sharp_dir(work), "node_modules", "sharp")}
    encoders = ["ours", "libjpeg", "mozjpeg"]
    befores = []
    for i, path in enumerate(args.before):
        befores.append("before" + (str(i + 1) if len(args.before) > 1 else ""))
        tools[befores[-1]] = os.path.abspath(path)
        encoders.insert(1 + i, befores[-1])
    sets = {"photos": photos(work, args.size)[:args.max_photos],
            "untuned photos": untuned_photos(work, args.size)[:args.max_photos]}
    if args.part != "cpu":
        sets["screenshots"] = screenshots(work)
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for name, images in sets.items():
                for png in images:
                    for enc in encoders:
                        jobs[(name, png, enc)] = pool.submit(curve, enc, png, tools, work)
            results = {k: f.result() for k, f in jobs.items()}
        with open(os.path.join(work, "points.json"), "w") as f:
            json.dump([list(k) + [v] for k, v in results.items()], f)
        print_bytes(results, sets, encoders, befores)
    if args.part != "bytes":
        images = sets["photos"] + sets["untuned photos"]
        print(f"\nencode CPU (user + system), seconds per megapixel, {len(images)} photos, one process at a time, "
              f"the encode alone:")
        for q, (ours, with_decode, moz) in cpu_per_mp(images, tools, work).items():
            print(f"  q{q}: ours {ours:.4f}, mozjpeg {moz:.4f}, ours / mozjpeg {ours / moz:.3f}; ours' whole run "
                  f"(start, PNG decode, encode, write) {with_decode:.4f}, {with_decode / moz:.3f} of mozjpeg's encode")
    print(f"\n(work files in {work})")

if __name__ == "__main__":
    main()
