/*
 * scodata.h - records an SCO points to that the layers above the core fill
 * and the core reads: the pieces of its received data (the input chain the
 * SOAP engine and the REST mapping read from) and the call record of a
 * REST request or an outbound REST call.  Both live in the base library's
 * heap or the SCO's session and belong to the thread holding the SCO.
 */
#ifndef DROSK_SCODATA_H
#define DROSK_SCODATA_H

#include <stdint.h>

/* One piece of received data.  Several pieces may point into one data block
 * (the chunks of a chunked body found in one receive); exactly one of them
 * owns it, and a piece of length 0 may exist only to own a block.  Blocks
 * and pieces come from the base library's heap. */
typedef struct InputChunk {
    struct InputChunk *prev;
    struct InputChunk *next;
    char *data;
    int32_t offset; /* first byte of the piece within data */
    int32_t length;
    int32_t owns; /* 1: freeing the piece frees data */
} InputChunk;

/* A REST request's call record (inbound) or a REST call's (outbound),
 * kept in the SCO's session. */
typedef struct RestCallRecord {
    char resource[260];
    int32_t input_type; /* buffer-type code */
    char subtype[20];
    int32_t content_type; /* 0 none (query string), 1 JSON, 2 XML */
    char encoding[260];
    int32_t method_code; /* outbound: the engine's method code */
    int32_t jsonTopLevelArray;
    int32_t enableRplyBuffer;
} RestCallRecord;

enum { REST_CT_NONE = 0, REST_CT_JSON = 1, REST_CT_XML = 2 };

#endif /* DROSK_SCODATA_H */
