/*
 * FSM.h - the Main State Chart and the engine that steps SCOs through it.
 *
 * The chart is static data: 73 states, 44 events, a default next state and
 * an ordered transition list per state, eight super-states whose actions run
 * a sub-chart of consecutive sub-states with the same engine.  A worker
 * steps an SCO with FSM; each step picks the next state from the current
 * state and the last event and runs the new state's entry, do and exit
 * handlers, which report only through the SCO's event and error record.
 * Modules attach handlers to states at start-up (handler.h).
 *
 * Callers: the workers (FSM), the super-state actions (in_SubDiagram), the
 * wake-ups of WS-Addressing and WS-AtomicTransaction (FSM_SCO_wakeup), every
 * state action (TRACE_FSM).  A step runs only on the thread that holds the
 * SCO's holder lock, so the engine takes no lock; the chart is written only
 * during start-up registration, before the workers run.  The configuration
 * mutex (made by FSM_init) guards the configuration handle of the GET road.
 */
#ifndef DROSK_FSM_H
#define DROSK_FSM_H

#include <stdint.h>

#include "scostore.h"

/* The events, in id order.  The chart's lists are laid out by hand. */
// clang-format off
#define FSM_EVENT_LIST(E)                                                                    \
    E(INVTRAN) E(Default) E(OK) E(Fail) E(OBFail) E(Get) E(Post) E(Reload) E(WSDL) E(Seq)      \
    E(Sink) E(Rtrn) E(NoRtrn) E(Rest) E(RestCall) E(RestRtrn) E(None) E(Singed) E(Encrypted)   \
    E(InfraMsg) E(Normal) E(AckRqr) E(Found) E(NotFound) E(Handle) E(Rqr) E(NoRqr) E(OneWay)   \
    E(ReqRep) E(Retry) E(NoRetry) E(AckRcv) E(TimeOut) E(Inbound) E(Outbound) E(HTTPOK)        \
    E(HTTPErr) E(NoSOAP) E(WSA) E(WSAResp) E(SOAPErr) E(SLEEP) E(WAKEUP) E(HIBERNATE)

#define FSM_EVENT_ENUM(name) EV_##name,
enum fsm_event { FSM_EVENT_LIST(FSM_EVENT_ENUM) FSM_EVENTS };
#undef FSM_EVENT_ENUM

/*
 * The chart, one row per state in id order; the enum, the table and the
 * names are all made from it:
 *
 *   S(state, phase, road, default next, static do action, static exit action,
 *     transitions in order...)
 *
 * phase   INPUT, PLATFORM, OUTPUT or END (see fsm_phase).
 * road    ROAD when a step or a super-state's action enters the state;
 *         NOROAD when nothing enters it: its row and action are in place
 *         for the protocol steps that will lead there.
 * next    a state, or "end" (the chart ends).
 * transitions  TO(event, target); DEF(event): the default next state;
 *         END(event): the chart ends.
 */
#define FSM_CHART(S)                                                                         \
    S(Dummy, END, NOROAD, Dummy, nullptr, nullptr) \
    S(Created, END, ROAD, Error, Created_do, nullptr, \
        TO(Inbound, Receive), TO(Outbound, DeVarnexQ), TO(Fail, Error), TO(OBFail, Error)) \
    S(Receive, INPUT, ROAD, ParseHTTP, Receive_do, nullptr, \
        TO(Found, ParseHTTP), TO(OBFail, Error), DEF(OK), TO(Fail, Error), TO(WSA, WSAWait)) \
    S(ParseHTTP, INPUT, ROAD, HTTPDispatch, ParseHTTP_do, nullptr, \
        DEF(OK), TO(NotFound, Receive), TO(Fail, Error), TO(OBFail, Error)) \
    S(HTTPDispatch, INPUT, ROAD, ParseSOAPHeader, nullptr, nullptr, \
        TO(Post, ParseSOAPHeader), TO(OBFail, Error), TO(Get, doGet), TO(Fail, HTTPFault), \
        TO(HTTPOK, ParseSOAPHeader), TO(HTTPErr, Error), TO(NoSOAP, EnVarnexQ), \
        TO(SOAPErr, SOAPFault), TO(WSA, WSAWait), TO(WSAResp, WSACopy), TO(Rest, ParseRest), \
        END(OK)) \
    S(doGet, INPUT, ROAD, PackHTTP, in_doGet, nullptr, DEF(OK), TO(Fail, HTTPFault)) \
    S(CheckURL, INPUT, NOROAD, HTTPFault, CheckURL_do, nullptr, \
        TO(WSDL, GetWSDL), TO(Reload, ReloadConf), END(Fail)) \
    S(GetWSDL, INPUT, NOROAD, PackWSDL, GetWSDL_do, nullptr, DEF(OK), END(Fail)) \
    S(PackWSDL, INPUT, NOROAD, end, PackWSDL_do, nullptr, DEF(OK), END(Fail)) \
    S(ReloadConf, INPUT, NOROAD, end, ReloadConf_do, nullptr, DEF(OK), END(Fail)) \
    S(ParseSOAPHeader, INPUT, ROAD, ParseSOAPBody, in_ParseSOAPHeader, nullptr, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(ParseHeaderRoot, INPUT, ROAD, ParseHeaderElement, ParseHeaderRoot_do, nullptr, \
        END(None), DEF(OK), END(Fail), END(OBFail)) \
    S(ParseHeaderElement, INPUT, ROAD, WSCOORCheck, ParseHeaderElement_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(WSCOORCheck, INPUT, ROAD, end, WSCOORCheck_refused, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(WSSEElementCheck1, INPUT, NOROAD, ParseHeaderElement, WSSEElementCheck_do, nullptr, \
        TO(Singed, CheckHeaderSign), TO(Encrypted, DecryptHeader), TO(None, ParseHeaderElement)) \
    S(CheckHeaderSign, INPUT, NOROAD, ParseHeaderElement, CheckHeaderSign_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(DecryptHeader, INPUT, NOROAD, ParseHeaderElement, DecryptHeader_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(CheckTimeStamp, INPUT, NOROAD, Auth, CheckTimeStamp_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(Auth, INPUT, NOROAD, end, Auth_do, nullptr, DEF(OK), END(OK), END(Fail), END(OBFail)) \
    S(ParseSOAPBody, INPUT, ROAD, XML2Vnx, in_ParseSOAPBody, nullptr, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error), TO(Sink, Delete), \
        TO(Seq, PackSOAPBody)) \
    S(ParseBodyRoot, INPUT, ROAD, ParseBodyElement, ParseBodyRoot_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(WSRMHandle1, INPUT, ROAD, FindService, WSRMHandle_do, nullptr, \
        TO(OK, FindService), END(Sink), END(InfraMsg), END(Fail), END(OBFail)) \
    S(CreateAck, INPUT, NOROAD, FindService, CreateAck_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(WSSEElementCheck2, INPUT, NOROAD, WSSEPolicyCheck1, WSSEElementCheck_do, nullptr, \
        TO(Singed, CheckBodySign), TO(Encrypted, DecryptBody), TO(None, WSSEPolicyCheck1)) \
    S(CheckBodySign, INPUT, NOROAD, WSSEElementCheck2, CheckBodySign_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(DecryptBody, INPUT, NOROAD, WSSEElementCheck2, DecryptBody_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(ParseBodyElement, INPUT, ROAD, WSSEPolicyCheck1, ParseBodyElement_do, nullptr, \
        TO(OK, WSSEPolicyCheck1), END(Fail), END(OBFail)) \
    S(FindService, INPUT, ROAD, end, FindService_do, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(WSSEPolicyCheck1, INPUT, ROAD, WSRMHandle1, WSSEPolicyCheck_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(XML2Vnx, INPUT, ROAD, CallVnxService, XML2Vnx_do, XML2Vnx_exit, \
        DEF(OK), TO(Outbound, EnVarnexQ), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(CallVnxService, PLATFORM, ROAD, Vnx2XML, in_CallVnxSvc, nullptr, \
        DEF(OK), TO(RestRtrn, Vnx2Rest), TO(Rtrn, Vnx2XML), TO(NoRtrn, PackHTTP)) \
    S(SendInput, PLATFORM, ROAD, WaitReply, SendInput_do, nullptr, DEF(OK), TO(Fail, VnxFailure)) \
    S(WaitReply, PLATFORM, ROAD, GotReply, WaitReply_do, nullptr, DEF(OK), TO(Fail, VnxFailure)) \
    S(GotReply, PLATFORM, ROAD, WSRMHdl2, GotReply_do, nullptr, DEF(OK), TO(Fail, VnxFailure)) \
    S(WSRMHdl2, PLATFORM, ROAD, end, WSRMHandle_do, nullptr, \
        END(OneWay), END(ReqRep), END(Fail), END(OBFail)) \
    S(VnxFailure, PLATFORM, ROAD, WSRMHdl6, VnxFailure_do, nullptr, DEF(OK)) \
    S(WSRMHdl6, PLATFORM, ROAD, end, WSRMHandle_do, nullptr, DEF(OK)) \
    S(EnVarnexQ, PLATFORM, ROAD, Delete, in_EnVarnexQ, nullptr, DEF(OK)) \
    S(PutToCallingQ, PLATFORM, ROAD, WaitDeletion, PutToCallingQ_do, nullptr, DEF(OK)) \
    S(WaitDeletion, PLATFORM, ROAD, ReadyDeletion, WaitDeletion_do, nullptr, DEF(OK)) \
    S(ReadyDeletion, PLATFORM, ROAD, end, ReadyDeletion_do, nullptr, DEF(OK)) \
    S(DeVarnexQ, PLATFORM, ROAD, Vnx2XML, DeVarnexQ_do, nullptr, \
        DEF(OK), TO(None, Delete), TO(OBFail, Error)) \
    S(Vnx2XML, OUTPUT, ROAD, PackSOAPBody, Vnx2XML_do, Vnx2XML_exit, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(ParseRest, INPUT, ROAD, Rest2Vnx, ParseRest_do, nullptr, DEF(OK), TO(Fail, Error)) \
    S(Rest2Vnx, INPUT, ROAD, CallVnxService, Rest2Vnx_do, nullptr, \
        DEF(OK), TO(Outbound, EnVarnexQ), TO(Fail, HTTPFault)) \
    S(Vnx2Rest, OUTPUT, ROAD, PackHTTP, Vnx2Rest_do, nullptr, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(PackSOAPBody, OUTPUT, ROAD, PackSOAPHeader, in_PackSOAPBody, nullptr, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(BuildBodyRoot, OUTPUT, NOROAD, BuildBodyElement, BuildBodyRoot_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(BuildBodyElement, OUTPUT, NOROAD, WSSEPolicyCheck3, BuildBodyElement_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(WSSEPolicyCheck3, OUTPUT, NOROAD, end, WSSEPolicyCheck_do, nullptr, \
        END(NoRqr), TO(Rqr, ComposeBodySignature)) \
    S(ComposeBodySignature, OUTPUT, NOROAD, EncryptBody, ComposeBodySignature_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(EncryptBody, OUTPUT, NOROAD, end, EncryptBody_do, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(PackSOAPHeader, OUTPUT, ROAD, PackHTTP, in_PackSOAPHeader, nullptr, \
        DEF(OK), TO(Fail, SOAPFault), TO(OBFail, Error)) \
    S(BuildHeaderRoot, OUTPUT, NOROAD, WSRMHandle3, BuildHeaderRoot_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(WSRMHandle3, OUTPUT, ROAD, end, WSRMHandle_do, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(AddTimeStamp, OUTPUT, NOROAD, ComposeHeaderSignature, AddTimeStamp_do, nullptr, DEF(OK)) \
    S(BldHdrElmnt, OUTPUT, NOROAD, end, BldHdrElmnt_do, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(WSSEPolicyCheck4, OUTPUT, NOROAD, BldHdrElmnt, WSSEPolicyCheck_do, nullptr, \
        TO(NoRqr, BldHdrElmnt), TO(Rqr, AddTimeStamp)) \
    S(ComposeHeaderSignature, OUTPUT, NOROAD, EncryptHeader, ComposeHeaderSignature_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(EncryptHeader, OUTPUT, NOROAD, BldHdrElmnt, EncryptHeader_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail)) \
    S(PackHTTP, OUTPUT, ROAD, Send, PackHTTP_do, nullptr, \
        DEF(OK), TO(Fail, HTTPFault), TO(OBFail, Error)) \
    S(Send, OUTPUT, ROAD, Delete, in_Send, nullptr, \
        DEF(OK), TO(Outbound, Receive), TO(WSA, Receive), TO(Fail, Error), TO(OBFail, Error)) \
    S(Connecting, END, ROAD, SendToNet, Connecting_do, nullptr, DEF(OK), END(Fail), END(OBFail)) \
    S(SendOver, END, ROAD, end, SendOver_do, nullptr, TO(Inbound, WSRMHandle4)) \
    S(SendToNet, END, ROAD, SendOver, SendToNet_do, nullptr, \
        TO(Fail, WSRMHandle5), TO(OK, SendOver)) \
    S(WSRMHandle4, END, ROAD, end, WSRMHandle_do, nullptr, \
        DEF(OK), END(Fail), END(OBFail), TO(Retry, Connecting)) \
    S(WSRMHandle5, END, ROAD, end, WSRMHandle_do, nullptr, TO(Retry, Connecting), END(NoRetry)) \
    S(WSAWait, END, ROAD, ParseSOAPHeader, noop_action, nullptr, \
        DEF(OK), TO(OBFail, Error), TO(Fail, Error)) \
    S(WSACopy, END, ROAD, Delete, noop_action, nullptr, DEF(OK)) \
    S(Delete, END, ROAD, end, Delete_do, nullptr, TO(Reload, Created)) \
    S(Error, END, ROAD, Delete, Error_do, nullptr, DEF(OK), TO(Outbound, EnVarnexQ)) \
    S(HTTPFault, END, ROAD, Send, HTTPFault_do, nullptr, DEF(OK), TO(Fail, Error)) \
    S(SOAPFault, END, ROAD, PackSOAPBody, SOAPFault_do, nullptr, DEF(OK), TO(Fail, Error))

#define FSM_STATE_ENUM(name, ...) ST_##name,
enum fsm_state {
    FSM_CHART(FSM_STATE_ENUM)
    FSM_STATES,
    FSM_END = 999 /* transition target: the chart ends */
};
#undef FSM_STATE_ENUM
// clang-format on

/*
 * Where a request is while in a state.  The buffer accessors (handler.h)
 * hand out the input or the output net buffer by it, and a worker parks an
 * SCO that sleeps in a PLATFORM state (it is in the pending platform-call
 * ring) instead of queueing it again.  END covers the chart's edges: the
 * start, Delete, the error and fault states, the network sub-chart of Send
 * and the WS-Addressing park states.
 */
enum fsm_phase { FSM_PHASE_INPUT, FSM_PHASE_PLATFORM, FSM_PHASE_OUTPUT, FSM_PHASE_END };
enum fsm_road { FSM_NOROAD = 0, FSM_ROAD = 1 };

/* Results of FSM. */
enum { FSM_STEP = 0, FSM_ENDED = -1, FSM_SLEEP = 1, FSM_HIBERNATE = 2, FSM_NO_SCO = -2 };

typedef int (*fsm_action)(SCO_Holder *holder);

/* One handler of a chain; the head record lives inside the state. */
typedef struct FSMHandler {
    struct FSMHandler *next;
    char *name;          /* null in the static heads */
    int32_t filter;      /* 0 matches every event */
    fsm_action fn;
} FSMHandler;

/* One transition: target 0 means the state's default next state. */
typedef struct FSMTransit {
    int32_t event;
    int32_t target;
} FSMTransit;

enum { FSM_MAX_TRANSITS = 16 };

typedef struct FSMState {
    int32_t id;
    int32_t phase; /* fsm_phase */
    int32_t road;  /* fsm_road */
    FSMHandler entry;
    FSMHandler exit;
    FSMHandler do_;
    int32_t default_next;
    FSMTransit transit[FSM_MAX_TRANSITS]; /* ends at the first event 0 */
} FSMState;

extern FSMState fsm_states[FSM_STATES];
extern const char *const fsm_state_names[FSM_STATES];
extern const char *const fsm_event_names[FSM_EVENTS];

/* Name of a state or event, "?" when out of range. */
const char *fsm_state_name(int state);
const char *fsm_event_name(int event);
/* The phase of a state; FSM_PHASE_END for a state outside the chart. */
int FSM_state_phase(int state);

/* A super-state, the range of sub-states in_SubDiagram accepts for it, and
 * the sub-state its action starts (-1: its action runs no sub-chart). */
typedef struct fsm_sub_chart {
    int32_t super, first, last, starts;
} fsm_sub_chart;
extern const fsm_sub_chart fsm_sub_charts[];
extern const int fsm_sub_chart_count;

/* Writes the chart as the workers see it, one line per state: its phase,
 * and the handler that runs its entry, do and exit, with every registered
 * handler that a later registration left unable to run.  Returns the text
 * (WS_free it), or null on no memory. */
char *FSM_chart_dump(void);
/* The dump into the trace, one line per state, at trace level 1. */
void FSM_chart_trace(void);
/* The record in front of R that takes its turn, so that R can run for no
 * event; null when R can run.  DO_CHAIN: HEAD is a do chain (only the head
 * runs), else an entry or exit chain. */
const FSMHandler *FSM_handler_shadow(const FSMHandler *head, const FSMHandler *r, int do_chain);

int FSM(SCO_Holder *holder);
int CallHandler(SCO_Holder *holder, FSMHandler *head, int event);
int in_SubDiagram(SCO_Holder *holder, int first, int super);
int validate_SubState(int sub, int super);
void FSM_SCO_wakeup(SCO_Holder *holder, int state, int resume);
int TRACE_FSM(SCO_Holder *holder, int level, int length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

int FSM_init(void);
void FSM_cleanup(void);
/* Clear one state or transition record (tools; the gateway does not call them). */
void FSMState_init(FSMState *state);
void FSMTransit_init(FSMTransit *transit);

/* Settings FSM_init reads from the environment (written once at start-up). */
extern int fsm_stat_interval_ms;    /* DROSK_STAT_INTERVAL: ms between statistics lines */
extern int fsm_out_shortcut;        /* DROSK_OUT_SHORTCUT */
extern int fsm_wsdl_no_buf_wrapper; /* DROSK_WSDL_NO_BUF_WRAPPER */
/* The lock of the GET road's configuration handle (made by FSM_init; null
 * before). */
vnx_mutex_t *fsm_config_mutex(void);

#endif /* DROSK_FSM_H */
