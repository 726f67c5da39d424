/*
 * wsuuid.cpp - message identifiers (see wsuuid.h).
 */
#include "wsuuid.h"

#include <cstdio>
#include <cstring>

#include "vnx_ordal.h"

// Fills sixteen bytes from the random source, overwrites six bits with the version and variant
// marks, and prints them as hex.
int ws_uuid_create(char *buf, size_t size)
{
    if (!buf || size < WS_UUID_MIN_BUFFER)
        return -1;
    memset(buf, 0, size);
    unsigned char r[16];
    if (vnx_random_bytes(r, sizeof r) != 0)
        return -1;
    // Keeps the low nibble only: 0xB7 becomes 0x47.
    r[6] = (unsigned char)((r[6] & 0x0F) | 0x40); // version 4
    r[8] = (unsigned char)((r[8] & 0x3F) | 0x80); // RFC 4122 variant
    // Five prefix characters, 32 digits, four hyphens and the NUL take 42 bytes, so the size check
    // above rules out truncation.
    snprintf(buf, size, "uuid:%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X-%02X%02X", r[0], r[1], r[2],
             r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    return 0;
}
