/*
 * pipeline.cpp - the static state actions of the Main State Chart (see
 * pipeline.h).
 *
 * Built here: the actions that only trace or pass the event on, and the
 * reliable-messaging rows around a send.  The head of the pipeline is in
 * reception.cpp, the HTTP end of the reply (PackHTTP, Send, Delete and the
 * error states) in reply.cpp.  The rest belong to layers that do not
 * exist yet; each records InnerError 1000 naming itself and fails the
 * step, so the chart leads the request to its error road and it ends
 * instead of passing as a success.
 */
#include "pipeline.h"

#include <cstdio>

#include "FSM.h"
#include "drosktrace.h"
#include "headers/wsrm_send.h"
#include "sco.h"

namespace {

void set_event(SCO_Holder *holder, int event)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = event;
}

// The action of a layer that is not part of this build yet.
int not_available(SCO_Holder *holder, const char *name)
{
    DroskFnTrace fn_trace(name);
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    char text[128];
    snprintf(text, sizeof text, "State action %s is not available in this build.", name);
    SCO_set_error(sco, InnerError, 1000, text, nullptr);
    sco->event = EV_Fail;
    return -1;
}

// An action whose whole work is to trace and leave the event as it is.
int trace_only(const char *name)
{
    DroskFnTrace fn_trace(name);
    return 0;
}

// An action that only traces and sets Default.
int default_event(SCO_Holder *holder, const char *name)
{
    DroskFnTrace fn_trace(name);
    set_event(holder, EV_Default);
    return 0;
}

} // namespace

/* ---------------------------------------------------------------------
 * Reception and dispatch
 * ------------------------------------------------------------------- */

int Receive_do(SCO_Holder *) { return trace_only("Receive_do"); }
int ParseHTTP_do(SCO_Holder *) { return trace_only("ParseHTTP_do"); }
int CheckURL_do(SCO_Holder *h) { return default_event(h, "CheckURL_do"); }
int GetWSDL_do(SCO_Holder *h) { return default_event(h, "GetWSDL_do"); }
int PackWSDL_do(SCO_Holder *h) { return default_event(h, "PackWSDL_do"); }
int ReloadConf_do(SCO_Holder *h) { return default_event(h, "ReloadConf_do"); }
int Rest2Vnx_do(SCO_Holder *h) { return not_available(h, "Rest2Vnx_do"); }
int Vnx2Rest_do(SCO_Holder *h) { return not_available(h, "Vnx2Rest_do"); }

/* ---------------------------------------------------------------------
 * SOAP parsing, security policy, service lookup, the platform call
 * ------------------------------------------------------------------- */

int in_ParseSOAPHeader(SCO_Holder *h) { return not_available(h, "in_ParseSOAPHeader"); }
int ParseHeaderRoot_do(SCO_Holder *h) { return not_available(h, "ParseHeaderRoot_do"); }
int ParseHeaderElement_do(SCO_Holder *h) { return not_available(h, "ParseHeaderElement_do"); }
int WSCOORCheck_do(SCO_Holder *h) { return not_available(h, "WSCOORCheck_do"); }
int WSSEElementCheck_do(SCO_Holder *h) { return not_available(h, "WSSEElementCheck_do"); }
int CheckHeaderSign_do(SCO_Holder *h) { return not_available(h, "CheckHeaderSign_do"); }
int DecryptHeader_do(SCO_Holder *h) { return not_available(h, "DecryptHeader_do"); }
int CheckTimeStamp_do(SCO_Holder *h) { return not_available(h, "CheckTimeStamp_do"); }
int Auth_do(SCO_Holder *h) { return not_available(h, "Auth_do"); }
int in_ParseSOAPBody(SCO_Holder *h) { return not_available(h, "in_ParseSOAPBody"); }
int ParseBodyRoot_do(SCO_Holder *h) { return not_available(h, "ParseBodyRoot_do"); }
int WSRMHandle_do(SCO_Holder *h)
{
    // The two rows around a send; the others come with reliable messaging
    // on the receiving side.
    SCO *sco = holder_get_sco(h);
    if (sco && (sco->state == ST_WSRMHandle4 || sco->state == ST_WSRMHandle5)) {
        DroskFnTrace fn_trace("WSRMHandle_do");
        if (sco->direction == SCO_DIR_OUTBOUND)
            return 0;
        if (sco->state == ST_WSRMHandle4)
            WSRM_sendok(h);
        else
            WSRM_sendfail(h);
        return 0;
    }
    return not_available(h, "WSRMHandle_do");
}
int CreateAck_do(SCO_Holder *h) { return not_available(h, "CreateAck_do"); }
int CheckBodySign_do(SCO_Holder *h) { return not_available(h, "CheckBodySign_do"); }
int DecryptBody_do(SCO_Holder *h) { return not_available(h, "DecryptBody_do"); }
int ParseBodyElement_do(SCO_Holder *h) { return not_available(h, "ParseBodyElement_do"); }
int FindService_do(SCO_Holder *h) { return not_available(h, "FindService_do"); }
int WSSEPolicyCheck_do(SCO_Holder *h) { return not_available(h, "WSSEPolicyCheck_do"); }
int XML2Vnx_do(SCO_Holder *) { return trace_only("XML2Vnx_do"); }

int XML2Vnx_exit(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("XML2Vnx_exit");
    SCO *sco = holder_get_sco(holder);
    if (sco && sco->direction == SCO_DIR_OUTBOUND && sco->event == EV_OK)
        sco->event = EV_Outbound;
    return 0;
}

int in_CallVnxSvc(SCO_Holder *h) { return not_available(h, "in_CallVnxSvc"); }
int SendInput_do(SCO_Holder *h) { return not_available(h, "SendInput_do"); }
int WaitReply_do(SCO_Holder *h) { return not_available(h, "WaitReply_do"); }
int GotReply_do(SCO_Holder *h) { return not_available(h, "GotReply_do"); }
int VnxFailure_do(SCO_Holder *h) { return not_available(h, "VnxFailure_do"); }

/* ---------------------------------------------------------------------
 * Replies, sending and the end of a request
 * ------------------------------------------------------------------- */

int Vnx2XML_do(SCO_Holder *) { return trace_only("Vnx2XML_do"); }
int Vnx2XML_exit(SCO_Holder *) { return trace_only("Vnx2XML_exit"); }
int in_PackSOAPBody(SCO_Holder *h) { return not_available(h, "in_PackSOAPBody"); }
int BuildBodyRoot_do(SCO_Holder *h) { return default_event(h, "BuildBodyRoot_do"); }
int BuildBodyElement_do(SCO_Holder *h) { return default_event(h, "BuildBodyElement_do"); }
int ComposeBodySignature_do(SCO_Holder *h) { return default_event(h, "ComposeBodySignature_do"); }
int EncryptBody_do(SCO_Holder *h) { return default_event(h, "EncryptBody_do"); }
int in_PackSOAPHeader(SCO_Holder *h) { return not_available(h, "in_PackSOAPHeader"); }
int BuildHeaderRoot_do(SCO_Holder *h) { return default_event(h, "BuildHeaderRoot_do"); }
int AddTimeStamp_do(SCO_Holder *h) { return default_event(h, "AddTimeStamp_do"); }
int BldHdrElmnt_do(SCO_Holder *h) { return default_event(h, "BldHdrElmnt_do"); }
int ComposeHeaderSignature_do(SCO_Holder *h) { return default_event(h, "ComposeHeaderSignature_do"); }
int EncryptHeader_do(SCO_Holder *h) { return default_event(h, "EncryptHeader_do"); }

int SOAPFault_do(SCO_Holder *h) { return not_available(h, "SOAPFault_do"); }

/* ---------------------------------------------------------------------
 * The outbound road
 * ------------------------------------------------------------------- */

int in_EnVarnexQ(SCO_Holder *h) { return not_available(h, "in_EnVarnexQ"); }
int PutToCallingQ_do(SCO_Holder *h) { return not_available(h, "PutToCallingQ_do"); }
int WaitDeletion_do(SCO_Holder *h) { return not_available(h, "WaitDeletion_do"); }
int ReadyDeletion_do(SCO_Holder *h) { return not_available(h, "ReadyDeletion_do"); }
int DeVarnexQ_do(SCO_Holder *h) { return not_available(h, "DeVarnexQ_do"); }
