#!/usr/bin/env bash
# Runs the demo from a build directory (default build/release): shows the
# banner, loads the demo deployment into a binary configuration with gorsen
# and prints it back with harlix.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
bin=$build/bin

"$bin/vesk_banner"

work=${VESK_DEMO_DIR:-$build/demo-run}
mkdir -p "$work"
export VESKCONFIG=$work/config.dev
export VNX_ULOG_DIR=$work
export VNXDIR=$build/vnxdir
echo
echo "Loading demo/config/deployment.xml into $VESKCONFIG"
"$bin/gorsen" -y demo/config/deployment.xml
echo
echo "The configuration as harlix writes it back:"
rm -f "$work"/harlix*.txt
(cd "$work" && "$bin/harlix")
for f in "$work"/harlix*.txt; do
  [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }
done
