#!/usr/bin/python3
"""Many small files: the command-line mode's worker and host memory and wall time against sharp.

  many_files.py --velmora BUILD/velmora --slow-sync BUILD/bench/jobs/libslow_sync.so
                [--other NAME=OTHER/velmora ...] [--counts 5000,10000,20000] [--folder-length 60]
                [--runs 1] [--work DIR] [--env NAME=VALUE ...] [--no-slow] [--no-sharp]

Makes --counts' largest number of small JPEG files (64 to 800 px on the long side, photo-like, q92)
from 48 distinct images, then for each count runs them to JPEG q80 with 8 workers (no resize) into
an output folder whose path has --folder-length characters: by `velmora --cli` on a quiet disk, by
the same with every fdatasync of the host and the worker 4 ms slower (an LD_PRELOAD wrapper, as on
a disk that another program keeps busy), and by sharp (npm, one Node process with 8 files in
flight, UV_THREADPOOL_SIZE=8). Prints for each run the wall time, the CPU time of the process tree,
the peak resident set of the worker and of the host (velmora) or of the Node process (sharp),
each read from the process's own high-water mark (VmHWM).
Needs imagemagick, node and npm (sharp is installed with npm into the work folder).
"""
import argparse, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peaks import measure  # noqa: E402

SIZES = [64, 96, 128, 160, 200, 256, 320, 400, 480, 560, 640, 800]
DISTINCT = 48
WORKERS = 8
CONVERT = "/usr/bin/convert"

SHARP_SCRIPT = """
const [sharpPath, out, inFlight, list] = process.argv.slice(2);
const sharp = require(sharpPath);
const fs = require('fs');
const path = require('path');
sharp.cache(false);
const files = fs.readFileSync(list, 'utf8').split('\\n').filter(Boolean);
let next = 0;
async function worker() {
  while (next < files.length) {
    const file = files[next++];
    await sharp(file).jpeg({quality: 80}).toFile(path.join(out, path.basename(file)));
  }
}
Promise.all(Array.from({length: +inFlight}, worker)).catch(e => { console.error(e); process.exit(1); });
"""


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def make_inputs(work, count):
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    for i in range(DISTINCT):
        side = SIZES[i % len(SIZES)]
        other = max(48, side * (2 + i % 3) // 4)
        path = os.path.join(base, f"{i}.jpg")
        if not os.path.exists(path):
            run([CONVERT, "-size", f"{side}x{other}", "-seed", str(i + 1), "plasma:fractal", "-blur", "0x1",
                 "-quality", "92", path])
    inputs = os.path.join(work, f"in-{count}")
    if not os.path.isdir(inputs):
        os.makedirs(inputs + ".part", exist_ok=True)
        for i in range(count):
            target = os.path.join(inputs + ".part", f"img{i:06d}.jpg")
            if not os.path.exists(target):
                shutil.copyfile(os.path.join(base, f"{i % DISTINCT}.jpg"), target)
        os.rename(inputs + ".part", inputs)
    return inputs


def folder_of_length(work, name, length):
    """A fresh output folder whose absolute path has exactly `length` characters."""
    head = os.path.join(os.path.abspath(work), "o", name) + "-"
    if len(head) >= length:
        sys.exit(f"--work is too long for an output path of {length} characters")
    path = head + "x" * (length - len(head))
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def velmora(work, name, binary, inputs, length, extra_env, preload=None):
    out = folder_of_length(work, name, length)
    data = os.path.join(work, "data-" + name)
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(os.path.join(data, "pl.halvertin.velmora"))
    pipeline = os.path.join(work, name + ".json")
    with open(pipeline, "w") as f:
        f.write('{"format":"jpeg","quality":80,"maxWidth":1920,"maxHeight":1920,"resize":false,'
                f'"crop":false,"workers":{WORKERS},"output":"{out}"}}')
    env = dict(os.environ, APPDATA=data, **extra_env)
    if preload:
        env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), preload) if p)
    return measure([binary, "--cli", "--pipeline", pipeline, "--input", inputs], env, period=0.01)


def sharp(work, inputs, length):
    d = os.path.join(work, "sharp")
    if not os.path.isdir(os.path.join(d, "node_modules", "sharp")):
        os.makedirs(d, exist_ok=True)
        run(["npm", "install", "--prefix", d, "--no-audit", "--no-fund", "sharp"])
    script = os.path.join(work, "sharp-job.js")
    with open(script, "w") as f:
        f.write(SHARP_SCRIPT)
    listing = os.path.join(work, "sharp-inputs")
    with open(listing, "w") as f:
        f.write("\n".join(os.path.join(inputs, n) for n in sorted(os.listdir(inputs))) + "\n")
    out = folder_of_length(work, "sharp", length)
    args = ["node", script, os.path.join(d, "node_modules", "sharp"), out, str(WORKERS), listing]
    return measure(args, dict(os.environ, UV_THREADPOOL_SIZE=str(WORKERS)), period=0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--slow-sync", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--counts", default="5000,10000,20000")
    ap.add_argument("--folder-length", type=int, default=60)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--no-sharp", action="store_true")
    ap.add_argument("--no-slow", action="store_true", help="leave out the runs with slower fdatasync")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for Velmora's processes")
    ap.add_argument("--work", default="/tmp/velmora-many-files")
    args = ap.parse_args()
    builds = {"velmora": os.path.abspath(args.velmora)}
    for other in args.other:
        name, _, path = other.partition("=")
        builds[name] = os.path.abspath(path)
    preload = os.path.abspath(args.slow_sync)
    extra_env = dict(e.partition("=")[::2] for e in args.env)
    os.makedirs(args.work, exist_ok=True)
    counts = [int(c) for c in args.counts.split(",")]
    print(f"{'files':>6s} {'run':24s} {'wall s':>7s} {'CPU s':>7s} {'worker MiB':>10s} {'host MiB':>9s}")
    for count in counts:
        inputs = make_inputs(args.work, count)
        for _ in range(args.runs):
            rows = []
            for name, binary in builds.items():
                rows.append((name, velmora(args.work, name, binary, inputs, args.folder_length, extra_env)))
                if not args.no_slow:
                    rows.append((name + " fdatasync+4ms", velmora(args.work, name, binary, inputs,
                                                                  args.folder_length, extra_env, preload)))
            if not args.no_sharp:
                wall, cpu, node, _ = sharp(args.work, inputs, args.folder_length)
                rows.append(("sharp", (wall, cpu, 0.0, node)))
            for name, (wall, cpu, host, worker) in rows:
                host_text = f"{host:9.1f}" if host else f"{'':9s}"
                print(f"{count:6d} {name:24s} {wall:7.2f} {cpu:7.2f} {worker:10.1f} {host_text}", flush=True)


if __name__ == "__main__":
    main()
