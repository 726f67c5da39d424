"""Signs a small SOAP 1.1 envelope with zeep's X.509 signature (xmlsec), a
library this project did not write.

    make_signed.py KEYFILE CERTFILE [timestamp]

The envelope has a Body holding <m:op xmlns:m="urn:t">hello</m:op> and,
with "timestamp", a wsu:Timestamp in its Security header that is signed
too.  Prints the signed envelope.
"""
import sys

from lxml import etree
from zeep.wsse import utils
from zeep.wsse.signature import BinarySignature

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"


def main():
    env = etree.fromstring(
        '<soap-env:Envelope xmlns:soap-env="%s"><soap-env:Header/><soap-env:Body>'
        '<m:op xmlns:m="urn:t">hello</m:op></soap-env:Body></soap-env:Envelope>' % SOAP
    )
    if len(sys.argv) > 3 and sys.argv[3] == "timestamp":
        security = utils.get_security_header(env)
        security.append(utils.WSU("Timestamp", utils.WSU("Created", utils.get_timestamp())))
    env, _ = BinarySignature(sys.argv[1], sys.argv[2]).apply(env, {})
    sys.stdout.write(etree.tostring(env).decode())


if __name__ == "__main__":
    main()
