#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and runs the
# demo (demo/run.sh) until Ctrl-C.  VESK_BUILD_DIR builds elsewhere than
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VESK_BUILD_DIR:-build/release}
scripts/install-deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
exec demo/run.sh "$build"
