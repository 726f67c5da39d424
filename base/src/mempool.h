/*
 * mempool.h - the layout of allocation sessions and arenas, and a read-only
 * view of the pool classes, for this library's own units and its tests.
 *
 * Callers outside libkestin see only kestin.h; nothing here is exported.
 */
#ifndef KESTIN_MEMPOOL_H
#define KESTIN_MEMPOOL_H

#include "kestin.h"

enum {
    WS_SESSION_SLOTS = 100,     /* recorded blocks per session block */
    WS_SESSION_SMALL_MAX = 256, /* larger session requests get their own heap block */
    WS_ARENA_SIZE = 65512,      /* one arena: fill count plus payload */
    WS_ARENA_PAYLOAD = 65504
};

/* A session block (pool class 0).  The head is the handle callers hold;
 * overflow blocks hang from its next pointer, the newest first.  Only the
 * head's arena field is used. */
struct ws_msession {
    int32_t count;
    struct ws_msession *next;
    void *arena;
    void *blocks[WS_SESSION_SLOTS];
};

/* The start of an arena's bytes; the payload follows the 8-byte fill count. */
typedef struct ws_arena {
    int32_t fill; /* payload bytes handed out, a multiple of 8 */
    int32_t reserved;
    unsigned char payload[WS_ARENA_PAYLOAD];
} ws_arena;

typedef struct ws_pool_stats {
    int32_t first_count;
    int32_t grow_count;
    uint64_t element_size;
    int32_t total;  /* elements in all chunks */
    int32_t in_use; /* elements handed out */
    int32_t chunks;
    int32_t last_chunk_count; /* elements in the most recent chunk */
} ws_pool_stats;

/* A snapshot of one class taken under its lock.  0, or -1 for an index
 * outside 0..72. */
int ws_pool_get_stats(int pool_class, ws_pool_stats *out);

/* The header in front of a block handed out by this library. */
static inline ws_block_header *ws_header_of(void *block)
{
    return (ws_block_header *)block - 1;
}

#endif /* KESTIN_MEMPOOL_H */
