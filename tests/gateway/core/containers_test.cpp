// The gateway's containers and small utilities: hash table, lists, id
// stack, slot pool, buffer-type codes, unique names, time differences and
// the bounded text copy.
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin.h"
#include "textutil.h"
#include "vnxmisc.h"

namespace {

int g_freed = 0;
void count_free(void *) { g_freed++; }

struct Table {
    hash_table *t;
    explicit Table(int n = 8, int locked = 0) : t(hash_create(n, locked)) {}
    ~Table() { hash_destroy(t, nullptr); }
};

int v1 = 1, v2 = 2, v3 = 3;

TEST(HashTable, CreateRefusesNoBuckets)
{
    EXPECT_EQ(hash_create(0, 0), nullptr);
    EXPECT_EQ(hash_create(-3, 1), nullptr);
    hash_table *t = hash_create(1, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->locked, 1);
    hash_destroy(t, nullptr);
    hash_destroy(nullptr, nullptr); // ignored
}

TEST(HashTable, InsertRefusals)
{
    struct Case {
        const char *what;
        const char *key;
        void *value;
        int expected;
    } cases[] = {
        {"new key", "a", &v1, 0},
        {"duplicate key keeps the old value", "a", &v2, -1},
        {"null key", nullptr, &v1, -1},
        {"null value", "b", nullptr, -1},
        {"empty key is a key", "", &v3, 0},
    };
    Table tab;
    for (const Case &c : cases)
        EXPECT_EQ(hash_insert(tab.t, c.key, c.value), c.expected) << c.what;
    EXPECT_EQ(hash_insert(nullptr, "x", &v1), -1);
    EXPECT_EQ(hash_find(tab.t, "a"), &v1);
    EXPECT_EQ(hash_find(tab.t, ""), &v3);
    EXPECT_EQ(hash_find(tab.t, "b"), nullptr);
    EXPECT_EQ(tab.t->count, 2);
}

TEST(HashTable, DuplicatesFindAndRemoveTheNewestFirst)
{
    Table tab(1); // one bucket: every key collides
    tab.t->duplicates = 1;
    ASSERT_EQ(hash_insert(tab.t, "k", &v1), 0);
    ASSERT_EQ(hash_insert(tab.t, "other", &v3), 0);
    ASSERT_EQ(hash_insert(tab.t, "k", &v2), 0);
    EXPECT_EQ(hash_find(tab.t, "k"), &v2);
    EXPECT_EQ(hash_remove(tab.t, "k"), &v2);
    EXPECT_EQ(hash_find(tab.t, "k"), &v1);
    EXPECT_EQ(hash_remove(tab.t, "k"), &v1);
    EXPECT_EQ(hash_remove(tab.t, "k"), nullptr);
    EXPECT_EQ(hash_find(tab.t, "other"), &v3);
    EXPECT_EQ(tab.t->count, 1);
}

TEST(HashTable, NoCaseTwinsLowerTheKey)
{
    Table tab;
    ASSERT_EQ(hash_insert_nocase(tab.t, "content-type", &v1), 0);
    EXPECT_EQ(hash_find_nocase(tab.t, "Content-Type"), &v1);
    EXPECT_EQ(hash_find(tab.t, "Content-Type"), nullptr);
    EXPECT_EQ(hash_find(tab.t, "content-type"), &v1);
    EXPECT_EQ(hash_insert_nocase(tab.t, "CONTENT-TYPE", &v2), -1) << "same key once lowered";
    std::string long_key(300, 'X');
    ASSERT_EQ(hash_insert_nocase(tab.t, long_key.c_str(), &v3), 0);
    EXPECT_EQ(hash_find(tab.t, std::string(300, 'x').c_str()), &v3);
}

TEST(HashTable, NoCaseLookUpMatchesWholeKeysOnly)
{
    Table tab(1); // one bucket: every key is compared
    ASSERT_EQ(hash_insert_nocase(tab.t, "Content-Type", &v1), 0);
    ASSERT_EQ(hash_insert_nocase(tab.t, "Content", &v2), 0);
    struct {
        const char *key;
        void *found;
    } cases[] = {
        {"content-type", &v1}, {"CONTENT", &v2}, {"Content-Typ", nullptr},
        {"Content-Type-X", nullptr}, {"", nullptr}, {"Content_Type", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_find_nocase(tab.t, c.key), c.found) << c.key;
}

TEST(HashTable, NoCaseTextPairsKeepACopyOfTheirValue)
{
    Table tab;
    char text[] = "text/xml; charset=utf-8";
    ASSERT_EQ(hash_insert_nocase_text(tab.t, "Content-Type", text, 8), 0);
    ASSERT_EQ(hash_insert_nocase_text(tab.t, "Empty", nullptr, 0), 0);
    text[0] = 'X'; // the table holds its own copy
    EXPECT_STREQ(static_cast<const char *>(hash_find_nocase(tab.t, "content-TYPE")), "text/xml");
    EXPECT_STREQ(static_cast<const char *>(hash_find(tab.t, "empty")), "");
    EXPECT_EQ(hash_insert_nocase_text(tab.t, "CONTENT-TYPE", "other", 5), -1) << "same key once lowered";
    EXPECT_STREQ(static_cast<const char *>(hash_find_nocase(tab.t, "Content-Type")), "text/xml");
    EXPECT_EQ(hash_insert_nocase_text(tab.t, "K", nullptr, 3), -1) << "no text to copy";
    EXPECT_EQ(hash_insert_nocase_text(nullptr, "K", "v", 1), -1);
}

TEST(HashTable, AFirstValueStaysAndANameNeedsNoEnd)
{
    Table tab;
    const char line[] = "Content-Type: a";
    const char *stored = nullptr;
    ASSERT_EQ(hash_insert_nocase_text_first(tab.t, line, 12, "a", 1, &stored), 0);
    EXPECT_STREQ(stored, "a");
    EXPECT_EQ(stored, hash_find_nocase(tab.t, "content-type"));
    EXPECT_EQ(hash_insert_nocase_text_first(tab.t, "CONTENT-TYPE", 12, "b", 1, nullptr), 1) << "held already";
    EXPECT_STREQ(static_cast<const char *>(hash_find(tab.t, "content-type")), "a");
    EXPECT_EQ(hash_insert_nocase_text_first(tab.t, "Content-Typ", 11, "c", 1, nullptr), 0) << "a shorter name";
    EXPECT_EQ(hash_insert_nocase_text_first(tab.t, "a\0b", 3, "v", 1, nullptr), -1) << "a NUL in the name";
    EXPECT_EQ(hash_insert_nocase_text_first(tab.t, "K", 1, nullptr, 2, nullptr), -1) << "no text to copy";
    EXPECT_EQ(tab.t->count, 2);
}

TEST(HashTable, EntriesComeFromTheTablesBlockWhileTheyFit)
{
    Table tab(4);
    alignas(16) char block[128];
    auto inside = [&](const void *p) {
        return static_cast<const char *>(p) >= block && static_cast<const char *>(p) < block + sizeof block;
    };
    ASSERT_EQ(hash_use_block(tab.t, block, sizeof block), 0);
    const char *a = nullptr, *big = nullptr;
    ASSERT_EQ(hash_insert_nocase_text_first(tab.t, "A", 1, "1", 1, &a), 0);
    EXPECT_TRUE(inside(a));
    const std::string long_value(200, 'v');
    ASSERT_EQ(hash_insert_nocase_text_first(tab.t, "Big", 3, long_value.data(), long_value.size(), &big), 0);
    EXPECT_FALSE(inside(big)) << "too large for the block: an allocation of its own";
    ASSERT_EQ(hash_insert(tab.t, "plain", &v1), 0);
    EXPECT_EQ(hash_use_block(tab.t, nullptr, 0), -1) << "not while the table holds entries";
    EXPECT_EQ(hash_remove(tab.t, "a"), a);
    EXPECT_EQ(hash_remove(tab.t, "big"), big);
    hash_clear(tab.t, nullptr);
    // The whole block is free again after a clear.
    for (int i = 0; i < 3; i++) {
        const char *again = nullptr;
        ASSERT_EQ(hash_insert_nocase_text_first(tab.t, "A", 1, "1", 1, &again), 0);
        EXPECT_EQ(again, a);
        hash_clear(tab.t, nullptr);
    }
    EXPECT_EQ(hash_use_block(tab.t, nullptr, 0), 0);
    Table locked(4, 1);
    EXPECT_EQ(hash_use_block(locked.t, block, sizeof block), -1);
}

TEST(HashTable, LowerCasingIsAsciiOnly)
{
    char text[] = "AbC-\xC3\x89t\xC3\xA9";
    str_to_lower(text);
    EXPECT_STREQ(text, "abc-\xC3\x89t\xC3\xA9");
}

TEST(HashTable, ClearCallsTheFreeFunctionOncePerValue)
{
    Table tab(4);
    int a, b, c;
    hash_insert(tab.t, "a", &a);
    hash_insert(tab.t, "b", &b);
    hash_insert(tab.t, "c", &c);
    g_freed = 0;
    hash_clear(tab.t, count_free);
    EXPECT_EQ(g_freed, 3);
    EXPECT_EQ(tab.t->count, 0);
    EXPECT_EQ(hash_find(tab.t, "a"), nullptr);
    hash_clear(tab.t, count_free);
    EXPECT_EQ(g_freed, 3);
}

TEST(HashTable, ClearReachesEveryEntryLeftAfterRemovalsAndDuplicates)
{
    // Clearing stops once the entries are gone: it must not stop before
    // the last one, whatever removals and duplicates came first.
    Table tab(100);
    tab.t->duplicates = 1;
    std::vector<std::string> keys;
    int values[60];
    for (int i = 0; i < 60; i++) {
        keys.push_back("key" + std::to_string(i % 50)); // ten keys twice
        ASSERT_EQ(hash_insert(tab.t, keys.back().c_str(), &values[i]), 0);
    }
    EXPECT_EQ(hash_remove(tab.t, "key3"), &values[53]); // the newer of two
    EXPECT_EQ(hash_remove(tab.t, "key40"), &values[40]);
    EXPECT_EQ(hash_remove_pair(tab.t, "key7", &values[7], nullptr), 0);
    EXPECT_EQ(tab.t->count, 57);
    g_freed = 0;
    hash_clear(tab.t, count_free);
    EXPECT_EQ(g_freed, 57);
    EXPECT_EQ(tab.t->count, 0);
    for (const std::string &k : keys)
        EXPECT_EQ(hash_find(tab.t, k.c_str()), nullptr) << k;
}

TEST(HashTable, RemovePairNeedsKeyAndValue)
{
    Table tab(2);
    tab.t->duplicates = 1;
    hash_insert(tab.t, "k", &v1);
    hash_insert(tab.t, "k", &v2);
    g_freed = 0;
    EXPECT_EQ(hash_remove_pair(tab.t, "k", &v3, count_free), -1);
    EXPECT_EQ(hash_remove_pair(tab.t, "k", &v1, count_free), 0);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(hash_find(tab.t, "k"), &v2);
}

TEST(HashTable, WalkVisitsEveryEntryAndStopsOnRequest)
{
    Table tab(3);
    int vals[10];
    for (int i = 0; i < 10; i++)
        hash_insert(tab.t, std::to_string(i).c_str(), &vals[i]);
    int seen = 0;
    hash_walk(tab.t, [](const char *, void *, void *arg) { return ++*static_cast<int *>(arg), 0; }, &seen);
    EXPECT_EQ(seen, 10);
    int stop_after = 0;
    EXPECT_EQ(hash_walk(tab.t, [](const char *, void *, void *arg) {
        return ++*static_cast<int *>(arg) == 4 ? 7 : 0;
    }, &stop_after), 7);
    EXPECT_EQ(stop_after, 4);
}

TEST(HashTable, LockOfUnlockedTableIsANoOp)
{
    Table plain(2, 0), locked(2, 1);
    EXPECT_EQ(hash_lock(plain.t), 0);
    EXPECT_EQ(hash_unlock(plain.t), 0);
    EXPECT_EQ(hash_lock(locked.t), 0);
    EXPECT_EQ(hash_unlock(locked.t), 0);
    EXPECT_EQ(hash_lock(nullptr), -1);
}

struct Rec {
    Rec *prev;
    Rec *next;
    int id;
};

std::vector<int> ids(Rec *head)
{
    std::vector<int> out;
    for (Rec *r = head; r; r = r->next)
        out.push_back(r->id);
    return out;
}

TEST(Lists, AppendPrependAndRemoveFromBothEnds)
{
    Rec a{nullptr, nullptr, 1}, b{nullptr, nullptr, 2}, c{nullptr, nullptr, 3};
    Rec *head = nullptr, *tail = nullptr;
    append_to_list(&head, &tail, &a);
    append_to_list(&head, &tail, &b);
    prepend_to_list(&head, &tail, &c);
    append_to_list<Rec>(&head, &tail, nullptr);
    EXPECT_EQ(ids(head), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(tail, &b);
    EXPECT_EQ(b.prev, &a);
    EXPECT_EQ(remove_list_tail(&head, &tail), &b);
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(remove_list_head(&head, &tail), &c);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(tail, &a);
    EXPECT_EQ(remove_list_head(&head, &tail), &a);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(remove_list_head(&head, &tail), nullptr);
    EXPECT_EQ(remove_list_tail(&head, &tail), nullptr);
}

TEST(IdStack, PopEmptyAndPushFull)
{
    idstack s;
    ASSERT_EQ(idstack_init(&s, 2), 0);
    EXPECT_EQ(idstack_pop(&s), -1) << "empty";
    EXPECT_EQ(idstack_push(&s, 7), 0);
    EXPECT_EQ(idstack_push(&s, 8), 0);
    EXPECT_EQ(idstack_push(&s, 9), -1) << "full";
    EXPECT_EQ(idstack_count(&s), 2);
    EXPECT_EQ(idstack_pop(&s), 8) << "last in, first out";
    EXPECT_EQ(idstack_pop(&s), 7);
    EXPECT_EQ(idstack_pop(&s), -1);
    idstack_destroy(&s);
    EXPECT_EQ(idstack_pop(&s), -1) << "destroyed";
}

int g_ctor = 0, g_dtor = 0;

TEST(SlotPool, HandsOutSlotZeroFirstAndRunsConstructors)
{
    slotpool p;
    EXPECT_EQ(slotpool_init(&p, 0, 0, 8, nullptr), -1);
    EXPECT_EQ(slotpool_init(&p, 0, 3, 0, nullptr), -1);
    g_ctor = g_dtor = 0;
    ASSERT_EQ(slotpool_init(&p, 1, 3, 16, [](void *) { g_ctor++; }), 0);
    EXPECT_EQ(g_ctor, 3);
    EXPECT_EQ(slotpool_take(&p), 0);
    EXPECT_EQ(slotpool_take(&p), 1);
    EXPECT_EQ(slotpool_take(&p), 2);
    EXPECT_EQ(slotpool_take(&p), -1);
    EXPECT_EQ(slotpool_give(&p, 1), 0);
    EXPECT_EQ(slotpool_give(&p, 5), -1);
    EXPECT_EQ(slotpool_take(&p), 1);
    EXPECT_NE(slotpool_slot(&p, 2), nullptr);
    EXPECT_EQ(slotpool_slot(&p, 3), nullptr);
    slotpool_destroy(&p, [](void *) { g_dtor++; });
    EXPECT_EQ(g_dtor, 3);
}

TEST(Utilities, BufferTypeCodes)
{
    struct Case {
        const char *name;
        int code;
    } cases[] = {
        {"STRING", 4},  {"CARRAY", 1},       {"MBSTRING", 11},     {"VIEW32", 6},
        {"VIEW32x", 6}, {"VIEWX", 5},        {"VIEW", 5},          {"QBL32X", 3},
        {"QBLX", 2},    {"X_OCTET", 10},     {"X_C_TYPEfoo", 7},   {"X_COMMONfoo", 8},
        {"XML", 9},     {"RECORDx", 12},     {"NULL", 13},         {"STRINGX", 0},
        {"xml", 0},     {"", 0},             {"X_OCTETS", 0},      {"CUSTOM", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(buffer_type_code(c.name), c.code) << c.name;
    EXPECT_EQ(buffer_type_code(nullptr), 0);
}

TEST(Utilities, UniqueNamesCountUpAndWrapToZero)
{
    char out[64];
    std::regex form("^P_[0-9A-F]{8}_[0-9]{5}$");
    ASSERT_NE(unique_name("P", out, sizeof out), nullptr);
    EXPECT_TRUE(std::regex_match(out, form)) << out;
    int first = atoi(out + 11);
    EXPECT_EQ(first, 1) << "the counter starts at 1";
    for (int i = 2; i <= 32767; i++)
        unique_name("P", out, sizeof out);
    EXPECT_STREQ(out + 11, "32767");
    unique_name("P", out, sizeof out);
    EXPECT_STREQ(out + 11, "00000") << "after 32767 names the counter wraps to 0";
    unique_name("P", out, sizeof out);
    EXPECT_STREQ(out + 11, "00001");
    char small[17];
    EXPECT_EQ(unique_name("P", small, 16), nullptr) << "too small for the name";
    EXPECT_NE(unique_name("P", small, 17), nullptr);
}

TEST(Utilities, TimeDifferences)
{
    struct Case {
        ws_time a, b;
        int64_t diff;
        int after;
    } cases[] = {
        {{10, 500}, {10, 200}, 300, 1},
        {{11, 100}, {10, 900}, 200, 1},
        {{10, 200}, {10, 500}, 0, 0},
        {{10, 200}, {10, 200}, 0, 0},
        {{9, 999}, {10, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(time_diff_ms(&c.a, &c.b), c.diff);
        EXPECT_EQ(time_after(&c.a, &c.b), c.after);
    }
    ws_time_us x{5, 10}, y{3, 999990};
    EXPECT_EQ(elapsed_us(&x, &y), 1000020);
}

TEST(Utilities, TokenCharactersAreExactlyTheFieldNameCharactersOfHttp)
{
    const std::string tchar = "!#$%&'*+-.^_`|~0123456789"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(text_is_token_char((unsigned char)c), c != 0 && tchar.find((char)c) != std::string::npos) << c;
}

TEST(Utilities, ATextCopyIsCutToItsBufferAsSnprintfCutsIt)
{
    struct Case {
        const char *text;
        size_t size;
    } cases[] = {{"", 8}, {"short", 8}, {"seven c", 8}, {"eight ch", 8}, {"far longer than eight", 8}, {"x", 1}};
    for (const Case &c : cases) {
        char mine[16], theirs[16];
        memset(mine, '#', sizeof mine);
        memset(theirs, '#', sizeof theirs);
        text_copy(mine, c.size, c.text);
        snprintf(theirs, c.size, "%s", c.text);
        EXPECT_EQ(memcmp(mine, theirs, sizeof mine), 0) << c.text << " in " << c.size << " bytes";
    }
}

} // namespace
