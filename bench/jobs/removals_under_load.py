#!/usr/bin/python3
"""deleteOriginal against keeping the sources, many small files, on cores and a disk that other work keeps busy.

  removals_under_load.py --velmora BUILD/velmora [--other NAME=OTHER/velmora ...] [--count 20000]
                         [--cores 1-2] [--cpu-load 4] [--hdd-load 2] [--io-load 1] [--rounds 3]
                         [--format jpeg] [--kinds keep,delete] [--work DIR] [--no-load]

Makes --count small files from a mix of distinct images (PNG icons with alpha, PNG renders, PNG
screenshots of flat panels, JPEG thumbnails, about 74 PNG to 26 JPEG), then in rounds runs each build
with deleteOriginal on and off (8 workers, --format at q80, no resize), the order turning from
round to round. Every run gets fresh folders of its own (a job that removes its sources a fresh
copy of the corpus; they are all removed once the load has stopped), and runs with
the velmora process and its worker pinned by taskset to --cores, where stress-ng keeps --cpu-load
CPU workers, --hdd-load disk writers and --io-load sync workers going for the whole bench (their
files on the same disk as the corpus and the outputs). Prints each run's wall time, the CPU time
of the process tree, the worker's peak resident set (its VmHWM) and the load average, then the
medians and, for each build, delete / keep; with --other, each build's medians against the first.
Needs imagemagick and stress-ng.
"""
import argparse, os, random, shutil, signal, statistics, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peaks import measure  # noqa: E402

WORKERS = 8
CONVERT = "/usr/bin/convert"
DISTINCT = 200


def run(args):
    subprocess.run(args, check=True, capture_output=True)


def icon(path, rnd, seed):
    side = rnd.choice([16, 24, 32, 48, 64, 96, 128, 256])
    colour = f"#{rnd.randrange(0x1000000):06x}"
    run([CONVERT, "-size", f"{side}x{side}", "xc:none", "-fill", colour, "-draw",
         f"roundrectangle {side // 16},{side // 16} {side - side // 16},{side - side // 16} {side // 6},{side // 6}",
         "-seed", str(seed), "(", "-size", f"{side}x{side}", "plasma:fractal", "-alpha", "set", "-channel", "A",
         "-evaluate", "set", "35%", "+channel", ")", "-compose", "atop", "-composite", "-depth", "8", path])


def render(path, rnd, seed):
    w = rnd.choice([256, 320, 400, 512, 640])
    h = w * rnd.choice([2, 3, 4]) // 4
    run([CONVERT, "-size", f"{w}x{h}", "-seed", str(seed), "plasma:fractal", "-blur", "0x6", "-depth", "8", path])


def screenshot(path, rnd, seed):
    w = rnd.choice([640, 800, 1024, 1280])
    h = w * 5 // 8
    draw = [f"fill #{rnd.randrange(0x1000000):06x} rectangle 0,0 {w - 1},{h // 20}",
            f"fill #ffffff rectangle {w // 6},{h // 12} {w - 10},{h - 10}"]
    for _ in range(rnd.randrange(20, 60)):  # lines of "text"
        x, y = rnd.randrange(w // 6 + 10, w - 60), rnd.randrange(h // 12 + 10, h - 20)
        draw.append(f"fill #{rnd.randrange(0x40):02x}{rnd.randrange(0x40):02x}{rnd.randrange(0x40):02x} "
                    f"rectangle {x},{y} {min(w - 12, x + rnd.randrange(30, 300))},{y + 6}")
    run([CONVERT, "-size", f"{w}x{h}", "xc:#eeeeee", "-draw", " ".join(draw), "-depth", "8", path])


def thumbnail(path, rnd, seed):
    side = rnd.choice([120, 160, 200, 240, 320])
    other = side * rnd.choice([2, 3, 4]) // 4
    run([CONVERT, "-size", f"{side}x{other}", "-seed", str(seed), "plasma:fractal", "-blur", "0x1",
         "-quality", "85", path])


# (kind, share of the files, maker, extension)
KINDS = [("icon", 40, icon, "png"), ("render", 17, render, "png"), ("shot", 17, screenshot, "png"),
         ("thumb", 26, thumbnail, "jpg")]


def make_corpus(work, count):
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    rnd = random.Random(74)
    distinct = []
    for kind, share, maker, ext in KINDS:
        for i in range(DISTINCT * share // 100):
            path = os.path.join(base, f"{kind}{i:03d}.{ext}")
            if not os.path.exists(path):
                maker(path + ".part." + ext, rnd, len(distinct) + 1)
                os.rename(path + ".part." + ext, path)
            distinct.append(path)
    corpus = os.path.join(work, f"corpus-{count}")
    if not os.path.isdir(corpus):
        part = corpus + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        for i in range(count):
            source = distinct[i % len(distinct)]
            shutil.copyfile(source, os.path.join(part, f"f{i:06d}-{os.path.basename(source)}"))
        os.rename(part, corpus)
    return corpus


def run_folder(work, n):
    """A folder of the bench's own for run `n`; nothing is removed until the load has stopped, so
    that no run shares the disk with the clearing of another's files."""
    folder = os.path.join(work, "runs", str(n))
    os.makedirs(folder)
    return folder


def job(work, binary, cores, corpus, fmt, delete):
    # A job that removes its sources gets a fresh copy; one that keeps them reads the corpus.
    sources = corpus
    if delete:
        sources = os.path.join(work, "sources")
        run(["cp", "-r", corpus, sources])
    out = os.path.join(work, "out")
    os.makedirs(out)
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "pl.halvertin.velmora"))
    pipeline = os.path.join(work, "p.json")
    with open(pipeline, "w") as f:
        f.write(f'{{"format":"{fmt}","quality":80,"maxWidth":4096,"maxHeight":4096,"resize":false,'
                f'"crop":false,"workers":{WORKERS},"deleteOriginal":{"true" if delete else "false"},'
                f'"output":"{out}"}}')
    args = ["taskset", "-c", cores, binary, "--cli", "--pipeline", pipeline, "--input", sources]
    # taskset execs the program: the measured process is velmora, its largest child the worker.
    wall, cpu, _, worker = measure(args, dict(os.environ, APPDATA=data), period=0.01)
    left = len(os.listdir(sources))
    if delete and left:
        sys.exit(f"{left} sources left after a deleteOriginal job")
    return wall, cpu, worker


def start_load(args):
    if args.no_load:
        return None
    temp = os.path.join(args.work, "stress")
    os.makedirs(temp, exist_ok=True)
    command = ["taskset", "-c", args.cores, "stress-ng", "--temp-path", temp, "--cpu", str(args.cpu_load),
               "--hdd", str(args.hdd_load), "--hdd-bytes", "256M", "--io", str(args.io_load), "--quiet"]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--cores", default="1-2")
    ap.add_argument("--cpu-load", type=int, default=4)
    ap.add_argument("--hdd-load", type=int, default=2)
    ap.add_argument("--io-load", type=int, default=1)
    ap.add_argument("--no-load", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--format", default="jpeg")
    ap.add_argument("--kinds", default="keep,delete")
    ap.add_argument("--work", default="/tmp/velmora-removals-load")
    args = ap.parse_args()
    builds = [("velmora", os.path.abspath(args.velmora))]
    for other in args.other:
        name, _, path = other.partition("=")
        builds.append((name, os.path.abspath(path)))
    os.makedirs(args.work, exist_ok=True)
    corpus = make_corpus(args.work, args.count)
    shutil.rmtree(os.path.join(args.work, "runs"), ignore_errors=True)
    runs = [(name, binary, kind) for kind in args.kinds.split(",") for name, binary in builds]
    results = {(name, kind): [] for name, _, kind in runs}
    load = start_load(args)
    try:
        print(f"{'round':>5s} {'build':10s} {'run':7s} {'wall s':>7s} {'CPU s':>7s} {'worker MiB':>10s} {'load':>5s}")
        for r in range(args.rounds):
            # The order turns from round to round, so that no run always comes first.
            order = runs if r % 2 == 0 else runs[::-1]
            for name, binary, kind in order:
                folder = run_folder(args.work, len(order) * r + order.index((name, binary, kind)))
                before = os.getloadavg()[0]
                wall, cpu, worker = job(folder, binary, args.cores, corpus, args.format, kind == "delete")
                results[(name, kind)].append((wall, cpu, worker))
                print(f"{r:5d} {name:10s} {kind:7s} {wall:7.2f} {cpu:7.2f} {worker:10.1f} {before:5.1f}", flush=True)
    finally:
        if load is not None:
            os.killpg(load.pid, signal.SIGTERM)
            load.wait()
        shutil.rmtree(os.path.join(args.work, "runs"), ignore_errors=True)
    medians = {key: [statistics.median(v[i] for v in values) for i in range(3)] for key, values in results.items()}
    for (name, kind), (wall, cpu, worker) in medians.items():
        print(f"median {name:10s} {kind:7s} {wall:7.2f} s {cpu:7.2f} s CPU {worker:7.1f} MiB")
    kinds = args.kinds.split(",")
    if "keep" in kinds and "delete" in kinds:
        for name, _ in builds:
            keep, delete = medians[(name, "keep")], medians[(name, "delete")]
            print(f"{name}: delete / keep: wall {delete[0] / keep[0]:.3f}x, CPU {delete[1] / keep[1]:.3f}x, "
                  f"worker peak {delete[2] / keep[2]:.3f}x")
    first = builds[0][0]
    for name, _ in builds[1:]:
        for kind in kinds:
            mine, theirs = medians[(name, kind)], medians[(first, kind)]
            print(f"{name} / {first}, {kind}: wall {mine[0] / theirs[0]:.3f}x, worker peak {mine[2] / theirs[2]:.3f}x")
    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
