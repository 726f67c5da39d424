#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec demo/run.sh build/release
