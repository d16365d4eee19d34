#!/usr/bin/env python3
"""The capture stack against the kernel's own V4L2 core and its vivid test
driver, in a QEMU guest built and booted for each scenario.

    vm_scenarios.py SCENARIO --arch x86_64 --work DIR --cache DIR [--bin NAME=PATH ...]

Scenarios:
  boot            the guest alone: modules loaded, vivid's node present
  devclass        the device class used directly (devclass_probe)
  tavrel-run      the application streaming to the host, then SIGINT
  tavrel-mplane   the application on a multi-planar-only device
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "scripts" / "vm"))

import vmlib  # noqa: E402
from vmlib import Module, VmError  # noqa: E402

# Single-planar capture only, so /dev/video0 is the capture node and the
# device-wide capabilities are that node's.
VIVID_SPLANE = "node_types=0x1"


class Failures:
    def __init__(self):
        self.items: list[str] = []

    def check(self, ok: bool, what: str) -> bool:
        print(f"{'ok' if ok else 'FAIL'}: {what}", flush=True)
        if not ok:
            self.items.append(what)
        return ok


def boot_guest(args, name, modules, network, binaries, interact=None, timeout=150):
    """Boots one guest for a scenario and returns (console text, seconds)."""
    cfg = vmlib.ArchConfig(args.arch)
    vmlib.require_tools(cfg)
    cache = Path(args.cache) / cfg.word("DEB_ARCH")
    work = Path(args.work) / name
    work.mkdir(parents=True, exist_ok=True)
    kernel = vmlib.Kernel(cfg, cache)
    initrd = vmlib.build_initramfs(cfg, kernel, cache, work, modules, network,
                                   HERE / "guest" / f"{name}.sh", binaries)
    with vmlib.Guest(cfg, kernel, initrd, work / "console.log", forward=network) as g:
        g.expect(r"@@VM-UP$", 90)
        g.expect(r"^@@VM-READY$", 60)
        print(f"[vm] {g.elapsed():.1f} s: guest up, drivers loaded", flush=True)
        if interact:
            interact(g)
        g.expect(r"^@@VM-END ", timeout)
        g.wait(30)
        seconds = g.elapsed()
    initrd.unlink()
    text = g.text()
    print(f"[vm] {name}: guest ran {seconds:.1f} s (console log {work / 'console.log'})",
          flush=True)
    return text, seconds


def need_bins(args, *names) -> dict[str, Path]:
    bins = {}
    for n in names:
        if n not in args.bins:
            raise VmError(f"scenario needs --bin {n}=PATH")
        bins[n] = Path(args.bins[n])
    return bins


# --------------------------------------------------------------------------


def scenario_boot(args, f: Failures) -> None:
    text, _ = boot_guest(args, "boot", [Module("vivid", VIVID_SPLANE)], False, {})
    out = vmlib.sections(text)
    f.check("vivid " in out.get("modules", ""), "vivid is loaded")
    f.check("/dev/video0" in out.get("nodes", ""), "vivid made /dev/video0")
    print(out.get("names", ""))


def scenario_devclass(args, f: Failures) -> None:
    # Instance 0: single-planar capture with vivid's four default inputs;
    # instance 1: multi-planar capture only.
    vivid = Module("vivid", "n_devs=2 node_types=0x1,0x1 multiplanar=1,2")
    text, _ = boot_guest(args, "devclass", [vivid], False, need_bins(args, "devclass_probe"))
    out = vmlib.sections(text).get("devclass", "")
    print(out, end="")
    rc = vmlib.statuses(text).get("devclass")
    summary = re.findall(r"^devclass: (\d+) passed, (\d+) failed$", out, re.M)
    f.check(bool(summary) and summary[-1][1] == "0" and int(summary[-1][0]) > 0,
            f"devclass_probe reports no failure ({summary[-1] if summary else 'no summary'})")
    f.check(rc == 0, f"devclass_probe exits 0 (got {rc})")


def fetch(url: str, tries_for: float = 20.0, limit: int | None = None,
          want_jpegs: int = 0) -> bytes:
    """GETs `url` from the host side of the forward. The stream endpoint never
    ends, so reading stops after `want_jpegs` complete JPEGs or `limit` bytes."""
    deadline = time.monotonic() + tries_for
    while True:
        try:
            with urllib.request.urlopen(url, timeout=15) as r:
                if not want_jpegs:
                    return r.read(limit) if limit else r.read()
                data = b""
                while len(jpegs(data)) < want_jpegs and len(data) < (limit or 1 << 26):
                    chunk = r.read1(65536)
                    if not chunk:
                        break
                    data += chunk
                return data
        except (OSError, urllib.error.URLError) as e:
            if time.monotonic() > deadline:
                raise VmError(f"GET {url}: {e}")
            print(f"[vm] GET {url}: {e!r}; again", flush=True)
            time.sleep(0.5)


def jpegs(data: bytes) -> list[bytes]:
    # Entropy-coded data stuffs every 0xFF, so SOI..EOI delimits one image.
    out, pos = [], 0
    while True:
        start = data.find(b"\xff\xd8", pos)
        end = data.find(b"\xff\xd9", start + 2) if start >= 0 else -1
        if start < 0 or end < 0:
            return out
        out.append(data[start:end + 2])
        pos = end + 2


def decode(args, work: Path, name: str, jpeg: bytes) -> str:
    path = work / name
    path.write_bytes(jpeg)
    r = subprocess.run([args.bins["vm_jpeg_check"], str(path)], text=True, capture_output=True)
    return r.stdout.strip() if r.returncode == 0 else f"undecodable: {r.stderr.strip()}"


def check_jpeg(f: Failures, what: str, desc: str, size: str) -> None:
    m = re.match(r"(\d+x\d+) components=(\d+) levels=(\d+) mean=", desc)
    f.check(bool(m) and m.group(1) == size and m.group(2) == "1" and int(m.group(3)) >= 4,
            f"{what} decodes as a {size} greyscale JPEG showing the test pattern ({desc})")


def lines(text: str, pattern: str) -> list[re.Match]:
    return list(re.finditer(pattern, text, re.M))


def scenario_tavrel_run(args, f: Failures) -> None:
    bins = need_bins(args, "tavrel", "vm_jpeg_check")
    del bins["vm_jpeg_check"]  # runs on the host
    work = Path(args.work) / "tavrel-run"
    fetched: dict[str, object] = {}

    def interact(g: vmlib.Guest) -> None:
        g.expect(r"^@@STREAMING$", 90)
        print(f"[vm] {g.elapsed():.1f} s: frames flow; fetching from port {g.port}", flush=True)
        base = f"http://127.0.0.1:{g.port}"
        try:
            for key, path, kw in [("snapshot", "/snapshot.jpg", {}),
                                  ("stream", "/stream.mjpg", {"want_jpegs": 2}),
                                  ("stats", "/stats.json", {})]:
                fetched[key] = fetch(base + path, **kw)
                print(f"[vm] {g.elapsed():.1f} s: {path}: {len(fetched[key])} bytes", flush=True)
        except VmError as e:
            fetched["error"] = str(e)
        print(f"[vm] {g.elapsed():.1f} s: fetched; the guest sends SIGINT", flush=True)
        g.send("fetched")
        g.expect(r"^@@HOST ", 60)

    text, _ = boot_guest(args, "tavrel-run", [Module("vivid", VIVID_SPLANE)], True, bins,
                         interact=interact)
    out = vmlib.sections(text).get("tavrel", "")
    rc = vmlib.statuses(text).get("tavrel")
    print("--- tavrel's output (per-frame lines trimmed):")
    per_frame = re.compile(r"^(Buf|Process Frame|Have Frame|Discarding)")
    shown = [ln for ln in out.splitlines() if not per_frame.match(ln)]
    print("\n".join(shown))
    print("---")

    # Through the forward, from the host.
    f.check("error" not in fetched,
            f"the stream is reachable from the host {fetched.get('error', '')}")
    if "snapshot" in fetched:
        check_jpeg(f, "/snapshot.jpg", decode(args, work, "snapshot.jpg", fetched["snapshot"]),
                   "1280x720")
    if "stream" in fetched:
        parts = jpegs(fetched["stream"])
        f.check(len(parts) >= 2, f"/stream.mjpg sends JPEG parts ({len(parts)} read)")
        for i, part in enumerate(parts[:2]):
            check_jpeg(f, f"/stream.mjpg part {i}", decode(args, work, f"part{i}.jpg", part),
                       "1280x720")
    if "stats" in fetched:
        try:
            print("stats.json:", json.dumps(json.loads(fetched["stats"]))[:400])
            f.check(True, "/stats.json is JSON")
        except ValueError as e:
            f.check(False, f"/stats.json is JSON ({e})")

    # The diagnostics for vivid's webcam input. Capture runs while they are
    # printed, so the pipeline's lines may fall between them: read them apart.
    pipeline = ("Allocating ", "Buf: ", "Process Frame: ", "Have Frame from ", "Discarding ",
                "Worker ", "sch: ", "pri: ", "Nice: ", "stream: ")
    diagnostics = "\n".join(line for line in out.splitlines() if not line.startswith(pipeline))
    for pattern, what in [
        (r"^Driver: vivid$", "the driver line"),
        (r"^card:   vivid$", "the card line"),
        (r"^ver:    [0-9a-f]{8}$", "the version line"),
        (r"^caps:   [0-9a-f]{8}$", "the capabilities line"),
        (r"^devcaps:[0-9a-f]{8}$", "the device capabilities line"),
        (r"^        Video Capture$", "the Video Capture flag"),
        (r"^        Streaming$", "the Streaming flag"),
        (r"^Current input Webcam 0 supports:$", "the current input, with no standards"),
        (r"^Control 00980900 - Brightness  Min: 0  Max: 255$", "a control line"),
        (r"^  Menu items:\n    1   Menu Item 1\n    3   Menu Item 3\n", "a menu with a hole"),
        (r"^---------------$", "the separator"),
    ]:
        f.check(bool(lines(diagnostics, pattern)), f"diagnostics: {what}")
    f.check(bool(lines(out, r"^Allocating 921600 byte buffers$")),
            "user-pointer buffers sized for the adjusted 1280x720 image")
    f.check([m.group(1) for m in lines(out, r"^Worker (\d) started$")] == list("1234"),
            "workers 1 to 4 start")
    f.check(bool(lines(out, r"^Nice: -5$")),
            "the capture thread runs at nice -5 (root in the guest)")
    frames = lines(out, r"^Have Frame from 0:(\d+) - (\d+)/(\d+)$")
    sizes = {(m.group(2), m.group(3)) for m in frames}
    f.check(len(frames) >= 5 and sizes == {("1280", "720")},
            f"frames flow at the adjusted size: {len(frames)} frames, sizes {sorted(sizes)}")
    f.check(not lines(out, r"^Exception: "), "no exception")

    # SIGINT and the orderly stop.
    sig = lines(out, r"^Received Signal 2$")
    stops = lines(out, r"^Worker (\d) stopping$")
    report = lines(out, r"^Captured (\d+) Frames in (\d+\.\d{6}) seconds -- (\d+\.\d{6}) fps$")
    f.check(len(sig) == 1, "the handler's line, once")
    f.check([m.group(1) for m in stops] == list("4321"), "workers stop 4, 3, 2, 1")
    if f.check(len(report) == 1, "the report line, once"):
        n, secs, fps = int(report[0].group(1)), float(report[0].group(2)), float(report[0].group(3))
        f.check(n >= len(frames) and secs > 0 and abs(fps - n / secs) <= 0.01 * fps + 1e-6,
                f"the report adds up: {n} frames in {secs} s at {fps} fps")
        if sig and stops:
            f.check(sig[0].start() < stops[0].start() and stops[-1].start() < report[0].start(),
                    "signal, then the workers' stop lines, then the report")
    f.check("@@HUNG tavrel" not in text, "tavrel ends after SIGINT")
    f.check(rc == 0, f"exit status 0 (got {rc})")


def scenario_tavrel_mplane(args, f: Failures) -> None:
    vivid = Module("vivid", "node_types=0x1 multiplanar=2")
    text, _ = boot_guest(args, "tavrel-mplane", [vivid], False, need_bins(args, "tavrel"))
    out = vmlib.sections(text).get("tavrel")
    rc = vmlib.statuses(text).get("tavrel")
    print(f"--- tavrel's output:\n{out}---")
    f.check(out == "Exception: dev not capable of VIDEO Capture\n",
            "the only output is \"Exception: dev not capable of VIDEO Capture\"")
    f.check(rc == 0, f"exit status 0 (got {rc})")


def scenario_tavrec_run(args, f: Failures) -> None:
    text, _ = boot_guest(args, "tavrec-run", [Module("vivid", VIVID_SPLANE)], False,
                         need_bins(args, "tavrec"))
    out = vmlib.sections(text)
    rc = vmlib.statuses(text)
    closing = re.compile(r"^tavrec: wrote (\d+) frames \((\d+)x(\d+), ([0-9.]+) fps ([a-z ]+)\) "
                         r"to (\S+) in [0-9.]+ s, (\d+) lost$", re.M)
    for name in ("tavrec-count", "tavrec-sigint"):
        print(f"--- {name}:\n{out.get(name, '')}---")
    for name in ("count-file", "sigint-file"):
        print(f"--- {name}:\n{out.get(name, '')}---")

    def check_file(run: str, file: str, want_frames: int | None) -> None:
        m = closing.search(out.get(run, ""))
        if not f.check(m is not None, f"{run}: the closing line"):
            return
        frames, w, h = int(m.group(1)), int(m.group(2)), int(m.group(3))
        f.check((w, h) == (1280, 720), f"{run}: vivid's nearest size, 1280x720 (got {w}x{h})")
        f.check(m.group(5) == "from the device", f"{run}: the rate from the device ({m.group(5)})")
        if want_frames is not None:
            f.check(frames == want_frames, f"{run}: {want_frames} frames (got {frames})")
        head = out.get(file, "").splitlines()
        header = re.compile(r"YUV4MPEG2 W1280 H720 F\d+:\d+ Ip A1:1 Cmono")
        ok = len(head) == 2 and header.fullmatch(head[0]) is not None
        f.check(ok, f"{run}: a mono Y4M header with the device's rate ({head[:1]})")
        if ok:
            # Each frame: a FRAME line with its stamp and sequence, then the pixels.
            body = int(head[1]) - len(head[0]) - 1 - frames * 1280 * 720
            f.check(frames > 0 and 20 * frames <= body <= 60 * frames,
                    f"{run}: the file holds {frames} whole frames ({body} bytes of FRAME lines)")

    check_file("tavrec-count", "count-file", 30)
    f.check(rc.get("tavrec-count") == 0, f"tavrec -n 30 exits 0 (got {rc.get('tavrec-count')})")
    f.check("gives 1280x720 frames, not 1280x800" in out.get("tavrec-count", ""),
            "the adjusted size is reported")
    check_file("tavrec-sigint", "sigint-file", None)
    f.check("@@HUNG tavrec" not in text, "tavrec ends after SIGINT")
    f.check(rc.get("tavrec-sigint") == 0, f"SIGINT: exit status 0 (got {rc.get('tavrec-sigint')})")


SCENARIOS = {
    "boot": scenario_boot,
    "devclass": scenario_devclass,
    "tavrel-run": scenario_tavrel_run,
    "tavrel-mplane": scenario_tavrel_mplane,
    "tavrec-run": scenario_tavrec_run,
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--arch", default="x86_64")
    ap.add_argument("--work", required=True, help="scratch directory for the guests")
    ap.add_argument("--cache", required=True, help="downloaded packages, kept between runs")
    ap.add_argument("--bin", action="append", default=[], metavar="NAME=PATH")
    args = ap.parse_args()
    args.bins = dict(b.split("=", 1) for b in args.bin)
    f = Failures()
    start = time.monotonic()
    try:
        SCENARIOS[args.scenario](args, f)
    except VmError as e:
        f.check(False, str(e))
    except KeyboardInterrupt as e:
        f.check(False, f"interrupted ({e})")
    took = time.monotonic() - start
    print(f"[vm] {args.scenario}: {took:.1f} s in all", flush=True)
    if f.items:
        print(f"{args.scenario}: {len(f.items)} check(s) failed:", *f.items, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
