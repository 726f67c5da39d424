/*
 * sign_x509.h - X.509 signatures on outbound SOAP requests.
 *
 * When the security policy of an outbound operation asks for a signature
 * (signed Body parts, or an X.509 token), the request goes out with a
 * wsse:Security header holding a wsu:Timestamp of 600 seconds, the
 * signing certificate as BinarySecurityToken and an XML signature (SHA-1
 * digests, exclusive canonical form, RSA-SHA1 or DSA-SHA1) over the Body,
 * the Timestamp and the token.  A policy this gateway cannot meet (a
 * username token, encrypted parts) refuses the call: nothing is sent
 * without what its policy asks for.
 *
 * Two steps, both on the worker that holds the SCO.  PackSOAPBody calls
 * sign_x509_out_message (through the core's drosk_outbound_sign), which
 * decides whether the request is signed and refuses it when it cannot be
 * (no key file).  Once PackSOAPHeader has written the envelope as text,
 * sign_x509_out_envelope (its exit handler) signs that text: the text is
 * parsed, the header and the ids are added, and the digests and the
 * signature are computed over the canonical form of the very tree that is
 * written out again, so what is signed is what is sent.
 *
 * Key files: DIR/NAME.pem holding the certificate and its private key,
 * DIR being VESK_CERTPATH or the configured certificate directory (read
 * once per process), NAME the instance's default signing name or, at
 * user-level security, the caller's mapped or own user name.  A name
 * that is not a plain file name (a path separator, ':' or "..") is never
 * used.  The password comes from the configuration library's key
 * passwords; it is wiped after use on every path.
 */
#ifndef DROSK_SIGN_X509_H
#define DROSK_SIGN_X509_H

#include <stddef.h>
#include <string>

struct SCO;
struct SCO_Holder;
struct soap;

/* Signing flags. */
enum {
    SIGN_ADD_TIMESTAMP = 2,
    SIGN_TOKEN = 32,
    SIGN_TIMESTAMP = 64
};

/* -2 no signature asked, -1 a policy this step cannot meet, else the
 * signing flags (the Body is always signed). */
int outbound_sign_flags(const struct SCO *sco, const struct soap *soap);

/* 0 when the request needs no signature or can be signed, -1 when it is
 * refused (logged; the caller records SOAPError 140 with 1652). */
int sign_x509_out_message(struct SCO_Holder *holder);
/* Exit handler of PackSOAPHeader: signs the written envelope of an
 * outbound request whose policy asks for it.  A failure records SOAPError
 * 140 with 1652 and sets Fail. */
int sign_x509_out_envelope(struct SCO_Holder *holder);

/* 1 when PATH is a regular file, 0 when it does not exist, -1 otherwise
 * (a directory, a device or a FIFO, which would block the worker). */
int is_regular_file(const char *path);

/* The signed envelope of TEXT (N bytes) in *OUT: the key and certificate
 * of PEM (text holding both), the PASSWORD of the key (PASSWORD_LENGTH
 * bytes, -1 none), FLAGS from outbound_sign_flags, NOW the signing time
 * (seconds since the epoch).  0, or the catalog number of the failure:
 * 1645 no certificate, 1640 or 1648 no key, 1642 the envelope cannot be
 * read or made canonical, 1650 the key cannot sign, 1651 signing failed. */
int sign_x509_envelope_text(const char *text, size_t n, const char *pem, const char *password, int password_length,
                            int flags, long long now, std::string *out);

/* Module start-up: installs the two steps.  0 or -1. */
int sign_x509_init(void);
void sign_x509_cleanup(void);

#endif /* DROSK_SIGN_X509_H */
