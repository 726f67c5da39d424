/*
 * native_atn.h - the built-in authentication plug-in NATIVEATN: password
 * credentials checked by the platform (the application password, or a
 * logon of the user), JWT bearer tokens verified with the trusted
 * identity providers' keys, and the loading of those keys.
 *
 * Callers: the authentication dispatch (through the operation table that
 * _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN fills), server start-up (the trusted
 * identity-provider certificates).  The operations run on any worker; a
 * logon is handed to the platform thread and waited for.
 */
#ifndef DROSK_NATIVE_ATN_H
#define DROSK_NATIVE_ATN_H

#include <stddef.h>
#include <string>

#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vnx_ordal.h"

struct drosk_credential;
struct wsse_signed_message;

/* Slots of a P_AUTHEN operation table. */
enum { AUTHEN_PASSTEXT = 0, AUTHEN_PASSDIGEST = 1, AUTHEN_X509 = 2, AUTHEN_JWT = 3, AUTHEN_SLOTS = 4 };

/* A P_AUTHEN operation: (platform service of the request, credential) ->
 * 0 accepted, anything else refused. */
typedef int (*drosk_authen_fn)(const char *service, struct drosk_credential *credential);

/* Accepts a password-text credential by the platform's security level
 * (as the gateway read it at start-up):
 * level 0 checks nothing; level 1 takes the password as the application
 * password; level 2 logs the user on, and the platform identity it gives
 * (application key or identity token) is left in the credential. */
int drosk_pi_auth_passtext(const char *service, struct drosk_credential *credential);

/* Accepts a password-digest credential (its data a
 * drosk_digest_credential) by a logon of its user with the digest at
 * level 2, where the platform checks it (with the identity it gives left
 * in the credential as for a password text); level 0 checks nothing;
 * level 1 keeps only the application password's hash, which no digest
 * can be checked against: -1. */
int drosk_pi_auth_passdigest(const char *service, struct drosk_credential *credential);

/* Accepts an X.509 credential (its data a wsse_signed_message) whose
 * certificate chains to a trusted one within its validity, whose every
 * reference digest matches and whose signature value verifies: 0; 1 an
 * untrusted certificate, 3 a digest that differs, 7 a signature that does
 * not verify or cannot be checked. */
int drosk_pi_auth_x509(const char *service, struct drosk_credential *credential);
/* Loads the trusted certificates: those of the TLS wallet when the TLS
 * transport opened one, else setting 2 (PEM text, or the PEM file it
 * names); then the .pem files of the certificate directory (VESK_CERTPATH,
 * else setting 3) that are not there yet.  0 when any was loaded, else -1.
 * Run again, it replaces the list whole. */
int auth_native_load_trusted_certs(void);

/* Fills TABLE (AUTHEN_SLOTS entries) with the built-in's operations: 0, -1
 * for a null table. */
extern "C" int _ws_pi_init_P_AUTHEN_NATIVEATN(void);
extern "C" int _ws_pi_exit_P_AUTHEN_NATIVEATN(void);
extern "C" int _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN(void **table);

/* Results of the JWT check. */
enum {
    JWT_OK = 0,
    JWT_BAD = 1,           /* the audience is not this gateway's */
    JWT_NOT_VERIFIED = 2,  /* no identity-provider key verifies it */
    JWT_KEY = 5,           /* the key does not suit the algorithm */
    JWT_UNSUPPORTED = 6,   /* an algorithm other than RS256/384/512, ES256/384/512 */
    JWT_CRYPTO = 7,        /* decoding or the crypto library failed */
    JWT_MALFORMED = 8,     /* not three parts, not JSON, a claim of the wrong type */
    JWT_TIME = 9           /* expired or not yet valid */
};

/* Accepts a JWT bearer credential (its data a drosk_jwt_credential) that
 * one of the trusted identity-provider keys verifies, whose "exp" and
 * "nbf" hold at this time and whose "aud" (when DROSK_JWT_AUDIENCE names
 * the gateway's audience) names it.  A result above. */
int drosk_pi_auth_jwt(const char *service, struct drosk_credential *credential);
/* One key's verdict on TOKEN (the compact serialisation) at time NOW. */
int jwt_validate(const char *token, EVP_PKEY *key, long long now);
/* Decodes base64url TEXT (N characters, no padding needed) into OUT:
 * the decoded length, -1 when it is not base64url. */
long jwt_base64url_decode(const char *text, size_t n, std::string *out);

/* 0 when SIGNATURE (a wsse_signed_message: an identity provider's
 * signature over a SAML assertion) has reference digests that match and
 * a value that one of the trusted identity-provider keys verifies; 3 a
 * digest that differs, 7 no key verifies it. */
int auth_native_verify_idp_signature(const struct wsse_signed_message *signature);

/* Loads the trusted identity-provider certificates of SETTING (a PEM file
 * of one or more certificates; a block that does not parse is logged and
 * passed over) and makes their keys the ones JWTs are verified with.  The
 * number of keys loaded, -1 when the file cannot be read. */
int auth_native_load_idp_certs(vnx_ctx *ctx, const char *setting);

/* Signing material of outbound messages. */
typedef struct native_cert {
    X509 *cert;           /* the caller frees it (X509_free) */
    int32_t length;       /* its DER length */
} native_cert;
/* The first certificate of PEM text PEM into *OUT (OUT may be NULL): 1,
 * -1 when the text holds none. */
int auth_native_cert_from_pem(const char *pem, native_cert *out);
/* The private key of PEM text PEM, unlocked with PASS (PASSLEN bytes; a
 * key without a pass phrase needs none), into *OUT: 1, -1 when it cannot
 * be loaded. */
int auth_native_key_from_pem(const char *pem, const char *pass, int passlen, EVP_PKEY **out);

#endif /* DROSK_NATIVE_ATN_H */
