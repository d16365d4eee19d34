#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those
# that are missing. Usage: scripts/deps.sh [group...]   (groups: build test bench vm)
set -euo pipefail
cd "$(dirname "$0")/.."

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    build) pkgs+=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                  libopencv-core-dev libx11-dev libboost-dev libturbojpeg0-dev nlohmann-json3-dev) ;;
    test)  pkgs+=(curl chromium imagemagick python3) ;;
    bench) pkgs+=(ffmpeg) ;;
    vm)    pkgs+=(qemu-system-x86 busybox-static cpio kmod) ;;
    *) echo "deps.sh: unknown group $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
