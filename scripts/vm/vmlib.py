"""Throwaway QEMU guests on Debian's own kernel, for tests that need the real
V4L2 stack.

The guest is built fresh for every run: the kernel image and the modules it
needs come from the distribution's kernel package (downloaded once into a
cache), busybox is the whole user space, and the binaries under test travel
with their shared libraries. Results come back on the serial console; the
host can answer on the same console. Everything architecture-specific lives
in arch/<arch>.conf beside this file.
"""

from __future__ import annotations

import ctypes
import fcntl
import lzma
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUEST_INIT = HERE / "guest" / "init.sh"


def log(msg: str) -> None:
    print(f"[vm] {msg}", file=sys.stderr, flush=True)


class VmError(RuntimeError):
    pass


# --------------------------------------------------------------------------
# Architecture description


def require_tools(cfg: "ArchConfig") -> None:
    need = [cfg.word("QEMU"), cfg.words("LDD")[0], "modinfo", "cpio", "dpkg-deb", "apt-get"]
    missing = [t for t in need if shutil.which(t) is None]
    if missing:
        raise VmError(f"missing {' '.join(missing)}: scripts/deps.sh vm installs them")


class ArchConfig:
    def __init__(self, arch: str):
        path = HERE / "arch" / f"{arch}.conf"
        if not path.is_file():
            raise VmError(f"no guest description for architecture {arch!r} ({path})")
        self.arch = arch
        self._values: dict[str, str] = {}
        for raw in path.read_text().splitlines():
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            key, sep, value = line.partition("=")
            if not sep:
                raise VmError(f"{path}: not KEY=VALUE: {raw!r}")
            self._values[key.strip()] = value.strip()

    def words(self, key: str) -> list[str]:
        if key not in self._values:
            raise VmError(f"arch/{self.arch}.conf lacks {key}")
        # As an unquoted shell expansion would: the value, split at blanks.
        return " ".join(shlex.split(self._values[key])).split()

    def word(self, key: str) -> str:
        w = self.words(key)
        return w[0] if w else ""


# --------------------------------------------------------------------------
# Debian packages


def _sudo() -> list[str]:
    return [] if os.geteuid() == 0 else ["sudo"]


def _host_deb_arch() -> str:
    return subprocess.check_output(["dpkg", "--print-architecture"], text=True).strip()


def _apt(args: list[str], cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(args, cwd=cwd, text=True, capture_output=True)


def _apt_updated_once(args: list[str], cwd: Path | None = None) -> str:
    """Runs an apt query or download; on a fresh machine the lists are empty,
    so one failure earns one `apt-get update` and a second try."""
    r = _apt(args, cwd)
    if r.returncode != 0 or not r.stdout.strip() and args[0] == "apt-cache":
        log(f"{' '.join(args)} failed; running apt-get update")
        u = _apt(_sudo() + ["apt-get", "update", "-qq"])
        if u.returncode != 0:
            raise VmError(f"apt-get update failed:\n{u.stderr}")
        r = _apt(args, cwd)
    if r.returncode != 0:
        raise VmError(f"{' '.join(args)} failed:\n{r.stderr}")
    return r.stdout


def _kernel_package(cfg: ArchConfig) -> str:
    meta = cfg.word("KERNEL_META")
    arch = cfg.word("DEB_ARCH")
    out = _apt_updated_once(["apt-cache", "depends", f"{meta}:{arch}"])
    for line in out.splitlines():
        m = re.match(r"\s*Depends:\s*(linux-image-\S+)", line)
        if m:
            return m.group(1).split(":")[0]
    raise VmError(f"cannot tell which kernel {meta} depends on:\n{out}")


def _download(pkg: str, arch: str, dest: Path) -> Path:
    dest.mkdir(parents=True, exist_ok=True)
    before = set(dest.glob("*.deb"))
    _apt_updated_once(["apt-get", "download", f"{pkg}:{arch}"], cwd=dest)
    new = [p for p in dest.glob(f"{pkg}_*_{arch}.deb") if p not in before] or sorted(
        dest.glob(f"{pkg}_*_{arch}.deb")
    )
    if not new:
        raise VmError(f"apt-get download {pkg}:{arch} left no package in {dest}")
    return new[-1]


class _CacheLock:
    """Scenarios run in parallel under ctest; one of them fills the cache."""

    def __init__(self, cache: Path):
        cache.mkdir(parents=True, exist_ok=True)
        self._fd = os.open(cache / ".lock", os.O_CREAT | os.O_RDWR, 0o644)

    def __enter__(self):
        fcntl.flock(self._fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self._fd, fcntl.LOCK_UN)
        os.close(self._fd)


def _tar_members(deb: Path, dest: Path, want) -> list[str]:
    """Streams the package's file tree once, extracting into `dest` the
    members that `want(name)` accepts; returns the names of every member."""
    seen: list[str] = []
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE) as p:
        with tarfile.open(fileobj=p.stdout, mode="r|") as tf:
            for member in tf:
                name = member.name.lstrip("./")
                seen.append(name)
                if member.isfile() and want(name):
                    target = dest / name
                    target.parent.mkdir(parents=True, exist_ok=True)
                    src = tf.extractfile(member)
                    with open(target, "wb") as out:
                        shutil.copyfileobj(src, out)
        p.stdout.close()
    if p.returncode != 0:
        raise VmError(f"dpkg-deb --fsys-tarfile {deb} failed")
    return seen


def _module_name(path: str) -> str:
    base = os.path.basename(path)
    base = re.sub(r"\.ko(\.(xz|zst|gz))?$", "", base)
    return base.replace("-", "_")


class Kernel:
    """The kernel image and an index of its modules, unpacked in the cache."""

    def __init__(self, cfg: ArchConfig, cache: Path):
        self.cfg = cfg
        self.root = cache / "kernel"
        stamp = self.root / ".complete"
        with _CacheLock(cache):
            if not stamp.is_file():
                self._unpack(cache)
                stamp.write_text("ok\n")
        images = sorted(self.root.glob(cfg.word("KERNEL_IMAGE")))
        if not images:
            raise VmError(f"no kernel image {cfg.word('KERNEL_IMAGE')} in {self.root}")
        self.image = images[-1]
        self._paths = {}
        for name in (self.root / "modules.index").read_text().split():
            self._paths[_module_name(name)] = name
        self.deb = Path((self.root / "package").read_text().strip())

    def _unpack(self, cache: Path) -> None:
        arch = self.cfg.word("DEB_ARCH")
        debs = sorted(cache.glob(f"linux-image-*_{arch}.deb"))
        debs = [d for d in debs if "-dbg" not in d.name and "unsigned" not in d.name]
        if debs:
            deb = debs[-1]
            log(f"reusing {deb.name}")
        else:
            pkg = _kernel_package(self.cfg)
            log(f"downloading {pkg}:{arch}")
            deb = _download(pkg, arch, cache)
        if self.root.exists():
            shutil.rmtree(self.root)
        self.root.mkdir(parents=True)
        image_glob = self.cfg.word("KERNEL_IMAGE")

        # One pass takes the image and the media drivers; the rare module a
        # closure needs from elsewhere is fetched by a second pass later.
        def want(name: str) -> bool:
            return Path(name).match(image_glob) or "/kernel/drivers/media/" in name

        seen = _tar_members(deb, self.root, want)
        modules = [n for n in seen if re.search(r"\.ko(\.(xz|zst|gz))?$", n)]
        (self.root / "modules.index").write_text("\n".join(modules) + "\n")
        (self.root / "package").write_text(str(deb) + "\n")

    def _file(self, name: str) -> Path:
        return self.root / self._paths[name]

    def _ensure(self, names: list[str]) -> None:
        missing = [n for n in names if not self._file(n).is_file()]
        if not missing:
            return
        wanted = {self._paths[n] for n in missing}

        def want(name: str) -> bool:
            return name in wanted

        log(f"unpacking further modules: {' '.join(missing)}")
        _tar_members(self.deb, self.root, want)

    def closure(self, names: list[str]) -> list[Path]:
        """The modules `names` with everything they depend on, in load order."""
        order: list[str] = []
        visiting: set[str] = set()

        def visit(name: str) -> None:
            name = name.replace("-", "_")
            if name in order:
                return
            if name not in self._paths:
                raise VmError(f"kernel has no module {name}")
            if name in visiting:
                raise VmError(f"module dependency cycle at {name}")
            visiting.add(name)
            self._ensure([name])
            deps = subprocess.check_output(
                ["modinfo", "-F", "depends", str(self._file(name))], text=True
            ).strip()
            for dep in filter(None, deps.split(",")):
                visit(dep)
            order.append(name)

        with _CacheLock(self.root.parent):
            for n in names:
                visit(n)
        return [self._file(n) for n in order]


def busybox(cfg: ArchConfig, cache: Path) -> Path:
    pkg = cfg.word("BUSYBOX_PKG")
    arch = cfg.word("DEB_ARCH")
    rel = cfg.word("BUSYBOX_PATH")
    if arch == _host_deb_arch():
        r = subprocess.run(["dpkg", "-L", pkg], text=True, capture_output=True)
        if r.returncode == 0 and f"/{rel}" in r.stdout.split():
            return Path("/") / rel
    root = cache / "busybox"
    with _CacheLock(cache):
        if not (root / rel).is_file():
            debs = sorted(cache.glob(f"{pkg}_*_{arch}.deb")) or [_download(pkg, arch, cache)]
            subprocess.check_call(["dpkg-deb", "-x", str(debs[-1]), str(root)])
    return root / rel


# --------------------------------------------------------------------------
# Initramfs


def shared_libraries(cfg: ArchConfig, binary: Path) -> list[Path]:
    r = subprocess.run(cfg.words("LDD") + [str(binary)], text=True, capture_output=True)
    if r.returncode != 0:
        if "not a dynamic executable" in r.stdout + r.stderr:
            return []
        raise VmError(f"ldd {binary} failed:\n{r.stdout}{r.stderr}")
    libs: list[Path] = []
    for line in r.stdout.splitlines():
        if "not found" in line:
            raise VmError(f"{binary}: {line.strip()}")
        m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            libs.append(Path(m.group(1)))
    return libs


def _copy_module(src: Path, dest: Path) -> None:
    # busybox insmod takes plain objects only.
    if src.suffix == ".xz":
        dest.write_bytes(lzma.decompress(src.read_bytes()))
    elif src.suffix == ".zst":
        with open(dest, "wb") as out:
            subprocess.check_call(["zstd", "-dc", str(src)], stdout=out)
    elif src.suffix == ".gz":
        import gzip

        dest.write_bytes(gzip.decompress(src.read_bytes()))
    else:
        shutil.copyfile(src, dest)


class Module:
    """One module to load at boot, with its parameters."""

    def __init__(self, name: str, params: str = ""):
        self.name = name
        self.params = params


def build_initramfs(
    cfg: ArchConfig,
    kernel: Kernel,
    cache: Path,
    work: Path,
    modules: list[Module],
    network: bool,
    scenario: Path,
    binaries: dict[str, Path],
) -> Path:
    """Lays out the guest's root file system and packs it as a newc cpio.
    The binaries land in /vm/bin under the names given."""
    stage = work / "root"
    if stage.exists():
        shutil.rmtree(stage)
    for d in ("bin", "proc", "sys", "dev", "tmp", "etc", "vm/bin", "vm/mod"):
        (stage / d).mkdir(parents=True, exist_ok=True)
    shutil.copyfile(busybox(cfg, cache), stage / "bin/busybox")
    os.chmod(stage / "bin/busybox", 0o755)
    os.symlink("busybox", stage / "bin/sh")
    shutil.copyfile(GUEST_INIT, stage / "init")
    os.chmod(stage / "init", 0o755)
    shutil.copyfile(scenario, stage / "vm/scenario.sh")

    wanted = [m.name for m in modules]
    if network:
        wanted += cfg.words("NIC_MODULE")
    params = {m.name.replace("-", "_"): m.params for m in modules}
    setup = ["# generated: modules in load order, then the network"]
    for path in kernel.closure(wanted):
        name = _module_name(path.name)
        _copy_module(path, stage / "vm/mod" / f"{name}.ko")
        setup.append(f"vm_insmod {name} {params.get(name, '')}".rstrip())
    if network:
        # The guest only ever answers: no default route, the host reaches it
        # through qemu's forward on the host's loopback.
        setup += [
            "ip link set lo up",
            "ip addr add 10.0.2.15/24 dev eth0",
            "ip link set eth0 up",
            # Once the link is up, announce ourselves, so that the first
            # connection through the forward does not wait for qemu to look
            # for the guest. The announcement reaches nobody.
            "i=0",
            'while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] && [ $i -lt 100 ]; do',
            "    usleep 100000",
            "    i=$((i + 1))",
            "done",
            "arping -U -q -c 3 -I eth0 10.0.2.15 >/dev/null 2>&1 &",
        ]
    (stage / "vm/setup.sh").write_text("\n".join(setup) + "\n")

    libdirs: set[str] = set()
    for name, binary in binaries.items():
        shutil.copyfile(binary, stage / "vm/bin" / name)
        os.chmod(stage / "vm/bin" / name, 0o755)
        for lib in shared_libraries(cfg, binary):
            target = stage / lib.relative_to("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            if not target.exists():
                shutil.copyfile(lib.resolve(), target)
                os.chmod(target, 0o755)
            libdirs.add(str(lib.parent))
    (stage / "vm/env.sh").write_text(f"export LD_LIBRARY_PATH={':'.join(sorted(libdirs))}\n")

    out = work / "initramfs.cpio"
    names = sorted(
        str(p.relative_to(stage)) for p in stage.rglob("*") if p.relative_to(stage) != Path(".")
    )
    with open(out, "wb") as f:
        subprocess.run(
            ["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"],
            input="\n".join(names).encode() + b"\n",
            cwd=stage,
            stdout=f,
            check=True,
        )
    shutil.rmtree(stage)
    return out


# --------------------------------------------------------------------------
# The running guest


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent() -> None:
    # If the test driver is killed outright, qemu must not outlive it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _raise_on_signal(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


# A test runner stops us with SIGTERM (or SIGHUP); unwinding through the
# Guest context manager is what ends qemu then.
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _raise_on_signal)


class Guest:
    """One qemu process; a context manager that always ends it."""

    def __init__(self, cfg: ArchConfig, kernel: Kernel, initrd: Path, console_log: Path,
                 forward: bool = False):
        self.cfg = cfg
        self.kernel = kernel
        self.initrd = initrd
        self.console_log = console_log
        self.forward = forward
        self.port: int | None = None
        self.proc: subprocess.Popen | None = None
        self.started = 0.0
        self._text = ""
        self._pos = 0
        self._cv = threading.Condition()
        self._eof = False

    def _command(self) -> list[str]:
        cmd = [self.cfg.word("QEMU")] + self.cfg.words("QEMU_MACHINE")
        cmd += ["-accel", "tcg", "-m", "2048", "-smp", "2", "-nographic", "-no-reboot"]
        cmd += ["-kernel", str(self.kernel.image), "-initrd", str(self.initrd)]
        cmd += ["-append", f"console={self.cfg.word('CONSOLE')} panic=-1 loglevel=4"]
        if self.forward:
            nic = self.cfg.word("NIC_MODEL")
            cmd += ["-nic",
                    f"user,model={nic},restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:1181"]
        else:
            cmd += ["-nic", "none"]
        return cmd

    def __enter__(self) -> "Guest":
        for attempt in range(3):
            if self.forward:
                self.port = free_loopback_port()
            self._start()
            # A forward whose port was taken in the meantime fails at once.
            time.sleep(0.5)
            if self.proc.poll() is None or "host forwarding" not in self.text():
                return self
            log(f"port {self.port} was taken; retrying")
            self._stop()
        raise VmError("qemu could not set up the port forward")

    def __exit__(self, *exc) -> None:
        self._stop()

    def _start(self) -> None:
        self._text, self._pos, self._eof = "", 0, False
        cmd = self._command()
        log(" ".join(shlex.quote(c) for c in cmd))
        self.console_log.parent.mkdir(parents=True, exist_ok=True)
        self._logf = open(self.console_log, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)
        self._logf.close()
        self.proc = None

    def _read(self) -> None:
        out = self.proc.stdout
        while True:
            chunk = out.read1(65536)
            if not chunk:
                break
            text = chunk.decode("utf-8", "replace").replace("\r", "")
            self._logf.write(text)
            self._logf.flush()
            with self._cv:
                self._text += text
                self._cv.notify_all()
        with self._cv:
            self._eof = True
            self._cv.notify_all()

    def text(self) -> str:
        with self._cv:
            return self._text

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def expect(self, pattern: str, timeout: float) -> re.Match:
        """Waits for `pattern` on the console after the previous match."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                m = rx.search(self._text, self._pos)
                if m:
                    self._pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    why = "the guest stopped" if self._eof else f"{timeout:.0f} s passed"
                    raise VmError(f"{why} before {pattern!r} appeared on the console "
                                  f"(log: {self.console_log})")
                self._cv.wait(left)

    def send(self, line: str) -> None:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait(self, timeout: float) -> int:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise VmError(f"qemu still running {timeout:.0f} s after the scenario ended")
        self._reader.join(timeout=5)
        return rc


# --------------------------------------------------------------------------
# What the guest reports


def sections(console: str) -> dict[str, str]:
    """The guest prints each result file between @@BEGIN NAME and @@END NAME."""
    out: dict[str, str] = {}
    for m in re.finditer(r"^@@BEGIN (\S+)\n(.*?)^@@END \1$", console, re.M | re.S):
        out[m.group(1)] = m.group(2)
    return out


def statuses(console: str) -> dict[str, int]:
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"^@@RC (\S+) (-?\d+)$", console, re.M)}
