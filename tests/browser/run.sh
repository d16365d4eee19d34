#!/usr/bin/env bash
# The viewer page's browser test. Usage: run.sh STREAM_SOURCE WORK_DIR
# Installs the pinned puppeteer-core into WORK_DIR/npm (again only when the lock file changes),
# then drives Chromium over a stream of STREAM_SOURCE. Screenshots go to WORK_DIR/artefacts.
. "$(dirname "$0")/../../scripts/lib.sh"
strict_mode tests/browser/run.sh
here=$(cd "$(dirname "$0")" && pwd)
source_program=$1
work=$2

for tool in node npm /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh test" >&2; exit 1; }
done

source "$here/npm.sh"
npm_install "$work"

mkdir -p "$work/artefacts"
exec node "$here/page_test.cjs" "$source_program" "$npm_dir" "$work/artefacts"
