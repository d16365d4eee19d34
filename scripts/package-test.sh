#!/usr/bin/env bash
# The packages, end to end: builds the Debian packages (amd64 and the arm64
# cross build), checks them with lintian, installs the amd64 ones into a
# clean Debian root with apt (dependencies resolved from the mirror), runs
# the installed service there on the installed virtual camera, builds the
# example consumer against the installed -dev package (and against a
# temporary prefix), and runs the arm64 service and the example cross-built
# against the arm64 packages under qemu-aarch64-static.
# Called by scripts/test.sh; needs root (debootstrap, chroot, mounts).
#
# The root tree is cached in build/pkgroot-cache/ (its downloads too);
# delete that folder to start from a fresh debootstrap.
. "$(dirname "$0")/lib.sh"
strict_mode package-test.sh
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
# The runs on this machine get a virtual camera of their own, so whatever
# else uses the shared one (a demo, another run) neither blocks nor sets them.
export TAVREL_VCAM_STATE=private

# Probe: run one service start and check it from inside a network namespace
# of its own, so the stream (which listens on every address) is only ever
# reachable on loopback. Usage: package-test.sh probe LOG COMMAND...
# PROBE_CREDENTIALS=user:password: the stream must ask for them (401
# without); PROBE_REFUSED=1: it must refuse every request (503) because its
# credentials file cannot be read.
if [ "${1:-}" = probe ]; then
    log=$2
    shift 2
    ip link set lo up
    "$@" >"$log" 2>&1 &
    pid=$!
    trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
    # A hang guard: qemu on a busy machine starts slowly.
    port=$(serving_port "$log" "$pid" 60) ||
        { cat "$log"; echo "package-test: the stream did not start" >&2; exit 1; }
    sleep 1
    url=http://127.0.0.1:$port/snapshot.jpg
    status() { curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "$@" "$url"; }
    auth=()
    if [ -n "${PROBE_CREDENTIALS:-}" ]; then
        code=$(status)
        [ "$code" = 401 ] || { echo "package-test: a snapshot without credentials got $code" >&2; exit 1; }
        auth=(-u "$PROBE_CREDENTIALS")
    fi
    if [ -n "${PROBE_REFUSED:-}" ]; then
        code=$(status -u viewer:package-test)
        [ "$code" = 503 ] || { echo "package-test: unusable credentials, a snapshot got $code" >&2; exit 1; }
        grep -q '^stream: cannot use TAVREL_STREAM_CREDENTIALS_FILE=.* (permission denied)' "$log" ||
            { cat "$log"; echo "package-test: no line naming the unreadable credentials" >&2; exit 1; }
        size="refused (503)"
    else
        curl -fsS --max-time 20 "${auth[@]}" -o "$log.jpg" "$url"
        size=$(identify -format '%wx%h' "$log.jpg")
        [ "$size" = 1280x800 ] || { echo "package-test: snapshot is $size" >&2; exit 1; }
    fi
    sleep 2
    kill -INT "$pid"
    rc=0
    timeout 30 tail --pid="$pid" -f /dev/null || rc=$?
    wait "$pid" || { echo "package-test: exit status $? after SIGINT" >&2; exit 1; }
    [ "$rc" = 0 ] || { echo "package-test: no exit after SIGINT" >&2; exit 1; }
    report=$(grep -E '^Captured [1-9][0-9]* Frames in .* seconds -- .* fps$' "$log") ||
        { tail -5 "$log"; echo "package-test: no report line" >&2; exit 1; }
    echo "    snapshot $size; $report"
    exit 0
fi

jobs=$(nproc)
out=build/package
cache=build/pkgroot-cache
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror apt is configured with here, in either format: deb822
# ("URIs: URL" in sources.list.d/*.sources, Debian 12's default) or the
# classic one-line "deb [options] URL suite ..." (sources.list and
# sources.list.d/*.list, kept by systems upgraded from older releases).
apt_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue  # a glob that matched nothing stays as written
        awk '$1 == "URIs:" { print $2; found = 1; exit }
             $1 == "deb" {
                 for (i = 2; i <= NF; i++) {
                     if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; continue }
                     print $i; found = 1; exit
                 }
             }
             END { exit !found }' "$f" && return 0
    done
    return 1
}
mirror=$(apt_mirror) ||
    { echo "package-test: no apt mirror in /etc/apt/sources.list or sources.list.d/" >&2; exit 1; }
t0=$SECONDS
step() { echo "--- $* ($((SECONDS - t0)) s)"; }

step "packages: amd64 and arm64"
# Debian's hardening flags for the architecture (without -g: the -dev
# package's archives would carry their debug information).
buildflags() {
    DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g \
        DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get "$2"
}
build() {
    local dir=$1 arch=$2
    shift 2
    mkdir -p "$dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF \
        -DCMAKE_C_FLAGS="$(buildflags "$arch" CPPFLAGS) $(buildflags "$arch" CFLAGS)" \
        -DCMAKE_CXX_FLAGS="$(buildflags "$arch" CPPFLAGS) $(buildflags "$arch" CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(buildflags "$arch" LDFLAGS)" \
        -DCMAKE_SHARED_LINKER_FLAGS="$(buildflags "$arch" LDFLAGS)" \
        "$@" >"$dir/configure.log" 2>&1 ||
        { tail -20 "$dir/configure.log"; exit 1; }
    cmake --build "$dir" -j "$jobs" >/dev/null
    rm -rf "$dir/packages"
    (cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { tail -20 "$dir/cpack.log"; exit 1; }
}
build "$out/amd64" amd64
build "$out/arm64" arm64 --toolchain cmake/toolchain-aarch64.cmake
debs_amd64=("$out"/amd64/packages/*.deb)
debs_arm64=("$out"/arm64/packages/*.deb)
for d in "${debs_amd64[@]}" "${debs_arm64[@]}"; do
    echo "    $(basename "$d"): $(dpkg-deb -f "$d" Depends)"
done

step "lintian"
# No error may remain; the warnings kept are explained in packaging/README.md.
lintian --fail-on error "${debs_amd64[@]}" "${debs_arm64[@]}" | sed 's/^/    /'

# The clean root: a minbase tree plus the tools a consumer builds with and
# systemd (for systemd-analyze); our packages' own dependencies are not in it.
base=$cache/base-$suite
if [ ! -e "$base/.complete" ]; then
    step "debootstrap $suite from $mirror (first run only)"
    rm -rf "$base"
    mkdir -p "$cache"
    debootstrap --variant=minbase --include=systemd,g++,cmake,ninja-build,pkg-config \
        "$suite" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$cache/debootstrap.log"; exit 1; }
    rm -f "$base"/etc/apt/sources.list
    cp -a /etc/apt/sources.list* "$base"/etc/apt/ 2>/dev/null || true
    # The lists are fetched at each install; the downloads are kept here.
    rm -rf "$base"/var/cache/apt/archives/*.deb
    touch "$base/.complete"
fi

root=$cache/run
mounts=()
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mnt() {  # mnt TARGET MOUNT-ARGS...
    mount "${@:2}" "$1"
    mounts+=("$1")
}

step "clean root: copy of the cached tree, apt-get install ./*.deb"
rm -rf "$root"
cp -a "$base" "$root"
mkdir -p "$cache/archives/partial"
mnt "$root/proc" -t proc proc
mnt "$root/dev" --bind /dev
mnt "$root/dev/pts" --bind /dev/pts
mnt "$root/dev/shm" -t tmpfs tmpfs
mnt "$root/var/cache/apt/archives" --bind "$cache/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs"
cp "${debs_amd64[@]}" "$root/tmp/debs/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get update -qq
in_root sh -c 'cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./*.deb' \
    >"$cache/install.log" 2>&1 || { tail -20 "$cache/install.log"; exit 1; }
grep -E '^(Unpacking|Setting up) ' "$cache/install.log" | sed 's/^/    /' | head -40
in_root dpkg -s tavrel tavrel-dev >/dev/null

step "the installed unit: systemd-analyze verify"
# --man=no: the root has no man-db; lintian checks the page.
in_root systemd-analyze verify --man=no tavrel.service

step "the installed service on the installed virtual camera (through the unit's launcher)"
unshare --net "$0" probe "$root/tmp/tavrel.log" \
    chroot "$root" env -i PATH=/usr/bin:/bin TAVREL_VIRTUAL=1 TAVREL_STREAM_PORT=0 \
    /usr/libexec/tavrel/tavrel-service

# Without a camera the launcher gives up after its bound, for the unit to retry.
if in_root env TAVREL_WAIT_CAMERA=1 /usr/libexec/tavrel/tavrel-service 2>"$root/tmp/wait.log"; then
    echo "package-test: the launcher started without a camera" >&2
    exit 1
fi
grep -q "no /dev/video0 after 1 s" "$root/tmp/wait.log"

step "the stream's credentials: the unit's LoadCredential= through \$CREDENTIALS_DIRECTORY"
# systemd does not run as the service manager in this root: the drop-in is
# verified, and the launcher is run the way the unit would run it, as an
# unprivileged user with the directory systemd would make (the copy owned
# by that user, mode 0400).
install -d -m 0700 "$root/etc/tavrel"
(umask 077 && echo viewer:package-test >"$root/etc/tavrel/stream-credentials")
mkdir -p "$root/etc/systemd/system/tavrel.service.d"
printf '[Service]\nLoadCredential=stream-credentials:/etc/tavrel/stream-credentials\n' \
    >"$root/etc/systemd/system/tavrel.service.d/credentials.conf"
in_root systemd-analyze verify --man=no tavrel.service
user=61234  # a dynamic user's uid range
creds=/run/credentials/tavrel.service
install -d -m 0500 -o "$user" -g "$user" "$root$creds"
install -m 0400 -o "$user" -g "$user" "$root/etc/tavrel/stream-credentials" "$root$creds/stream-credentials"
as_unit() {  # as_unit LOG VARIABLE=VALUE...: the launcher as the unit's user
    local log=$1
    shift
    unshare --net "$0" probe "$log" chroot --userspec="$user:$user" "$root" \
        env -i PATH=/usr/bin:/bin TAVREL_VIRTUAL=1 TAVREL_VCAM_STATE=private TAVREL_STREAM_PORT=0 \
        "$@" /usr/libexec/tavrel/tavrel-service
}
PROBE_CREDENTIALS=viewer:package-test as_unit "$root/tmp/tavrel-credentials.log" \
    CREDENTIALS_DIRECTORY="$creds"
# The root-owned file itself is out of that user's reach: refused, never open.
PROBE_REFUSED=1 as_unit "$root/tmp/tavrel-unreadable.log" \
    TAVREL_STREAM_CREDENTIALS_FILE=/etc/tavrel/stream-credentials
rm -rf "$root/etc/systemd/system/tavrel.service.d" "$root/etc/tavrel" "$root/run/credentials"

vcam=$(in_root pkg-config --variable=vcam tavrel)
check_brightness() {  # the example's output: a line a second with frames counted
    grep -Eq '^brightness: [1-9][0-9]* frames, mean [0-9.]+, histogram %:( [0-9]+){16}$' "$1" ||
        { tail -5 "$1"; echo "package-test: no figures from the example" >&2; exit 1; }
    echo "    $(grep -E '^brightness: ' "$1" | tail -1)"
}

step "the example against the installed -dev package (CMake, then pkg-config)"
rm -rf "$root/tmp/example"
cp -r examples "$root/tmp/example"
in_root sh -c 'cmake -S /tmp/example -B /tmp/example/build -G Ninja >/dev/null &&
               cmake --build /tmp/example/build >/dev/null'
in_root env LD_PRELOAD="$vcam" /tmp/example/build/brightness --seconds 2 >"$root/tmp/brightness.log" 2>&1
check_brightness "$root/tmp/brightness.log"
in_root sh -c 'cd /tmp/example && g++ -std=c++20 -o /tmp/brightness-pc brightness.cpp histogram_cpu.cpp $(pkg-config --cflags --libs tavrel)'
in_root env LD_PRELOAD="$vcam" /tmp/brightness-pc --seconds 1 \
    >"$root/tmp/brightness-pc.log" 2>&1
check_brightness "$root/tmp/brightness-pc.log"
in_root apt-get remove -y -qq --purge tavrel tavrel-dev >/dev/null
cleanup
mounts=()

step "the example against a temporary prefix"
prefix=$(mktemp -d)
trap 'cleanup; rm -rf "$prefix"' EXIT
cmake --install "$out/amd64" --prefix "$prefix" >/dev/null
cmake -S examples -B "$out/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$out/example" >/dev/null
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
LD_PRELOAD="$prefix/lib/$multiarch/tavrel/libtavrel_vcam.so" "$out/example/brightness" --seconds 2 \
    >"$out/brightness.log" 2>&1
check_brightness "$out/brightness.log"

step "the arm64 packages: the service under qemu-aarch64-static, the example cross-built against them"
arm=$out/arm64/unpacked
rm -rf "$arm"
for d in "${debs_arm64[@]}"; do dpkg-deb -x "$d" "$arm"; done
arm_vcam=$PWD/$arm/usr/lib/aarch64-linux-gnu/tavrel/libtavrel_vcam.so
unshare --net "$0" probe "$out/arm64/tavrel.log" \
    qemu-aarch64-static -L / -E LD_PRELOAD="$arm_vcam" -E TAVREL_STREAM_PORT=0 "$arm/usr/bin/tavrel"
cmake -S examples -B "$out/arm64/example" -G Ninja --toolchain "$PWD/cmake/toolchain-aarch64.cmake" \
    -DCMAKE_PREFIX_PATH="$PWD/$arm/usr" >/dev/null
cmake --build "$out/arm64/example" >/dev/null
qemu-aarch64-static -L / -E LD_PRELOAD="$arm_vcam" "$out/arm64/example/brightness" --seconds 2 \
    >"$out/arm64/brightness.log" 2>&1
check_brightness "$out/arm64/brightness.log"

step "packages passed"
