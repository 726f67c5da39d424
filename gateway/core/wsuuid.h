/*
 * wsuuid.h - message identifiers: "uuid:" texts for WS-Addressing message
 * ids, reliable-messaging sequences, transactions, attachment parts and the
 * console instance name.
 *
 * Each identifier holds 122 bits from the operating system's random source
 * (version nibble 4, RFC 4122 variant bits), so that no two are alike and
 * none can be guessed from another: a callback address that carries one is
 * what ties an asynchronous answer to its waiting request.  The text keeps
 * the layout uuid:XXXXXXXX-XXXX-4XXX-XXXXXXXXXXXX-XXXX (41 characters).
 *
 * Callers: any thread.
 */
#ifndef DROSK_WSUUID_H
#define DROSK_WSUUID_H

#include <stddef.h>

enum { WS_UUID_TEXT_LEN = 41, WS_UUID_MIN_BUFFER = 43 };

/* Writes a new identifier into BUF, cleared to SIZE first: 0; -1 when SIZE
 * is below WS_UUID_MIN_BUFFER (BUF untouched) or no random bytes could be
 * had (BUF cleared). */
int ws_uuid_create(char *buf, size_t size);

#endif /* DROSK_WSUUID_H */
