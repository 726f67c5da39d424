/*
 * vnxcntxt.cpp - saved call contexts and platform client contexts with the
 * client registry (see vnxcntxt.h).  Impersonation, platform
 * authentication and the domain's security data are in vnxsecurity.cpp.
 *
 * Both tables belong to the platform thread (or a holder of the platform
 * lock).  The call-context entries are addressed by index, since growing
 * the table moves them.  A client context's platform context is allocated,
 * saved and installed under the transaction bridge's shared-table lock when
 * that lock exists; the registry changes under the bulletin-board lock.
 */
#include "vnxcntxt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "kestin.h"
#include "sco.h"
#include "connection.h"
#include "statistic.h"
#include "vnxserver.h"
#include "transactions_ops.h"

/* ---------------------------------------------------------------------
 * Saved call contexts
 * ------------------------------------------------------------------- */

namespace {

callctx_table *g_calls = nullptr;

void set_platform_error(int err, int detail = 0)
{
    vnx_tperrno = err;
    *vnx_tperrdetail_addr() = detail;
}

// Unlinks INDEX from the used list (PREVIOUS is its predecessor or -1).
void used_unlink(callctx_table *t, int index, int previous)
{
    callctx_entry &e = t->entries[index];
    if (previous < 0)
        t->used_head = e.next;
    else
        t->entries[previous].next = e.next;
    e.next = -1;
}

void free_push(callctx_table *t, int index)
{
    t->entries[index].next = t->free_head;
    t->free_head = (int16_t)index;
}

} // namespace

int callctx_table_init(vnx_ctx *)
{
    if (g_calls)
        return 0;
    auto *t = static_cast<callctx_table *>(calloc(1, sizeof(callctx_table)));
    if (!t) {
        vnx_catlog(VNX_SET_DROSK, 300, "vnxcntxt", 534);
        return -1;
    }
    t->entries = static_cast<callctx_entry *>(calloc(CALLCTX_STEP, sizeof(callctx_entry)));
    if (!t->entries) {
        vnx_catlog(VNX_SET_DROSK, 300, "vnxcntxt", 544);
        free(t);
        return -1;
    }
    for (int i = 0; i < CALLCTX_STEP; i++) {
        t->entries[i].request_id = -1;
        t->entries[i].next = (int16_t)(i + 1 < CALLCTX_STEP ? i + 1 : -1);
    }
    t->free_head = 0;
    t->used_head = -1;
    t->capacity = CALLCTX_STEP;
    t->in_use = 0;
    const vnx_callstate *cs = vnx_callstate_get();
    t->platform_words[0] = cs->rt_words[0];
    t->platform_words[1] = cs->rt_words[1];
    g_calls = t;
    return 0;
}

int callctx_take_slot(vnx_ctx *)
{
    callctx_table *t = g_calls;
    if (!t)
        return -1;
    if (t->free_head >= 0) {
        int i = t->free_head;
        t->free_head = t->entries[i].next;
        t->entries[i].next = t->used_head;
        t->used_head = (int16_t)i;
        return i;
    }
    if (t->capacity >= CALLCTX_MAX)
        return -1;
    int old = t->capacity, grown = old + CALLCTX_STEP;
    auto *e = static_cast<callctx_entry *>(realloc(t->entries, sizeof(callctx_entry) * (size_t)grown));
    if (!e) {
        vnx_catlog(VNX_SET_DROSK, 301, "vnxcntxt", 703);
        return -1;
    }
    // New entries hold zeros, never what the heap had there: a restore of
    // one of them must not put stray bytes into the platform's call state.
    memset(static_cast<void *>(e + old), 0, sizeof(callctx_entry) * CALLCTX_STEP);
    t->entries = e;
    for (int i = old; i < grown; i++) {
        e[i].request_id = -1;
        e[i].next = -1;
    }
    // The first new entry goes to the tail of the used list, the others
    // form the free list in ascending order.
    int tail = t->used_head;
    for (int steps = 0; tail >= 0 && e[tail].next >= 0 && steps < t->in_use; steps++)
        tail = e[tail].next;
    if (tail < 0)
        t->used_head = (int16_t)old;
    else
        e[tail].next = (int16_t)old;
    for (int i = old + 1; i < grown; i++)
        e[i].next = (int16_t)(i + 1 < grown ? i + 1 : -1);
    t->free_head = (int16_t)(old + 1);
    t->capacity = (int16_t)grown;
    return old;
}

int callctx_save(vnx_ctx *, int index, int request_id, vnx_msg *reply)
{
    callctx_table *t = g_calls;
    if (!t || index < 0 || index >= t->capacity)
        return -1;
    if (request_id < 0) {
        // A slot taken for nothing goes back, so that the used list never
        // holds more entries than the in-use count says.
        int prev = -1;
        for (int i = t->used_head; i >= 0; prev = i, i = t->entries[i].next)
            if (i == index) {
                used_unlink(t, index, prev);
                free_push(t, index);
                break;
            }
        return -1;
    }
    t->in_use++;
    callctx_entry &e = t->entries[index];
    const vnx_callstate *cs = vnx_callstate_get();
    e.request_id = request_id;
    e.callinfo = cs->ci;
    e.call_present = cs->ci_present;
    memcpy(e.idpart, cs->idpart, sizeof e.idpart);
    e.id_present = cs->id_present;
    e.reply = reply;
    e.service_id = cs->cursvc;
    e.postop_pending = cs->postop_pending ? 1 : 0;
    e.secop[0] = cs->secop[0];
    e.secop[1] = cs->secop[1];
    return 0;
}

int callctx_find(vnx_ctx *, int request_id, int *previous)
{
    if (previous)
        *previous = -1;
    callctx_table *t = g_calls;
    if (!t)
        return -1;
    int prev = -1;
    int i = t->used_head;
    for (int steps = 0; i >= 0 && steps < t->in_use; steps++) {
        if (t->entries[i].request_id == request_id) {
            if (previous)
                *previous = prev;
            return i;
        }
        prev = i;
        i = t->entries[i].next;
    }
    return -1;
}

int callctx_restore(vnx_ctx *, int index)
{
    callctx_table *t = g_calls;
    if (!t || index < 0 || index >= t->capacity)
        return -1;
    const callctx_entry &e = t->entries[index];
    vnx_callstate *cs = vnx_callstate_get();
    cs->ci = e.callinfo;
    cs->ci_present = e.call_present;
    memcpy(cs->idpart, e.idpart, sizeof cs->idpart);
    cs->id_present = e.id_present;
    cs->cursvc = e.service_id;
    cs->secop[0] = e.secop[0];
    cs->secop[1] = e.secop[1];
    return 0;
}

int callctx_release(vnx_ctx *, int index, int previous)
{
    callctx_table *t = g_calls;
    if (!t || index < 0 || index >= t->capacity)
        return -1;
    used_unlink(t, index, previous);
    free_push(t, index);
    if (t->in_use > 0)
        t->in_use--;
    callctx_entry &e = t->entries[index];
    vnx_msg_free(e.reply);
    e.reply = nullptr;
    e.request_id = -1;
    return 0;
}

int callctx_count(void)
{
    return g_calls ? g_calls->in_use : 0;
}

int callctx_last(vnx_ctx *)
{
    callctx_table *t = g_calls;
    if (!t || t->used_head < 0)
        return -1;
    int i = t->used_head;
    for (int steps = 1; t->entries[i].next >= 0; steps++) {
        if (steps >= t->in_use)
            return -1;
        i = t->entries[i].next;
    }
    return i;
}

void callctx_free_all(vnx_ctx *)
{
    if (!g_calls)
        return;
    for (int i = 0; i < g_calls->capacity; i++)
        vnx_msg_free(g_calls->entries[i].reply);
    free(g_calls->entries);
    free(g_calls);
    g_calls = nullptr;
}

const callctx_table *callctx_get_table(void)
{
    return g_calls;
}

/* ---------------------------------------------------------------------
 * Client contexts
 * ------------------------------------------------------------------- */

namespace {

struct ctx_slot {
    int32_t generation = 0;
    client_ctx *record = nullptr;
};

struct ClientTable {
    ctx_slot slots[CLIENT_CTX_SLOTS];
    int current = 0;
    // Parked contexts, most recently parked last, and a digest of each
    // one's identity: a look-up compares the digests, which lie together,
    // and reads a record only when its digest matches.
    client_ctx *parked[CLIENT_CTX_PARKED];
    uint64_t parked_key[CLIENT_CTX_PARKED];
    int nparked = 0;
};
ClientTable g_clients;

int32_t own_pid()
{
    static const int32_t pid = (int32_t)getpid();
    return pid;
}

// The shared-table lock around a platform-context change: taken when the
// transaction bridge has it, released only when taken here.
class SharedTableLock {
public:
    explicit SharedTableLock(vnx_ctx *ctx) : ctx_(ctx), taken_(transactions_ops.wstx_platform_lock(ctx) == 1) {}
    ~SharedTableLock()
    {
        if (taken_)
            transactions_ops.wstx_platform_unlock(ctx_);
    }
    SharedTableLock(const SharedTableLock &) = delete;
    SharedTableLock &operator=(const SharedTableLock &) = delete;

private:
    vnx_ctx *ctx_;
    bool taken_;
};

void *pool_block(int pool_class, size_t need)
{
    void *p = WS_pool_element_size(pool_class) >= need ? WS_malloc(pool_class) : WS_malloc_any(need);
    if (p)
        memset(p, 0, WS_pool_element_size(pool_class) >= need ? WS_pool_element_size(pool_class) : need);
    return p;
}

bool valid_slot(int slot)
{
    return slot >= 0 && slot < CLIENT_CTX_SLOTS;
}

int32_t make_id(int slot)
{
    return (g_clients.slots[slot].generation << 10) + slot;
}

void access_line(const char *what, int count, const char *addr, const vnx_reg_entry *e)
{
    if (vnx_security_level() == 0)
        accesslog("total client (%d), %s: VESK IP (%s), cltname (%s) success", count, what, addr, e->cltname);
    else
        accesslog("total client (%d), %s with AUTH: VESK IP (%s), cltname (%s), usrname (%s) success", count, what,
                  addr, e->cltname, e->usrname);
}

} // namespace

int32_t client_ctx_id(int slot)
{
    if (!valid_slot(slot) || !g_clients.slots[slot].record)
        return -1;
    return g_clients.slots[slot].record->id;
}

int client_ctx_current_slot(void)
{
    return g_clients.current;
}

void client_ctx_table_reset(void)
{
    for (ctx_slot &s : g_clients.slots)
        s = ctx_slot{};
    g_clients.current = 0;
    g_clients.nparked = 0;
}

void client_ctx_free_all(vnx_ctx *ctx)
{
    client_ctx_park_sweep(ctx, 0);
    for (int i = CLIENT_CTX_SLOTS - 1; i >= 0; i--)
        client_ctx_free(ctx, i);
    client_ctx_free_buffers(ctx);
    g_clients.current = 0;
}

int client_ctx_create(vnx_ctx *ctx, int slot)
{
    if (!valid_slot(slot)) {
        set_platform_error(VNX_TPEINVAL);
        return -1;
    }
    if (g_clients.slots[slot].record)
        client_ctx_free(ctx, slot); // recreated: the older generation is gone
    auto *rec = static_cast<client_ctx *>(pool_block(WS_CLASS_CLIENT, sizeof(client_ctx)));
    if (!rec) {
        vnx_catlog(VNX_SET_DROSK, 1);
        set_platform_error(VNX_TPEOS, VNX_TPED_OS);
        return -1;
    }
    g_clients.slots[slot].record = rec;
    {
        SharedTableLock lock(ctx);
        rec->pctx = vnx_pctx_alloc();
        if (!rec->pctx) {
            vnx_catlog(VNX_SET_DROSK, 1);
            WS_free(rec);
            g_clients.slots[slot].record = nullptr;
            set_platform_error(VNX_TPEOS, VNX_TPED_OS);
            return -1;
        }
        vnx_client_bufs *bufs = vnx_client_bufs_get();
        if (!bufs->scratch && !(bufs->scratch = calloc(1, 34))) {
            vnx_pctx_free(rec->pctx);
            WS_free(rec);
            g_clients.slots[slot].record = nullptr;
            vnx_catlog(VNX_SET_DROSK, 1425);
            set_platform_error(VNX_TPEOS, VNX_TPED_OS);
            return -1;
        }
    }
    ctx_slot &s = g_clients.slots[slot];
    rec->previous_id = make_id(slot);
    s.generation = (s.generation + 1) % 128;
    rec->id = make_id(slot);
    rec->registry_index = -1;
    return 0;
}

void client_ctx_free(vnx_ctx *ctx, int slot)
{
    if (!valid_slot(slot))
        return;
    client_ctx *rec = g_clients.slots[slot].record;
    if (!rec)
        return;
    vnx_client_bufs *bufs = vnx_client_bufs_get();
    if (rec->pctx) {
        SharedTableLock lock(ctx);
        vnx_pctx_free(rec->pctx);
        rec->pctx = nullptr;
        free(bufs->scratch);
        bufs->scratch = nullptr;
    }
    // The thread must not keep buffers that go with the record.
    if (bufs->buf1 == rec->buf1)
        bufs->buf1 = nullptr;
    if (bufs->buf2 == rec->buf2)
        bufs->buf2 = nullptr;
    WS_free(rec->buf1);
    WS_free(rec->buf2);
    WS_free(rec);
    g_clients.slots[slot].record = nullptr;
}

void client_ctx_save(vnx_ctx *ctx, int slot)
{
    if (!valid_slot(slot) || !g_clients.slots[slot].record)
        return;
    client_ctx *rec = g_clients.slots[slot].record;
    vnx_client_bufs *bufs = vnx_client_bufs_get();
    rec->buf1 = bufs->buf1;
    rec->buf2 = bufs->buf2;
    SharedTableLock lock(ctx);
    vnx_pctx_save(rec->pctx);
}

int client_ctx_switch(int32_t id)
{
    int slot = id == -1 ? 0 : (int)(id & (CLIENT_CTX_SLOTS - 1));
    client_ctx *rec = id < -1 ? nullptr : g_clients.slots[slot].record;
    if (!rec || (id != -1 && rec->id != id))
        return -1;
    if (slot == g_clients.current)
        return 0;
    if (g_clients.slots[g_clients.current].record)
        client_ctx_save(nullptr, g_clients.current);
    vnx_client_bufs *bufs = vnx_client_bufs_get();
    bufs->buf1 = rec->buf1;
    bufs->buf2 = rec->buf2;
    *vnx_curclient_addr() = rec->id;
    {
        SharedTableLock lock(nullptr);
        vnx_pctx_install(rec->pctx);
    }
    g_clients.current = slot;
    return 0;
}

void client_ctx_free_buffers(vnx_ctx *)
{
    vnx_client_bufs *bufs = vnx_client_bufs_get();
    // Buffers that a saved record still holds are that record's to free.
    bool held = false;
    for (const ctx_slot &s : g_clients.slots)
        if (s.record && (s.record->buf1 == bufs->buf1 || s.record->buf2 == bufs->buf2))
            held = true;
    if (!held) {
        WS_free(bufs->buf1);
        WS_free(bufs->buf2);
    }
    bufs->buf1 = bufs->buf2 = nullptr;
    free(bufs->scratch);
    bufs->scratch = nullptr;
}

namespace {

// The client's address of HOLDER as bytes (address, then port): the
// family, 0 when the SCO has no connection.
int32_t peer_key(SCO_Holder *holder, unsigned char out[18])
{
    memset(out, 0, 18);
    SCO *sco = holder ? holder_get_sco(holder) : nullptr;
    const Connection *c = sco ? sco->conn : nullptr;
    if (!c)
        return 0;
    if (c->family == CONN_FAMILY_IPV6) {
        memcpy(out, &c->peer6.sin6_addr, 16);
        memcpy(out + 16, &c->peer6.sin6_port, 2);
    } else {
        memcpy(out, &c->peer4.sin_addr, 4);
        memcpy(out + 16, &c->peer4.sin_port, 2);
    }
    return c->family == CONN_FAMILY_IPV6 ? 6 : 4;
}

// Whether REC was logged on with the identity a logon for HOLDER would
// give it: the same user name (as the registry entry holds it) and the
// same client address.
bool same_identity(const client_ctx *rec, SCO_Holder *holder, int32_t family, const unsigned char *peer)
{
    const vnx_reg_entry *e = rec->reg;
    SCO *sco = holder ? holder_get_sco(holder) : nullptr;
    const char *user = sco ? sco->user_name : "";
    size_t n = strnlen(user, sizeof e->usrname - 1);
    return rec->peer_family == family && memcmp(rec->peer, peer, sizeof rec->peer) == 0 &&
           strncmp(e->usrname, user, n) == 0 && e->usrname[n] == '\0';
}

// The digest of an identity as same_identity compares it: the address
// family, the 18 bytes of the peer and the user name of at most N bytes.
uint64_t identity_key(int32_t family, const unsigned char *peer, const char *user, size_t n)
{
    uint64_t h = 1469598103934665603ULL ^ (uint64_t)(uint32_t)family;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ULL; };
    for (size_t i = 0; i < 18; i++)
        mix(peer[i]);
    for (size_t i = 0; i < n && user[i]; i++)
        mix((unsigned char)user[i]);
    return h;
}

uint64_t record_key(const client_ctx *rec)
{
    const char *user = rec->reg ? rec->reg->usrname : "";
    return identity_key(rec->peer_family, rec->peer, user, sizeof rec->reg->usrname - 1);
}

// Takes the parked context at position I off the parked list.
client_ctx *take_parked(int i)
{
    client_ctx *rec = g_clients.parked[i];
    for (int k = i + 1; k < g_clients.nparked; k++) {
        g_clients.parked[k - 1] = g_clients.parked[k];
        g_clients.parked_key[k - 1] = g_clients.parked_key[k];
    }
    g_clients.nparked--;
    return rec;
}

// Logs off and frees the parked context at position I.
void unpark_and_end(vnx_ctx *ctx, int i)
{
    client_ctx *rec = take_parked(i);
    // Logoff and free work on a slot: slot 0's place is borrowed, the own
    // context set aside meanwhile.
    ctx_slot &own = g_clients.slots[0];
    client_ctx *saved = own.record;
    own.record = rec;
    client_logoff(ctx, 0, nullptr);
    client_ctx_free(ctx, 0);
    own.record = saved;
}

// A parked context of HOLDER's identity, taken off the parked list, or
// NULL.
client_ctx *unpark(SCO_Holder *holder)
{
    if (g_clients.nparked == 0)
        return nullptr;
    unsigned char peer[18];
    int32_t family = peer_key(holder, peer);
    SCO *sco = holder ? holder_get_sco(holder) : nullptr;
    const char *user = sco ? sco->user_name : "";
    const uint64_t key = identity_key(family, peer, user, sizeof g_clients.parked[0]->reg->usrname - 1);
    for (int i = g_clients.nparked - 1; i >= 0; i--) {
        if (g_clients.parked_key[i] == key && same_identity(g_clients.parked[i], holder, family, peer))
            return take_parked(i);
    }
    return nullptr;
}

// Gives the parked context REC to SLOT under a new id of the slot and makes
// it current.
int reuse(vnx_ctx *ctx, int slot, client_ctx *rec)
{
    if (g_clients.slots[slot].record)
        client_ctx_free(ctx, slot);
    ctx_slot &s = g_clients.slots[slot];
    s.record = rec;
    rec->previous_id = make_id(slot);
    s.generation = (s.generation + 1) % 128;
    rec->id = make_id(slot);
    rec->parked_at = 0;
    if (client_ctx_switch(rec->id) < 0) {
        client_logoff(ctx, slot, nullptr);
        client_ctx_free(ctx, slot);
        client_ctx_switch(client_ctx_id(0));
        set_platform_error(VNX_TPESYSTEM);
        return -1;
    }
    return 0;
}

} // namespace

int client_ctx_parked(void)
{
    return g_clients.nparked;
}

int client_ctx_park_sweep(vnx_ctx *ctx, int64_t now)
{
    int ended = 0;
    for (int i = 0; i < g_clients.nparked;) {
        if (now == 0 || now - g_clients.parked[i]->parked_at >= CLIENT_CTX_PARK_SECONDS) {
            unpark_and_end(ctx, i);
            ended++;
        } else {
            i++;
        }
    }
    return ended;
}

int client_ctx_prepare(vnx_ctx *ctx, int slot, SCO_Holder *holder)
{
    if (vnx_bb_flags() & VNX_BB_NEWCLIENTS_OFF) {
        // No new clients: none stays parked either.
        client_ctx_park_sweep(ctx, 0);
    } else if (!srv_access_log && valid_slot(slot) && slot != 0) {
        if (client_ctx *rec = unpark(holder))
            return reuse(ctx, slot, rec);
    }
    if (client_ctx_create(ctx, slot) < 0)
        return -1;
    int32_t id = make_id(slot);
    if (client_ctx_switch(id) < 0) {
        client_ctx_free(ctx, slot);
        return -1;
    }
    auto fail = [&](bool free_buffers) {
        client_ctx_free(ctx, slot);
        if (free_buffers)
            client_ctx_free_buffers(ctx);
        client_ctx_switch(client_ctx_id(0));
        set_platform_error(VNX_TPESYSTEM);
        return -1;
    };
    if ((vnx_bb_flags() & VNX_BB_NEWCLIENTS_OFF) || vnx_bb_lock() < 0)
        return fail(false);
    bool logged_on = client_logon(ctx, slot, holder, 0) != 0;
    if (!logged_on && g_clients.nparked > 0) {
        // The registry is full of parked clients: they give their entries
        // back and the logon is tried once more.
        client_ctx_park_sweep(ctx, 0);
        client_ctx_switch(id);
        logged_on = client_logon(ctx, slot, holder, 0) != 0;
    }
    if (!logged_on) {
        vnx_bb_unlock_unchanged();
        return fail(true);
    }
    if (vnx_bb_unlock_unchanged() < 0)
        return fail(true);
    client_ctx_save(ctx, slot);
    *vnx_curclient_addr() = id;
    return 0;
}

int client_ctx_release(vnx_ctx *ctx, int slot, SCO_Holder *holder)
{
    client_ctx *rec = valid_slot(slot) ? g_clients.slots[slot].record : nullptr;
    if (rec && rec->reg && slot != 0 && !srv_access_log && !(vnx_bb_flags() & VNX_BB_NEWCLIENTS_OFF)) {
        // Parked, still logged on: back to the own context first, which
        // keeps the context's buffers and platform context in its record.
        if (g_clients.current == slot)
            client_ctx_switch(client_ctx_id(0));
        g_clients.slots[slot].record = nullptr;
        if (g_clients.nparked == CLIENT_CTX_PARKED)
            unpark_and_end(ctx, 0);
        ws_time now;
        cached_clock(&now);
        rec->parked_at = now.sec;
        g_clients.parked_key[g_clients.nparked] = record_key(rec);
        g_clients.parked[g_clients.nparked++] = rec;
        return 0;
    }
    // Logon and logoff each give back every board hold they take, so no
    // hold is left to release here.
    client_logoff(ctx, slot, holder);
    client_ctx_free(ctx, slot);
    client_ctx_switch(client_ctx_id(0));
    return 0;
}

long client_registry_entry_size(vnx_ctx *)
{
    static long cached = 0;
    if (cached > 0)
        return cached;
    char *base = vnx_bb_registry_base(), *end = vnx_bb_registry_end();
    int max = vnx_bb_max_clients();
    if (!base || !end || max < 1 || end <= base)
        return 0;
    long size = (long)((end - base) / (max + VNX_REG_SPARE));
    if (size < 1)
        return 0;
    cached = size;
    return size;
}

void client_entry_reset(vnx_ctx *, vnx_reg_entry *e, int64_t time)
{
    if (!e)
        return;
    if (time) {
        if ((int64_t)e->seq < time)
            e->seq = (uint32_t)time;
        e->seq2 = e->seq;
    } else {
        e->seq++;
    }
    e->check = VNX_REG_CHECK;
    memset(e->counters, 0, sizeof e->counters);
    memset(e->tables, 0, sizeof e->tables);
    e->addrlen = 0;
    e->reply_word = 0;
    e->first_table_word = 0;
}

int client_logon(vnx_ctx *ctx, int slot, SCO_Holder *holder, int flags)
{
    client_ctx *rec = valid_slot(slot) ? g_clients.slots[slot].record : nullptr;
    if (!rec)
        return 0;
    ws_time now;
    cached_clock(&now);
    vnx_client_bufs *bufs = vnx_client_bufs_get();
    if (!rec->buf1 && !bufs->buf1) {
        bufs->buf1 = pool_block(WS_CLASS_CLTBUF1, 8196);
        bufs->buf2 = pool_block(WS_CLASS_CLTBUF2, 2049);
        if (!bufs->buf1 || !bufs->buf2) {
            WS_free(bufs->buf1);
            WS_free(bufs->buf2);
            bufs->buf1 = bufs->buf2 = nullptr;
            vnx_catlog(VNX_SET_PLATFORM, 1055);
            set_platform_error(VNX_TPEOS, VNX_TPED_OS);
            return 0;
        }
    }
    vnx_reg_entry *e = (flags & 1) ? vnx_reg_take(0, 1) : vnx_reg_take(10, 0);
    if (!e) {
        set_platform_error(VNX_TPENOENT);
        vnx_catlog(VNX_SET_PLATFORM, 582);
        return 0;
    }
    vnx_reg_logon_complete(e);
    long size = client_registry_entry_size(ctx);
    if (size == 0) {
        vnx_reg_return(e);
        return 0;
    }
    rec->registry_index = (int32_t)((reinterpret_cast<char *>(e) - vnx_bb_registry_base()) / size);
    e->flags = VNX_REG_FLAGS_LOGON;
    e->word65535 = 65535;
    memset(e->usrname, 0, sizeof e->usrname);
    memset(e->cltname, 0, sizeof e->cltname);
    memset(e->name3, 0, sizeof e->name3);
    client_entry_reset(ctx, e, now.sec);
    SCO *sco = holder ? holder_get_sco(holder) : nullptr;
    if (sco)
        snprintf(e->usrname, sizeof e->usrname, "%s", sco->user_name);
    char addr[65] = "";
    if (holder && client_address_text(holder, addr) > 0) {
        snprintf(e->addr, sizeof e->addr, "%s", addr);
        e->addrlen = (int32_t)strlen(e->addr);
    }
    memset(e->tables, 0, sizeof e->tables);
    e->pid = own_pid();
    rec->reg = e;
    rec->peer_family = peer_key(holder, rec->peer);
    vnx_bb_counters *c = vnx_bb_counters_get();
    if (srv_access_log && holder)
        access_line("logon", c ? c->cur_clients : 0, e->addr, e);
    if (c) {
        if (++c->cur_clients > c->hw_clients)
            c->hw_clients = c->cur_clients;
        if (!(flags & 1) && ++c->cur_clients2 > c->hw_clients2)
            c->hw_clients2 = c->cur_clients2;
    }
    return 1;
}

void client_logoff(vnx_ctx *ctx, int slot, SCO_Holder *holder)
{
    client_ctx *rec = valid_slot(slot) ? g_clients.slots[slot].record : nullptr;
    vnx_reg_entry *e = rec ? rec->reg : nullptr;
    if (!e)
        return;
    long size = client_registry_entry_size(ctx);
    char *base = vnx_bb_registry_base();
    int max = vnx_bb_max_clients();
    char *p = reinterpret_cast<char *>(e);
    if (!base || size <= 0 || p < base || p >= base + (long)(max + VNX_REG_SPARE) * size) {
        vnx_catlog(VNX_SET_PLATFORM, 585);
        return;
    }
    if (vnx_bb_lock() < 0) {
        vnx_catlog(VNX_SET_PLATFORM, 586, (long)own_pid(), errno, vnx_tperrno);
        return;
    }
    long index = (long)((p - base) / size);
    bool spare = index >= max;
    if (spare && e->pending)
        vnx_catlog(VNX_SET_PLATFORM, 587, (long)own_pid(), e->pending);
    vnx_bb_counters *c = vnx_bb_counters_get();
    vnx_server_ctx *sc = vnx_server_context();
    bool own = e->grpid == sc->grpid && e->srvid == sc->srvid;
    if (c && (e->flags & 7) == 1) {
        c->cur_clients--;
        if (!spare && !own)
            c->cur_clients2--;
    }
    if (srv_access_log && holder)
        access_line("logoff", c ? c->cur_clients : 0, e->addr, e);
    // The platform clears the rest when the entry is returned; it knows
    // the entry as this process's by its process id, which therefore stays.
    e->pending = 0;
    e->flags = 0;
    memset(e->usrname, 0, sizeof e->usrname);
    memset(e->cltname, 0, sizeof e->cltname);
    memset(e->name3, 0, sizeof e->name3);
    client_entry_reset(ctx, e, 0);
    e->first_table_word = 0;
    e->reply_word = 0;
    vnx_reg_return(e);
    rec->reg = nullptr;
    vnx_bb_unlock_unchanged();
}

int client_entry_update(vnx_ctx *, const vnx_reg_entry *r)
{
    client_ctx *rec = g_clients.slots[g_clients.current].record;
    vnx_reg_entry *e = rec ? rec->reg : nullptr;
    if (!e || !r) {
        set_platform_error(VNX_TPEPROTO);
        return -1;
    }
    if (r->usrname[0])
        memcpy(e->usrname, r->usrname, sizeof e->usrname);
    if (r->cltname[0])
        memcpy(e->cltname, r->cltname, sizeof e->cltname);
    if (r->name3[0])
        memcpy(e->name3, r->name3, sizeof e->name3);
    e->flags = (e->flags & ~0x11c00u) | (r->flags & 0x11c00u);
    return 1;
}
