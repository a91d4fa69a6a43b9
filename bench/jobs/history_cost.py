#!/usr/bin/env python3
"""What a job pays for a long history: the command-line mode on a history of JOBS jobs x 10 files
(default 100,000 x 10), every tenth job an 'error' one and three old jobs 'interrupted' (done and
unfinished rows), for one or more builds, their runs interleaved.

  bench/jobs/history_cost.py PROGRAM [PROGRAM...]

Two figures per build:
  one photo  the CPU (user + sys, the program and its worker) of one small photo through the mode,
             against the same on an empty history;
  rerun      the wall of 2,000 small photos run again into the output folder of their first run,
             every name taken (the folder is put back as the first run left it before each rerun).

Each build gets its own copy of the history, opened once by it before anything is measured (a
build lays down what it keeps beside the rows at its first opening). Environment: JOBS, RUNS
(default 5), PHOTOS (default 2000), SCRATCH (default a new folder under /tmp), KEEP=1 keeps it.
"""

import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

JOBS = int(os.environ.get("JOBS", "100000"))
RUNS = int(os.environ.get("RUNS", "5"))
PHOTOS = int(os.environ.get("PHOTOS", "2000"))
APP = "pl.halvertin.velmora"
HISTORY = "vantaloop.sqlite3"

PIPELINE_TEXT = json.dumps({
    "format": "webp", "quality": 82, "maxWidth": 3840, "maxHeight": 2160, "resize": True, "crop": False,
    "workers": 0, "output": "/home/user/Pictures/Velmora/out", "filename": "{name}",
    "presetName": "Web optimized", "convert": True}, sort_keys=True, separators=(",", ":"))

SCHEMA = """
PRAGMA journal_mode=WAL;
CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);
CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT
(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL,
title TEXT NOT NULL DEFAULT '',notes TEXT NOT NULL DEFAULT '',error TEXT NOT NULL DEFAULT '',
finished_at TEXT NOT NULL DEFAULT '',worker_pid INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,
original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));
PRAGMA user_version=2;
"""


def make_history(path):
    """The rows as the program writes them, oldest first, an hour apart per 100 jobs."""
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    interrupted = {17, JOBS // 3, 2 * JOBS // 3}
    with db:
        for job in range(1, JOBS + 1):
            status = "interrupted" if job in interrupted else "error" if job % 10 == 0 else "completed"
            db.execute(
                "INSERT INTO jobs(id,created_at,status,pipeline,finished_at,worker_pid) VALUES(?1,"
                "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||((?5-?1)/100)||' hours'),?2,?3,"
                "CASE WHEN ?2='interrupted' THEN '' ELSE strftime('%Y-%m-%dT%H:%M:%fZ','now',"
                "'-'||((?5-?1)/100)||' hours','+42 seconds') END,?4)",
                (job, status, PIPELINE_TEXT, job + 1000, JOBS))
            rows = []
            for f in range(10):
                name = "IMG_%d.jpg" % (job * 10 + f)
                source = "/home/user/Pictures/2024/" + name
                output = "/home/user/Pictures/Velmora/out/IMG_%d.webp" % (job * 10 + f)
                size = 1_000_000 + (job * 7919 + f * 104729) % 4_000_000
                original = json.dumps({"height": 3000, "name": name, "path": source, "size": size,
                                       "width": 4000}, separators=(",", ":"))
                if status == "interrupted" and f >= 5:
                    rows.append((job, source, original, None, "interrupted"))
                    continue
                if status == "error" and f == 9:
                    result = {"path": source, "output": None, "size": 0, "error": "Unsupported image",
                              "outputs": []}
                    rows.append((job, source, original, json.dumps(result, separators=(",", ":")), "error"))
                    continue
                result = {"path": source, "output": output, "size": size // 4, "error": None,
                          "outputs": [output]}
                rows.append((job, source, original, json.dumps(result, separators=(",", ":")), "done"))
            db.executemany("INSERT INTO files(job_id,path,original,result,status) VALUES(?,?,?,?,?)", rows)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def environment(home):
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA",)}
    env.update(HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache")
    return env


def run(program, home, pipeline, inputs):
    """(user + sys of the program and its worker, wall) of one run of the mode."""
    before = os.times()
    started = time.monotonic()
    done = subprocess.run([program, "--cli", "--pipeline", pipeline, "--input", inputs], env=environment(home),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - started
    after = os.times()
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (program, done.returncode, done.stderr[-500:]))
    return (after.children_user - before.children_user) + (after.children_system - before.children_system), wall


def main():
    programs = [os.path.realpath(p) for p in sys.argv[1:]]
    if not programs:
        raise SystemExit(__doc__)
    scratch = os.environ.get("SCRATCH") or tempfile.mkdtemp(prefix="velmora-history-cost-")
    os.makedirs(scratch, exist_ok=True)
    base = os.path.join(scratch, "base.sqlite3")
    if not os.path.exists(base):
        print("making a history of %d jobs x 10 files" % JOBS, flush=True)
        make_history(base)
    print("history: %.0f MB" % (os.path.getsize(base) / 1e6), flush=True)

    one = os.path.join(scratch, "one")
    os.makedirs(one, exist_ok=True)
    subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", one + "/a.jpg"], check=True)
    many = os.path.join(scratch, "many")
    if not os.path.isdir(many):
        os.makedirs(many)
        subprocess.run(["convert", "-size", "96x64", "gradient:red-blue", many + "/0.jpg"], check=True)
        for i in range(1, PHOTOS):
            shutil.copyfile(many + "/0.jpg", "%s/%d.jpg" % (many, i))

    homes = {}
    for n, program in enumerate(programs):
        for kind in ("long", "empty"):
            home = os.path.join(scratch, "home-%d-%s" % (n, kind))
            data = os.path.join(home, ".local/share", APP)
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(data)
            if kind == "long":
                shutil.copyfile(base, os.path.join(data, HISTORY))
            homes[(program, kind)] = home
    # Their own output folders, one for the single photo and one for the rerun.
    pipelines = {}
    for n, program in enumerate(programs):
        for kind in ("one", "many"):
            out = os.path.join(scratch, "out-%d-%s" % (n, kind))
            pipeline = json.loads(PIPELINE_TEXT)
            pipeline.update(output=out, format="jpeg", quality=70, workers=2)
            path = os.path.join(scratch, "p-%d-%s.json" % (n, kind))
            with open(path, "w") as f:
                json.dump(pipeline, f)
            pipelines[(program, kind)] = (path, out)

    # Each build opens its copies once (and converts the 2,000 photos a first time).
    for program in programs:
        for kind in ("long", "empty"):
            run(program, homes[(program, kind)], pipelines[(program, "one")][0], one)
        path, out = pipelines[(program, "many")]
        shutil.rmtree(out, ignore_errors=True)
        run(program, homes[(program, "long")], path, many)
        shutil.rmtree(out + ".first", ignore_errors=True)  # a kept scratch folder's
        shutil.copytree(out, out + ".first")

    one_cpu = {(p, k): [] for p in programs for k in ("long", "empty")}
    rerun_wall = {p: [] for p in programs}
    for r in range(RUNS):
        for program in programs:
            for kind in ("long", "empty"):
                cpu, _ = run(program, homes[(program, kind)], pipelines[(program, "one")][0], one)
                one_cpu[(program, kind)].append(cpu)
            path, out = pipelines[(program, "many")]
            shutil.rmtree(out)
            shutil.copytree(out + ".first", out)
            _, wall = run(program, homes[(program, "long")], path, many)
            rerun_wall[program].append(wall)
            print("run %d %s: one photo %.3f s (empty %.3f s), rerun %.2f s" % (
                r + 1, program, one_cpu[(program, "long")][-1], one_cpu[(program, "empty")][-1], wall), flush=True)

    print("\nmedians over %d runs (one photo: CPU on the long history, on an empty one, the difference; "
          "rerun of %d photos: wall)" % (RUNS, PHOTOS))
    for program in programs:
        long_cpu = statistics.median(one_cpu[(program, "long")])
        empty_cpu = statistics.median(one_cpu[(program, "empty")])
        print("%s: one photo %.3f s, empty %.3f s, +%.3f s; rerun %.2f s (min %.2f, max %.2f)" % (
            program, long_cpu, empty_cpu, long_cpu - empty_cpu, statistics.median(rerun_wall[program]),
            min(rerun_wall[program]), max(rerun_wall[program])))
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    if not os.environ.get("KEEP"):
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
