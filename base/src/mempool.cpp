/*
 * mempool.cpp - pooled memory and allocation sessions.
 *
 * One allocator for every Vesk program.  Fixed-size objects that the gateway
 * makes and drops at a high rate come from 73 pool classes, each a LIFO free
 * list of equal blocks carved from chunks that live until WS_release.
 * Variable-size memory comes from the heap with the same block header, so
 * WS_free takes either kind.  A thread keeps a few freed heap blocks of
 * 1-128 KiB for its next asks of the same length: a request takes and gives
 * back blocks of the same few lengths (a session arena, a first output
 * buffer), and a round trip of 64 KiB through the C library makes it sort
 * its whole cache of small free blocks every time.  A session records blocks (and cuts requests of
 * up to 256 bytes from 64 KiB arenas) so that one unit of work frees its
 * memory in one call.
 *
 * Callers: every deliverable (the gateway's SCOs, queues and platform
 * clients, encoding conversion, the DOM conversion library).
 *
 * Locks: each class has its own mutex guarding its free list, chunk list,
 * counters and the in-use words of its blocks; classes never lock one
 * another.  The mutexes are constant-initialised with the table, so they
 * exist before the first call and need no creation step.  Heap blocks and
 * sessions take no lock: a session is used by one thread at a time, and the
 * kept heap blocks are the thread's own.
 *
 * This unit is compiled with gSOAP's flags so that pool class 3 is sized
 * from the very struct soap that the gateway places in it.
 */
#include "mempool.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <stdsoap2.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KESTIN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KESTIN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KESTIN_POISON(p, n) ((void)(p), (void)(n))
#define KESTIN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#if !defined(WITH_OPENSSL) || !defined(WITH_DOM)
#error "mempool.cpp must be compiled with the gsoapssl++ flags the gateway uses"
#endif

namespace {

struct ws_pool_spec {
    int32_t first_count;
    int32_t grow_count;
    uint64_t element_size;
};

constexpr int kClasses = WS_POOL_CLASSES;

/* Classes 63-65 are meant for the platform client context and its two
 * buffers; they keep these sizes until those structures exist and can be
 * measured here the way class 3 is. */
constexpr std::array<ws_pool_spec, kClasses + 1> make_pool_table()
{
    std::array<ws_pool_spec, kClasses + 1> t{};
    for (int i = 0; i < kClasses; i++)
        t[i] = {100, 50, 4};
    t[0] = {100, 50, sizeof(ws_msession)};
    t[1] = {100, 50, 80};
    t[2] = {1024, 256, 24};
    t[3] = {100, 50, sizeof(struct soap)};
    t[4] = {100, 50, 24};
    t[5] = {100, 50, 16};
    t[6] = {100, 50, 80};
    t[42] = {100, 50, 48};
    t[43] = {100, 50, 88};
    t[44] = {5, 5, 160};
    t[45] = {40, 20, 144};
    t[46] = {5, 5, 112};
    t[47] = {40, 20, 248};
    t[48] = {100, 50, 184};
    t[49] = {5, 1, 48};
    t[50] = {10, 5, 16};
    t[51] = {20, 5, 40};
    t[52] = {30, 30, 536};
    t[53] = {10, 10, 136};
    t[54] = {20, 10, 104};
    t[55] = {40, 20, 40};
    t[56] = {10, 10, 1312};
    t[57] = {5, 5, 64};
    t[58] = {20, 10, 48};
    t[59] = {10, 5, 24};
    t[60] = {50, 20, 312};
    t[63] = {1024, 1, 264};
    t[64] = {1024, 1, 8196};
    t[65] = {1024, 1, 2049};
    t[kClasses] = {0, 0, 0}; /* ends the table */
    return t;
}

constexpr auto kPoolTable = make_pool_table();

static_assert(sizeof(ws_block_header) == 24, "callers rely on the 24-byte block header");
static_assert(kPoolTable[WS_CLASS_SESSION].element_size == 824, "a session block is 824 bytes");
/* The engine context holds its own I/O buffer; a class smaller than the
 * structure would let soap_init run past the block. */
static_assert(kPoolTable[WS_CLASS_SOAP].element_size >= sizeof(struct soap), "class 3 must hold struct soap");
static_assert(kPoolTable[WS_CLASS_SOAP].element_size > SOAP_BUFLEN, "class 3 must hold the engine's buffer");
/* Pool memory is only 8-byte aligned. */
static_assert(alignof(struct soap) <= 8, "struct soap needs more than the pool's 8-byte alignment");
static_assert(kPoolTable[kClasses].element_size == 0, "the table ends with a zero-size entry");

struct pool_chunk {
    pool_chunk *prev; /* the chunk made before this one */
    int32_t count;
    int32_t reserved;
    /* elements follow: header + element size rounded up to 8, each */
};
static_assert(sizeof(pool_chunk) % 8 == 0, "elements after the chunk header stay 8-byte aligned");

struct ws_pool_state {
    std::mutex lock;
    int32_t total = 0;
    int32_t in_use = 0;
    pool_chunk *chunks = nullptr;
    ws_block_header *free_list = nullptr;
};

constinit ws_pool_state g_pools[kClasses];

constexpr size_t kHeader = sizeof(ws_block_header);

constexpr size_t round8(size_t n)
{
    return (n + 7) & ~static_cast<size_t>(7);
}

constexpr size_t slot_size(int cls)
{
    return kHeader + round8(kPoolTable[cls].element_size);
}

bool valid_class(int cls)
{
    return cls >= 0 && cls < kClasses;
}

/* Heap sizes are capped well below SIZE_MAX so that rounding and the header
 * can never wrap to a small block. */
bool heap_size(size_t len, size_t *total)
{
    constexpr size_t kMax = static_cast<size_t>(PTRDIFF_MAX) - kHeader - 7;
    if (len > kMax)
        return false;
    *total = kHeader + round8(len);
    return true;
}

/* Called with the class lock held. */
bool make_chunk(int cls, ws_pool_state &p)
{
    const ws_pool_spec &spec = kPoolTable[cls];
    int32_t count = p.chunks ? spec.grow_count : spec.first_count;
    size_t slot = slot_size(cls);
    auto *chunk = static_cast<pool_chunk *>(std::malloc(sizeof(pool_chunk) + slot * static_cast<size_t>(count)));
    if (!chunk)
        return false;
    chunk->prev = p.chunks;
    chunk->count = count;
    chunk->reserved = 0;
    auto *base = reinterpret_cast<unsigned char *>(chunk + 1);
    ws_block_header *next = p.free_list;
    for (int32_t i = count - 1; i >= 0; i--) {
        auto *h = reinterpret_cast<ws_block_header *>(base + slot * static_cast<size_t>(i));
        h->next_free = next;
        h->in_use = 0;
        h->pool_class = cls;
        h->length = 0;
        next = h;
    }
    p.free_list = next;
    p.chunks = chunk;
    p.total += count;
    return true;
}

/* Freed heap blocks a thread keeps for its next asks of the same length.
 * A kept block is free (in-use word 0) and, under the address sanitizer,
 * poisoned, so a use after its free is still reported. */
constexpr size_t kKeepMin = 1024;
constexpr size_t kKeepMax = 128 * 1024;
constexpr int kKeepSlots = 8;

struct KeptBlock {
    ws_block_header *header;
    size_t length;
};

void give_to_heap(const KeptBlock &b)
{
    KESTIN_UNPOISON(b.header, kHeader + round8(b.length));
    std::free(b.header);
}

/* Constant-initialised and trivially destroyed, so that a thread reads its
 * cache in place (initial-exec: the library is loaded with the program),
 * without the run time's look-up of a thread variable on every call.  The
 * release below gives the cache back when the thread ends. */
struct KeptBlocks {
    KeptBlock slot[kKeepSlots];
    int count;
    int evict; /* the slot a full cache gives up next */
    /* Set when the thread's cache is gone: blocks freed later in the
     * thread's end go straight to the heap. */
    bool gone;
    bool armed; /* the release is registered */
};

__attribute__((tls_model("initial-exec"))) thread_local KeptBlocks t_kept = {};

struct KeptRelease {
    ~KeptRelease()
    {
        KeptBlocks &k = t_kept;
        for (int i = 0; i < k.count; i++)
            give_to_heap(k.slot[i]);
        k.count = 0;
        k.gone = true;
    }
};

// Made at the thread's first kept block: its end runs the release.
thread_local KeptRelease t_kept_release;

bool keepable(size_t len)
{
    return len >= kKeepMin && len <= kKeepMax;
}

ws_block_header *take_kept(size_t len)
{
    KeptBlocks &k = t_kept;
    if (k.gone)
        return nullptr;
    for (int i = k.count - 1; i >= 0; i--) {
        if (k.slot[i].length != len)
            continue;
        ws_block_header *h = k.slot[i].header;
        k.slot[i] = k.slot[--k.count];
        k.evict = k.evict < k.count ? k.evict : 0;
        KESTIN_UNPOISON(h, kHeader + round8(len));
        return h;
    }
    return nullptr;
}

/* Keeps the free block H (in-use word already 0); a full cache gives its
 * slots back to the C library by turns. */
void keep(ws_block_header *h)
{
    KeptBlocks &k = t_kept;
    if (k.gone) {
        std::free(h);
        return;
    }
    if (!k.armed) {
        k.armed = true;
        KeptRelease *release = &t_kept_release;
        (void)release;
    }
    const KeptBlock b = {h, h->length};
    if (k.count < kKeepSlots) {
        k.slot[k.count++] = b;
    } else {
        give_to_heap(k.slot[k.evict]);
        k.slot[k.evict] = b;
        k.evict = (k.evict + 1) % kKeepSlots;
    }
    KESTIN_POISON(h, kHeader + round8(b.length));
}

ws_block_header *heap_header(size_t len)
{
    size_t total;
    if (!heap_size(len, &total))
        return nullptr;
    ws_block_header *kept = keepable(len) ? take_kept(len) : nullptr;
    if (kept) {
        kept->in_use = 1;
        return kept;
    }
    auto *h = static_cast<ws_block_header *>(std::malloc(total));
    if (!h)
        return nullptr;
    h->next_free = nullptr;
    h->in_use = 1;
    h->pool_class = WS_HEAP_CLASS;
    h->length = len;
    return h;
}

} // namespace

extern "C" {

void *WS_malloc(int pool_class)
{
    if (!valid_class(pool_class))
        return nullptr;
    ws_pool_state &p = g_pools[pool_class];
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.free_list && !make_chunk(pool_class, p))
        return nullptr;
    ws_block_header *h = p.free_list;
    p.free_list = h->next_free;
    h->next_free = nullptr;
    h->in_use = 1;
    p.in_use++;
    return h + 1;
}

void *WS_malloc_any(size_t len)
{
    ws_block_header *h = heap_header(len);
    return h ? h + 1 : nullptr;
}

void *WS_realloc_any(void *block, size_t len)
{
    if (!block)
        return WS_malloc_any(len);
    ws_block_header *old = ws_header_of(block);
    if (old->pool_class != WS_HEAP_CLASS || old->in_use != 1)
        return nullptr;
    size_t total;
    if (!heap_size(len, &total))
        return nullptr;
    auto *h = static_cast<ws_block_header *>(std::realloc(old, total));
    if (!h)
        return nullptr;
    h->length = len;
    return h + 1;
}

char *WS_strdup(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(WS_malloc_any(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

void WS_free(void *block)
{
    if (!block)
        return;
    ws_block_header *h = ws_header_of(block);
    int cls = h->pool_class;
    if (cls == WS_HEAP_CLASS) {
        if (h->in_use != 1)
            return;
        h->in_use = 0;
        if (keepable(h->length))
            keep(h);
        else
            std::free(h);
        return;
    }
    if (!valid_class(cls))
        return;
    /* The in-use word of a pooled block is read and written only under its
     * class lock, so a second free of the same block is seen and ignored. */
    ws_pool_state &p = g_pools[cls];
    std::lock_guard<std::mutex> guard(p.lock);
    if (h->in_use != 1)
        return;
    h->in_use = 0;
    h->next_free = p.free_list;
    p.free_list = h;
    p.in_use--;
}

void WS_release(void)
{
    for (int cls = 0; kPoolTable[cls].element_size != 0; cls++) {
        ws_pool_state &p = g_pools[cls];
        std::lock_guard<std::mutex> guard(p.lock);
        while (p.chunks) {
            pool_chunk *prev = p.chunks->prev;
            std::free(p.chunks);
            p.chunks = prev;
        }
        p.free_list = nullptr;
        p.total = 0;
        p.in_use = 0;
    }
}

int WS_malloc_checkpoint(void)
{
    return -1;
}

size_t WS_pool_element_size(int pool_class)
{
    return valid_class(pool_class) ? static_cast<size_t>(kPoolTable[pool_class].element_size) : 0;
}

ws_msession *WS_MSessionBegin(void)
{
    auto *s = static_cast<ws_msession *>(WS_malloc(WS_CLASS_SESSION));
    if (!s)
        return nullptr;
    s->count = 0;
    s->next = nullptr;
    s->arena = nullptr;
    return s;
}

int WS_MSessionAdd(ws_msession *session, void *block)
{
    if (!session || !block)
        return -1;
    if (session->count < WS_SESSION_SLOTS) {
        session->blocks[session->count++] = block;
        return 0;
    }
    ws_msession *first = session->next;
    if (!first || first->count >= WS_SESSION_SLOTS) {
        /* The newest overflow block goes right after the head, so the next
         * free slot is always found in one step. */
        auto *fresh = static_cast<ws_msession *>(WS_malloc(WS_CLASS_SESSION));
        if (!fresh)
            return -1;
        fresh->count = 0;
        fresh->next = first;
        fresh->arena = nullptr;
        session->next = fresh;
        first = fresh;
    }
    first->blocks[first->count++] = block;
    return 0;
}

void *WS_MSessionAlloc(ws_msession *session, int pool_class)
{
    if (!session)
        return nullptr;
    void *block = WS_malloc(pool_class);
    if (!block)
        return nullptr;
    if (WS_MSessionAdd(session, block) != 0) {
        WS_free(block);
        return nullptr;
    }
    return block;
}

void *WS_MSessionAllocAny(ws_msession *session, size_t len)
{
    if (!session)
        return nullptr;
    if (len > WS_SESSION_SMALL_MAX) {
        void *block = WS_malloc_any(len);
        if (!block)
            return nullptr;
        if (WS_MSessionAdd(session, block) != 0) {
            WS_free(block);
            return nullptr;
        }
        return block;
    }
    auto *arena = static_cast<ws_arena *>(session->arena);
    if (arena && static_cast<size_t>(WS_ARENA_PAYLOAD - arena->fill) >= len) {
        void *piece = arena->payload + arena->fill;
        arena->fill += static_cast<int32_t>(round8(len));
        return piece;
    }
    static_assert(sizeof(ws_arena) == WS_ARENA_SIZE, "an arena is 65,512 bytes");
    arena = static_cast<ws_arena *>(WS_malloc_any(WS_ARENA_SIZE));
    if (!arena)
        return nullptr;
    if (WS_MSessionAdd(session, arena) != 0) {
        WS_free(arena);
        return nullptr;
    }
    session->arena = arena;
    arena->fill = static_cast<int32_t>(round8(len));
    arena->reserved = 0;
    return arena->payload;
}

char *WS_MSessionStrDup(ws_msession *session, const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(WS_MSessionAllocAny(session, n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

void WS_MSessionEnd(ws_msession *session)
{
    while (session) {
        ws_msession *next = session->next;
        for (int32_t i = 0; i < session->count; i++)
            WS_free(session->blocks[i]);
        WS_free(session);
        session = next;
    }
}

} // extern "C"

int ws_pool_get_stats(int pool_class, ws_pool_stats *out)
{
    if (!valid_class(pool_class) || !out)
        return -1;
    const ws_pool_spec &spec = kPoolTable[pool_class];
    ws_pool_state &p = g_pools[pool_class];
    std::lock_guard<std::mutex> guard(p.lock);
    out->first_count = spec.first_count;
    out->grow_count = spec.grow_count;
    out->element_size = spec.element_size;
    out->total = p.total;
    out->in_use = p.in_use;
    out->chunks = 0;
    for (pool_chunk *c = p.chunks; c; c = c->prev)
        out->chunks++;
    out->last_chunk_count = p.chunks ? p.chunks->count : 0;
    return 0;
}
