# The WebRTC rig, sourced by the WebRTC test and its bench: Janus with the shipped mountpoint and
# the service on the virtual camera sending H.264 to it, in a network namespace of their own, and
# a second namespace for the viewers' browsers, joined by a veth pair with private addresses and
# no route out. Janus offers no loopback candidate, so the viewers must come over the veth.
#
#   rig_check              exits 77 (skipped) where the rig cannot run: not root, no janus...
#   rig_up WORK            namespaces, veth, addresses; exits 77 where they cannot be made
#   rig_janus              Janus in the gateway namespace, on the shipped mountpoint
#   rig_service [VAR=...]  the service on the virtual camera, sending to the mountpoint
#   rig_view CMD...        runs CMD in the viewers' namespace
# rig_down undoes everything: the caller's EXIT trap runs it, also before rig_up.

. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib.sh"

rig_gw_addr=10.231.0.1
rig_view_addr=10.231.0.2
rig_http_port=8088
rig_rtp_port=5004
rig_stream_port=1181
rig_gateway=http://$rig_gw_addr:$rig_http_port/janus
rig_stream=http://$rig_gw_addr:$rig_stream_port
rig_ns_gw=webrtc-$$-gw
rig_ns_view=webrtc-$$-view
rig_if_gw=webrtc-g$$
rig_if_view=webrtc-v$$
rig_pids=()
rig_made=0

rig_skip() {
  echo "SKIP: $*"
  exit 77
}

rig_down() {
  local pid
  for pid in "${rig_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${rig_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$rig_made" = 1 ]; then
    # Whatever a viewer left running in the namespaces (Chromium's helpers) goes with them.
    for ns in "$rig_ns_gw" "$rig_ns_view"; do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    done
    ip netns del "$rig_ns_gw" 2>/dev/null || true
    ip netns del "$rig_ns_view" 2>/dev/null || true
  fi
}

# Exits 77 (skipped) with one line where the rig cannot run.
rig_check() {
  [ "$(id -u)" = 0 ] || rig_skip "WebRTC: needs root for its network namespaces"
  command -v ip >/dev/null || rig_skip "WebRTC: ip (iproute2) is not installed"
  command -v janus >/dev/null || rig_skip "WebRTC: Debian's janus is not installed (scripts/deps.sh test)"
  [ -x /usr/bin/chromium ] || rig_skip "WebRTC: Debian's chromium is not installed (scripts/deps.sh test)"
  return 0
}

rig_up() {
  rig_work=$1
  trap 'exit 130' INT TERM
  ip netns add "$rig_ns_gw" 2>/dev/null || rig_skip "WebRTC: cannot make a network namespace here"
  rig_made=1
  ip netns add "$rig_ns_view"
  ip link add "$rig_if_gw" netns "$rig_ns_gw" type veth peer name "$rig_if_view" netns "$rig_ns_view" ||
    rig_skip "WebRTC: cannot make a veth pair here"
  ip -n "$rig_ns_gw" addr add "$rig_gw_addr/24" dev "$rig_if_gw"
  ip -n "$rig_ns_view" addr add "$rig_view_addr/24" dev "$rig_if_view"
  for ns in "$rig_ns_gw" "$rig_ns_view"; do ip -n "$ns" link set lo up; done
  ip -n "$rig_ns_gw" link set "$rig_if_gw" up
  ip -n "$rig_ns_view" link set "$rig_if_view" up
  # Janus takes its interfaces as it starts: wait for the link to carry.
  local _
  for _ in $(seq 50); do
    ip -n "$rig_ns_gw" link show "$rig_if_gw" | grep -q LOWER_UP && break
    sleep 0.1
  done
}

# Waits for PATTERN in FILE while PID lives; gives up after 10 s.
rig_wait_for() {
  local file=$1 pattern=$2 pid=$3
  wait_for_line "$file" "$pattern" "$pid" 10 && return 0
  echo "FAIL: no \"$pattern\" in $file; it says:"
  tail -n 30 "$file"
  return 1
}

rig_janus() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  "$here/scripts/janus-config.sh" "$rig_work/janus" --iface "$rig_if_gw" --ip "$rig_gw_addr" \
    --http-port "$rig_http_port" --rtp-port "$rig_rtp_port"
  ip netns exec "$rig_ns_gw" janus -F "$rig_work/janus" -C "$rig_work/janus/janus.jcfg" -o \
    </dev/null >"$rig_work/janus.log" 2>&1 &
  rig_pids+=($!)
  rig_wait_for "$rig_work/janus.log" "HTTP webserver started" "$!"
}

# The service: SERVICE (the tavrel binary) with VCAM preloaded (and PRELOAD before it, e.g. the
# bench's frame stamp), extra settings as arguments.
rig_service() {
  local env_args=(TAVREL_VCAM_STATE="$rig_work/vcam-state" LD_PRELOAD="${PRELOAD:+$PRELOAD:}$VCAM"
                  TAVREL_STREAM_PORT="$rig_stream_port"
                  TAVREL_H264_RTP="$rig_gw_addr:$rig_rtp_port"
                  TAVREL_WEBRTC_GATEWAY="$rig_gateway")
  # The camera's scripted faults and sources of the caller's shell stay out.
  local unset_args=()
  local v
  for v in $(compgen -e | grep '^TAVREL_'); do unset_args+=(-u "$v"); done
  ip netns exec "$rig_ns_gw" env "${unset_args[@]}" "${env_args[@]}" "$@" "$SERVICE" \
    </dev/null >"$rig_work/service.log" 2>&1 &
  rig_pids+=($!)
  rig_wait_for "$rig_work/service.log" "stream: serving" "$!"
}

rig_view() {
  ip netns exec "$rig_ns_view" "$@"
}
