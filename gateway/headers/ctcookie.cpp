/*
 * ctcookie.cpp - the session cookie checks of one request (see
 * ctcookie.h).
 *
 * A session cookie lets a request in only when the store knows its
 * session: an application-key cookie (mode 1) that checks, or an
 * access-manager cookie (mode 2) whose token a logon of this process gave.
 * A cookie of the access manager's own names, which the store does not
 * keep, is taken only where the platform asks the access manager who its
 * token belongs to.  Cookie values are the cookie's own copies, never the
 * request's token record: each is freed once, by its owner.
 */
#include "ctcookie.h"

#include <cstdlib>
#include <cstring>

#include "ctstore.h"
#include "kestin.h"
#include "scostore.h"
#include "tembra.h"
#include "transport/http.h"
#include "vnx_sec.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

namespace {

enum { USER_MAX = 30 };

// The cookies of REC's list issued for the response carry attributes; the
// request's own cookie (parsed from its header) has none.
bool issued(const cfg_cookie *rec)
{
    return rec && rec->attrs;
}

// Takes back whatever identity a cookie that names no session gave.
void forget_identity(SCO *sco)
{
    sco->rights = 0;
    sco->user_identified = 0;
    sco->user_name[0] = '\0';
    sco->token = nullptr;
    sco->token_kind = 0;
}

// Makes the session cookie of VALUE (N bytes, handed to the cookie) the
// request's cookie.  0 / -1 (VALUE freed).
int issue(SCO *sco, char *value, long n, const char *op)
{
    cfg_cookie *rec = cfg_cookie_new();
    if (!rec) {
        vnx_catlog(VNX_SET_DROSK, 1809, op, "1");
        free(value);
        return -1;
    }
    rec->name = strdup(cfg_cookie_get_name());
    rec->value = value;
    rec->value_length = (int32_t)n;
    cfg_cookie_attr *attrs[3] = {cfg_cookie_attr_new(CFG_COOKIE_MAX_AGE, ctMaxAge(), 9),
                                 cfg_cookie_attr_new(CFG_COOKIE_HTTP_ONLY, 0, 1),
                                 sco->endpoint && static_cast<const cfg_endpoint *>(sco->endpoint)->tls
                                     ? cfg_cookie_attr_new(CFG_COOKIE_SECURE, 0, 1)
                                     : nullptr};
    for (cfg_cookie_attr *a : attrs)
        cfg_cookie_add_attr(rec, a);
    if (!rec->name || !attrs[0] || !attrs[1]) {
        vnx_catlog(VNX_SET_DROSK, 1809, op, "2");
        cfg_cookie_free(rec);
        return -1;
    }
    cfg_cookie_free(static_cast<cfg_cookie *>(sco->cookie));
    sco->cookie = rec;
    return 0;
}

int create_appkey_cookie(vnx_ctx *ctx, SCO *sco)
{
    if (!sco->user_identified || !sco->user_name[0])
        return -1;
    char *token = nullptr;
    if (ctCreateAppkey(ctx, sco->rights, &token) != 0)
        return -1;
    return issue(sco, token, CT_TOKEN_TEXT, "ctCreateAppkeyCookie");
}

int create_pex_cookie(SCO *sco)
{
    const auto *tk = static_cast<const sco_token *>(sco->token);
    if (sco->token_kind != 2 || !tk || !tk->data || tk->length <= 0)
        return -1;
    char *value = static_cast<char *>(malloc((size_t)tk->length + 1));
    if (!value) {
        vnx_catlog(VNX_SET_DROSK, 1809, "ctCreatePexCookie", "1");
        return -1;
    }
    memcpy(value, tk->data, (size_t)tk->length);
    value[tk->length] = '\0';
    return issue(sco, value, tk->length, "ctCreatePexCookie");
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
    return (kind == 1 && mode == CT_MODE_APPKEY) || ((kind == 2 || kind == 3) && mode == CT_MODE_PEX) ? 1 : 0;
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

int ctSavePexCookie(vnx_ctx *, SCO *sco)
{
    const auto *rec = sco ? static_cast<const cfg_cookie *>(sco->cookie) : nullptr;
    if (!rec || !rec->value || rec->value_length <= 0 || ctGetMode() != CT_MODE_PEX)
        return -1;
    // Nobody vouches for a token of the access manager's own cookies here
    // unless the platform resolves such tokens to their users itself.
    if (ctCookieNameMatches(rec) && !platform_checks_tokens())
        return -1;
    auto *tk = static_cast<sco_token *>(WS_MSessionAllocAny(sco->session, sizeof(sco_token)));
    char *data = static_cast<char *>(WS_MSessionAllocAny(sco->session, (size_t)rec->value_length + 2));
    if (!tk || !data)
        return -1;
    memcpy(data, rec->value, (size_t)rec->value_length);
    data[rec->value_length] = '\0';
    data[rec->value_length + 1] = '\0';
    tk->data = data;
    tk->length = rec->value_length;
    sco->token = tk;
    return 0;
}

void *ctStoreSearchRequest(vnx_ctx *, SCO *sco, int)
{
    if (!sco)
        return nullptr;
    const int mode = ctGetMode();
    const auto *rec = static_cast<const cfg_cookie *>(sco->cookie);
    char user[USER_MAX + 1];
    const bool found =
        (mode == CT_MODE_APPKEY && sco->user_identified && ctStoreFind(sco->rights, user, sizeof user) == 0) ||
        (mode == CT_MODE_PEX && rec && rec->value &&
         ctStoreFindToken(rec->value, rec->value_length, user, sizeof user) == 0);
    if (found) {
        memcpy(sco->user_name, user, strlen(user) + 1);
        return sco;
    }
    // A session that has ended gives nothing: no key, no user, no token.
    forget_identity(sco);
    return nullptr;
}

int ctCreateCookie(vnx_ctx *ctx, SCO *sco)
{
    const int mode = ctGetMode();
    if (!sco || mode == CT_MODE_OFF)
        return -1;
    return mode == CT_MODE_PEX ? create_pex_cookie(sco) : create_appkey_cookie(ctx, sco);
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
    return ctGetMode() != CT_MODE_OFF ? 0 : -1;
}

int ctStoreUnlock(vnx_ctx *)
{
    return 0;
}

int ctStoreCreateAndAddEntry(vnx_ctx *, SCO *sco, int)
{
    const auto *rec = sco ? static_cast<const cfg_cookie *>(sco->cookie) : nullptr;
    if (!issued(rec))
        return -1;
    // The cookie's kind, not the mode, which a logon may switch meanwhile.
    if (ctCookieNameKind(rec) == 2)
        return ctStoreAddToken(rec->value, rec->value_length, sco->user_name);
    return sco->user_identified ? ctStoreAdd(sco->rights, sco->user_name) : -1;
}
