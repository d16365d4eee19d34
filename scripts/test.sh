#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the normal, ASan+UBSan and
# TSan builds, plus the board variant with the real CUDA runtime (build only)
# and the AArch64 cross build with its tests under user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build test cross vm
jobs=$(nproc)

# Layout and lint first: quick, and known before the long stages. A finding
# fails the run at the end, so the tests still report in the same run.
echo "=== format: clang-format and flake8 (scripts/format.sh)"
format_status=0
scripts/format.sh || format_status=$?

for preset in default asan tsan; do
  echo "=== $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== aarch64: cross build, tests under qemu-aarch64-static"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"
ctest --preset aarch64 -j "$jobs"

echo "=== cuda: board variant, configure and build (no GPU here to run it)"
cmake --preset cuda >/dev/null
cmake --build --preset cuda -j "$jobs"

if [ "$format_status" -ne 0 ]; then
  echo "Every build and test stage passed, but the format check failed (scripts/format.sh)."
  exit 1
fi
echo "All test stages passed."
