#!/usr/bin/env bash
# Boots the demo application (two demo servers and the system server) in a
# fresh directory, makes a few calls with the client tool, shows the
# status and shuts the application down again.
#   demo/server/demo.sh [BUILD_DIR]        (default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../../build/release}" && pwd)/bin
app=$(mktemp -d /tmp/vxdemo-XXXXXX)
export VNXCONFIG=$app/app.cfg VNX_ULOG_DIR=$app
trap '"$bin/vnxctl" shutdown; rm -rf "$app"' EXIT
cat >"$VNXCONFIG" <<CFG
APPDIR $app
ADMIN_UID $(id -u)
MACHINE * 100
BLOCKTIME 5
GROUP DEMO 1
GROUP SYS 30001
SERVER SYS 30001 $bin/vnxsys
SERVER DEMO 1 $bin/vnxdemo env=FLDTBLDIR32=$here env=FIELDTBLS32=demo.flds
SERVER DEMO 2 $bin/vnxdemo args="-n SECOND" env=FLDTBLDIR32=$here env=FIELDTBLS32=demo.flds
CFG
"$bin/vnxctl" boot
export FLDTBLDIR32=$here FIELDTBLS32=demo.flds
set +e
"$bin/vnxcall" TOUPPER "hello from the demo"
"$bin/vnxcall" FAIL 7
printf 'ITEM\tpear\nQTY\t3\nPRICE\t1.25\n' | "$bin/vnxcall" -t QBL32 -f - ORDER
"$bin/vnxcall" SLOW 6000
"$bin/vnxcall" NO_SUCH_SERVICE
set -e
"$bin/vnxctl" status
