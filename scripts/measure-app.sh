#!/usr/bin/env bash
# Figures of the service on the virtual camera at 60 fps with one viewer:
# resident memory against the goal (the twelve buffers plus 24 MiB), CPU per
# captured frame against the camera alone (the same virtual camera captured
# with nothing done to its frames, measured in the same run), and the frame
# rate the viewer receives against the capture rate.
#
#   scripts/measure-app.sh [SECONDS]     (default 20; TAVREL_BUILD_DIR as for run.sh)
. "$(dirname "$0")/lib.sh"
strict_mode measure-app.sh
cd "$(dirname "$0")/.."
secs=${1:-20}

scripts/deps.sh build
dir=${TAVREL_BUILD_DIR:-build/default}
dir=$(realpath -m "$dir")  # absolute: the preload path must not depend on the cwd
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tavrel tavrel_vcam vcam_capture_baseline >/dev/null

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  exec 3<&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# CPU time of every thread of a process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }
count() { grep -ac "$1" "$2" || true; }

echo "Camera alone: ${secs} s of capture ..."
base=$("$dir/bench/app/vcam_capture_baseline" "$secs" 2>/dev/null)
eval "b_$(echo "$base" | sed 's/ / b_/g')"   # b_frames b_seconds b_cpu_ms b_rss_kib

echo "Service: tavrel on the virtual camera, one viewer, ${secs} s ..."
TAVREL_STREAM_PORT=0 LD_PRELOAD="$dir/vcam/camera/libtavrel_vcam.so" \
  "$dir/apps/tavrel/tavrel" >"$tmp/out" 2>"$tmp/err" &
pid=$!
port=$(serving_port "$tmp/err" "$pid" 30) || { echo "the stream did not start"; cat "$tmp/err"; exit 1; }

# The viewer: a plain HTTP client on loopback that keeps every part it gets.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
cat <&3 >"$tmp/mjpg" &
sleep 2  # the viewer attached and the pipeline steady

c0=$(cpu_ns "$pid"); f0=$(count '^Buf: ' "$tmp/out"); v0=$(count '^X-Frame-Sequence' "$tmp/mjpg")
t0=$(date +%s.%N)
rss_max=0
end=$(awk -v t="$t0" -v s="$secs" 'BEGIN { printf "%.3f", t + s }')
while awk -v e="$end" -v n="$(date +%s.%N)" 'BEGIN { exit !(n < e) }'; do
  r=$(rss_kib "$pid"); [ "$r" -gt "$rss_max" ] && rss_max=$r
  sleep 0.25
done
c1=$(cpu_ns "$pid"); f1=$(count '^Buf: ' "$tmp/out"); v1=$(count '^X-Frame-Sequence' "$tmp/mjpg")
t1=$(date +%s.%N)
hwm=$(awk '/^VmHWM:/ { print $2 }' /proc/"$pid"/status)

kill -INT "$pid"
wait "$pid"
pid=""
exec 3<&-

awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v f0="$f0" -v f1="$f1" \
    -v v0="$v0" -v v1="$v1" -v rss="$rss_max" -v hwm="$hwm" \
    -v bf="$b_frames" -v bs="$b_seconds" -v bc="$b_cpu_ms" -v brss="$b_rss_kib" 'BEGIN {
  t = t1 - t0; frames = f1 - f0
  goal = (12 * 1024000) / 1048576 + 24
  cpu = (c1 - c0) / 1e6 / frames; bcpu = bc / bf
  printf "\n"
  printf "resident memory  %6.1f MiB steady (peak %.1f MiB); goal %.1f MiB (12 buffers + 24 MiB): %.2f of the goal\n", rss / 1024, hwm / 1024, goal, rss / 1024 / goal
  printf "                 camera alone %.1f MiB (its 12 buffers included)\n", brss / 1024
  printf "CPU per frame    %6.3f ms (service, camera included); camera alone %.3f ms: %.1fx the camera alone\n", cpu, bcpu, cpu / bcpu
  printf "                 service above the camera: %.3f ms per frame, %.1f%% of one core at the capture rate\n", cpu - bcpu, (cpu - bcpu) * frames / t / 10
  printf "frame rate       captured %.2f fps; the viewer received %.2f fps: %.3f of the capture rate\n", frames / t, (v1 - v0) / t, (v1 - v0) / frames
}'
grep '^Captured ' "$tmp/out"
