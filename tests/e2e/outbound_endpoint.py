#!/usr/bin/env python3
"""outbound_endpoint.py - a small SOAP 1.1 service for the outbound tests.

    outbound_endpoint.py STATEFILE [CERTFILE]

With CERTFILE (a PEM file holding the key, the certificate and its chain)
the service speaks HTTPS, each connection's handshake on its own thread.
Listens on a free loopback port and writes "port P" to STATEFILE, then
after every accepted connection and every request "port P accepts A
requests R closed C" (written whole, then renamed into place; C counts
the connections this side has closed).  HTTP/1.1 with
kept-alive connections, one thread a connection.  The path picks the
answer:

  /upper      the text of the first element inside the body's first
              element, upper-cased, as <NAMEResponse><outbuf>..</outbuf>
  /fault      a SOAP fault whose faultstring is "refused by the service"
  /slow       answers after 30 seconds
  /junk       the /upper answer followed by stray bytes on the connection
  /close      the /upper answer with "Connection: close", then closes
  /idle       the /upper answer; the connection is closed once it has
              been idle for 0.2 seconds
  /keep       the /upper answer; the request's body is kept as
              STATEFILE.body (written whole, then renamed into place)
  /json       a JSON object of the request's method, its query string
              decoded and upper-cased ("query"), the query string as it
              came ("raw") and its body ("body")
  /jsonNNN    the /json answer with the status NNN (500, 404, 206, ...)
  /xml        the same as an XML document <answer><method>..</method>..
  /fields     a JSON object of fields of the demo's field table: NAME the
              method, NOTE the query string as it came, DUMP the body,
              COUNT 3
  /fieldsxml  the same as an XML document <root><NAME>..</NAME>..</root>
  /stale      the /upper answer to the first request of a connection; a
              later request on it is read and the connection closed
              without an answer, as a service does whose idle time-out
              ends the connection just as the request arrives
  /cut        as /stale, but the later request gets the first bytes of
              an answer before the connection closes
  /drop       every request is read and its connection closed unanswered
  /sendcut    the /upper answer to the first request of a connection; a
              later request's header is read and the connection reset at
              once, before its body is taken: a big request's send fails
  /senddrop   every request is cut that way, the first of a connection too
  /async      202 without a body; then the /upper answer goes as a request
              to the request's wsa:ReplyTo address, first with a
              wsa:RelatesTo naming no request (forged), then with one
              naming the request's wsa:MessageID.  The request's To,
              MessageID, ReplyTo and Action go to STATEFILE.wsa, one a line,
              the status each of the two posts got to STATEFILE.callbacks
              ("forged S", "reply S").
Every request's Authorization header (or "-") is appended to STATEFILE.auth,
its ECID-Context header (or "-") to STATEFILE.ecid.
"""
import http.client
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
from http.client import responses
from urllib.parse import unquote_to_bytes
from xml.etree import ElementTree
from xml.sax.saxutils import escape

ENV = "http://schemas.xmlsoap.org/soap/envelope/"


class State:
    def __init__(self, path, port):
        self.path = path
        self.port = port
        self.accepts = 0
        self.requests = 0
        self.closed = 0
        self.lock = threading.Lock()
        self.write()

    def write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("port %d accepts %d requests %d closed %d\n"
                    % (self.port, self.accepts, self.requests, self.closed))
        os.replace(tmp, self.path)

    def note(self, suffix, line):
        with self.lock:
            with open(self.path + suffix, "a") as f:
                f.write(line + "\n")

    def count(self, accepts=0, requests=0, auth=None, closed=0, ecid=None):
        with self.lock:
            self.accepts += accepts
            self.requests += requests
            self.closed += closed
            for suffix, value in ((".auth", auth), (".ecid", ecid)):
                if value is not None:
                    with open(self.path + suffix, "a") as f:
                        f.write(value + "\n")
            self.write()


def read_request(conn, buf, cut=None):
    """The next request (its line, headers and body) and the bytes after
    it; with CUT(line) true the body is left unread and comes as None."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if cut is not None and cut(lines[0]):
        return (lines[0], headers, None), b""
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return (lines[0], headers, rest[:length]), rest[length:]


def upper_answer(body):
    name, xmlns, value = "Unknown", "", ""
    try:
        root = ElementTree.fromstring(body)
        op = next(iter(root.find("{%s}Body" % ENV)))
        ns, _, name = op.tag[1:].partition("}") if op.tag.startswith("{") else ("", "", op.tag)
        xmlns = ' xmlns="%s"' % escape(ns) if ns else ""
        first = next(iter(op), None)
        value = (first.text if first is not None else op.text) or ""
    except (ElementTree.ParseError, StopIteration, TypeError):
        pass
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>'
            "<%sResponse%s><outbuf>%s</outbuf></%sResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>"
            % (ENV, name, xmlns, escape(value.upper()), name))


WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"


def wsa_headers(body):
    """The request's To, MessageID, ReplyTo address and Action ("" each when absent)."""
    try:
        header = ElementTree.fromstring(body).find("{%s}Header" % ENV)
    except ElementTree.ParseError:
        header = None
    found = []
    for path in ("To", "MessageID", "ReplyTo/{%s}Address" % WSA, "Action"):
        e = header.find("{%s}%s" % (WSA, path)) if header is not None else None
        found.append((e.text or "").strip() if e is not None else "")
    return found


def post_answer(state, url, relates_to, body, label):
    """Posts the /upper answer of BODY to URL as a reply to RELATES_TO."""
    status = 0
    try:
        rest = url.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        answer = upper_answer(body).replace(
            "<SOAP-ENV:Body>",
            '<SOAP-ENV:Header><wsa:RelatesTo xmlns:wsa="%s">%s</wsa:RelatesTo></SOAP-ENV:Header><SOAP-ENV:Body>'
            % (WSA, escape(relates_to)), 1)
        c = http.client.HTTPConnection(host, int(port or 80), timeout=30)
        c.request("POST", "/" + path, answer.encode("utf-8"),
                  {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
        status = c.getresponse().status
        c.close()
    except (OSError, ValueError, http.client.HTTPException):
        pass
    state.note(".callbacks", "%s %d" % (label, status))


def answer_later(state, body):
    to, message_id, reply_to, action = wsa_headers(body)
    for value in (to, message_id, reply_to, action):
        state.note(".wsa", value or "-")
    post_answer(state, reply_to, "uuid:00000000-0000-4000-8000-000000000000-0000", body, "forged")
    post_answer(state, reply_to, message_id, body, "reply")


FAULT = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>'
         "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>refused by the service"
         "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>" % ENV)


def json_answer(line, body):
    method, target = (line.split(" ") + ["", ""])[:2]
    query = target.partition("?")[2]
    return json.dumps({"method": method,
                       "query": unquote_to_bytes(query).decode("utf-8", "replace").upper(),
                       "raw": query,
                       "body": body.decode("utf-8", "replace")})


def xml_of(root, values):
    return "<%s>%s</%s>" % (root, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in values.items()),
                            root)


def fields(line, body):
    method, target = (line.split(" ") + ["", ""])[:2]
    return {"NAME": method, "NOTE": target.partition("?")[2], "DUMP": body.decode("utf-8", "replace"),
            "COUNT": 3}


def answer_of(path, line, body):
    """The status, content type and text of the answer to PATH."""
    wanted = re.match(r"/json(\d{3})?", path)
    if wanted:
        code = int(wanted.group(1) or 200)
        return "%d %s" % (code, responses.get(code, "Status")), "application/json", json_answer(line, body)
    if path.startswith("/xml"):
        values = json.loads(json_answer(line, body))
        return "200 OK", "text/xml", xml_of("answer", values)
    if path.startswith("/fieldsxml"):
        return "200 OK", "text/xml", '<?xml version="1.0" encoding="UTF-8"?>' + xml_of("root", fields(line, body))
    if path.startswith("/fields"):
        return "200 OK", "application/json", json.dumps(fields(line, body))
    return None


def serve(conn, state, tls):
    idle = [False]
    served = 0
    buf = b""
    try:
        if tls is not None:
            conn = tls.wrap_socket(conn, server_side=True)
        while True:
            if idle[0]:
                conn.settimeout(0.2)
            try:
                req, buf = read_request(conn, buf, lambda line: " /senddrop" in line or
                                        (served > 0 and " /sendcut" in line))
            except socket.timeout:
                return
            if req is None:
                return
            line, headers, body = req
            path = line.split(" ")[1] if " " in line else "/"
            if body is None:
                state.count(requests=1)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if path.startswith("/keep"):
                with open(state.path + ".body.tmp", "wb") as f:
                    f.write(body)
                os.replace(state.path + ".body.tmp", state.path + ".body")
            state.count(requests=1, auth=headers.get("authorization", "-"),
                        ecid=headers.get("ecid-context", "-"))
            served += 1
            if path.startswith("/drop") or (served > 1 and path.startswith("/stale")):
                return
            if path.startswith("/async"):
                conn.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n")
                threading.Thread(target=answer_later, args=(state, body), daemon=True).start()
                continue
            if served > 1 and path.startswith("/cut"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-")
                return
            status = "200 OK"
            kind = "text/xml"
            made = answer_of(path, line, body)
            if made:
                status, kind, answer = made
            elif path.startswith("/fault"):
                status, answer = "500 Internal Server Error", FAULT
            else:
                if path.startswith("/slow"):
                    time.sleep(30)
                answer = upper_answer(body)
            data = answer.encode("utf-8")
            closing = "Connection: close\r\n" if path.startswith("/close") else ""
            out = ("HTTP/1.1 %s\r\nContent-Type: %s; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n"
                   % (status, kind, len(data), closing)).encode("latin-1") + data
            idle[0] = path.startswith("/idle")
            if path.startswith("/junk"):
                out += b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"
            conn.sendall(out)
            if path.startswith("/close"):
                return
    except OSError:
        return
    finally:
        conn.close()
        state.count(closed=1)


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1024)
    tls = None
    if len(sys.argv) > 2:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2])
        # OpenSSL's own default suites: python's narrower list leaves out
        # the RSA key-exchange suites a gateway may offer alone.
        tls.set_ciphers("DEFAULT")
    state = State(sys.argv[1], srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        state.count(accepts=1)
        threading.Thread(target=serve, args=(conn, state, tls), daemon=True).start()


if __name__ == "__main__":
    main()
