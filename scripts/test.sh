#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the normal, ASan+UBSan and
# TSan builds, plus the board variant with the real CUDA runtime (build only)
# and the AArch64 cross build with its tests under user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build test cross vm
jobs=$(nproc)

for preset in default asan tsan; do
  echo "=== $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzz: the stream server's request path, a bounded number of inputs"
scripts/fuzz.sh

echo "=== aarch64: cross build, tests under qemu-aarch64-static"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"
ctest --preset aarch64 -j "$jobs"

echo "=== cuda: board variant, configure and build (no GPU here to run it)"
cmake --preset cuda >/dev/null
cmake --build --preset cuda -j "$jobs"

echo "All test stages passed."
