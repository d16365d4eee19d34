#!/usr/bin/env bash
# The layout and lint habits: clang-format (the repository's .clang-format)
# on the tracked C++ sources, flake8 (.flake8) on the Python of scripts/ and
# tests/vm/, and the viewer page's files: HTML Tidy's errors in index.html,
# ESLint's recommended rules on page.js (stream/page/.eslintrc.yml).
#   scripts/format.sh          check; lists what fails, exits 1 if anything does
#   scripts/format.sh --fix    reformats the C++ sources in place, then checks
# flake8 has no fixer: its findings are always for a person to mend.
. "$(dirname "$0")/lib.sh"
strict_mode format.sh
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/format.sh [--fix]" >&2; exit 2 ;;
esac

for tool in clang-format flake8 tidy eslint; do
  command -v "$tool" >/dev/null || { echo "format.sh: $tool missing (scripts/deps.sh test)" >&2; exit 2; }
done

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
if [ "$fix" -eq 1 ] && [ ${#sources[@]} -gt 0 ]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -n 16 -P "$(nproc)" clang-format -i
fi

# One file per call, so a file that fails is named once whatever it holds.
unformatted=()
for f in "${sources[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done

status=0
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "clang-format: ${#unformatted[@]} of ${#sources[@]} C++ files differ from the layout" \
       "(scripts/format.sh --fix):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
else
  echo "clang-format: ${#sources[@]} C++ files in layout"
fi

if flake8 scripts tests/vm; then
  echo "flake8: scripts/ and tests/vm/ clean"
else
  echo "flake8: the findings above need mending by hand"
  status=1
fi
# Warnings are the page's {{placeholders}}, filled in by the server: only errors count.
tidy_status=0
tidy -q -e stream/page/index.html >/dev/null 2>&1 || tidy_status=$?
if [ "$tidy_status" -le 1 ]; then
  echo "tidy: stream/page/index.html has no errors"
else
  tidy -q -e stream/page/index.html 2>&1 | grep -i error || true
  echo "tidy: stream/page/index.html has errors"
  status=1
fi

# Debian's eslint finds its modules there, also under a node of another origin.
if NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs eslint --no-eslintrc -c stream/page/.eslintrc.yml \
     stream/page/page.js; then
  echo "eslint: stream/page/page.js clean"
else
  echo "eslint: the findings above need mending by hand"
  status=1
fi
exit "$status"
