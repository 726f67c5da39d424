/*
 * secretmask.h - the one place that decides what of a message dump is a
 * credential: every trace line passes it (drosktrace.cpp), a whole dump
 * before it is cut into the trace writer's pieces (TRACE_FSM), and the
 * HTTP handler's header dumps (http_mask_secrets).
 *
 * Callable from any thread; it keeps no state.
 */
#ifndef DROSK_SECRETMASK_H
#define DROSK_SECRETMASK_H

#include <stddef.h>

/* Masks in place what a message dump of TEXT (LENGTH bytes) may carry of
 * credentials:
 *  - the values of the header lines Authorization, Proxy-Authorization,
 *    Cookie and Set-Cookie, and of every header whose name holds one of
 *    the secret words (password, passwd, secret, token, nonce, apikey,
 *    api-key, api_key; any case), as " ***";
 *  - the content of the XML elements Password, Nonce, BinarySecurityToken,
 *    SignatureValue and Assertion (any prefix) up to their end tag, or to
 *    the end of TEXT when a cut dump lost it;
 *  - the string values of JSON members and the values of query or form
 *    parameters whose names hold a secret word.
 * A masked value becomes at most three '*'.  Returns the new length, never
 * more than LENGTH; the caller ends the text there. */
size_t drosk_mask_secrets(char *text, size_t length);

#endif /* DROSK_SECRETMASK_H */
