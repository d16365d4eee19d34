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
    cache = Path(args.cache)
    work = Path(args.work) / name
    work.mkdir(parents=True, exist_ok=True)
    kernel = vmlib.Kernel(cfg, cache)
    initrd = vmlib.build_initramfs(cfg, kernel, cache, work, modules, network,
                                   HERE / "guest" / f"{name}.sh", binaries)
    with vmlib.Guest(cfg, kernel, initrd, work / "console.log", forward=network) as g:
        g.expect(r"@@VM-UP$", 90)
        g.expect(r"^@@VM-READY$", 60)
        if interact:
            interact(g)
        g.expect(r"^@@VM-END ", timeout)
        g.wait(30)
        seconds = g.elapsed()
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


SCENARIOS = {
    "boot": scenario_boot,
    "devclass": scenario_devclass,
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
