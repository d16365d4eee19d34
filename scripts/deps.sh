#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those
# that are missing. Usage: scripts/deps.sh [group...]   (groups: build test bench vm cross package webrtc)
. "$(dirname "$0")/lib.sh"
strict_mode deps.sh
cd "$(dirname "$0")/.."

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    build) pkgs+=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                  libopencv-core-dev libopencv-imgproc-dev libx11-dev libboost-dev libturbojpeg0-dev nlohmann-json3-dev
                  libssl-dev openssl)
           # ---- The stream library's H.264 output: libavcodec's encoders (libx264 among them).
           pkgs+=(libavcodec-dev libavutil-dev) ;;
    # clang and its runtime: the stream server's fuzz target (scripts/fuzz.sh); the V4L2
    # programs the virtual camera is tried with (tests/vcam); ip for the network namespace of
    # the controls' access test (tests/app).
    test)  pkgs+=(curl chromium imagemagick python3 clang-format flake8 tidy eslint clang-14 libclang-rt-14-dev
                  iproute2 v4l-utils gstreamer1.0-tools gstreamer1.0-plugins-good ffmpeg python3-opencv ustreamer
                  libv4l-dev motion streamer vlc-bin vlc-plugin-base janus)
           # The page's browser test runs on node; a machine with its own node and npm keeps them.
           command -v npm >/dev/null || pkgs+=(nodejs npm) ;;
    # The WebRTC bench: the gateway and the viewers' browser in namespaces of its own.
    bench) pkgs+=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ustreamer libjpeg62-turbo-dev
                  janus chromium iproute2) ;;
    # The WebRTC gateway the page's low-bandwidth view plays through (scripts/run.sh --webrtc).
    webrtc) pkgs+=(janus iproute2) ;;
    vm)    pkgs+=(qemu-system-x86 busybox-static cpio kmod python3) ;;
    # The AArch64 cross build: Debian's cross compiler, user-mode emulation
    # for its tests, the arm64 multiarch -dev packages it links against, and
    # the AArch64 machine emulator for its VM test.
    cross) pkgs+=(g++-aarch64-linux-gnu qemu-user-static qemu-system-arm
                  libgtest-dev:arm64 libgmock-dev:arm64 libopencv-core-dev:arm64 libopencv-imgproc-dev:arm64
                  libx11-dev:arm64 libboost-dev:arm64 libturbojpeg0-dev:arm64 nlohmann-json3-dev
                  libssl-dev:arm64)
           # ---- The H.264 output's libavcodec, for arm64 (co-installs with the host's).
           pkgs+=(libavcodec-dev:arm64 libavutil-dev:arm64) ;;
    # The packages' test: building them (dpkg-shlibdeps), checking them, a
    # clean root to install them into, and fetching and decoding a snapshot.
    package) pkgs+=(dpkg-dev lintian debootstrap systemd curl imagemagick iproute2 qemu-user-static) ;;
    *) echo "deps.sh: unknown group $g" >&2; exit 2 ;;
  esac
done

missing=()
# An unqualified name means the host's architecture (or arch: all), so an
# arm64 copy installed by the cross group does not count for the native build.
native=$(dpkg --print-architecture)
for p in "${pkgs[@]}"; do
  want=$native; [[ $p == *:* ]] && want=${p#*:}
  if ! dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null | grep -Eq "^($want|all) install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing: ${missing[*]}"
case " ${missing[*]}" in *:arm64*) $SUDO dpkg --add-architecture arm64 ;; esac
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
