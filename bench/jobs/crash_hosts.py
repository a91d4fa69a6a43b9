#!/usr/bin/python3
"""A job's host, or the whole program, killed (SIGKILL) at random moments, then the same job again:
every file must end with one output and one row.

  crash_hosts.py --velmora BUILD/velmora --commands BUILD/velmora-commands
                 [--hosts cli,watch,window] [--kinds host,group] [--modes keep,delete] [--kills 60]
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
         it is started again on the same data and runs to the end, as a user's next start does;
  window the real window (a build with -DVELMORA_AUTOMATION=ON) under Xvfb, driven by
         WebKitWebDriver: the page's process_images over the photos; after the kill the window is
         started again and the interrupted job run again by clicking History, the job's menu and
         "Run again", to its end (a job killed before it was recorded is started again as it was).
         The killed window stays a zombie until init collects it, unless --reap collects it at once.
         Needs Xvfb, dbus-daemon and WebKitWebDriver.
Then it counts, over the photos: sources with two outputs or more, outputs without a "done" row,
"done" rows whose output is missing, outputs that two "done" rows name, sources lost (gone, with no
output standing), photos never done, how far the "done" rows (the history's "Processed images")
are from the photos and, removing sources, sources still there. With --replace, a source the killed
job had done is written anew before the rerun, and it counts such a source not converted again. Prints one line per kill, each row's totals and
the seed; exits 1 when any count is not 0.
"""
import argparse, json, os, random, re, shutil, signal, sqlite3, subprocess, sys, time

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


def count(root, sources, delete, expect_all=True, replaced=None):
    """The faults of a round. `replaced`: the sources written anew after the kill, each with the
    outputs the killed job had recorded for it; such a source has two outputs and two rows, the
    second its new picture's."""
    replaced = replaced or {}
    outputs_dir = os.path.join(root, "out")
    on_disk = {os.path.join(outputs_dir, n) for n in os.listdir(outputs_dir) if not n.startswith(".")}
    rows = done_rows(root)
    named, times_named = set(), {}
    for _, outputs in rows:
        named.update(outputs)
        for output in outputs:
            times_named[output] = times_named.get(output, 0) + 1
    stem = lambda p: os.path.basename(p).split("-velmora")[0].split("-")[0].split(".")[0]
    per_source = {}
    for output in on_disk:
        per_source.setdefault(stem(output), []).append(output)
    found = {
        "two outputs": sum(1 for s in sources if len(per_source.get(stem(s), [])) >= (3 if s in replaced else 2)),
        "output without row": len(on_disk - named),
        "row without output": sum(1 for o in named if o not in on_disk),
        "source lost": sum(1 for s in sources if not os.path.exists(s) and not per_source.get(stem(s))),
        # One done row for each output: the history's totals count each photo once.
        "output named twice": sum(1 for n in times_named.values() if n > 1),
    }
    if expect_all:
        done = {source for source, _ in rows}
        found["never done"] = sum(1 for s in sources if s not in done)
        # What the history's "Processed images" shows: its done rows.
        found["processed - photos"] = abs(len(rows) - len(sources) - len(replaced))
        found["replaced not converted"] = sum(
            1 for s, old in replaced.items()
            if not any(o not in old for source, outputs in rows if source == s for o in outputs))
    if expect_all and delete:
        found["source kept"] = sum(1 for s in sources if os.path.exists(s))
    return found, len(rows)


def replace_a_done_source(args, root, sources):
    """With --replace: one source whose done row the killed job committed, still there, written
    anew with another picture under its name (a new file, as an editor saves one); what it
    recorded for it, by source."""
    args.replaced = {}
    if not args.replace:
        return
    for source, outputs in done_rows(root):
        if source in sources and os.path.exists(source):
            shutil.copyfile(args.other_photo, source + ".new")
            os.rename(source + ".new", source)
            args.replaced = {source: set(outputs)}
            return


def last_job_status(root, with_id=False):
    return last_job_status_at(database(root), with_id=with_id)


def last_job_status_at(path, mode="ro", with_id=False):
    if not os.path.exists(path):
        return None
    db = sqlite3.connect(f"file:{path}?mode={mode}", uri=True, timeout=10)
    try:
        row = db.execute("SELECT id, status FROM jobs ORDER BY id DESC LIMIT 1").fetchone()
    except sqlite3.OperationalError:
        row = None
    db.close()
    if not row:
        return None
    return (row[0], row[1]) if with_id else row[1]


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
        replace_a_done_source(args, root, sources)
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


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_group(proc):
    """Ends a process this script started, and its group."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


class Desktop:
    """A display and a session bus of our own for the window: Xvfb and dbus-daemon."""

    def __init__(self, work):
        self.dir = os.path.join(work, "desktop")
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("run", "services"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        with open("/usr/share/dbus-1/session.conf") as f:
            conf = f.read()
        # A bus that starts no desktop services (a portal would stall the start).
        conf = re.sub(r"<standard_session_servicedirs\s*/>",
                      f"<servicedir>{self.dir}/services</servicedir>", conf)
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(conf)
        read, write = os.pipe()
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={self.dir}/bus.conf", "--nofork",
                                     f"--print-address={write}"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        self.bus_address = os.fdopen(read).readline().strip()
        read, write = os.pipe()
        self.x = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten",
                                   "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        self.display = ":" + os.fdopen(read).readline().strip()

    def env(self, env):
        env = dict(env, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address, GDK_BACKEND="x11",
                   XDG_RUNTIME_DIR=os.path.join(self.dir, "run"), NO_AT_BRIDGE="1", LANG="C",
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", VELMORA_SHELL_TEST_MINIMIZE="1",
                   XDG_CONFIG_HOME=os.path.join(env["HOME"], "config"))
        for name in ("WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        # The update check goes to a closed port.
        env["https_proxy"] = env["HTTPS_PROXY"] = "http://127.0.0.1:9"
        return env

    def close(self):
        end_group(self.x)
        end_group(self.bus)


class Window:
    """The window started by WebKitWebDriver (in a process group of its own, with the window, its
    web processes and its workers), and the page's bridge."""

    def __init__(self, program, env):
        import urllib.request
        self.urllib = urllib.request
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        until = time.monotonic() + 20
        while self.http("GET", "/status", timeout=2) is None:
            if time.monotonic() > until:
                raise RuntimeError("WebKitWebDriver never answered")
            time.sleep(0.05)
        try:
            self.open(program)
        except Exception:
            end_group(self.driver)
            raise

    def open(self, program):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": []}}}}
        answer = self.http("POST", "/session", caps, timeout=60)
        if not answer or "sessionId" not in answer.get("value", {}):
            raise RuntimeError(f"no WebDriver session: {answer}")
        self.session = "/session/" + answer["value"]["sessionId"]
        until = time.monotonic() + 30
        while self.script("return document.readyState === 'complete' && !!document.querySelector('.shell') "
                          "&& !!window.velmoraBridge;") is not True:
            if time.monotonic() > until:
                raise RuntimeError("the page never came up")
            time.sleep(0.05)
        self.pid = next((p for p in children(self.driver.pid) if program_name(p) == "velmora"), None)
        if self.pid is None:
            raise RuntimeError("no window process under WebKitWebDriver")

    def http(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = self.urllib.Request(self.base + path, data=data, method=method,
                                      headers={"Content-Type": "application/json"})
        try:
            with self.urllib.build_opener(self.urllib.ProxyHandler({})).open(request, timeout=timeout) as r:
                return json.loads(r.read())
        except self.urllib.HTTPError as e:  # WebDriver's errors come as JSON too
            try:
                return json.loads(e.read())
            except ValueError:
                return None
        except Exception:
            return None

    def script(self, text, timeout=30):
        answer = self.http("POST", self.session + "/execute/sync", {"script": text, "args": []}, timeout)
        return answer.get("value") if answer else None

    def invoke(self, cmd, args, timeout=300):
        """The page's call, to its answer."""
        text = ("const done = arguments[arguments.length - 1];"
                f"window.velmoraBridge.invoke({json.dumps(cmd)}, {json.dumps(args)})"
                ".then((v) => done({ok: v === undefined ? null : v}), (e) => done({err: String(e)}));")
        self.http("POST", self.session + "/timeouts", {"script": timeout * 1000})
        answer = self.http("POST", self.session + "/execute/async", {"script": text, "args": []}, timeout + 5)
        value = answer.get("value") if answer else None
        if not isinstance(value, dict) or "ok" not in value:
            raise RuntimeError(f"{cmd}: {value}")
        return value["ok"]

    def click(self, using, value, timeout=20):
        """Clicks the first element found, as WebDriver's click does (it waits for the element to
        take the pointer); whether it was found and clicked."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            found = self.http("POST", self.session + "/element", {"using": using, "value": value})
            element = (found or {}).get("value") or {}
            key = next((k for k in element if k.startswith("element-")), None)
            if key:
                clicked = self.http("POST", self.session + f"/element/{element[key]}/click", {})
                if clicked is not None and clicked.get("value") is None:
                    return True
            time.sleep(0.1)
        return False

    def run_again(self, job):
        """History, the job's menu, "Run again", as a user does; whether every click was taken."""
        return (self.click("css selector", ".sidebar-entry:has(svg.lucide-history)")
                and self.click("css selector", f'button[aria-label="Session {job} actions"]')
                and self.click("xpath", "//*[@role='menuitem'][contains(., 'Run again')]"))

    def start(self, cmd, args):
        """The page's call, not waited for."""
        self.script(f"window.velmoraBridge.invoke({json.dumps(cmd)}, {json.dumps(args)}); return true;")

    def quit(self):
        """Ends the window as a user's close does (a job under way is cancelled and recorded)."""
        if self.driver.poll() is None and self.pid and os.path.exists(f"/proc/{self.pid}"):
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            until = time.monotonic() + 15
            while time.monotonic() < until and os.path.exists(f"/proc/{self.pid}") and \
                    program_state(self.pid) != "Z":
                time.sleep(0.02)
        end_group(self.driver)


def program_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def program_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def become_subreaper():
    """Processes orphaned below this one come to it, not to init."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def collect(pid, seconds=10):
    """Collects `pid`, orphaned to this process, once it has ended."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return  # not ours (collected by its parent)
        if done == pid:
            return
        time.sleep(0.01)


def window_round(args, root, sources, env, workers, delete, delay, kind="host"):
    started = []
    try:
        return window_round_steps(args, root, sources, env, workers, delete, delay, kind, started)
    finally:
        for window in started:
            end_group(window.driver)


def window_round_steps(args, root, sources, env, workers, delete, delay, kind, started):
    env = args.desktop.env(env)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    pipe = pipeline(os.path.join(root, "out"), workers, delete)
    window = Window(args.velmora, env)
    started.append(window)
    begun = time.monotonic()
    if delay is None:
        window.invoke("process_images", {"paths": sources, "pipeline": pipe})
        elapsed = time.monotonic() - begun
        window.quit()
        return elapsed, False
    window.start("process_images", {"paths": sources, "pipeline": pipe})
    begun = time.monotonic()
    workers_seen = set()
    while time.monotonic() - begun < delay and os.path.exists(f"/proc/{window.pid}"):
        workers_seen.update(p for p in children(window.pid) if program_name(p) == "velmora")
        time.sleep(0.002)
    workers_seen.update(p for p in children(window.pid) if program_name(p) == "velmora")
    killed = program_state(window.pid) not in (None, "Z") and last_job_status(root) != "completed"
    if kind == "group":
        os.killpg(window.driver.pid, signal.SIGKILL)
    else:
        os.kill(window.pid, signal.SIGKILL)
    wait_gone(workers_seen)
    end_group(window.driver)
    if args.reap:
        collect(window.pid)
    if last_job_status(root) not in (None, "completed"):
        replace_a_done_source(args, root, sources)
    # The next start; the history offers the interrupted job's "Run again".
    again = Window(args.velmora, env)
    started.append(again)
    job = last_job_status(root, with_id=True)
    try:
        if job is None:
            again.invoke("process_images", {"paths": sources, "pipeline": pipe})  # killed before its job was recorded
        elif job[1] == "running":
            # Its "Run again" is disabled: the user adds the photos left and starts them again.
            args.round_error = "the killed job is still 'running' after the restart"
            left = [s for s in sources if os.path.exists(s)]
            if left:
                again.invoke("process_images", {"paths": left, "pipeline": pipe})
        elif job[1] != "completed":
            if not again.run_again(job[0]):
                args.round_error = "the history's Run again could not be clicked"
            elif not until_job_after(root, job[0], 300):
                args.round_error = "the job run again never ended"
            else:
                rerun = last_job_status(root, with_id=True)
                if rerun[1] != "completed":
                    args.round_error = f"the job run again ended {rerun[1]}: {job_error(root, rerun[0])}"
    except RuntimeError as e:
        args.round_error = str(e)
    again.quit()
    return time.monotonic() - begun, killed


def until_job_after(root, job, seconds):
    """Waits for a job after `job` to be recorded and to end; whether one did."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        last = last_job_status(root, with_id=True)
        if last and last[0] > job and last[1] not in ("running", "draft"):
            return True
        time.sleep(0.1)
    return False


def job_statuses(root):
    db = sqlite3.connect(f"file:{database(root)}?mode=ro", uri=True, timeout=10)
    try:
        return [row[0] for row in db.execute("SELECT status FROM jobs ORDER BY id")]
    finally:
        db.close()


def job_error(root, job):
    db = sqlite3.connect(f"file:{database(root)}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute("SELECT error FROM jobs WHERE id=?", (job,)).fetchone()[0]
    finally:
        db.close()


def until_done(root, sources, delete, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        done = {source for source, _ in done_rows(root)}
        if all(s in done for s in sources):
            time.sleep(0.3)  # the job's end and its last markers
            return
        time.sleep(0.1)


def main():
    # A stop ends what the table started too (the finally clauses below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        table(args_from_line())
    finally:
        if getattr(main, "desktop", None):
            main.desktop.close()


def args_from_line():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--commands")
    ap.add_argument("--hosts", default="cli,watch")
    ap.add_argument("--kinds", default="host,group", help="what each kill ends: the host alone, or its group")
    ap.add_argument("--modes", default="keep,delete", help="keep the sources, remove them (not for watch)")
    ap.add_argument("--kills", type=int, default=60, help="kills of each row")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--photos", type=int, default=12)
    ap.add_argument("--side", type=int, default=1600)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--work", default="/tmp/velmora-crash-hosts")
    ap.add_argument("--keep", action="store_true", help="keep the folder of each failing kill")
    ap.add_argument("--reap", action="store_true",
                    help="the window: collect a killed window at once, as a session manager does (without it, "
                         "it waits as a zombie for init, which in a container may be late)")
    ap.add_argument("--replace", action="store_true",
                    help="command line and window: after each kill, one source the killed job recorded done is "
                         "written anew with another picture before the job runs again; it must be converted again")
    ap.add_argument("--landed", action="store_true",
                    help="count only kills that landed before the job's end: run rounds until --kills of them did")
    return ap.parse_args()


def table(args):
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    hosts = args.hosts.split(",")
    worker_counts = [int(w) for w in args.workers.split(",")]
    os.makedirs(args.work, exist_ok=True)
    photos = make_photos(args.work, args.photos, args.side)
    args.other_photo = os.path.join(args.work, f"other-{args.side}.jpg")
    if not os.path.exists(args.other_photo):
        subprocess.run([CONVERT, "-size", f"{args.side}x{args.side * 3 // 4}", "-seed", "99", "plasma:fractal",
                        "-quality", "92", args.other_photo], check=True)
    rounds = {"cli": cli_round, "watch": watch_round, "window": window_round}
    args.desktop = main.desktop = Desktop(args.work) if "window" in hosts else None
    if args.reap:
        become_subreaper()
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
        totals, row_failing, landed, k = {}, 0, 0, -1
        delete = mode == "delete"
        while (landed if args.landed else k + 1) < args.kills and k + 1 < args.kills * 4:
            k += 1
            workers = worker_counts[k % len(worker_counts)]
            # The watch job starts after a second of stability.
            delay = rng.uniform(1.0 if host == "watch" else 0.05, length[host, workers] * 1.05)
            name = f"{host}-{kind}-{mode}-{k:03d}"
            root, sources, env = fresh_round(args.work, name, photos)
            args.round_error = None
            args.replaced = {}
            elapsed, killed = rounds[host](args, root, sources, env, workers, delete, delay, kind)
            landed += killed
            found, count_rows = count(root, sources, delete, replaced=args.replaced)
            if host == "window":
                found["rerun failed"] = int(args.round_error is not None)
                args.round_note = "jobs " + ",".join(job_statuses(root))
            for key, value in found.items():
                totals[key] = totals.get(key, 0) + value
            bad = any(found.values())
            row_failing += bad
            print(f"{name} workers {workers} kill at {delay:5.2f} s"
                  f"{'' if killed else ' (ended before)'} rows {count_rows:3d} "
                  + " ".join(f"{k}={v}" for k, v in found.items()) + ("  FAULT" if bad else "")
                  + (f" ({args.round_error})" if args.round_error else "")
                  + (" (a done source replaced)" if args.replaced else "")
                  + (f" {args.round_note}" if host == "window" else ""), flush=True)
            if not (bad and args.keep):
                shutil.rmtree(root, ignore_errors=True)
        table.append((host, kind, mode, totals, row_failing, landed, k + 1))
        failing += row_failing
    print(f"seed {seed}, {args.kills} kills a row, {args.photos} photos of {args.side} px, "
          f"load {os.getloadavg()[0]:.1f}:", flush=True)
    for host, kind, mode, totals, row_failing, landed, ran in table:
        print(f"  {host:6s} {kind:5s} {mode:6s} " + ", ".join(f"{k} {v}" for k, v in totals.items())
              + f"; kills with a fault: {row_failing}; {landed} of {ran} rounds killed mid-job", flush=True)
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
