#!/usr/bin/env bash
# The page's WebRTC view end to end. Usage: webrtc.sh TAVREL VCAM_LIBRARY WORK_DIR
# Janus from Debian with the shipped mountpoint and the service on the virtual camera sending
# H.264 to it in one network namespace, Debian's Chromium (puppeteer-core) in another, joined by
# a veth pair (webrtc_rig.sh). As root; exits 77 (skipped) where that cannot be.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SERVICE=$1
VCAM=$2
work=$3
bitrate=2000000

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh test" >&2; exit 1; }
done
source "$here/npm.sh"
source "$here/webrtc_rig.sh"
rig_check
run=$(mktemp -d "${TMPDIR:-/tmp}/webrtc-test.XXXXXX")
trap 'rig_down; rm -rf "$run"' EXIT
rig_up "$run"
# Here, outside the namespaces, which have no way out to the registry.
npm_install "$work"
rig_janus
janus_pid=${rig_pids[-1]}
rig_service TAVREL_H264_BITRATE=$bitrate
mkdir -p "$work/artefacts"
status=0
rig_view node "$here/webrtc_test.cjs" "$npm_dir" "$work/artefacts" "$rig_stream" "$bitrate" "$janus_pid" ||
  status=$?
if [ "$status" != 0 ]; then
  echo "--- Janus's log (end)"; tail -n 20 "$run/janus.log"
  echo "--- the service's log, lines that are not per frame (end)"
  grep -v -e '^Buf' -e '^Process Frame' -e '^Have Frame' -e '^Discarding' "$run/service.log" | tail -n 20
fi
exit "$status"
