"""A zeep client with its WS-Addressing plug-in: imports the WSDL the
gateway serves and calls one operation whose argument is a string.

    zeep_wsa_client.py WSDL_URL OPERATION TEXT

Prints "sent: " with the envelope zeep sent, "answer: " with the text
returned, and "reply: " with the envelope it got, each on its own line.
"""
import sys

import zeep
from lxml import etree
from zeep.plugins import HistoryPlugin
from zeep.wsa import WsAddressingPlugin


def main():
    url, op, text = sys.argv[1:4]
    history = HistoryPlugin()
    client = zeep.Client(url, plugins=[WsAddressingPlugin(), history])
    result = getattr(client.service, op)(text)
    print("sent:", etree.tostring(history.last_sent["envelope"], encoding="unicode").replace("\n", ""))
    print("answer:", result)
    print("reply:", etree.tostring(history.last_received["envelope"], encoding="unicode").replace("\n", ""))


main()
