/*
 * credentials.cpp - the credentials of a request (see credentials.h).
 *
 * Built: the HTTP Basic credential.  Not built yet: authentication itself
 * (the authentication plug-in's operations).  Every credential is
 * refused, so a request that needs authentication is answered 401 and
 * never let through by a stand-in.
 */
#include "credentials.h"

#include <cstring>

#include "stdsoap2.h"

#include "handler.h"
#include "kestin.h"
#include "scostore.h"
#include "transport/http.h"

int drosk_get_http_credentials(SCO_Holder *holder, drosk_credential **list)
{
    if (!list)
        return -1;
    *list = nullptr;
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap || !sco->soap->userid || !*sco->soap->userid)
        return -1;
    auto *c = static_cast<drosk_credential *>(WS_malloc_any(sizeof(drosk_credential)));
    if (!c)
        return -1;
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->kind = CRED_PASSWORD_TEXT;
    c->user = WS_strdup(sco->soap->userid);
    HttpMessage *m = http_message_of(holder);
    size_t n = m ? (size_t)m->password_length : (sco->soap->passwd ? strlen(sco->soap->passwd) : 0);
    c->password = static_cast<char *>(WS_malloc_any(n + 1));
    if (!c->user || !c->password) {
        drosk_free_credentials(c, 1);
        return -1;
    }
    if (n > 0 && sco->soap->passwd)
        memcpy(c->password, sco->soap->passwd, n);
    c->password[n] = '\0';
    c->password_length = n;
    *list = c;
    return 0;
}

int drosk_authenticate(SCO_Holder *, drosk_credential *, int)
{
    vnx_userlog("Authentication of request credentials is not available in this build");
    return -1;
}

void drosk_free_credentials(drosk_credential *list, int count)
{
    if (!list)
        return;
    for (int i = 0; i < count; i++) {
        WS_free(list[i].user);
        if (list[i].password)
            memset(list[i].password, 0, list[i].password_length);
        WS_free(list[i].password);
    }
    WS_free(list);
}
