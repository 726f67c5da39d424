/*
 * credentials.cpp - the credentials of a request (see credentials.h).
 *
 * Reads the HTTP Basic credential, dispatches credentials to the P_AUTHEN
 * implementations with the identity an accepted password gives, and
 * applies the security policy of an operation without policy assertions.
 * The tokens of WS-Security (username tokens, X.509 tokens and signatures,
 * SAML assertions) and policy assertions are refused: a request that
 * carries such tokens, and an operation whose policy has assertions, gets
 * catalog 1901 and a refusal, never let through on the strength of a
 * check that was not made.
 */
#include "credentials.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "droskH.h"

#include "handler.h"
#include "kestin.h"
#include "native_atn.h"
#include "scostore.h"
#include "tembra.h"
#include "transport/http.h"
#include "vnxserver.h"
#include "vnxcntxt.h"
#include "wspi.h"

namespace {

enum { USER_NAME_MAX = 30 };

drosk_credential *new_password_credential(const char *user, const char *password, size_t length)
{
    auto *c = static_cast<drosk_credential *>(WS_malloc_any(sizeof(drosk_credential)));
    if (!c)
        return nullptr;
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->kind = CRED_PASSWORD_TEXT;
    c->user = WS_strdup(user);
    c->password = static_cast<char *>(WS_malloc_any(length + 1));
    if (!c->user || !c->password) {
        drosk_free_credentials(c, 1);
        return nullptr;
    }
    if (length > 0)
        memcpy(c->password, password, length);
    c->password[length] = '\0';
    c->password_length = length;
    return c;
}

/* ---------------------------------------------------------------------
 * The authentication dispatch
 * ------------------------------------------------------------------- */

// The built-in's operations.  The registry keeps an empty table for it
// until plug-ins are loaded through their set-table entries; until then
// its operations come from its own entry point, filled once.
void **native_table()
{
    static void *table[AUTHEN_SLOTS];
    static std::once_flag once;
    std::call_once(once, [] { _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN(table); });
    return table;
}

drosk_authen_fn operation_of(const ws_pi_impl *impl, int slot)
{
    void *fn = impl->ops ? impl->ops[slot] : nullptr;
    if (!fn && impl->name && strcmp(impl->name, "NATIVEATN") == 0)
        fn = native_table()[slot];
    return reinterpret_cast<drosk_authen_fn>(fn);
}

// The slot of credential KIND, or -1 for a kind that is not authenticated.
int slot_of(int kind)
{
    switch (kind) {
    case 0:
    case CRED_PASSWORD_TEXT:
        return AUTHEN_PASSTEXT;
    case CRED_PASSWORD_DIGEST:
        return AUTHEN_PASSDIGEST;
    case CRED_X509:
        return AUTHEN_X509;
    case CRED_JWT:
        return AUTHEN_JWT;
    default:
        return -1;
    }
}

void no_implementation(int slot)
{
    static const int catalog[] = {1222, 1223, 1224};
    if (slot == AUTHEN_JWT)
        vnx_userlog("Security Error: JWT token authentication plugin is not implemented");
    else
        vnx_catlog(VNX_SET_DROSK, catalog[slot]);
}

// The identity of an accepted password goes into the request, so that the
// platform service is called as that user.
void take_identity(SCO *sco, drosk_credential *c)
{
    if (!sco || !c->user || !*c->user)
        return;
    snprintf(sco->user_name, USER_NAME_MAX + 1, "%s", c->user);
    if (c->identity_kind == CRED_IDENTITY_APPKEY) {
        sco->rights = c->appkey;
        sco->user_identified = 1;
        sco->token_kind = CRED_IDENTITY_APPKEY;
    } else if (c->identity_kind == CRED_IDENTITY_TOKEN) {
        long n = 0;
        const char *body = identity_token_body(static_cast<const char *>(c->identity), c->identity_length, &n);
        auto *token = static_cast<sco_token *>(WS_MSessionAllocAny(sco->session, sizeof(sco_token)));
        // The platform's token ends with a byte that is not part of it.
        char *data = body && n > 1 ? static_cast<char *>(WS_MSessionAllocAny(sco->session, (size_t)n)) : nullptr;
        if (token && data) {
            memcpy(data, body, (size_t)n - 1);
            data[n - 1] = '\0';
            token->data = data;
            token->length = (int32_t)(n - 1);
            sco->token = token;
            sco->token_kind = CRED_IDENTITY_TOKEN;
        }
    }
    free(c->identity);
    c->identity = nullptr;
    c->identity_length = 0;
}

int authenticate_one(SCO *sco, const ws_pi_impl *head, drosk_credential *c)
{
    if (c->kind == CRED_SAML) {
        // An assertion that no signature of the request covers proves nothing.
        vnx_catlog(VNX_SET_DROSK, 1225, c->kind);
        return -1;
    }
    int slot = slot_of(c->kind);
    if (slot < 0) {
        vnx_catlog(VNX_SET_DROSK, 1225, c->kind);
        return 0;
    }
    drosk_authen_fn fn = nullptr;
    for (const ws_pi_impl *impl = head; impl && !fn; impl = impl->next)
        fn = operation_of(impl, slot);
    if (!fn) {
        no_implementation(slot);
        return -1;
    }
    int r = fn(sco ? sco->service_name : nullptr, c);
    if (r == 0 && slot == AUTHEN_PASSTEXT)
        take_identity(sco, c);
    return r;
}

/* ---------------------------------------------------------------------
 * WS-Security
 * ------------------------------------------------------------------- */

// Whether a Security block offers anything to authenticate.  A block with
// only a timestamp (or nothing) offers no credential.
bool offers_tokens(const _wsse__Security *b)
{
    return b->UsernameToken || b->UsernameToken2 || b->BinarySecurityToken || b->ds__Signature ||
           b->xenc__EncryptedKey || b->xenc__ReferenceList || b->xenc__EncryptedData || b->saml2__Assertion ||
           b->saml1__Assertion || b->SecurityTokenReference;
}

} // namespace

int drosk_get_http_credentials(SCO_Holder *holder, drosk_credential **list)
{
    if (!list)
        return -1;
    *list = nullptr;
    SCO *sco = holder_get_sco(holder);
    if (!sco || !sco->soap)
        return -1;
    const struct soap *soap = sco->soap;
    if (!soap->userid || !*soap->userid) {
        if (srv_security_level != 0)
            return -1;
        *list = new_password_credential("", "", 0);
        return *list ? 0 : -1;
    }
    HttpMessage *m = http_message_of(holder);
    size_t n = soap->passwd ? strlen(soap->passwd) : 0;
    if (m && soap->passwd && m->password_length >= 0)
        n = (size_t)m->password_length;
    *list = new_password_credential(soap->userid, soap->passwd ? soap->passwd : "", n);
    return *list ? 0 : -1;
}

int drosk_get_wss_credentials(SCO_Holder *holder, drosk_credential **list, int *count, int *found)
{
    if (list)
        *list = nullptr;
    if (count)
        *count = 0;
    if (found)
        *found = 0;
    SCO *sco = holder_get_sco(holder);
    const SOAP_ENV__Header *h = sco && sco->soap ? sco->soap->header : nullptr;
    for (const _wsse__Security *b = h ? h->wsse__Security : nullptr; b; b = b->next) {
        if (offers_tokens(b)) {
            vnx_catlog(VNX_SET_DROSK, 1901, "WS-Security tokens");
            vnx_catlog(VNX_SET_DROSK, 1203, 1);
            return -2;
        }
    }
    return 0;
}

int drosk_check_security_policy(SCO_Holder *holder, int)
{
    SCO *sco = holder_get_sco(holder);
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    if (!op)
        return 0;
    cfg_handle *cfg = cfg_acquire();
    if (!cfg)
        return -1;
    struct Ask {
        int kind;
        const void *object;
    } const asks[] = {{3, op->policy_ref}, {4, op->policy_ref}, {11, op->policy_ref}, {5, op->policy_ref}, {7, op}};
    int result = 0;
    for (const Ask &a : asks) {
        if (a.object && cfg_get_policy(cfg, a.object, a.kind)) {
            vnx_catlog(VNX_SET_DROSK, 1901, "Security policy assertions");
            result = -1;
            break;
        }
    }
    cfg_release(cfg);
    return result;
}

int drosk_authenticate(SCO_Holder *holder, drosk_credential *list, int count)
{
    if (!list)
        return -1;
    if (count < 1)
        return 0;
    ws_pi_interface *iface = ws_pi_find_interface(P_AUTHEN);
    if (!iface) {
        vnx_catlog(VNX_SET_DROSK, 1220);
        return -1;
    }
    ws_pi_impl *head = ws_pi_find_implementation(iface, nullptr);
    if (!head) {
        vnx_catlog(VNX_SET_DROSK, 1221);
        return -1;
    }
    SCO *sco = holder_get_sco(holder);
    int r = 0;
    for (int i = 0; i < count && r == 0; i++)
        r = authenticate_one(sco, head, &list[i]);
    return r;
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
        if (list[i].identity)
            memset(list[i].identity, 0, (size_t)list[i].identity_length);
        free(list[i].identity);
    }
    WS_free(list);
}

const char *identity_token_body(const char *data, long length, long *body_length)
{
    if (body_length)
        *body_length = 0;
    if (!data || length < 2)
        return nullptr;
    const auto first = (unsigned char)data[0];
    long header = 34;
    if (first == 0)
        header = 2;
    else if (first & 3)
        header = 2 + ((first & 4) ? 32 : 0) + (signed char)data[1];
    if (header < 2 || header > length)
        return nullptr;
    if (body_length)
        *body_length = length - header;
    return data + header;
}

void wsse_delete_security(struct soap *soap)
{
    if (!soap || !soap->header)
        return;
    soap->header->wsse__Security = nullptr;
    soap->header->wsse__Security_tail = nullptr;
}
