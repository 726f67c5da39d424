/*
 * ctstore.h - the session cookie token store: issues and verifies the
 * tokens of session cookies and keeps the sessions they name, so that a
 * client skips authentication on later requests.
 *
 * Mode 1 (DROSK_APPKEY_COOKIE=yes at a security level above 1): the
 * cookie holds the caller's application key, enciphered with a key drawn
 * at start-up and sealed with a digest keyed by this process, so a token
 * of another process or a changed one is refused.  Mode 2 (the access
 * manager's sessions, chosen by the application settings or entered by
 * the first logon that returns an access-manager token): the cookie holds
 * the session token the logon gave and the store only its digest, so a
 * cookie names a session only while this process keeps it.
 *
 * Callers: server start-up (ctStoreInit, before the workers run), any
 * worker (tokens, store look-ups and inserts, under the store's own lock),
 * platform_authenticate (ctGetMode, ctForcePexMode).  The mode is
 * published last, after the keys and the lock exist.
 */
#ifndef DROSK_CTSTORE_H
#define DROSK_CTSTORE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "vnx_ordal.h"

/* Modes: 0 off, 1 application-key cookies, 2 access-manager cookies. */
enum { CT_MODE_OFF = 0, CT_MODE_APPKEY = 1, CT_MODE_PEX = 2 };

/* The format tag of an application-key token. */
enum { CT_TOKEN_TAG = 0x00010008, CT_TOKEN_BYTES = 34, CT_TOKEN_TEXT = 48 };

int ctStoreInit(vnx_ctx *ctx, const char *instance_id);
int ctGetMode(void);
void ctForcePexMode(void);
/* Seconds a session lasts; -1: as long as the process. */
long ctMaxAge(void);
/* Turns the store off again and forgets every session (tests, shut-down). */
void ctStoreReset(void);

/* Spreads VALUE over 8 bytes of OUT with 4 random ones (*LENP, when
 * given, must be at least 8 and becomes 8).  0 / -1. */
int Expansion(uint32_t value, unsigned char *out, size_t *lenp);
/* The value IN (at least 8 bytes) spreads.  0 / -1. */
int Contraction(const unsigned char *in, size_t len, uint32_t *value);

/* A new token text (malloc'd, CT_TOKEN_TEXT characters) for APPKEY.
 * 0 / -1. */
int ctCreateAppkey(vnx_ctx *ctx, int32_t appkey, char **out);
/* The application key of token TEXT: 0, or -1 (catalog 1819 to 1822). */
int ctTokenTextToAppkey(const char *text, int32_t *appkey);

/* The sessions.  KEY is the application key; USER the caller's name. */
int ctStoreAdd(int32_t key, const char *user);
/* 0 with the session's user in USER (SIZE bytes) when KEY names a live
 * session of one user; -1 otherwise (an expired one is dropped). */
int ctStoreFind(int32_t key, char *user, size_t size);
/* The same for the access-manager session whose token is the N bytes of
 * TOKEN (the store keeps only a digest of it). */
int ctStoreAddToken(const char *token, long n, const char *user);
int ctStoreFindToken(const char *token, long n, char *user, size_t size);
/* The clock of the store (time(NULL) unless a test sets another). */
void ctStoreSetClock(time_t (*clock)(void));
/* Drops expired sessions, at most once every 61 seconds.  The number
 * dropped. */
int ctStoreScanStale(void);
/* Sessions held. */
size_t ctStoreSize(void);

#endif /* DROSK_CTSTORE_H */
