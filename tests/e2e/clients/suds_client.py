"""A suds client of the gateway: imports the WSDL the gateway serves
(document/literal or rpc/encoded) and calls operations through it.

    suds_client.py WSDL_URL CALL...

CALL is OPERATION:text:VALUE, the string argument of the operation.  Each
call prints one line "OPERATION => ANSWER": the text returned, or
"fault: MESSAGE" for a SOAP fault.  Anything else ends the script with a
traceback and a nonzero status.
"""
import sys

import suds
import suds.client


def main():
    url, calls = sys.argv[1], sys.argv[2:]
    client = suds.client.Client(url, cache=None)
    for call in calls:
        op, kind, value = call.split(":", 2)
        if kind != "text":
            raise SystemExit("unknown argument kind " + kind)
        try:
            result = getattr(client.service, op)(value)
            print(op, "=>", result, flush=True)
        except suds.WebFault as f:
            print(op, "=> fault:", f.fault.faultstring, flush=True)


main()
