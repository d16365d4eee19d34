#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the capture service: on the real
# /dev/video0 when there is one, otherwise on the virtual camera.
#
#   scripts/run.sh              real camera if present, else the virtual one
#   scripts/run.sh --virtual    the virtual camera even where a camera exists
#                               (or TAVREL_VIRTUAL=1)
#   scripts/run.sh --tls        HTTPS with a self-signed certificate made for
#                               this run (the browser asks to trust it)
#
# Watch the stream at the address it prints; Ctrl-C stops the service, which
# prints its report line on the way out. TAVREL_STREAM_PORT moves the stream
# off port 1181; TAVREL_BUILD_DIR builds elsewhere than build/run;
# TAVREL_VCAM_SOURCE=FILE plays a recording on the virtual camera.
set -Eeuo pipefail
# No silent exit: the failing command is named, functions and subshells included.
trap 'echo "run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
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
for arg in "$@"; do
  case "$arg" in
    --virtual) virtual=1 ;;
    --tls) tls=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done
[ -e /dev/video0 ] || virtual=1
[ -n "${TAVREL_VCAM_SOURCE:-}" ] && virtual=1  # a recording plays on the virtual camera

scripts/deps.sh build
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
if [ "$tls" = 0 ]; then
  echo "Stream: http://localhost:$port/   (Ctrl-C stops the service)"
  # exec: SIGINT from the terminal goes to the service itself.
  exec "$bin"
fi
# A certificate for this run only, in a directory only this user can read.
tlsdir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-tls.XXXXXX")
trap 'rm -rf "$tlsdir"' EXIT
host=$(hostname 2>/dev/null || echo localhost)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=$host" -addext "subjectAltName=DNS:localhost,DNS:$host,DNS:$host.local,IP:127.0.0.1" \
  -keyout "$tlsdir/key.pem" -out "$tlsdir/cert.pem" 2>/dev/null
chmod 600 "$tlsdir/key.pem"
export TAVREL_STREAM_TLS_CERT=$tlsdir/cert.pem TAVREL_STREAM_TLS_KEY=$tlsdir/key.pem
echo "Stream: https://localhost:$port/   (self-signed: $tlsdir/cert.pem; Ctrl-C stops the service)"
# Not exec'd, so the certificate goes when the service does; Ctrl-C reaches both.
"$bin"
