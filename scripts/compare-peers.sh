#!/usr/bin/env bash
# The service side by side with GStreamer and ustreamer on the same virtual
# camera, in one run: CPU per delivered part (all threads of the streamer,
# capture included) and capture -> viewer latency (the capture time is
# stamped into each frame's pixels by bench/peers/stamp_preload.cpp before
# any of them encodes it) at 1, 8, 32 and 64 viewers. GStreamer's
# single-threaded pipeline is the baseline the ratios are taken against.
#
#   scripts/compare-peers.sh [SECONDS] [VIEWER COUNTS...]   (default 5; 1 8 32 64)
#   TAVREL_BUILD_DIR as for run.sh; TAVREL_PEERS="tavrel gstreamer ustreamer" to choose;
#   TAVREL_ROUNDS=N (default 3): the peers take turns N times, each figure is the median.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
shift || true
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1 8 32 64)
peers=(${TAVREL_PEERS:-gstreamer ustreamer tavrel})

scripts/deps.sh build bench
dir=$(realpath -m "${TAVREL_BUILD_DIR:-build/default}")
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tavrel tavrel_vcam tavrel_stamp peer_viewers >/dev/null

tmp=$(mktemp -d)
pid=""
stop_peer() {
  if [ -n "$pid" ]; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop_peer; rm -rf "$tmp"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
preload="$dir/bench/peers/libtavrel_stamp.so:$dir/vcam/camera/libtavrel_vcam.so"
# A device of this run's own: no setting left by another program (a rate
# asked for by S_PARM, a gain) carries over between the peers.
export TAVREL_VCAM_STATE=$tmp/vcam.state

start_peer() {  # name port -> sets pid, path, raw
  local name=$1 port=$2
  raw=""; path=/stream.mjpg
  case "$name" in
    tavrel)
      # Every viewer comes from 127.0.0.1, which would otherwise be one client at its share.
      TAVREL_VIRTUAL=1 TAVREL_STREAM_PORT=$port TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS=256 \
        LD_PRELOAD=$preload \
        "$dir/apps/tavrel/tavrel" >/dev/null 2>"$tmp/$name.err" &
      ;;
    gstreamer)
      raw=--raw
      LD_PRELOAD=$preload gst-launch-1.0 -q v4l2src device=/dev/video0 io-mode=mmap \
        ! video/x-raw,format=GRAY8,width=1280,height=800 ! jpegenc quality=80 \
        ! multipartmux ! tcpserversink host=127.0.0.1 port="$port" sync=false \
        >/dev/null 2>"$tmp/$name.err" &
      ;;
    ustreamer)
      path=/stream
      LD_PRELOAD=$preload ustreamer --device /dev/video0 --format YUYV --resolution 1280x800 \
        --quality 80 --host 127.0.0.1 --port "$port" >/dev/null 2>"$tmp/$name.err" &
      ;;
  esac
  pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:"; sed 's/^/  /' "$tmp/$name.err" | tail -5
  pid=""
  return 1
}

rounds=${TAVREL_ROUNDS:-3}
declare -A cpu lat99 lat50 fps
# The median of the values after the key, which are separated by spaces.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
for round in $(seq "$rounds"); do
 for n in "${counts[@]}"; do
  for peer in "${peers[@]}"; do
    port=$(free_port)
    start_peer "$peer" "$port" || continue
    sleep 1  # camera streaming, encoder warm
    line=$("$dir/bench/peers/peer_viewers" --port "$port" --path "$path" $raw --viewers "$n" \
             --seconds "$secs" --warmup 1.5 --pid "$pid" || true)
    stop_peer
    echo "round $round, $peer: $line"
    for kv in $line; do
      case "$kv" in
        cpu_us_per_part=*) cpu[$peer,$n]+=" ${kv#*=}" ;;
        latency_p50_ms=*) lat50[$peer,$n]+=" ${kv#*=}" ;;
        latency_p99_ms=*) lat99[$peer,$n]+=" ${kv#*=}" ;;
        fps_per_viewer=*) fps[$peer,$n]+=" ${kv#*=}" ;;
      esac
    done
  done
 done
done
for key in "${!cpu[@]}"; do
  cpu[$key]=$(echo "${cpu[$key]}" | median)
  lat50[$key]=$(echo "${lat50[$key]}" | median)
  lat99[$key]=$(echo "${lat99[$key]}" | median)
  fps[$key]=$(echo "${fps[$key]}" | median)
done

echo
echo "Medians of $rounds rounds, $secs s each:"
printf '%-8s %-10s %12s %10s %14s %10s\n' viewers peer "CPU/part µs" "vs gst" "latency p50/p99" "fps/viewer"
for n in "${counts[@]}"; do
  base=${cpu[gstreamer,$n]:-}
  for peer in "${peers[@]}"; do
    c=${cpu[$peer,$n]:-}
    [ -n "$c" ] || { printf '%-8s %-10s %12s\n' "$n" "$peer" "n/a"; continue; }
    ratio=n/a
    [ -n "$base" ] && ratio=$(awk -v a="$c" -v b="$base" 'BEGIN { printf "%.2fx", a / b }')
    printf '%-8s %-10s %12s %10s %7s/%-7s %10s\n' "$n" "$peer" "$c" "$ratio" \
      "${lat50[$peer,$n]}" "${lat99[$peer,$n]}" "${fps[$peer,$n]}"
  done
done
