#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks:
#  - ECHO through the platform stand-in's service bus with one client and
#    with 16 clients;
#  - SOAP: wrk posts the SOAP 1.1 TOUPPER request on kept-alive connections
#    (1, 16, 64 and 256 of them) to drosk on the demo configuration and to a
#    stand-alone gSOAP server of the same operation (bench/soap), the two by
#    turns for several rounds; printed are each run's requests per second,
#    median and 99th-percentile latency and CPU time per request (user +
#    system of drosk and its demo servers, or of the reference server), the
#    medians of the per-round ratios, and the busiest thread of drosk at 16
#    connections;
#  - floor: the same SOAP runs with three more sides, bench_floor
#    (bench/floor) on the demo application beside drosk: the least work of
#    the gateway's request path, with the cheapest hand-offs found ("floor"),
#    with a platform thread that spins 50 us before it parks ("floor-spin"),
#    and with the cheapest hand-offs and
#    the reference server's SOAP reading and writing ("floor-soap"); their
#    CPU counts their demo servers;
#  - idle: bursts of idle kept-alive connections to drosk, one a round:
#    the latency of requests on one more connection against an otherwise
#    idle gateway, the resident size per idle connection, a later burst's
#    growth and the size after the connections have closed (each read once
#    it has settled).
# Installs what is missing (wrk included).  Never run by CI: the figures
# depend on the machine; only the ratios of runs made side by side count.
#
# Environment: VESK_BUILD_DIR (default build/release), BENCH_SECONDS (each
# wrk run, default 3), BENCH_ROUNDS (default 3), BENCH_CONNS (default
# "1 16 64 256"), BENCH_IDLE_CONNS (default 4000), BENCH_IDLE_ROUNDS (bursts
# of the idle run, default BENCH_ROUNDS but at least 6), BENCH_DEMO_SERVERS (demo
# servers behind drosk, default 4), BENCH_ONLY (bus, soap, floor or idle:
# run that one alone), BENCH_CALLGRIND=1 (instead of the figures: drosk under
# valgrind's callgrind for one short run at 16 connections, and the
# functions that cost most), BENCH_PERF=1 (instead of the figures: drosk and
# its demo servers under perf for one run at BENCH_PERF_CONNS connections
# (default 16), by function and by thread, then the system calls, futex
# calls, context switches and CPU time per request of drosk with its demo
# servers and of the reference server;
# BENCH_PERF_GRAPH=1 records call graphs too), BENCH_BUILD=0 (measure the programs of the
# build directory as they are, without building them first).  With
# BENCH_ONLY=floor, BENCH_CALLGRIND=1 profiles bench_floor instead of drosk
# (BENCH_FLOOR=floor-soap: that side) and BENCH_PERF=1 adds the system
# calls and context switches of its sides.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${VESK_BUILD_DIR:-build/release}")
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
conn_list=${BENCH_CONNS:-1 16 64 256}
idle_conns=${BENCH_IDLE_CONNS:-4000}
idle_rounds=${BENCH_IDLE_ROUNDS:-$((rounds > 6 ? rounds : 6))}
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

if [ "${BENCH_BUILD:-1}" != 0 ]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target bench_bus_echo bench_floor bench_soap_refserver vnxctl vnxsys vnxdemo drosk gorsen
fi

work=$(mktemp -d /tmp/vesk-bench-XXXXXX)
results=$build/bench-results
mkdir -p "$results"
bus_app=
ref_pid=
floor_pids=()
cleanup() {
  local p
  for p in "${floor_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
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

# Waits until the server PID has written "port N" into OUT (at most TRIES
# tenths of a second); prints N, or says on standard error that WHAT did
# not start (with its ERR file) and fails.
wait_port() {
  local pid=$1 out=$2 err=$3 what=$4 tries=${5:-100} i port
  for ((i = 0; i < tries; i++)); do
    port=$(sed -n 's/^port //p' "$out")
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$what did not start:" >&2
  cat "$err" >&2
  return 1
}

# Starts the reference server; sets ref_port.
start_reference() {
  "$bin/bench_soap_refserver" -t 16 >"$work/ref.out" 2>"$work/ref.err" &
  ref_pid=$!
  ref_port=$(wait_port "$ref_pid" "$work/ref.out" "$work/ref.err" "the reference server")
}

# Starts the floor SIDE (floor, floor-spin or floor-soap) on the booted
# demo application, under the command in the array floor_wrap (valgrind,
# ...) when it is set; sets floor_port and floor_pid.
floor_wrap=()
start_floor() {
  local side=$1 args
  case $side in
  floor) args=(-m lean) ;;
  floor-spin) args=(-m spin) ;;
  floor-soap) args=(-m lean -e) ;;
  esac
  "${floor_wrap[@]}" "$bin/bench_floor" "${args[@]}" >"$work/$side.out" 2>"$work/$side.err" &
  floor_pid=$!
  floor_pids+=("$floor_pid")
  floor_port=$(wait_port "$floor_pid" "$work/$side.out" "$work/$side.err" "bench_floor ${args[*]}" 300)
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
  wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 30s --latency -s bench/soap/toupper.lua "$url" -- \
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

# User plus system time, in clock ticks, of the processes PIDS (all their
# threads, ended ones included).
cpu_ticks() {
  local pid total=0 t
  for pid in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null) || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# "tid ticks name" of every thread of PID.
thread_ticks() {
  local f
  for f in /proc/"$1"/task/*/stat; do
    awk '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*$/, "", name); rest = $0; sub(/^.*\) /, "", rest);
           split(rest, w, " "); print $1, w[12] + w[13], name }' "$f" 2>/dev/null || true
  done
}

# The busiest thread between two thread_ticks snapshots: "percent name".
busiest_thread() {
  awk -v secs="$3" -v hz="$(getconf CLK_TCK)" 'NR == FNR { before[$1] = $2; next }
       { d = $2 - before[$1]; if (d > best) { best = d; name = $3 } }
       END { printf "%.0f%% %s\n", 100 * best / (secs * hz), name }' "$1" "$2"
}

# The gateway's processes: drosk and the demo servers behind it (with
# PATTERN "vnxdemo": the demo servers alone).
gateway_pids() {
  local pid pattern=${1:-drosk|vnxdemo}
  while read -r pid; do
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) =~ /($pattern)$ ]]; then
      echo "$pid"
    fi
  done <"$demo_work/pids"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2];
                                      else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One measured run of SIDE (drosk or ref) at CONNS connections: appends
# "round conns side rps p50 p99 errors cpu_us_per_request" to $work/runs.
measure() {
  local side=$1 conns=$2 round=$3 url pids t0 t1 r hz
  hz=$(getconf CLK_TCK)
  case $side in
  drosk)
    url=$drosk_url
    mapfile -t pids < <(gateway_pids)
    ;;
  floor | floor-spin | floor-soap)
    url=${floor_url[$side]}
    mapfile -t pids < <(gateway_pids vnxdemo)
    pids+=("${floor_pid_of[$side]}")
    ;;
  *)
    url=$ref_url
    pids=("$ref_pid")
    ;;
  esac
  [ "$side" = drosk ] && [ "$conns" = 16 ] && thread_ticks "$(demo_gateway_pid)" >"$work/threads.0"
  t0=$(cpu_ticks "${pids[@]}")
  r=$(run_wrk "$side" "$url" "$conns" "$seconds")
  t1=$(cpu_ticks "${pids[@]}")
  if [ "$side" = drosk ] && [ "$conns" = 16 ]; then
    thread_ticks "$(demo_gateway_pid)" >"$work/threads.1"
    busiest_thread "$work/threads.0" "$work/threads.1" "$seconds" >>"$work/busiest"
  fi
  if [ -z "$r" ]; then
    echo "wrk gave no result for $side at $conns connections; see $results" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  set -- $r
  awk -v round="$round" -v c="$conns" -v side="$side" -v rps="$1" -v p50="$2" -v p99="$3" -v e="$4" \
    -v ticks="$((t1 - t0))" -v hz="$hz" -v secs="$seconds" \
    'BEGIN { n = rps * secs; printf "%d %d %s %.1f %d %d %d %.1f\n", round, c, side, rps, p50, p99, e,
             (n > 0 ? ticks / hz * 1e6 / n : 0) }' >>"$work/runs"
}

# Requests per second, latency and CPU per request: drosk and the
# reference server (with BENCH_ONLY=floor also the two floors) run by turns
# (which goes first moves on by round), and the medians of the per-round
# ratios to the reference server are printed.
declare -A floor_url floor_pid_of
bench_soap() {
  local sides=(drosk ref)
  boot_gateway
  start_reference
  ref_url=http://127.0.0.1:$ref_port/
  check_answer "$ref_url" "the reference server"
  if [ "$only" = floor ]; then
    local side
    for side in floor floor-spin floor-soap; do
      start_floor "$side"
      floor_url[$side]=http://127.0.0.1:$floor_port/
      floor_pid_of[$side]=$floor_pid
      check_answer "${floor_url[$side]}" "$side"
    done
    sides=(drosk floor floor-spin floor-soap ref)
  fi
  run_wrk warmup-drosk "$drosk_url" 16 2 >/dev/null
  run_wrk warmup-ref "$ref_url" 16 2 >/dev/null
  : >"$work/runs"
  : >"$work/busiest"
  local round c i n=${#sides[@]}
  for ((round = 1; round <= rounds; round++)); do
    for c in $conn_list; do
      for ((i = 0; i < n; i++)); do
        measure "${sides[(i + round - 1) % n]}" "$c" "$round" || return 1
      done
    done
  done

  echo
  echo "SOAP 1.1 TOUPPER on kept-alive connections: $rounds rounds of ${seconds} s runs (drosk: $demo_servers"
  echo "demo servers; reference: gSOAP stand-alone, 16 threads).  CPU: user + system of drosk and the"
  echo "demo servers, or of the reference server, per request.  wrk's output in $results."
  if [ "$only" = floor ]; then
    echo "floor: bench_floor with the cheapest hand-offs; floor-spin: its platform thread spins; floor-soap: the"
    echo "cheapest hand-offs and the reference server's SOAP reading and writing; all on the same demo"
    echo "servers (their CPU counted with them)."
  fi
  echo
  echo "per round:"
  printf '%5s %5s %-10s | %9s %8s %8s %6s %9s\n' round conns side "r/s" "p50 ms" "p99 ms" errors "CPU us/rq"
  awk '{ printf "%5d %5d %-10s | %9.0f %8.3f %8.3f %6d %9.1f\n", $1, $2, $3, $4, $5 / 1000, $6 / 1000, $7, $8 }' \
    "$work/runs"
  local side
  for side in "${sides[@]}"; do
    [ "$side" = ref ] && continue
    echo
    echo "medians of the per-round ratios $side / reference:"
    printf '%5s | %6s %6s %6s %10s | %s\n' conns "r/s" p50 p99 "CPU/rq" "$side r/s, CPU us/rq (medians)"
    for c in $conn_list; do
      awk -v c="$c" -v me="$side" '$2 == c { k = $1; if ($3 == me) { dr[k] = $4; d50[k] = $5; d99[k] = $6; dc[k] = $8 }
                                else if ($3 == "ref") { rr[k] = $4; r50[k] = $5; r99[k] = $6; rc[k] = $8 } }
           END { for (k in dr) if (k in rr && rr[k] > 0 && r50[k] > 0 && r99[k] > 0 && rc[k] > 0)
                   print dr[k] / rr[k], d50[k] / r50[k], d99[k] / r99[k], dc[k] / rc[k], dr[k], dc[k] }' \
        "$work/runs" >"$work/ratios.$c"
      printf '%5d | %6s %6s %6s %10s | %s %s\n' "$c" \
        "$(cut -d' ' -f1 "$work/ratios.$c" | median)" "$(cut -d' ' -f2 "$work/ratios.$c" | median)" \
        "$(cut -d' ' -f3 "$work/ratios.$c" | median)" "$(cut -d' ' -f4 "$work/ratios.$c" | median)" \
        "$(cut -d' ' -f5 "$work/ratios.$c" | median)" "$(cut -d' ' -f6 "$work/ratios.$c" | median)"
    done
  done
  if [ -s "$work/busiest" ]; then
    echo
    echo "busiest drosk thread at 16 connections, per round: $(awk '{ printf "%s%s %s", (NR > 1 ? "; " : ""), $1, $2 }' \
      "$work/busiest")"
  fi
}

# Idle kept-alive connections, $idle_rounds rounds: in each, requests on
# one more connection against an otherwise idle gateway and with
# $idle_conns idle connections open (the two in turns), and drosk's
# resident size once it has settled: before any burst, with each burst
# open, after each has closed.  Per idle connection: the first burst's
# growth over the size before, divided by its connections.  A later burst
# must not grow the size of the first: what a burst leaves (pools at the
# size a burst needs, the heap's own records) is used again by the next,
# so the open sizes swing within a bound and do not climb from burst to
# burst; their least-squares slope shows a climb that a swing hides.
bench_idle() {
  [ -n "${drosk_url:-}" ] || boot_gateway
  # A p99 of 2,000 requests is their 20 slowest: fewer leave it to a few
  # hiccups of a shared machine.
  local pid port path out probe round settle_max=30 probes=2000
  pid=$(demo_gateway_pid)
  port=${drosk_url#http://127.0.0.1:}
  path=/${port#*/}
  port=${port%%/*}
  coproc IDLE { python3 bench/soap/idle_conns.py 127.0.0.1 "$port" "$path" "$work/toupper.xml"; }
  ask() {
    echo "$1" >&"${IDLE[1]}"
    read -r out <&"${IDLE[0]}"
    echo "$out"
  }
  # A request may wait long behind idle connections: it gets more time.
  local probe_seconds=$((seconds > 20 ? seconds : 20))
  ask "probe 200 $seconds" >/dev/null # warm-up
  : >"$work/idle"
  echo "before $(ask "settle $pid $settle_max")" >>"$work/idle"
  for ((round = 1; round <= idle_rounds; round++)); do
    if ((round % 2)); then
      echo "$round none $(ask "probe $probes $probe_seconds")" >>"$work/idle"
    fi
    echo "$round burst $(ask "open $idle_conns")" >>"$work/idle"
    echo "$round open $(ask "settle $pid $settle_max")" >>"$work/idle"
    echo "$round loaded $(ask "probe $probes $probe_seconds")" >>"$work/idle"
    ask close >/dev/null
    echo "$round closed $(ask "settle $pid $settle_max")" >>"$work/idle"
    if ! ((round % 2)); then
      echo "$round none $(ask "probe $probes $probe_seconds")" >>"$work/idle"
    fi
  done
  ask quit >/dev/null || true
  wait "$IDLE_PID" 2>/dev/null || true
  cp "$work/idle" "$results/idle.txt"

  echo
  echo "Idle kept-alive connections: $idle_rounds rounds of a burst of $idle_conns, each served one request"
  echo "first; resident sizes read once steady (a tenth of a second apart, within 64 kB for 1 s);"
  echo "latency of $probes requests on one more connection.  Raw lines in $results/idle.txt."
  awk -v n="$idle_conns" '
    function probe_field(line, name,   w, k, nw) { nw = split(line, w, " "); for (k = 1; k < nw; k++) if (w[k] == name) return w[k + 1]; return "-" }
    $1 == "before" { before = $3; unsteady += ($5 == 0) }
    $2 == "burst" { opened[$1] = $4; failed[$1] = $6; took[$1] = $8 }
    $2 == "open" { open[$1] = $4; unsteady += ($6 == 0) }
    $2 == "closed" { closed[$1] = $4; unsteady += ($6 == 0) }
    $2 == "none" { none[$1] = probe_field($0, "p99_us"); none50[$1] = probe_field($0, "p50_us") }
    $2 == "loaded" { loaded[$1] = probe_field($0, "p99_us"); loaded50[$1] = probe_field($0, "p50_us") }
    END {
      printf "%6s | %8s %6s %5s | %10s %10s | %12s %12s | %6s\n", "round", "opened", "failed", "s",
             "open kB", "closed kB", "p50/p99 none", "p50/p99 idle", "p99 x"
      for (r = 1; r in open; r++) {
        ratio = (none[r] > 0 && loaded[r] != "-") ? sprintf("%.2f", loaded[r] / none[r]) : "-"
        if (ratio != "-") ratios[++nr] = ratio + 0
        printf "%6d | %8d %6d %5s | %10d %10d | %5s/%6s %5s/%6s | %6s\n", r, opened[r], failed[r], took[r],
               open[r], closed[r], none50[r], none[r], loaded50[r], loaded[r], ratio
        last = r
      }
      printf "  resident size before the bursts: %d kB\n", before
      if (opened[1] > 0)
        printf "  per idle connection (first burst): %.1f kB\n", (open[1] - before) / opened[1]
      growth = "-"
      for (r = 2; r <= last; r++) if (growth == "-" || open[r] - open[1] > growth) growth = open[r] - open[1]
      printf "  a later burst against the first: %s kB (the largest growth)\n", (growth == "-" ? "-" : sprintf("%+d", growth))
      if (last >= 3) {
        sx = sy = sxx = sxy = 0
        for (r = 1; r <= last; r++) { sx += r; sy += open[r]; sxx += r * r; sxy += r * open[r] }
        lo = hi = open[2]
        for (r = 3; r <= last; r++) { if (open[r] < lo) lo = open[r]; if (open[r] > hi) hi = open[r] }
        printf "  open sizes: %+.0f kB a burst (least squares over %d bursts); later bursts within %d..%d kB\n",
               (last * sxy - sx * sy) / (last * sxx - sx * sx), last, lo, hi
      }
      printf "  after the last burst closed: %d kB, %+d kB against before\n", closed[last], closed[last] - before
      if (nr > 0) {
        for (i = 1; i <= nr; i++) for (j = i + 1; j <= nr; j++) if (ratios[j] < ratios[i]) { t = ratios[i]; ratios[i] = ratios[j]; ratios[j] = t }
        m = (nr % 2) ? ratios[(nr + 1) / 2] : (ratios[nr / 2] + ratios[nr / 2 + 1]) / 2
        printf "  p99 with %d idle / p99 of an otherwise idle gateway, median of the rounds: %.2f\n", n, m
      } else
        print "  p99 with idle connections / idle gateway: - (no request answered)"
      if (unsteady) printf "  (%d resident sizes did not settle within the wait: the last reading is shown)\n", unsteady
    }' "$work/idle"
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
  local url
  if [ "$only" = floor ]; then
    # bench_floor under callgrind, drosk as it is
    out=$results/callgrind.floor.out
    rm -f "$out"
    boot_gateway
    floor_wrap=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out")
    start_floor "${BENCH_FLOOR:-floor}"
    pid=$floor_pid
    url=http://127.0.0.1:$floor_port/
  else
    boot_gateway
    pid=$(demo_gateway_pid)
    url=$drosk_url
  fi
  run_wrk callgrind-warmup "$url" 16 2 >/dev/null
  callgrind_control -i on "$pid" >/dev/null
  run_wrk callgrind "$url" 16 "$seconds" >/dev/null
  callgrind_control -i off "$pid" >/dev/null
  requests=$(sed -n 's/^result requests=\([0-9]*\).*/\1/p' "$results/soap-callgrind-c16.txt")
  if [ "$only" = floor ]; then
    kill "$floor_pid"  # callgrind writes its file when the program ends
    wait "$floor_pid" 2>/dev/null || true
  else
    demo_app_stop  # callgrind writes its file when drosk ends
  fi
  callgrind_annotate --inclusive=no "$out" | sed -n '/PROGRAM TOTALS/,$p' | sed -n '1,40p'
  total=$(callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  echo "$requests requests: $((total / (requests > 0 ? requests : 1))) instructions each"
  echo "The whole profile: callgrind_annotate --inclusive=yes $out"
}

# drosk and its demo servers under perf for one run at $perf_conns
# connections: where the CPU time of all their threads goes, by function
# and by thread.
perf_conns=${BENCH_PERF_CONNS:-16}
perf_soap() {
  if ! command -v perf >/dev/null 2>&1; then
    echo "perf is not installed" >&2
    return 1
  fi
  local out=$results/perf.data pids
  boot_gateway
  run_wrk perf-warmup "$drosk_url" 16 2 >/dev/null
  pids=$(gateway_pids | paste -sd, -)
  # shellcheck disable=SC2086
  perf record -q -F 2000 ${BENCH_PERF_GRAPH:+--call-graph dwarf} -o "$out" -p "$pids" -- sleep "$seconds" >/dev/null 2>&1 &
  local perf_pid=$!
  run_wrk perf "$drosk_url" "$perf_conns" "$seconds" >/dev/null
  wait "$perf_pid" || true
  local requests main
  requests=$(sed -n 's/^result requests=\([0-9]*\).*/\1/p' "$results/soap-perf-c$perf_conns.txt")
  main=$(demo_gateway_pid)
  echo "perf of drosk and the demo servers, $perf_conns connections, $seconds s, $requests requests; CPU time in"
  echo "microseconds per request (2000 samples a second of each thread's CPU time):"
  perf report -i "$out" --no-children --stdio -n -g none --sort comm,dso,symbol 2>/dev/null |
    awk -v rq="$requests" '/%/ && !/^#/ && n < 45 { $1 = sprintf("%7.1f us", $2 * 500 / rq); $2 = ""; print; n++ }'
  echo
  echo "by thread (drosk's main thread, $main, is the platform thread):"
  perf report -i "$out" --no-children --stdio -n -g none --sort pid 2>/dev/null |
    awk -v rq="$requests" '/%/ && !/^#/ && n < 24 { printf "%7.1f us  %s\n", $2 * 500 / rq, $3; n++ }'
  echo
  echo "the platform thread by function:"
  perf report -i "$out" --no-children --stdio -n -g none --sort pid,dso,symbol 2>/dev/null |
    awk -v rq="$requests" -v me=" $main:" '/%/ && !/^#/ && index($0, me) && n < 30 {
         $1 = sprintf("%7.2f us", $2 * 500 / rq); $2 = ""; $3 = ""; print; n++ }'
  echo "The whole profile: perf report -i $out"
  echo
  echo "system calls, futex calls, context switches and CPU time (user + system) per request, $perf_conns connections:"
  start_reference
  ref_url=http://127.0.0.1:$ref_port/
  check_answer "$ref_url" "the reference server"
  per_request_events drosk "$drosk_url" "$pids"
  if [ "$only" = floor ]; then
    local side demo
    demo=$(gateway_pids vnxdemo | paste -sd, -)
    for side in floor floor-spin floor-soap; do
      start_floor "$side"
      check_answer "http://127.0.0.1:$floor_port/" "$side"
      per_request_events "$side" "http://127.0.0.1:$floor_port/" "$floor_pid,$demo"
    done
  fi
  per_request_events ref "$ref_url" "$ref_pid"
}

# One run of SIDE at URL under perf stat of the processes PIDS (comma
# separated): their system calls, futex calls, context switches and CPU
# time per request.
per_request_events() {
  local side=$1 url=$2 pids=$3 stat=$results/perf-stat-$1.txt requests
  perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches,task-clock -p "$pids" -o "$stat" \
    -- sleep "$seconds" >/dev/null 2>&1 &
  local stat_pid=$!
  run_wrk "stat-$side" "$url" "$perf_conns" "$seconds" >/dev/null
  wait "$stat_pid" || true
  requests=$(sed -n 's/^result requests=\([0-9]*\).*/\1/p' "$results/soap-stat-$side-c$perf_conns.txt")
  awk -v side="$side" -v rq="${requests:-0}" '/raw_syscalls:sys_enter|sys_enter_futex|context-switches|task-clock/ {
       gsub(",", "", $1); v[$2 == "msec" ? $3 : $2] = $1 } END { if (rq <= 0) rq = 1e300
       printf "  %-13s %6.2f system calls, %5.2f futex, %5.2f context switches, %6.1f us CPU\n", side,
       v["raw_syscalls:sys_enter"] / rq, v["syscalls:sys_enter_futex"] / rq, v["context-switches"] / rq,
       v["task-clock"] * 1000 / rq }' "$stat"
}

if [ "${BENCH_PERF:-}" = 1 ]; then
  perf_soap
  exit 0
fi
if [ "${BENCH_CALLGRIND:-}" = 1 ]; then
  profile_soap
  exit 0
fi
if [ -z "$only" ] || [ "$only" = bus ]; then
  bench_bus
fi
if [ -z "$only" ] || [ "$only" = soap ] || [ "$only" = floor ]; then
  bench_soap
fi
if [ -z "$only" ] || [ "$only" = idle ]; then
  bench_idle
fi
