/*
 * tran.cpp - the transaction table of the stand-in (vnx_tran.h): entries in
 * the bulletin board, guarded by the board lock, and each thread's
 * transaction state.
 */
#include <cstdio>
#include <cstring>

#include "board.h"
#include "callstate.h"
#include "tperr.h"
#include "tranint.h"
#include "vnx_bus.h"
#include "vnx_ordal.h"
#include "vnx_tran.h"

namespace {

// The calling thread's side of its transaction. Begin and resume set xid and client together and
// forget_client_tran clears them together; an all-zero xid means there is no transaction. The
// entry pointer leads into the shared board, so what it points at is guarded by the board lock
// even though the pointer belongs to the thread.
thread_local vnx_tranctx t_tran;

// Compares the first 12 bytes, the three words that vnx_tran_begin fills with origin, process id
// and sequence number. Later words, such as the clock value in w[5], play no part in the identity.
bool same_tran(const unsigned char *a, const unsigned char *b)
{
    return memcmp(a, b, 12) == 0;
}

bool is_null(const unsigned char *xid)
{
    static const unsigned char zero[VNX_XID_SIZE] = {};
    return memcmp(xid, zero, sizeof zero) == 0;
}

// Ended entries match too until their slot is reused, which lets a late commit or lookup learn the
// outcome. The result points into the board and holds good only while the lock is held.
vnx_tran_entry *find_locked(const unsigned char *xid)
{
    for (int i = 0; i < vnxbb::MAX_TRANS; i++) {
        vnx_tran_entry *e = vnxbb::tran_at(i);
        if (e->in_use && same_tran(e->xid, xid))
            return e;
    }
    return nullptr;
}

// An entry with owner_pid 0, as vnx_tran_entry_new leaves it, does not count as abandoned. The
// start time goes with the pid because the system reuses pids.
bool owner_gone(const vnx_tran_entry *e)
{
    return e->owner_pid && !vnxbb::process_alive(e->owner_pid, e->owner_start);
}

// A slot for a new entry: a free one, else the one that ended first, else
// one whose beginner is gone.  Called with the lock held.
vnx_tran_entry *free_slot_locked()
{
    vnx_tran_entry *oldest = nullptr;
    for (int i = 0; i < vnxbb::MAX_TRANS; i++) {
        vnx_tran_entry *e = vnxbb::tran_at(i);
        if (!e->in_use)
            return e;
        // Of two ended entries with ended_ms 500 and 900, the one at 500 is reused, so recent
        // outcomes stay readable longer.
        if (e->ended && (!oldest || e->ended_ms < oldest->ended_ms))
            oldest = e;
    }
    if (oldest)
        return oldest;
    // The last resort: unended entries whose owner still lives are not displaced, and if nothing
    // is found here vnx_tran_begin reports VNX_TPELIMIT.
    for (int i = 0; i < vnxbb::MAX_TRANS; i++) {
        vnx_tran_entry *e = vnxbb::tran_at(i);
        if (owner_gone(e))
            return e;
    }
    return nullptr;
}

vnx_tran_entry *make_entry_locked(const unsigned char *xid, int state, uint32_t flags, int origin_grp)
{
    vnx_tran_entry *e = free_slot_locked();
    if (!e)
        return nullptr;
    // Worked out from the slot's address, because the memset below wipes whatever a reused slot
    // held, its index included.
    int index = (int)(e - vnxbb::tran_at(0));
    memset(e, 0, sizeof *e);
    e->in_use = 1;
    e->index = index;
    memcpy(e->xid, xid, VNX_XID_SIZE);
    e->state = state;
    e->flags = flags;
    e->origin_grp = (int16_t)origin_grp;
    e->reg[0] = 0;
    e->reg[1] = 1;
    return e;
}

bool expired(const vnx_tran_entry *e)
{
    // A deadline of 0 means no time limit.
    return e->deadline_ms && vnx_monotonic_ms() > e->deadline_ms;
}

// Closes the registration and leaves the outcome for every group.
void end_locked(vnx_tran_entry *e, bool commit)
{
    e->reg[0] = 1;
    e->state = commit ? VNX_TS_COMMITTING : VNX_TS_ROLLEDBACK;
    // Only the low four bits take the outcome: a group state of 0x31 keeps its 0x30 part.
    for (int i = 0; i < e->ngroups; i++)
        e->groups[i].state = (uint8_t)((e->groups[i].state & 0xf0) | (commit ? VNX_GS_DONE : VNX_GS_ROLLEDBACK));
    // 1 records a commit and 2 a rollback. in_use stays set so that the outcome can still be read,
    // and ended_ms tells free_slot_locked which ended entry is the oldest.
    e->ended = commit ? 1 : 2;
    e->ended_ms = vnx_monotonic_ms();
}

void forget_client_tran()
{
    memset(t_tran.xid, 0, sizeof t_tran.xid);
    t_tran.client = 0;
    t_tran.timeout = 0;
    t_tran.entry = nullptr;
}

int end_client_tran(bool commit)
{
    if (!t_tran.client)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_table_lock() != 0)
        return -1;
    vnx_tran_entry *e = find_locked(t_tran.xid);
    // A missing entry counts as rolled back, so commit fails with VNX_TPEABORT while abort
    // succeeds. For an entry that has already ended, the recorded outcome decides and nothing is
    // changed.
    bool rolled_back = !e || e->ended == 2;
    if (e && !e->ended) {
        // One failed test turns the commit into a rollback: the state, the registration word, the
        // deadline, or a listed group whose active mark is 0. A transaction without groups passes
        // the loop untouched.
        bool can_commit = commit && e->state == VNX_TS_ACTIVE && e->reg[1] != 2 && !expired(e);
        for (int i = 0; can_commit && i < e->ngroups; i++)
            can_commit = e->groups[i].active != 0;
        end_locked(e, can_commit);
        rolled_back = !can_commit;
    }
    vnx_table_unlock();
    // The thread leaves the transaction whatever the outcome was. A failed lock returns earlier
    // and keeps it, so the call can be repeated.
    forget_client_tran();
    return commit && rolled_back ? vnx_fail(VNX_TPEABORT) : 0;
}

} // namespace

namespace vnxtr {

void stamp_call(vnx_msg *msg, long flags)
{
    if (!t_tran.client || (flags & VNX_TPNOTRAN)) {
        msg->has_tran = 0;
        msg->tran_flags = 0;
        return;
    }
    // Cleared first so that bytes behind the id and the timeout carry nothing from an earlier use
    // of the message.
    memset(msg->tranpart, 0, sizeof msg->tranpart);
    memcpy(msg->tranpart, t_tran.xid, VNX_XID_SIZE);
    memcpy(msg->tranpart + VNX_XID_SIZE, &t_tran.timeout, sizeof t_tran.timeout);
    msg->tran_flags = VNX_TF_JOIN;
    msg->has_tran = 1;
}

void call_failed(const unsigned char *xid, int grpid, bool timed_out)
{
    if (!vnxbb::header() || vnx_table_lock() != 0)
        return;
    vnx_tran_entry *e = find_locked(xid);
    bool joined = false;
    for (int i = 0; e && i < e->ngroups; i++)
        joined = joined || e->groups[i].grpid == grpid;
    // If the group had not joined and the call did not time out, the transaction can still commit.
    // Abort-only is not an end: the client's own commit or abort still has to close the entry.
    if (e && !e->ended && e->state == VNX_TS_ACTIVE && (joined || timed_out))
        e->state = VNX_TS_ABORTONLY;
    vnx_table_unlock();
}

} // namespace vnxtr

extern "C" {

vnx_tranctx *vnx_tranctx_get(void)
{
    t_tran.mode = vnxbb::own_server_index() >= 0;
    return &t_tran;
}

int vnx_table_lock(void)
{
    return vnx_bb_lock() == 0 ? 0 : -1;
}

void vnx_table_unlock(void)
{
    vnx_bb_unlock();
}

int vnx_tran_begin(long timeout, long)
{
    if (t_tran.client || !vnxbb::header() || timeout < 0)
        return vnx_fail(VNX_TPEPROTO);
    if (vnx_table_lock() != 0)
        return -1;
    vnxbb::Header *h = vnxbb::header();
    vnx_server_ctx *sc = vnx_server_context();
    int32_t w[8] = {};
    w[0] = sc->identity ? sc->identity : (int32_t)((uint32_t)VNX_CLIENT_ORIGIN << 16);
    w[1] = vnxcs::own_pid();
    // The sequence number is taken under the lock, so two processes cannot draw the same one. Zero
    // is skipped when the counter wraps.
    w[2] = (int32_t)h->next_tran_seq++;
    if (h->next_tran_seq == 0)
        h->next_tran_seq = 1;
    w[3] = sc->identity ? sc->grpid : VNX_TRAN_NOGROUP;
    w[5] = (int32_t)vnx_monotonic_ms();
    unsigned char xid[VNX_XID_SIZE];
    memcpy(xid, w, sizeof xid);
    vnx_tran_entry *e = make_entry_locked(xid, VNX_TS_ACTIVE, 0, w[3]);
    if (e) {
        // Set after make_entry_locked, which clears the slot. The owner fields let others detect a
        // dead beginner; a timeout of 30 puts the deadline 30000 ms ahead.
        e->owner_pid = vnxcs::own_pid();
        e->owner_start = vnxbb::own_starttime();
        e->deadline_ms = timeout > 0 ? vnx_monotonic_ms() + timeout * 1000 : 0;
    }
    vnx_table_unlock();
    if (!e)
        return vnx_fail(VNX_TPELIMIT);
    // The thread's state changes only once the entry exists, so a failed begin leaves the thread
    // free to try again.
    memcpy(t_tran.xid, xid, sizeof xid);
    t_tran.client = 1;
    t_tran.timeout = (int32_t)timeout;
    return 0;
}

int vnx_tran_commit(long)
{
    return end_client_tran(true);
}

int vnx_tran_abort(long)
{
    return end_client_tran(false);
}

int vnx_tran_resume(const char *text)
{
    unsigned char xid[VNX_XID_SIZE];
    // The board is not consulted, so an id that has no entry is accepted here and shows up later
    // as a failed commit.
    if (t_tran.client || !text || vnx_xid_from_text(text, xid) != 0 || is_null(xid))
        return vnx_fail(VNX_TPEPROTO);
    memcpy(t_tran.xid, xid, sizeof xid);
    t_tran.client = 1;
    t_tran.timeout = 0;
    return 0;
}

void vnx_tran_suspend(void)
{
    // The board entry stays as it is; a caller that wants to resume must have saved the id as text
    // beforehand.
    forget_client_tran();
}

int vnx_xid_to_text(const unsigned char *xid, char *out, long size)
{
    if (!xid || !out || size < 2 * VNX_XID_SIZE + 1)
        return -1;
    // Each round writes two digits and a NUL that the next round overwrites; the last NUL ends the
    // string, hence the minimum size of twice the id plus one.
    for (int i = 0; i < VNX_XID_SIZE; i++)
        snprintf(out + 2 * i, 3, "%02x", xid[i]);
    return 0;
}

int vnx_xid_from_text(const char *text, unsigned char *xid)
{
    if (!text || !xid || strlen(text) != 2 * VNX_XID_SIZE)
        return -1;
    for (int i = 0; i < VNX_XID_SIZE; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return -1;
            // The pair "3f" gives 3 * 16 + 15 = 63. Bytes decoded before a bad digit are already
            // in xid when -1 is returned.
            v = v * 16 + (unsigned)d;
        }
        xid[i] = (unsigned char)v;
    }
    return 0;
}

vnx_tran_entry *vnx_tran_attach(void)
{
    // Takes no lock itself: the caller holds vnx_table_lock across this call and its use of the
    // entry.
    t_tran.entry = vnxbb::header() && !is_null(t_tran.xid) ? find_locked(t_tran.xid) : nullptr;
    return t_tran.entry;
}

vnx_tran_entry *vnx_tran_entry_new(int state, uint32_t flags, int origin_grp)
{
    if (!vnxbb::header() || is_null(t_tran.xid))
        return nullptr;
    // An existing entry is returned unchanged, so state, flags and origin_grp count only when a
    // new one is made. The table lock must be held here as well.
    t_tran.entry = find_locked(t_tran.xid);
    if (!t_tran.entry)
        t_tran.entry = make_entry_locked(t_tran.xid, state, flags, origin_grp);
    return t_tran.entry;
}

int vnx_tran_group_add(int grpid)
{
    vnx_tran_entry *e = t_tran.entry;
    if (!e || !e->in_use || e->ended)
        return vnx_fail(VNX_TPETRAN);
    // The change is stored in the board, so the later commit sees it too and rolls back.
    if (e->state == VNX_TS_ACTIVE && (expired(e) || owner_gone(e)))
        e->state = VNX_TS_ABORTONLY;
    if (e->state != VNX_TS_ACTIVE)
        return vnx_fail(VNX_TPETRAN);
    // Marks a group that the entry already lists; an unlisted group is refused with VNX_TPETRAN.
    for (int i = 0; i < e->ngroups; i++)
        if (e->groups[i].grpid == grpid) {
            e->groups[i].active = 1;
            return 0;
        }
    return vnx_fail(VNX_TPETRAN);
}

void vnx_tran_entry_free(void)
{
    if (t_tran.entry)
        memset(t_tran.entry, 0, sizeof *t_tran.entry);
    t_tran.entry = nullptr;
}

const char *vnx_tran_state_name(int state)
{
    switch (state) {
    case VNX_TS_ACTIVE: return "ACTIVE";
    case VNX_TS_ABORTONLY: return "ABORTONLY";
    case VNX_TS_PREPARING: return "PREPARING";
    case VNX_TS_ROLLEDBACK: return "ROLLEDBACK";
    case VNX_TS_READONLY: return "READONLY";
    case VNX_TS_PREPARED: return "PREPARED";
    case VNX_TS_COMMITTING: return "COMMITTING";
    default: return "UNKNOWN";
    }
}

const char *vnx_tran_group_state_name(int state)
{
    // The high four bits are masked off, as end_locked keeps other data there.
    switch (state & 0xf) {
    case VNX_GS_ACTIVE: return "ACTIVE";
    case VNX_GS_ROLLEDBACK: return "ROLLEDBACK";
    case VNX_GS_READONLY: return "READONLY";
    case VNX_GS_PREPARED: return "PREPARED";
    case VNX_GS_DONE: return "DONE";
    default: return "UNKNOWN";
    }
}

int vnx_tran_lookup(const unsigned char *xid, vnx_tran_entry *out)
{
    if (!xid || !out || vnx_table_lock() != 0)
        return -1;
    vnx_tran_entry *e = find_locked(xid);
    // Copied under the lock, so the caller gets a consistent snapshot that later changes to the
    // board do not touch.
    if (e)
        *out = *e;
    vnx_table_unlock();
    return e ? 0 : -1;
}

} // extern "C"
