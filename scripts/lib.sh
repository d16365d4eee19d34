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
