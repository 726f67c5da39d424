/*
 * ctcookie.cpp - the session cookie checks of one request (see
 * ctcookie.h).
 *
 * Application-key cookies (mode 1) are issued and recognised.  The access
 * manager's cookies (mode 2) are not: a logon that switches the store to
 * them gets no cookie (1901, said once) and such a cookie is never taken,
 * so nobody is let in on the strength of one.
 */
#include "ctcookie.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ctstore.h"
#include "scostore.h"
#include "tembra.h"
#include "transport/http.h"
#include "vnxserver.h"

namespace {

enum { USER_MAX = 30 };

// The cookies of REC's list issued for the response carry attributes; the
// request's own cookie (parsed from its header) has none.
bool issued(const cfg_cookie *rec)
{
    return rec && rec->attrs;
}

} // namespace

int ctCookieActive(const char *value)
{
    if (ctGetMode() == CT_MODE_OFF)
        ctStoreInit(nullptr, srv_instance_id);
    const int mode = ctGetMode();
    if (mode == CT_MODE_OFF || !value)
        return 0;
    const int kind = cfg_cookie_kind(value);
    return kind == 1 && mode == CT_MODE_APPKEY ? 1 : 0;
}

int ctCookieNameKind(const cfg_cookie *record)
{
    if (!record || !record->name)
        return 0;
    if (strcmp(record->name, cfg_cookie_name_session()) == 0)
        return 2;
    if (strcmp(record->name, cfg_cookie_name_appkey()) == 0)
        return 1;
    const char *prefix = cfg_cookie_name_prefix();
    return strncmp(record->name, prefix, strlen(prefix)) == 0 ? 2 : 0;
}

int ctCookieNameMatches(const cfg_cookie *record)
{
    const char *prefix = cfg_cookie_name_prefix();
    return record && record->name && strncmp(record->name, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int ctTokenToAppkey(vnx_ctx *, const cfg_cookie *record, int32_t *appkey)
{
    if (!record || !record->value || !appkey || ctGetMode() != CT_MODE_APPKEY)
        return -1;
    return ctTokenTextToAppkey(record->value, appkey);
}

int ctSavePexCookie(vnx_ctx *, SCO *)
{
    return -1;
}

void *ctStoreSearchRequest(vnx_ctx *, SCO *sco, int)
{
    if (!sco || ctGetMode() != CT_MODE_APPKEY || !sco->user_identified)
        return nullptr;
    char user[USER_MAX + 1];
    if (ctStoreFind(sco->rights, user, sizeof user) == 0) {
        memcpy(sco->user_name, user, strlen(user) + 1);
        return sco;
    }
    // A session that has ended gives nothing: no key, no user, no token.
    sco->rights = 0;
    sco->user_identified = 0;
    sco->user_name[0] = '\0';
    sco->token = nullptr;
    sco->token_kind = 0;
    return nullptr;
}

int ctCreateCookie(vnx_ctx *ctx, SCO *sco)
{
    const int mode = ctGetMode();
    if (!sco || mode == CT_MODE_OFF)
        return -1;
    if (mode == CT_MODE_PEX) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            vnx_catlog(VNX_SET_DROSK, 1901, "Access-manager session cookies");
        return -1;
    }
    if (!sco->user_identified || !sco->user_name[0])
        return -1;
    cfg_cookie *rec = cfg_cookie_new();
    char *token = nullptr;
    if (!rec || ctCreateAppkey(ctx, sco->rights, &token) != 0) {
        cfg_cookie_free(rec);
        return -1;
    }
    rec->name = strdup(cfg_cookie_get_name());
    rec->value = token;
    rec->value_length = CT_TOKEN_TEXT;
    cfg_cookie_attr *attrs[3] = {cfg_cookie_attr_new(CFG_COOKIE_MAX_AGE, ctMaxAge(), 9),
                                 cfg_cookie_attr_new(CFG_COOKIE_HTTP_ONLY, 0, 1),
                                 sco->endpoint && static_cast<const cfg_endpoint *>(sco->endpoint)->tls
                                     ? cfg_cookie_attr_new(CFG_COOKIE_SECURE, 0, 1)
                                     : nullptr};
    for (cfg_cookie_attr *a : attrs)
        cfg_cookie_add_attr(rec, a);
    if (!rec->name || !attrs[0] || !attrs[1]) {
        vnx_catlog(VNX_SET_DROSK, 1809, "ctCreateAppkeyCookie", "2");
        cfg_cookie_free(rec);
        return -1;
    }
    cfg_cookie_free(static_cast<cfg_cookie *>(sco->cookie));
    sco->cookie = rec;
    return 0;
}

int ctSetResponseCookies(vnx_ctx *, SCO *sco)
{
    if (!sco)
        return -1;
    for (const cfg_cookie *c = static_cast<const cfg_cookie *>(sco->cookie); c; c = c->next) {
        if (!issued(c))
            continue;
        char *text = nullptr;
        if (cfg_cookie_format(c, &text) < 0)
            return -1;
        http_add_reply_header(sco, "Set-Cookie", text);
        free(text);
    }
    return 0;
}

int ctStoreLock(vnx_ctx *, const char *)
{
    return ctGetMode() == CT_MODE_APPKEY ? 0 : -1;
}

int ctStoreUnlock(vnx_ctx *)
{
    return 0;
}

int ctStoreCreateAndAddEntry(vnx_ctx *, SCO *sco, int)
{
    const auto *rec = sco ? static_cast<const cfg_cookie *>(sco->cookie) : nullptr;
    if (!issued(rec) || !sco->user_identified)
        return -1;
    return ctStoreAdd(sco->rights, sco->user_name);
}
