#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks: ECHO through the
# platform stand-in's service bus with one client and with 16 clients.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target bench_bus_echo vnxctl vnxdemo
bin=$root/build/release/bin

app=$(mktemp -d /tmp/vxbench-XXXXXX)
trap 'VNXCONFIG=$app/app.cfg "$bin/vnxctl" shutdown >/dev/null 2>&1 || true; rm -rf "$app"' EXIT
cat >"$app/app.cfg" <<CFG
APPDIR $app
ADMIN_UID $(id -u)
MACHINE * 100
GROUP APP 1
SERVER APP 1 $bin/vnxdemo
SERVER APP 2 $bin/vnxdemo
CFG
export VNXCONFIG=$app/app.cfg VNX_ULOG_DIR=$app
"$bin/vnxctl" boot >/dev/null
"$bin/bench_bus_echo" -c 1 -n 50000
"$bin/bench_bus_echo" -c 16 -n 20000
