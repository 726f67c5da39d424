"""A zeep client that signs in with WS-Security: imports the WSDL the
gateway serves and calls one operation with a string argument.

    zeep_wss_client.py WSDL_URL OPERATION VALUE MODE [USER PASSWORD [KEY CERT]]

MODE is one of
    none     no Security header
    text     a UsernameToken with the password as text
    digest   a UsernameToken with the password digest, nonce and creation time
    signed   a text UsernameToken and zeep's X.509 signature (KEY, CERT: PEM
             files) over the Body and the Timestamp
    signed-body-changed   the same, then the signed Body's text changed
    signed-body-moved     the same, then the signed Body moved into a header
             block and a new Body in its place
    signed-only  the X.509 signature alone, no UsernameToken
Prints one line: "=> ANSWER" for the text returned, "fault: MESSAGE" for a
SOAP fault, or "http: STATUS" when the answer is no SOAP message.
"""
import sys

import zeep
from lxml import etree
from zeep.exceptions import Fault, TransportError
from zeep.wsse import Compose
from zeep.wsse.signature import BinarySignature
from zeep.wsse.username import UsernameToken

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"


class Signature(BinarySignature):
    """zeep's X.509 signature; with HOW, the message is changed once it is
    signed, as an attacker on the way would.  The gateway does not sign its
    replies: they are taken as they come."""

    def __init__(self, key, cert, how):
        super().__init__(key, cert)
        self.how = how

    def verify(self, envelope):
        return envelope

    def apply(self, envelope, headers):
        envelope, headers = super().apply(envelope, headers)
        return after_signing(envelope, self.how), headers


def after_signing(envelope, how):
    body = envelope.find("{%s}Body" % SOAP11)
    if how == "signed-body-changed":
        for e in body.iter():
            if e.text == "hello":
                e.text = "goodbye"
    elif how == "signed-body-moved":
        header = envelope.find("{%s}Header" % SOAP11)
        wrapper = etree.SubElement(header, "{urn:attacker}Wrapper")
        envelope.remove(body)
        wrapper.append(body)
        forged = etree.SubElement(envelope, "{%s}Body" % SOAP11)
        for child in body:
            copy = etree.fromstring(etree.tostring(child))
            for e in copy.iter():
                if e.text == "hello":
                    e.text = "goodbye"
            forged.append(copy)
    return envelope


def main():
    wsdl, operation, value, mode = sys.argv[1:5]
    wsse = None
    if mode in ("text", "digest"):
        wsse = UsernameToken(sys.argv[5], sys.argv[6], use_digest=(mode == "digest"))
    elif mode == "signed-only":
        wsse = Signature(sys.argv[7], sys.argv[8], mode)
    elif mode.startswith("signed"):
        wsse = Compose([UsernameToken(sys.argv[5], sys.argv[6]), Signature(sys.argv[7], sys.argv[8], mode)])
    elif mode != "none":
        raise SystemExit("unknown mode " + mode)
    client = zeep.Client(wsdl, wsse=wsse)
    try:
        print("=> " + str(getattr(client.service, operation)(value)))
    except Fault as f:
        print("fault: " + str(f.message))
    except TransportError as e:
        print("http: %d" % e.status_code)


if __name__ == "__main__":
    main()
