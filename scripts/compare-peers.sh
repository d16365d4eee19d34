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
#   TAVREL_ROUNDS=N (default 3): the peers take turns N times, in an order rotated each
#   round; each figure is the median of the rounds that counted.
#   TAVREL_PEER_CPUS (default 2,3) and TAVREL_VIEWER_CPUS (default 4,5): the cores every
#   peer and the viewers are pinned to (taskset).
# A round counts only when every viewer got every frame captured in its window
# (the stamp preload counts them) with a stamp; a peer that fails is stopped
# and its round dropped, and both are reported. Each peer has a virtual
# device of its own. Our server picks its own port (TAVREL_STREAM_PORT=0) and
# names it; the others get one from below the kernel's ephemeral range, and
# another if they fail to start on it.
. "$(dirname "$0")/lib.sh"
strict_mode compare-peers.sh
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

peer_cpus=${TAVREL_PEER_CPUS:-2,3}
viewer_cpus=${TAVREL_VIEWER_CPUS:-4,5}
preload="$dir/bench/peers/libtavrel_stamp.so:$dir/vcam/camera/libtavrel_vcam.so"
read -r eph_low _ </proc/sys/net/ipv4/ip_local_port_range
# A port for a peer that needs a number: below the ephemeral range, so that
# no viewer's own port can take it meanwhile, and free now.
pick_port() {
  local p
  for _ in $(seq 50); do
    p=$((eph_low - 10000 + RANDOM % 9000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return 0; }
  done
  return 1
}

start_once() {  # name port -> sets pid, path, raw, port; 0 when it serves
  local name=$1
  port=$2
  raw=""; path=/stream.mjpg
  # A device of its own: nothing another peer set or holds carries over.
  export TAVREL_VCAM_STATE=$tmp/$name.state
  # The stamp preload counts the frames it dequeues there.
  export TAVREL_STAMP_COUNTER=$tmp/$name.frames
  : >"$tmp/$name.err"
  case "$name" in
    tavrel)
      port=0
      # Every viewer comes from 127.0.0.1, which would otherwise be one client at its share.
      TAVREL_VIRTUAL=1 TAVREL_STREAM_PORT=0 TAVREL_STREAM_BIND=127.0.0.1 \
        TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS=256 LD_PRELOAD=$preload \
        taskset -c "$peer_cpus" "$dir/apps/tavrel/tavrel" >/dev/null 2>"$tmp/$name.err" &
      ;;
    gstreamer)
      raw=--raw
      LD_PRELOAD=$preload taskset -c "$peer_cpus" gst-launch-1.0 -q v4l2src device=/dev/video0 io-mode=mmap \
        ! video/x-raw,format=GRAY8,width=1280,height=800 ! jpegenc quality=80 \
        ! multipartmux ! tcpserversink host=127.0.0.1 port="$port" sync=false \
        >/dev/null 2>"$tmp/$name.err" &
      ;;
    ustreamer)
      path=/stream
      LD_PRELOAD=$preload taskset -c "$peer_cpus" ustreamer --device /dev/video0 --format YUYV \
        --resolution 1280x800 --quality 80 --host 127.0.0.1 --port "$port" \
        >/dev/null 2>"$tmp/$name.err" &
      ;;
  esac
  pid=$!
  for _ in $(seq 100); do
    if [ "$name" = tavrel ] && [ "$port" = 0 ]; then
      port=$(serving_port "$tmp/$name.err" "$pid" 0) || port=0
    fi
    if [ "$port" != 0 ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start on port $port:"; sed 's/^/  /' "$tmp/$name.err" | tail -5
  stop_peer  # whatever it holds (the device, a port) goes with it
  return 1
}

start_peer() {  # name -> as start_once, a few ports tried
  local name=$1 try p
  for try in 1 2 3; do
    p=$(pick_port) || return 1
    start_once "$name" "$p" && return 0
    [ "$name" = tavrel ] && return 1  # its port is its own choice: a failure is not the port's
  done
  return 1
}

rounds=${TAVREL_ROUNDS:-3}
declare -A cpu lat99 lat50 fps dropped
# The median of the values after the key, which are separated by spaces.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
for round in $(seq "$rounds"); do
 # Each round the order of the peers turns by one: none always runs first.
 order=()
 for i in "${!peers[@]}"; do order+=("${peers[$(((i + round - 1) % ${#peers[@]}))]}"); done
 for n in "${counts[@]}"; do
  for peer in "${order[@]}"; do
    if ! start_peer "$peer"; then
      echo "round $round, $peer, $n viewers: dropped (the peer did not start)"
      dropped[$peer,$n]+=" $round"
      continue
    fi
    sleep 1  # camera streaming, encoder warm
    line=$(taskset -c "$viewer_cpus" "$dir/bench/peers/peer_viewers" \
             --port "$port" --path "$path" $raw --viewers "$n" --seconds "$secs" --warmup 1.5 \
             --pid "$pid" --counter "$TAVREL_STAMP_COUNTER" 2>&1 | tail -1 || true)
    alive=1; kill -0 "$pid" 2>/dev/null || alive=0
    stop_peer
    case "$line" in
      *round=ok*)
        if [ "$alive" = 0 ]; then
          echo "round $round, $peer, $n viewers: dropped (the peer died during the run)"
          dropped[$peer,$n]+=" $round"
          continue
        fi
        echo "round $round, $peer: $line" ;;
      *)
        echo "round $round, $peer, $n viewers: dropped: $line"
        dropped[$peer,$n]+=" $round"
        continue ;;
    esac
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
echo "Medians of the rounds that counted ($rounds rounds, $secs s each; peers on cores $peer_cpus, viewers on $viewer_cpus):"
printf '%-8s %-10s %12s %10s %14s %10s %s\n' viewers peer "CPU/part µs" "vs gst" "latency p50/p99" "fps/viewer" "rounds dropped"
for n in "${counts[@]}"; do
  base=${cpu[gstreamer,$n]:-}
  for peer in "${peers[@]}"; do
    c=${cpu[$peer,$n]:-}
    d=${dropped[$peer,$n]:-}
    [ -n "$c" ] || { printf '%-8s %-10s %12s %51s\n' "$n" "$peer" "n/a" "${d:- none}"; continue; }
    ratio=n/a
    [ -n "$base" ] && ratio=$(awk -v a="$c" -v b="$base" 'BEGIN { printf "%.2fx", a / b }')
    printf '%-8s %-10s %12s %10s %7s/%-7s %10s %s\n' "$n" "$peer" "$c" "$ratio" \
      "${lat50[$peer,$n]}" "${lat99[$peer,$n]}" "${fps[$peer,$n]}" "${d:- none}"
  done
done
