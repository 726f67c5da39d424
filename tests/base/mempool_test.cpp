// Pool classes, heap blocks and allocation sessions of libkestin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <stdsoap2.h>

#include "kestin.h"
#include "mempool.h"

namespace {

// Exercises the pool classes, the heap blocks and the sessions of the allocator, and looks behind
// the calls at the block header, the pool statistics and the session's own fields. Headers tell
// which class a block belongs to, how long it is and whether it is in use. The statistics are
// shared by the whole process, so tests that count blocks compare with a figure taken first or
// empty the pools with WS_release. Session tests follow a request from the head block to the
// arena, to its own heap block or to an overflow block.
ws_pool_stats stats(int cls)
{
    ws_pool_stats s{};
    EXPECT_EQ(ws_pool_get_stats(cls, &s), 0);
    return s;
}

// Tests the half-open range from base up to, but not including, base + len. The pointers are
// compared as integers because ordering pointers into different blocks has no guaranteed meaning
// in C++.
bool inside(const void *p, const void *base, size_t len)
{
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
    return a >= b && a < b + len;
}

// ---------------------------------------------------------------- pools

TEST(PoolClasses, FreedBlockIsTheNextOneHandedOut)
{
    for (int cls : {1, 2, 5, 44, 63}) {
        void *a = WS_malloc(cls);
        // Holding a second block shows that the next request returns the one just freed and not
        // simply the neighbour of the last one handed out.
        void *b = WS_malloc(cls);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        WS_free(a);
        void *c = WS_malloc(cls);
        EXPECT_EQ(c, a) << "class " << cls << " is not last-in first-out";
        WS_free(c);
        WS_free(b);
    }
}

TEST(PoolClasses, DoubleFreeIsCountedOnceAndNeverHandsTheBlockOutTwice)
{
    const int cls = 5;
    int before = stats(cls).in_use;
    void *a = WS_malloc(cls);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(stats(cls).in_use, before + 1);
    WS_free(a);
    // The header already says that the block is not in use, so this call must leave both the free
    // list and the count alone.
    WS_free(a);
    EXPECT_EQ(stats(cls).in_use, before);
    // Had the second free pushed the block again, both would be the same.
    void *x = WS_malloc(cls);
    void *y = WS_malloc(cls);
    EXPECT_NE(x, y);
    WS_free(x);
    WS_free(y);
}

TEST(PoolClasses, BlocksCarryTheirClassAndAreEightByteAligned)
{
    for (int cls = 0; cls < WS_POOL_CLASSES; cls++) {
        void *p = WS_malloc(cls);
        ASSERT_NE(p, nullptr) << "class " << cls;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "class " << cls;
        // The header is kept because it is read again after the free. A pooled element stays part
        // of its chunk then, so its header can still be looked at.
        ws_block_header *h = ws_header_of(p);
        EXPECT_EQ(h->pool_class, cls);
        EXPECT_EQ(h->in_use, 1);
        // The whole element is usable (ASan catches an overrun into the
        // next element's header as a corrupted header below).
        std::memset(p, 0xA5, WS_pool_element_size(cls));
        WS_free(p);
        EXPECT_EQ(h->in_use, 0);
    }
}

TEST(PoolClasses, GrowByTheGrowCountAndRestartFromTheFirstCountAfterRelease)
{
    const int cls = 44; // first 5, grow 5: small enough to exhaust
    std::vector<void *> held;
    // The first five blocks use up the first chunk and the sixth brings in a second one, so the
    // class then holds 5 + 5 = 10 elements in two chunks.
    for (int i = 0; i < 6; i++)
        held.push_back(WS_malloc(cls));
    ws_pool_stats s = stats(cls);
    EXPECT_EQ(s.chunks, 2);
    EXPECT_EQ(s.total, s.first_count + s.grow_count);
    EXPECT_EQ(s.last_chunk_count, s.grow_count);
    for (void *p : held)
        WS_free(p);

    // The blocks above were given back first, since releasing the pools takes away the chunks they
    // lie in.
    WS_release();
    s = stats(cls);
    EXPECT_EQ(s.total, 0);
    EXPECT_EQ(s.in_use, 0);
    EXPECT_EQ(s.chunks, 0);

    void *p = WS_malloc(cls);
    ASSERT_NE(p, nullptr);
    s = stats(cls);
    EXPECT_EQ(s.chunks, 1);
    // The total is back at 5. A class that remembered its earlier growth would start with the grow
    // count or with 10.
    EXPECT_EQ(s.total, s.first_count);
    EXPECT_EQ(s.in_use, 1);
    WS_free(p);
}

TEST(PoolClasses, ClassIndexOutsideTheTableIsRefused)
{
    // The values are one below the table, one past its end, far outside it, and the mark that heap
    // blocks carry in place of a pool class.
    for (int cls : {-1, int(WS_POOL_CLASSES), 1000, int(WS_HEAP_CLASS)}) {
        EXPECT_EQ(WS_malloc(cls), nullptr) << cls;
        EXPECT_EQ(WS_pool_element_size(cls), 0u) << cls;
    }
}

TEST(PoolClasses, CheckpointIsAlwaysMinusOne)
{
    EXPECT_EQ(WS_malloc_checkpoint(), -1);
}

// The gateway zeroes a class-3 block and builds its SOAP engine context in
// it; the whole structure must fit without touching the next element.
TEST(PoolClasses, ClassThreeHoldsTheEngineContext)
{
    // The size is taken from the gSOAP headers this test is built with, so a build with a
    // differently sized context fails here.
    EXPECT_EQ(WS_pool_element_size(WS_CLASS_SOAP), sizeof(struct soap));
    void *a = WS_malloc(WS_CLASS_SOAP);
    void *b = WS_malloc(WS_CLASS_SOAP);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(struct soap), 0u);
    // Both blocks are filled before either header is read. If the elements were too small and lay
    // side by side, the 0xFF bytes would replace the neighbour's class and in-use mark.
    std::memset(a, 0xFF, sizeof(struct soap));
    std::memset(b, 0xFF, sizeof(struct soap));
    for (void *p : {a, b}) {
        EXPECT_EQ(ws_header_of(p)->pool_class, WS_CLASS_SOAP) << "a neighbour overran this header";
        EXPECT_EQ(ws_header_of(p)->in_use, 1);
    }
    WS_free(a);
    WS_free(b);
}

TEST(PoolClasses, ElementSizesOfTheClassesTheGatewayUses)
{
    // The sizes are written out as numbers, not taken from the structures, so a changed layout
    // shows up as a failure.
    struct Case {
        int cls;
        size_t size;
    } cases[] = {{WS_CLASS_SESSION, 824}, {WS_CLASS_QNODE, 24}, {WS_CLASS_ERROR, 24}, {WS_CLASS_POLLSET, 80},
                 {WS_CLASS_CLIENT, 264},  {WS_CLASS_CLTBUF1, 8196}, {WS_CLASS_CLTBUF2, 2049}};
    for (const Case &c : cases)
        EXPECT_EQ(WS_pool_element_size(c.cls), c.size) << "class " << c.cls;
}

// ---------------------------------------------------------------- heap

TEST(HeapBlocks, CarryTheHeapClassAndTheAskedLength)
{
    // A length of zero still gives a real block with a header, and it has to be freed like the
    // others.
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(1000)}) {
        void *p = WS_malloc_any(len);
        ASSERT_NE(p, nullptr) << len;
        ws_block_header *h = ws_header_of(p);
        EXPECT_EQ(h->pool_class, WS_HEAP_CLASS);
        EXPECT_EQ(h->in_use, 1);
        // The header records the length as asked: a request for 7 bytes reads 7 here, although the
        // payload is aligned to 8.
        EXPECT_EQ(h->length, len);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        WS_free(p);
    }
}

TEST(HeapBlocks, SizesThatWouldWrapAreRefused)
{
    // With the header added and the sum rounded up, the first four lengths would pass SIZE_MAX and
    // come out small, giving a block far shorter than asked. The last one does not wrap in that
    // way, yet has to be refused too.
    const size_t huge[] = {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - sizeof(ws_block_header),
                           SIZE_MAX - sizeof(ws_block_header) - 7, SIZE_MAX / 2 + 1};
    void *keep = WS_malloc_any(16);
    ASSERT_NE(keep, nullptr);
    // The text is 15 characters, so with its terminator it fills the 16 bytes exactly.
    std::memcpy(keep, "fifteen chars!!", 16);
    for (size_t len : huge) {
        EXPECT_EQ(WS_malloc_any(len), nullptr) << len;
        // Resizing null works as a fresh allocation, so it has to apply the same limit.
        EXPECT_EQ(WS_realloc_any(nullptr, len), nullptr) << len;
        EXPECT_EQ(WS_realloc_any(keep, len), nullptr) << len;
        EXPECT_STREQ(static_cast<char *>(keep), "fifteen chars!!") << "a failed resize must leave the block";
        EXPECT_EQ(ws_header_of(keep)->length, 16u);
    }
    WS_free(keep);
}

TEST(HeapBlocks, ReallocKeepsContentsAndRecordsTheNewLength)
{
    char *p = static_cast<char *>(WS_realloc_any(nullptr, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ws_header_of(p)->length, 4u);
    std::memcpy(p, "abc", 4);
    // The growth from 4 to 100000 bytes may move the block, so the old pointer is replaced and
    // must not be used again.
    p = static_cast<char *>(WS_realloc_any(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(ws_header_of(p)->length, 100000u);
    EXPECT_EQ(ws_header_of(p)->pool_class, WS_HEAP_CLASS);
    WS_free(p);
}

TEST(HeapBlocks, ReallocRefusesPooledBlocks)
{
    void *p = WS_malloc(1);
    EXPECT_EQ(WS_realloc_any(p, 10), nullptr);
    // The refused resize left the block with the caller, who still has to free it.
    WS_free(p);
}

TEST(HeapBlocks, StrdupCopiesWithItsTerminatorAndNullGivesNull)
{
    EXPECT_EQ(WS_strdup(nullptr), nullptr);
    char *p = WS_strdup("hello");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
    // Five characters and the terminator make 6.
    EXPECT_EQ(ws_header_of(p)->length, 6u);
    WS_free(p);
    WS_free(nullptr); // ignored
}

// Blocks of the lengths a request takes and gives back every time (a
// session arena, a first output buffer) are kept by the freeing thread for
// its next ask of that length.
TEST(HeapBlocks, AFreedBlockComesBackForTheNextAskOfItsLengthOnTheSameThread)
{
    for (size_t len : {size_t(1024), size_t(4128), size_t(WS_ARENA_SIZE), size_t(65536), size_t(128 * 1024)}) {
        void *p = WS_malloc_any(len);
        ASSERT_NE(p, nullptr) << len;
        WS_free(p);
        // This request comes between the free and the matching one on purpose: if lengths were
        // matched loosely, it would take the kept block and the next line would get a different
        // one.
        void *other = WS_malloc_any(len + 8); // another length is not served from it
        void *again = WS_malloc_any(len);
        EXPECT_EQ(again, p) << len;
        EXPECT_NE(other, p) << len;
        ws_block_header *h = ws_header_of(again);
        EXPECT_EQ(h->in_use, 1) << "a block handed out again is in use, so that its next free counts";
        EXPECT_EQ(h->length, len);
        EXPECT_EQ(h->pool_class, WS_HEAP_CLASS);
        WS_free(other);
        WS_free(again);
    }
}

TEST(HeapBlocks, ABlockFreedOnOneThreadIsNotHandedOutOnAnother)
{
    const size_t len = 65536;
    void *p = WS_malloc_any(len);
    ASSERT_NE(p, nullptr);
    WS_free(p); // kept by this thread, which lives on
    void *there = nullptr;
    // The answer comes back through a captured variable, which may be read once join has returned.
    std::thread t([&] { there = WS_malloc_any(len); });
    t.join();
    EXPECT_NE(there, p);
    WS_free(there);
    // The block from the other thread was freed here too, so this thread may now keep two of this
    // length. Either can come out first, which is why two are requested and one of them has to be
    // p.
    void *mine = WS_malloc_any(len);
    void *mine_too = WS_malloc_any(len);
    EXPECT_TRUE(mine == p || mine_too == p) << "this thread kept its block";
    WS_free(mine);
    WS_free(mine_too);
}

TEST(HeapBlocks, MoreFreedBlocksThanAThreadKeepsAreEachHandedOutOnceAgain)
{
    // Twelve lengths freed in a row, more than a thread keeps: asked for
    // again, each length gets a whole block of its own.
    const size_t lengths = 12;
    std::vector<char *> blocks;
    for (size_t k = 0; k < lengths; k++) {
        // The lengths run from 2048 to 2136 in steps of 8, so no two requests can be served by the
        // same kept length.
        auto *b = static_cast<char *>(WS_malloc_any(2048 + 8 * k));
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    for (char *b : blocks)
        WS_free(b);
    std::vector<char *> again;
    for (size_t k = 0; k < lengths; k++) {
        auto *b = static_cast<char *>(WS_malloc_any(2048 + 8 * k));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ws_header_of(b)->length, 2048 + 8 * k);
        EXPECT_EQ(ws_header_of(b)->in_use, 1);
        std::memset(b, 'a' + (int)k, 2048 + 8 * k); // the sanitizer sees a block still held elsewhere
        // The earlier blocks are all still held, so a repeated address would mean that one block
        // has two owners.
        for (char *seen : again)
            EXPECT_NE(b, seen) << "length " << 2048 + 8 * k << " got a block handed out already";
        again.push_back(b);
    }
    for (char *b : again)
        WS_free(b);
}

// ---------------------------------------------------------------- sessions

enum class Where { NewArena, SameArena, OwnHeapBlock, Nothing };

// One session request and the state it starts from. The requests in before are made first to bring
// the arena to a known fill. When strdup_null is set, a null text is duplicated instead and
// request is not used for an allocation.
struct BoundaryCase {
    const char *name;
    std::vector<size_t> before; // requests made first
    size_t request;
    bool strdup_null;
    Where where;
    int recorded; // blocks recorded in the head afterwards
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BoundaryCase &c, std::ostream *os)
{
    *os << c.name;
}

class SessionBoundaries : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(SessionBoundaries, RequestLandsWhereExpected)
{
    const BoundaryCase &c = GetParam();
    ws_msession *s = WS_MSessionBegin();
    ASSERT_NE(s, nullptr);
    for (size_t len : c.before)
        ASSERT_NE(WS_MSessionAllocAny(s, len), nullptr);
    // The arena and its fill are noted before the request, because the checks compare against
    // them. A session without small requests so far has no arena, and its fill then counts as 0.
    void *old_arena = s->arena;
    int32_t old_fill = old_arena ? static_cast<ws_arena *>(old_arena)->fill : 0;

    void *p = c.strdup_null ? WS_MSessionStrDup(s, nullptr) : WS_MSessionAllocAny(s, c.request);
    auto *arena = static_cast<ws_arena *>(s->arena);
    switch (c.where) {
    case Where::Nothing:
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(s->arena, old_arena);
        break;
    case Where::SameArena:
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(s->arena, old_arena);
        // The new piece starts exactly where the earlier ones ended, with no header of its own in
        // between.
        EXPECT_EQ(p, static_cast<ws_arena *>(old_arena)->payload + old_fill);
        // The fill grows by the request rounded up to a multiple of 8: 1 becomes 8, 13 becomes 16,
        // and 224 stays 224.
        EXPECT_EQ(arena->fill, old_fill + int32_t((c.request + 7) / 8 * 8));
        break;
    case Where::NewArena:
        ASSERT_NE(p, nullptr);
        EXPECT_NE(s->arena, old_arena);
        EXPECT_EQ(p, arena->payload);
        EXPECT_EQ(arena->fill, int32_t((c.request + 7) / 8 * 8));
        EXPECT_EQ(ws_header_of(arena)->length, size_t(WS_ARENA_SIZE));
        // The arena itself is a heap block recorded in the session, and that entry is how the
        // session's end finds it. Pieces inside it are not recorded one by one.
        EXPECT_EQ(s->blocks[s->count - 1], arena) << "the arena is recorded in the session";
        break;
    case Where::OwnHeapBlock:
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(s->arena, old_arena);
        // The address has to lie outside the current arena, and a request made before any arena
        // exists passes this check at once.
        EXPECT_FALSE(old_arena && inside(p, old_arena, WS_ARENA_SIZE));
        EXPECT_EQ(ws_header_of(p)->pool_class, WS_HEAP_CLASS);
        EXPECT_EQ(ws_header_of(p)->length, c.request);
        EXPECT_EQ(s->blocks[s->count - 1], p);
        break;
    }
    if (p) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // Writing the full length lets a memory checker notice a piece that is shorter than asked.
        std::memset(p, 0x5A, c.request);
    }
    EXPECT_EQ(s->count, c.recorded);
    WS_MSessionEnd(s); // LSan reports anything left behind
}

// The parentheses matter: they make 255 entries of 256, whereas braces would make a list of the
// two numbers.
const std::vector<size_t> kFilledTo224Left(255, 256); // 255 * 256 = 65280 of 65504

// After requests of 3 and 13 the fill is 8 + 16 = 24, so the next piece starts at offset 24. With
// 224 bytes left, a request of 224 just fits, while 225 rounds up to 232 and opens a second arena.
// The limit for arena pieces is 256 bytes, so 257 goes to the heap and leaves any current arena as
// it was.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionBoundaries,
    ::testing::Values(
        BoundaryCase{"Exactly256BytesComeFromTheArena", {}, 256, false, Where::NewArena, 1},
        BoundaryCase{"Of257BytesGetTheirOwnHeapBlock", {}, 257, false, Where::OwnHeapBlock, 1},
        BoundaryCase{"SmallRequestsShareTheArena", {1}, 1, false, Where::SameArena, 1},
        BoundaryCase{"PiecesAreRoundedToEightBytes", {3, 13}, 8, false, Where::SameArena, 1},
        BoundaryCase{"BigRequestLeavesTheArenaAlone", {10}, 4096, false, Where::OwnHeapBlock, 2},
        BoundaryCase{"ExactlyFillingTheRestStaysInTheArena", kFilledTo224Left, 224, false, Where::SameArena, 1},
        BoundaryCase{"OneByteMoreStartsANewArena", kFilledTo224Left, 225, false, Where::NewArena, 2},
        BoundaryCase{"NullTextGivesNullAndRecordsNothing", {}, 0, true, Where::Nothing, 0}),
    [](const ::testing::TestParamInfo<BoundaryCase> &i) { return std::string(i.param.name); });

// A number of recorded blocks and the chain of session blocks it should produce.
struct ChainCase {
    const char *name;
    int blocks;
    std::vector<int> counts; // per session block, head first, in link order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ChainCase &c, std::ostream *os)
{
    *os << c.name;
}

class SessionOverflow : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SessionOverflow, NewestOverflowBlockIsLinkedRightAfterTheHead)
{
    const ChainCase &c = GetParam();
    int in_use_before = stats(WS_CLASS_SESSION).in_use;
    ws_msession *s = WS_MSessionBegin();
    ASSERT_NE(s, nullptr);
    std::vector<void *> recorded;
    for (int i = 0; i < c.blocks; i++) {
        // Pooled blocks are recorded one entry each, unlike small arena pieces, so the number of
        // calls equals the number of entries.
        void *p = WS_MSessionAlloc(s, 5);
        ASSERT_NE(p, nullptr);
        recorded.push_back(p);
    }
    std::vector<int> counts;
    for (ws_msession *b = s; b; b = b->next)
        counts.push_back(b->count);
    EXPECT_EQ(counts, c.counts);
    if (counts.size() > 1) { // the newest overflow block starts with the latest overflow
        // With 201 blocks the chain has three session blocks, and the one after the head must
        // start with entry 100 * 2 = 200, the first that found no room elsewhere.
        EXPECT_EQ(s->next->blocks[0], recorded[100 * (counts.size() - 1)]);
    }
    // The head and each overflow block come from the session class, so the count rises by the
    // length of the chain.
    EXPECT_EQ(stats(WS_CLASS_SESSION).in_use, in_use_before + int(c.counts.size()));
    WS_MSessionEnd(s);
    EXPECT_EQ(stats(WS_CLASS_SESSION).in_use, in_use_before);
}

// A session block holds 100 entries. Entry 101 opens an overflow block behind the head, and entry
// 201 opens another that is linked between the head and the full one, giving 100, 1, 100. The next
// to overflow goes in at the same place, so only the block right after the head can have free
// entries once the head is full.
INSTANTIATE_TEST_SUITE_P(Sessions, SessionOverflow,
                         ::testing::Values(ChainCase{"HundredFitInTheHead", 100, {100}},
                                           ChainCase{"The101stMakesTheFirstOverflowBlock", 101, {100, 1}},
                                           ChainCase{"TwoHundredFillTwoBlocks", 200, {100, 100}},
                                           ChainCase{"The201stGoesAheadOfTheFullOne", 201, {100, 1, 100}},
                                           ChainCase{"The301stGoesAheadAgain", 301, {100, 1, 100, 100}}),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

TEST(Sessions, EndReleasesPooledBlocksAndNullIsIgnored)
{
    int before = stats(7).in_use;
    ws_msession *s = WS_MSessionBegin();
    // 150 entries do not fit in the head, so ending the session has to free what the overflow
    // block records as well.
    for (int i = 0; i < 150; i++)
        ASSERT_NE(WS_MSessionAlloc(s, 7), nullptr);
    ASSERT_NE(WS_MSessionStrDup(s, "kept until the end"), nullptr);
    EXPECT_EQ(stats(7).in_use, before + 150);
    WS_MSessionEnd(s);
    EXPECT_EQ(stats(7).in_use, before);
    WS_MSessionEnd(nullptr);
}

TEST(Sessions, StrDupCopiesTheTextIntoTheSession)
{
    ws_msession *s = WS_MSessionBegin();
    // With its terminator this text needs 301 bytes, which is over the arena limit, while the
    // short one needs 6 and comes from the arena.
    std::string big(300, 'x');
    char *a = WS_MSessionStrDup(s, "small");
    char *b = WS_MSessionStrDup(s, big.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "small");
    EXPECT_EQ(std::string(b), big);
    EXPECT_TRUE(inside(a, s->arena, WS_ARENA_SIZE));
    EXPECT_EQ(ws_header_of(b)->length, big.size() + 1);
    WS_MSessionEnd(s);
}

TEST(Sessions, AddTakesOwnershipOfAHeapBlock)
{
    ws_msession *s = WS_MSessionBegin();
    void *p = WS_malloc_any(64);
    // From here on the session owns the block, and the test must not free it.
    EXPECT_EQ(WS_MSessionAdd(s, p), 0);
    EXPECT_EQ(s->blocks[0], p);
    // Without a session the call is refused and p keeps its owner. Had it been recorded twice, it
    // would be freed twice at the end.
    EXPECT_EQ(WS_MSessionAdd(nullptr, p), -1);
    WS_MSessionEnd(s); // frees p; LSan would report it otherwise
}

} // namespace
