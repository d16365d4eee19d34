#!/usr/bin/env bash
# Writes a private configuration folder for Debian's janus: only the HTTP
# transport and the streaming plugin (with tavrel's mountpoint,
# packaging/janus/janus.plugin.streaming.jcfg), fresh secrets, nothing from
# /etc/janus. Start it with  janus -F DIR -C DIR/janus.jcfg
#
#   scripts/janus-config.sh DIR [--iface LIST] [--ip ADDR] [--http-port N] [--rtp-port N]
#
# --iface: the only interfaces Janus offers ICE candidates on (its
# ice_enforce_list); --ip: its own address in the SDP where it cannot find
# one itself (a machine or namespace without a default route); --http-port: its HTTP API (8088); --rtp-port: where the
# mountpoint takes RTP (5004; RTCP on the next port).
. "$(dirname "$0")/lib.sh"
strict_mode janus-config.sh
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: janus-config.sh DIR [--iface LIST] [--ip ADDR] [--http-port N] [--rtp-port N]}
shift
iface="" ip="" http_port=8088 rtp_port=5004
while [ $# -gt 0 ]; do
  case "$1" in
    --iface) iface=$2; shift 2 ;;
    --ip) ip=$2; shift 2 ;;
    --http-port) http_port=$2; shift 2 ;;
    --rtp-port) rtp_port=$2; shift 2 ;;
    *) echo "janus-config.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The first multiarch folder with the plugin; the pattern itself, which names nothing, when none
# has it. A glob, not ls: a failing look-up would be reported by the ERR trap.
plugins=(/usr/lib/*/janus/plugins/libjanus_streaming.so)
janus_lib=$(dirname "$(dirname "${plugins[0]}")")
if [ ! -e "$janus_lib/transports/libjanus_http.so" ]; then
  echo "janus-config.sh: Debian's janus is not installed (scripts/deps.sh test)" >&2
  exit 1
fi
dir=$(realpath -m "$dir")
mkdir -p "$dir"/plugins "$dir"/transports "$dir"/none
# Janus loads every library in its folders: these hold only the two it needs.
ln -sfn "$janus_lib/plugins/libjanus_streaming.so" "$dir/plugins/"
ln -sfn "$janus_lib/transports/libjanus_http.so" "$dir/transports/"

secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

cat >"$dir/janus.jcfg" <<EOF
general: {
	configs_folder = "$dir"
	plugins_folder = "$dir/plugins"
	transports_folder = "$dir/transports"
	events_folder = "$dir/none"
	loggers_folder = "$dir/none"
	debug_level = 4
	admin_secret = "$(secret)"
	server_name = "tavrel"
$([ -n "$ip" ] && printf '\tinterface = "%s"\n' "$ip")
}
media: {
	rtp_port_range = "20000-40000"
}
nat: {
	nice_debug = false
$([ -n "$iface" ] && printf '\tice_enforce_list = "%s"\n' "$iface")
}
EOF

cat >"$dir/janus.transport.http.jcfg" <<EOF
general: {
	json = "plain"
	base_path = "/janus"
	http = true
	port = $http_port
	https = false
}
admin: {
	admin_http = false
}
# The page comes from the service's own address, so its requests are
# cross-origin; they carry no credentials.
cors: {
	allow_origin = "*"
}
EOF

sed -e "s/REPLACE-WITH-A-SECRET/$(secret)/" \
    -e "s/^\(\s*videoport\s*=\s*\).*/\1$rtp_port/" \
    -e "s/^\(\s*videortcpport\s*=\s*\).*/\1$((rtp_port + 1))/" \
    "$here/packaging/janus/janus.plugin.streaming.jcfg" >"$dir/janus.plugin.streaming.jcfg"
