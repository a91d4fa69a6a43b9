#!/usr/bin/python3
"""A job's host, or the whole program, killed (SIGKILL) at random moments, then the same job again:
every file must end with one output and one row.

  crash_hosts.py --velmora BUILD/velmora --commands BUILD/velmora-commands
                 [--hosts cli,watch] [--kinds host,group] [--modes keep,delete] [--kills 60]
                 [--workers 1,2,4] [--photos 12] [--side 1600] [--seed N] [--work DIR] [--keep]

A table of rows {host} x {kind of kill} x {mode}, --kills kills each. Each kill runs a fresh job of
--photos JPEG photos (--side px on the long side) on one host, with the next worker count of
--workers, keeping its sources or removing them (deleteOriginal; a watch folder keeps its
sources), and at a random moment of the job kills
  host   the host alone (its worker lives on and sees its input end), or
  group  the host and its workers at once (one signal to the process group, as a session's end,
         a cgroup's out-of-memory kill or `kill -9` of a terminal's job do);
on the host
  cli    `velmora --cli` over the photos' folder, then the same command again to its end;
  watch  the window's command layer (velmora-commands) watching the photos' folder; after the kill
         it is started again on the same data and runs to the end, as a user's next start does.
Then it counts, over the photos: sources with two outputs or more, outputs without a "done" row,
"done" rows whose output is missing, sources lost (gone, with no output standing), photos never
done and, removing sources, sources still there. Prints one line per kill, each row's totals and
the seed; exits 1 when any count is not 0.
"""
import argparse, json, os, random, shutil, signal, sqlite3, subprocess, sys, time

CONVERT = "/usr/bin/convert"


def make_photos(work, count, side):
    base = os.path.join(work, f"photos-{side}")
    os.makedirs(base, exist_ok=True)
    for i in range(min(count, 6)):
        path = os.path.join(base, f"{i}.jpg")
        if not os.path.exists(path):
            subprocess.run([CONVERT, "-size", f"{side}x{side * 3 // 4}", "-seed", str(i + 1), "plasma:fractal",
                            "-blur", "0x1", "-quality", "92", path + ".part.jpg"], check=True)
            os.rename(path + ".part.jpg", path)
    return [os.path.join(base, f"{i % 6}.jpg") for i in range(count)]


def fresh_round(work, name, photos):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    for sub in ("in", "out", "appdata/pl.halvertin.velmora", "cache", "data"):
        os.makedirs(os.path.join(root, sub))
    sources = []
    for i, photo in enumerate(photos):
        target = os.path.join(root, "in", f"s{i:02d}.jpg")
        shutil.copyfile(photo, target)
        sources.append(target)
    env = dict(os.environ, APPDATA=os.path.join(root, "appdata"), XDG_CACHE_HOME=os.path.join(root, "cache"),
               XDG_DATA_HOME=os.path.join(root, "data"), HOME=root)
    return root, sources, env


def pipeline(out, workers, delete):
    return {"format": "jpeg", "quality": 80, "maxWidth": 1920, "maxHeight": 1920, "resize": False, "crop": False,
            "convert": True, "workers": workers, "deleteOriginal": delete, "output": out}


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def wait_gone(pids, seconds=20):
    until = time.monotonic() + seconds
    for pid in pids:
        while time.monotonic() < until and os.path.exists(f"/proc/{pid}"):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except OSError:
                break
            time.sleep(0.01)


class Commands:
    """velmora-commands over pipes."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1,
                                     start_new_session=True)
        self.next_id = 1

    def call(self, cmd, args):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            answer = json.loads(line)
            if answer.get("id") == ident:
                if "error" in answer:
                    raise RuntimeError(f"{cmd}: {answer['error']}")
                return answer.get("ok")
        raise RuntimeError(f"{cmd}: the command layer ended")

    def watch(self, folder, pipe, first):
        if first:
            record = {"id": "w", "folder": folder, "enabled": True, "pipeline": pipe, "stabilityDelay": 1,
                      "processExisting": True}
            self.call("set_watch_folders", {"folders": [record]})
            self.call("save_value", {"key": "preferences", "value": {"automationEnabled": True}})
        self.call("set_automation_running", {"enabled": True})

    def drain(self):
        # Events keep coming; nobody reads them after the set-up, so they go to a thread.
        import threading
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def database(root):
    return os.path.join(root, "appdata", "pl.halvertin.velmora", "vantaloop.sqlite3")


def done_rows(root):
    """(source path, [outputs]) of every "done" row."""
    return done_rows_at(database(root))


def done_rows_at(path, mode="ro"):
    """(source path, [outputs]) of every "done" row of the history at `path`."""
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(f"file:{path}?mode={mode}", uri=True, timeout=10)
    try:
        rows = db.execute("SELECT path, result FROM files WHERE status='done'").fetchall()
    except sqlite3.OperationalError:
        rows = []
    db.close()
    out = []
    for source, result in rows:
        value = json.loads(result) if result else {}
        outputs = value.get("outputs") or ([value["output"]] if value.get("output") else [])
        out.append((source, outputs))
    return out


def count(root, sources, delete, expect_all=True):
    outputs_dir = os.path.join(root, "out")
    on_disk = {os.path.join(outputs_dir, n) for n in os.listdir(outputs_dir) if not n.startswith(".")}
    rows = done_rows(root)
    named = set()
    for _, outputs in rows:
        named.update(outputs)
    stem = lambda p: os.path.basename(p).split("-velmora")[0].split(".")[0]
    per_source = {}
    for output in on_disk:
        per_source.setdefault(stem(output), []).append(output)
    found = {
        "two outputs": sum(1 for s in sources if len(per_source.get(stem(s), [])) >= 2),
        "output without row": len(on_disk - named),
        "row without output": sum(1 for o in named if o not in on_disk),
        "source lost": sum(1 for s in sources if not os.path.exists(s) and not per_source.get(stem(s))),
    }
    if expect_all:
        done = {source for source, _ in rows}
        found["never done"] = sum(1 for s in sources if s not in done)
    if expect_all and delete:
        found["source kept"] = sum(1 for s in sources if os.path.exists(s))
    return found, len(rows)


def last_job_status(root):
    return last_job_status_at(database(root))


def last_job_status_at(path, mode="ro"):
    if not os.path.exists(path):
        return None
    db = sqlite3.connect(f"file:{path}?mode={mode}", uri=True, timeout=10)
    try:
        row = db.execute("SELECT status FROM jobs ORDER BY id DESC LIMIT 1").fetchone()
    except sqlite3.OperationalError:
        row = None
    db.close()
    return row[0] if row else None


def kill(proc, kind):
    if kind == "group":
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    else:
        proc.send_signal(signal.SIGKILL)


def cli_round(args, root, sources, env, workers, delete, delay, kind="host"):
    pipe_path = os.path.join(root, "pipeline.json")
    with open(pipe_path, "w") as f:
        json.dump(pipeline(os.path.join(root, "out"), workers, delete), f)
    command = [args.velmora, "--cli", "--pipeline", pipe_path, "--input", os.path.join(root, "in")]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    started = time.monotonic()
    if delay is None:
        proc.wait()
        return time.monotonic() - started, False
    workers_seen = set()
    while time.monotonic() - started < delay and proc.poll() is None:
        workers_seen.update(children(proc.pid))
        time.sleep(0.002)
    killed = proc.poll() is None
    workers_seen.update(children(proc.pid))
    if killed:
        kill(proc, kind)
    proc.wait()
    wait_gone(workers_seen)
    # The same command again, to its end, after a kill that left the job unfinished (an input left
    # with no image is no job).
    if killed and last_job_status(root) != "completed" and (any(os.path.exists(s) for s in sources) or not delete):
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=300)
    return time.monotonic() - started, killed


def watch_round(args, root, sources, env, workers, delete, delay, kind="host"):
    pipe = pipeline(os.path.join(root, "out"), workers, delete)
    host = Commands(args.commands, env)
    host.watch(os.path.join(root, "in"), pipe, True)
    host.drain()
    started = time.monotonic()
    if delay is None:
        until_done(root, sources, delete, 120)
        elapsed = time.monotonic() - started
        host.close()
        return elapsed, False
    workers_seen = set()
    while time.monotonic() - started < delay and host.proc.poll() is None:
        workers_seen.update(children(host.proc.pid))
        time.sleep(0.002)
    workers_seen.update(children(host.proc.pid))
    killed = host.proc.poll() is None
    kill(host.proc, kind)
    host.proc.wait()
    wait_gone(workers_seen)
    # The next start: the same data, the folder watched again, run to the end.
    again = Commands(args.commands, env)
    again.watch(os.path.join(root, "in"), pipe, False)
    again.drain()
    until_done(root, sources, delete, 120)
    again.close()
    return time.monotonic() - started, killed


def until_done(root, sources, delete, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        done = {source for source, _ in done_rows(root)}
        if all(s in done for s in sources):
            time.sleep(0.3)  # the job's end and its last markers
            return
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--commands")
    ap.add_argument("--hosts", default="cli,watch")
    ap.add_argument("--kinds", default="host,group", help="what each kill ends: the host alone, or its group")
    ap.add_argument("--modes", default="keep,delete", help="keep the sources, remove them (command line only)")
    ap.add_argument("--kills", type=int, default=60, help="kills of each row")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--photos", type=int, default=12)
    ap.add_argument("--side", type=int, default=1600)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--work", default="/tmp/velmora-crash-hosts")
    ap.add_argument("--keep", action="store_true", help="keep the folder of each failing kill")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    hosts = args.hosts.split(",")
    worker_counts = [int(w) for w in args.workers.split(",")]
    os.makedirs(args.work, exist_ok=True)
    photos = make_photos(args.work, args.photos, args.side)
    rounds = {"cli": cli_round, "watch": watch_round}
    print(f"seed {seed}; load {os.getloadavg()[0]:.1f}", flush=True)

    # How long an unkilled job takes on each host and worker count: the kills land within it.
    length = {}
    for host in hosts:
        for workers in worker_counts:
            root, sources, env = fresh_round(args.work, "calibrate", photos)
            length[host, workers], _ = rounds[host](args, root, sources, env, workers, False, None)
            print(f"{host} {workers} workers: {length[host, workers]:.2f} s unkilled", flush=True)

    rows = [(host, kind, mode) for host in hosts for kind in args.kinds.split(",")
            for mode in args.modes.split(",") if not (host == "watch" and mode == "delete")]
    table, failing = [], 0
    for host, kind, mode in rows:
        totals, row_failing = {}, 0
        delete = mode == "delete"
        for k in range(args.kills):
            workers = worker_counts[k % len(worker_counts)]
            # The watch job starts after a second of stability.
            delay = rng.uniform(1.0 if host == "watch" else 0.05, length[host, workers] * 1.05)
            name = f"{host}-{kind}-{mode}-{k:03d}"
            root, sources, env = fresh_round(args.work, name, photos)
            elapsed, killed = rounds[host](args, root, sources, env, workers, delete, delay, kind)
            found, count_rows = count(root, sources, delete)
            for key, value in found.items():
                totals[key] = totals.get(key, 0) + value
            bad = any(found.values())
            row_failing += bad
            print(f"{name} workers {workers} kill at {delay:5.2f} s"
                  f"{'' if killed else ' (ended before)'} rows {count_rows:3d} "
                  + " ".join(f"{k}={v}" for k, v in found.items()) + ("  FAULT" if bad else ""), flush=True)
            if not (bad and args.keep):
                shutil.rmtree(root, ignore_errors=True)
        table.append((host, kind, mode, totals, row_failing))
        failing += row_failing
    print(f"seed {seed}, {args.kills} kills a row, {args.photos} photos of {args.side} px, "
          f"load {os.getloadavg()[0]:.1f}:", flush=True)
    for host, kind, mode, totals, row_failing in table:
        print(f"  {host:5s} {kind:5s} {mode:6s} " + ", ".join(f"{k} {v}" for k, v in totals.items())
              + f"; kills with a fault: {row_failing}", flush=True)
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
