/*
 * credmap.cpp - credential mapping (see credmap.h).
 */
#include "credmap.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "credentials.h"
#include "reply.h"
#include "native_atn.h"
#include "scostore.h"
#include "vnx_ordal.h"
#include "wspi.h"

namespace {

// Turns a credential that has already been authenticated into a platform user name, or a platform
// client into the HTTP Basic credentials of an outbound call. The drosk_credmap entry points ask
// find_operation for the first registered implementation with the wanted slot and call it; the
// built-in one supplies certificate and JWT mappings. Both user mappings write to a local buffer
// first, so the request's user name changes only after success. The one piece of state kept here
// is the built-in table, filled once on first use.
const char kNoUser[] = "Couldn't map JWT to Varnex user, ";

void **native_table()
{
    // Workers may get here at the same time, so call_once makes sure that none reads the table
    // half filled.
    static void *table[CREDMAP_SLOTS];
    static std::once_flag once;
    std::call_once(once, [] { _ws_pi_set_vtbl_P_CREDENMAP_NATIVEIMPL(table); });
    return table;
}

// The first implementation from the head whose table has SLOT.
void *find_operation(int slot)
{
    ws_pi_interface *iface = ws_pi_find_interface(P_CREDENMAP);
    ws_pi_impl *head = iface ? ws_pi_find_implementation(iface, nullptr) : nullptr;
    for (const ws_pi_impl *impl = head; impl; impl = impl->next) {
        void *fn = impl->ops ? impl->ops[slot] : nullptr;
        // A registered NATIVEIMPL entry without its own function falls back to the built-in table
        // at its place in the list, so an implementation ahead of it still wins. SLOT must be
        // below CREDMAP_SLOTS, as it is not checked here.
        if (!fn && impl->name && strcmp(impl->name, "NATIVEIMPL") == 0)
            fn = native_table()[slot];
        if (fn)
            return fn;
    }
    return nullptr;
}

} // namespace

// Reads just the payload between the first two dots; the signature is not looked at, so the token
// must have been authenticated beforehand.
int native_credmap_jwt(const char *, const void *jwt, char *user)
{
    const auto *c = static_cast<const drosk_jwt_credential *>(jwt);
    const char *token = c ? c->token : nullptr;
    const char *dot1 = token ? strchr(token, '.') : nullptr;
    const char *dot2 = dot1 ? strchr(dot1 + 1, '.') : nullptr;
    std::string payload;
    cJSON *p = nullptr;
    if (dot2 && jwt_base64url_decode(dot1 + 1, (size_t)(dot2 - dot1 - 1), &payload) >= 0)
        p = cJSON_ParseWithLength(payload.data(), payload.size());
    // Each earlier failure leaves p null, so a missing dot, bad Base64 and bad JSON all end here;
    // cJSON_Delete accepts null.
    if (!p || !cJSON_IsObject(p) || !user) {
        cJSON_Delete(p);
        vnx_userlog("%sJWT format is invalid", kNoUser);
        return -1;
    }
    // The last "sub" counts, compared exactly (the library's own look-up
    // takes the first and ignores case).
    const cJSON *sub = nullptr;
    for (const cJSON *m = p->child; m; m = m->next)
        if (m->string && strcmp(m->string, "sub") == 0)
            sub = m;
    int r = -1;
    // cJSON_IsString is false for null, so an absent, a non-string and an empty claim share this
    // branch.
    if (!cJSON_IsString(sub) || !*sub->valuestring)
        vnx_userlog("%sno 'sub' Claim in JWT", kNoUser);
    else if (strlen(sub->valuestring) > CREDMAP_USER_MAX)
        vnx_userlog("%s'sub' is too long: %s", kNoUser, sub->valuestring);
    else {
        // At most 30 bytes and the NUL are copied, and before the tree that owns the string is
        // deleted.
        strcpy(user, sub->valuestring);
        r = 0;
    }
    cJSON_Delete(p);
    return r;
}

int x509_GetDN(drosk_x509_dn *dn, const char *cert, size_t len)
{
    if (!dn)
        return -1;
    // Cleared before any check on the certificate, so a failure leaves empty fields, and every
    // value copied later is NUL-terminated.
    memset(dn, 0, sizeof *dn);
    if (!cert)
        return -1;
    std::string b64;
    for (size_t i = 0; i < len; i++)
        if (!isspace((unsigned char)cert[i]))
            b64 += cert[i];
    if (b64.empty() || b64.size() % 4)
        return -1;
    std::string der(b64.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts '=' padding as zero bytes, so n may exceed the DER by up to two;
    // d2i_X509 stops at the end of the structure and ignores them.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&der[0]),
                            reinterpret_cast<const unsigned char *>(b64.data()), (int)b64.size());
    if (n < 0)
        return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    X509 *x = d2i_X509(nullptr, &p, n);
    if (!x)
        return -1;
    // The order must match the field order of drosk_x509_dn: the common name has to stay at index
    // 4, X509_DN_USER_FIELD.
    static const int kNids[X509_DN_FIELDS] = {NID_countryName, NID_stateOrProvinceName, NID_localityName,
                                              NID_organizationName, NID_commonName, NID_organizationalUnitName,
                                              NID_pkcs9_emailAddress};
    const X509_NAME *name = X509_get_subject_name(x);
    for (int f = 0; f < X509_DN_FIELDS; f++) {
        // Starting from -1 finds the first entry, so of a repeated attribute the first value
        // counts.
        int at = X509_NAME_get_index_by_NID(name, kNids[f], -1);
        const ASN1_STRING *v = at >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)) : nullptr;
        unsigned char *utf8 = nullptr;
        int ulen = v ? ASN1_STRING_to_UTF8(&utf8, v) : -1;
        // Never cut: a cut value could name someone else.
        if (ulen > 0 && ulen < X509_DN_FIELD && !memchr(utf8, '\0', (size_t)ulen))
            memcpy(dn->field[f], utf8, (size_t)ulen);
        OPENSSL_free(utf8);
    }
    X509_free(x);
    return 0;
}

int native_credmap_x509(const char *, const drosk_x509_dn *dn, char *user)
{
    if (!dn || !user)
        return -1;
    const char *cn = dn->field[X509_DN_USER_FIELD];
    // The length is bounded by the field because a record need not end in a NUL; 31 characters are
    // refused, not shortened to 30.
    const size_t n = strnlen(cn, X509_DN_FIELD);
    if (n == 0 || n > CREDMAP_USER_MAX)
        return -1;
    memcpy(user, cn, n);
    user[n] = '\0';
    return 0;
}

int drosk_credmapvnx_x509(SCO *sco, const char *cert, size_t len, int)
{
    if (!sco || !cert)
        return -1;
    auto fn = reinterpret_cast<drosk_map_x509_fn>(find_operation(CREDMAP_X509));
    drosk_x509_dn dn;
    if (!fn || x509_GetDN(&dn, cert, len) != 0)
        return -1;
    // Two bytes beyond the maximum: a 31-character result still fits with its NUL and is then seen
    // to be too long.
    char user[CREDMAP_USER_MAX + 2] = "";
    if (fn(sco->service_name, &dn, user) != 0 || strnlen(user, sizeof user) > CREDMAP_USER_MAX)
        return -1;
    memcpy(sco->user_name, user, strlen(user) + 1);
    return 0;
}

int drosk_credmapvnx_jwt(SCO *sco, const char *token)
{
    if (!sco || !token)
        return -1;
    auto fn = reinterpret_cast<drosk_map_jwt_fn>(find_operation(CREDMAP_JWT));
    if (!fn)
        return -1;
    drosk_jwt_credential jwt{const_cast<char *>(token)};
    char user[CREDMAP_USER_MAX + 2] = "";
    // A mapping that fills more than the field is refused, never cut.
    if (fn(sco->service_name, &jwt, user) != 0 || strlen(user) > CREDMAP_USER_MAX)
        return -1;
    memcpy(sco->user_name, user, strlen(user) + 1);
    return 0;
}

int drosk_credmap_http_basic(const char *endpoint, const char *realm, const char *uid, const char *gid,
                             drosk_http_basic *record)
{
    if (!endpoint || !realm || !uid || !gid || !record)
        return -1;
    auto fn = reinterpret_cast<drosk_map_http_basic_fn>(find_operation(CREDMAP_HTTP_BASIC));
    return fn ? fn(endpoint, realm, uid, gid, record) : -1;
}

namespace {

// The mapped credentials as the outbound request carries them: a user
// name with a ':' cannot be told from its password in HTTP Basic, and
// whatever a mapping left unterminated is refused rather than read on.
int outbound_basic(const char *endpoint, const char *realm, const char *uid, const char *gid,
                   outbound_credentials *out)
{
    drosk_http_basic rec;
    // Zeroed so that whatever a mapping does not fill reads as empty; an empty user is refused
    // below, an empty password is not.
    memset(&rec, 0, sizeof rec);
    int r = drosk_credmap_http_basic(endpoint, realm, uid, gid, &rec);
    const size_t un = strnlen(rec.user, sizeof rec.user), pn = strnlen(rec.password, sizeof rec.password);
    if (r == 0 && (!out || un == 0 || un == sizeof rec.user || pn == sizeof rec.password ||
                   memchr(rec.user, ':', un)))
        r = -1;
    if (r == 0) {
        memcpy(out->user, rec.user, un + 1);
        memcpy(out->password, rec.password, pn + 1);
    }
    // Runs on success and failure alike, so no copy of the password stays on the stack;
    // explicit_bzero is not optimised away.
    explicit_bzero(&rec, sizeof rec);
    return r == 0 ? 0 : -1;
}

} // namespace

void drosk_credmap_install(void)
{
    drosk_outbound_credmap = outbound_basic;
}

extern "C" int _ws_pi_init_P_CREDENMAP_NATIVEIMPL(void)
{
    return 0;
}

extern "C" int _ws_pi_exit_P_CREDENMAP_NATIVEIMPL(void)
{
    return 0;
}

extern "C" int _ws_pi_set_vtbl_P_CREDENMAP_NATIVEIMPL(void **table)
{
    if (!table)
        return -1;
    // Slots without a built-in operation must be null, since find_operation takes null as a sign
    // to try the next implementation.
    for (int i = 0; i < CREDMAP_SLOTS; i++)
        table[i] = nullptr;
    table[CREDMAP_X509] = reinterpret_cast<void *>(&native_credmap_x509);
    table[CREDMAP_JWT] = reinterpret_cast<void *>(&native_credmap_jwt);
    return 0;
}
