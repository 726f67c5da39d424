/*
 * admconsole.h - the web administration console back end as the request
 * pipeline sees it: console login and dispatch of "/admin" requests, the
 * query-string and percent-decoding helpers of the GET road, and the
 * realm of the HTTP Basic challenge.
 *
 * Callers: the GET road of the request pipeline (doGet), the canned 401
 * challenge.  Everything runs on the worker that holds the request; the
 * realm is made once under a once-flag.
 */
#ifndef DROSK_ADMCONSOLE_H
#define DROSK_ADMCONSOLE_H

#include <stddef.h>

#include "vnx_ordal.h"

struct soap;
struct InputChunk;

/* A console token; *STATUS non-zero when the login is refused. */
void *adm_console_login(vnx_ctx *ctx, const char *user, size_t user_length, const char *password,
                        size_t password_length, int *status);
/* 0 served (the reply is written); -1 internal failure; -2 go to the login
 * page; -3 bad request. */
int adm_console_dispatch(struct soap *soap, struct InputChunk *chain, void *cfg_handle, const char *body,
                         size_t body_length, int unmarked);
/* Releases TOKEN: MODE 3 after an internal failure, else 0. */
void adm_console_logout(vnx_ctx *ctx, void *token, int mode);

/* Split a query string in place: *CURSOR points at "key=value&key=...".
 * adm_query_key returns the key (the '=' becomes a NUL) and leaves the
 * cursor at the value; NULL when no '=' follows (no key).  adm_query_val
 * returns the value (the '&' becomes a NUL) and moves the cursor past it;
 * NULL when the value is empty. */
char *adm_query_key(char **cursor);
char *adm_query_val(char **cursor);
/* Percent-decodes LENGTH bytes of TEXT into OUT (SIZE bytes, always
 * terminated): the decoded length, or -1 when it does not fit or a
 * percent sign is not followed by two hexadecimal digits.  A '+' stays. */
long url_decode_string(char *out, size_t size, const char *text, size_t length);

/* The realm of the 401 challenge: the instance id, or an identifier made
 * once for a gateway without one. */
const char *adm_config_attach(void);

#endif /* DROSK_ADMCONSOLE_H */
