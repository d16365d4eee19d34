# What the commands share, sourced (it only defines functions):
#   . "$(dirname "$0")/lib.sh"
#   strict_mode NAME

# Strict mode, and no silent exit: the failing command is named after NAME,
# functions and subshells included.
strict_mode() {
  set -Eeuo pipefail
  # The name is fixed now; the line and the command when one fails.
  # shellcheck disable=SC2064
  trap "echo \"$1: failed at line \$LINENO: \$BASH_COMMAND\" >&2" ERR
}

# wait_for_line FILE PATTERN PID SECONDS: 0 once a line of FILE matches
# PATTERN (grep's), 1 when PID ends or SECONDS pass without one.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 secs=$4 _
  for _ in $(seq $((secs * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # The line may have come as PID ended.
  grep -q -- "$pattern" "$file" 2>/dev/null
}

# serving_port FILE PID SECONDS: the port on the service's serving line in
# FILE, its standard error ('stream: serving "Vision" (WxH) on
# http://ADDR:PORT/...'), once the line is there; 1 as wait_for_line.
# SECONDS 0 looks once.
serving_port() {
  local line='^stream: serving "Vision" '
  local port
  wait_for_line "$1" "$line" "$2" "$3" || return 1
  port=$(sed -n "/$line/{s|.* on https\{0,1\}://[^ ]*:\([0-9][0-9]*\)/.*|\1|p;q;}" "$1")
  [ -n "$port" ] && echo "$port"
}
