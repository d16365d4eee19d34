#!/usr/bin/env bash
# The page's WebRTC view measured: capture -> displayed latency p50/p99 and the received bitrate
# against its setting, at 1 and 5 viewers (each a Chromium of its own), with the service's and
# Janus's CPU per captured frame. The rig of the WebRTC test (tests/browser/webrtc_rig.sh): Janus
# and the service on the virtual camera in one network namespace, the viewers in another. Root.
#
#   bench/webrtc/webrtc_bench.sh [SECONDS] [VIEWER COUNTS...]   (default 10; 1 5)
#   TAVREL_BUILD_DIR as for run.sh (default build/default); TAVREL_H264_BITRATE (2000000)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
secs=${1:-10}
shift || true
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1 5)
bitrate=${TAVREL_H264_BITRATE:-2000000}

scripts/deps.sh build test bench
dir=$(realpath -m "${TAVREL_BUILD_DIR:-build/default}")
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tavrel tavrel_vcam tavrel_stamp >/dev/null

source tests/browser/npm.sh
source tests/browser/webrtc_rig.sh
rig_check
run=$(mktemp -d "${TMPDIR:-/tmp}/webrtc-bench.XXXXXX")
trap 'rig_down; rm -rf "$run"' EXIT
rig_up "$run"
npm_install "$dir/bench/webrtc"
SERVICE=$dir/apps/tavrel/tavrel
VCAM=$dir/vcam/camera/libtavrel_vcam.so
# The stamp goes in before the camera's frame reaches the service.
PRELOAD=$dir/bench/peers/libtavrel_stamp.so
rig_janus
janus_pid=${rig_pids[-1]}
rig_service TAVREL_H264_BITRATE="$bitrate"
service_pid=${rig_pids[-1]}
echo "WebRTC view: ${secs} s per viewer count, H.264 at $bitrate bits/s, $(nproc) CPUs"
rig_view node "$root/bench/webrtc/webrtc_bench.cjs" "$npm_dir" "$rig_stream" "$bitrate" "$secs" \
  "$service_pid" "$janus_pid" "${counts[@]}"
