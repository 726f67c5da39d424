/*
 * vnxmisc.cpp - hash table, id stack, slot pool and the small utilities
 * (see vnxmisc.h).  Used by every gateway module.
 *
 * Locks: each locked hash table and each id stack has its own mutex, taken
 * for the length of one operation; the unique-name counter is guarded by
 * unique_lock below.  Nothing here calls out while holding a lock except
 * the free functions handed to hash_clear and hash_remove_pair.
 */
#include "vnxmisc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "kestin.h"

namespace {

// Buckets by the key exactly as given, so a case-sensitive look-up on a table filled by the nocase
// inserts finds an entry only when the caller passes the key already lower-cased.
int bucket_of(const hash_table *t, const char *key)
{
    int b = vnx_strhash(key, t->buckets);
    // A negative hash result is mapped to bucket 0, because callers index the bucket array with it
    // unchecked.
    return b < 0 ? 0 : b;
}

// Returns 0 at once for an unlocked table, so callers use one path for both kinds. After -1 the
// mutex is not held: the caller must leave the chains alone and must not call table_unlock.
int table_lock(hash_table *t)
{
    if (!t->locked)
        return 0;
    return vnx_mutex_lock(&t->mutex) == 0 ? 0 : -1;
}

void table_unlock(hash_table *t)
{
    if (t->locked)
        vnx_mutex_unlock(&t->mutex);
}

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// The bucket of KEY lower-cased, the very bucket bucket_of gives the
// lower-cased copy, so that both kinds of look-up meet on one table.  A
// header table is asked for every line of every request: the key is
// folded as it is hashed, not copied first.  *LEN gets KEY's length.
int lowered_bucket(const hash_table *t, const char *key, size_t *len)
{
    // This is 32-bit FNV-1a. The two constants, the xor-then-multiply order and the final modulo
    // must stay in step with lowered_bucket_n and with vnx_strhash, or entries put in through one
    // path are not found through another.
    uint32_t h = 2166136261u;
    const char *p = key;
    for (; *p; p++) {
        // The cast to unsigned char keeps bytes above 0x7F from being sign-extended, which would
        // change the upper bits of the hash.
        h ^= (unsigned char)lower_ascii(*p);
        h *= 16777619u;
    }
    *len = (size_t)(p - key);
    return (int)(h % (uint32_t)t->buckets);
}

// Same hash as lowered_bucket for a key given by length, so a key that is not NUL-terminated lands
// in the bucket where hash_find_nocase later looks for it.
int lowered_bucket_n(const hash_table *t, const char *key, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) {
        h ^= (unsigned char)lower_ascii(key[i]);
        h *= 16777619u;
    }
    return (int)(h % (uint32_t)t->buckets);
}

// Whether STORED (lower-cased) is KEY lower-cased.
bool same_lowered(const char *stored, const char *key)
{
    // A stored key shorter than KEY stops the loop at its NUL, which cannot equal a non-NUL key
    // byte, so nothing past its end is read. A longer one fails the final test: stored "hosts"
    // against "Host" leaves 's', not NUL.
    for (; *key; stored++, key++)
        if (*stored != lower_ascii(*key))
            return false;
    return *stored == '\0';
}

// A new entry of N bytes: from the table's block while it has room.
hash_entry *new_entry(hash_table *t, size_t n)
{
    const size_t align = alignof(hash_entry);
    // Rounds up so that the next entry carved from the block is aligned too. With 8-byte pointers
    // sizeof(hash_entry) is 24, so a 4-letter key asks for 28 bytes and takes 32.
    const size_t need = (n + align - 1) & ~(align - 1);
    // need >= n rejects a size that wrapped around in the rounding. When the block is absent or
    // too full the entry comes from the heap, so one table can hold both kinds.
    if (t->block && need >= n && need <= t->block_size - t->block_used) {
        auto *e = reinterpret_cast<hash_entry *>(t->block + t->block_used);
        t->block_used += need;
        return e;
    }
    return static_cast<hash_entry *>(WS_malloc_any(n));
}

// An entry's own allocation freed; one in the block is freed with it.
void drop_entry(const hash_table *t, hash_entry *e)
{
    // Ownership is told from the address alone: an entry inside the block must never reach
    // WS_free. Its bytes are not reused after a removal; they come back when hash_clear resets
    // block_used.
    const char *p = reinterpret_cast<const char *>(e);
    if (t->block && p >= t->block && p < t->block + t->block_size)
        return;
    WS_free(e);
}

// Links the new entry E into bucket B, or frees it when the table takes
// no duplicates and holds its key.
int link_entry(hash_table *t, int b, hash_entry *e)
{
    // The entry belongs to this function from here on: each failing path drops it, so callers must
    // not touch it after -1. The value it points to is not freed and stays with the caller.
    if (table_lock(t) != 0) {
        drop_entry(t, e);
        return -1;
    }
    if (!t->duplicates) {
        // The key comparison and the linking happen under one hold of the lock, so two threads
        // inserting the same key cannot both succeed.
        for (hash_entry *p = t->bucket[b]; p; p = p->next) {
            if (strcmp(p->key, e->key) == 0) {
                table_unlock(t);
                drop_entry(t, e);
                return -1;
            }
        }
    }
    // New entries go to the head of the chain. In a table that takes duplicates, a look-up
    // therefore returns the value inserted last.
    e->next = t->bucket[b];
    t->bucket[b] = e;
    t->count++;
    table_unlock(t);
    return 0;
}

std::mutex unique_lock;
int unique_counter = 0;

} // namespace

/* ---------------------------------------------------------------------
 * Hash table
 * ------------------------------------------------------------------- */

hash_table *hash_create(int n, int locked)
{
    return hash_create_with_room(n, locked, 0);
}

hash_table *hash_create_with_room(int n, int locked, size_t room)
{
    if (n < 1 || room > SIZE_MAX / 2)
        return nullptr;
    // The buckets follow the table in the same block, the room them.
    const size_t bytes = sizeof(hash_table) + sizeof(hash_entry *) * (size_t)n + room;
    auto *t = static_cast<hash_table *>(WS_malloc_any(bytes));
    if (!t)
        return nullptr;
    // Zeroing gives the starting state the other functions rely on: empty chains, count 0, no
    // duplicates, no mutex and no carving block.
    memset(static_cast<void *>(t), 0, bytes);
    t->bucket = reinterpret_cast<hash_entry **>(t + 1);
    t->buckets = n;
    if (locked) {
        if (vnx_mutex_init(nullptr, &t->mutex) != 0) {
            WS_free(t);
            return nullptr;
        }
        t->locked = 1;
    }
    return t;
}

int hash_insert(hash_table *t, const char *key, void *value)
{
    // A null value is refused because hash_find returns null for a missing key, and the two could
    // not be told apart.
    if (!t || !key || !value)
        return -1;
    size_t n = strlen(key);
    // The one-byte key array in hash_entry already provides for the NUL, so adding the key length
    // without it is enough. The entry is built before the lock is taken; this is sound with a
    // carving block because only unlocked tables may have one.
    hash_entry *e = new_entry(t, sizeof(hash_entry) + n);
    if (!e)
        return -1;
    memcpy(e->key, key, n + 1);
    e->value = value;
    e->next = nullptr;
    return link_entry(t, bucket_of(t, key), e);
}

void *hash_find(hash_table *t, const char *key)
{
    if (!t || !key)
        return nullptr;
    int b = bucket_of(t, key);
    if (table_lock(t) != 0)
        return nullptr;
    void *v = nullptr;
    for (hash_entry *p = t->bucket[b]; p; p = p->next) {
        if (strcmp(p->key, key) == 0) {
            v = p->value;
            break;
        }
    }
    // The value is returned after the lock is released. Nothing here keeps it alive, so users of a
    // shared table must make sure another thread does not free it meanwhile.
    table_unlock(t);
    return v;
}

void *hash_remove(hash_table *t, const char *key)
{
    if (!t || !key)
        return nullptr;
    int b = bucket_of(t, key);
    if (table_lock(t) != 0)
        return nullptr;
    void *v = nullptr;
    // Walking the address of each link lets the first entry of a chain be unlinked the same way as
    // a later one. With duplicate keys only the first match, the newest, is removed.
    for (hash_entry **pp = &t->bucket[b]; *pp; pp = &(*pp)->next) {
        hash_entry *e = *pp;
        if (strcmp(e->key, key) == 0) {
            *pp = e->next;
            t->count--;
            v = e->value;
            drop_entry(t, e);
            break;
        }
    }
    table_unlock(t);
    return v;
}

namespace {

// A new entry of KEY lower-cased with room for EXTRA bytes after the key,
// and its bucket in *BUCKET.
hash_entry *lowered_entry(hash_table *t, const char *key, size_t extra, int *bucket)
{
    size_t n;
    *bucket = lowered_bucket(t, key, &n);
    // Keeps the sum of header, key and extra bytes from wrapping to a small allocation that the
    // copies would then overrun.
    if (extra > SIZE_MAX - sizeof(hash_entry) - n)
        return nullptr;
    hash_entry *e = new_entry(t, sizeof(hash_entry) + n + extra);
    if (!e)
        return nullptr;
    for (size_t i = 0; i <= n; i++)
        e->key[i] = lower_ascii(key[i]);
    e->next = nullptr;
    return e;
}

} // namespace

int hash_insert_nocase(hash_table *t, const char *key, void *value)
{
    if (!t || !key || !value)
        return -1;
    int b;
    hash_entry *e = lowered_entry(t, key, 0, &b);
    if (!e)
        return -1;
    e->value = value;
    return link_entry(t, b, e);
}

int hash_insert_nocase_text(hash_table *t, const char *key, const char *text, size_t len)
{
    if (!t || !key || (!text && len))
        return -1;
    int b;
    // The extra len + 1 bytes hold the text and its NUL behind the key's own NUL. Key "a" with
    // text "xy" is laid out as a, NUL, x, y, NUL.
    hash_entry *e = lowered_entry(t, key, len + 1, &b);
    if (!e)
        return -1;
    char *value = e->key + strlen(e->key) + 1;
    if (len)
        memcpy(value, text, len);
    value[len] = '\0';
    // The value points into the entry itself, so it becomes invalid as soon as the entry is
    // removed or cleared, even though hash_remove still returns the pointer.
    e->value = value;
    return link_entry(t, b, e);
}

int hash_insert_nocase_text_first(hash_table *t, const char *key, size_t klen, const char *text, size_t len,
                                  const char **stored)
{
    // An embedded NUL is refused because stored keys are compared as strings: the part after it
    // would never be seen by the other look-ups.
    if (!t || !key || (!text && len) || memchr(key, '\0', klen) || len > SIZE_MAX - sizeof(hash_entry) - klen - 1)
        return -1;
    int b = lowered_bucket_n(t, key, klen);
    // The lock covers the search, the allocation and the linking, so the first value wins even
    // between threads, and a key already held costs no allocation. This holds whatever the table's
    // duplicates setting is.
    if (table_lock(t) != 0)
        return -1;
    for (hash_entry *p = t->bucket[b]; p; p = p->next) {
        size_t i = 0;
        // KEY has no NUL, so a shorter stored key ends the loop at its terminator. The test after
        // the loop rejects a longer stored key that merely begins with KEY.
        while (i < klen && p->key[i] == lower_ascii(key[i]))
            i++;
        if (i == klen && p->key[klen] == '\0') {
            table_unlock(t);
            return 1;
        }
    }
    hash_entry *e = new_entry(t, sizeof(hash_entry) + klen + 1 + len);
    if (!e) {
        table_unlock(t);
        return -1;
    }
    for (size_t i = 0; i < klen; i++)
        e->key[i] = lower_ascii(key[i]);
    e->key[klen] = '\0';
    char *value = e->key + klen + 1;
    if (len)
        memcpy(value, text, len);
    value[len] = '\0';
    e->value = value;
    e->next = t->bucket[b];
    t->bucket[b] = e;
    t->count++;
    table_unlock(t);
    if (stored)
        *stored = value;
    return 0;
}

void *hash_find_nocase(hash_table *t, const char *key)
{
    if (!t || !key)
        return nullptr;
    size_t n;
    int b = lowered_bucket(t, key, &n);
    if (table_lock(t) != 0)
        return nullptr;
    void *v = nullptr;
    for (hash_entry *p = t->bucket[b]; p; p = p->next) {
        // Only KEY is folded here. An entry put in by hash_insert with upper-case letters in its
        // key is never matched.
        if (same_lowered(p->key, key)) {
            v = p->value;
            break;
        }
    }
    table_unlock(t);
    return v;
}

int hash_remove_pair(hash_table *t, const char *key, void *value, hash_free_fn free_fn)
{
    if (!t || !key)
        return -1;
    int b = bucket_of(t, key);
    if (table_lock(t) != 0)
        return -1;
    hash_entry *found = nullptr;
    for (hash_entry **pp = &t->bucket[b]; *pp; pp = &(*pp)->next) {
        hash_entry *e = *pp;
        // The value is compared by address, which picks out one entry among duplicates of a key
        // and leaves alone an entry that has since been replaced under the same key.
        if (e->value == value && strcmp(e->key, key) == 0) {
            *pp = e->next;
            t->count--;
            found = e;
            break;
        }
    }
    table_unlock(t);
    if (!found)
        return -1;
    // The entry is already unlinked and the lock released, so FREE_FN runs outside the lock here,
    // unlike in hash_clear.
    drop_entry(t, found);
    if (free_fn)
        free_fn(value);
    return 0;
}

void hash_clear(hash_table *t, hash_free_fn free_fn)
{
    if (!t || table_lock(t) != 0)
        return;
    // The buckets after the last entry are empty already.
    for (int b = 0; b < t->buckets && t->count > 0; b++) {
        hash_entry *e = t->bucket[b];
        t->bucket[b] = nullptr;
        while (e) {
            // The link is read before the entry is dropped, since drop_entry may free the memory
            // it lies in.
            hash_entry *next = e->next;
            if (free_fn)
                free_fn(e->value);
            drop_entry(t, e);
            t->count--;
            e = next;
        }
    }
    t->count = 0;
    // Makes the whole block free again, including the gaps left by single removals.
    t->block_used = 0;
    table_unlock(t);
}

int hash_use_block(hash_table *t, char *block, size_t size)
{
    // Entries must not exist when the block changes, because drop_entry compares them with the
    // current block: one carved from an earlier block would be passed to WS_free. Locked tables
    // are refused since new_entry moves block_used without a lock.
    if (!t || t->locked || t->count != 0)
        return -1;
    t->block = block;
    t->block_size = block ? size : 0;
    t->block_used = 0;
    return 0;
}

void hash_destroy(hash_table *t, hash_free_fn free_fn)
{
    if (!t)
        return;
    hash_clear(t, free_fn);
    hash_free(t);
}

// Frees the table and its mutex but not its entries; heap entries must be gone first, as
// hash_destroy arranges through hash_clear.
void hash_free(hash_table *t)
{
    if (!t)
        return;
    if (t->locked)
        vnx_mutex_destroy(&t->mutex);
    WS_free(t);
}

int hash_lock(hash_table *t)
{
    if (!t)
        return -1;
    return table_lock(t);
}

int hash_unlock(hash_table *t)
{
    if (!t)
        return -1;
    if (t->locked && vnx_mutex_unlock(&t->mutex) != 0)
        return -1;
    return 0;
}

int hash_walk(hash_table *t, int (*fn)(const char *, void *, void *), void *arg)
{
    if (!t || !fn)
        return -1;
    for (int b = 0; b < t->buckets; b++) {
        for (hash_entry *e = t->bucket[b]; e; e = e->next) {
            // FN must not remove the entry it is given and return 0, because the walk then reads
            // that entry's next link. After a non-zero result the entry is not touched again.
            int rc = fn(e->key, e->value, arg);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

char *str_to_lower(char *text)
{
    if (!text)
        return text;
    for (char *p = text; *p; p++) {
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
    }
    return text;
}

/* ---------------------------------------------------------------------
 * Id stack
 * ------------------------------------------------------------------- */

int idstack_init(idstack *s, int n)
{
    if (!s || n < 0)
        return -1;
    memset(static_cast<void *>(s), 0, sizeof *s);
    // One element is allocated even for capacity 0, because a null ids pointer marks a stack that
    // is not initialised. Such a stack works but refuses each push.
    s->ids = static_cast<int32_t *>(WS_malloc_any(sizeof(int32_t) * (size_t)(n > 0 ? n : 1)));
    if (!s->ids)
        return -1;
    if (vnx_mutex_init(nullptr, &s->mutex) != 0) {
        WS_free(s->ids);
        s->ids = nullptr;
        return -1;
    }
    s->capacity = n;
    s->count = 0;
    return 0;
}

int idstack_pop(idstack *s)
{
    if (!s || !s->ids)
        return -1;
    vnx_mutex_lock(&s->mutex);
    int v = -1;
    if (s->count > 0) {
        // Last in, first out: the index pushed most recently is handed out next. An empty stack
        // gives -1, so indexes on it should not be negative.
        s->count--;
        v = s->ids[s->count];
        s->ids[s->count] = 0;
    }
    vnx_mutex_unlock(&s->mutex);
    return v;
}

int idstack_push(idstack *s, int index)
{
    if (!s || !s->ids)
        return -1;
    vnx_mutex_lock(&s->mutex);
    int rc = -1;
    // A full stack refuses the push and is left unchanged. The index itself is not compared with
    // those already there.
    if (s->count < s->capacity) {
        s->ids[s->count++] = index;
        rc = 0;
    }
    vnx_mutex_unlock(&s->mutex);
    return rc;
}

int idstack_count(idstack *s)
{
    if (!s || !s->ids)
        return 0;
    vnx_mutex_lock(&s->mutex);
    int n = s->count;
    vnx_mutex_unlock(&s->mutex);
    return n;
}

void idstack_destroy(idstack *s)
{
    if (!s || !s->ids)
        return;
    vnx_mutex_destroy(&s->mutex);
    WS_free(s->ids);
    s->ids = nullptr;
    s->capacity = s->count = 0;
}

/* ---------------------------------------------------------------------
 * Slot pool
 * ------------------------------------------------------------------- */

int slotpool_init(slotpool *pool, int /*locked*/, int n, int slot_size, slot_fn constructor)
{
    if (!pool || n < 1 || slot_size < 1)
        return -1;
    memset(static_cast<void *>(pool), 0, sizeof *pool);
    pool->slots = static_cast<char *>(WS_malloc_any((size_t)n * (size_t)slot_size));
    if (!pool->slots)
        return -1;
    if (idstack_init(&pool->free_ids, n) != 0) {
        WS_free(pool->slots);
        pool->slots = nullptr;
        return -1;
    }
    memset(pool->slots, 0, (size_t)n * (size_t)slot_size);
    pool->n = n;
    pool->size = slot_size;
    // Pushing from the highest index down makes the pops come in rising order: with n = 3 the
    // pushes are 2, 1, 0 and the takes give 0, 1, 2. The constructor sees zeroed memory and runs
    // once here, not at each take, so a reused slot keeps its former contents.
    for (int i = n - 1; i >= 0; i--) {
        if (constructor)
            constructor(pool->slots + (size_t)i * (size_t)slot_size);
        idstack_push(&pool->free_ids, i);
    }
    return 0;
}

int slotpool_take(slotpool *pool)
{
    return pool ? idstack_pop(&pool->free_ids) : -1;
}

// Only the range is checked, so the caller must give an index back exactly once per take;
// otherwise two takers could get the same slot.
int slotpool_give(slotpool *pool, int index)
{
    if (!pool || index < 0 || index >= pool->n)
        return -1;
    return idstack_push(&pool->free_ids, index);
}

void *slotpool_slot(slotpool *pool, int index)
{
    if (!pool || !pool->slots || index < 0 || index >= pool->n)
        return nullptr;
    return pool->slots + (size_t)index * (size_t)pool->size;
}

void slotpool_destroy(slotpool *pool, slot_fn destructor)
{
    if (!pool || !pool->slots)
        return;
    // The destructor runs on every slot, taken or free, so it must cope with a slot that was never
    // used and no slot may still be in use.
    for (int i = 0; i < pool->n && destructor; i++)
        destructor(pool->slots + (size_t)i * (size_t)pool->size);
    idstack_destroy(&pool->free_ids);
    WS_free(pool->slots);
    pool->slots = nullptr;
    pool->n = 0;
}

/* ---------------------------------------------------------------------
 * Utilities
 * ------------------------------------------------------------------- */

int buffer_type_code(const char *name)
{
    if (!name)
        return BT_UNKNOWN;
    // Types tested with this prefix match accept a suffix: "VIEW32:emp" gives BT_VIEW32. Those
    // compared with strcmp must match whole, so "STRING:x" ends as BT_UNKNOWN. Case matters in
    // both.
    auto starts = [name](const char *p) { return strncmp(name, p, strlen(p)) == 0; };
    // The order matters: VIEW32 before VIEW and QBL32 before QBL.
    if (strcmp(name, "STRING") == 0)
        return BT_STRING;
    if (strcmp(name, "CARRAY") == 0)
        return BT_CARRAY;
    if (strcmp(name, "MBSTRING") == 0)
        return BT_MBSTRING;
    if (starts("VIEW32"))
        return BT_VIEW32;
    if (starts("VIEW"))
        return BT_VIEW;
    if (starts("QBL32"))
        return BT_QBL32;
    if (starts("QBL"))
        return BT_QBL;
    if (strcmp(name, "X_OCTET") == 0)
        return BT_X_OCTET;
    if (starts("X_C_TYPE"))
        return BT_X_C_TYPE;
    if (starts("X_COMMON"))
        return BT_X_COMMON;
    if (strcmp(name, "XML") == 0)
        return BT_XML;
    if (starts("RECORD"))
        return BT_RECORD;
    if (strcmp(name, "NULL") == 0)
        return BT_NULL;
    return BT_UNKNOWN;
}

char *unique_name(const char *prefix, char *out, size_t size)
{
    // The 16 bytes are two underscores, eight hex digits, five decimal digits and the NUL.
    if (!prefix || !out || size < strlen(prefix) + 16)
        return nullptr;
    int n;
    {
        std::lock_guard<std::mutex> g(unique_lock);
        // The counter runs through 32768 values before it repeats, so names with one prefix differ
        // within a second unless more than that many are made in it.
        unique_counter = (unique_counter + 1) % 32768;
        n = unique_counter;
    }
    snprintf(out, size, "%s_%.8X_%05d", prefix, (unsigned)(uint32_t)time(nullptr), n);
    return out;
}

void ws_time_now(ws_time *out)
{
    struct timeval tv;
    // This is wall-clock time, which may be set back between two calls, so a later reading is not
    // certain to be larger.
    gettimeofday(&tv, nullptr);
    out->sec = tv.tv_sec;
    out->ms = (uint16_t)(tv.tv_usec / 1000);
}

int64_t time_diff_ms(const ws_time *a, const ws_time *b)
{
    // The millisecond part may be negative and is made good by the seconds: 10 s 100 ms minus 8 s
    // 900 ms is 2000 - 800 = 1200. A result below zero is returned as 0.
    int64_t d = (a->sec - b->sec) * 1000 + ((int64_t)a->ms - (int64_t)b->ms);
    return d > 0 ? d : 0;
}

int time_after(const ws_time *a, const ws_time *b)
{
    // The milliseconds decide only when the seconds are equal. Equal times count as not after.
    if (a->sec != b->sec)
        return a->sec > b->sec ? 1 : 0;
    return a->ms > b->ms ? 1 : 0;
}

int64_t elapsed_us(const ws_time_us *a, const ws_time_us *b)
{
    // Unlike time_diff_ms the result keeps its sign, so it is negative when A is earlier than B.
    return (a->sec - b->sec) * 1000000 + (a->usec - b->usec);
}

void ws_sleep_ms(unsigned ms)
{
    vnx_sleep_ms(ms);
}

int noop_action(struct SCO_Holder *)
{
    return 0;
}
