"""A zeep client of the gateway: imports the WSDL the gateway serves and
calls operations through it.

    zeep_client.py WSDL_URL [--port PORT] [--mtom] CALL...

CALL is OPERATION:KIND:VALUE, KIND one of
    text    VALUE is the string argument
    bytes   the UTF-8 bytes of VALUE (a base64Binary argument)
    order   an order of the demo's orders schema whose item has the sku VALUE
    fields  VALUE is a JSON object: the fields of a structured buffer; the
            answer is the returned structure as JSON (keys sorted, absent
            values left out)
Each call prints one line "OPERATION => ANSWER": the text returned, the
bytes returned as UTF-8, returned XML as its text, or "fault: MESSAGE"
for a SOAP fault, followed by " | detail: VALUES" when the fault has a
detail: its element read with the declaration the WSDL gives it.  Anything else (the WSDL cannot be read, the answer
cannot be parsed) ends the script with a traceback and a nonzero status.

--mtom sends every request as an MTOM package: the base64 text of each
"inbuf" element (of a bytes call) travels as a binary part that an
xop:Include names.  zeep
itself reads the reply, multipart or not.
"""
import base64
import json
import sys

import zeep
from zeep.helpers import serialize_object
from zeep.transports import Transport
from lxml import etree
from zeep.exceptions import Fault


def argument(client, kind, value):
    if kind == "text":
        return value
    if kind == "bytes":
        return value.encode()
    if kind == "fields":
        return json.loads(value)
    if kind == "order":
        order = client.get_element("{urn:vesk:demo:orders}order")
        return {"order": order(id="A1", customer="Ann", item=[{"sku": value, "quantity": 2}])}
    raise SystemExit("unknown argument kind " + kind)


def elements(value):
    """The XML elements inside a returned value of open content."""
    if etree.iselement(value):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from elements(v)
    elif hasattr(value, "__values__"):
        for v in value.__values__.values():
            yield from elements(v)


def without_none(value):
    if isinstance(value, dict):
        return {k: without_none(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_none(v) for v in value]
    return value


def answer(result, kind):
    if kind == "fields":
        return json.dumps(without_none(serialize_object(result, dict)), sort_keys=True, default=str)
    if isinstance(result, bytes):
        return result.decode("utf-8", "replace")
    if isinstance(result, str):
        return result
    found = [etree.tostring(e, encoding="unicode") for e in elements(result)]
    return "xml: " + "".join(found) if found else repr(result)


def detail(client, fault):
    """The values of the fault's detail element, read as the WSDL declares it."""
    if fault.detail is None or not len(fault.detail):
        return ""
    element = client.get_element(fault.detail[0].tag)   # LookupError: the WSDL does not declare it
    value = element.parse(fault.detail[0], client.wsdl.types)
    values = value.__values__.values() if hasattr(value, "__values__") else [value]
    return " | detail: " + " ".join(str(v) for v in values)


XOP = "http://www.w3.org/2004/08/xop/include"
BOUNDARY = "zeep-mtom-boundary"


class MtomTransport(Transport):
    def post_xml(self, address, envelope, headers):
        parts = []
        for el in envelope.iter():
            if isinstance(el.tag, str) and etree.QName(el).localname == "inbuf" and el.text and not len(el):
                cid = "part%d@zeep" % len(parts)
                parts.append((cid, base64.b64decode(el.text)))
                el.text = None
                etree.SubElement(el, "{%s}Include" % XOP, href="cid:" + cid)
        soap_type = headers.get("Content-Type", "text/xml").split(";")[0]
        root = etree.tostring(envelope, encoding="utf-8")
        body = (b"--" + BOUNDARY.encode() + b"\r\nContent-Type: application/xop+xml; charset=UTF-8; type=\"" +
                soap_type.encode() + b"\"\r\nContent-Transfer-Encoding: 8bit\r\nContent-ID: <root@zeep>\r\n\r\n" +
                root + b"\r\n")
        for cid, data in parts:
            body += (b"--" + BOUNDARY.encode() + b"\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Transfer-Encoding: binary\r\nContent-ID: <" + cid.encode() + b">\r\n\r\n" +
                     data + b"\r\n")
        body += b"--" + BOUNDARY.encode() + b"--\r\n"
        headers["Content-Type"] = ('multipart/related; type="application/xop+xml"; boundary="%s"; '
                                   'start="<root@zeep>"; start-info="%s"' % (BOUNDARY, soap_type))
        return self.post(address, body, headers)


def main():
    args = sys.argv[1:]
    url = args.pop(0)
    port = None
    if args and args[0] == "--port":
        port = args[1]
        args = args[2:]
    mtom = False
    if args and args[0] == "--mtom":
        mtom = True
        args = args[1:]
    client = zeep.Client(url, transport=MtomTransport() if mtom else None)
    service = client.bind(port_name=port) if port else client.service
    for call in args:
        op, kind, value = call.split(":", 2)
        try:
            result = getattr(service, op)(argument(client, kind, value))
            print(op, "=>", answer(result, kind), flush=True)
        except Fault as f:
            print(op, "=> fault:", f.message + detail(client, f), flush=True)


main()
