/*
 * wsrm.cpp - WS-ReliableMessaging start-up, shut-down and pipeline steps
 * (see wsrm.h).
 *
 * Reliable messaging itself is refused.  An instance that enables it fails
 * start-up with catalog 1901 instead of dropping the delivery guarantees
 * its clients rely on.  A message that takes part in a sequence (it
 * carries wsrm:Sequence, an acknowledgement or a request for one, or is a
 * CreateSequence or TerminateSequence) is refused with a fault (InnerError
 * 1000): its sender would otherwise take a missing acknowledgement for a
 * lost message and send it again.  Every other message takes the road of a
 * message that is not reliable.
 */
#include "wsrm.h"

#include <cstdio>
#include <cstring>

#include "droskH.h"

#include "FSM.h"
#include "sco.h"
#include "scostore.h"
#include "vnx_ordal.h"
#include "vnxserver.h"

namespace {

const char *local_name(const char *tag)
{
    const char *colon = tag ? strchr(tag, ':') : nullptr;
    return colon ? colon + 1 : (tag ? tag : "");
}

// The first element of the body the pipeline read.
const struct soap_dom_element *first_body_element(const SCO *sco)
{
    const struct soap_dom_element *body = sco->body_doc;
    if (body && strcmp(local_name(body->name), "Body") != 0 && body->prnt)
        body = body->prnt;
    const struct soap_dom_element *e = body ? body->elts : nullptr;
    while (e && !e->name)
        e = e->next;
    return e;
}

bool sequence_message(const SCO *sco)
{
    const SOAP_ENV__Header *h = sco->soap ? sco->soap->header : nullptr;
    if (h && (h->wsrm__Sequence || h->wsrm__SequenceAcknowledgement || h->wsrm__AckRequested))
        return true;
    if (sco->service_def)
        return false; // a configured operation of that name is an ordinary one
    const struct soap_dom_element *e = first_body_element(sco);
    const char *name = e ? local_name(e->name) : "";
    return strcmp(name, "CreateSequence") == 0 || strcmp(name, "TerminateSequence") == 0;
}

// Fails the request: WHAT is refused (InnerError 1000, catalog 1901).
void refuse(SCO *sco, const char *what)
{
    char text[256];
    if (vnx_cattext(text, sizeof text, VNX_SET_DROSK, 1901, what) < 0)
        snprintf(text, sizeof text, "%s is not available", what);
    SCO_set_error(sco, InnerError, 1000, text, nullptr);
    sco->event = EV_Fail;
}

} // namespace

int WSRM_init(void)
{
    if (!srv_instance || !(srv_instance->reliable_messaging & 1))
        return 0;
    vnx_catlog(VNX_SET_DROSK, 1901, "WS-ReliableMessaging");
    return -1;
}

void WSRM_cleanup(void)
{
}

void WSRM_afterparsebody(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return;
    if (!sequence_message(sco)) {
        sco->event = EV_OK;
        return;
    }
    refuse(sco, "WS-ReliableMessaging");
}

void WSRM_replygot(SCO_Holder *)
{
    // No message in a sequence gets this far: the event stays.
}

void WSRM_vnxfailure(SCO_Holder *)
{
    // No message in a sequence gets this far: nothing is in delivery.
}

void WSRM_packheader(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap)
        return;
    // The header record still holds the request's blocks; the reply of a
    // message outside any sequence starts from an empty one, or the
    // request's addressing would be sent back as the reply's own.
    sco->soap->header = nullptr;
    // A binding with WS-Addressing owes its clients the reply headers
    // (RelatesTo, the reply's Action), which come with WS-Addressing.
    if (isWSARequest(sco) && !sco->error)
        refuse(sco, "WS-Addressing reply headers");
}
