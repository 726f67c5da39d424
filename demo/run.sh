#!/usr/bin/env bash
# Runs the demo from a build directory (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
exec "$build/bin/vesk_banner"
