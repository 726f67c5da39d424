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
 * during start-up registration, before the workers run.  The chart mutex
 * (FSM_init) guards the configuration handle of the GET road.
 */
#ifndef DROSK_FSM_H
#define DROSK_FSM_H

#include <stdint.h>

#include "scostore.h"

/* Events. */
enum fsm_event {
    EV_INVTRAN = 0, EV_Default = 1, EV_OK = 2, EV_Fail = 3, EV_OBFail = 4, EV_Get = 5,
    EV_Post = 6, EV_Reload = 7, EV_WSDL = 8, EV_Seq = 9, EV_Sink = 10, EV_Rtrn = 11,
    EV_NoRtrn = 12, EV_Rest = 13, EV_RestCall = 14, EV_RestRtrn = 15, EV_None = 16,
    EV_Singed = 17, EV_Encrypted = 18, EV_InfraMsg = 19, EV_Normal = 20, EV_AckRqr = 21,
    EV_Found = 22, EV_NotFound = 23, EV_Handle = 24, EV_Rqr = 25, EV_NoRqr = 26,
    EV_OneWay = 27, EV_ReqRep = 28, EV_Retry = 29, EV_NoRetry = 30, EV_AckRcv = 31,
    EV_TimeOut = 32, EV_Inbound = 33, EV_Outbound = 34, EV_HTTPOK = 35, EV_HTTPErr = 36,
    EV_NoSOAP = 37, EV_WSA = 38, EV_WSAResp = 39, EV_SOAPErr = 40, EV_SLEEP = 41,
    EV_WAKEUP = 42, EV_HIBERNATE = 43,
    FSM_EVENTS = 44
};

/* States. */
enum fsm_state {
    ST_Dummy = 0, ST_Created = 1, ST_Receive = 2, ST_ParseHTTP = 3, ST_HTTPDispatch = 4,
    ST_doGet = 5, ST_CheckURL = 6, ST_GetWSDL = 7, ST_PackWSDL = 8, ST_ReloadConf = 9,
    ST_ParseSOAPHeader = 10, ST_ParseHeaderRoot = 11, ST_ParseHeaderElement = 12,
    ST_WSCOORCheck = 13, ST_WSSEElementCheck1 = 14, ST_CheckHeaderSign = 15,
    ST_DecryptHeader = 16, ST_CheckTimeStamp = 17, ST_Auth = 18, ST_ParseSOAPBody = 19,
    ST_ParseBodyRoot = 20, ST_WSRMHandle1 = 21, ST_CreateAck = 22, ST_WSSEElementCheck2 = 23,
    ST_CheckBodySign = 24, ST_DecryptBody = 25, ST_ParseBodyElement = 26, ST_FindService = 27,
    ST_WSSEPolicyCheck1 = 28, ST_XML2Vnx = 29, ST_CallVnxService = 30, ST_SendInput = 31,
    ST_WaitReply = 32, ST_GotReply = 33, ST_WSRMHdl2 = 34, ST_VnxFailure = 35,
    ST_WSRMHdl6 = 36, ST_EnVarnexQ = 37, ST_PutToCallingQ = 38, ST_WaitDeletion = 39,
    ST_ReadyDeletion = 40, ST_DeVarnexQ = 41, ST_Vnx2XML = 42, ST_ParseRest = 43,
    ST_Rest2Vnx = 44, ST_Vnx2Rest = 45, ST_PackSOAPBody = 46, ST_BuildBodyRoot = 47,
    ST_BuildBodyElement = 48, ST_WSSEPolicyCheck3 = 49, ST_ComposeBodySignature = 50,
    ST_EncryptBody = 51, ST_PackSOAPHeader = 52, ST_BuildHeaderRoot = 53,
    ST_WSRMHandle3 = 54, ST_AddTimeStamp = 55, ST_BldHdrElmnt = 56, ST_WSSEPolicyCheck4 = 57,
    ST_ComposeHeaderSignature = 58, ST_EncryptHeader = 59, ST_PackHTTP = 60, ST_Send = 61,
    ST_Connecting = 62, ST_SendOver = 63, ST_SendToNet = 64, ST_WSRMHandle4 = 65,
    ST_WSRMHandle5 = 66, ST_WSAWait = 67, ST_WSACopy = 68, ST_Delete = 69, ST_Error = 70,
    ST_HTTPFault = 71, ST_SOAPFault = 72,
    FSM_STATES = 73,
    FSM_END = 999 /* transition target: the chart ends */
};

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
/* The chart mutex (created by FSM_init). */
vnx_mutex_t *fsm_chart_mutex(void);

#endif /* DROSK_FSM_H */
