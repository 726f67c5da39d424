"""A WS-ReliableMessaging 2005/02 client of the gateway, written from the
standard's messages (CreateSequence with an Offer, Sequence,
AckRequested, SequenceAcknowledgement, TerminateSequence) with the
standard library only.  Acknowledgements and replies come back on the
request's own connection (the anonymous address), or to a listener of the
script's own when a scenario names it as ReplyTo or AcksTo.

    wsrm_client.py BASE_URL SCENARIO [LISTENER_FD]

BASE_URL is http://127.0.0.1:PORT; SCENARIO one of
    order   1, 3, 2 and a duplicate of 2 on the document endpoint
    faults  the reliable-messaging faults and refusals
    idle    a sequence of the rpc endpoint left idle ages out
    load    100 sequences of 100 messages each at once
    hooks   the test hooks DROPCSMSG=2 and DROPREQUESTMSG=2:1,3 at work
    off     a gateway with reliable messaging off refuses every sequence
    pair    a sequence with an offer and one message answered, left open
            (prints "sequence ID" and "offer ID")
    many    35 sequences with an offer each (70 in the table)
    resend  replies to a ReplyTo are sent again until acknowledged
    bound   a reply never acknowledged is sent again only so often
    ended   the gateway tells the ReplyTo that the offered sequence ended
    operator  the same with EXTERNALWSATO set to the listener's /operator
    aged    the same for an offered sequence of the rpc endpoint left idle
    acksto  acknowledgements go to an AcksTo other than the anonymous one
    mode1   acknowledgements of a gateway that acknowledges on receipt
    mode2   acknowledgements of a gateway that acknowledges with the reply
The scenarios from resend on take messages on the listening loopback socket
LISTENER_FD (inherited), at the path /replies: the address the gateway's
configuration allows messages to.
Each check that holds prints "ok: WHAT"; the first that fails ends the
script with "FAILED: WHAT" and status 1.
"""
import http.client
import http.server
import socket
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
RM = "http://schemas.xmlsoap.org/ws/2005/02/rm"
ANON = WSA + "/role/anonymous"
NS = {"s": SOAP, "wsa": WSA, "wsrm": RM, "m": "urn:vesk:demo"}


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok: " + what, flush=True)


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body
        self.root = ET.fromstring(body) if body.strip() else None

    def find(self, path):
        return None if self.root is None else self.root.find(path, NS)

    def text(self, path):
        e = self.find(path)
        return None if e is None else (e.text or "")

    def ranges(self):
        ack = self.find("s:Header/wsrm:SequenceAcknowledgement")
        if ack is None:
            return None
        return [(int(r.get("Lower")), int(r.get("Upper"))) for r in ack.findall("wsrm:AcknowledgementRange", NS)]

    def fault_code(self):
        """The wsrm subcode of a fault: SOAP 1.1 keeps it in the SequenceFault
        header, or in faultcode for CreateSequenceRefused."""
        code = self.text("s:Header/wsrm:SequenceFault/wsrm:FaultCode")
        return code if code else self.text("s:Body/s:Fault/faultcode")

    def sequence(self):
        q = self.find("s:Header/wsrm:Sequence")
        if q is None:
            return None
        return (q.find("wsrm:Identifier", NS).text, int(q.find("wsrm:MessageNumber", NS).text))


class Client:
    def __init__(self, base, path):
        self.url = urllib.parse.urlparse(base)
        self.path = path
        self.to = base + path

    def post(self, header, body, on_written=None):
        envelope = (
            '<s:Envelope xmlns:s="%s" xmlns:wsa="%s" xmlns:wsrm="%s"><s:Header>%s</s:Header>'
            "<s:Body>%s</s:Body></s:Envelope>" % (SOAP, WSA, RM, header, body)
        )
        c = http.client.HTTPConnection(self.url.hostname, self.url.port, timeout=120)
        try:
            c.request("POST", self.path, envelope.encode(), {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
            if on_written:
                on_written()
            r = c.getresponse()
            return Answer(r.status, r.read().decode())
        finally:
            c.close()

    def addressing(self, action, message_id=None, reply_to=ANON):
        return (
            "<wsa:MessageID>%s</wsa:MessageID><wsa:To>%s</wsa:To><wsa:Action>%s</wsa:Action>"
            "<wsa:ReplyTo><wsa:Address>%s</wsa:Address></wsa:ReplyTo>"
            % (message_id or "uuid:" + str(uuid.uuid4()), esc(self.to), esc(action), esc(reply_to))
        )

    def create(self, offer=None, acks_to=ANON, expires=None, message_id=None, reply_to=ANON):
        offered = ""
        if offer:
            offered = "<wsrm:Offer><wsrm:Identifier>%s</wsrm:Identifier>%s</wsrm:Offer>" % (
                esc(offer),
                "<wsrm:Expires>%s</wsrm:Expires>" % expires if expires else "",
            )
        acks = "<wsrm:AcksTo><wsa:Address>%s</wsa:Address></wsrm:AcksTo>" % acks_to if acks_to else ""
        return self.post(
            self.addressing(RM + "/CreateSequence", message_id, reply_to),
            "<wsrm:CreateSequence>%s%s</wsrm:CreateSequence>" % (acks, offered),
        )

    def message(self, seq, n, text, ack_requested=False, last=False, on_written=None, reply_to=ANON):
        header = self.addressing("urn:vesk:demo/TOUPPER", reply_to=reply_to) + (
            "<wsrm:Sequence><wsrm:Identifier>%s</wsrm:Identifier><wsrm:MessageNumber>%d</wsrm:MessageNumber>%s"
            "</wsrm:Sequence>" % (esc(seq), n, "<wsrm:LastMessage/>" if last else "")
        )
        if ack_requested:
            header += "<wsrm:AckRequested><wsrm:Identifier>%s</wsrm:Identifier></wsrm:AckRequested>" % esc(seq)
        body = '<m:TOUPPER xmlns:m="urn:vesk:demo"><m:inbuf>%s</m:inbuf></m:TOUPPER>' % esc(text)
        return self.post(header, body, on_written)

    def ack_requested(self, seq):
        return self.post(
            self.addressing("urn:vesk:demo/AckRequested")
            + "<wsrm:AckRequested><wsrm:Identifier>%s</wsrm:Identifier></wsrm:AckRequested>" % esc(seq),
            "",
        )

    def acknowledge(self, seq, ranges):
        rs = "".join('<wsrm:AcknowledgementRange Upper="%d" Lower="%d"/>' % (u, l) for l, u in ranges)
        return self.post(
            self.addressing(RM + "/SequenceAcknowledgement")
            + "<wsrm:SequenceAcknowledgement><wsrm:Identifier>%s</wsrm:Identifier>%s</wsrm:SequenceAcknowledgement>"
            % (esc(seq), rs),
            "",
        )

    def terminate(self, seq):
        return self.post(
            self.addressing(RM + "/TerminateSequence"),
            "<wsrm:TerminateSequence><wsrm:Identifier>%s</wsrm:Identifier></wsrm:TerminateSequence>" % esc(seq),
        )


def upper_of(a):
    return a.text("s:Body/m:TOUPPERResponse/m:outbuf") or a.text("s:Body/*/*")


def new_sequence(c, offer):
    a = c.create(offer=offer)
    check(a.status == 200 and a.find("s:Body/wsrm:CreateSequenceResponse") is not None,
          "CreateSequence is answered by a CreateSequenceResponse")
    return a.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier"), a


def order(base):
    c = Client(base, "/demo")
    offer = "urn:offer:" + str(uuid.uuid4())
    seq, csr = new_sequence(c, offer)
    check(seq.startswith("uuid:"), "the gateway names the sequence with an identifier of its own")
    check(csr.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Accept/wsrm:AcksTo/wsa:Address") == c.to,
          "the offer is accepted with the endpoint as its AcksTo")
    check(csr.text("s:Header/wsa:Action") == RM + "/CreateSequenceResponse", "the response has its Action")

    replies = {}
    written = threading.Event()

    def send(n, text):
        replies[n] = c.message(seq, n, text, on_written=written.set)

    send(1, "first")
    third = threading.Thread(target=send, args=(3, "third"))
    third.start()
    # Message 3 is on its way before message 2 is sent; it waits for 2.
    check(written.wait(60), "message 3 is sent before message 2")
    send(2, "second")
    third.join()
    for n, text in ((1, "FIRST"), (2, "SECOND"), (3, "THIRD")):
        a = replies[n]
        check(a.status == 200 and upper_of(a) == text, "message %d reaches the service and is answered" % n)
        # Replies are numbered in the order the service answered.
        check(a.sequence() == (offer, n), "the reply of message %d is number %d of the offered sequence" % (n, n))
        check(a.text("s:Header/wsa:RelatesTo") is not None, "the reply of message %d relates to its request" % n)

    dup = c.message(seq, 2, "second again")
    check(dup.status == 200 and dup.text("s:Header/wsa:Action") == RM + "/SequenceAcknowledgement",
          "a duplicate of message 2 is answered by an acknowledgement")
    check(dup.sequence() is None and upper_of(dup) is None, "the duplicate is not delivered again")
    check(dup.ranges() == [(2, 2)], "the duplicate's acknowledgement names its number")

    ack = c.ack_requested(seq)
    check(ack.status == 200 and ack.ranges() == [(1, 3)], "AckRequested is answered with the range 1 to 3")

    four = c.message(seq, 4, "fourth", ack_requested=True)
    check(four.sequence() == (offer, 4), "the service answered exactly three messages before the fourth")
    check(four.ranges() == [(1, 4)], "a reply carries the acknowledgement its request asked for")

    check(c.acknowledge(offer, [(1, 4)]).status == 202, "the client's acknowledgement of the replies is accepted")
    bad = c.acknowledge(offer, [(1, 9)])
    check(bad.fault_code() == "wsrm:InvalidAcknowledgement", "replies never sent cannot be acknowledged")

    check(c.terminate(seq).status == 202, "TerminateSequence is answered 202")
    after = c.message(seq, 5, "fifth")
    check(after.fault_code() in ("wsrm:SequenceTerminated", "wsrm:UnknownSequence"),
          "a message after TerminateSequence is refused")


def faults(base):
    c = Client(base, "/demo")
    odd = 'a<b>&"c'
    a = c.message(odd, 1, "x")
    check(a.status == 500 and a.fault_code() == "wsrm:UnknownSequence", "an unknown sequence is refused")
    check(a.text("s:Body/s:Fault/detail/wsrm:Identifier") == odd,
          "the unknown identifier comes back in the fault's detail as it was sent")

    refused = c.create(acks_to=None)
    check(refused.fault_code() == "wsrm:CreateSequenceRefused" and refused.find("s:Header/wsrm:SequenceFault") is None,
          "CreateSequence without AcksTo is refused without a SequenceFault header")
    elsewhere = c.create(acks_to="http://127.0.0.1:9/acks")
    check(elsewhere.fault_code() == "wsrm:CreateSequenceRefused",
          "an AcksTo the gateway cannot reach is refused")
    check(c.create(offer="x", expires="abc").fault_code() == "wsrm:CreateSequenceRefused",
          "an Offer with an expiry that is no duration is refused")

    offer = "urn:offer:" + str(uuid.uuid4())
    mid = "uuid:" + str(uuid.uuid4())
    first = c.create(offer=offer, message_id=mid)
    again = c.create(offer=offer, message_id=mid)
    sid = first.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier")
    check(sid and again.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier") == sid,
          "a repeated CreateSequence gets the same sequence")
    check(c.create(offer=offer).fault_code() == "wsrm:CreateSequenceRefused",
          "an identifier already offered cannot be offered again")

    roll = c.message(sid, 4294967296, "x")
    check(roll.fault_code() == "wsrm:MessageNumberRollover", "MessageNumber 4294967296 rolls over")
    check(roll.text("s:Body/s:Fault/detail/wsrm:Identifier") == sid, "the rollover names its sequence")
    check(c.message(sid, 1, "x").fault_code() == "wsrm:SequenceTerminated",
          "the sequence is terminated by the rollover")
    check(c.create(offer=offer, message_id=mid).fault_code() == "wsrm:SequenceTerminated",
          "a repeated CreateSequence of a terminated sequence is told so")

    sid, _ = new_sequence(c, "urn:offer:" + str(uuid.uuid4()))
    check(c.acknowledge(sid, [(1, 1)]).fault_code() == "wsrm:InvalidAcknowledgement",
          "an acknowledgement of a sequence without messages is invalid")
    check(c.message(sid, 1, "x", last=True).sequence() is not None, "message 1 is the last one")
    check(c.message(sid, 2, "x").fault_code() == "wsrm:LastMessageNumberExceeded",
          "a message after the last one is refused")


def idle(base):
    c = Client(base, "/demo-rpc")
    sid, _ = new_sequence(c, None)
    # The policy's inactivity time-out is one second; each look stamps the
    # sequence, so the looks are further apart than that.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(1.5)
        a = c.ack_requested(sid)
        if a.fault_code() in ("wsrm:SequenceTerminated", "wsrm:UnknownSequence"):
            check(True, "a sequence left idle ages out")
            return
        check(a.ranges() == [], "an idle sequence that is still there acknowledges nothing")
    check(False, "a sequence left idle ages out")


def load(base):
    c = Client(base, "/demo")
    errors = []

    def one(k):
        try:
            offer = "urn:load:%d:%s" % (k, uuid.uuid4())
            a = c.create(offer=offer)
            seq = a.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier")
            for n in range(1, 101):
                r = c.message(seq, n, "s%dm%d" % (k, n))
                if r.sequence() != (offer, n) or upper_of(r) != ("S%dM%d" % (k, n)):
                    errors.append("sequence %d message %d: %s" % (k, n, r.body[:300]))
                    return
            a = c.ack_requested(seq)
            if a.ranges() != [(1, 100)]:
                errors.append("sequence %d acknowledged %s" % (k, a.ranges()))
        except Exception as e:  # noqa: BLE001 - any failure is the test's
            errors.append("sequence %d: %r" % (k, e))

    threads = [threading.Thread(target=one, args=(k,)) for k in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "100 sequences of 100 messages deliver every message once, in order" +
          ("" if not errors else ": " + errors[0]))


def unanswered(send):
    try:
        a = send()
    except (http.client.HTTPException, ConnectionError):
        return True
    return a.status == 0


def hooks(base):
    c = Client(base, "/demo")
    check(unanswered(lambda: c.create(offer="urn:hook:1")), "the first CreateSequence is dropped")
    check(unanswered(lambda: c.create(offer="urn:hook:2")), "the second CreateSequence is dropped")
    offer = "urn:hook:" + str(uuid.uuid4())
    seq, _ = new_sequence(c, offer)
    check(unanswered(lambda: c.message(seq, 1, "one")), "the first copy of message 1 is dropped")
    check(c.message(seq, 1, "one").sequence() == (offer, 1), "its retransmission is delivered")
    check(c.message(seq, 2, "two").sequence() == (offer, 2), "message 2 is delivered")
    check(unanswered(lambda: c.message(seq, 3, "three")), "the first copy of message 3 is dropped")
    check(c.message(seq, 3, "three").sequence() == (offer, 3), "its retransmission is delivered")
    check(c.message(seq, 4, "four").sequence() == (offer, 4), "nothing is dropped once the quota is used")


def off(base):
    c = Client(base, "/demo")
    refused = sum(1 for k in range(1000) if c.create(offer="urn:off:%d" % k).fault_code() == "wsrm:CreateSequenceRefused")
    check(refused == 1000, "1000 CreateSequence requests are all refused")


class Listener:
    """The loopback peer the gateway sends replies, acknowledgements and
    TerminateSequence messages to: every message it takes, in the order
    they came, each answered 202."""

    def __init__(self, fd):
        self.messages = []
        self.cond = threading.Condition()
        sock = socket.socket(fileno=fd)
        self.url = "http://127.0.0.1:%d/replies" % sock.getsockname()[1]
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                taken = Answer(0, body)
                taken.path = self.path
                with listener.cond:
                    listener.messages.append(taken)
                    listener.cond.notify_all()
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(sock.getsockname(), Handler, bind_and_activate=False)
        self.server.socket = sock
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, cond, seconds=60):
        """Polls until COND holds for the messages taken; whether it did."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while not cond(self.messages):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def taken(self):
        with self.cond:
            return list(self.messages)


def copies(messages, seq, n):
    return [m for m in messages if m.sequence() == (seq, n)]


def actions(messages, action):
    return [m for m in messages if m.text("s:Header/wsa:Action") == RM + action]


def terminated(messages, seq):
    return [m for m in actions(messages, "/TerminateSequence")
            if m.text("s:Body/wsrm:TerminateSequence/wsrm:Identifier") == seq]


def acks_of(messages, seq):
    return [m for m in actions(messages, "/SequenceAcknowledgement")
            if m.text("s:Header/wsrm:SequenceAcknowledgement/wsrm:Identifier") == seq]


def addressed_sequence(c, listener, offer):
    """CreateSequence with the listener as ReplyTo: its response goes there."""
    mid = "uuid:" + str(uuid.uuid4())
    a = c.create(offer=offer, message_id=mid, reply_to=listener.url)
    check(a.status == 202, "a CreateSequence with a ReplyTo is answered 202")

    def answered(ms):
        return [m for m in ms if m.text("s:Header/wsa:RelatesTo") == mid]

    check(listener.wait(answered), "the CreateSequenceResponse goes to the ReplyTo")
    return answered(listener.taken())[0].text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier")


def resend(base, listener):
    c = Client(base, "/demo")
    offer = "urn:resend:" + str(uuid.uuid4())
    seq = addressed_sequence(c, listener, offer)
    check(c.message(seq, 1, "one", reply_to=listener.url).status == 202, "a reply to a ReplyTo is answered 202")
    check(listener.wait(lambda ms: len(copies(ms, offer, 1)) >= 2), "a reply not acknowledged is sent again")
    first, again = copies(listener.taken(), offer, 1)[:2]
    check(first.body == again.body and upper_of(again) == "ONE", "the reply is sent again as it first went out")
    check((first.text("s:Header/wsa:Action") or "").endswith("_Output") and first.text("s:Header/wsa:RelatesTo"),
          "the reply names its Action and the request it answers")
    check(c.acknowledge(offer, [(1, 1)]).status == 202, "the acknowledgement of the reply is accepted")
    check(c.message(seq, 2, "two", reply_to=listener.url).status == 202, "a second reply goes to the ReplyTo")
    check(listener.wait(lambda ms: len(copies(ms, offer, 2)) >= 2), "the second reply is sent again")
    # The copies go out one after another: any copy of reply 1 that was on
    # its way when the acknowledgement came is taken before this one.
    ms = listener.taken()
    later = ms[ms.index(copies(ms, offer, 2)[1]):]
    check(not copies(later, offer, 1), "a reply acknowledged is not sent again")

    # The client's sequence ends; its pending reply is still sent until it
    # is acknowledged, and only then does the offered sequence end.
    check(c.terminate(seq).status == 202, "the client's TerminateSequence is answered 202")
    seen = len(listener.taken())
    check(listener.wait(lambda ms: copies(ms[seen:], offer, 2)),
          "a reply pending when the client's sequence ended is still sent again")
    check(c.acknowledge(offer, [(1, 2)]).status == 202, "the acknowledgement of both replies is accepted")
    check(listener.wait(lambda ms: terminated(ms, offer)),
          "once its replies are acknowledged the offered sequence ends with a TerminateSequence")
    ms = listener.taken()
    check(not copies(ms[ms.index(terminated(ms, offer)[0]):], offer, 2), "nothing is sent again after it")


def bound(base, listener):
    c = Client(base, "/demo")
    offer = "urn:bound:" + str(uuid.uuid4())
    seq = addressed_sequence(c, listener, offer)
    check(c.message(seq, 1, "one", reply_to=listener.url).status == 202, "a reply to a ReplyTo is answered 202")
    check(listener.wait(lambda ms: terminated(ms, offer)),
          "a sequence whose reply is never acknowledged is ended with a TerminateSequence")
    ms = listener.taken()
    before = ms[:ms.index(terminated(ms, offer)[0])]
    check(len(copies(before, offer, 1)) == 6, "the reply went out once and was sent again five times")
    after = c.message(seq, 2, "two")
    check(after.fault_code() == "wsrm:SequenceTerminated", "no reply goes out on the ended sequence")
    check(len(copies(listener.taken(), offer, 1)) == 6, "nothing is sent again once the sequence ended")


def ended(base, listener):
    c = Client(base, "/demo")
    # The offered identifier is the client's to choose, markup and all.
    offer = 'urn:ended:a<b>&"c:' + str(uuid.uuid4())
    seq = addressed_sequence(c, listener, offer)
    check(c.terminate(seq).status == 202, "the client's TerminateSequence is answered 202")
    check(listener.wait(lambda ms: terminated(ms, offer)),
          "the gateway ends the offered sequence with a TerminateSequence to the ReplyTo")
    t = terminated(listener.taken(), offer)[0]
    check(t.text("s:Header/wsa:To") == listener.url, "the TerminateSequence is addressed to the ReplyTo")
    check(t.text("s:Header/wsa:MessageID"), "the TerminateSequence has a MessageID of its own")


def aged(base, listener):
    c = Client(base, "/demo-rpc")
    offer = "urn:aged:" + str(uuid.uuid4())
    addressed_sequence(c, listener, offer)
    check(listener.wait(lambda ms: terminated(ms, offer)),
          "an offered sequence left idle ends with a TerminateSequence to the ReplyTo")


def operator(base, listener):
    c = Client(base, "/demo")
    offer = "urn:operator:" + str(uuid.uuid4())
    seq = addressed_sequence(c, listener, offer)
    check(c.terminate(seq).status == 202, "the client's TerminateSequence is answered 202")
    check(listener.wait(lambda ms: terminated(ms, offer)), "the gateway ends the offered sequence")
    t = terminated(listener.taken(), offer)[0]
    operators = listener.url.replace("/replies", "/operator")
    check(t.path == "/operator" and t.text("s:Header/wsa:To") == operators,
          "the gateway's TerminateSequence goes to the operator's address")


def acksto(base, listener):
    c = Client(base, "/demo")
    a = c.create(acks_to=listener.url)
    seq = a.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier")
    check(a.status == 200 and seq, "a CreateSequence whose AcksTo the configuration allows is accepted")
    check(upper_of(c.message(seq, 1, "one")) == "ONE", "message 1 reaches the service")
    check(c.ack_requested(seq).status == 202, "AckRequested is answered 202 when the AcksTo is elsewhere")
    check(listener.wait(lambda ms: acks_of(ms, seq)), "the acknowledgement goes to the AcksTo")
    ack = acks_of(listener.taken(), seq)[0]
    check(ack.ranges() == [(1, 1)] and ack.text("s:Header/wsa:To") == listener.url,
          "the acknowledgement names message 1 and is addressed to the AcksTo")
    check(c.message(seq, 1, "one again").status == 202, "a duplicate is answered 202")
    check(listener.wait(lambda ms: len(acks_of(ms, seq)) >= 2), "the duplicate's acknowledgement goes to the AcksTo")


def ack_modes(base, listener, mode):
    c = Client(base, "/demo")
    a = c.create(acks_to=listener.url)
    seq = a.text("s:Body/wsrm:CreateSequenceResponse/wsrm:Identifier")

    def acked(n):
        return lambda ms: [(n, n)] in [x.ranges() for x in acks_of(ms, seq)]

    check(upper_of(c.message(seq, 1, "m1")) == "M1", "message 1 reaches the service")
    # The gateway sends the acknowledgement before it answers.
    check(acked(1)(listener.taken()), "message 1 is acknowledged to the AcksTo by itself before it is answered")
    if mode == 1:
        third = {}
        t = threading.Thread(target=lambda: third.update(r=c.message(seq, 3, "m3")))
        t.start()
        check(listener.wait(acked(3)), "message 3 is acknowledged on receipt while it waits for message 2")
        check(upper_of(c.message(seq, 2, "m2")) == "M2", "message 2 reaches the service")
        t.join()
        check(upper_of(third["r"]) == "M3", "message 3 reaches the service after message 2")
    else:
        check(upper_of(c.message(seq, 2, "m2")) == "M2", "message 2 reaches the service")
        check(acked(2)(listener.taken()), "message 2 is acknowledged before it is answered")
    check(len(acks_of(listener.taken(), seq)) == (3 if mode == 1 else 2), "each message is acknowledged once")
    seq, _ = new_sequence(c, None)
    r = c.message(seq, 1, "one")
    check(upper_of(r) == "ONE" and r.ranges() == [(1, 1)],
          "for an anonymous AcksTo the acknowledgement comes with the reply")


def pair(base):
    c = Client(base, "/demo")
    offer = "urn:pair:" + str(uuid.uuid4())
    seq, _ = new_sequence(c, offer)
    check(c.message(seq, 1, "one").sequence() == (offer, 1), "message 1 is answered on the offered sequence")
    print("sequence " + seq)
    print("offer " + offer)


def many(base):
    c = Client(base, "/demo")
    made = sum(1 for k in range(35) if c.create(offer="urn:many:%d:%s" % (k, uuid.uuid4())).status == 200)
    check(made == 35, "35 sequences with an offer each are made")


def main():
    base, scenario = sys.argv[1], sys.argv[2]
    listened = {"resend": resend, "bound": bound, "ended": ended, "aged": aged, "operator": operator, "acksto": acksto,
                "mode1": lambda b, l: ack_modes(b, l, 1), "mode2": lambda b, l: ack_modes(b, l, 2)}
    try:
        if scenario in listened:
            listened[scenario](base, Listener(int(sys.argv[3])))
            return 0
        {"order": order, "faults": faults, "idle": idle, "load": load, "hooks": hooks, "off": off,
         "pair": pair, "many": many}[scenario](base)
    except Failed as f:
        print("FAILED: %s" % f, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
