#!/usr/bin/env bash
# The layout and lint habits: clang-format (the repository's .clang-format)
# on the tracked C++ sources, flake8 (.flake8) on the Python of scripts/ and
# tests/vm/.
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

for tool in clang-format flake8; do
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
exit "$status"
