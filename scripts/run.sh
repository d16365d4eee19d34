#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the capture service: on the real
# /dev/video0 when there is one, otherwise on the virtual camera.
#
#   scripts/run.sh              real camera if present, else the virtual one
#   scripts/run.sh --virtual    the virtual camera even where a camera exists
#                               (or TAVREL_VIRTUAL=1)
#   scripts/run.sh --tls        HTTPS with a self-signed certificate made for
#                               this run (the browser asks to trust it)
#   scripts/run.sh --webrtc     also Debian's janus beside it, the service
#                               sending H.264 to it: the page's low-bandwidth
#                               (WebRTC) view, at the address it prints
#
# Watch the stream at the address it prints; Ctrl-C stops the service, which
# prints its report line on the way out. TAVREL_STREAM_PORT moves the stream
# off port 1181; TAVREL_BUILD_DIR builds elsewhere than build/run;
# TAVREL_VCAM_SOURCE=FILE plays a recording on the virtual camera.
. "$(dirname "$0")/lib.sh"
strict_mode run.sh
# A recording is named from where the command was typed, not from the repository.
case "${TAVREL_VCAM_SOURCE:-}" in
  "") ;;
  raw:*:*) rest=${TAVREL_VCAM_SOURCE#raw:}
           export TAVREL_VCAM_SOURCE="raw:${rest%%:*}:$(realpath -m -- "${rest#*:}")" ;;
  *) TAVREL_VCAM_SOURCE=$(realpath -m -- "$TAVREL_VCAM_SOURCE"); export TAVREL_VCAM_SOURCE ;;
esac
cd "$(dirname "$0")/.."

virtual=${TAVREL_VIRTUAL:-0}
tls=0
webrtc=0
for arg in "$@"; do
  case "$arg" in
    --virtual) virtual=1 ;;
    --tls) tls=1 ;;
    --webrtc) webrtc=1 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done
[ -e /dev/video0 ] || virtual=1
[ -n "${TAVREL_VCAM_SOURCE:-}" ] && virtual=1  # a recording plays on the virtual camera

if [ "$webrtc" = 1 ]; then scripts/deps.sh build webrtc; else scripts/deps.sh build; fi
dir=${TAVREL_BUILD_DIR:-build/run}
dir=$(realpath -m "$dir")  # absolute: the preload path must not depend on the cwd
# The run preset configures no tests, so a bare board image (no Python,
# no test programs) builds it.
cmake --preset run -B "$dir" >/dev/null
# Only what running needs: the service and the virtual camera.
targets=(tavrel)
[ "$virtual" = 1 ] && targets+=(tavrel_vcam)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

bin=$dir/apps/tavrel/tavrel
port=${TAVREL_STREAM_PORT:-1181}
[ "$port" = 0 ] && port="PORT"  # the stream names the port it got on its own line
if [ "$virtual" = 1 ]; then
  if [ -n "${TAVREL_VCAM_SOURCE:-}" ]; then
    echo "Camera: the virtual camera replaying $TAVREL_VCAM_SOURCE as /dev/video0"
  else
    echo "Camera: the virtual camera (GREY 1280x800 at 60 fps) as /dev/video0"
  fi
  export LD_PRELOAD="$dir/vcam/camera/libtavrel_vcam.so${LD_PRELOAD:+:$LD_PRELOAD}"
else
  echo "Camera: /dev/video0"
fi
if [ "$tls" = 0 ] && [ "$webrtc" = 0 ]; then
  echo "Stream: http://localhost:$port/   (Ctrl-C stops the service)"
  # exec: SIGINT from the terminal goes to the service itself.
  exec "$bin"
fi
# Not exec'd from here on: what this run made (a certificate, Janus) goes when the service does.
tlsdir=""
janus_dir=""
janus_pid=""
cleanup() {
  if [ -n "$janus_pid" ]; then kill "$janus_pid" 2>/dev/null && wait "$janus_pid" 2>/dev/null || true; fi
  rm -rf "$tlsdir" "$janus_dir"
}
trap cleanup EXIT
if [ "$tls" = 1 ] && [ "$webrtc" = 1 ]; then
  # A page served over HTTPS may not call the gateway's plain HTTP API.
  echo "run.sh: --tls and --webrtc do not go together (the gateway's API is plain HTTP)" >&2
  exit 2
fi
if [ "$tls" = 1 ]; then
  # A certificate for this run only, in a directory only this user can read.
  tlsdir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-tls.XXXXXX")
  host=$(hostname 2>/dev/null || echo localhost)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$host" -addext "subjectAltName=DNS:localhost,DNS:$host,DNS:$host.local,IP:127.0.0.1" \
    -keyout "$tlsdir/key.pem" -out "$tlsdir/cert.pem" 2>/dev/null
  chmod 600 "$tlsdir/key.pem"
  export TAVREL_STREAM_TLS_CERT=$tlsdir/cert.pem TAVREL_STREAM_TLS_KEY=$tlsdir/key.pem
  echo "Stream: https://localhost:$port/   (self-signed: $tlsdir/cert.pem; Ctrl-C stops the service)"
fi
if [ "$webrtc" = 1 ]; then
  # The WebRTC gateway on this machine: Janus offers no loopback candidate, so the browser must
  # reach it (and the page) by an address of a real interface. The route lookup sends nothing.
  addr=$(ip -4 route get 192.0.2.1 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p' || true)
  [ -n "$addr" ] || addr=$(hostname -I 2>/dev/null | awk '{print $1}' || true)
  if [ -z "$addr" ]; then
    echo "run.sh: --webrtc needs a network interface with an IPv4 address (Janus offers no loopback one)" >&2
    exit 1
  fi
  janus_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-janus.XXXXXX")
  # Ports of its own: Debian's janus package starts a system Janus on 8088 and 5004.
  scripts/janus-config.sh "$janus_dir" --http-port 8188 --rtp-port 5204
  janus -F "$janus_dir" -C "$janus_dir/janus.jcfg" -o -N -L "$janus_dir/janus.log" </dev/null >/dev/null 2>&1 &
  janus_pid=$!
  if ! wait_for_line "$janus_dir/janus.log" 'HTTP webserver started' "$janus_pid" 5; then
    echo "run.sh: janus did not start (port 8188 or 5204 taken?); its log:" >&2
    cat "$janus_dir/janus.log" >&2
    exit 1
  fi
  export TAVREL_H264_RTP=127.0.0.1:5204
  export TAVREL_WEBRTC_GATEWAY=http://$addr:8188/janus
  echo "Gateway: janus (HTTP API $TAVREL_WEBRTC_GATEWAY, log $janus_dir/janus.log)"
  echo "Stream: http://$addr:$port/#webrtc   (the WebRTC view; MJPEG on the same page; Ctrl-C stops both)"
fi
# Ctrl-C reaches the service and Janus alike (one process group).
status=0
"$bin" || status=$?
exit "$status"
