/*
 * ctcookie.h - the session cookie checks of one request: whether the store
 * takes a request's Cookie field, what kind of cookie it is, and the
 * look-up of its session; and the cookies a reply carries.
 *
 * Callers: the HTTP header analysis (the checks), the platform call step
 * (the session cookie of a served request), the reply's PackHTTP step
 * (the response cookies and the store entry).  The store's lock is
 * taken by ctStoreLock and ctStoreUnlock around an update.
 */
#ifndef DROSK_CTCOOKIE_H
#define DROSK_CTCOOKIE_H

#include <stdint.h>

#include "vnx_ordal.h"

struct SCO;
struct cfg_cookie;

/* Non-zero when the store is active and takes cookies of the kind VALUE
 * (a Cookie field value) carries; 0 otherwise. */
int ctCookieActive(const char *value);
/* 1 application-key cookie, 2 access-manager cookie, 0 neither. */
int ctCookieNameKind(const struct cfg_cookie *record);
/* Non-zero when RECORD's name begins with the configured session cookie
 * name. */
int ctCookieNameMatches(const struct cfg_cookie *record);
/* 0 when RECORD's application-key token decodes and checks; the key goes
 * to *APPKEY.  The record's value must be present. */
int ctTokenToAppkey(vnx_ctx *ctx, const struct cfg_cookie *record, int32_t *appkey);
/* 0 when the access-manager cookie of SCO's request was kept for it. */
int ctSavePexCookie(vnx_ctx *ctx, struct SCO *sco);
/* Non-null when SCO's session cookie is in the store (its user becomes the
 * request's identity); on a miss the identity the cookie gave is taken
 * back whole. */
void *ctStoreSearchRequest(vnx_ctx *ctx, struct SCO *sco, int mode);

/* Builds the session cookie of the store's mode for SCO's request (its
 * cookie record).  0, also when the store issues none. */
int ctCreateCookie(vnx_ctx *ctx, struct SCO *sco);

/* The reply side: the cookies issued for SCO's request (not the one it
 * came with) go into the response as Set-Cookie, and an entry for its
 * user into the store. */
int ctSetResponseCookies(vnx_ctx *ctx, struct SCO *sco);
int ctStoreLock(vnx_ctx *ctx, const char *caller);
int ctStoreUnlock(vnx_ctx *ctx);
int ctStoreCreateAndAddEntry(vnx_ctx *ctx, struct SCO *sco, int mode);

#endif /* DROSK_CTCOOKIE_H */
