"""What the WebP benches share: the photos' 1920 renders, encoders timed one process at a time, and
butteraugli of a WebP file against its render."""
import json, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera_to_web  # noqa: E402

BOX = 1920


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def timed(args, env=None):
    """CPU seconds (user + system) of one process that must succeed."""
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(args)}: {err.decode()[-500:]}")
    return usage.ru_utime + usage.ru_stime


def velmora_job(binary, work, name, inputs, pipeline, workers=8):
    """Runs the command-line mode over `inputs` with `pipeline` (the box and output filled in);
    returns the output folder and the job's CPU seconds."""
    out = os.path.join(work, "out", name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    data = os.path.join(work, "data-" + name)
    os.makedirs(os.path.join(data, "pl.halvertin.velmora"), exist_ok=True)
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(dict({"maxWidth": BOX, "maxHeight": BOX, "resize": True, "crop": False, "output": out,
                        "workers": workers}, **pipeline), f)
    args = [binary, "--cli", "--pipeline", path]
    for i in inputs:
        args += ["--input", i]
    before = os.times()
    run(args, env=dict(os.environ, APPDATA=data))
    after = os.times()
    return out, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def stem_of(name):
    stem = name.rsplit(".", 1)[0]
    return stem[:-len("-velmora")] if stem.endswith("-velmora") else stem


def outputs(out):
    return {stem_of(n): os.path.join(out, n) for n in os.listdir(out)}


def renders(binary, work, photos):
    """The photos fitted to 1920 by this program, as PNG: what every WebP encoder here is given."""
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "renders")
    done = os.path.join(out, ".complete")
    if not os.path.exists(done):
        made, _ = velmora_job(binary, work, "renders", photos, {"format": "png", "quality": 90})
        shutil.rmtree(out, ignore_errors=True)
        os.rename(made, out)
        open(done, "w").close()
    return {stem_of(n): os.path.join(out, n) for n in sorted(os.listdir(out)) if n.endswith(".png")}


def butteraugli(ref_png, webp, scratch):
    """The 3-norm of butteraugli of `webp` (decoded by dwebp) against `ref_png`."""
    png = scratch + ".png"
    run(["dwebp", webp, "-o", png])
    words = run(["butteraugli_main", ref_png, png, "--pnorm", "3"]).stdout.decode().split()
    os.remove(png)
    return float(words[words.index("3-norm:") + 1])


def camera_photos(work):
    camera_to_web.install_missing()
    return camera_to_web.make_photos(work)
