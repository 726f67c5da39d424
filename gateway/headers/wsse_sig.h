/*
 * wsse_sig.h - the XML signature of a received message's wsse:Security
 * header, read from the message as it arrived: what the signature covers
 * in canonical form, its value and the certificate of its token.
 *
 * A signature is only read when it cannot have been moved onto other
 * content: the SignedInfo is that of the Signature whose value is
 * verified; every reference is a local "#id" resolved inside this message
 * to exactly one element (through an STR-Transform, to the token a
 * security token reference of the same Security header names); the Body (the Envelope's one Body, which the
 * gateway maps) and the Timestamp of the header, when there is one, must
 * be among the references; the key is the BinarySecurityToken of the same
 * header that the signature's KeyInfo names.
 *
 * Callers: the credential gathering, on the request's worker; nothing is
 * shared.
 */
#ifndef DROSK_WSSE_SIG_H
#define DROSK_WSSE_SIG_H

#include <stddef.h>
#include <string>
#include <vector>

struct wsse_reference {
    std::string canonical;     /* the referenced element, exclusive c14n */
    std::string digest;        /* the DigestValue, decoded */
    int digest_method = 2;     /* 2 SHA-1, 4 SHA-256 */
};

struct wsse_signed_message {
    int method = 0;            /* 6 dsa-sha1, 7 rsa-sha1, 8 rsa-sha256 */
    std::string signed_info;   /* canonical SignedInfo */
    std::string value;         /* the SignatureValue, decoded */
    std::string certificate;   /* DER of the token */
    std::string certificate_b64;
    std::vector<wsse_reference> references;
    std::string subject;       /* the subject of a SAML assertion it covers */
};

/* Reads the first signature of the first Security block of the envelope
 * TEXT (N bytes).  0, or the location of the failure (catalog 1203):
 * 201 unsupported method, 205 no resolvable certificate, 215 SignedInfo
 * not canonicalised, 220 no local reference, 230 incomplete reference,
 * 240 digest not SHA-1, 260 transforms not accepted, 275 not
 * canonicalised, 280 referenced element not found (or not in the Security
 * header, for a token reference and its token), 282 an id that occurs
 * twice, 284 the Body not signed, 286 the Timestamp not signed, 288 a
 * message that is not one envelope with one Body. */
int wsse_read_signature(const char *text, size_t n, wsse_signed_message *out);

/* The exclusive canonical form of element E of DOC (libxml2), the
 * space-separated PREFIXES treated inclusively: true with *OUT set. */
struct _xmlDoc;
struct _xmlNode;
bool wsse_canonical(struct _xmlDoc *doc, const struct _xmlNode *e, const std::string &prefixes, std::string *out);

/* The SAML 2.0 (looked for first) or 1.1 assertion of the first Security
 * block and the signature its issuer enveloped in it. */
struct wsse_assertion {
    int version = 0;           /* 2 or 1 */
    std::string method;        /* the subject confirmation method */
    std::string issuer;
    std::string subject;       /* NameID, NameIdentifier */
    std::string not_before;    /* of its Conditions, "" when not given */
    std::string not_on_or_after;
    bool signed_ok = false;    /* it carries a signature that could be read */
    bool verified = false;     /* that signature verified with a trusted
                                  identity provider's key (set by the
                                  credential gathering) */
    wsse_signed_message signature; /* that signature over the assertion */
};
/* Reads the assertion of the envelope TEXT (N bytes) into OUT: 0 when
 * there is none (OUT->version 0), 0 with OUT filled, or the location of
 * the failure (catalog 1203): 40 a SAML 2.0 subject not given by NameID,
 * 45 a SAML 1.1 statement of another kind, 50 no confirmation method,
 * subject or issuer.  An assertion whose signature cannot be read (none,
 * a reference to anything but the assertion, other transforms) is read
 * with signed_ok false: no signature covers it. */
int wsse_read_assertion(const char *text, size_t n, wsse_assertion *out);

#endif /* DROSK_WSSE_SIG_H */
