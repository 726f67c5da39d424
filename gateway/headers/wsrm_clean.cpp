/*
 * wsrm_clean.cpp - WS-ReliableMessaging start-up and shut-down, the
 * clean-up thread, the WSRMDBG trace and the WSRMTEST hooks (see
 * wsrm_clean.h).
 *
 * A sequence's life after Active: a state change sets its deletion time
 * to the change plus 6 block times; from 3 block times before that on it
 * is Wait Clean (invisible to look-ups by identifier); once the deletion
 * time has come, no SCO carries one of its messages and its partner is
 * Wait Clean too, it is deleted.
 */
#include "wsrm_clean.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "droskH.h"

#include "FSM.h"
#include "scostore.h"
#include "tembra.h"
#include "vnxserver.h"
#include "wsrm.h"
#include "wsrm_send.h"
#include "wsrm_table.h"

const char wsrm_lost_address[] = "http://wsrm-drop.invalid:8888/wrong";

namespace {

std::atomic<int> stop_requested{0};
vnx_thread_t cleanup_thread;
bool cleanup_running = false;

std::atomic<int> debug_level{0};
std::atomic<int> debug_depth{0};

// The hooks' action counters, one per hook with a quota.
enum { HOOK_DROPREQUEST, HOOK_DROPINACK, HOOK_REPLACEINACK, HOOK_DROPCS, HOOK_DROPREPLY, HOOK_DROPOUTACK, HOOKS };
std::atomic<int64_t> hook_count[HOOKS];

// Under the table lock: the sequence's new state, or 0 when it stays.
int aged_state(wsrm_sequence *s, const ws_time *clock)
{
    const wsrm_policy *p = s->policy;
    ws_time last;
    {
        if (vnx_mutex_lock(&s->lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 63);
            return 0;
        }
        last = s->last_activity;
        vnx_mutex_unlock(&s->lock);
    }
    if (p && p->inactivity_ms > 0 && _wsrm_elapsed_ms(clock, &last) >= p->inactivity_ms)
        return WSRM_TIMEOUT;
    if (s->expiry >= 1 && clock->sec > s->expiry)
        return WSRM_EXPIRED;
    return 0;
}

// Under the table lock; true when S was deleted.
bool age_inactive(wsrm_sequence *s, int64_t now)
{
    int64_t deletion;
    int refs;
    if (vnx_mutex_lock(&s->lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return false;
    }
    deletion = s->deletion;
    refs = s->refs;
    const int state = s->state.load();
    if (now < deletion || state != WSRM_WAITCLEAN || refs > 0) {
        if (now >= deletion - 3 * (int64_t)blocktime_seconds())
            s->state.store(WSRM_WAITCLEAN);
        vnx_mutex_unlock(&s->lock);
        return false;
    }
    vnx_mutex_unlock(&s->lock);
    if (s->paired && s->paired->state.load() != WSRM_WAITCLEAN)
        return false;
    if (s->paired)
        s->paired->paired = nullptr;
    s->paired = nullptr;
    if (_wsrm_delseq2(s) != 0)
        return false;
    free(s);
    return true;
}

void *cleanup_body(void *)
{
    _wsrm_clock_refresh();
    ws_time clock;
    _wsrm_clock(&clock);
    srand((unsigned)clock.ms);
    while (!stop_requested.load() && !(run_flags_get() & (RUN_STOP | RUN_NET_ENDED))) {
        if (_wsrm_cleanup_round() != 0)
            return reinterpret_cast<void *>(-1);
        for (int i = 0; i < 10 && !stop_requested.load(); i++)
            ws_sleep_ms(10);
    }
    return nullptr;
}

bool digits_only(const char *s)
{
    for (; *s; s++) {
        if (!isdigit((unsigned char)*s))
            return false;
    }
    return true;
}

bool parse_u64(const char *s, const char *end, int64_t *out)
{
    if (s == end)
        return false;
    int64_t v = 0;
    for (; s < end; s++) {
        if (!isdigit((unsigned char)*s) || v > (INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*s - '0');
    }
    *out = v;
    return true;
}

SOAP_ENV__Header *header_of(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    return sco && sco->soap ? sco->soap->header : nullptr;
}

void sink(SCO_Holder *holder)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = EV_Sink;
}

// With K actions made, the entries at positions that are multiples of K+1
// are compared; true when one lies in [LOWER, UPPER].
bool listed(const int64_t *entries, int count, int64_t k, uint32_t lower, uint32_t upper)
{
    for (int pos = (int)(k + 1); pos <= count; pos += (int)(k + 1)) {
        uint32_t e = (uint32_t)entries[pos - 1];
        if (lower <= e && e <= upper)
            return true;
    }
    return false;
}

enum { MAX_ENTRIES = 64 };

// A quota hook: -1 when the variable is unset or inactive, 1 when its
// quota is used up (the hooks end for this message), 0 otherwise.
int quota_hook(const char *var, int counter, int64_t *entries, int *count)
{
    const char *v = getenv(var);
    if (!v)
        return -1;
    int64_t quota = 0;
    *count = _wsrm_parse_quota(v, &quota, entries, MAX_ENTRIES);
    if (*count < 0)
        return -1;
    return hook_count[counter].load() >= quota ? 1 : 0;
}

int lose(SCO_Holder *holder, int counter)
{
    SCO *sco = holder_get_sco(holder);
    SOAP_ENV__Header *h = header_of(holder);
    if (sco && h)
        h->wsa__To = soap_strdup(sco->soap, wsrm_lost_address);
    hook_count[counter]++;
    return -1;
}

int drop(SCO_Holder *holder, int counter)
{
    hook_count[counter]++;
    sink(holder);
    return -1;
}

// 1 when the hook VAR acts on a message whose numbers are LOWER..UPPER, 0
// when not, -1 when its quota is used up (no later hook is tried).
int hook_hits(const char *var, int counter, uint32_t lower, uint32_t upper)
{
    int64_t entries[MAX_ENTRIES];
    int count = 0;
    const int q = quota_hook(var, counter, entries, &count);
    if (q != 0)
        return q > 0 ? -1 : 0;
    return listed(entries, count, hook_count[counter].load(), lower, upper) ? 1 : 0;
}

} // namespace

int _wsrm_cleanup_round(void)
{
    // What the round composes under the table lock goes out after it: a
    // slow peer never holds the table.
    std::vector<wsrm_outgoing> outgoing;
    if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return -1;
    }
    _wsrm_clock_refresh();
    ws_time clock;
    _wsrm_clock(&clock);
    const int64_t now = clock.sec;
    for (wsrm_sequence *chain : wsrm_table.chains) {
        for (wsrm_sequence *s = chain, *next = nullptr; s; s = next) {
            next = s->next;
            if (s->state.load() != WSRM_ACTIVE) {
                age_inactive(s, now);
                continue;
            }
            int state = aged_state(s, &clock);
            if (!state && s->direction == WSRM_OUTBOUND && _wsrm_due_replies(s, &outgoing))
                state = WSRM_TERMINATED;
            if (!state)
                continue;
            _wsrm_setseqstate(s, state, now);
            wsrm_outgoing t;
            if (s->direction == WSRM_OUTBOUND && _wsrm_compose_termseq(s, &t) == 0)
                outgoing.push_back(std::move(t));
        }
    }
    vnx_mutex_unlock(&wsrm_table.lock);
    // A peer that did not take one message gets no more this round: one
    // that cannot be reached must not hold the round for every copy.
    std::vector<std::string> unreached;
    for (const wsrm_outgoing &m : outgoing) {
        if (std::find(unreached.begin(), unreached.end(), m.to) != unreached.end())
            continue;
        if (_wsrm_post(&m) != 0)
            unreached.push_back(m.to);
    }
    return 0;
}

int _wsrm_cleanup_start(void)
{
    if (cleanup_running)
        return 0;
    stop_requested.store(0);
    if (vnx_thread_create(&cleanup_thread, cleanup_body, nullptr) != 0) {
        vnx_catlog(VNX_SET_DROSK, 73);
        return -1;
    }
    cleanup_running = true;
    return 0;
}

void _wsrm_cleanup_stop(void)
{
    if (!cleanup_running)
        return;
    stop_requested.store(1);
    vnx_thread_join(cleanup_thread, nullptr);
    cleanup_running = false;
}

int WSRM_init(void)
{
    cfg_handle *cfg = cfg_acquire();
    if (!cfg)
        return -1;
    const cfg_instance *inst = cfg_get_instance(cfg);
    if (_wsrm_table_init() != 0) {
        cfg_release(cfg);
        return -1;
    }
    wsrm_table.enabled = inst && (inst->reliable_messaging & 1) ? 1 : 0;
    wsrm_table.ack_mode = inst ? inst->ack_mode : 0;
    cfg_release(cfg);
    if (wsrm_table.enabled) {
        if (_wsrm_cleanup_start() != 0)
            return -1;
        vnx_catlog(VNX_SET_DROSK, 74, srv_instance_id);
    }
    wsrm_debug_init();
    wsrm_table.test_hooks = getenv("WSRMTEST") ? 1 : 0;
    return 0;
}

void WSRM_cleanup(void)
{
    // The thread ends before the table and its lock go.
    _wsrm_cleanup_stop();
    _wsrm_destroyallseq();
}

void wsrm_debug_init(void)
{
    const char *v = getenv("WSRMDBG");
    int level = 0;
    if (v && digits_only(v) && strlen(v) < 10)
        level = atoi(v);
    debug_level.store(level);
}

int wsrm_debug_level(void)
{
    return debug_level.load();
}

void wsrm_debug_reset(void)
{
    debug_depth.store(0);
}

size_t wsrm_debug_compose(char *out, size_t size, const char *line)
{
    char text[512];
    snprintf(text, sizeof text, "%s", line ? line : "");
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n')
        text[--n] = '\0';
    int depth = debug_depth.load();
    int pad;
    if (text[0] == '<') {
        depth = depth > 0 ? depth - 1 : 0;
        debug_depth.store(depth);
        text[0] = '}';
        pad = 2 * depth;
    } else if (text[0] == '>') {
        text[0] = '{';
        pad = 2 * depth;
        debug_depth.store(depth + 1);
    } else {
        pad = 2 * depth + 2;
    }
    int w = snprintf(out, size, "WSRMDBG:%-*s%s", pad, "", text);
    return w < 0 ? 0 : (size_t)w;
}

void wsrm_debug(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    char out[768];
    // The composed line has no sink.
    wsrm_debug_compose(out, sizeof out, line);
}

int _wsrm_parse_quota(const char *value, int64_t *quota, int64_t *entries, int max)
{
    const char *colon = value ? strchr(value, ':') : nullptr;
    if (!colon || !parse_u64(value, colon, quota))
        return -1;
    int count = 0;
    const char *p = colon + 1;
    while (*p && count < max) {
        const char *end = strchr(p, ',');
        if (!end)
            end = p + strlen(p);
        if (!parse_u64(p, end, &entries[count]))
            return -1;
        count++;
        p = *end ? end + 1 : end;
    }
    return count;
}

void _wsrm_testhook_reset(void)
{
    for (auto &c : hook_count)
        c.store(0);
}

int _wsrm_testhook_in(SCO_Holder *holder, int kind)
{
    SOAP_ENV__Header *h = header_of(holder);
    if (!h)
        return 0;
    if (kind == 6 && h->wsrm__Sequence) {
        const uint32_t n = (uint32_t)h->wsrm__Sequence->MessageNumber;
        const int r = hook_hits("DROPREQUESTMSG", HOOK_DROPREQUEST, n, n);
        if (r < 0)
            return 0;
        if (r > 0)
            return drop(holder, HOOK_DROPREQUEST);
    }
    _wsrm__SequenceAcknowledgement *ack = h->wsrm__SequenceAcknowledgement;
    wsrm__AcknowledgementRangeType *first = ack && ack->__sizeAcknowledgementRange > 0 ? ack->AcknowledgementRange : nullptr;
    if (kind == 3 && first) {
        const int r = hook_hits("DROPINACKMSG", HOOK_DROPINACK, (uint32_t)first->Lower, (uint32_t)first->Upper);
        if (r < 0)
            return 0;
        if (r > 0)
            return drop(holder, HOOK_DROPINACK);
    }
    const char *v = getenv("REPLACEINACKMSG");
    if (kind == 3 && first && v) {
        const char *colon = strchr(v, ':');
        const char *comma = colon ? strchr(colon, ',') : nullptr;
        int64_t quota = 0, lower = 0, upper = 0;
        if (comma && parse_u64(v, colon, &quota)) {
            if (hook_count[HOOK_REPLACEINACK].load() >= quota)
                return 0;
            if (parse_u64(colon + 1, comma, &lower))
                first->Lower = (ULONG64)lower;
            if (parse_u64(comma + 1, comma + strlen(comma), &upper))
                first->Upper = (ULONG64)upper;
            hook_count[HOOK_REPLACEINACK]++;
        }
    }
    v = getenv("REPLACEMSGNUMBER");
    SCO *sco = holder_get_sco(holder);
    if (kind == 6 && h->wsrm__Sequence && v && sco && sco->soap) {
        ULONG64 n = 0;
        if (soap_s2ULONG64(sco->soap, v, &n) == SOAP_OK)
            h->wsrm__Sequence->MessageNumber = n;
    }
    v = getenv("DROPCSMSG");
    int64_t quota = 0;
    if (kind == 1 && v && parse_u64(v, v + strlen(v), &quota) && hook_count[HOOK_DROPCS].load() < quota)
        return drop(holder, HOOK_DROPCS);
    return 0;
}

int _wsrm_testhook_out(SCO_Holder *holder, int kind)
{
    SOAP_ENV__Header *h = header_of(holder);
    if (!h)
        return 0;
    if (kind == 6 && h->wsrm__Sequence) {
        const uint32_t n = (uint32_t)h->wsrm__Sequence->MessageNumber;
        if (hook_hits("DROPREPLYMSG", HOOK_DROPREPLY, n, n) > 0)
            return lose(holder, HOOK_DROPREPLY);
    }
    _wsrm__SequenceAcknowledgement *ack = h->wsrm__SequenceAcknowledgement;
    const wsrm__AcknowledgementRangeType *first =
        ack && ack->__sizeAcknowledgementRange > 0 ? ack->AcknowledgementRange : nullptr;
    if (kind == 3 && first &&
        hook_hits("DROPOUTACKMSG", HOOK_DROPOUTACK, (uint32_t)first->Lower, (uint32_t)first->Upper) > 0)
        return lose(holder, HOOK_DROPOUTACK);
    return 0;
}
