/*
 * vnxmisc.h - the gateway's own containers and small shared utilities.
 *
 * A string-keyed chained hash table with an optional lock (registries,
 * per-SCO properties, caches, protocol tables), intrusive doubly linked
 * lists, a bounded stack of integer indexes with its own lock, a fixed slot
 * pool, and helpers many modules share: buffer-type codes, unique names,
 * time differences, sleeping and the no-op state action.
 *
 * Locks: a table created locked serialises every operation on itself with
 * its mutex; an unlocked table belongs to one thread at a time.  An id stack
 * is always locked.  The unique-name counter has a lock of its own.  Values
 * stored in a table are never owned by it.  All memory comes from the base
 * library's heap allocator.
 */
#ifndef DROSK_VNXMISC_H
#define DROSK_VNXMISC_H

#include <stddef.h>
#include <stdint.h>

#include "vnx_ordal.h"

struct SCO_Holder;

/* ---------------------------------------------------------------------
 * Hash table
 * ------------------------------------------------------------------- */

typedef struct hash_entry {
    struct hash_entry *next;
    void *value;
    char key[1]; /* the key is stored inline, NUL-terminated */
} hash_entry;

typedef struct hash_table {
    int32_t buckets;
    int32_t count;
    int32_t locked;      /* 1 when the table has a mutex */
    int32_t duplicates;  /* 0 at creation; a user that wants duplicate keys sets 1 */
    vnx_mutex_t mutex;
    hash_entry **bucket;
    /* hash_use_block: the block entries are carved from while they fit. */
    char *block;
    size_t block_size;
    size_t block_used;
} hash_table;

typedef void (*hash_free_fn)(void *value);

static inline void *hash_room(hash_table *table)
{
    return table ? (void *)(table->bucket + table->buckets) : NULL;
}

hash_table *hash_create(int n, int locked);
/* hash_create with ROOM bytes of the caller's own after the buckets, in the
 * table's block (pointer-aligned, zeroed, freed with the table); hash_room
 * gives them. */
hash_table *hash_create_with_room(int n, int locked, size_t room);
int hash_insert(hash_table *table, const char *key, void *value);
void *hash_find(hash_table *table, const char *key);
void *hash_remove(hash_table *table, const char *key);
int hash_insert_nocase(hash_table *table, const char *key, void *value);
void *hash_find_nocase(hash_table *table, const char *key);
/* hash_insert_nocase with a copy of the LEN bytes of TEXT, made a string,
 * as the value, kept in the entry's own block: one allocation a pair.  The
 * table's free function must leave such values alone (NULL). */
int hash_insert_nocase_text(hash_table *table, const char *key, const char *text, size_t len);
/* As hash_insert_nocase_text for a key of KLEN bytes (no NUL needed) where
 * the first value of a key stays: 0 with the stored value in *STORED (when
 * given), 1 when the key is held already (nothing changes), -1 when no
 * memory. */
int hash_insert_nocase_text_first(hash_table *table, const char *key, size_t klen, const char *text, size_t len,
                                  const char **stored);
/* Removes the entry holding KEY and VALUE and calls FREE_FN on the value
 * (when given): 0, or -1 when there is no such entry. */
int hash_remove_pair(hash_table *table, const char *key, void *value, hash_free_fn free_fn);
void hash_clear(hash_table *table, hash_free_fn free_fn);
/* Lets an unlocked TABLE, empty now, carve the entries it makes from BLOCK
 * (SIZE bytes; NULL for none) while they fit, instead of allocating each;
 * hash_clear makes the whole block free again.  The caller keeps BLOCK and
 * takes it back (NULL) only while the table is empty.  0, or -1 for a
 * locked or non-empty table. */
int hash_use_block(hash_table *table, char *block, size_t size);
void hash_destroy(hash_table *table, hash_free_fn free_fn);
void hash_free(hash_table *table);
int hash_lock(hash_table *table);
int hash_unlock(hash_table *table);
/* Calls FN(key, value, arg) for every entry in bucket order until FN returns
 * non-zero (that result is returned; 0 when every entry was visited).  Takes
 * no lock: a locked table's caller holds hash_lock around the walk. */
int hash_walk(hash_table *table, int (*fn)(const char *key, void *value, void *arg), void *arg);
/* ASCII lower-casing in place (header names are ASCII; no locale rules). */
char *str_to_lower(char *text);

/* ---------------------------------------------------------------------
 * Intrusive lists: any record type whose first two members are `prev` and
 * `next` pointers to its own type.  A null record is ignored.
 * ------------------------------------------------------------------- */

template <class T>
inline void append_to_list(T **head, T **tail, T *record)
{
    if (!record)
        return;
    record->prev = *tail;
    record->next = nullptr;
    if (*tail)
        (*tail)->next = record;
    *tail = record;
    if (!*head)
        *head = record;
}

template <class T>
inline void prepend_to_list(T **head, T **tail, T *record)
{
    if (!record)
        return;
    record->next = *head;
    record->prev = nullptr;
    if (*head)
        (*head)->prev = record;
    *head = record;
    if (!*tail)
        *tail = record;
}

template <class T>
inline T *remove_list_head(T **head, T **tail)
{
    T *r = *head;
    if (!r)
        return nullptr;
    *head = r->next;
    if (*head)
        (*head)->prev = nullptr;
    else
        *tail = nullptr;
    r->prev = r->next = nullptr;
    return r;
}

template <class T>
inline T *remove_list_tail(T **head, T **tail)
{
    T *r = *tail;
    if (!r)
        return nullptr;
    *tail = r->prev;
    if (*tail)
        (*tail)->next = nullptr;
    else
        *head = nullptr;
    r->prev = r->next = nullptr;
    return r;
}

/* ---------------------------------------------------------------------
 * Id stack
 * ------------------------------------------------------------------- */

typedef struct idstack {
    int32_t *ids;
    int32_t capacity;
    int32_t count;
    vnx_mutex_t mutex;
} idstack;

int idstack_init(idstack *stack, int n);
int idstack_pop(idstack *stack);
int idstack_push(idstack *stack, int index);
/* The number of indexes on the stack (under its lock). */
int idstack_count(idstack *stack);
void idstack_destroy(idstack *stack);

/* ---------------------------------------------------------------------
 * Slot pool: N equal slots handed out by index, slot 0 first.
 * ------------------------------------------------------------------- */

typedef void (*slot_fn)(void *slot);

typedef struct slotpool {
    char *slots;
    int32_t n;
    int32_t size;
    idstack free_ids; /* has its own lock, so the pool needs none for take and give */
} slotpool;

int slotpool_init(slotpool *pool, int locked, int n, int slot_size, slot_fn constructor);
int slotpool_take(slotpool *pool);
int slotpool_give(slotpool *pool, int index);
void *slotpool_slot(slotpool *pool, int index);
void slotpool_destroy(slotpool *pool, slot_fn destructor);

/* ---------------------------------------------------------------------
 * Utilities
 * ------------------------------------------------------------------- */

/* Buffer-type codes of the typed buffers the gateway maps. */
enum {
    BT_UNKNOWN = 0,
    BT_CARRAY = 1,
    BT_QBL = 2,
    BT_QBL32 = 3,
    BT_STRING = 4,
    BT_VIEW = 5,
    BT_VIEW32 = 6,
    BT_X_C_TYPE = 7,
    BT_X_COMMON = 8,
    BT_XML = 9,
    BT_X_OCTET = 10,
    BT_MBSTRING = 11,
    BT_RECORD = 12,
    BT_NULL = 13
};
int buffer_type_code(const char *type_name);

/* Writes "PREFIX_TTTTTTTT_NNNNN" (time in hex seconds, a process-wide
 * counter 1..32767 then 0 again) into OUT of SIZE bytes (at least
 * strlen(prefix) + 16).  OUT, or NULL when it does not fit. */
char *unique_name(const char *prefix, char *out, size_t size);

/* A point in time as seconds and milliseconds. */
typedef struct ws_time {
    int64_t sec;
    uint16_t ms;
} ws_time;

/* A point in time as seconds and microseconds. */
typedef struct ws_time_us {
    int64_t sec;
    int64_t usec;
} ws_time_us;

void ws_time_now(ws_time *out);
int64_t time_diff_ms(const ws_time *a, const ws_time *b);
int time_after(const ws_time *a, const ws_time *b);
int64_t elapsed_us(const ws_time_us *a, const ws_time_us *b);
void ws_sleep_ms(unsigned ms);

/* The static action of the states WSAWait and WSACopy: leaves the event. */
int noop_action(struct SCO_Holder *holder);

#endif /* DROSK_VNXMISC_H */
