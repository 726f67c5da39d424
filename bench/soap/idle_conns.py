#!/usr/bin/env python3
"""idle_conns.py - the idle-connection part of scripts/bench.sh.

    idle_conns.py HOST PORT PATH BODYFILE

Reads commands on standard input, one a line, and answers each with one
line on standard output:

  open N      opens N connections, sends the benchmark's request once on
              each and reads its answer, so that every one is a kept-alive
              connection the server has served; then leaves them idle.
              Answers "opened N failed F seconds S".
  probe M T   M requests one after the other on one further kept-alive
              connection (a new one when the server closes it), for at
              most T seconds.  Answers
              "probe n N p50_us U p99_us U".
  close       closes the idle connections.  Answers "closed N".
  settle PID T
              reads the resident size of process PID every tenth of a
              second until it has stayed within STEADY_KB (or a
              thousandth of it, when more) for a second, at most T
              seconds.  Answers "rss KB steady S seconds S", steady 0
              when it never settled (KB is then the last reading).
  quit        ends.
"""
import resource
import socket
import sys
import time


# A resident size within this much for STEADY_SAMPLES readings in a row has
# settled: the gateway's own clean-up after a burst (engine contexts back
# to the pool, the heap's free pages back to the system) is over.
STEADY_KB = 64
STEADY_SAMPLES = 10
SAMPLE_SECONDS = 0.1


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Client:
    def __init__(self, host, port, path, body):
        self.addr = (host, port)
        self.request = (
            f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
            "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
            f"Connection: keep-alive\r\nContent-Length: {len(body)}\r\n\r\n"
        ).encode() + body
        self.idle = []

    def connect(self, timeout=60):
        s = socket.create_connection(self.addr, timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    @staticmethod
    def read_answer(s, pending=b""):
        """Reads one HTTP answer; returns what followed it, or None when
        the answer closes the connection."""
        data = pending
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the answer's head")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
            raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        length = 0
        closing = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value.strip())
            elif name == b"connection" and value.strip().lower() == b"close":
                closing = True
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside the answer's body")
            rest += chunk
        return None if closing else rest[length:]

    def open(self, n):
        start = time.monotonic()
        failed = 0
        fresh = []
        for _ in range(n):
            try:
                s = self.connect()
                s.sendall(self.request)
                fresh.append(s)
            except OSError:
                failed += 1
        for s in fresh:
            try:
                self.read_answer(s)
                self.idle.append(s)
            except OSError:
                failed += 1
                s.close()
        return f"opened {len(self.idle)} failed {failed} seconds {time.monotonic() - start:.1f}"

    def probe(self, m, seconds):
        times = []
        end = time.monotonic() + seconds
        try:
            s = None
            while len(times) < m and time.monotonic() < end:
                # The server ends a connection after so many requests: the
                # probe goes on on a new one (its connect is not timed).
                if s is None:
                    s = self.connect(timeout=max(seconds, 1))
                    rest = b""
                t0 = time.monotonic()
                s.sendall(self.request)
                rest = self.read_answer(s, rest)
                times.append(time.monotonic() - t0)
                if rest is None:
                    s.close()
                    s = None
            if s is not None:
                s.close()
        except OSError:
            pass
        if not times:
            return "probe n 0 p50_us - p99_us -"
        times.sort()
        p50 = times[len(times) // 2]
        p99 = times[min(len(times) - 1, (len(times) * 99) // 100)]
        return f"probe n {len(times)} p50_us {p50 * 1e6:.0f} p99_us {p99 * 1e6:.0f}"

    def close(self):
        n = len(self.idle)
        for s in self.idle:
            s.close()
        self.idle = []
        return f"closed {n}"


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ValueError(f"no resident size for process {pid}")


def settle(pid, seconds):
    end = time.monotonic() + seconds
    start = time.monotonic()
    window = [resident_kb(pid)]
    while True:
        spread = max(window) - min(window)
        if len(window) >= STEADY_SAMPLES and spread <= max(STEADY_KB, window[-1] // 1000):
            return f"rss {window[-1]} steady 1 seconds {time.monotonic() - start:.1f}"
        if time.monotonic() >= end:
            return f"rss {window[-1]} steady 0 seconds {time.monotonic() - start:.1f}"
        time.sleep(SAMPLE_SECONDS)
        window = (window + [resident_kb(pid)])[-STEADY_SAMPLES:]


def main():
    host, port, path, bodyfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    raise_fd_limit()
    with open(bodyfile, "rb") as f:
        client = Client(host, port, path, f.read())
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            answer = client.open(int(words[1]))
        elif words[0] == "probe":
            answer = client.probe(int(words[1]), float(words[2]))
        elif words[0] == "close":
            answer = client.close()
        elif words[0] == "settle":
            answer = settle(int(words[1]), float(words[2]))
        elif words[0] == "quit":
            break
        else:
            answer = f"unknown command {words[0]}"
        print(answer, flush=True)
    client.close()


if __name__ == "__main__":
    main()
