/*
 * credmap.h - credential mapping (P_CREDENMAP): the platform user of an
 * authenticated JWT, and the HTTP Basic credentials of an outbound call
 * made for a platform client.  The built-in implementation NATIVEIMPL maps
 * a JWT by its "sub" claim and has no HTTP Basic mapping.
 *
 * Callers: the bearer-token check of REST requests (JWT), the outbound
 * packing step (HTTP Basic), on the worker that holds the request.  The
 * operations keep no state.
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

/* map_jwt: (platform service, JWT credential data, user buffer) -> 0 / -1. */
typedef int (*drosk_map_jwt_fn)(const char *service, const void *jwt, char *user);
/* map_http_basic: (endpoint, realm, user id, group id, record) -> 0 / -1. */
typedef int (*drosk_map_http_basic_fn)(const char *endpoint, const char *realm, const char *uid, const char *gid,
                                       drosk_http_basic *record);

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

extern "C" int _ws_pi_init_P_CREDENMAP_NATIVEIMPL(void);
extern "C" int _ws_pi_exit_P_CREDENMAP_NATIVEIMPL(void);
/* Fills TABLE (CREDMAP_SLOTS entries): the JWT slot; the others stay
 * empty.  0, -1 for a null table. */
extern "C" int _ws_pi_set_vtbl_P_CREDENMAP_NATIVEIMPL(void **table);

#endif /* DROSK_CREDMAP_H */
