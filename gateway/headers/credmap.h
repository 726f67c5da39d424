/*
 * credmap.h - credential mapping (P_CREDENMAP): the platform user of an
 * authenticated JWT, and the HTTP Basic credentials of an outbound call
 * made for a platform client.  The built-in implementation NATIVEIMPL maps
 * a certificate by the common name of its subject, a JWT by its "sub"
 * claim, and has no HTTP Basic mapping.
 *
 * Callers: the WS-Security step (X.509), the bearer-token check of REST
 * requests (JWT), the outbound packing step (HTTP Basic), on the worker
 * that holds the request.  The operations keep no state.
 */
#ifndef DROSK_CREDMAP_H
#define DROSK_CREDMAP_H

#include <stddef.h>

struct SCO;

/* Slots of a P_CREDENMAP operation table. */
enum { CREDMAP_X509 = 0, CREDMAP_HTTP_BASIC = 1, CREDMAP_JWT = 3, CREDMAP_SLOTS = 4 };

/* The user-name buffer of a mapping: 30 characters and a NUL. */
enum { CREDMAP_USER_MAX = 30 };

/* What an HTTP Basic mapping fills. */
typedef struct drosk_http_basic {
    char user[128];
    char password[128];
} drosk_http_basic;

/* The subject of a certificate as a mapping sees it: seven attribute
 * values of 127 characters at most, NUL-padded, in this order: country,
 * state, locality, organisation, common name, organisational unit, e-mail
 * address.  A value too long for its field leaves the field empty. */
enum { X509_DN_FIELDS = 7, X509_DN_FIELD = 128, X509_DN_USER_FIELD = 4 };
typedef struct drosk_x509_dn {
    char field[X509_DN_FIELDS][X509_DN_FIELD];
} drosk_x509_dn;

/* map_x509: (platform service, subject record, user buffer) -> 0 / -1. */
typedef int (*drosk_map_x509_fn)(const char *service, const drosk_x509_dn *dn, char *user);
/* map_jwt: (platform service, JWT credential data, user buffer) -> 0 / -1. */
typedef int (*drosk_map_jwt_fn)(const char *service, const void *jwt, char *user);
/* map_http_basic: (endpoint, realm, user id, group id, record) -> 0 / -1. */
typedef int (*drosk_map_http_basic_fn)(const char *endpoint, const char *realm, const char *uid, const char *gid,
                                       drosk_http_basic *record);

/* The request's platform user becomes the one the certificate CERT (LEN
 * bytes of Base64 text of its DER) maps to.  0 / -1. */
int drosk_credmapvnx_x509(struct SCO *sco, const char *cert, size_t len, int flags);
/* Fills DN from the subject of the certificate CERT (LEN bytes of Base64
 * text of its DER).  0, or -1 when it is no certificate. */
int x509_GetDN(drosk_x509_dn *dn, const char *cert, size_t len);
/* The built-in certificate mapping: the common name, 1 to 30 characters,
 * goes to USER.  0 / -1. */
int native_credmap_x509(const char *service, const drosk_x509_dn *dn, char *user);

/* The request's platform user becomes the one TOKEN maps to.  0 / -1. */
int drosk_credmapvnx_jwt(struct SCO *sco, const char *token);
/* RECORD gets the HTTP Basic credentials of the platform client UID/GID
 * for the outbound web service at ENDPOINT with REALM: the
 * implementation's result, -1 when an argument is null or no
 * implementation maps HTTP Basic credentials. */
int drosk_credmap_http_basic(const char *endpoint, const char *realm, const char *uid, const char *gid,
                             drosk_http_basic *record);

/* The built-in JWT mapping: the last top-level "sub" claim of the token's
 * payload, a string of 1 to 30 characters, goes to USER.  0 / -1 (with
 * the reason in the user log). */
int native_credmap_jwt(const char *service, const void *jwt, char *user);

/* Makes drosk_credmap_http_basic the credential mapping of outbound calls
 * (reply.h).  Start-up, before workers run. */
void drosk_credmap_install(void);

extern "C" int _ws_pi_init_P_CREDENMAP_NATIVEIMPL(void);
extern "C" int _ws_pi_exit_P_CREDENMAP_NATIVEIMPL(void);
/* Fills TABLE (CREDMAP_SLOTS entries): the X.509 and JWT slots; the
 * others stay empty.  0, -1 for a null table. */
extern "C" int _ws_pi_set_vtbl_P_CREDENMAP_NATIVEIMPL(void **table);

#endif /* DROSK_CREDMAP_H */
