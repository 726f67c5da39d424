/*
 * wsuuid.h - time-based "uuid:" identifiers (message identifiers, sequence
 * identifiers).  Thread-safe.
 */
#ifndef DROSK_WSUUID_H
#define DROSK_WSUUID_H

#include <stddef.h>

/* Clears BUFFER and writes a new identifier into it: 0, or -1 when SIZE is
 * below 43. */
int ws_uuid_create(char *buffer, size_t size);

#endif /* DROSK_WSUUID_H */
