/*
 * pipeline.cpp - the static state actions of the Main State Chart (see
 * pipeline.h).
 *
 * Holds the actions that only trace or pass the event on, and the
 * reliable-messaging rows around a send.  The head of the pipeline is in
 * reception.cpp, the HTTP end of the reply (PackHTTP, Send, Delete and the
 * error states) in reply.cpp.  The REST conversions and the outbound queue
 * states refuse: each records InnerError 1000 naming itself and fails the
 * step, so the chart leads the request to its error road and it ends
 * instead of passing as a success.
 */
#include "pipeline.h"

#include <cstdio>

#include "FSM.h"
#include "drosktrace.h"
#include "sco.h"

namespace {

void set_event(SCO_Holder *holder, int event)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = event;
}

} // namespace

int pipeline_not_available(SCO_Holder *holder, const char *name)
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

namespace {

int not_available(SCO_Holder *holder, const char *name) { return pipeline_not_available(holder, name); }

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

int XML2Vnx_do(SCO_Holder *) { return trace_only("XML2Vnx_do"); }

int XML2Vnx_exit(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("XML2Vnx_exit");
    SCO *sco = holder_get_sco(holder);
    if (sco && sco->direction == SCO_DIR_OUTBOUND && sco->event == EV_OK)
        sco->event = EV_Outbound;
    return 0;
}

/* ---------------------------------------------------------------------
 * Replies, sending and the end of a request
 * ------------------------------------------------------------------- */

int Vnx2XML_do(SCO_Holder *) { return trace_only("Vnx2XML_do"); }
int Vnx2XML_exit(SCO_Holder *) { return trace_only("Vnx2XML_exit"); }
int BuildBodyRoot_do(SCO_Holder *h) { return default_event(h, "BuildBodyRoot_do"); }
int BuildBodyElement_do(SCO_Holder *h) { return default_event(h, "BuildBodyElement_do"); }
int ComposeBodySignature_do(SCO_Holder *h) { return default_event(h, "ComposeBodySignature_do"); }
int EncryptBody_do(SCO_Holder *h) { return default_event(h, "EncryptBody_do"); }
int BuildHeaderRoot_do(SCO_Holder *h) { return default_event(h, "BuildHeaderRoot_do"); }
int AddTimeStamp_do(SCO_Holder *h) { return default_event(h, "AddTimeStamp_do"); }
int BldHdrElmnt_do(SCO_Holder *h) { return default_event(h, "BldHdrElmnt_do"); }
int ComposeHeaderSignature_do(SCO_Holder *h) { return default_event(h, "ComposeHeaderSignature_do"); }
int EncryptHeader_do(SCO_Holder *h) { return default_event(h, "EncryptHeader_do"); }


/* ---------------------------------------------------------------------
 * The outbound road
 * ------------------------------------------------------------------- */

int in_EnVarnexQ(SCO_Holder *h) { return not_available(h, "in_EnVarnexQ"); }
int PutToCallingQ_do(SCO_Holder *h) { return not_available(h, "PutToCallingQ_do"); }
int WaitDeletion_do(SCO_Holder *h) { return not_available(h, "WaitDeletion_do"); }
int ReadyDeletion_do(SCO_Holder *h) { return not_available(h, "ReadyDeletion_do"); }
int DeVarnexQ_do(SCO_Holder *h) { return not_available(h, "DeVarnexQ_do"); }
