#!/usr/bin/python3
"""Which lossy WebP settings pay: bytes at equal butteraugli against encode CPU.

  webp_settings.py --velmora BUILD/velmora [--work DIR] [--photos 24] [--rounds 2]

The camera bench's photos (camera_to_web.py) fitted to 1920 by this program (PNG) are encoded by
Debian's cwebp (the libwebp the program links) at qualities 60..94 with each setting: method 4, 5
and 6, each with and without sharp RGB->YUV, and libwebp's photo and picture presets at method 5. For each photo the bytes of a setting are taken at the
butteraugli (3-norm) that method 4 has at q82, interpolated on the setting's own curve; the figures
are the ratio of the summed bytes to method 4's at q82 and of the summed encode CPU at q82 (median
of --rounds interleaved rounds).
Then alpha: the same renders with a soft-edged cutout (transparent outside an ellipse, a feathered
edge) at q82, alpha kept losslessly (alpha_q 100, cwebp's default) against lossy alpha (alpha_q 90,
70, 50): the file's bytes and the mean and largest change of the decoded alpha.
"""
import argparse, concurrent.futures, math, os, statistics

import numpy as np
from skimage import io as skio

from webp_common import butteraugli, camera_photos, renders, run, timed

QUALITIES = [60, 70, 76, 82, 88, 94]
SETTINGS = [("m4", ["-m", "4"]), ("m5", ["-m", "5"]), ("m6", ["-m", "6"]), ("m4 sharp", ["-m", "4", "-sharp_yuv"]),
            ("m5 sharp", ["-m", "5", "-sharp_yuv"]), ("m6 sharp", ["-m", "6", "-sharp_yuv"]),
            ("m5 photo", ["-preset", "photo", "-m", "5"]), ("m5 picture", ["-preset", "picture", "-m", "5"])]
ALPHA_QUALITIES = [100, 90, 70, 50]


def point(png, flags, q, scratch):
    webp = scratch + ".webp"
    # A preset must come first: it resets what is given before it.
    cpu = timed(["cwebp", "-quiet"] + flags + ["-q", str(q), png, "-o", webp])
    size = os.path.getsize(webp)
    dist = butteraugli(png, webp, scratch)
    os.remove(webp)
    return size, dist, cpu


def bytes_at(curve, target):
    """Bytes at butteraugli `target` on a curve of (bytes, distance), log-interpolated."""
    pts = sorted(curve)
    for (b0, d0), (b1, d1) in zip(pts, pts[1:]):
        if d1 <= target <= d0 and d0 > d1:
            f = (d0 - target) / (d0 - d1)
            return math.exp(math.log(b0) + f * (math.log(b1) - math.log(b0)))
    return None


def cutout(png, out):
    """`png` with a feathered elliptical cutout as its alpha."""
    rgb = skio.imread(png)[:, :, :3]
    h, w = rgb.shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    r = np.sqrt(((x - w / 2) / (0.42 * w)) ** 2 + ((y - h / 2) / (0.42 * h)) ** 2)
    alpha = np.clip((1.0 - r) * 40.0, 0, 1) * 255
    skio.imsave(out, np.dstack([rgb, alpha.round().astype(np.uint8)]), check_contrast=False)
    return out


def alpha_of(webp, scratch):
    png = scratch + ".a.png"
    run(["dwebp", webp, "-o", png])
    a = skio.imread(png)
    os.remove(png)
    return a[:, :, 3].astype(np.int16) if a.ndim == 3 and a.shape[2] == 4 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                   "webp-bench"))
    ap.add_argument("--photos", type=int, default=24)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--settings", help="the settings to run, by name, comma-separated (m4 always)")
    ap.add_argument("--no-alpha", action="store_true", help="leave out the alpha measurement")
    args = ap.parse_args()
    global SETTINGS
    if args.settings:
        names = ["m4"] + args.settings.split(",")
        SETTINGS = [s for s in SETTINGS if s[0] in names]
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    pngs = list(renders(args.velmora, work, camera_photos(work)).items())[:args.photos]
    scratch_dir = os.path.join(work, "scratch")
    os.makedirs(scratch_dir, exist_ok=True)
    print(f"load at start: {os.getloadavg()[0]:.1f}", flush=True)

    curves = {}  # (setting, stem) -> [(bytes, dist)]
    cpu = {}  # (setting, stem) -> [cpu at q82 per round]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for r in range(args.rounds):
            order = SETTINGS if r % 2 == 0 else SETTINGS[::-1]
            for name, flags in order:
                jobs = {}
                for stem, png in pngs:
                    for q in QUALITIES if r == 0 else [82]:
                        scratch = os.path.join(scratch_dir, f"{stem}.{name.replace(' ', '_')}.{q}")
                        jobs[(stem, q)] = pool.submit(point, png, flags, q, scratch)
                for (stem, q), job in jobs.items():
                    size, dist, t = job.result()
                    if r == 0:
                        curves.setdefault((name, stem), []).append((size, dist))
                    if q == 82:
                        cpu.setdefault((name, stem), []).append(t)
            print(f"round {r} done, load {os.getloadavg()[0]:.1f}", flush=True)

    base_bytes = base_cpu = 0.0
    targets = {}
    for stem, _ in pngs:
        pts = dict(zip(QUALITIES, curves[("m4", stem)]))
        targets[stem] = pts[82][1]
        base_bytes += pts[82][0]
        base_cpu += statistics.median(cpu[("m4", stem)])
    print(f"\n{len(pngs)} photos at 1920; the butteraugli of method 4 at q82: median "
          f"{statistics.median(targets.values()):.3f}")
    print(f"{'setting':10s} {'bytes at equal butteraugli':>27s} {'CPU at q82':>11s} {'photos':>7s}")
    for name, _ in SETTINGS:
        total, used, t = 0.0, 0, 0.0
        for stem, _ in pngs:
            b = bytes_at(curves[(name, stem)], targets[stem])
            t += statistics.median(cpu[(name, stem)])
            if b is not None:
                total += b
                used += 1
        ref = sum(dict(zip(QUALITIES, curves[("m4", s)]))[82][0] for s, _ in pngs
                  if bytes_at(curves[(name, s)], targets[s]) is not None)
        print(f"{name:10s} {total / ref:26.3f}x {t / base_cpu:10.2f}x {used:7d}")

    if args.no_alpha:
        return
    print("\nalpha (feathered cutouts, q82, method 4): bytes / alpha_q 100, mean |alpha change|, largest")
    cut_dir = os.path.join(work, "cutouts")
    os.makedirs(cut_dir, exist_ok=True)
    cuts = [cutout(png, os.path.join(cut_dir, stem + ".png")) for stem, png in pngs[:8]]
    sizes = {}
    for aq in ALPHA_QUALITIES:
        total, errors, worst = 0, [], 0
        for png in cuts:
            scratch = os.path.join(scratch_dir, os.path.basename(png) + f".aq{aq}")
            webp = scratch + ".webp"
            run(["cwebp", "-quiet", "-q", "82", "-alpha_q", str(aq), png, "-o", webp])
            total += os.path.getsize(webp)
            a = alpha_of(webp, scratch)
            ref = skio.imread(png)[:, :, 3].astype(np.int16)
            diff = np.abs(a - ref)
            errors.append(diff.mean())
            worst = max(worst, int(diff.max()))
            os.remove(webp)
        sizes[aq] = total
        print(f"alpha_q {aq:3d}: {total / sizes[100]:.3f}x, mean {statistics.mean(errors):.2f}, largest {worst}")
    print(f"load at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
