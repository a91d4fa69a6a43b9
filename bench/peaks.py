"""The peak resident sets of a benchmark's processes, read from each one's own high-water mark."""
import os, resource, subprocess, sys, threading, time


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
    except OSError:
        pass
    return found


def high_water(pid):
    """VmHWM of the process in MiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def measure(args, env=None, stdout=subprocess.DEVNULL, period=0.005):
    """Runs `args` to its end: wall s, CPU s of it and its children, its own peak MiB and that of
    its largest child (sampled every `period` s; each high-water mark only grows)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=stdout, stderr=subprocess.PIPE)
    peaks = {"self": 0.0, "child": 0.0}

    def sample():
        while proc.poll() is None:
            peaks["self"] = max(peaks["self"], high_water(proc.pid) or 0.0)
            for child in children(proc.pid):
                peaks["child"] = max(peaks["child"], high_water(child) or 0.0)
            time.sleep(period)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, err = proc.communicate()
    wall = time.monotonic() - t0
    sampler.join()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(args[:3])}...: {err.decode()[-500:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, peaks["self"], peaks["child"]
