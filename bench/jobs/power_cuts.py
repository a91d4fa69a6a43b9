#!/usr/bin/python3
"""The power cut at random moments of a job, on disks that are small ext4 file systems in image
files mounted through loop devices; then the same job again on what the disks kept.

  power_cuts.py --velmora BUILD/velmora --commands BUILD/velmora-commands
                [--rows cli-same-keep,...] [--cuts 30] [--photos 12] [--side 1600] [--workers 1,2,4]
                [--wait 0.2] [--seed N] [--work DIR] [--keep N] [--label NAME]

A table of rows {host} x {where the outputs go} x {mode}, --cuts cuts each:
  host   cli    `velmora --cli` over the photos' folder, then the same command again to its end;
         watch  the window's command layer (velmora-commands) watching the photos' folder, then
                started again on what the disks kept and run until every photo is done;
  disk   same   the outputs on the history's own disk (the history, the photos and the outputs on
                one ext4 disk, as a home folder);
         second the outputs on a second ext4 disk (a USB disk), the history and the photos at home;
         card   the photos on a second ext4 disk (a camera card), the history and the outputs at home;
  mode   keep   the photos stay; delete: deleteOriginal (the command line only: a watch folder
                refuses deleteOriginal).
A vfat card is no row: this kernel has no vfat.

Each cut runs a fresh job of --photos JPEG photos (--side px on the long side) with the next worker
count of --workers, and cuts the power at a random moment of it (a seeded wait of 0 to --wait s after a
seeded number of outputs stand in the output folder, the first temporary file for none; the same
moments for every build on one seed): the whole program is stopped, every disk's image
copied, the program killed; the copies are mounted where the disks were. Counted then, over the
photos:
  cut: row not whole    a "done" row whose output is missing or does not decode;
  cut: source lost      a photo neither on its disk as written nor standing whole as an output
                        (keeping sources: a photo not on its disk as written);
and after the next start on the copies (the host started again; the same command again unless the
history kept the job's end, as a user runs no finished job again):
  two outputs           a photo with two outputs or more;
  output without row    an output that no "done" row names;
  row not whole         as above;
  no row                a photo with no "done" row;
  source lost           as above;
  source kept           deleteOriginal: a photo done and still on its disk;
and, as no fault, the temporary files left in the output folder.
Prints one line per cut, the table and the seeds; exits 1 when any count is not 0. Runs as root,
in a mount namespace of its own (so that its mounts go with it).
"""
import argparse, contextlib, ctypes, json, os, random, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash_hosts import Commands, children, done_rows_at, last_job_status_at, make_photos  # noqa: E402

IMAGE_MIB = 64
ROWS = ["cli-same-keep", "cli-same-delete", "cli-second-keep", "cli-second-delete", "cli-card-keep",
        "cli-card-delete", "watch-same-keep", "watch-second-keep", "watch-card-keep"]
CUT_KINDS = ["cut: row not whole", "cut: source lost"]
END_KINDS = ["two outputs", "output without row", "row not whole", "no row", "source lost", "source kept"]


def run(command, check=True):
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.returncode == 0


def mount(image, at):
    os.makedirs(at, exist_ok=True)
    run(["mount", "-o", "loop", image, at])


def unmount(at):
    # A program just killed may still hold files there for a moment.
    for _ in range(200):
        if run(["umount", at], check=False):
            return
        time.sleep(0.02)
    run(["umount", at])


def sync_disk(at):
    fd = os.open(at, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
        run(["sync", "-f", at])
    finally:
        os.close(fd)


def become_subreaper():
    """Workers whose host died are this script's to reap (PR_SET_CHILD_SUBREAPER)."""
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)


def reap_gone(pids, seconds=20):
    """Waits until every one of `pids` is gone, zombies too: a power cut leaves no process, and a
    zombie's number still counts as a live process to the next job (its temporary files stay)."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if not any(os.path.exists(f"/proc/{pid}") for pid in pids):
            return
        time.sleep(0.005)


def whole(path):
    """Whether the JPEG at `path` decodes with no warning (a cut file ends early)."""
    done = subprocess.run(["djpeg", "-outfile", "/dev/null", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    return done.returncode == 0 and not done.stderr


class Round:
    """One cut's disks: `home` (the history, and the photos and the outputs unless another disk
    has them) and on the `second` rows `usb` for the outputs, on the `card` rows `card` for the
    photos."""

    def __init__(self, work, name, empty, layout, photos):
        self.root = os.path.join(work, name)
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        self.disks = {"home": os.path.join(self.root, "home")}
        if layout != "same":
            other = "usb" if layout == "second" else "card"
            self.disks[other] = os.path.join(self.root, other)
        self.mounted = []
        for disk, at in self.disks.items():
            shutil.copyfile(empty, self.image(disk))
            mount(self.image(disk), at)
            self.mounted.append(at)
        home = self.disks["home"]
        for sub in ("appdata/pl.halvertin.velmora", "cache", "data"):
            os.makedirs(os.path.join(home, sub))
        self.input = os.path.join(self.disks["card" if layout == "card" else "home"], "in")
        os.makedirs(self.input)
        self.out = os.path.join(self.disks["usb" if layout == "second" else "home"], "out")
        os.makedirs(self.out, exist_ok=True)
        self.sources, self.written = [], {}
        for i, photo in enumerate(photos):
            target = os.path.join(self.input, f"s{i:02d}.jpg")
            shutil.copyfile(photo, target)
            self.sources.append(target)
            with open(photo, "rb") as f:
                self.written[target] = f.read()
        # The photos were on the disk long before the job.
        for at in self.disks.values():
            sync_disk(at)
        self.env = dict(os.environ, APPDATA=os.path.join(home, "appdata"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                        XDG_DATA_HOME=os.path.join(home, "data"), HOME=home)

    def image(self, disk, cut=False):
        return os.path.join(self.root, f"{disk}{'-cut' if cut else ''}.img")

    def database(self):
        return os.path.join(self.disks["home"], "appdata", "pl.halvertin.velmora", "vantaloop.sqlite3")

    def cut(self, pgid, pids):
        """The power goes: nothing of the program runs on, each disk's image is copied, then the
        program is killed.

        Why the copies are a state a real cut could leave, even though they are taken one after the
        other and not at one instant. Once every process of the program is stopped it issues no
        write, and no call of it (an fsync, a rename) returns to it, so it can act on nothing more.
        What still reaches a disk while its image is copied is the kernel's own work on what the
        program did before the stop: a commit or a writeback already under way, a periodic journal
        commit. For each disk that is work of operations that had not returned to the program, or
        that it never waited for, so a real disk could as well have had it, or not, when the power
        went at the stop. Nothing the kernel writes to one disk waits on the other, so a later copy
        of the second disk holds nothing that depends on a write missing from the first. A copy is
        what the loop device had completed, which is what a disk without a write cache keeps (a
        disk whose cache loses writes not yet flushed can leave less: this table does not try that).
        """
        for pid in pids:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        try:
            os.killpg(pgid, signal.SIGSTOP)
        except ProcessLookupError:
            pass
        try:
            for disk in self.disks:
                shutil.copyfile(self.image(disk), self.image(disk, cut=True))
        finally:
            # Even when a copy failed: a program left stopped would hold its disks for good.
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def power_back(self):
        """The disks as they come back: the copies, mounted where the disks were."""
        for at in reversed(self.mounted):
            unmount(at)
        self.mounted = []
        for disk, at in self.disks.items():
            mount(self.image(disk, cut=True), at)
            self.mounted.append(at)

    def close(self, keep):
        for at in reversed(self.mounted):
            unmount(at)
        self.mounted = []
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


@contextlib.contextmanager
def history_copy(database):
    """A copy of the history at `database` to read, so that the disk keeps what the cut left (a
    reader's close would fold the log into the database); None when there is none."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "h.sqlite3")
        for suffix in ("", "-wal"):
            if os.path.exists(database + suffix):
                shutil.copyfile(database + suffix, copy + suffix)
        yield copy if os.path.exists(copy) else None


def done_rows(database):
    """(source path, [outputs]) of every "done" row."""
    with history_copy(database) as copy:
        return done_rows_at(copy, mode="rw") if copy else []


def last_job_status(database):
    with history_copy(database) as copy:
        return last_job_status_at(copy, mode="rw") if copy else None


def stem(path):
    return os.path.basename(path).split("-velmora")[0].split(".")[0]


def count(r, delete, after_rerun):
    rows = done_rows(r.database())
    on_disk = sorted(os.path.join(r.out, n) for n in os.listdir(r.out) if not n.startswith("."))
    per_source = {}
    for output in on_disk:
        per_source.setdefault(stem(output), []).append(output)
    named = set()
    for _, outputs in rows:
        named.update(outputs)
    whole_outputs = {o for o in set(on_disk) | named if os.path.exists(o) and whole(o)}

    def lost(source):
        if os.path.exists(source):
            with open(source, "rb") as f:
                if f.read() == r.written[source]:
                    return False
            return True  # changed
        return not delete or not any(o in whole_outputs for o in per_source.get(stem(source), []))

    not_whole = sum(1 for o in named if o not in whole_outputs)
    gone = sum(1 for s in r.sources if lost(s))
    if not after_rerun:
        return {"cut: row not whole": not_whole, "cut: source lost": gone}, len(rows)
    done = {source for source, _ in rows}
    return {
        "two outputs": sum(1 for s in r.sources if len(per_source.get(stem(s), [])) >= 2),
        "output without row": sum(1 for o in on_disk if o not in named),
        "row not whole": not_whole,
        "no row": sum(1 for s in r.sources if s not in done),
        "source lost": gone,
        "source kept": sum(1 for s in r.sources if delete and s in done and os.path.exists(s)),
    }, len(rows)


def pipeline(out, workers, delete):
    return {"format": "jpeg", "quality": 80, "maxWidth": 1920, "maxHeight": 1920, "resize": False, "crop": False,
            "convert": True, "workers": workers, "deleteOriginal": delete, "output": out}


def until_done(r, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        done = {source for source, _ in done_rows(r.database())}
        if all(s in done for s in r.sources):
            time.sleep(0.3)  # the job's end and its last markers
            return True
        time.sleep(0.1)
    return False


def start(args, host, r, workers, delete, first=True):
    """The program started on the round's disks: (process, pgid, a function that finishes the job)."""
    pipe = pipeline(r.out, workers, delete)
    if host == "cli":
        # Beside the disks, as a pipeline file the user keeps: the cut is not about it.
        pipe_path = os.path.join(r.root, "pipeline.json")
        if first:
            with open(pipe_path, "w") as f:
                json.dump(pipe, f)
        command = [args.velmora, "--cli", "--pipeline", pipe_path, "--input", r.input]
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=r.env,
                                start_new_session=True)
        return proc, proc.pid, lambda: proc.wait(timeout=300)
    host_proc = Commands(args.commands, r.env)
    host_proc.watch(r.input, pipe, first)
    host_proc.drain()

    def finish():
        until_done(r, 120)
        host_proc.close()
    return host_proc.proc, host_proc.proc.pid, finish


def one_cut(args, host, r, workers, delete, reached, extra):
    """Cuts `extra` seconds after `reached` outputs stand in the output folder (0: after the
    job's first temporary file shows), or once the job ended."""
    proc, pgid, _ = start(args, host, r, workers, delete)
    seen, trigger = set(), None
    until = time.monotonic() + 120
    while proc.poll() is None and time.monotonic() < until:
        seen.update(children(proc.pid))
        if trigger is None:
            names = os.listdir(r.out)
            if sum(1 for n in names if not n.startswith(".")) >= reached and (reached > 0 or names):
                trigger = time.monotonic() + extra
        elif time.monotonic() >= trigger:
            break
        time.sleep(0.002)
    seen.update(children(proc.pid))
    running = proc.poll() is None
    r.cut(pgid, [pid for pid in seen if os.path.exists(f"/proc/{pid}")])
    proc.wait()
    reap_gone(seen)
    r.power_back()
    at_cut, rows_at_cut = count(r, delete, after_rerun=False)
    # The next start on what the disks kept: the host started again, or the same command again
    # unless the history kept the job's end (a user would not run a finished job again).
    if host == "watch" or last_job_status(r.database()) != "completed":
        proc, _, finish = start(args, host, r, workers, delete, first=False)
        finish()
    at_end, rows_at_end = count(r, delete, after_rerun=True)
    temps = sum(1 for n in os.listdir(r.out) if n.startswith("."))
    return running and rows_at_cut < len(r.sources), rows_at_cut, rows_at_end, temps, {**at_cut, **at_end}


def in_own_mounts():
    """Runs this script again in a mount namespace of its own, unless it is in one."""
    if os.environ.get("VELMORA_POWER_CUTS_NS") == "1":
        return
    env = dict(os.environ, VELMORA_POWER_CUTS_NS="1")
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--commands")
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--cuts", type=int, default=30, help="cuts of each row")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--photos", type=int, default=12)
    ap.add_argument("--side", type=int, default=1600)
    ap.add_argument("--wait", type=float, default=0.2, help="the longest seeded wait after the outputs, s")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--work", default="/tmp/velmora-power-cuts")
    ap.add_argument("--label", default="")
    ap.add_argument("--keep", type=int, default=0, help="keep the disks of the first N cuts with a fault of each row")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("power_cuts.py mounts loop devices: run it as root")
    in_own_mounts()
    become_subreaper()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    worker_counts = [int(w) for w in args.workers.split(",")]
    os.makedirs(args.work, exist_ok=True)
    photos = make_photos(args.work, args.photos, args.side)
    empty = os.path.join(args.work, "empty.img")
    if not os.path.exists(empty):
        with open(empty + ".part", "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        run(["/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", empty + ".part"])
        os.rename(empty + ".part", empty)
    wall = time.monotonic()
    print(f"{args.label} seed {seed}; load {os.getloadavg()[0]:.1f}", flush=True)

    rows = [row.split("-") for row in args.rows.split(",")]
    table, failing = [], 0
    for host, disk, mode in rows:
        row = f"{host}-{disk}-{mode}"
        # Each row its own draws, so that a row run alone cuts at the same moments.
        rng = random.Random(f"{seed}-{row}")
        totals = {k: 0 for k in CUT_KINDS + END_KINDS}
        row_failing = mid = 0
        delete = mode == "delete"
        for k in range(args.cuts):
            workers = worker_counts[k % len(worker_counts)]
            # The moment: a seeded number of outputs placed, then a seeded wait.
            reached, extra = rng.randrange(args.photos), rng.uniform(0.0, args.wait)
            name = f"{row}-{k:03d}"
            if shutil.disk_usage(args.work).free < 4 << 30:
                sys.exit(f"less than 4 GiB free in {args.work}: stopped before {name}")
            r = Round(args.work, name, empty, disk, photos)
            bad = False
            try:
                mid_job, rows_at_cut, rows_at_end, temps, found = one_cut(args, host, r, workers, delete,
                                                                          reached, extra)
                mid += mid_job
                for key, value in found.items():
                    totals[key] += value
                bad = any(found.values())
                print(f"{name} workers {workers} cut {extra:4.2f} s after {reached:2d} outputs"
                      f"{'' if mid_job else ' (job ended before)'} rows {rows_at_cut:2d} -> {rows_at_end:2d}"
                      f" temps left {temps} "
                      + " ".join(f"{k.replace(' ', '_')}={v}" for k, v in found.items() if v)
                      + ("  FAULT" if bad else ""), flush=True)
            finally:
                r.close(bad and row_failing < args.keep)
            row_failing += bad
        table.append((row, mid, totals, row_failing))
        failing += row_failing
    print(f"{args.label} seed {seed}, {args.cuts} cuts a row, {args.photos} photos of {args.side} px, "
          f"wall {time.monotonic() - wall:.0f} s, load {os.getloadavg()[0]:.1f}:", flush=True)
    for row, mid, totals, row_failing in table:
        print(f"  {row:18s} mid-job {mid:3d}; " + ", ".join(f"{k} {v}" for k, v in totals.items())
              + f"; cuts with a fault: {row_failing}", flush=True)
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
