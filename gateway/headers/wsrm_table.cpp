/*
 * wsrm_table.cpp - WS-ReliableMessaging records and the sequence table (see
 * wsrm_table.h for the locks and their order).
 *
 * A failed lock logs catalog 63 and changes nothing: look-ups give none,
 * insertions and deletions -1.
 */
#include "wsrm_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "scostore.h"
#include "vnxserver.h"
#include "wsrm_send.h"

// Keeps the reliable-messaging sequences in hash chains keyed by identifier, each with a linked
// list of its messages, and a slot array from an SCO holder's index to the message it carries.
// Claiming or inserting a message for a holder finds the sequence under the table lock, fills the
// slot and raises the sequence's reference count; WSRM_releaseconn empties the slot and drops the
// count. Deleting a single sequence is refused while that count is above zero. _wsrm_table_init
// has to make the table lock before the table is used, and _wsrm_destroyallseq frees what is left
// and ends the lock.
const char wsrm_anonymous_2004[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
const char wsrm_anonymous_2005[] = "http://www.w3.org/2005/08/addressing/anonymous";

// The comparison is exact, and a null address counts as not anonymous.
bool _wsrm_anonymous(const char *address)
{
    return address && (strcmp(address, wsrm_anonymous_2004) == 0 || strcmp(address, wsrm_anonymous_2005) == 0);
}

wsrm_sequence_table wsrm_table;
std::atomic<wsrm_message *> wsrm_slot_table[WSRM_SLOTS];

namespace {

// A failed lock is logged here and its section skipped by the caller.
class Locked {
public:
    // The result of the lock call is kept, so that the destructor unlocks only what was taken and
    // callers can test the object before they touch guarded data.
    explicit Locked(vnx_mutex_t *m) : m_(m), ok_(vnx_mutex_lock(m) == 0)
    {
        if (!ok_)
            vnx_catlog(VNX_SET_DROSK, 63);
    }
    ~Locked()
    {
        if (ok_)
            vnx_mutex_unlock(m_);
    }
    // A copy would unlock the same mutex a second time.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    explicit operator bool() const { return ok_; }

private:
    vnx_mutex_t *m_;
    bool ok_;
};

// Null and empty identifiers have no bucket; callers test for -1 before they index the chains.
int bucket_of(const char *id)
{
    return id && *id ? vnx_strhash(id, WSRM_CHAINS) : -1;
}

// Under the table lock.
wsrm_sequence *chain_find(const char *id)
{
    int b = bucket_of(id);
    if (b < 0)
        return nullptr;
    for (wsrm_sequence *s = wsrm_table.chains[b]; s; s = s->next) {
        // A sequence in WSRM_WAITCLEAN is hidden from look-ups by identifier, although it stays in
        // its chain and _wsrm_insseq still treats its identifier as taken.
        if (strcmp(s->id, id) == 0 && s->state.load() != WSRM_WAITCLEAN)
            return s;
    }
    return nullptr;
}

// Under the table lock: out of its chain, destroyed, counted off.
void unlink_and_destroy(wsrm_sequence *s)
{
    int b = bucket_of(s->id);
    // Without a predecessor the chain head itself must move on; the equality test keeps a record
    // that is not the head from overwriting the chain. The record's memory is left to the caller,
    // which frees it afterwards.
    if (s->prev)
        s->prev->next = s->next;
    else if (b >= 0 && wsrm_table.chains[b] == s)
        wsrm_table.chains[b] = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    _wsrm_destroyseq(s);
    wsrm_table.count--;
}

// Under the table lock: an SCO carries one of its messages, so its records
// must stay.
bool carried(wsrm_sequence *s)
{
    Locked g(&s->lock);
    // A lock that cannot be taken counts as carried, so that a deletion is refused rather than
    // made on an unknown count. The guard ends with this function, before the sequence's lock is
    // destroyed.
    return !g || s->refs > 0;
}

// The exchange lets just one party take the carrier. The slot is cleared only if it still names M,
// because the holder may carry another message by now.
void release_slot_of(wsrm_message *m)
{
    SCO_Holder *h = m->carrier.exchange(nullptr);
    if (!h)
        return;
    int i = holder_index(h);
    if (i >= 0 && i < WSRM_SLOTS) {
        wsrm_message *expected = m;
        wsrm_slot_table[i].compare_exchange_strong(expected, nullptr);
    }
}

} // namespace

int _wsrm_table_init(void)
{
    // A repeated set-up destroys the earlier lock first; lock_made tells whether there is one.
    if (wsrm_table.lock_made)
        vnx_mutex_destroy(&wsrm_table.lock);
    wsrm_table.count = 0;
    wsrm_table.lock_made = 0;
    memset(wsrm_table.chains, 0, sizeof wsrm_table.chains);
    wsrm_table.ack_mode = 0;
    wsrm_table.clock_ms.store(0);
    wsrm_table.enabled = 0;
    wsrm_table.test_hooks = 0;
    // A positive limit set beforehand survives the reset; only zero or a negative value gives way
    // to the default.
    if (wsrm_table.max_sequences <= 0)
        wsrm_table.max_sequences = WSRM_DEFAULT_MAX_SEQUENCES;
    for (auto &slot : wsrm_slot_table)
        slot.store(nullptr);
    if (vnx_mutex_init_ex(nullptr, &wsrm_table.lock, VNX_MUTEX_RECURSIVE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 61);
        return -1;
    }
    // Set only once the mutex exists, so that neither a later set-up nor _wsrm_destroyallseq
    // destroys a lock that was not made.
    wsrm_table.lock_made = 1;
    return 0;
}

void _wsrm_clock(ws_time *out)
{
    int64_t ms = wsrm_table.clock_ms.load();
    if (ms == 0) {
        ws_time_now(out);
        return;
    }
    // The inverse of the packing in _wsrm_clock_refresh: 5250 gives second 5 and millisecond 250.
    out->sec = ms / 1000;
    out->ms = (uint16_t)(ms % 1000);
}

void _wsrm_clock_refresh(void)
{
    ws_time now;
    ws_time_now(&now);
    // Seconds and milliseconds go into one atomic value, so that a reader cannot combine the
    // seconds of one refresh with the milliseconds of another.
    wsrm_table.clock_ms.store(now.sec * 1000 + now.ms);
}

wsrm_sequence *_wsrm_newseq(void)
{
    auto *s = static_cast<wsrm_sequence *>(calloc(1, sizeof(wsrm_sequence)));
    if (!s) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return nullptr;
    }
    // calloc runs no constructors, so the atomic is constructed in place. State 0 is none of the
    // sequence states: until the caller sets WSRM_ACTIVE, _wsrm_insmsg2 accepts no message.
    new (&s->state) std::atomic<int32_t>(0);
    if (vnx_mutex_init_ex(nullptr, &s->lock, VNX_MUTEX_RECURSIVE) != 0) {
        vnx_catlog(VNX_SET_DROSK, 64);
        free(s);
        return nullptr;
    }
    s->next_number = 1;
    return s;
}

// On -1 SEQ is in no chain and still belongs to the caller; on 0 the table holds it until it is
// deleted.
int _wsrm_insseq(wsrm_sequence *seq)
{
    int b = seq ? bucket_of(seq->id) : -1;
    if (b < 0)
        return -1;
    Locked g(&wsrm_table.lock);
    if (!g || wsrm_table.count >= wsrm_table.max_sequences)
        return -1;
    // One identifier, one sequence: a look-up by identifier must never
    // find another client's sequence first.
    for (wsrm_sequence *s = wsrm_table.chains[b]; s; s = s->next) {
        if (strcmp(s->id, seq->id) == 0)
            return -1;
    }
    // TAIL points at the link to be filled, so an empty chain and the end of a filled one need the
    // same single store.
    wsrm_sequence **tail = &wsrm_table.chains[b];
    wsrm_sequence *prev = nullptr;
    while (*tail) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    *tail = seq;
    seq->prev = prev;
    seq->next = nullptr;
    wsrm_table.count++;
    return 0;
}

// The lock is released on return, so the pointer holds only until the sequence is deleted. Code
// that needs finding and using in one step takes the table lock around both, as _wsrm_claimmsg
// does.
wsrm_sequence *_wsrm_findseq(const char *id)
{
    Locked g(&wsrm_table.lock);
    return g ? chain_find(id) : nullptr;
}

wsrm_sequence *_wsrm_findseq_bycsid(const char *message_id)
{
    // Sequences are created zeroed, so an empty MessageID would match any sequence that has none.
    if (!message_id || !*message_id)
        return nullptr;
    Locked g(&wsrm_table.lock);
    if (!g)
        return nullptr;
    // The chains are keyed by sequence identifier, so a search by MessageID has to walk them all.
    // The state is not looked at: ended sequences are found too.
    for (wsrm_sequence *chain : wsrm_table.chains) {
        for (wsrm_sequence *s = chain; s; s = s->next) {
            if (strcmp(s->csid, message_id) == 0)
                return s;
        }
    }
    return nullptr;
}

int WSRM_delseq(const char *id)
{
    Locked g(&wsrm_table.lock);
    if (!g)
        return -1;
    wsrm_sequence *s = chain_find(id);
    // An unknown identifier and a sequence still carried both give -1. A sequence in
    // WSRM_WAITCLEAN is not found here either; it is deleted by pointer with _wsrm_delseq2.
    if (!s || carried(s))
        return -1;
    unlink_and_destroy(s);
    free(s);
    return 0;
}

// SEQ must be in the table, because the count drops without a search.
int _wsrm_delseq2(wsrm_sequence *seq)
{
    if (!seq)
        return -1;
    Locked g(&wsrm_table.lock);
    if (!g || carried(seq))
        return -1;
    unlink_and_destroy(seq);
    return 0;
}

wsrm_message *_wsrm_claimmsg(SCO_Holder *holder, const char *id, uint64_t n, int *duplicate)
{
    *duplicate = 0;
    Locked table(&wsrm_table.lock);
    wsrm_sequence *seq = table ? chain_find(id) : nullptr;
    if (!seq)
        return nullptr;
    Locked g(&seq->lock);
    if (!g || seq->state.load() != WSRM_ACTIVE)
        return nullptr;
    wsrm_message *m = seq->head;
    while (m && m->number != n)
        m = m->next;
    // Every state but a failed delivery makes it a duplicate; the message is returned so that the
    // caller can look at its state.
    if (m && m->state.load() != WSRM_MSG_DELIVERY_FAILED) {
        *duplicate = 1;
        return m;
    }
    if (m) {
        // Delivered again: whoever carried the failed delivery lets go.
        SCO_Holder *old = m->carrier.exchange(nullptr);
        int i = old ? holder_index(old) : -1;
        wsrm_message *expected = m;
        // The count drops only if the old holder's slot still named M; if WSRM_releaseconn emptied
        // it first, the count was dropped there. With refs 1, the old carrier brings it to 0 and
        // the new attachment back to 1.
        if (i >= 0 && i < WSRM_SLOTS && wsrm_slot_table[i].compare_exchange_strong(expected, nullptr) &&
            seq->refs > 0)
            seq->refs--;
        m->state.store(WSRM_MSG_RECEIVED);
    } else {
        m = _wsrm_newmsg(n);
        if (!m || _wsrm_insmsg2(m, seq) != 0) {
            // A plain free is enough: a message just made has no copy or destination yet.
            free(m);
            return nullptr;
        }
    }
    // Attached before the table lock is released, so that a deleter waiting for it already finds
    // the raised count.
    _wsrm_attachmsg(holder, m);
    return m;
}

// On -1 the message is neither in a sequence nor attached, and remains the caller's to free.
int _wsrm_insattach(SCO_Holder *holder, wsrm_message *msg, const char *id)
{
    Locked g(&wsrm_table.lock);
    wsrm_sequence *seq = g ? chain_find(id) : nullptr;
    if (!seq || _wsrm_insmsg2(msg, seq) != 0)
        return -1;
    _wsrm_attachmsg(holder, msg);
    return 0;
}

void _wsrm_destroyseq(wsrm_sequence *seq)
{
    if (!seq)
        return;
    for (wsrm_message *m = seq->head; m;) {
        wsrm_message *next = m->next;
        // The slot must let go before the message is freed, or the holder would still find a freed
        // record there.
        release_slot_of(m);
        _wsrm_freemsg(m);
        m = next;
    }
    seq->head = seq->tail = nullptr;
    // The partner's back pointer is cleared only when it names this sequence; otherwise it would
    // point to a freed record.
    if (seq->paired && seq->paired->paired == seq)
        seq->paired->paired = nullptr;
    seq->paired = nullptr;
    free(seq->acks_to);
    free(seq->reply_to);
    seq->acks_to = seq->reply_to = nullptr;
    if (vnx_mutex_destroy(&seq->lock) != 0)
        vnx_catlog(VNX_SET_DROSK, 65);
}

// Reference counts are not consulted here: every sequence goes, carried or not. A second call
// finds no lock and returns.
void _wsrm_destroyallseq(void)
{
    if (!wsrm_table.lock_made)
        return;
    {
        Locked g(&wsrm_table.lock);
        if (!g)
            return;
        for (wsrm_sequence *&chain : wsrm_table.chains) {
            wsrm_sequence *s = chain;
            chain = nullptr;
            while (s) {
                wsrm_sequence *next = s->next;
                _wsrm_destroyseq(s);
                free(s);
                s = next;
            }
        }
        wsrm_table.count = 0;
    }
    // The inner block has ended, so the guard has unlocked the mutex before it is destroyed.
    if (vnx_mutex_destroy(&wsrm_table.lock) != 0)
        vnx_catlog(VNX_SET_DROSK, 62);
    wsrm_table.lock_made = 0;
}

int _wsrm_setseqstate(wsrm_sequence *seq, int state, int64_t time)
{
    if (!seq)
        return -1;
    int64_t from = time;
    if (from == 0) {
        ws_time now;
        _wsrm_clock(&now);
        from = now.sec;
    }
    Locked g(&seq->lock);
    if (!g)
        return -1;
    seq->state.store(state);
    // With TIME 1000 and a block time of 10 seconds the deletion time is 1060. Other states leave
    // it as it was.
    if (state == WSRM_EXPIRED || state == WSRM_TIMEOUT || state == WSRM_TERMINATED)
        seq->deletion = from + 6 * (int64_t)blocktime_seconds();
    return 0;
}

int _wsrm_count(void)
{
    Locked g(&wsrm_table.lock);
    return g ? wsrm_table.count : -1;
}

void _wsrm_freemsg(wsrm_message *m)
{
    if (!m)
        return;
    free(m->copy);
    free(m->dest);
    free(m);
}

wsrm_message *_wsrm_newmsg(uint64_t number)
{
    auto *m = static_cast<wsrm_message *>(calloc(1, sizeof(wsrm_message)));
    if (!m) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return nullptr;
    }
    new (&m->carrier) std::atomic<SCO_Holder *>(nullptr);
    new (&m->state) std::atomic<int32_t>(WSRM_MSG_RECEIVED);
    m->number = number;
    return m;
}

// Appends in order of arrival, not of number, and does not look for a duplicate; _wsrm_claimmsg
// does that before it calls.
int _wsrm_insmsg2(wsrm_message *msg, wsrm_sequence *seq)
{
    if (!msg || !seq)
        return -1;
    Locked g(&seq->lock);
    if (!g || seq->state.load() != WSRM_ACTIVE)
        return -1;
    msg->next = nullptr;
    msg->seq = seq;
    if (seq->tail)
        seq->tail->next = msg;
    else
        seq->head = msg;
    seq->tail = msg;
    seq->msg_count++;
    return 0;
}

wsrm_message *_wsrm_findmsg(wsrm_sequence *seq, uint64_t number)
{
    if (!seq)
        return nullptr;
    Locked g(&seq->lock);
    if (!g)
        return nullptr;
    for (wsrm_message *m = seq->head; m; m = m->next) {
        if (m->number == number)
            return m;
    }
    return nullptr;
}

void _wsrm_attachmsg(SCO_Holder *holder, wsrm_message *msg)
{
    if (!holder || !msg)
        return;
    int i = holder_index(holder);
    // Without a usable slot index only the carrier is recorded; the count stays as it is, since
    // WSRM_releaseconn would not drop it for such a holder.
    if (msg->seq && i >= 0 && i < WSRM_SLOTS) {
        Locked g(&msg->seq->lock);
        if (!g)
            return;
        wsrm_slot_table[i].store(msg);
        msg->seq->refs++;
    }
    msg->carrier.store(holder);
}

wsrm_message *_wsrm_carriedmsg(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    int i = holder ? holder_index(holder) : -1;
    if (!wsrm_table.enabled || !sco || !sco->rm_policy || i < 0 || i >= WSRM_SLOTS)
        return nullptr;
    return wsrm_slot_table[i].load();
}

void WSRM_releaseconn(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    int i = holder ? holder_index(holder) : -1;
    if (!wsrm_table.enabled || !sco || !sco->rm_policy || i < 0 || i >= WSRM_SLOTS)
        return;
    wsrm_message *m = wsrm_slot_table[i].load();
    if (!m)
        return;
    SCO_Holder *expected = holder;
    // Cleared only if this holder is still the carrier: a delivery made again may have given the
    // message to another one.
    m->carrier.compare_exchange_strong(expected, nullptr);
    if (!m->seq) {
        wsrm_slot_table[i].store(nullptr);
        return;
    }
    Locked g(&m->seq->lock);
    if (!g)
        return;
    // The slot is emptied under the lock, so that a second release of the
    // same holder finds nothing and the count drops once per message.
    wsrm_message *held = m;
    if (wsrm_slot_table[i].compare_exchange_strong(held, nullptr) && m->seq->refs > 0)
        m->seq->refs--;
    // A request that ends before its message reached the platform (its
    // client went away while it waited for its turn): the message counts as
    // not delivered, so that its retransmission is delivered and not taken
    // for a duplicate.
    int received = WSRM_MSG_RECEIVED;
    // Only a message still in the received state changes; one already handed on or answered keeps
    // its state.
    if (m->seq->direction == WSRM_INBOUND)
        m->state.compare_exchange_strong(received, WSRM_MSG_DELIVERY_FAILED);
}

wsrm_ackrange *_wsrm_getackrange(wsrm_sequence *seq)
{
    if (!seq)
        return nullptr;
    std::vector<uint64_t> numbers;
    {
        // The lock covers only the copying of the numbers; sorting and allocating work on the
        // private copy.
        Locked g(&seq->lock);
        if (!g)
            return nullptr;
        for (wsrm_message *m = seq->head; m; m = m->next) {
            if (m->state.load() != WSRM_MSG_DELIVERY_FAILED)
                numbers.push_back(m->number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    auto *r = static_cast<wsrm_ackrange *>(calloc(1, sizeof(wsrm_ackrange)));
    // At least one element is allocated, because calloc of nothing may return null and would look
    // like a failure. Without messages the result has count 0.
    size_t n = numbers.empty() ? 1 : numbers.size();
    if (r) {
        r->lower = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
        r->upper = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
    }
    if (!r || !r->lower || !r->upper) {
        vnx_catlog(VNX_SET_DROSK, 1);
        _wsrm_freeackrange(r);
        return nullptr;
    }
    for (size_t k = 0; k < numbers.size(); k++) {
        // Numbers 1, 2, 3, 5, 6 become the ranges 1-3 and 5-6: each successor stretches the last
        // range and a gap opens a new one. There are at most as many ranges as numbers, which is
        // what the arrays hold.
        if (r->count > 0 && r->upper[r->count - 1] + 1 == numbers[k]) {
            r->upper[r->count - 1] = numbers[k];
            continue;
        }
        r->lower[r->count] = r->upper[r->count] = numbers[k];
        r->count++;
    }
    return r;
}

wsrm_ackrange *_wsrm_oneackrange(uint64_t n)
{
    auto *r = static_cast<wsrm_ackrange *>(calloc(1, sizeof(wsrm_ackrange)));
    if (r) {
        r->lower = static_cast<uint64_t *>(calloc(1, sizeof(uint64_t)));
        r->upper = static_cast<uint64_t *>(calloc(1, sizeof(uint64_t)));
    }
    if (!r || !r->lower || !r->upper) {
        vnx_catlog(VNX_SET_DROSK, 1);
        // Copes with a half-made record: calloc left the missing arrays null.
        _wsrm_freeackrange(r);
        return nullptr;
    }
    r->count = 1;
    r->lower[0] = r->upper[0] = n;
    return r;
}

void _wsrm_freeackrange(wsrm_ackrange *ranges)
{
    if (!ranges)
        return;
    free(ranges->lower);
    free(ranges->upper);
    free(ranges);
}

void _wsrm_add_ms(ws_time *t, int64_t ms)
{
    int64_t total = (int64_t)t->ms + ms;
    int64_t carry = total / 1000;
    int64_t rest = total % 1000;
    // Division truncates toward zero, so a negative rest borrows a second: 200 ms plus -500 gives
    // -300, stored as 700 ms with one second less.
    if (rest < 0) {
        rest += 1000;
        carry--;
    }
    t->sec += carry;
    t->ms = (uint16_t)rest;
}

int64_t _wsrm_elapsed_ms(const ws_time *a, const ws_time *b)
{
    return time_diff_ms(a, b);
}

int _wsrm_time_later(const ws_time *a, const ws_time *b)
{
    return time_after(a, b);
}

int _wsrm_retran_due(const ws_time *t)
{
    ws_time now;
    // Reads the current time, not the clock kept in the table, which is only as recent as its last
    // refresh.
    ws_time_now(&now);
    return time_after(&now, t);
}

void _wsrm_copy_id(char *dst, const char *src)
{
    // Leaves room for the terminator. Null gives the empty text, which bucket_of refuses.
    size_t n = src ? strnlen(src, WSRM_ID_LEN - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}
