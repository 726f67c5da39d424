"""Builds and signs by hand a SOAP 1.1 envelope whose X.509 signature covers
its Body and Timestamp (exclusive canonicalisation) and its certificate
token through the token reference of its KeyInfo (the WS-Security
STR-Transform, which the XML signature libraries at hand do not offer).

    make_str_signed.py KEYFILE CERTFILE [BODY]

BODY is the XML of the Body's content (default <m:op xmlns:m="urn:t">hello</m:op>).
Prints the signed envelope.  The digests are SHA-1, the signature RSA-SHA1.
"""
import base64
import hashlib
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DS = "http://www.w3.org/2000/09/xmldsig#"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
STR = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#STR-Transform"
TOKEN = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3"
BASE64 = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary"


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def c14n(e):
    return etree.tostring(e, method="c14n", exclusive=True, with_comments=False)


def str_transformed(token):
    # The transform's output declares the default namespace empty unless
    # the token declares one.
    text = c14n(token)
    if b"xmlns=" not in text:
        end = min(i for i in (text.find(b" "), text.find(b">")) if i >= 0)
        text = text[:end] + b' xmlns=""' + text[end:]
    return text


def reference(signed_info, uri, data, transform):
    ref = etree.SubElement(signed_info, "{%s}Reference" % DS, URI=uri)
    t = etree.SubElement(etree.SubElement(ref, "{%s}Transforms" % DS), "{%s}Transform" % DS, Algorithm=transform)
    if transform == STR:
        params = etree.SubElement(t, "{%s}TransformationParameters" % WSSE)
        etree.SubElement(params, "{%s}CanonicalizationMethod" % DS, Algorithm=EXC)
    etree.SubElement(ref, "{%s}DigestMethod" % DS, Algorithm=DS + "sha1")
    etree.SubElement(ref, "{%s}DigestValue" % DS).text = base64.b64encode(hashlib.sha1(data).digest()).decode()


def main():
    key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), password=None)
    cert = x509.load_pem_x509_certificate(open(sys.argv[2], "rb").read())
    body = sys.argv[3] if len(sys.argv) > 3 else '<m:op xmlns:m="urn:t">hello</m:op>'
    now = int(time.time())
    env = etree.fromstring(
        '<soap-env:Envelope xmlns:soap-env="%s"><soap-env:Header><wsse:Security xmlns:wsse="%s" xmlns:wsu="%s">'
        '<wsu:Timestamp wsu:Id="TS-1"><wsu:Created>%s</wsu:Created><wsu:Expires>%s</wsu:Expires></wsu:Timestamp>'
        '<wsse:BinarySecurityToken EncodingType="%s" ValueType="%s" wsu:Id="X509-1">%s</wsse:BinarySecurityToken>'
        "</wsse:Security></soap-env:Header>"
        '<soap-env:Body xmlns:wsu="%s" wsu:Id="body-1">%s</soap-env:Body></soap-env:Envelope>'
        % (SOAP, WSSE, WSU, stamp(now), stamp(now + 300), BASE64, TOKEN,
           base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode(), WSU, body)
    )
    security = env.find(".//{%s}Security" % WSSE)
    sig = etree.SubElement(security, "{%s}Signature" % DS, nsmap={"ds": DS})
    signed_info = etree.SubElement(sig, "{%s}SignedInfo" % DS)
    etree.SubElement(signed_info, "{%s}CanonicalizationMethod" % DS, Algorithm=EXC)
    etree.SubElement(signed_info, "{%s}SignatureMethod" % DS, Algorithm=DS + "rsa-sha1")
    value = etree.SubElement(sig, "{%s}SignatureValue" % DS)
    key_info = etree.SubElement(sig, "{%s}KeyInfo" % DS)
    str_ = etree.SubElement(key_info, "{%s}SecurityTokenReference" % WSSE, {"{%s}Id" % WSU: "STR-1"})
    etree.SubElement(str_, "{%s}Reference" % WSSE, URI="#X509-1", ValueType=TOKEN)
    reference(signed_info, "#body-1", c14n(env.find("{%s}Body" % SOAP)), EXC)
    reference(signed_info, "#TS-1", c14n(security.find("{%s}Timestamp" % WSU)), EXC)
    reference(signed_info, "#STR-1", str_transformed(security.find("{%s}BinarySecurityToken" % WSSE)), STR)
    value.text = base64.b64encode(key.sign(c14n(signed_info), padding.PKCS1v15(), hashes.SHA1())).decode()
    sys.stdout.write(etree.tostring(env).decode())


if __name__ == "__main__":
    main()
