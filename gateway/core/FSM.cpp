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

#include "drosktrace.h"
#include "secretmask.h"
#include "pipeline.h"
#include "sco.h"
#include "vnxserver.h"

int fsm_stat_interval_ms = 0;
int fsm_out_shortcut = 0;
int fsm_wsdl_no_buf_wrapper = 0;

namespace {
vnx_mutex_t chart_mutex;
bool chart_mutex_ready = false;
} // namespace

vnx_mutex_t *fsm_chart_mutex(void)
{
    return chart_mutex_ready ? &chart_mutex : nullptr;
}

/* ---------------------------------------------------------------------
 * The chart
 * ------------------------------------------------------------------- */

#define TO(ev, target) {EV_##ev, ST_##target}
#define DEF(ev) {EV_##ev, 0}
#define END(ev) {EV_##ev, FSM_END}
#define STATE(id, next, do_fn, exit_fn, ...)                                                  \
    {ST_##id, {nullptr, nullptr, 0, nullptr}, {nullptr, nullptr, 0, exit_fn},                 \
     {nullptr, nullptr, 0, do_fn}, next, {__VA_ARGS__}}

FSMState fsm_states[FSM_STATES] = {
    STATE(Dummy, ST_Dummy, nullptr, nullptr),
    STATE(Created, ST_Error, Created_do, nullptr,
          TO(Inbound, Receive), TO(Outbound, DeVarnexQ), TO(Fail, Error), TO(OBFail, Error)),
    STATE(Receive, ST_ParseHTTP, Receive_do, nullptr,
          TO(Found, ParseHTTP), TO(OBFail, Error), DEF(OK), TO(Fail, Error), TO(WSA, WSAWait)),
    STATE(ParseHTTP, ST_HTTPDispatch, ParseHTTP_do, nullptr,
          DEF(OK), TO(NotFound, Receive), TO(Fail, Error), TO(OBFail, Error)),
    STATE(HTTPDispatch, ST_ParseSOAPHeader, nullptr, nullptr,
          TO(Post, ParseSOAPHeader), TO(OBFail, Error), TO(Get, doGet), TO(Fail, HTTPFault),
          TO(HTTPOK, ParseSOAPHeader), TO(HTTPErr, Error), TO(NoSOAP, EnVarnexQ),
          TO(SOAPErr, SOAPFault), TO(WSA, WSAWait), TO(WSAResp, WSACopy), TO(Rest, ParseRest),
          END(OK)),
    STATE(doGet, ST_PackHTTP, in_doGet, nullptr, DEF(OK), TO(Fail, HTTPFault)),
    STATE(CheckURL, ST_HTTPFault, CheckURL_do, nullptr,
          TO(WSDL, GetWSDL), TO(Reload, ReloadConf), END(Fail)),
    STATE(GetWSDL, ST_PackWSDL, GetWSDL_do, nullptr, DEF(OK), END(Fail)),
    STATE(PackWSDL, FSM_END, PackWSDL_do, nullptr, DEF(OK), END(Fail)),
    STATE(ReloadConf, FSM_END, ReloadConf_do, nullptr, DEF(OK), END(Fail)),
    STATE(ParseSOAPHeader, ST_ParseSOAPBody, in_ParseSOAPHeader, nullptr,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(ParseHeaderRoot, ST_ParseHeaderElement, ParseHeaderRoot_do, nullptr,
          END(None), DEF(OK), END(Fail), END(OBFail)),
    STATE(ParseHeaderElement, ST_WSCOORCheck, ParseHeaderElement_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(WSCOORCheck, FSM_END, WSCOORCheck_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(WSSEElementCheck1, ST_ParseHeaderElement, WSSEElementCheck_do, nullptr,
          TO(Singed, CheckHeaderSign), TO(Encrypted, DecryptHeader),
          TO(None, ParseHeaderElement)),
    STATE(CheckHeaderSign, ST_ParseHeaderElement, CheckHeaderSign_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(DecryptHeader, ST_ParseHeaderElement, DecryptHeader_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(CheckTimeStamp, ST_Auth, CheckTimeStamp_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(Auth, FSM_END, Auth_do, nullptr, DEF(OK), END(OK), END(Fail), END(OBFail)),
    STATE(ParseSOAPBody, ST_XML2Vnx, in_ParseSOAPBody, nullptr,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error), TO(Sink, Delete),
          TO(Seq, PackSOAPBody)),
    STATE(ParseBodyRoot, ST_ParseBodyElement, ParseBodyRoot_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(WSRMHandle1, ST_FindService, WSRMHandle_do, nullptr,
          TO(OK, FindService), END(Sink), END(InfraMsg), END(Fail), END(OBFail)),
    STATE(CreateAck, ST_FindService, CreateAck_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(WSSEElementCheck2, ST_WSSEPolicyCheck1, WSSEElementCheck_do, nullptr,
          TO(Singed, CheckBodySign), TO(Encrypted, DecryptBody), TO(None, WSSEPolicyCheck1)),
    STATE(CheckBodySign, ST_WSSEElementCheck2, CheckBodySign_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(DecryptBody, ST_WSSEElementCheck2, DecryptBody_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(ParseBodyElement, ST_WSSEPolicyCheck1, ParseBodyElement_do, nullptr,
          TO(OK, WSSEPolicyCheck1), END(Fail), END(OBFail)),
    STATE(FindService, FSM_END, FindService_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(WSSEPolicyCheck1, ST_WSRMHandle1, WSSEPolicyCheck_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(XML2Vnx, ST_CallVnxService, XML2Vnx_do, XML2Vnx_exit,
          DEF(OK), TO(Outbound, EnVarnexQ), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(CallVnxService, ST_Vnx2XML, in_CallVnxSvc, nullptr,
          DEF(OK), TO(RestRtrn, Vnx2Rest), TO(Rtrn, Vnx2XML), TO(NoRtrn, PackHTTP)),
    STATE(SendInput, ST_WaitReply, SendInput_do, nullptr, DEF(OK), TO(Fail, VnxFailure)),
    STATE(WaitReply, ST_GotReply, WaitReply_do, nullptr, DEF(OK), TO(Fail, VnxFailure)),
    STATE(GotReply, ST_WSRMHdl2, GotReply_do, nullptr, DEF(OK), TO(Fail, VnxFailure)),
    STATE(WSRMHdl2, FSM_END, WSRMHandle_do, nullptr,
          END(OneWay), END(ReqRep), END(Fail), END(OBFail)),
    STATE(VnxFailure, ST_WSRMHdl6, VnxFailure_do, nullptr, DEF(OK)),
    STATE(WSRMHdl6, FSM_END, WSRMHandle_do, nullptr, DEF(OK)),
    STATE(EnVarnexQ, ST_Delete, in_EnVarnexQ, nullptr, DEF(OK)),
    STATE(PutToCallingQ, ST_WaitDeletion, PutToCallingQ_do, nullptr, DEF(OK)),
    STATE(WaitDeletion, ST_ReadyDeletion, WaitDeletion_do, nullptr, DEF(OK)),
    STATE(ReadyDeletion, FSM_END, ReadyDeletion_do, nullptr, DEF(OK)),
    STATE(DeVarnexQ, ST_Vnx2XML, DeVarnexQ_do, nullptr,
          DEF(OK), TO(None, Delete), TO(OBFail, Error)),
    STATE(Vnx2XML, ST_PackSOAPBody, Vnx2XML_do, Vnx2XML_exit,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(ParseRest, ST_Rest2Vnx, ParseRest_do, nullptr, DEF(OK), TO(Fail, Error)),
    STATE(Rest2Vnx, ST_CallVnxService, Rest2Vnx_do, nullptr,
          DEF(OK), TO(Outbound, EnVarnexQ), TO(Fail, HTTPFault)),
    STATE(Vnx2Rest, ST_PackHTTP, Vnx2Rest_do, nullptr,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(PackSOAPBody, ST_PackSOAPHeader, in_PackSOAPBody, nullptr,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(BuildBodyRoot, ST_BuildBodyElement, BuildBodyRoot_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(BuildBodyElement, ST_WSSEPolicyCheck3, BuildBodyElement_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(WSSEPolicyCheck3, FSM_END, WSSEPolicyCheck_do, nullptr,
          END(NoRqr), TO(Rqr, ComposeBodySignature)),
    STATE(ComposeBodySignature, ST_EncryptBody, ComposeBodySignature_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(EncryptBody, FSM_END, EncryptBody_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(PackSOAPHeader, ST_PackHTTP, in_PackSOAPHeader, nullptr,
          DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)),
    STATE(BuildHeaderRoot, ST_WSRMHandle3, BuildHeaderRoot_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(WSRMHandle3, FSM_END, WSRMHandle_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(AddTimeStamp, ST_ComposeHeaderSignature, AddTimeStamp_do, nullptr, DEF(OK)),
    STATE(BldHdrElmnt, FSM_END, BldHdrElmnt_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(WSSEPolicyCheck4, ST_BldHdrElmnt, WSSEPolicyCheck_do, nullptr,
          TO(NoRqr, BldHdrElmnt), TO(Rqr, AddTimeStamp)),
    STATE(ComposeHeaderSignature, ST_EncryptHeader, ComposeHeaderSignature_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(EncryptHeader, ST_BldHdrElmnt, EncryptHeader_do, nullptr,
          DEF(OK), END(Fail), END(OBFail)),
    STATE(PackHTTP, ST_Send, PackHTTP_do, nullptr,
          DEF(OK), TO(Fail, HTTPFault), TO(OBFail, Error)),
    STATE(Send, ST_Delete, in_Send, nullptr,
          DEF(OK), TO(Outbound, Receive), TO(WSA, Receive), TO(Fail, Error), TO(OBFail, Error)),
    STATE(Connecting, ST_SendToNet, Connecting_do, nullptr, DEF(OK), END(Fail), END(OBFail)),
    STATE(SendOver, FSM_END, SendOver_do, nullptr, TO(Inbound, WSRMHandle4)),
    STATE(SendToNet, ST_SendOver, SendToNet_do, nullptr, TO(Fail, WSRMHandle5), TO(OK, SendOver)),
    STATE(WSRMHandle4, FSM_END, WSRMHandle_do, nullptr,
          DEF(OK), END(Fail), END(OBFail), TO(Retry, Connecting)),
    STATE(WSRMHandle5, FSM_END, WSRMHandle_do, nullptr, TO(Retry, Connecting), END(NoRetry)),
    STATE(WSAWait, ST_ParseSOAPHeader, noop_action, nullptr,
          DEF(OK), TO(OBFail, Error), TO(Fail, Error)),
    STATE(WSACopy, ST_Delete, noop_action, nullptr, DEF(OK)),
    STATE(Delete, FSM_END, Delete_do, nullptr, TO(Reload, Created)),
    STATE(Error, ST_Delete, Error_do, nullptr, DEF(OK), TO(Outbound, EnVarnexQ)),
    STATE(HTTPFault, ST_Send, HTTPFault_do, nullptr, DEF(OK), TO(Fail, Error)),
    STATE(SOAPFault, ST_PackSOAPBody, SOAPFault_do, nullptr, DEF(OK), TO(Fail, Error)),
};

#undef TO
#undef DEF
#undef END
#undef STATE

const char *const fsm_state_names[FSM_STATES] = {
    "Dummy", "Created", "Receive", "ParseHTTP", "HTTPDispatch", "doGet", "CheckURL",
    "GetWSDL", "PackWSDL", "ReloadConf", "ParseSOAPHeader", "ParseHeaderRoot",
    "ParseHeaderElement", "WSCOORCheck", "WSSEElementCheck1", "CheckHeaderSign",
    "DecryptHeader", "CheckTimeStamp", "Auth", "ParseSOAPBody", "ParseBodyRoot",
    "WSRMHandle1", "CreateAck", "WSSEElementCheck2", "CheckBodySign", "DecryptBody",
    "ParseBodyElement", "FindService", "WSSEPolicyCheck1", "XML2Vnx", "CallVnxService",
    "SendInput", "WaitReply", "GotReply", "WSRMHdl2", "VnxFailure", "WSRMHdl6", "EnVarnexQ",
    "PutToCallingQ", "WaitDeletion", "ReadyDeletion", "DeVarnexQ", "Vnx2XML", "ParseRest",
    "Rest2Vnx", "Vnx2Rest", "PackSOAPBody", "BuildBodyRoot", "BuildBodyElement",
    "WSSEPolicyCheck3", "ComposeBodySignature", "EncryptBody", "PackSOAPHeader",
    "BuildHeaderRoot", "WSRMHandle3", "AddTimeStamp", "BldHdrElmnt", "WSSEPolicyCheck4",
    "ComposeHeaderSignature", "EncryptHeader", "PackHTTP", "Send", "Connecting", "SendOver",
    "SendToNet", "WSRMHandle4", "WSRMHandle5", "WSAWait", "WSACopy", "Delete", "Error",
    "HTTPFault", "SOAPFault"};

const char *const fsm_event_names[FSM_EVENTS] = {
    "INVTRAN", "Default", "OK", "Fail", "OBFail", "Get", "Post", "Reload", "WSDL", "Seq",
    "Sink", "Rtrn", "NoRtrn", "Rest", "RestCall", "RestRtrn", "None", "Singed", "Encrypted",
    "InfraMsg", "Normal", "AckRqr", "Found", "NotFound", "Handle", "Rqr", "NoRqr", "OneWay",
    "ReqRep", "Retry", "NoRetry", "AckRcv", "TimeOut", "Inbound", "Outbound", "HTTPOK",
    "HTTPErr", "NoSOAP", "WSA", "WSAResp", "SOAPErr", "SLEEP", "WAKEUP", "HIBERNATE"};

const char *fsm_state_name(int state)
{
    return (state >= 0 && state < FSM_STATES) ? fsm_state_names[state] : "?";
}

const char *fsm_event_name(int event)
{
    return (event >= 0 && event < FSM_EVENTS) ? fsm_event_names[event] : "?";
}

namespace {

// The super-states and the sub-state ranges that in_SubDiagram accepts.
struct SubChart {
    int super, first, last;
};
const SubChart sub_charts[] = {
    {ST_doGet, ST_CheckURL, ST_ReloadConf},
    {ST_ParseSOAPHeader, ST_ParseHeaderRoot, ST_Auth},
    {ST_ParseSOAPBody, ST_ParseBodyRoot, ST_WSSEPolicyCheck1},
    {ST_CallVnxService, ST_SendInput, ST_VnxFailure},
    {ST_EnVarnexQ, ST_PutToCallingQ, ST_ReadyDeletion},
    {ST_PackSOAPBody, ST_BuildBodyRoot, ST_EncryptBody},
    {ST_PackSOAPHeader, ST_BuildHeaderRoot, ST_EncryptHeader},
    {ST_Send, ST_Connecting, ST_WSRMHandle5},
};

const SubChart *sub_chart_of(int super)
{
    for (const SubChart &c : sub_charts)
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

    if (strcmp(srv_instance_id, "SYSTEM") != 0)
        TRACE_FSM(holder, event == EV_WAKEUP ? 100 : 1, 256,
                  "SCO[%d] FSM State Transition: --%s-->%s", holder_index(holder),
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
    const SubChart *c = sub_chart_of(super);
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
    if (!chart_mutex_ready) {
        if (vnx_mutex_init(nullptr, &chart_mutex) != 0) {
            vnx_catlog(VNX_SET_DROSK, 199);
            return 1;
        }
        chart_mutex_ready = true;
    }
    return 0;
}

void FSM_cleanup(void)
{
    if (chart_mutex_ready) {
        vnx_mutex_destroy(&chart_mutex);
        chart_mutex_ready = false;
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
