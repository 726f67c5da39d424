"""A zeep client that signs in with WS-Security: imports the WSDL the
gateway serves and calls one operation with a string argument.

    zeep_wss_client.py WSDL_URL OPERATION VALUE MODE [USER PASSWORD]

MODE is one of
    none     no Security header
    text     a UsernameToken with the password as text
    digest   a UsernameToken with the password digest, nonce and creation time
Prints one line: "=> ANSWER" for the text returned, "fault: MESSAGE" for a
SOAP fault, or "http: STATUS" when the answer is no SOAP message.
"""
import sys

import zeep
from zeep.exceptions import Fault, TransportError
from zeep.wsse.username import UsernameToken


def main():
    wsdl, operation, value, mode = sys.argv[1:5]
    wsse = None
    if mode in ("text", "digest"):
        wsse = UsernameToken(sys.argv[5], sys.argv[6], use_digest=(mode == "digest"))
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
