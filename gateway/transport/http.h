/*
 * http.h - the HTTP module: reception, parsing and dispatch of HTTP
 * messages.
 *
 * So far only the received-data piece exists, which the SCO's input chain
 * is made of: the SOAP engine and the REST mapping read requests from it.
 * The HTTP module that fills the chain comes with HTTP reception.
 */
#ifndef DROSK_HTTP_H
#define DROSK_HTTP_H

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
    int32_t owns;   /* 1: freeing the piece frees data */
} InputChunk;

#endif /* DROSK_HTTP_H */
