#!/usr/bin/python3
"""Many small files: the command-line mode's worker and host memory and wall time against sharp.

  many_files.py --velmora BUILD/velmora --slow-sync BUILD/bench/jobs/libslow_sync.so
                [--other NAME=OTHER/velmora ...] [--counts 5000,10000,20000] [--folder-length 60]
                [--runs 1] [--work DIR] [--env NAME=VALUE ...] [--no-slow] [--no-sharp]
  many_files.py --velmora BUILD/velmora --slow-sync BUILD/bench/jobs/libslow_sync.so --delete-original
                [--counts 5000] [--runs 5] [--no-slow]

Makes --counts' largest number of small JPEG files (64 to 800 px on the long side, photo-like, q92)
from 48 distinct images, then for each count runs them to JPEG q80 with 8 workers (no resize) into
an output folder whose path has --folder-length characters: by `velmora --cli` on a quiet disk, by
the same with every fsync and fdatasync of the host and the worker 4 ms slower (an LD_PRELOAD wrapper, as on
a disk that another program keeps busy), and by sharp (npm, one Node process with 8 files in
flight, UV_THREADPOOL_SIZE=8). Prints for each run the wall time, the CPU time of the process tree,
the peak resident set of the worker and of the host (velmora) or of the Node process (sharp),
each read from the process's own high-water mark (VmHWM).
With --delete-original it times instead the same job with deleteOriginal on against keeping its
sources, in rounds that take turns (keep, delete, then both with the slower syncs), each delete run
on a fresh folder of hard links to the inputs; it prints each run with the load average beside it
and then the medians and the ratios delete / keep.
Needs imagemagick, node and npm (sharp is installed with npm into the work folder).
"""
import argparse, os, shutil, statistics, subprocess, sys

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


def linked_inputs(work, inputs):
    """A fresh folder of hard links to `inputs`' files, for a job that removes its sources."""
    linked = os.path.join(work, "linked")
    shutil.rmtree(linked, ignore_errors=True)
    os.makedirs(linked)
    for name in os.listdir(inputs):
        os.link(os.path.join(inputs, name), os.path.join(linked, name))
    return linked


def velmora(work, name, binary, inputs, length, extra_env, preload=None, delete=False):
    out = folder_of_length(work, name, length)
    data = os.path.join(work, "data-" + name)
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(os.path.join(data, "pl.halvertin.velmora"))
    pipeline = os.path.join(work, name + ".json")
    with open(pipeline, "w") as f:
        f.write('{"format":"jpeg","quality":80,"maxWidth":1920,"maxHeight":1920,"resize":false,'
                f'"crop":false,"workers":{WORKERS},"deleteOriginal":{"true" if delete else "false"},'
                f'"output":"{out}"}}')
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


def compare_delete(args, builds, preload, extra_env, count):
    inputs = make_inputs(args.work, count)
    binary = builds["velmora"]
    kinds = [("keep", None), ("delete", None)]
    if not args.no_slow:
        kinds += [("keep +4ms", preload), ("delete +4ms", preload)]
    walls = {kind: [] for kind, _ in kinds}
    print(f"{'files':>6s} {'round':>5s} {'run':12s} {'wall s':>7s} {'CPU s':>7s} {'worker MiB':>10s} {'load':>5s}")
    for r in range(args.runs):
        # The order turns from round to round, so that neither kind always runs first.
        order = kinds if r % 2 == 0 else [k for pair in zip(kinds[1::2], kinds[0::2]) for k in pair]
        for kind, slow in order:
            delete = kind.startswith("delete")
            source = linked_inputs(args.work, inputs) if delete else inputs
            load = os.getloadavg()[0]
            wall, cpu, _, worker = velmora(args.work, kind.split()[0], binary, source, args.folder_length, extra_env,
                                      slow, delete)
            if delete and os.listdir(source):
                sys.exit(f"{kind}: {len(os.listdir(source))} sources left")
            walls[kind].append(wall)
            print(f"{count:6d} {r:5d} {kind:12s} {wall:7.2f} {cpu:7.2f} {worker:10.1f} {load:5.1f}", flush=True)
    median = {kind: statistics.median(w) for kind, w in walls.items()}
    for kind, value in median.items():
        print(f"median {kind:12s} {value:7.2f} s over {len(walls[kind])} runs")
    print(f"delete / keep: {median['delete'] / median['keep']:.3f}x")
    if not args.no_slow:
        print(f"delete / keep, syncs +4 ms: {median['delete +4ms'] / median['keep +4ms']:.3f}x")
    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--slow-sync", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--counts", default="5000,10000,20000")
    ap.add_argument("--folder-length", type=int, default=60)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--no-sharp", action="store_true")
    ap.add_argument("--no-slow", action="store_true", help="leave out the runs with slower fsync and fdatasync")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for Velmora's processes")
    ap.add_argument("--work", default="/tmp/velmora-many-files")
    ap.add_argument("--delete-original", action="store_true",
                    help="time deleteOriginal against keeping the sources instead")
    args = ap.parse_args()
    builds = {"velmora": os.path.abspath(args.velmora)}
    for other in args.other:
        name, _, path = other.partition("=")
        builds[name] = os.path.abspath(path)
    preload = os.path.abspath(args.slow_sync)
    extra_env = dict(e.partition("=")[::2] for e in args.env)
    os.makedirs(args.work, exist_ok=True)
    counts = [int(c) for c in args.counts.split(",")]
    if args.delete_original:
        for count in counts:
            compare_delete(args, builds, preload, extra_env, count)
        return
    print(f"{'files':>6s} {'run':24s} {'wall s':>7s} {'CPU s':>7s} {'worker MiB':>10s} {'host MiB':>9s}")
    for count in counts:
        inputs = make_inputs(args.work, count)
        for _ in range(args.runs):
            rows = []
            for name, binary in builds.items():
                rows.append((name, velmora(args.work, name, binary, inputs, args.folder_length, extra_env)))
                if not args.no_slow:
                    rows.append((name + " syncs+4ms", velmora(args.work, name, binary, inputs,
                                                                  args.folder_length, extra_env, preload)))
            if not args.no_sharp:
                wall, cpu, node, _ = sharp(args.work, inputs, args.folder_length)
                rows.append(("sharp", (wall, cpu, 0.0, node)))
            for name, (wall, cpu, host, worker) in rows:
                host_text = f"{host:9.1f}" if host else f"{'':9s}"
                print(f"{count:6d} {name:24s} {wall:7.2f} {cpu:7.2f} {worker:10.1f} {host_text}", flush=True)


if __name__ == "__main__":
    main()
