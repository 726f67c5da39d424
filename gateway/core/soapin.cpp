/*
 * soapin.cpp - the SOAP end of an arriving message: the envelope and its
 * header blocks, the body read into a DOM, the operation look-up, the
 * WS-Security policy step and the call of the platform service through the
 * pending-call ring.
 */
#include "pipeline.h"

#include "FSM.h"
#include "drosktrace.h"
#include "headers/wsrm_send.h"
#include "sco.h"

namespace {
int not_available(SCO_Holder *holder, const char *name) { return pipeline_not_available(holder, name); }
} // namespace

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
int in_CallVnxSvc(SCO_Holder *h) { return not_available(h, "in_CallVnxSvc"); }
int SendInput_do(SCO_Holder *h) { return not_available(h, "SendInput_do"); }
int WaitReply_do(SCO_Holder *h) { return not_available(h, "WaitReply_do"); }
int GotReply_do(SCO_Holder *h) { return not_available(h, "GotReply_do"); }
int VnxFailure_do(SCO_Holder *h) { return not_available(h, "VnxFailure_do"); }

