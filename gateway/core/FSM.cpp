/*
 * FSM.cpp - the Main State Chart as static data and the engine that steps
 * an SCO through it (see FSM.h).
 *
 * The chart below is the whole of the request pipeline's routing: every
 * state with its default next state, its static actions and its ordered
 * transitions.  It is written only by start-up registration (handler.cpp),
 * before the workers run; afterwards every step reads it without a lock.
 */
#include "FSM.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "drosktrace.h"
#include "secretmask.h"
#include "pipeline.h"
#include "sco.h"
#include "vnxserver.h"

int fsm_stat_interval_ms = 0;
int fsm_out_shortcut = 0;
int fsm_wsdl_no_buf_wrapper = 0;

namespace {
vnx_mutex_t config_mutex;
bool config_mutex_ready = false;
} // namespace

vnx_mutex_t *fsm_config_mutex(void)
{
    return config_mutex_ready ? &config_mutex : nullptr;
}

/* ---------------------------------------------------------------------
 * The chart
 * ------------------------------------------------------------------- */

namespace {
enum { ST_end = FSM_END }; // "end" as a row's default next state
}

#define TO(ev, target) {EV_##ev, ST_##target}
#define DEF(ev) {EV_##ev, 0}
#define END(ev) {EV_##ev, FSM_END}
#define ROW(id, phase, road, next, do_fn, exit_fn, ...)                                        \
    {ST_##id, FSM_PHASE_##phase, FSM_##road, {nullptr, nullptr, 0, nullptr},                  \
     {nullptr, nullptr, 0, exit_fn}, {nullptr, nullptr, 0, do_fn}, ST_##next, {__VA_ARGS__}},
FSMState fsm_states[FSM_STATES] = {FSM_CHART(ROW)};
#undef ROW
#undef TO
#undef DEF
#undef END

#define NAME(id, ...) #id,
const char *const fsm_state_names[FSM_STATES] = {FSM_CHART(NAME)};
#undef NAME
#define NAME(id) #id,
const char *const fsm_event_names[FSM_EVENTS] = {FSM_EVENT_LIST(NAME)};
#undef NAME

namespace {
// The static actions' names, for the chart dump (the static heads carry none).
#define DO_NAME(id, phase, road, next, do_fn, ...) #do_fn,
const char *const static_do_names[FSM_STATES] = {FSM_CHART(DO_NAME)};
#undef DO_NAME
#define EXIT_NAME(id, phase, road, next, do_fn, exit_fn, ...) #exit_fn,
const char *const static_exit_names[FSM_STATES] = {FSM_CHART(EXIT_NAME)};
#undef EXIT_NAME
} // namespace

static_assert(ST_SOAPFault == 72 && FSM_STATES == 73, "the chart has 73 states");
static_assert(EV_HIBERNATE == 43 && FSM_EVENTS == 44, "the chart has 44 events");

const char *fsm_state_name(int state)
{
    return (state >= 0 && state < FSM_STATES) ? fsm_state_names[state] : "?";
}

const char *fsm_event_name(int event)
{
    return (event >= 0 && event < FSM_EVENTS) ? fsm_event_names[event] : "?";
}

int FSM_state_phase(int state)
{
    return (state >= 0 && state < FSM_STATES) ? fsm_states[state].phase : FSM_PHASE_END;
}

const fsm_sub_chart fsm_sub_charts[] = {
    {ST_doGet, ST_CheckURL, ST_ReloadConf, -1},
    {ST_ParseSOAPHeader, ST_ParseHeaderRoot, ST_Auth, ST_ParseHeaderRoot},
    {ST_ParseSOAPBody, ST_ParseBodyRoot, ST_WSSEPolicyCheck1, ST_ParseBodyRoot},
    {ST_CallVnxService, ST_SendInput, ST_VnxFailure, ST_SendInput},
    {ST_EnVarnexQ, ST_PutToCallingQ, ST_ReadyDeletion, ST_PutToCallingQ},
    {ST_PackSOAPBody, ST_BuildBodyRoot, ST_EncryptBody, -1},
    {ST_PackSOAPHeader, ST_BuildHeaderRoot, ST_EncryptHeader, ST_WSRMHandle3},
    {ST_Send, ST_Connecting, ST_WSRMHandle5, ST_Connecting},
};
const int fsm_sub_chart_count = sizeof fsm_sub_charts / sizeof fsm_sub_charts[0];

namespace {

const fsm_sub_chart *sub_chart_of(int super)
{
    for (const fsm_sub_chart &c : fsm_sub_charts)
        if (c.super == super)
            return &c;
    return nullptr;
}

bool valid_state(int s)
{
    return s >= 0 && s < FSM_STATES;
}

int next_state(const SCO *sco)
{
    if (sco->state == -1)
        return sco->explicit_next;
    const FSMState &st = fsm_states[sco->state];
    if (sco->event == EV_WAKEUP)
        return sco->state;
    if (sco->event != EV_Default) {
        for (const FSMTransit &t : st.transit) {
            if (t.event == EV_INVTRAN)
                break;
            if (t.event == sco->event)
                return t.target != 0 ? t.target : st.default_next;
        }
    }
    return st.default_next;
}

// A state outside the chart can only come from a corrupted SCO or a bad
// explicit next state: the request fails and the chart ends, so the worker
// releases it instead of indexing past the table.
int bad_state(SCO_Holder *holder, SCO *sco, int state)
{
    vnx_catlog(VNX_SET_DROSK, 180, holder_index(holder), state);
    SCO_set_error(sco, InnerError, 1000, "The request reached an unknown state.", nullptr);
    sco->state = FSM_END;
    return FSM_ENDED;
}

} // namespace

/* ---------------------------------------------------------------------
 * Which handlers run, and the chart dump
 * ------------------------------------------------------------------- */

const FSMHandler *FSM_handler_shadow(const FSMHandler *head, const FSMHandler *r, int do_chain)
{
    // FSM calls only the do head; CallHandler takes the first record whose
    // filter matches and stops at a record without a function.
    if (do_chain)
        return r != head && head->fn ? head : nullptr;
    for (const FSMHandler *e = head; e && e != r; e = e->next) {
        if (!e->fn || e->filter == 0 || e->filter == r->filter)
            return e;
    }
    return nullptr;
}

namespace {

std::string handler_text(const FSMHandler *h, const char *static_name)
{
    std::string t = h->name ? h->name : static_name;
    if (h->filter != 0)
        t += std::string("@") + fsm_event_name(h->filter);
    return t;
}

// One chain: the handlers that can run, in the order they are tried, then
// those that cannot, each with the one in front of it that takes its turn.
std::string chain_text(const FSMHandler *head, const char *static_name, int do_chain)
{
    std::string runs, lost;
    for (const FSMHandler *r = head; r && r->fn; r = r->next) {
        const FSMHandler *by = FSM_handler_shadow(head, r, do_chain);
        if (!by) {
            runs += (runs.empty() ? "" : ", ") + handler_text(r, static_name);
            continue;
        }
        // A static do action behind a registered one is replaced by design.
        const char *what = !r->name && do_chain ? " (replaced by " : " (cannot run: ";
        lost += ", " + handler_text(r, static_name) + what + handler_text(by, static_name) + ")";
    }
    return (runs.empty() ? std::string("-") : runs) + lost;
}

const char *phase_name(int phase)
{
    static const char *const names[] = {"input", "platform", "output", "end"};
    return phase >= 0 && phase <= FSM_PHASE_END ? names[phase] : "?";
}

} // namespace

char *FSM_chart_dump(void)
{
    std::string out;
    for (int s = 0; s < FSM_STATES; s++) {
        const FSMState &st = fsm_states[s];
        char head[96];
        snprintf(head, sizeof head, "chart: %2d %s [%s%s] ", s, fsm_state_names[s],
                 phase_name(st.phase), st.road == FSM_NOROAD ? ", no road" : "");
        out += head;
        out += "entry " + chain_text(&st.entry, "?", 0);
        out += "; do " + chain_text(&st.do_, static_do_names[s], 1);
        out += "; exit " + chain_text(&st.exit, static_exit_names[s], 0);
        out += "\n";
    }
    return WS_strdup(out.c_str());
}

void FSM_chart_trace(void)
{
    if (drosk_trace_level() < 1)
        return;
    char *dump = FSM_chart_dump();
    if (!dump)
        return;
    for (char *line = dump, *nl; *line; line = nl + 1) {
        nl = strchr(line, '\n');
        *nl = '\0';
        drosk_trace(1, "%s", line);
    }
    WS_free(dump);
}

/* ---------------------------------------------------------------------
 * The engine
 * ------------------------------------------------------------------- */

int CallHandler(SCO_Holder *holder, FSMHandler *head, int event)
{
    for (FSMHandler *h = head; h && h->fn; h = h->next) {
        if (h->filter == 0 || h->filter == event)
            return h->fn(holder);
    }
    return -1;
}

int FSM(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("FSM");
    SCO *sco = holder_get_sco(holder);
    if (!sco) {
        vnx_catlog(VNX_SET_DROSK, 172, holder_index(holder));
        return FSM_NO_SCO;
    }
    if (sco->state != -1 && !valid_state(sco->state))
        return bad_state(holder, sco, sco->state);
    const int event = sco->event;
    const int next = next_state(sco);
    if (next == FSM_END) {
        sco->state = FSM_END;
        return FSM_ENDED;
    }
    if (!valid_state(next))
        return bad_state(holder, sco, next);
    sco->state = next;

    // The names are looked up only for a trace that keeps them.
    const int trace_level = event == EV_WAKEUP ? 100 : 1;
    if (trace_level <= drosk_trace_level() && strcmp(srv_instance_id, "SYSTEM") != 0)
        TRACE_FSM(holder, trace_level, 256, "SCO[%d] FSM State Transition: --%s-->%s", holder_index(holder),
                  fsm_event_name(event), fsm_state_name(next));
    if (event != EV_WAKEUP)
        sco->event = EV_Default;

    FSMState &st = fsm_states[next];
    if (st.entry.fn)
        CallHandler(holder, &st.entry, event);
    if (sco->event != EV_Fail && sco->event != EV_HTTPErr && sco->event != EV_SOAPErr) {
        if (st.do_.fn)
            st.do_.fn(holder);
        if (st.exit.fn)
            CallHandler(holder, &st.exit, sco->event);
    }
    if (sco->event == EV_Fail && sco->direction == SCO_DIR_OUTBOUND)
        sco->event = EV_OBFail;
    if (sco->event == EV_SLEEP)
        return FSM_SLEEP;
    if (sco->event == EV_HIBERNATE)
        return FSM_HIBERNATE;
    return FSM_STEP;
}

int validate_SubState(int sub, int super)
{
    const fsm_sub_chart *c = sub_chart_of(super);
    if (!c)
        return -1;
    return (sub == -1 || (sub >= c->first && sub <= c->last)) ? 0 : -1;
}

int in_SubDiagram(SCO_Holder *holder, int first, int super)
{
    DroskFnTrace fn_trace("in_SubDiagram");
    SCO *sco = holder_get_sco(holder);
    if (!sco) {
        vnx_catlog(VNX_SET_DROSK, 172, holder_index(holder));
        return -1;
    }
    if (validate_SubState(first, super) != 0 || (first == -1 && sco->resume == -1)) {
        vnx_catlog(VNX_SET_DROSK, 176, fsm_state_name(first), fsm_state_name(super));
        return -1;
    }
    if (sco->resume != -1 && validate_SubState(sco->resume, super) != 0) {
        vnx_catlog(VNX_SET_DROSK, 176, fsm_state_name(sco->resume), fsm_state_name(super));
        return -1;
    }
    if (sco->state == sco->resume) {
        vnx_catlog(VNX_SET_DROSK, 177, fsm_state_name(sco->state));
        return -1;
    }
    sco->state = sco->resume;
    if (sco->resume == -1)
        sco->explicit_next = first;

    int r;
    while ((r = FSM(holder)) == FSM_STEP) {
    }
    int result;
    if (r == FSM_ENDED) {
        sco->resume = -1;
        result = 0;
    } else if (r == FSM_SLEEP || r == FSM_HIBERNATE) {
        sco->resume = sco->state;
        result = r;
    } else {
        sco->resume = -1;
        vnx_catlog(VNX_SET_DROSK, 167, fsm_state_name(super));
        result = r;
    }
    sco->state = super;
    return result;
}

void FSM_SCO_wakeup(SCO_Holder *holder, int state, int resume)
{
    DroskFnTrace fn_trace("FSM_SCO_wakeup");
    if (storage_validate_holder(holder) != 0)
        return;
    holder_lock(holder);
    SCO *sco = holder_get_sco(holder);
    if (!sco) {
        vnx_catlog(VNX_SET_DROSK, 172, holder_index(holder));
        holder_unlock(holder);
        return;
    }
    if (holder->queued) {
        // Already on its way to a worker: a second queueing is refused.
        vnx_catlog(VNX_SET_DROSK, 173, holder_index(holder));
        holder_unlock(holder);
        return;
    }
    sco->state = state;
    sco->resume = resume;
    sco->event = EV_WAKEUP;
    if (storage_push_head_2(holder) != 0)
        SCO_fail_and_release(holder);
}

int TRACE_FSM(SCO_Holder *holder, int level, int length, const char *format, ...)
{
    if (level > drosk_trace_level() || !format || length < 1)
        return 0;
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->session)
        return 0;
    size_t size = sizeof(fsm_trace_line) + (size_t)length;
    auto *line = static_cast<fsm_trace_line *>(WS_MSessionAllocAny(sco->session, size));
    if (!line)
        return -1;
    va_list ap;
    va_start(ap, format);
    vsnprintf(line->text, (size_t)length + 1, format, ap);
    va_end(ap);
    // Masked whole: a credential cut in two by the pieces below would pass.
    line->text[drosk_mask_secrets(line->text, strlen(line->text))] = '\0';
    append_to_list(&sco->trace_head, &sco->trace_tail, line);

    // The trace writer takes lines of bounded length: long texts (message
    // dumps) go out in pieces.
    const size_t PIECE = 500;
    size_t n = strlen(line->text);
    for (size_t off = 0; off < n; off += PIECE) {
        char piece[PIECE + 1];
        size_t k = n - off < PIECE ? n - off : PIECE;
        memcpy(piece, line->text + off, k);
        piece[k] = '\0';
        drosk_trace(100, "%s ", piece);
    }
    return 0;
}

int FSM_init(void)
{
    const char *v = vnx_getenv("DROSK_TRACE_LEVEL");
    drosk_trace_set_level(v && *v ? vnx_atoi(v) : 0);
    v = vnx_getenv("DROSK_STAT_INTERVAL");
    fsm_stat_interval_ms = v && *v ? vnx_atoi(v) : 0;
    v = vnx_getenv("DROSK_OUT_SHORTCUT");
    fsm_out_shortcut = (v && (v[0] == 'Y' || v[0] == 'y')) ? 1 : 0;
    fsm_wsdl_no_buf_wrapper = vnx_is_yes(vnx_getenv("DROSK_WSDL_NO_BUF_WRAPPER")) ? 1 : 0;
    if (!config_mutex_ready) {
        if (vnx_mutex_init(nullptr, &config_mutex) != 0) {
            vnx_catlog(VNX_SET_DROSK, 199);
            return 1;
        }
        config_mutex_ready = true;
    }
    return 0;
}

void FSM_cleanup(void)
{
    if (config_mutex_ready) {
        vnx_mutex_destroy(&config_mutex);
        config_mutex_ready = false;
    }
}

void FSMState_init(FSMState *state)
{
    if (state)
        memset(static_cast<void *>(state), 0, sizeof *state);
}

void FSMTransit_init(FSMTransit *transit)
{
    if (transit)
        memset(static_cast<void *>(transit), 0, sizeof *transit);
}
