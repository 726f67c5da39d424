/*
 * wstxrest.cpp - the REST transaction participant (see wstxrest.h).
 *
 * Accepts no bearer token (the client gets 401) and refuses every
 * participant callback with 404 (the participant knows no transaction),
 * so no transaction step is ever reported done by a stand-in.
 */
#include "wstxrest.h"

#include "scostore.h"
#include "transport/canned_reply.h"
#include "vnx_ordal.h"

int checkMarvoAuth(SCO_Holder *, const char *)
{
    vnx_userlog("Bearer tokens of REST requests are not accepted in this build");
    return -1;
}

void wstx_rest_callback(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    vnx_userlog("The REST transaction participant is not available in this build");
    if (sco && sco->conn)
        send_http_status(sco->conn, 404);
}
