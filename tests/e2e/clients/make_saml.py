"""Prints a SAML assertion signed by an identity provider with
python3-xmlsec (a library this project did not write), for a WS-Security
header.

    make_saml.py VERSION KEY CERT SUBJECT ISSUER HOW

VERSION is 2 (SAML 2.0) or 1 (SAML 1.1); KEY and CERT the provider's PEM
files; HOW one of
    good      confirmed by the sender ("sender-vouches"), valid now
    unsigned  the same without a signature
    tampered  signed, then its subject changed to tpsysadm
    expired   signed, its conditions ended an hour ago
    bearer    signed, confirmed by the bearer method
"""
import datetime
import sys

import xmlsec
from lxml import etree

SAML2 = "urn:oasis:names:tc:SAML:2.0:assertion"
SAML1 = "urn:oasis:names:tc:SAML:1.0:assertion"


def stamp(delta):
    t = datetime.datetime.utcnow() + delta
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def assertion(version, subject, issuer, how):
    expired = how == "expired"
    before = stamp(datetime.timedelta(hours=-2 if expired else 0, minutes=-1))
    after = stamp(datetime.timedelta(hours=-1 if expired else 0, minutes=10))
    kind = "bearer" if how == "bearer" else "sender-vouches"
    if version == "2":
        s = "{%s}" % SAML2
        a = etree.Element(s + "Assertion", nsmap={"saml2": SAML2},
                          ID="_assertion1", Version="2.0", IssueInstant=stamp(datetime.timedelta()))
        etree.SubElement(a, s + "Issuer").text = issuer
        subj = etree.SubElement(a, s + "Subject")
        etree.SubElement(subj, s + "NameID").text = subject
        etree.SubElement(subj, s + "SubjectConfirmation", Method="urn:oasis:names:tc:SAML:2.0:cm:" + kind)
        etree.SubElement(a, s + "Conditions", NotBefore=before, NotOnOrAfter=after)
        return a, "ID", subj.find(s + "NameID")
    s = "{%s}" % SAML1
    a = etree.Element(s + "Assertion", nsmap={"saml": SAML1}, MajorVersion="1", MinorVersion="1",
                      AssertionID="_assertion1", Issuer=issuer, IssueInstant=stamp(datetime.timedelta()))
    etree.SubElement(a, s + "Conditions", NotBefore=before, NotOnOrAfter=after)
    st = etree.SubElement(a, s + "AttributeStatement")
    subj = etree.SubElement(st, s + "Subject")
    etree.SubElement(subj, s + "NameIdentifier").text = subject
    conf = etree.SubElement(subj, s + "SubjectConfirmation")
    etree.SubElement(conf, s + "ConfirmationMethod").text = "urn:oasis:names:tc:SAML:1.0:cm:" + kind
    attr = etree.SubElement(st, s + "Attribute", AttributeName="role", AttributeNamespace="urn:vesk:demo")
    etree.SubElement(attr, s + "AttributeValue").text = "user"
    return a, "AssertionID", subj.find(s + "NameIdentifier")


def sign(root, id_attr, key, cert):
    sig = xmlsec.template.create(root, xmlsec.constants.TransformExclC14N, xmlsec.constants.TransformRsaSha256)
    root.append(sig)
    ref = xmlsec.template.add_reference(sig, xmlsec.constants.TransformSha256, uri="#_assertion1")
    xmlsec.template.add_transform(ref, xmlsec.constants.TransformEnveloped)
    xmlsec.template.add_transform(ref, xmlsec.constants.TransformExclC14N)
    xmlsec.template.add_x509_data(xmlsec.template.ensure_key_info(sig))
    ctx = xmlsec.SignatureContext()
    ctx.register_id(root, id_attr)
    k = xmlsec.Key.from_file(key, xmlsec.constants.KeyDataFormatPem)
    k.load_cert_from_file(cert, xmlsec.constants.KeyDataFormatPem)
    ctx.key = k
    ctx.sign(sig)


def main():
    version, key, cert, subject, issuer, how = sys.argv[1:7]
    root, id_attr, name = assertion(version, subject, issuer, how)
    if how != "unsigned":
        sign(root, id_attr, key, cert)
    if how == "tampered":
        name.text = "tpsysadm"
    sys.stdout.write(etree.tostring(root).decode())


if __name__ == "__main__":
    main()
