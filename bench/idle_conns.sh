#!/usr/bin/env bash
# bench/idle_conns.sh - drosk (demo application, Release build) with
# thousands of idle kept-alive connections:
#  - the resident memory each idle connection costs (every one of them has
#    been answered once and waits for its next request);
#  - whether a second burst, after the first has closed, grows the
#    resident size (the memory of closed connections is reused);
#  - the latency of a request on one of the idle connections against the
#    same request on an otherwise idle gateway (p50 and p99).
# Never run by CI: the figures depend on the machine.
#
# Environment: VESK_BUILD_DIR (default build/release), VESK_BIN_DIR (the
# programs of another build, used as they are), IDLE_CONNS (default 4000),
# IDLE_SAMPLES (requests timed in each latency run, default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${VESK_BUILD_DIR:-build/release}")
bin=${VESK_BIN_DIR:-$build/bin}
# shellcheck source=demo/app.sh
. demo/app.sh

if [ -z "${VESK_BIN_DIR:-}" ]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vnxctl vnxsys vnxdemo drosk gorsen >/dev/null
fi

work=$(mktemp -d /tmp/vesk-idle-XXXXXX)
cleanup() {
  if [ -n "${demo_work:-}" ]; then
    demo_app_stop
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

conns=${IDLE_CONNS:-4000}
ulimit -n $((conns * 2 + 1024))

demo_src=$root demo_bin=$bin demo_work=$work/app
demo_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
demo_servers=2
mkdir -p "$demo_work"
demo_app_load >/dev/null
demo_app_boot
pid=$(demo_gateway_pid)

python3 - "$demo_port" "$pid" "$conns" "${IDLE_SAMPLES:-500}" <<'PY'
import random, socket, sys, time

port, pid, conns, samples = (int(a) for a in sys.argv[1:5])
BODY = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
        '<soap:Body><m:TOUPPER xmlns:m="urn:vesk:demo"><m:inbuf>hello, world</m:inbuf>'
        '</m:TOUPPER></soap:Body></soap:Envelope>').encode()
REQUEST = (b'POST /demo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n'
           b'SOAPAction: ""\r\nConnection: keep-alive\r\nContent-Length: ' + str(len(BODY)).encode() + b'\r\n\r\n' + BODY)

def rss_kb():
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0

def connect():
    s = socket.create_connection(('127.0.0.1', port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def exchange(s):
    s.sendall(REQUEST)
    data = b''
    while True:
        end = data.find(b'\r\n\r\n')
        if end >= 0:
            head = data[:end].decode('latin-1')
            length = next(int(l.split(':', 1)[1]) for l in head.split('\r\n') if l.lower().startswith('content-length:'))
            if len(data) >= end + 4 + length:
                if 'HELLO, WORLD' not in data[end + 4:].decode('utf-8', 'replace'):
                    raise SystemExit('unexpected answer: ' + data[:300].decode('latin-1'))
                return
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit('the gateway closed the connection')
        data += chunk

def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2] * 1e3, times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3

def timed(pick):
    times = []
    for _ in range(samples):
        s = pick()
        t = time.perf_counter()
        exchange(s)
        times.append(time.perf_counter() - t)
    return percentiles(times)

def settle():
    # The gateway releases closed connections as it notices them.
    time.sleep(2)

# A plain connection serves at most 256 requests: a fresh one every 200.
class Rotating:
    def __init__(self):
        self.s, self.n = None, 0
    def __call__(self):
        if self.s is None or self.n == 200:
            if self.s:
                self.s.close()
            self.s, self.n = connect(), 0
        self.n += 1
        return self.s

one = Rotating()
for _ in range(200):
    exchange(one())
idle_p50, idle_p99 = timed(one)
one.s.close()
settle()

def burst():
    socks = [connect() for _ in range(conns)]
    for s in socks:
        exchange(s)
    return socks

rss0 = rss_kb()
first = burst()
settle()
rss1 = rss_kb()
# Each timed request on another idle connection, picked at random.
used = {}
def pick():
    s = random.choice(first)
    used[id(s)] = used.get(id(s), 0) + 1
    return s
busy_p50, busy_p99 = timed(pick)
for s in first:
    s.close()
settle()
rss2 = rss_kb()
# More bursts after the first: the resident size they leave open shows
# whether the memory of closed connections comes back into use.
again = []
for _ in range(2):
    socks = burst()
    settle()
    again.append(rss_kb())
    for s in socks:
        s.close()
    settle()

print(f'idle kept-alive connections: {conns} (each answered once, then idle)')
print(f'resident size: {rss0} kB before, {rss1} kB with them open, {rss2} kB after they closed, '
      f'{again[0]} kB and {again[1]} kB with a second and a third burst open')
print(f'memory per idle connection: {(rss1 - rss0) * 1024 / conns / 1024:.1f} KB; '
      f'the second burst grew the resident size by {again[0] - rss1} kB, the third by {again[1] - again[0]} kB')
print(f'latency, otherwise idle gateway: p50 {idle_p50:.3f} ms, p99 {idle_p99:.3f} ms')
print(f'latency, on one of {conns} idle connections: p50 {busy_p50:.3f} ms, p99 {busy_p99:.3f} ms '
      f'(p99 ratio {busy_p99 / idle_p99:.2f})')
PY
