#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the capture service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "Built. The application is not part of the build yet."
