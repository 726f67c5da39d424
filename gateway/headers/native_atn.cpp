/*
 * native_atn.cpp - the built-in authentication plug-in (see native_atn.h).
 *
 * Checks passwords (as text and as digests, both by a platform logon),
 * JWT bearer tokens and X.509 signatures (the chain
 * of the token's certificate, every reference's digest and the signature
 * value).  The trusted certificates are loaded at start-up (or on first
 * use where nothing started them) and replaced whole by a later load; a
 * chain is built to the list its check started with.
 *
 * The identity providers' keys are loaded at start-up and replaced whole
 * by a later load; a check holds the key set it started with.
 */
#include "native_atn.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "credentials.h"
#include "tls.h"
#include "vnx_crypto.h"
#include "drosktrace.h"
#include "tembra.h"
#include "wsse_sig.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

namespace {

// Takes what an accepted logon returned into CREDENTIAL.  0, or -1 when
// the logon gave no identity the request could be called with.
int take_identity(drosk_credential *c, int kind, void *identity, long length)
{
    if (kind == CRED_APPKEY && identity && length >= (long)sizeof(int32_t)) {
        memcpy(&c->appkey, identity, sizeof(int32_t));
        c->identity_kind = CRED_IDENTITY_APPKEY;
        free(identity);
        return 0;
    }
    if (kind == CRED_TOKEN && identity && length > 0) {
        c->identity = identity;
        c->identity_length = length;
        c->identity_kind = CRED_IDENTITY_TOKEN;
        return 0;
    }
    free(identity);
    return -1;
}


/* ---------------------------------------------------------------------
 * JWT
 * ------------------------------------------------------------------- */

// The trusted identity providers' keys, in load order.
struct KeySet {
    std::vector<EVP_PKEY *> keys;
    KeySet() = default;
    KeySet(const KeySet &) = delete;
    KeySet &operator=(const KeySet &) = delete;
    ~KeySet()
    {
        for (EVP_PKEY *k : keys)
            EVP_PKEY_free(k);
    }
};

std::mutex g_keys_mutex;
std::shared_ptr<const KeySet> g_keys;

std::shared_ptr<const KeySet> current_keys()
{
    std::lock_guard<std::mutex> lock(g_keys_mutex);
    return g_keys;
}

struct Algorithm {
    const char *name;
    int key_type;       /* EVP_PKEY_RSA or EVP_PKEY_EC */
    const EVP_MD *(*md)(void);
    size_t half;        /* EC: bytes of R and of S */
};

const Algorithm kAlgorithms[] = {
    {"RS256", EVP_PKEY_RSA, EVP_sha256, 0}, {"RS384", EVP_PKEY_RSA, EVP_sha384, 0},
    {"RS512", EVP_PKEY_RSA, EVP_sha512, 0}, {"ES256", EVP_PKEY_EC, EVP_sha256, 32},
    {"ES384", EVP_PKEY_EC, EVP_sha384, 48}, {"ES512", EVP_PKEY_EC, EVP_sha512, 66},
};

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

int jwt_trace(int result, const char *what, int line)
{
    drosk_trace(200, "jwt_validate: %s %s:%d", what, "auth_native_im", line);
    return result;
}

// The JWS signature of an EC key: R||S, which the crypto library takes as
// a DER sequence.  Empty when RAW does not have the algorithm's length.
std::string der_of_raw(const std::string &raw, size_t half)
{
    if (raw.size() != 2 * half)
        return std::string();
    ECDSA_SIG *sig = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()), (int)half, nullptr);
    BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()) + half, (int)half, nullptr);
    std::string der;
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
        r = s = nullptr; // owned by SIG now
        unsigned char *out = nullptr;
        int n = i2d_ECDSA_SIG(sig, &out);
        if (n > 0)
            der.assign(reinterpret_cast<char *>(out), (size_t)n);
        OPENSSL_free(out);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
}

// 0 when SIG verifies DATA with KEY, else the result.
int verify(EVP_PKEY *key, const Algorithm &alg, const std::string &data, const std::string &sig)
{
    std::string der = alg.key_type == EVP_PKEY_EC ? der_of_raw(sig, alg.half) : sig;
    if (der.empty())
        return jwt_trace(JWT_NOT_VERIFIED, "Invalid signature", __LINE__);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return jwt_trace(JWT_CRYPTO, "Failed to verify", __LINE__);
    int r = EVP_DigestVerifyInit(ctx, nullptr, alg.md(), nullptr, key) == 1
                ? EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(der.data()), der.size(),
                                   reinterpret_cast<const unsigned char *>(data.data()), data.size())
                : -1;
    EVP_MD_CTX_free(ctx);
    if (r == 1)
        return JWT_OK;
    return jwt_trace(JWT_NOT_VERIFIED, r == 0 ? "Invalid signature" : "Failed to verify", __LINE__);
}

// The audience the gateway answers to, when one is configured.
bool audience_matches(const cJSON *aud, const char *want)
{
    if (cJSON_IsString(aud))
        return strcmp(aud->valuestring, want) == 0;
    if (cJSON_IsArray(aud)) {
        for (const cJSON *a = aud->child; a; a = a->next)
            if (cJSON_IsString(a) && strcmp(a->valuestring, want) == 0)
                return true;
    }
    return false;
}

} // namespace

long jwt_base64url_decode(const char *text, size_t n, std::string *out)
{
    out->clear();
    if (!text || n % 4 == 1)
        return -1;
    std::string b64(text, n);
    for (char &c : b64) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!isalnum((unsigned char)c))
            return -1;
    }
    while (b64.size() % 4)
        b64 += '=';
    out->resize(b64.size() / 4 * 3);
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out->data()),
                              reinterpret_cast<const unsigned char *>(b64.data()), (int)b64.size());
    if (len < 0)
        return -1;
    // The block decoder counts the padding as zero bytes.
    len -= (int)(b64.size() - n);
    out->resize((size_t)len);
    return len;
}

int jwt_validate(const char *token, EVP_PKEY *key, long long now)
{
    const char *dot1 = token ? strchr(token, '.') : nullptr;
    if (!dot1)
        return jwt_trace(JWT_MALFORMED, "Invalid JWT token data", __LINE__);
    const char *dot2 = strchr(dot1 + 1, '.');
    if (!dot2 || strchr(dot2 + 1, '.'))
        return jwt_trace(JWT_MALFORMED, "Invalid JWT token data", __LINE__);
    std::string header, payload, sig;
    if (jwt_base64url_decode(token, (size_t)(dot1 - token), &header) < 0)
        return jwt_trace(JWT_MALFORMED, "Failed to decode JWT token data", __LINE__);
    Json h(cJSON_ParseWithLength(header.data(), header.size()));
    if (!h)
        return jwt_trace(JWT_MALFORMED, "Failed to parse JWT token header", __LINE__);
    const cJSON *alg = cJSON_GetObjectItemCaseSensitive(h.get(), "alg");
    if (!cJSON_IsString(alg))
        return jwt_trace(JWT_MALFORMED, "Failed to get JWT token algorithm", __LINE__);
    const Algorithm *a = nullptr;
    for (const Algorithm &x : kAlgorithms)
        if (strcmp(alg->valuestring, x.name) == 0)
            a = &x;
    if (!a) {
        vnx_userlog("jwt_validate: Unsupported JWT token %s:%d", "auth_native_im", __LINE__);
        return JWT_UNSUPPORTED;
    }
    if (jwt_base64url_decode(dot1 + 1, (size_t)(dot2 - dot1 - 1), &payload) < 0)
        return jwt_trace(JWT_MALFORMED, "Failed to parse JWT token payload", __LINE__);
    if (jwt_base64url_decode(dot2 + 1, strlen(dot2 + 1), &sig) < 0)
        return jwt_trace(JWT_MALFORMED, "Failed to decode JWT token data", __LINE__);
    if (!key || EVP_PKEY_get_base_id(key) != a->key_type)
        return jwt_trace(JWT_KEY, "Failed to set public key", __LINE__);
    if (int r = verify(key, *a, std::string(token, (size_t)(dot2 - token)), sig))
        return r;
    Json p(cJSON_ParseWithLength(payload.data(), payload.size()));
    if (!p || !cJSON_IsObject(p.get()))
        return jwt_trace(JWT_MALFORMED, "Failed to parse JWT token payload", __LINE__);
    // Times as 64-bit numbers: 32-bit ones end in 2038.
    const cJSON *exp = cJSON_GetObjectItemCaseSensitive(p.get(), "exp");
    const cJSON *nbf = cJSON_GetObjectItemCaseSensitive(p.get(), "nbf");
    if ((exp && !cJSON_IsNumber(exp)) || (nbf && !cJSON_IsNumber(nbf)))
        return jwt_trace(JWT_MALFORMED, "Wrong JWT token expiration date format", __LINE__);
    if (exp && exp->valuedouble < (double)now)
        return jwt_trace(JWT_TIME, "JWT token expired", __LINE__);
    if (nbf && nbf->valuedouble > (double)now)
        return jwt_trace(JWT_TIME, "JWT token not yet valid", __LINE__);
    const char *want = getenv("DROSK_JWT_AUDIENCE");
    if (want && *want && !audience_matches(cJSON_GetObjectItemCaseSensitive(p.get(), "aud"), want))
        return jwt_trace(JWT_BAD, "JWT token is for another audience", __LINE__);
    return JWT_OK;
}

int drosk_pi_auth_jwt(const char *, drosk_credential *c)
{
    const auto *jwt = c && c->kind == CRED_JWT ? static_cast<const drosk_jwt_credential *>(c->data) : nullptr;
    if (!jwt || !jwt->token) {
        drosk_trace(200, "drosk_pi_auth_jwt: Invalid credentials");
        return JWT_BAD;
    }
    if (srv_security_level == 0)
        return JWT_OK;
    std::shared_ptr<const KeySet> keys = current_keys();
    if (!keys || keys->keys.empty()) {
        drosk_trace(200, "drosk_pi_auth_jwt: No trusted certificate loaded");
        return JWT_NOT_VERIFIED;
    }
    const long long now = (long long)time(nullptr);
    int r = JWT_NOT_VERIFIED;
    // A key of the other type, or one that does not verify, leaves the
    // token to the next key; what is wrong with the token itself ends it.
    for (EVP_PKEY *k : keys->keys) {
        r = jwt_validate(jwt->token, k, now);
        if (r != JWT_NOT_VERIFIED && r != JWT_KEY)
            break;
    }
    if (r == JWT_KEY)
        r = JWT_NOT_VERIFIED;
    drosk_trace(200, "drosk_pi_auth_jwt: jwt_validate retured %d", r);
    return r;
}

namespace {
} // namespace

int drosk_pi_auth_passtext(const char *, drosk_credential *c)
{
    if (!c)
        return 1;
    c->identity_kind = CRED_IDENTITY_NONE;
    const bool has_password = c->password && c->password_length > 0;
    int kind = 0;
    void *identity = nullptr;
    long length = 0;
    // The level the gateway started with: the one its calls into the
    // platform are made under.
    switch (srv_security_level) {
    case 0:
        return 0;
    case 1:
        if (!has_password)
            return -1;
        return platform_authenticate(c->password, nullptr, nullptr, 0, &kind, &identity, &length) == 0 ? 0 : -1;
    case 2: {
        if (!has_password || !c->user || !*c->user)
            return -1;
        int r = platform_authenticate(nullptr, c->user, c->password, (long)c->password_length, &kind, &identity,
                                      &length);
        if (r != 0) {
            free(identity);
            return -1;
        }
        return take_identity(c, kind, identity, length);
    }
    default:
        return -1;
    }
}

int drosk_pi_auth_passdigest(const char *, drosk_credential *c)
{
    const auto *d = c && c->kind == CRED_PASSWORD_DIGEST ? static_cast<const drosk_digest_credential *>(c->data)
                                                          : nullptr;
    if (!d || !c->user || !*c->user)
        return -1;
    c->identity_kind = CRED_IDENTITY_NONE;
    // Only a user logon can check a digest: the application password is
    // kept as a hash, and level 0 knows no passwords.
    switch (srv_security_level) {
    case 0:
        return 0;
    case 2: {
        int kind = 0;
        void *identity = nullptr;
        long length = 0;
        if (platform_authenticate_digest(c->user, d->nonce, d->created, d->digest, &kind, &identity, &length) != 0) {
            free(identity);
            return -1;
        }
        return take_identity(c, kind, identity, length);
    }
    default:
        return -1;
    }
}

namespace {

/* ---------------------------------------------------------------------
 * X.509
 * ------------------------------------------------------------------- */

// The trusted certificates with the parameters of the paths built to
// them.  A load builds a new one and swaps it in whole, so that a check
// keeps the one it started with.
struct Trust {
    vnx_cert_list *list = _e_eng_list_create();
    vnx_pkix_params params{0, VNX_PKIX_IDLE_FLAGS, list, 0};
    Trust() = default;
    Trust(const Trust &) = delete;
    Trust &operator=(const Trust &) = delete;
    ~Trust() { _e_eng_list_free(list); }
};

std::mutex g_trust_mutex;
std::mutex g_trust_load_mutex; // one load at a time: the wallet walk has one cursor
std::shared_ptr<const Trust> g_trusted;

// Adds the certificates of FROM that LIST does not hold yet: how many.
int merge(vnx_cert_list *list, const vnx_cert_list *from)
{
    int added = 0;
    for (int i = 0; i < _e_eng_list_count(from); i++) {
        vnx_cert *c = _e_eng_list_get(from, i);
        bool known = false;
        for (int j = 0; j < _e_eng_list_count(list) && !known; j++)
            known = _e_eng_pkix_CertsEqual(_e_eng_list_get(list, j), c) == 1;
        if (!known && _e_eng_list_add(list, c) == 0)
            added++;
    }
    return added;
}

// Appends the wallet's certificates of walk MODE to LIST.
void add_wallet_certs(vnx_cert_list *list, int mode)
{
    const unsigned char *der = nullptr;
    uint32_t length = 0;
    for (void *cursor = nullptr; tls_wallet_next_cert(&der, &length, mode, &cursor) == 0;) {
        vnx_cert *c = nullptr;
        if (_e_eng_x509_parse(der, (long)length, &c) == 0) {
            _e_eng_list_add(list, c);
            _e_eng_x509_release(c);
        }
    }
}

} // namespace

int auth_native_load_trusted_certs(void)
{
    std::lock_guard<std::mutex> one(g_trust_load_mutex);
    auto trust = std::make_shared<Trust>();
    if (!trust->list)
        return -1;
    if (tls_wallet_in_use) {
        add_wallet_certs(trust->list, 2);
        vnx_cert_list *more = _e_eng_list_create();
        add_wallet_certs(more, 3);
        merge(trust->list, more);
        _e_eng_list_free(more);
    }
    if (cfg_handle *cfg = cfg_acquire()) {
        const char *pem = cfg_get_cert_setting(cfg, 2);
        if (pem && !tls_wallet_in_use)
            _e_eng_x509_loadMultipleCertsFromPEM(pem, trust->list);
        int status = 0;
        if (const char *dir = cfg_get_cert_dir(nullptr, "VESK_CERTPATH", cfg, &status)) {
            vnx_cert_list *more = _e_eng_list_create();
            _e_eng_x509_loadCertPEMFilesInDir(dir, more);
            merge(trust->list, more);
            _e_eng_list_free(more);
        }
        cfg_release(cfg);
    }
    const bool any = _e_eng_list_count(trust->list) > 0;
    std::lock_guard<std::mutex> lock(g_trust_mutex);
    g_trusted = std::move(trust);
    return any ? 0 : -1;
}

namespace {

std::shared_ptr<const Trust> trusted()
{
    {
        std::lock_guard<std::mutex> lock(g_trust_mutex);
        if (g_trusted)
            return g_trusted;
    }
    auth_native_load_trusted_certs();
    std::lock_guard<std::mutex> lock(g_trust_mutex);
    return g_trusted;
}

// 0 when CERT chains to a trusted certificate and is within its
// validity; 1 untrusted, 7 when no path could be built.  A path to a
// trusted root is tried first, then to any trusted certificate, then the
// certificate itself.
int verify_chain(X509 *cert)
{
    std::shared_ptr<const Trust> trust = trusted();
    if (!trust)
        return 7;
    vnx_pkix_params p = trust->params;
    p.flags = VNX_PKIX_BUILD_FLAGS;
    int r = VNX_PKIX_INTERNAL;
    for (int mode : {3, 2, 1}) {
        p.anchor_mode = mode;
        r = _e_eng_pkix_BuildCertPath(&p, cert);
        if (r == VNX_PKIX_OK)
            return 0;
    }
    return r == VNX_PKIX_INTERNAL ? 7 : 1;
}

const EVP_MD *digest_of(int method)
{
    return method == 4 || method == 8 ? EVP_sha256() : EVP_sha1();
}

// 0 when every reference's digest matches its canonical data, else 3 (7
// when the digest cannot be made).
int verify_references(const wsse_signed_message &m)
{
    for (const wsse_reference &ref : m.references) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(ref.canonical.data(), ref.canonical.size(), digest, &n, digest_of(ref.digest_method),
                       nullptr) != 1)
            return 7;
        if (n != ref.digest.size() || CRYPTO_memcmp(digest, ref.digest.data(), n) != 0)
            return 3;
    }
    return 0;
}

// true when KEY verifies the signature value over the canonical SignedInfo.
bool verify_value(const wsse_signed_message &m, EVP_PKEY *key)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, digest_of(m.method), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(m.value.data()), m.value.size(),
                                     reinterpret_cast<const unsigned char *>(m.signed_info.data()),
                                     m.signed_info.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

int drosk_pi_auth_x509(const char *, drosk_credential *c)
{
    const auto *m = c && c->kind == CRED_X509 ? static_cast<const wsse_signed_message *>(c->data) : nullptr;
    if (!m)
        return 1;
    const auto *der = reinterpret_cast<const unsigned char *>(m->certificate.data());
    X509 *cert = d2i_X509(nullptr, &der, (long)m->certificate.size());
    if (!cert)
        return 7;
    int r = verify_chain(cert);
    if (r == 0)
        r = verify_references(*m);
    if (r == 0 && !verify_value(*m, X509_get0_pubkey(cert)))
        r = 7;
    X509_free(cert);
    return r;
}

extern "C" int _ws_pi_init_P_AUTHEN_NATIVEATN(void)
{
    return 0;
}

extern "C" int _ws_pi_exit_P_AUTHEN_NATIVEATN(void)
{
    return 0;
}

int auth_native_verify_idp_signature(const wsse_signed_message *m)
{
    if (!m)
        return 7;
    if (int r = verify_references(*m))
        return r;
    std::shared_ptr<const KeySet> keys = current_keys();
    for (EVP_PKEY *k : keys ? keys->keys : std::vector<EVP_PKEY *>())
        if (verify_value(*m, k))
            return 0;
    return 7;
}

extern "C" int _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN(void **table)
{
    if (!table)
        return -1;
    for (int i = 0; i < AUTHEN_SLOTS; i++)
        table[i] = nullptr;
    table[AUTHEN_PASSTEXT] = reinterpret_cast<void *>(&drosk_pi_auth_passtext);
    table[AUTHEN_PASSDIGEST] = reinterpret_cast<void *>(&drosk_pi_auth_passdigest);
    table[AUTHEN_JWT] = reinterpret_cast<void *>(&drosk_pi_auth_jwt);
    table[AUTHEN_X509] = reinterpret_cast<void *>(&drosk_pi_auth_x509);
    return 0;
}

int auth_native_load_idp_certs(vnx_ctx *, const char *setting)
{
    if (!setting || !*setting)
        return 0;
    std::ifstream in(setting, std::ios::binary);
    if (!in) {
        vnx_userlog("Can not open trusted IDP cert file: %s", setting);
        return -1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    auto set = std::make_shared<KeySet>();
    for (size_t b = text.find(kBegin); b != std::string::npos; b = text.find(kBegin, b + 1)) {
        size_t e = text.find(kEnd, b);
        if (e == std::string::npos)
            e = text.size();
        const std::string block = text.substr(b, e == text.size() ? e - b : e - b + sizeof kEnd - 1);
        BIO *bio = BIO_new_mem_buf(block.data(), (int)block.size());
        X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        EVP_PKEY *key = cert ? X509_get_pubkey(cert) : nullptr;
        X509_free(cert);
        BIO_free(bio);
        if (!key) {
            vnx_userlog("load trusted IDP cert failed: %d, %s", bio ? 1 : 7, block.c_str());
            continue;
        }
        set->keys.push_back(key);
    }
    const int n = (int)set->keys.size();
    std::lock_guard<std::mutex> lock(g_keys_mutex);
    g_keys = std::move(set);
    return n;
}

int auth_native_cert_from_pem(const char *pem, native_cert *out)
{
    if (out) {
        out->cert = nullptr;
        out->length = 0;
    }
    if (!pem)
        return -1;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *first = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!first)
        return -1;
    const int length = i2d_X509(first, nullptr);
    if (!out || length <= 0) {
        X509_free(first);
        return length > 0 ? 1 : -1;
    }
    out->cert = first;
    out->length = length;
    return 1;
}

namespace {

struct Pass {
    const char *text;
    int length;
};

int give_pass(char *buf, int size, int, void *u)
{
    const auto *p = static_cast<const Pass *>(u);
    if (!p || !p->text || p->length < 0 || p->length > size)
        return -1;
    memcpy(buf, p->text, (size_t)p->length);
    return p->length;
}

} // namespace

int auth_native_key_from_pem(const char *pem, const char *pass, int passlen, EVP_PKEY **out)
{
    if (out)
        *out = nullptr;
    if (!pem || !out)
        return -1;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    Pass p{pass, pass ? passlen : 0};
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, give_pass, &p) : nullptr;
    BIO_free(bio);
    if (!key)
        return -1;
    *out = key;
    return 1;
}
