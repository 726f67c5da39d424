#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks:
#  - ECHO through the platform stand-in's service bus with one client and
#    with 16 clients;
#  - SOAP: wrk posts the SOAP 1.1 TOUPPER request on kept-alive connections
#    (1, 16 and 64 of them) to drosk on the demo configuration and to a
#    stand-alone gSOAP server of the same operation (bench/soap), and the
#    requests per second, median and 99th-percentile latency of both and
#    their ratio are printed.
# Installs what is missing (wrk included).  Never run by CI: the figures
# depend on the machine.
#
# Environment: VESK_BUILD_DIR (default build/release), BENCH_SECONDS (each
# wrk run, default 10), BENCH_DEMO_SERVERS (demo servers behind drosk,
# default 4), BENCH_ONLY (bus or soap: run that one alone), BENCH_CALLGRIND=1
# (instead of the SOAP figures: drosk under valgrind's callgrind for one
# short run at 16 connections, and the functions that cost most).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${VESK_BUILD_DIR:-build/release}")
seconds=${BENCH_SECONDS:-10}
only=${BENCH_ONLY:-}
bin=$build/bin
# shellcheck source=demo/app.sh
. demo/app.sh

scripts/install-deps.sh
if ! command -v wrk >/dev/null 2>&1; then
  echo "Installing: wrk"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_bus_echo bench_soap_refserver vnxctl vnxsys vnxdemo drosk gorsen

work=$(mktemp -d /tmp/vesk-bench-XXXXXX)
results=$build/bench-results
mkdir -p "$results"
bus_app=
ref_pid=
cleanup() {
  if [ -n "$bus_app" ]; then
    VNXCONFIG=$bus_app/app.cfg "$bin/vnxctl" shutdown >/dev/null 2>&1 || true
  fi
  if [ -n "$ref_pid" ]; then
    kill "$ref_pid" 2>/dev/null || true
    wait "$ref_pid" 2>/dev/null || true
  fi
  if [ -n "${demo_work:-}" ]; then
    demo_app_stop
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_bus() {
  bus_app=$work/bus
  mkdir -p "$bus_app"
  cat >"$bus_app/app.cfg" <<CFG
APPDIR $bus_app
ADMIN_UID $(id -u)
MACHINE * 100
GROUP APP 1
SERVER APP 1 $bin/vnxdemo
SERVER APP 2 $bin/vnxdemo
CFG
  (
    export VNXCONFIG=$bus_app/app.cfg VNX_ULOG_DIR=$bus_app
    "$bin/vnxctl" boot >/dev/null
    "$bin/bench_bus_echo" -c 1 -n 50000
    "$bin/bench_bus_echo" -c 16 -n 20000
    "$bin/vnxctl" shutdown >/dev/null
  )
  bus_app=
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the reference server; sets ref_port.
start_reference() {
  "$bin/bench_soap_refserver" -t 16 >"$work/ref.out" 2>"$work/ref.err" &
  ref_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    ref_port=$(sed -n 's/^port //p' "$work/ref.out")
    [ -n "$ref_port" ] && return 0
    kill -0 "$ref_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the reference server did not start:" >&2
  cat "$work/ref.err" >&2
  return 1
}

# Sends the benchmark's request once to URL and checks the answer, so
# that wrk measures replies that are right.
check_answer() {
  local answer
  answer=$(curl -s --max-time 10 "$1" -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: ""' \
    --data-binary "@$work/toupper.xml") || true
  if [[ $answer != *"outbuf>HELLO, WORLD</"* ]]; then
    echo "$2 does not answer TOUPPER as expected; it answered:" >&2
    echo "${answer:-(nothing)}" >&2
    return 1
  fi
}

# One wrk run: NAME, URL, CONNECTIONS, SECONDS.  Prints the figures of
# wrk's result line ("rps p50_us p99_us errors") and keeps wrk's output.
run_wrk() {
  local name=$1 url=$2 conns=$3 secs=$4 threads=$(($3 < 4 ? $3 : 4)) out
  out=$results/soap-$name-c$conns.txt
  wrk -t "$threads" -c "$conns" -d "${secs}s" --latency -s bench/soap/toupper.lua "$url" -- \
    "$work/toupper.xml" >"$out" 2>&1 || true
  sed -n 's/^result .*rps=\([0-9.]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\) errors=\([0-9]*\)$/\1 \2 \3 \4/p' "$out"
}

# Boots the demo application on a free port with the gateway program
# $demo_gateway (drosk when unset) and checks its answer; sets drosk_url.
boot_gateway() {
  demo_src=$root demo_bin=$bin demo_work=$work/app demo_port=$(free_port)
  demo_servers=${BENCH_DEMO_SERVERS:-4}
  mkdir -p "$demo_work"
  demo_app_load >/dev/null
  demo_app_boot
  demo_toupper_envelope "hello, world" >"$work/toupper.xml"
  drosk_url=http://127.0.0.1:$demo_port/demo
  check_answer "$drosk_url" drosk
}

bench_soap() {
  boot_gateway
  start_reference
  local ref_url=http://127.0.0.1:$ref_port/
  check_answer "$ref_url" "the reference server"
  run_wrk warmup-drosk "$drosk_url" 16 2 >/dev/null
  run_wrk warmup-ref "$ref_url" 16 2 >/dev/null

  echo
  echo "SOAP 1.1 TOUPPER, kept-alive connections, ${seconds} s per run (drosk: $demo_servers demo servers;"
  echo "reference: gSOAP stand-alone, 16 threads).  Latency in ms; wrk's output in $results."
  printf '%5s | %9s %7s %7s %6s | %9s %7s %7s %6s | %s\n' conns "drosk r/s" median p99 errors \
    "ref r/s" median p99 errors "drosk/ref: r/s median p99"
  local c d r
  for c in 1 16 64; do
    d=$(run_wrk drosk "$drosk_url" "$c" "$seconds")
    r=$(run_wrk ref "$ref_url" "$c" "$seconds")
    if [ -z "$d" ] || [ -z "$r" ]; then
      echo "wrk gave no result at $c connections; see $results" >&2
      return 1
    fi
    # shellcheck disable=SC2086
    set -- $d $r
    awk -v c="$c" -v dr="$1" -v d50="$2" -v d99="$3" -v de="$4" -v rr="$5" -v r50="$6" -v r99="$7" -v re="$8" \
      'function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
       BEGIN { printf "%5d | %9.0f %7.3f %7.3f %6d | %9.0f %7.3f %7.3f %6d | %s %s %s\n",
               c, dr, d50 / 1000, d99 / 1000, de, rr, r50 / 1000, r99 / 1000, re,
               ratio(dr, rr), ratio(d50, r50), ratio(d99, r99) }'
  done
}

# drosk under callgrind, the demo servers as they are: where the gateway's
# own instructions go for the same request.  Only kept-alive requests
# after a warm-up are counted, not the start-up.
profile_soap() {
  if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is not installed" >&2
    return 1
  fi
  local out=$results/callgrind.drosk.out pid requests total
  rm -f "$out"
  demo_gateway=$work/drosk-callgrind
  cat >"$demo_gateway" <<WRAP
#!/bin/sh
exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out $bin/drosk "\$@"
WRAP
  chmod +x "$demo_gateway"
  boot_gateway
  pid=$(demo_gateway_pid)
  run_wrk callgrind-warmup "$drosk_url" 16 2 >/dev/null
  callgrind_control -i on "$pid" >/dev/null
  run_wrk callgrind "$drosk_url" 16 "$seconds" >/dev/null
  callgrind_control -i off "$pid" >/dev/null
  requests=$(sed -n 's/^result requests=\([0-9]*\).*/\1/p' "$results/soap-callgrind-c16.txt")
  demo_app_stop  # callgrind writes its file when drosk ends
  callgrind_annotate --inclusive=no "$out" | sed -n '/PROGRAM TOTALS/,$p' | sed -n '1,40p'
  total=$(callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  echo "$requests requests: $((total / (requests > 0 ? requests : 1))) instructions each"
  echo "The whole profile: callgrind_annotate --inclusive=yes $out"
}

if [ "${BENCH_CALLGRIND:-}" = 1 ]; then
  profile_soap
  exit 0
fi
if [ "$only" != soap ]; then
  bench_bus
fi
if [ "$only" != bus ]; then
  bench_soap
fi
