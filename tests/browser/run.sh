#!/usr/bin/env bash
# The viewer page's browser test. Usage: run.sh STREAM_SOURCE WORK_DIR
# Installs the pinned puppeteer-core into WORK_DIR/npm (again only when the lock file changes),
# then drives Chromium over a stream of STREAM_SOURCE. Screenshots go to WORK_DIR/artefacts.
set -Eeuo pipefail
# No silent exit: the failing command is named, functions and subshells included.
trap 'echo "tests/browser/run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
source_program=$1
work=$2

for tool in node npm /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh test" >&2; exit 1; }
done

npm_dir=$work/npm
# npm's cache is shared by the presets' builds; without a home folder it stays in this one.
[ -n "${HOME:-}" ] || export npm_config_cache="$work/npm-cache"
if ! cmp -s "$here/package-lock.json" "$npm_dir/installed.lock"; then
  rm -rf "$npm_dir"
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  # puppeteer-core has no install step and downloads no browser; no scripts run at all.
  (cd "$npm_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$here/package-lock.json" "$npm_dir/installed.lock"
fi

mkdir -p "$work/artefacts"
exec node "$here/page_test.cjs" "$source_program" "$npm_dir" "$work/artefacts"
