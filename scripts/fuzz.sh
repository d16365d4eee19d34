#!/usr/bin/env bash
# Builds the stream server's fuzz targets with clang (libFuzzer, ASan, UBSan): the request path
# and the H.264 output's RTCP parser, and runs each for a bounded number of inputs from its
# committed corpus; builds the server library with clang as well, which checks its thread
# annotations.
#   scripts/fuzz.sh [runs]     (default 50000; the build is build/fuzz)
# A crash leaves its input in build/fuzz/crash-* (rtcp-crash-*): add it to
# tests/stream/fuzz/corpus/ (rtcp_corpus/) with the fix, so that every build replays it from
# then on.
. "$(dirname "$0")/lib.sh"
strict_mode fuzz.sh
cd "$(dirname "$0")/.."

runs=${1:-50000}
dir=build/fuzz
cxx=$(command -v clang++-14 || command -v clang++)
cc=$(command -v clang-14 || command -v clang)
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTAVREL_FUZZ=ON -DTAVREL_BUILD_BENCH=OFF >/dev/null
# The server library too: under clang its thread annotations are checked, a breach an error
# (-Werror=thread-safety).
cmake --build "$dir" --target stream_fuzz stream_rtcp_fuzz tavrel_cameraserver -j "$(nproc)"

# New inputs go to a scratch folder; the committed corpus is only read.
work="$dir/stream-corpus"
mkdir -p "$work"
"$dir/tests/stream/stream_fuzz" -runs="$runs" -max_total_time=120 -max_len=20000 \
  -artifact_prefix="$dir/crash-" -print_final_stats=1 \
  "$work" tests/stream/fuzz/corpus 2>&1 | tail -n 12

work="$dir/stream-rtcp-corpus"
mkdir -p "$work"
"$dir/tests/stream/stream_rtcp_fuzz" -runs="$runs" -max_total_time=60 -max_len=2000 \
  -artifact_prefix="$dir/rtcp-crash-" -print_final_stats=1 \
  "$work" tests/stream/fuzz/rtcp_corpus 2>&1 | tail -n 12
