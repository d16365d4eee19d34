#!/usr/bin/python3
"""Debian's own V4L2 programs on the preloaded virtual camera.

One case per program and use, run as its own ctest (vcam.<case>):

    clients.py --lib build/default/vcam/camera/libtavrel_vcam.so \\
        --service build/default/apps/tavrel/tavrel CASE
    clients.py --list

Each case gets a device of its own (its own state file), so cases run side
by side. A case whose program is not installed, or that needs a request the
device does not answer yet, is skipped (exit 77) with the reason.
"""

import argparse
import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

DEVICE = "/dev/video0"
GUARD = 60  # seconds: a hang guard, never a speed limit
SKIP = 77


class Skip(Exception):
    pass


class Failure(Exception):
    pass


class Context:
    """The environment a case runs its programs in."""

    def __init__(self, lib, tmp):
        self.tmp = tmp
        self.env = dict(os.environ)
        for k in [k for k in self.env if k.startswith("TAVREL_VCAM_")]:
            del self.env[k]
        self.env["LD_PRELOAD"] = lib
        self.env["TAVREL_VCAM_STATE"] = os.path.join(tmp, "state")
        self.env["GST_REGISTRY"] = os.path.join(tmp, "gst-registry.bin")
        self.env["XDG_CACHE_HOME"] = tmp
        self.features = {}

    def run(self, *cmd, ok=True):
        if shutil.which(cmd[0]) is None:
            raise Skip(f"{cmd[0]} is not installed")
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                           errors="replace", timeout=GUARD)
        out = p.stdout + p.stderr
        if ok and p.returncode != 0:
            raise Failure(f"{' '.join(cmd)}: exit {p.returncode}\n{out}")
        return out

    def start(self, *cmd):
        if shutil.which(cmd[0]) is None:
            raise Skip(f"{cmd[0]} is not installed")
        return subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True,
                                errors="replace")

    def has(self, feature):
        """Whether the device answers the requests behind `feature`."""
        if feature not in self.features:
            probe = FEATURES[feature][0]
            self.features[feature] = probe(self)
        return self.features[feature]

    def need(self, *features):
        for f in features:
            if self.has(f):
                continue
            what = f"the device does not answer {FEATURES[f][1]}"
            if f not in PENDING:
                raise Failure(what)
            raise Skip(what + " yet")


def expect(cond, what, out=""):
    if not cond:
        raise Failure(what + ("\n" + out if out else ""))


# --- Features the cases may need ---------------------------------------------

def probe_parm(ctx):
    return "Frames per second" in ctx.run("v4l2-ctl", "-d", DEVICE,
                                          "--get-parm", ok=False)


def probe_ext_ctrls(ctx):
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=auto_exposure",
                  ok=False)
    return re.search(r"^auto_exposure: \d+", out, re.M) is not None


def probe_yuyv(ctx):
    return "'YUYV'" in ctx.run("v4l2-ctl", "-d", DEVICE, "--list-formats")


EXPBUF_PROBE = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.ioctl(fd, 0xc0145608, bytearray(struct.pack('5I', 1, 1, 1, 0, 0)))
exp = bytearray(struct.pack('4Ii11I', 1, 0, 0, os.O_CLOEXEC, -1, *[0] * 11))
fcntl.ioctl(fd, 0xc0405610, exp)
print('exported', struct.unpack_from('4Ii', exp)[4])
"""


def probe_expbuf(ctx):
    out = ctx.run("/usr/bin/python3", "-c", EXPBUF_PROBE, DEVICE, ok=False)
    return re.search(r"exported \d+", out) is not None


# Requests still being added to the device: a case that needs one is
# skipped until it lands, then the feature leaves this set and its absence
# fails the case.
PENDING = set()

FEATURES = {
    "parm": (probe_parm, "G/S_PARM and ENUM_FRAMEINTERVALS"),
    "ext_ctrls": (probe_ext_ctrls, "G/S_EXT_CTRLS"),
    "yuyv": (probe_yuyv, "the YUYV format"),
    "expbuf": (probe_expbuf, "EXPBUF"),
}


# --- The cases ---------------------------------------------------------------

def v4l2ctl_all(ctx):
    ctx.need("ext_ctrls")
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--all")
    for want in ("Driver name      : tavrel-vcam", "Video input : 0",
                 "Pixel Format      : 'GREY'", "Width/Height      : 1280/800",
                 "gain 0x00980913"):
        expect(want in out, f"--all does not say {want!r}", out)
    expect(not re.search(r"^\s*error", out, re.M), "--all reports errors", out)


def v4l2ctl_list_devices(ctx):
    # Found by listing /dev, as on a machine with the camera plugged in.
    out = ctx.run("v4l2-ctl", "--list-devices")
    expect(re.search(r"^Virtual GREY camera \(platform:tavrel-vcam\):\n"
                     r"\s+/dev/video0$", out, re.M), "not listed", out)


def v4l2ctl_list_formats_ext(ctx):
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--list-formats-ext")
    for want in ("'GREY'", "'Y16 '", "Size: Discrete 1280x800",
                 "Size: Discrete 320x200"):
        expect(want in out, f"--list-formats-ext lacks {want!r}", out)
    if ctx.has("parm"):
        expect(re.search(r"Interval: Discrete .*\(60\.000 fps\)", out),
               "no 60 fps interval", out)


def v4l2ctl_list_ctrls_menus(ctx):
    ctx.need("ext_ctrls")
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--list-ctrls-menus")
    for want in ("gain 0x00980913", "auto_exposure", "1: Manual Mode",
                 "test_pattern", "2: Checkerboard"):
        expect(want in out, f"--list-ctrls-menus lacks {want!r}", out)


def set_ctrl_elsewhere(ctx):
    # A process streams to a file; another sets the gain; a third reads it
    # back; the streamed picture gets brighter.
    ctx.run("v4l2-ctl", "-d", DEVICE, "--set-fmt-video=width=320,height=200")
    frame = 320 * 200
    frames = os.path.join(ctx.tmp, "frames")
    streamer = ctx.start("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                         f"--stream-count={60 * GUARD}",
                         f"--stream-to={frames}")

    def mean_after(n):
        # The lower half (no digits) of a frame at least n frames on.
        deadline = time.monotonic() + GUARD
        start = os.path.getsize(frames) if os.path.exists(frames) else 0
        while True:
            size = os.path.getsize(frames) if os.path.exists(frames) else 0
            if size // frame - start // frame >= n:
                break
            expect(streamer.poll() is None, "the streamer stopped")
            expect(time.monotonic() < deadline, "no frames from the streamer")
            time.sleep(0.05)
        with open(frames, "rb") as f:
            f.seek((size // frame - 1) * frame + frame // 2)
            half = f.read(frame // 2)
        return sum(half) / len(half)

    try:
        before = mean_after(2)
        ctx.run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=gain=32")
        out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=gain")
        expect(re.search(r"^gain: 32$", out, re.M), "the gain did not stay",
               out)
        after = mean_after(5)
        expect(after > 1.5 * before,
               f"the streamed picture did not follow: {before} -> {after}")
    finally:
        streamer.kill()
        streamer.wait()


def wait_streaming(proc):
    """Until `proc` (v4l2-ctl --stream-*) has dequeued a frame."""
    deadline = time.monotonic() + GUARD
    seen = ""
    while "<" not in seen:
        left = deadline - time.monotonic()
        expect(left > 0, "the streamer never streamed", seen)
        ready, _, _ = select.select([proc.stdout], [], [], left)
        chunk = os.read(proc.stdout.fileno(), 4096).decode() if ready else ""
        expect(chunk or not ready, "the streamer ended", seen)
        seen += chunk


def second_streamer_busy(ctx):
    streamer = ctx.start("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                         f"--stream-count={60 * GUARD}")
    try:
        wait_streaming(streamer)
        out = ctx.run("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                      "--stream-count=1", ok=False)
        expect("Device or resource busy" in out, "a second streamer", out)
    finally:
        streamer.kill()  # as a crash would: nothing let go
        streamer.wait()
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                  "--stream-count=5")
    expect(out.count("<") >= 5, "no frames after the owner was killed", out)


def stream(memory):
    def case(ctx):
        args = ["v4l2-ctl", "-d", DEVICE, f"--stream-{memory}",
                "--stream-count=30"]
        if ctx.has("parm"):
            ctx.run("v4l2-ctl", "-d", DEVICE, "--set-parm=30")
            out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-parm")
            expect("Frames per second: 30.000" in out, "rate not taken", out)
        out = ctx.run(*args)
        expect(out.count("<") == 30, f"not 30 frames by {memory}", out)
    return case


def ffmpeg_framerate(ctx):
    ctx.need("parm")
    out = ctx.run("ffmpeg", "-hide_banner", "-nostdin", "-f", "v4l2",
                  "-framerate", "30", "-i", DEVICE, "-frames:v", "30",
                  "-f", "null", "-")
    expect(re.search(r"Stream #0:0: Video: rawvideo.*, 30 fps", out),
           "ffmpeg did not get 30 fps", out)
    expect(re.search(r"frame=\s*30\b", out), "not 30 frames", out)


def gst(io_mode, *needs):
    def case(ctx):
        ctx.need(*needs)
        out = ctx.run("gst-launch-1.0", "v4l2src", f"device={DEVICE}",
                      "num-buffers=30", f"io-mode={io_mode}", "!",
                      "fakesink")
        expect("Got EOS" in out, f"no end of stream in io-mode {io_mode}",
               out)
    return case


OPENCV = """
import sys, cv2
c = cv2.VideoCapture(sys.argv[1], cv2.CAP_V4L2)
assert c.isOpened(), 'not opened'
stamps = []
for _ in range(60):
    if c.read()[0]:
        stamps.append(c.get(cv2.CAP_PROP_POS_MSEC))
print('frames', len(stamps), 'fps', c.get(cv2.CAP_PROP_FPS),
      'span_ms', stamps[-1] - stamps[0] if stamps else 0)
"""


def opencv(ctx):
    # OpenCV asks for its own rate (30 fps) and reports what the device took.
    out = ctx.run("/usr/bin/python3", "-c", OPENCV, DEVICE)
    m = re.search(r"frames (\d+) fps (\S+) span_ms (\S+)", out)
    expect(m and m.group(1) == "60", "OpenCV did not read 60 frames", out)
    if not ctx.has("parm"):
        return
    fps = float(m.group(2))
    expect(fps > 0, "OpenCV reports no rate", out)
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-parm")
    expect(f"Frames per second: {fps:.3f}" in out,
           f"OpenCV reports {fps} fps, the device another", out)
    # The frames' own timestamps: never faster than the rate (a loaded
    # machine may make them slower).
    expect(float(m.group(3)) >= 0.75 * 59 * 1000 / fps,
           f"59 frame intervals in {m.group(3)} ms at {fps} fps", out)


OPENCV_FORKED = """
import os, sys, cv2
pid = os.fork()
if pid == 0:
    c = cv2.VideoCapture(sys.argv[1], cv2.CAP_V4L2)
    n = sum(1 for _ in range(30) if c.read()[0])
    print('child frames', n, flush=True)
    os._exit(0)
os.waitpid(pid, 0)
"""


def opencv_forked_child(ctx):
    # A child forked before the camera is opened, as a daemon's is.
    out = ctx.run("/usr/bin/python3", "-c", OPENCV_FORKED, DEVICE)
    expect("child frames 30" in out, "the forked child did not read 30 frames",
           out)


def libv4l2_stream(ctx):
    # A program of ours on libv4l2's entry points alone.
    if not ctx.libv4l2:
        raise Skip("no libv4l2 program built (libv4l-dev is not installed)")
    out = ctx.run(ctx.libv4l2)
    expect("libv4l2: 30 frames, 3 read, loaded" in out,
           "not 30 frames streamed, 3 read and the loaded library's camera",
           out)


def gst_libv4l2(ctx):
    ctx.env["GST_V4L2_USE_LIBV4L2"] = "1"
    out = ctx.run("gst-launch-1.0", "v4l2src", f"device={DEVICE}",
                  "num-buffers=60", "!", "fakesink")
    expect("Got EOS" in out, "no end of stream through libv4l2", out)


def streamer_libv4l(ctx):
    # streamer's default driver is libv4l's; one frame to a PGM file.
    pgm = os.path.join(ctx.tmp, "frame.pgm")
    out = ctx.run("streamer", "-c", DEVICE, "-s", "320x200", "-o", pgm)
    expect(os.path.exists(pgm), "streamer wrote no picture", out)
    with open(pgm, "rb") as f:
        data = f.read()
    m = re.match(rb"P5\s+320\s+200\s+255\s", data)
    expect(m and len(data) - m.end() == 320 * 200,
           f"not a 320x200 PGM ({len(data)} bytes)", out)


def motion_daemon(ctx):
    # motion forks into the background before it opens the camera, and
    # serves what it captures as MJPEG on its own port.
    if shutil.which("motion") is None:
        raise Skip("motion is not installed")
    port = free_port()
    pid_file = os.path.join(ctx.tmp, "motion.pid")
    log = os.path.join(ctx.tmp, "motion.log")
    conf = os.path.join(ctx.tmp, "motion.conf")
    with open(conf, "w") as f:
        f.write(f"daemon on\npid_file {pid_file}\nlog_file {log}\n"
                f"target_dir {ctx.tmp}\nvideo_device {DEVICE}\n"
                "width 320\nheight 200\nframerate 15\n"
                f"stream_port {port}\nstream_localhost on\n"
                "webcontrol_port 0\npicture_output off\nmovie_output off\n")
    ctx.run("motion", "-c", conf)
    deadline = time.monotonic() + GUARD
    while not os.path.exists(pid_file):
        expect(time.monotonic() < deadline, "motion wrote no pid file")
        time.sleep(0.1)
    with open(pid_file) as f:
        pid = int(f.read().strip())

    def motion_log():
        with open(log, errors="replace") as f:
            return f.read()[-4000:]

    try:
        frame = b""
        while b"\xff\xd8" not in frame:
            expect(time.monotonic() < deadline, "no frame on motion's stream",
                   motion_log())
            try:
                url = f"http://127.0.0.1:{port}/"
                with urllib.request.urlopen(url, timeout=5) as r:
                    frame = r.read(64 * 1024)
            except OSError:
                time.sleep(0.2)
    finally:
        os.kill(pid, signal.SIGTERM)
        while os.path.exists(f"/proc/{pid}"):
            if time.monotonic() > deadline + GUARD:
                os.kill(pid, signal.SIGKILL)
                raise Failure("motion did not stop on SIGTERM\n" + motion_log())
            time.sleep(0.1)


def vlc_stream_and_quit(ctx):
    # VLC loads libv4l2 itself; it streams the camera to a raw file and
    # quits on SIGTERM (its capture thread cancelled in its poll). It
    # refuses to run as root: as root, it runs as nobody.
    if shutil.which("cvlc") is None:
        raise Skip("cvlc is not installed")
    lib = ctx.env["LD_PRELOAD"]
    out_dir = os.path.join(ctx.tmp, "vlc")
    os.mkdir(out_dir)
    cmd = ["env", f"LD_PRELOAD={lib}", "TAVREL_VCAM_STATE=private",
           f"HOME={out_dir}", "cvlc", "-q",
           f"v4l2://{DEVICE}:width=320:height=200", "--sout",
           f"#std{{access=file,mux=raw,dst={out_dir}/frames.raw}}"]
    if os.geteuid() == 0:
        if shutil.which("runuser") is None:
            raise Skip("VLC refuses root, and there is no runuser")
        path = lib
        while path != "/":
            if os.stat(path).st_mode & 0o005 == 0:
                raise Skip(f"nobody cannot reach {lib}")
            path = os.path.dirname(path)
        os.chmod(ctx.tmp, 0o711)
        os.chmod(out_dir, 0o777)
        cmd = ["runuser", "-u", "nobody", "--"] + cmd
    env = {k: v for k, v in ctx.env.items() if k != "LD_PRELOAD"}
    vlc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True,
                           errors="replace", start_new_session=True)
    frames = os.path.join(out_dir, "frames.raw")
    frame = 320 * 200 * 2  # YUYV, VLC's choice
    try:
        deadline = time.monotonic() + GUARD
        while (os.path.getsize(frames) if os.path.exists(frames) else 0) \
                < 30 * frame:
            expect(vlc.poll() is None, "VLC ended", vlc.stdout.read()
                   if vlc.poll() is not None else "")
            expect(time.monotonic() < deadline, "VLC wrote no 30 frames")
            time.sleep(0.1)
        # The session's leader is runuser (or env's cvlc): VLC gets the signal.
        os.killpg(vlc.pid, signal.SIGTERM)
        try:
            vlc.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            raise Failure("VLC did not quit on SIGTERM")
    finally:
        if vlc.poll() is None:
            os.killpg(vlc.pid, signal.SIGKILL)
            vlc.wait()


class Lines:
    """What a running program prints, read as it comes (so it never blocks
    on a full pipe)."""

    def __init__(self, proc):
        self.proc, self.text, self.lock = proc, "", threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read(4096), ""):
            with self.lock:
                self.text += chunk

    def wait(self, pattern):
        deadline = time.monotonic() + GUARD
        while True:
            with self.lock:
                m = re.search(pattern, self.text)
            if m:
                return m
            expect(self.proc.poll() is None and time.monotonic() < deadline,
                   f"never printed {pattern!r}", self.text[-4000:])
            time.sleep(0.05)


def snapshot_mean(port):
    """The lower half (no digits) of the service's latest picture."""
    import cv2
    import numpy
    url = f"http://127.0.0.1:{port}/snapshot.jpg"
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            data = numpy.frombuffer(r.read(), numpy.uint8)
    except OSError:
        return None
    img = cv2.imdecode(data, cv2.IMREAD_GRAYSCALE)
    return None if img is None else float(img[img.shape[0] // 2:].mean())


@contextlib.contextmanager
def service_running(ctx, **env):
    """The service on the device, serving on a free port: (port, its output).
    Stopped by SIGINT on the way out, killed if that does not end it."""
    if not ctx.service:
        raise Skip("no tavrel binary given (--service)")
    env = dict(ctx.env, TAVREL_STREAM_PORT="0", **env)
    proc = subprocess.Popen([ctx.service], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    out = Lines(proc)
    try:
        port = int(out.wait(r'serving "Vision" .* on http://[0-9.]+:(\d+)')
                   .group(1))
        yield port, out
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tavrel_gain_elsewhere(ctx):
    # The service streams; a control set from another shell shows in what
    # it serves.
    with service_running(ctx) as (port, out):
        deadline = time.monotonic() + GUARD
        before = None
        while before is None:
            expect(time.monotonic() < deadline, "no picture from the service")
            before = snapshot_mean(port)
            time.sleep(0.1)
        ctx.run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=gain=32")
        after = before
        while after < 1.4 * before:
            expect(time.monotonic() < deadline,
                   f"the served picture did not follow: {before} -> {after}",
                   out.text[-4000:])
            time.sleep(0.1)
            after = snapshot_mean(port) or after


def controls_of(port):
    """The service's controls by name, or None while it has none."""
    import json
    url = f"http://127.0.0.1:{port}/controls.json"
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            listed = json.load(r)
    except (OSError, ValueError):
        return None
    by = {c["name"]: c["value"] for c in listed.get("controls", [])}
    return by or None


def tavrel_controls_elsewhere(ctx):
    # Both ways between the service's page and another program on the
    # device: v4l2-ctl's change shows in /controls.json, and a change made
    # over HTTP is what v4l2-ctl reads.
    no_file = os.path.join(ctx.tmp, "no-controls")
    with service_running(ctx, TAVREL_CONTROLS_FILE=no_file) as (port, out):
        deadline = time.monotonic() + GUARD
        while not controls_of(port):
            expect(time.monotonic() < deadline, "no controls listed",
                   out.text[-4000:])
            time.sleep(0.1)
        ctx.run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=gain=77")
        while (controls_of(port) or {}).get("gain") != 77:
            expect(time.monotonic() < deadline,
                   "v4l2-ctl's gain never showed in /controls.json",
                   out.text[-4000:])
            time.sleep(0.1)
        req = urllib.request.Request(
            f"http://127.0.0.1:{port}/controls", data=b'{"vertical_flip": true}',
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            expect(r.status == 200, f"POST /controls answered {r.status}")
        got = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=vertical_flip")
        expect("vertical_flip: 1" in got, "the device does not hold the change", got)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ustreamer(ctx):
    ctx.need("yuyv")
    port = free_port()
    server = ctx.start("ustreamer", f"--device={DEVICE}", "--format=YUYV",
                       "--resolution=640x400", "--host=127.0.0.1",
                       f"--port={port}")
    try:
        deadline = time.monotonic() + GUARD
        while True:
            expect(server.poll() is None, "ustreamer ended",
                   server.stdout.read() if server.poll() is not None else "")
            try:
                url = f"http://127.0.0.1:{port}/snapshot"
                with urllib.request.urlopen(url, timeout=5) as r:
                    body = r.read()
                    kind = r.headers.get("Content-Type", "")
                if body[:2] == b"\xff\xd8":
                    break
            except OSError:
                pass
            expect(time.monotonic() < deadline, "no snapshot from ustreamer")
            time.sleep(0.2)
        expect(kind.startswith("image/jpeg"), f"snapshot is {kind}")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def exposure_controls(ctx):
    # V4L2_CID_EXPOSURE and the sensor's own exposure have names of their
    # own, so a tool that finds controls by name reaches each.
    ctx.run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=0x00980911=5000")
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=0x00980911",
                  "--get-ctrl=sensor_exposure")
    expect(re.search(r"^exposure: 5000$", out, re.M), "0x00980911 not set",
           out)
    expect(re.search(r"^sensor_exposure: 98304$", out, re.M),
           "the sensor's exposure changed with it", out)
    ctx.run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=sensor_exposure=4096")
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=exposure",
                  "--get-ctrl=sensor_exposure")
    expect(re.search(r"^exposure: 5000$", out, re.M) and
           re.search(r"^sensor_exposure: 4096$", out, re.M),
           "sensor_exposure did not reach 0x009a200a alone", out)
    if shutil.which("gst-launch-1.0") is None:
        print("skipped: GStreamer's extra-controls (gst-launch-1.0 missing)")
        return
    ctx.run("gst-launch-1.0", "v4l2src", f"device={DEVICE}", "num-buffers=1",
            "extra-controls=c,exposure=7000,sensor_exposure=2048", "!",
            "fakesink")
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=exposure",
                  "--get-ctrl=sensor_exposure")
    expect(re.search(r"^exposure: 7000$", out, re.M) and
           re.search(r"^sensor_exposure: 2048$", out, re.M),
           "GStreamer's extra-controls did not reach each", out)


def frame_stamps(out):
    return [float(t) for t in re.findall(r"^cap dqbuf: .* ts: ([0-9.]+)", out,
                                         re.M)]


def fps_from_environment(ctx):
    # An earlier program left the device at 60 fps in the state file; a rate
    # given at load wins, is what the banner says and what the frames do, and
    # stays for the next program.
    ctx.need("parm")
    ctx.run("v4l2-ctl", "-d", DEVICE, "--set-parm=60")
    env = dict(ctx.env, TAVREL_VCAM_FPS="1")
    p = subprocess.run(["v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                        "--stream-count=4", "--verbose"], env=env,
                       capture_output=True, text=True, errors="replace",
                       timeout=GUARD)
    out = p.stdout + p.stderr
    expect(p.returncode == 0, "v4l2-ctl failed", out)
    expect("virtual camera on /dev/video0: GREY 1280x800 at 1 fps" in out,
           "the banner does not say 1 fps", out)
    stamps = frame_stamps(out)
    expect(len(stamps) == 4, "not 4 frames", out)
    # Three intervals of a second each; at 60 fps they would take 0.05 s.
    span = stamps[-1] - stamps[0]
    expect(span >= 2.5, f"4 frames within {span:.3f} s: not 1 fps", out)
    out = ctx.run("v4l2-ctl", "-d", DEVICE, "--get-parm")
    expect("Frames per second: 1.000" in out, "the rate did not stay", out)


# The state file's record (vcam/model/src/shared_file.h): what the cases
# below write into it.
RECORD_SIZE = 1136
OFF_GENERATION, OFF_COUNT, OFF_INTERVAL, OFF_CONTROLS = 24, 32, 104, 112
TEST_PATTERN = 0x009f0903


def poke(path, edits):
    """Writes `edits` ({offset: (struct format, value)}) into the record and
    bumps its generation, as a writer would."""
    import struct
    with open(path, "r+b") as f:
        rec = bytearray(f.read())
        expect(len(rec) == RECORD_SIZE,
               f"the record is {len(rec)} bytes: update the offsets here")
        for at, (fmt, value) in edits.items():
            struct.pack_into(fmt, rec, at, value)
        gen = struct.unpack_from("<Q", rec, OFF_GENERATION)[0]
        struct.pack_into("<Q", rec, OFF_GENERATION, gen + 1)
        f.seek(0)
        f.write(rec)


def control_slot(path, cid):
    import struct
    with open(path, "rb") as f:
        rec = f.read()
    count = struct.unpack_from("<I", rec, OFF_COUNT)[0]
    for i in range(count):
        if struct.unpack_from("<I", rec, OFF_CONTROLS + 16 * i)[0] == cid:
            return OFF_CONTROLS + 16 * i + 8
    raise Failure(f"control {cid:#x} not in the record")


class Locker:
    """Another process holding the state file's lock (kLockByte), as one
    stopped inside a request would."""

    def __init__(self, path):
        import fcntl
        import struct
        self.fd = os.open(path, os.O_RDWR)
        lk = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 1, 1, 0)
        fcntl.fcntl(self.fd, fcntl.F_OFD_SETLK, lk)

    def close(self):
        os.close(self.fd)


STDIO_PROBE = """
import os, sys
def free():
    out = []
    for fd in (1, 2):
        try:
            os.fstat(fd)
        except OSError:
            out.append(fd)
    return out
said = f"free {free()}"
fd = os.open(sys.argv[1], os.O_RDWR)
said += f" device {fd} free {free()}"
os.write(int(sys.argv[2]), said.encode())
"""


def state_file_faults(ctx):
    """Each fault a state file can hold ends in one line and a working
    device: no crash, no hang (the runs' timeouts are the hang guard)."""
    frame = 1280 * 800
    state = ctx.env["TAVREL_VCAM_STATE"]

    def run(*cmd, env=None, closed=False):
        p = subprocess.run(
            cmd, env=env or ctx.env, capture_output=not closed,
            stdin=subprocess.DEVNULL if closed else None,
            text=True, errors="replace", timeout=GUARD,
            preexec_fn=(lambda: [os.close(i) for i in (0, 1, 2)])
            if closed else None)
        out = "" if closed else p.stdout + p.stderr
        expect(p.returncode == 0, f"{' '.join(cmd)}: exit {p.returncode}", out)
        return out

    def lines(out, what):
        return len([ln for ln in out.splitlines() if what in ln])

    def streams(env=None, n=5):
        out = run("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                  f"--stream-count={n}", env=env)
        expect(out.count("<") >= n, f"not {n} frames", out)
        return out

    def fresh():
        for name in os.listdir(ctx.tmp):
            if name.startswith("state"):
                os.unlink(os.path.join(ctx.tmp, name))
        run("v4l2-ctl", "-d", DEVICE, "--set-ctrl=gain=100")

    defaults = "the device is back at its defaults"
    private = "the device's state stays in this process"

    def count_while_streaming():
        # The SIGBUS of a mapped file: a count past the record, written while
        # a program streams from it.
        fresh()
        streamer = ctx.start("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                             "--stream-count=120")
        try:
            wait_streaming(streamer)
            poke(state, {OFF_COUNT: ("<I", 100000)})
            out = run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=gain")
            rest, _ = streamer.communicate(timeout=GUARD)
        finally:
            if streamer.poll() is None:
                streamer.kill()
                streamer.wait()
        expect(streamer.returncode == 0,
               f"the streamer ended with {streamer.returncode}", rest)
        expect(lines(out + rest, defaults) == 1, "not one line", out + rest)
        expect("gain: 16" in out, "not the default gain", out)

    def interval_0_0():
        fresh()
        poke(state, {OFF_INTERVAL: ("<Q", 0)})  # numerator and denominator
        out = run("v4l2-ctl", "-d", DEVICE, "--stream-mmap",
                  "--stream-count=31", "--verbose")
        stamps = frame_stamps(out)
        expect(len(stamps) == 31, "not 31 frames", out)
        # 30 intervals at 60 fps: never much faster (5,933 fps was 5 ms).
        expect(stamps[-1] - stamps[0] >= 0.4,
               f"30 intervals in {stamps[-1] - stamps[0]:.3f} s", out)
        expect(lines(out, defaults) == 1, "not one line", out)

    def menu_past_items():
        fresh()
        poke(state, {control_slot(state, TEST_PATTERN): ("<q", 7)})
        out = streams()
        out += run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=test_pattern")
        expect(lines(out, defaults) == 1, "not one line", out)
        expect("test_pattern: 0" in out, "not the default pattern", out)

    def older_layout_scribbled():
        # The layout with a process-shared mutex in the file: its lock word
        # scribbled over hung every program that loaded the library.
        import struct
        with open(state, "wb") as f:
            f.write(struct.pack("<II", 0x53434d56, 2) + b"\xff" * 1096)
        out = run("/bin/true")
        expect(lines(out, "v4l2model") == 0, "a line for a stale file", out)
        streams()

    def lock_held():
        fresh()
        locker = Locker(state)
        try:
            out = run("/bin/true") + streams()
        finally:
            locker.close()
        expect(lines(out, "held by another process") == 2,
               "not one line for each program", out)
        expect(lines(streams(), "v4l2model") == 0, "a line once let go")

    def open_directory():
        shared = os.path.join(ctx.tmp, "open")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        env = dict(ctx.env, TAVREL_VCAM_STATE=os.path.join(shared, "state"))
        out = streams(env)
        expect(lines(out, "can be written by others") == 1, "not one line",
               out)

    def another_users_file():
        fresh()
        os.chown(state, 65534, 65534)
        out = streams()
        expect(lines(out, "not this user's") == 1 and lines(out, private) == 1,
               "not one line", out)
        os.unlink(state)

    def stdio_closed():
        fresh()
        # Nothing of the library's in 0, 1 or 2, before and after the
        # program opens the device (which gets 0, the lowest, as from a
        # kernel driver).
        r, w = os.pipe()
        p = subprocess.Popen(
            ["/usr/bin/python3", "-c", STDIO_PROBE, DEVICE, str(w)],
            env=ctx.env, pass_fds=(w,),
            preexec_fn=lambda: [os.close(i) for i in (0, 1, 2)])
        os.close(w)
        with os.fdopen(r) as f:
            said = f.read()
        expect(p.wait(timeout=GUARD) == 0, f"the probe failed: {said}")
        expect(said == "free [1, 2] device 0 free [1, 2]",
               f"descriptors taken: {said}")
        to = os.path.join(ctx.tmp, "frames")
        run("v4l2-ctl", "-d", DEVICE, "--stream-mmap", "--stream-count=30",
            f"--stream-to={to}", closed=True)
        # Whatever it printed went where its own descriptors were, never
        # into the state file.
        expect(os.path.getsize(to) // frame == 30, "not 30 frames streamed")
        out = run("v4l2-ctl", "-d", DEVICE, "--get-ctrl=gain")
        expect("gain: 100" in out and lines(out, "v4l2model") == 0,
               "the state file did not stay whole", out)

    cases = [
        ("a control count of 100,000 while streaming", count_while_streaming),
        ("a frame interval of 0/0", interval_0_0),
        ("a menu value past its items", menu_past_items),
        ("an older layout with its lock word scribbled over",
         older_layout_scribbled),
        ("the lock held by another process", lock_held),
        ("in a directory others can write", open_directory),
        ("descriptors 0, 1 and 2 closed at start", stdio_closed),
    ]
    if os.geteuid() == 0:
        cases.append(("another user's file", another_users_file))
    else:
        print("skipped: another user's file (only root can make one)")
    for name, case in cases:
        try:
            case()
        except Failure as e:
            raise Failure(f"{name}: {e}")
        except subprocess.TimeoutExpired as e:
            raise Failure(f"{name}: hung ({e})")


CASES = {
    "v4l2-ctl-all": v4l2ctl_all,
    "v4l2-ctl-list-devices": v4l2ctl_list_devices,
    "v4l2-ctl-list-formats-ext": v4l2ctl_list_formats_ext,
    "v4l2-ctl-list-ctrls-menus": v4l2ctl_list_ctrls_menus,
    "v4l2-ctl-set-ctrl-elsewhere": set_ctrl_elsewhere,
    "v4l2-ctl-exposure-controls": exposure_controls,
    "fps-from-environment": fps_from_environment,
    "state-file-faults": state_file_faults,
    "v4l2-ctl-second-streamer-busy": second_streamer_busy,
    "v4l2-ctl-stream-mmap": stream("mmap"),
    "v4l2-ctl-stream-user": stream("user"),
    "ffmpeg-framerate-30": ffmpeg_framerate,
    "gst-v4l2src-mmap": gst("mmap"),
    "gst-v4l2src-dmabuf": gst("dmabuf", "expbuf"),
    "opencv-capture-60": opencv,
    "opencv-forked-child": opencv_forked_child,
    "libv4l2-stream": libv4l2_stream,
    "gst-v4l2src-libv4l2": gst_libv4l2,
    "streamer-libv4l": streamer_libv4l,
    "motion-daemon-stream": motion_daemon,
    "vlc-stream-and-quit": vlc_stream_and_quit,
    "ustreamer-snapshot": ustreamer,
    "tavrel-gain-from-elsewhere": tavrel_gain_elsewhere,
    "tavrel-controls-from-elsewhere": tavrel_controls_elsewhere,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", help="the virtual camera library to preload")
    ap.add_argument("--service", help="the tavrel binary")
    ap.add_argument("--libv4l2", help="the program that streams through libv4l2")
    ap.add_argument("--list", action="store_true", help="print the cases")
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    a = ap.parse_args()
    if a.list:
        print(";".join(CASES))
        return 0
    if not a.lib or not a.case:
        ap.error("--lib and a case are needed")
    with tempfile.TemporaryDirectory(prefix="vcam-clients-") as tmp:
        try:
            ctx = Context(os.path.abspath(a.lib), tmp)
            ctx.service = a.service
            ctx.libv4l2 = a.libv4l2
            CASES[a.case](ctx)
        except Skip as e:
            print(f"SKIP: {e}")
            return SKIP
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
