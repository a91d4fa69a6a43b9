#!/usr/bin/python3
"""Lossless mode on camera-size photos against jpegtran.

  lossless_photos.py --velmora BUILD/velmora [--work DIR] [--runs 3] [--photos 24mp,50mp]

Makes a 24 MP (6000 x 4000) and a 50 MP (8660 x 5774) photo-like JPEG (q92, 4:2:0; ImageMagick's
plasma with grain), then for each: `jpegtran -optimize -progressive` and `jpegtran -optimize`, of
which the smaller (the baseline on a tie) is the reference, and Velmora's command-line mode in
lossless mode with one worker. Prints whether Velmora's output is byte for byte the reference,
and the medians over --runs runs of the wall time and the peak resident set (VmHWM) of jpegtran
(the larger of its two runs) and of Velmora's worker.
Needs imagemagick and libjpeg-turbo-progs.
"""
import argparse, json, os, shutil, statistics, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peaks import measure  # noqa: E402

PHOTOS = {"24mp": (6000, 4000, 7), "50mp": (8660, 5774, 8)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--work", default="/tmp/velmora-lossless-photos")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--photos", default=",".join(PHOTOS))
    args = ap.parse_args()
    velmora = os.path.abspath(args.velmora)
    os.makedirs(args.work, exist_ok=True)
    print(f"{'photo':6s} {'same bytes':>10s} {'bytes':>10s} {'jpegtran s':>10s} {'MiB':>7s} "
          f"{'velmora s':>9s} {'MiB':>7s} {'MiB ratio':>9s}")
    for name in args.photos.split(","):
        w, h, seed = PHOTOS[name]
        photo = os.path.join(args.work, name + ".jpg")
        if not os.path.exists(photo):
            subprocess.run(["convert", "-size", f"{w}x{h}", "-seed", str(seed), "plasma:fractal", "-blur", "0x1",
                            "-attenuate", "0.15", "+noise", "Gaussian", "-quality", "92", "-sampling-factor", "2x2",
                            photo], check=True)
        outs = {}
        tran_walls, tran_peaks, vel_walls, vel_peaks = [], [], [], []
        for _ in range(args.runs):
            run_wall, run_peak = 0.0, 0.0
            for mode, flags in (("progressive", ["-optimize", "-progressive"]), ("baseline", ["-optimize"])):
                target = os.path.join(args.work, f"{name}-{mode}.jpg")
                with open(target, "wb") as f:
                    wall, _, peak, _ = measure(["jpegtran", "-copy", "all"] + flags + [photo], stdout=f,
                                               period=0.002)
                outs[mode] = target
                run_wall += wall
                run_peak = max(run_peak, peak)
            tran_walls.append(run_wall)
            tran_peaks.append(run_peak)
            out = os.path.join(args.work, "out-" + name)
            shutil.rmtree(out, ignore_errors=True)
            data = os.path.join(args.work, "data")
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(os.path.join(data, "pl.halvertin.velmora"))
            pipeline = os.path.join(args.work, "lossless.json")
            with open(pipeline, "w") as f:
                json.dump({"format": "jpeg", "quality": 80, "maxWidth": 20000, "maxHeight": 20000, "resize": False,
                           "crop": False, "convert": False, "losslessOptimize": True, "workers": 1,
                           "output": out}, f)
            wall, _, _, peak = measure([velmora, "--cli", "--pipeline", pipeline, "--input", photo],
                                       env=dict(os.environ, APPDATA=data), period=0.002)
            vel_walls.append(wall)
            vel_peaks.append(peak)
        sizes = {m: os.path.getsize(p) for m, p in outs.items()}
        reference = outs["progressive"] if sizes["progressive"] < sizes["baseline"] else outs["baseline"]
        produced = [os.path.join(out, n) for n in os.listdir(out)]
        with open(reference, "rb") as f:
            want = f.read()
        with open(produced[0], "rb") as f:
            got = f.read()
        tp, vp = statistics.median(tran_peaks), statistics.median(vel_peaks)
        print(f"{name:6s} {str(got == want):>10s} {len(got):10d} {statistics.median(tran_walls):10.2f} {tp:7.1f} "
              f"{statistics.median(vel_walls):9.2f} {vp:7.1f} {vp / tp:9.2f}", flush=True)


if __name__ == "__main__":
    main()
