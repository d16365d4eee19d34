#!/usr/bin/env bash
# v4l2-compliance on the preloaded virtual camera, one mode per run:
#   compliance.sh LIBRARY -s    the streaming tests, frames paced by the clock
#   compliance.sh LIBRARY -f    every format and size streamed, frames as
#                               fast as buffers come (the rate is not judged)
#   compliance.sh LIBRARY -w    the streaming tests through libv4l2
# Fails on any failed test, or when no summary is printed (a crash, a hang cut
# short by the ctest timeout). Exit 77 (skipped) without v4l2-compliance.
set -uo pipefail
lib=$1 mode=$2
command -v v4l2-compliance >/dev/null || { echo "v4l2-compliance not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TAVREL_VCAM_STATE=$tmp/state  # a device of its own
unset TAVREL_VCAM_FAULTS TAVREL_VCAM_ABSENT TAVREL_VCAM_DELAY TAVREL_VCAM_PATH
[ "$mode" = -f ] && export TAVREL_VCAM_FPS=0
args=("$mode")
[ "$mode" = -w ] && args=(-s -w)

LD_PRELOAD=$lib v4l2-compliance -d /dev/video0 "${args[@]}" >"$tmp/out" 2>&1
rc=$?
# Progress lines end in carriage returns; the failures and the summary do not.
tr '\r' '\n' <"$tmp/out" | grep -E 'fail:|warn:|FAIL|^Total'
summary=$(grep -E '^Total for .*Failed: [0-9]+' "$tmp/out")
if [ -z "$summary" ]; then
    echo "no summary from v4l2-compliance (exit $rc)"
    tail -n 20 "$tmp/out"
    exit 1
fi
failed=$(sed -E 's/.*Failed: ([0-9]+).*/\1/' <<<"$summary")
[ "$failed" -eq 0 ] || { echo "$failed failed"; exit 1; }
