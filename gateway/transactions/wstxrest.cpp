/*
 * wstxrest.cpp - the REST transaction participant (see wstxrest.h).
 *
 * Authenticates JWT bearer tokens of REST requests through the active
 * authentication plug-in and maps them to platform users; refuses every
 * participant callback with 404 (the participant knows no transaction),
 * so no transaction step is ever reported done by a stand-in.
 */
#include "wstxrest.h"

#include <cstring>

#include "drosktrace.h"
#include "headers/credentials.h"
#include "headers/credmap.h"
#include "kestin.h"
#include "scostore.h"
#include "transport/canned_reply.h"
#include "vnx_ordal.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

int checkMarvoAuth(SCO_Holder *holder, const char *token)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !token)
        return -1;
    auto *jwt = static_cast<drosk_jwt_credential *>(WS_malloc_any(sizeof(drosk_jwt_credential)));
    if (!jwt) {
        vnx_userlog("calloc error");
        return -1;
    }
    jwt->token = WS_strdup(token);
    if (!jwt->token) {
        WS_free(jwt);
        vnx_userlog("strdup error");
        return -1;
    }
    auto *list = static_cast<drosk_credential *>(WS_malloc_any(sizeof(drosk_credential)));
    if (!list) {
        WS_free(jwt->token);
        WS_free(jwt);
        vnx_userlog("malloc error");
        return -1;
    }
    memset(static_cast<void *>(list), 0, sizeof *list);
    list->kind = CRED_JWT;
    list->data = jwt;
    const int r = drosk_authenticate(holder, list, 1);
    drosk_free_credentials(list, 1);
    if (r != 0) {
        drosk_trace(200, "drosk_authenticate return error");
        return -1;
    }
    if (!(security_level() & 0xE)) {
        // Not mapped to a user, the caller is nobody the platform, which
        // calls services only as authenticated users, can call as.
        if (srv_security_level != 2)
            return 0;
        vnx_catlog(VNX_SET_DROSK, 1202);
        return -1;
    }
    if (drosk_credmapvnx_jwt(sco, token) != 0) {
        drosk_trace(200, "drosk_credmapvnx_jwt return error");
        return -1;
    }
    const long rights = user_rights(sco->user_name);
    if (rights == -1) {
        drosk_trace(200, "vnx_getappkey return error");
        return -1;
    }
    sco->rights = (int32_t)rights;
    sco->user_identified = 1;
    return 0;
}

void wstx_rest_callback(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    vnx_userlog("The REST transaction participant is not available in this build");
    if (sco && sco->conn)
        send_http_status(sco->conn, 404);
}
