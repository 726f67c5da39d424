/*
 * wsrm_send.cpp - WS-ReliableMessaging's steps around a send (see
 * wsrm_send.h).
 *
 * Start-up refuses to enable reliable messaging (wsrm.cpp), so no message
 * is ever in flight on a connection: a completed send needs nothing more,
 * a failed one cannot be resent, and a closing connection has nothing to
 * detach.
 */
#include "wsrm_send.h"

#include "FSM.h"
#include "scostore.h"

void WSRM_sendok(SCO_Holder *holder)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = EV_OK;
}

void WSRM_sendfail(SCO_Holder *holder)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = EV_NoRetry;
}

void WSRM_releaseconn(SCO_Holder *)
{
}
