#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the normal, ASan+UBSan and
# TSan builds, plus the board variant with the real CUDA runtime (build only,
# where the CUDA toolkit is installed), the AArch64 cross build with its tests
# under user-mode emulation, and the Debian packages (scripts/package-test.sh).
. "$(dirname "$0")/lib.sh"
strict_mode test.sh
cd "$(dirname "$0")/.."

scripts/deps.sh build test cross vm package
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

echo "=== fuzz: the stream server's request path, a bounded number of inputs"
scripts/fuzz.sh

echo "=== aarch64: cross build, tests under qemu-aarch64-static"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"
ctest --preset aarch64 -j "$jobs"

echo "=== packages: build, lintian, install into a clean root, run; arm64 under qemu"
scripts/package-test.sh

# The cuda preset looks for the toolkit there (CUDAToolkit_ROOT).
if [ -x /usr/local/cuda/bin/nvcc ]; then
  echo "=== cuda: board variant, configure and build (no GPU here to run it)"
  cmake --preset cuda >/dev/null
  cmake --build --preset cuda -j "$jobs"
  # The example's GPU path, against that build installed (compiled, not run).
  prefix=$(mktemp -d)
  cmake --install build/cuda --prefix "$prefix" >/dev/null
  cmake -S examples -B build/cuda-example -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DCUDAToolkit_ROOT=/usr/local/cuda -DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc >/dev/null
  cmake --build build/cuda-example
  rm -rf "$prefix"
else
  echo "=== cuda: SKIPPED, no CUDA toolkit at /usr/local/cuda (no nvcc); install NVIDIA's toolkit there and run scripts/test.sh again to check the board variant"
fi

if [ "$format_status" -ne 0 ]; then
  echo "Every build and test stage passed, but the format check failed (scripts/format.sh)."
  exit 1
fi
echo "All test stages passed."
