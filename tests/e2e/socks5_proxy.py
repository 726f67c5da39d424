#!/usr/bin/env python3
"""socks5_proxy.py - a small SOCKS 5 proxy for the outbound tests.

    socks5_proxy.py STATEFILE

Listens on a free loopback port and writes "port P" to STATEFILE (written
whole, then renamed into place).  Before it answers a connection it reads
STATEFILE.how, one word that the test may change at any time:

  grant        connects to the IPv4 address asked for, answers REP 0 with
               that address, then relays both ways (also when the file is
               missing)
  grant-named  the same, its answer naming a host (ATYP 3) instead
  refuse       answers REP 5 (connection refused) and closes
  nomethod     answers the greeting with method 255 and closes
  close        reads the request and closes without an answer

Every connection appends one line to STATEFILE.log: the greeting and the
request as it received them, in hexadecimal, separated by a blank ("-"
for what never came).  Only the no-authentication method and the
connect command to an IPv4 address are served.
"""
import os
import socket
import sys
import threading

LOCK = threading.Lock()


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def greeting(conn):
    head = recv_exactly(conn, 2)
    if head is None:
        return None
    methods = recv_exactly(conn, head[1])
    return None if methods is None else head + methods


def request(conn):
    head = recv_exactly(conn, 4)
    if head is None:
        return None
    sizes = {1: 4 + 2, 4: 16 + 2}
    if head[3] in sizes:
        rest = recv_exactly(conn, sizes[head[3]])
    elif head[3] == 3:
        n = recv_exactly(conn, 1)
        rest = None if n is None else n + (recv_exactly(conn, n[0] + 2) or b"")
    else:
        rest = b""
    return None if rest is None else head + rest


def relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, state):
    try:
        how = open(state + ".how").read().split()[0]
    except (OSError, IndexError):
        how = "grant"
    hello = greeting(conn)
    asked = None
    if hello is not None:
        if how == "nomethod":
            conn.sendall(b"\x05\xff")
        else:
            conn.sendall(b"\x05\x00")
            asked = request(conn)
    with LOCK:
        with open(state + ".log", "a") as f:
            f.write("%s %s\n" % (hello.hex() if hello else "-", asked.hex() if asked else "-"))
    if asked is None or how in ("nomethod", "close"):
        conn.close()
        return
    if how == "refuse" or asked[1] != 1 or asked[3] != 1:
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        conn.close()
        return
    address = socket.inet_ntoa(asked[4:8])
    port = int.from_bytes(asked[8:10], "big")
    try:
        out = socket.create_connection((address, port), timeout=30)
        out.settimeout(None)
    except OSError:
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        conn.close()
        return
    if how == "grant-named":
        conn.sendall(b"\x05\x00\x00\x03\x09localhost" + asked[8:10])
    else:
        conn.sendall(b"\x05\x00\x00\x01" + asked[4:10])
    threading.Thread(target=relay, args=(out, conn), daemon=True).start()
    relay(conn, out)


def main():
    state = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    tmp = state + ".tmp"
    with open(tmp, "w") as f:
        f.write("port %d\n" % listener.getsockname()[1])
    os.replace(tmp, state)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, state), daemon=True).start()


if __name__ == "__main__":
    main()
