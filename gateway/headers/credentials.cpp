/*
 * credentials.cpp - the credentials of a request (see credentials.h).
 *
 * Gathers the username tokens of a request's wsse:Security header (text
 * and digest), checks its timestamp and refuses a replayed nonce, reads
 * the HTTP Basic credential, reads the XML signature of the header with
 * its X.509 token (wsse_sig.h), checks the security policy of the
 * operation and dispatches credentials to the P_AUTHEN implementations
 * with the identity an accepted password gives.  A SAML assertion is an
 * identity only once its issuer's signature verified with a trusted
 * identity provider's key; the dispatch refuses any other.
 * Encrypted parts are refused (catalog 1901 and 1203): a request that
 * carries them is never let through on the strength of a check that was
 * not made.
 */
#include "credentials.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "droskH.h"

#include "credmap.h"
#include "handler.h"
#include "kestin.h"
#include "native_atn.h"
#include "scostore.h"
#include "soapheader.h"
#include "tembra.h"
#include "transport/http.h"
#include "vnxserver.h"
#include "vnxcntxt.h"
#include "wspi.h"
#include "wsse_sig.h"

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

// The empty credential of a request without an HTTP user, one a worker:
// it is made and freed again within one step, so the worker's own room
// serves every such request without an allocation.  A second one while
// the first is out (never on the request road) comes from the heap.
struct AnonymousSlot {
    drosk_credential credential;
    char empty[2];
    bool out;
};
thread_local AnonymousSlot anonymous_slot;

drosk_credential *anonymous_credential()
{
    AnonymousSlot &s = anonymous_slot;
    if (s.out)
        return new_password_credential("", "", 0);
    memset(static_cast<void *>(&s.credential), 0, sizeof s.credential);
    s.empty[0] = s.empty[1] = '\0';
    s.credential.kind = CRED_PASSWORD_TEXT;
    s.credential.user = &s.empty[0];
    s.credential.password = &s.empty[1];
    s.out = true;
    return &s.credential;
}

// Frees what a plug-in left in the worker's empty credential and gives it back.
void give_back_anonymous(drosk_credential *c)
{
    if (c->user != &anonymous_slot.empty[0])
        WS_free(c->user);
    if (c->password != &anonymous_slot.empty[1]) {
        if (c->password)
            memset(c->password, 0, c->password_length);
        WS_free(c->password);
    }
    if (c->identity)
        memset(c->identity, 0, (size_t)c->identity_length);
    free(c->identity);
    c->identity = nullptr;
    anonymous_slot.out = false;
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
        // Only an assertion whose issuer's signature verified names anyone.
        const auto *a = static_cast<const wsse_assertion *>(c->data);
        if (a && a->verified)
            return 0;
        vnx_catlog(VNX_SET_DROSK, 1225, c->kind);
        return -1;
    }
    // A name the request's field cannot hold whole is refused: cut, it
    // could be another user's.
    if (c->user && strlen(c->user) > USER_NAME_MAX)
        return -1;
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
    if (r == 0 && (slot == AUTHEN_PASSTEXT || slot == AUTHEN_PASSDIGEST))
        take_identity(sco, c);
    return r;
}

/* ---------------------------------------------------------------------
 * WS-Security
 * ------------------------------------------------------------------- */

const char kDigestType[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

// Where the header failed (catalog 1203).
enum {
    AT_SAML_STORE = 10,
    AT_SAML_ISSUER = 20,
    AT_SAML_METHOD = 50,
    AT_SAML_TIME = 55,
    AT_TIMESTAMP = 60,
    AT_EXPIRED = 62,
    AT_FUTURE = 64,
    AT_DIGEST_MEMORY = 100,
    AT_TEXT_MEMORY = 110,
    AT_BASIC_USER = 120,
    AT_BASIC_PASSWORD = 125,
    AT_REPLAY = 130,
    AT_STALE = 135,
    AT_SIGNATURE = 201,
    AT_LIST_MEMORY = 300
};

int refuse(int at, int result = -2)
{
    vnx_catlog(VNX_SET_DROSK, 1203, at);
    return result;
}

// Nonces seen within the replay window, by user and nonce.  A message whose
// nonce is in it was sent before; once the window has passed, its Created
// time refuses it instead.
class NonceCache {
public:
    // true when KEY is new (and is now remembered until NOW + WINDOW).
    bool admit(const std::string &key, time_t now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen_.size() >= kMaxNonces)
            purge(now);
        auto it = seen_.find(key);
        if (it != seen_.end() && it->second >= now)
            return false;
        if (seen_.size() >= kMaxNonces)
            return false; // flooded: refuse rather than forget a nonce early
        seen_[key] = now + 2 * kWssClockSkew;
        return true;
    }

private:
    static constexpr size_t kMaxNonces = 100000;
    void purge(time_t now)
    {
        for (auto it = seen_.begin(); it != seen_.end();)
            it = it->second < now ? seen_.erase(it) : std::next(it);
    }
    std::mutex mutex_;
    std::unordered_map<std::string, time_t> seen_;
};

NonceCache &nonces()
{
    static NonceCache cache;
    return cache;
}

// 0 when TEXT is an xsd:dateTime, with the time in *T.
int parse_time(struct soap *soap, const char *text, time_t *t)
{
    if (!text)
        return -1;
    // The engine's converter answers with the context's error once one is
    // set; the message was read, so no error of the read is lost here.
    const int error = soap->error;
    soap->error = SOAP_OK;
    const int r = soap_s2dateTime(soap, text, t);
    soap->error = error;
    return r == SOAP_OK ? 0 : -1;
}

// The message's timestamp: created no later than the clock allows, not yet
// expired.  0, or the failure location.
int check_timestamp(struct soap *soap, const _wsu__Timestamp *ts, time_t now)
{
    if (!ts)
        return 0;
    time_t created = 0, expires = 0;
    if (ts->Created && parse_time(soap, ts->Created, &created) != 0)
        return AT_TIMESTAMP;
    if (ts->Expires && parse_time(soap, ts->Expires, &expires) != 0)
        return AT_TIMESTAMP;
    if (ts->Created && created > now + kWssClockSkew)
        return AT_FUTURE;
    if (ts->Expires && expires + kWssClockSkew < now)
        return AT_EXPIRED;
    return 0;
}

// A token's nonce and creation time: fresh, and the nonce never seen
// before for that user.  0, or the failure location.
int check_fresh(struct soap *soap, const _wsse__UsernameToken *t, time_t now)
{
    if (t->wsu__Created) {
        time_t created = 0;
        if (parse_time(soap, t->wsu__Created, &created) != 0)
            return AT_TIMESTAMP;
        if (created > now + kWssClockSkew)
            return AT_FUTURE;
        if (created + kWssClockSkew < now)
            return AT_STALE;
    }
    if (t->Nonce && t->Nonce->__item && *t->Nonce->__item) {
        // Without a creation time the nonce alone cannot age out.
        if (!t->wsu__Created)
            return AT_STALE;
        std::string key = std::string(t->Username ? t->Username : "") + '\n' + t->Nonce->__item;
        if (!nonces().admit(key, now))
            return AT_REPLAY;
    }
    return 0;
}

bool equal_bytes(const char *a, size_t an, const char *b, size_t bn)
{
    if (an != bn)
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < an; i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

// Encrypted parts, and a token reference outside a signature: not read
// here, so such a header is refused whole.
bool offers_signature(const _wsse__Security *b)
{
    return b->xenc__EncryptedKey || b->xenc__ReferenceList || b->xenc__EncryptedData || b->SecurityTokenReference;
}

drosk_digest_credential *new_digest(const _wsse__UsernameToken *t)
{
    auto *d = static_cast<drosk_digest_credential *>(WS_malloc_any(sizeof(drosk_digest_credential)));
    if (!d)
        return nullptr;
    d->digest = t->Password->__item;
    d->digest_length = (int32_t)strlen(d->digest);
    d->nonce = t->Nonce->__item;
    d->nonce_length = (int32_t)strlen(d->nonce);
    d->created = t->wsu__Created;
    d->created_length = (int32_t)strlen(d->created);
    return d;
}

// The entries gathered so far, freed unless handed over.
struct Gathered {
    drosk_credential *text = nullptr;
    drosk_credential digest{};
    bool has_digest = false;
    std::unique_ptr<wsse_assertion> saml;
    ~Gathered()
    {
        drosk_free_credentials(text, text ? 1 : 0);
        WS_free(digest.data);
        WS_free(digest.user);
    }
};

// The SAML assertion of the message: refused (its location) unless its
// sender confirms it, its issuer is in the SAML key store and the time is
// within its conditions; verified when the signature its issuer enveloped
// in it verifies with a trusted identity provider's key.  An assertion
// that is not verified is entered all the same, as one that proves
// nothing.
int read_assertion(struct soap *soap, const SCO *sco, time_t now, wsse_assertion *a)
{
    if (!sco->signed_input)
        return 0;
    if (int at = wsse_read_assertion(sco->signed_input, sco->signed_input_length, a)) {
        if (at == 40 || at == 45)
            vnx_catlog(VNX_SET_DROSK, at == 40 ? 1500 : 1501);
        return at;
    }
    if (a->method.find("sender-vouches") == std::string::npos) {
        vnx_catlog(VNX_SET_DROSK, 1505, a->method.empty() ? "null" : a->method.c_str());
        return AT_SAML_METHOD;
    }
    void *store = cfg_saml_open_store(vnx_thread_ctx());
    if (!store) {
        vnx_catlog(VNX_SET_DROSK, 1502);
        return AT_SAML_STORE;
    }
    if (!cfg_saml_find_issuer(vnx_thread_ctx(), store, a->issuer.c_str(), 0)) {
        vnx_catlog(VNX_SET_DROSK, 1503, a->issuer.c_str());
        return AT_SAML_ISSUER;
    }
    time_t t = 0;
    if ((!a->not_before.empty() && (parse_time(soap, a->not_before.c_str(), &t) != 0 || t > now + kWssClockSkew)) ||
        (!a->not_on_or_after.empty() &&
         (parse_time(soap, a->not_on_or_after.c_str(), &t) != 0 || t + kWssClockSkew <= now))) {
        vnx_catlog(VNX_SET_DROSK, 1506);
        return AT_SAML_TIME;
    }
    a->verified = a->signed_ok && auth_native_verify_idp_signature(&a->signature) == 0;
    return 0;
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
        *list = anonymous_credential();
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
    struct soap *soap = sco ? sco->soap : nullptr;
    const _wsse__Security *b = soap && soap->header ? soap->header->wsse__Security : nullptr;
    if (!b || !list || !count || !found)
        return 0;
    wsse_signed_message *signed_message = nullptr;
    if (b->ds__Signature || b->BinarySecurityToken) {
        // Encrypted parts are not read: a message that has them is refused.
        if (b->xenc__EncryptedKey || b->xenc__ReferenceList || b->xenc__EncryptedData || !sco->signed_input) {
            vnx_catlog(VNX_SET_DROSK, 1901, "Encrypted WS-Security parts");
            return refuse(AT_SIGNATURE);
        }
        auto m = std::make_unique<wsse_signed_message>();
        if (int at = wsse_read_signature(sco->signed_input, sco->signed_input_length, m.get()))
            return refuse(at);
        signed_message = m.release();
    } else if (offers_signature(b)) {
        vnx_catlog(VNX_SET_DROSK, 1901, "Encrypted WS-Security parts");
        return refuse(AT_SIGNATURE);
    }
    std::unique_ptr<wsse_signed_message> signed_guard(signed_message);
    const time_t now = time(nullptr);
    if (int at = check_timestamp(soap, b->wsu__Timestamp, now))
        return refuse(at);
    int flags = 0;
    Gathered g;
    if (b->saml2__Assertion || b->saml1__Assertion) {
        flags |= CRED_FOUND_SAML;
        g.saml = std::make_unique<wsse_assertion>();
        if (int at = read_assertion(soap, sco, now, g.saml.get()))
            return refuse(at);
        // Verified, it names the caller of a signed message.
        if (signed_message && g.saml->verified) {
            signed_message->subject = g.saml->subject;
            g.saml.reset();
        }
    }
    const _wsse__UsernameToken *t = b->UsernameToken;
    if (t && t->Password && t->Password->__item) {
        if (t->Password->Type && strcmp(t->Password->Type, kDigestType) == 0) {
            if (t->Nonce && t->Nonce->__item && t->wsu__Created && *t->Password->__item) {
                if (int at = check_fresh(soap, t, now))
                    return refuse(at);
                g.digest.kind = CRED_PASSWORD_DIGEST;
                g.digest.user = WS_strdup(t->Username ? t->Username : "");
                g.digest.data = new_digest(t);
                if (!g.digest.user || !g.digest.data)
                    return refuse(AT_DIGEST_MEMORY);
                g.has_digest = true;
                flags |= CRED_FOUND_DIGEST;
            }
        } else {
            if (int at = check_fresh(soap, t, now))
                return refuse(at);
            const char *user = t->Username ? t->Username : "";
            const char *password = t->Password->__item;
            const size_t length = strlen(password);
            if (soap->userid && *soap->userid) {
                const char *basic = soap->passwd ? soap->passwd : "";
                HttpMessage *m = http_message_of(holder);
                size_t bn = m && soap->passwd && m->password_length >= 0 ? (size_t)m->password_length : strlen(basic);
                if (strcmp(user, soap->userid) != 0)
                    return refuse(AT_BASIC_USER, -3);
                if (!equal_bytes(password, length, basic, bn))
                    return refuse(AT_BASIC_PASSWORD, -3);
            }
            g.text = new_password_credential(user, password, length);
            if (!g.text)
                return refuse(AT_TEXT_MEMORY);
            flags |= CRED_FOUND_TEXT;
        }
    }
    if (signed_message)
        flags |= CRED_FOUND_X509 | CRED_FOUND_SIGNED;
    const int n = (g.text ? 1 : 0) + (g.has_digest ? 1 : 0) + (signed_message ? 1 : 0) + (g.saml ? 1 : 0);
    if (n == 0) {
        *found = flags;
        return 0;
    }
    auto *out = static_cast<drosk_credential *>(WS_malloc_any(sizeof(drosk_credential) * (size_t)n));
    if (!out)
        return refuse(AT_LIST_MEMORY);
    memset(static_cast<void *>(out), 0, sizeof(drosk_credential) * (size_t)n);
    int i = 0;
    if (g.text) {
        out[i++] = *g.text;
        WS_free(g.text);
        g.text = nullptr;
    }
    if (g.has_digest) {
        out[i++] = g.digest;
        g.digest = drosk_credential{};
    }
    if (signed_message) {
        out[i].kind = CRED_X509;
        out[i++].data = signed_guard.release();
    }
    if (g.saml) {
        out[i].kind = CRED_SAML;
        out[i++].data = g.saml.release();
    }
    *list = out;
    *count = n;
    *found = flags;
    return 0;
}

namespace {

// 0 when the policy's demand on one token is met by FOUND (the flags that
// token may set), else the violation.
int token_inclusion(const cfg_pol_inclusion *inc, int found, int flags, int missing, int forbidden)
{
    if (!inc)
        return 0;
    if ((inc->value == CFG_INCLUDE_ALWAYS || inc->value == CFG_INCLUDE_TO_RECIPIENT) && !(found & flags))
        return missing;
    if (inc->value == CFG_INCLUDE_NEVER && (found & flags))
        return forbidden;
    return 0;
}

int policy_violation(cfg_handle *cfg, const cfg_operation *op, int found)
{
    const void *ref = op->policy_ref;
    if (!ref)
        return 0;
    if (const auto *t = static_cast<const cfg_pol_tokens *>(cfg_get_policy(cfg, ref, 3))) {
        if (t->username && t->username->password_type == 0 && !(found & CRED_FOUND_TEXT))
            return 1207;
        if (t->username && t->username->password_type == 1 && !(found & CRED_FOUND_DIGEST))
            return 1208;
        if (t->x509 && !(found & CRED_FOUND_X509))
            return 1209;
    }
    if (const auto *p = static_cast<const cfg_pol_protection *>(cfg_get_policy(cfg, ref, 4)))
        if (p->signature && !(found & CRED_FOUND_SIGNED))
            return 1210;
    if (const auto *inc = static_cast<const cfg_pol_tokens_inclusion *>(cfg_get_policy(cfg, ref, 11))) {
        if (int v = token_inclusion(inc->username, found, CRED_FOUND_TEXT | CRED_FOUND_DIGEST, 1207, 1205))
            return v;
        if (int v = token_inclusion(inc->x509, found, CRED_FOUND_X509, 1209, 1206))
            return v;
    }
    return 0;
}

} // namespace

int drosk_check_security_policy(SCO_Holder *holder, int found)
{
    SCO *sco = holder_get_sco(holder);
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    if (!op)
        return 0;
    // The policy is one of the configuration the operation was found in:
    // the request's own handle.  One taken now may be a newer one, after a
    // reload, which knows none of the old policies and so demands nothing.
    auto *own = static_cast<cfg_handle *>(sco->cfg_handle);
    cfg_handle *cfg = own ? own : cfg_acquire();
    if (!cfg)
        return -1;
    int violation = policy_violation(cfg, op, found);
    if (!own)
        cfg_release(cfg);
    if (violation)
        vnx_catlog(VNX_SET_DROSK, violation);
    return violation;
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

int drosk_map_token_user(SCO *sco, const drosk_credential *c, int saml)
{
    const auto *m = c && c->kind == CRED_X509 ? static_cast<const wsse_signed_message *>(c->data) : nullptr;
    const auto *a = c && c->kind == CRED_SAML ? static_cast<const wsse_assertion *>(c->data) : nullptr;
    if (!sco || (!m && !(a && a->verified && saml)))
        return -1;
    if (saml) {
        const std::string &subject = m ? m->subject : a->subject;
        if (subject.empty() || subject.size() > USER_NAME_MAX || subject.find('\0') != std::string::npos)
            return -1;
        memcpy(sco->user_name, subject.c_str(), subject.size() + 1);
        return 0;
    }
    return drosk_credmapvnx_x509(sco, m->certificate_b64.data(), m->certificate_b64.size(), 0);
}

void drosk_free_credentials(drosk_credential *list, int count)
{
    if (!list)
        return;
    if (list == &anonymous_slot.credential) {
        give_back_anonymous(list);
        return;
    }
    for (int i = 0; i < count; i++) {
        WS_free(list[i].user);
        if (list[i].password)
            memset(list[i].password, 0, list[i].password_length);
        WS_free(list[i].password);
        if (list[i].identity)
            memset(list[i].identity, 0, (size_t)list[i].identity_length);
        free(list[i].identity);
        if (list[i].kind == CRED_PASSWORD_DIGEST)
            WS_free(list[i].data);
        if (list[i].kind == CRED_X509)
            delete static_cast<wsse_signed_message *>(list[i].data);
        if (list[i].kind == CRED_SAML)
            delete static_cast<wsse_assertion *>(list[i].data);
        if (list[i].kind == CRED_JWT && list[i].data) {
            WS_free(static_cast<drosk_jwt_credential *>(list[i].data)->token);
            WS_free(list[i].data);
        }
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

int wsse_add_reply_timestamp(struct soap *soap, int lifetime)
{
    SOAP_ENV__Header *h = soap ? drosk_soap_header(soap) : nullptr;
    _wsse__Security *b = h ? soap_new__wsse__Security(soap) : nullptr;
    _wsu__Timestamp *t = b ? soap_new__wsu__Timestamp(soap) : nullptr;
    if (!t)
        return -1;
    const time_t now = time(nullptr);
    t->Created = soap_strdup(soap, soap_dateTime2s(soap, now));
    t->Expires = soap_strdup(soap, soap_dateTime2s(soap, now + lifetime));
    if (!t->Created || !t->Expires)
        return -1;
    b->wsu__Timestamp = t;
    drosk_wsse_append_security(h, b);
    return 0;
}

void wsse_delete_security(struct soap *soap)
{
    if (!soap || !soap->header)
        return;
    soap->header->wsse__Security = nullptr;
    soap->header->wsse__Security_tail = nullptr;
}

namespace {

const char kUtilityNs[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char kSecextNs[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

char *copy_text(const std::string &text)
{
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out)
        memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const _wsse__Security *first_block(struct soap *soap)
{
    return soap && soap->header ? soap->header->wsse__Security : nullptr;
}

} // namespace

char *wsse_timestamp_fragment(struct soap *soap)
{
    const _wsse__Security *b = first_block(soap);
    const _wsu__Timestamp *t = b ? b->wsu__Timestamp : nullptr;
    if (!t)
        return nullptr;
    return copy_text(std::string("<wsu:Timestamp xmlns:wsu=\"") + kUtilityNs + "\" wsu:Id=\"" +
                     (t->wsu__Id ? t->wsu__Id : "") + "\"><wsu:Created>" + (t->Created ? t->Created : "") +
                     "</wsu:Created><wsu:Expires>" + (t->Expires ? t->Expires : "") +
                     "</wsu:Expires></wsu:Timestamp>");
}

char *wsse_bst_fragment(struct soap *soap)
{
    const _wsse__Security *b = first_block(soap);
    const _wsse__BinarySecurityToken *t = b ? b->BinarySecurityToken : nullptr;
    if (!t)
        return nullptr;
    return copy_text(std::string("<wsse:BinarySecurityToken xmlns:wsse=\"") + kSecextNs + "\" xmlns:wsu=\"" +
                     kUtilityNs +
                     "\" EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                     "oasis-200401-wss-soap-message-security-1.0#Base64Binary\" ValueType=\"http://"
                     "docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3\" wsu:Id=\"" +
                     (t->wsu__Id ? t->wsu__Id : "") + "\">" + (t->__item ? t->__item : "") +
                     "</wsse:BinarySecurityToken>");
}
