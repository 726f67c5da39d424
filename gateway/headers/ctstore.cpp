/*
 * ctstore.cpp - the session cookie token store (see ctstore.h).
 */
#include "ctstore.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tembra.h"
#include "vnx_appdesc.h"
#include "vnx_sec.h"
#include "vnxserver.h"

namespace {

// Keeps the sessions behind the gateway's session cookies in memory and makes and checks the
// application-key tokens those cookies carry. ctStoreInit chooses the mode and draws the random
// keys, and has to run before tokens are created or checked. Both kinds of session share one map:
// application keys and access-manager tokens are first turned into a SessionKey, then go through
// add_session and find_session. g_init serialises changes of mode, g_store guards the map and the
// scan time, and the mode, age and clock are atomics read without a lock.
std::atomic<int> g_mode{CT_MODE_OFF};
std::atomic<long> g_max_age{-2};
std::mutex g_init;              // start-up and reset
unsigned char g_cipher_key[32];
unsigned char g_iv[16];
unsigned char g_store_key[32];  // digest of host, process and instance

// Once cleared, the user stays empty until the entry expires or the store is reset, so the key
// cannot be taken over by a later logon.
struct Session {
    std::string user;           // empty: two users share the key, nobody gets in
    time_t expiry;              // -1: never
};

// A session's key: the 4 bytes of an application key, or the 16-byte
// digest of an access-manager session token.
typedef std::string SessionKey;

std::mutex g_store;
std::unordered_map<SessionKey, Session> g_sessions;
time_t g_last_scan = 0;
std::atomic<time_t (*)(void)> g_clock{nullptr};

time_t now()
{
    time_t (*c)(void) = g_clock.load();
    return c ? c() : time(nullptr);
}

// The expiry second itself still counts: with an age of 600, a session added at 1000 expires at
// 1600, is valid then and is gone at 1601.
bool expired(const Session &s, time_t t)
{
    return s.expiry != -1 && s.expiry < t;
}

// The 16-byte digest of DATA followed by the store key.
bool seal(const unsigned char *data, size_t n, unsigned char out[16])
{
    // Room for 32 bytes of data beside the 32-byte key; the callers pass 18, and N is not checked.
    unsigned char buf[64];
    memcpy(buf, data, n);
    memcpy(buf + n, g_store_key, sizeof g_store_key);
    unsigned int len = 0;
    return EVP_Digest(buf, n + sizeof g_store_key, out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// The key's bytes as they lie in memory; at 4 bytes it can never equal a 16-byte token digest in
// the shared map.
SessionKey appkey_key(int32_t key)
{
    return SessionKey(reinterpret_cast<const char *>(&key), sizeof key);
}

// The key of an access-manager session: the digest of its token, so that
// the store holds no token a reader of its memory could present.
bool token_key(const char *token, long n, SessionKey *out)
{
    unsigned char d[16];
    unsigned int len = 0;
    if (!token || n <= 0 || EVP_Digest(token, (size_t)n, d, &len, EVP_md5(), nullptr) != 1 || len != sizeof d)
        return false;
    out->assign(reinterpret_cast<char *>(d), sizeof d);
    return true;
}

int add_session(const SessionKey &key, const char *user)
{
    if (!user || !*user) {
        vnx_catlog(VNX_SET_DROSK, 1814, "empty user name", "ctStoreCreateAndAddEntry");
        return -1;
    }
    // Must come before the lock below, because the scan takes g_store itself and the mutex is not
    // recursive.
    ctStoreScanStale();
    const long age = ctMaxAge();
    const time_t t = now();
    std::lock_guard<std::mutex> lock(g_store);
    auto it = g_sessions.find(key);
    // Adding a live session again does not extend its expiry. An expired entry that no scan has
    // removed yet falls through and is replaced.
    if (it != g_sessions.end() && !expired(it->second, t)) {
        // The key is that of another user too: it can name neither.
        if (it->second.user != user)
            it->second.user.clear();
        return 0;
    }
    g_sessions[key] = Session{user, age < 0 ? (time_t)-1 : t + age};
    return 0;
}

int find_session(const SessionKey &key, char *user, size_t size)
{
    const time_t t = now();
    std::lock_guard<std::mutex> lock(g_store);
    auto it = g_sessions.find(key);
    if (it == g_sessions.end())
        return -1;
    // Scans run only now and then, so the expiry is checked on each look-up as well.
    if (expired(it->second, t)) {
        g_sessions.erase(it);
        return -1;
    }
    // The buffer needs room for the NUL: a name of 30 characters takes a SIZE of 31. A name that
    // does not fit is refused, not cut.
    if (it->second.user.empty() || it->second.user.size() >= size)
        return -1;
    memcpy(user, it->second.user.c_str(), it->second.user.size() + 1);
    return 0;
}

bool cipher(bool encrypt, const unsigned char in[32], unsigned char out[32])
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // Padding is off because the input is exactly two 16-byte AES blocks; with it, encryption
    // would give 48 bytes. Decryption therefore succeeds on altered input too, and the digest has
    // to find that out.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, g_cipher_key, g_iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, 32) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && n + m == 32;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// DROSK_TOK_MAX_AGE for MODE: unset or 0 is the mode's default (600 for
// access-manager sessions, as long as the process for application keys);
// a negative age other than -1 is refused for the default.
long read_max_age(int mode)
{
    const long fallback = mode == CT_MODE_PEX ? 600 : -1;
    const char *v = getenv("DROSK_TOK_MAX_AGE");
    if (!v) {
        vnx_catlog(VNX_SET_DROSK, 1818, std::to_string(fallback).c_str());
        return fallback;
    }
    const char *d = *v == '-' ? v + 1 : v;
    for (const char *p = d; *p; p++)
        if (!isdigit((unsigned char)*p))
            return fallback;
    // An empty value or a lone '-' has no digits and counts as 0, which selects the default; "-1"
    // passes the checks below and means no expiry.
    long age = *d ? strtol(d, nullptr, 10) : 0;
    if (*v == '-')
        age = -age;
    if (age == 0) {
        vnx_catlog(VNX_SET_DROSK, 1817, "0", std::to_string(fallback).c_str());
        return fallback;
    }
    if (age < -1) {
        vnx_userlog("WARN: DROSK_TOK_MAX_AGE=%s is not a maximum age; the default is used", v);
        return fallback;
    }
    return age;
}

bool make_store_key(const char *instance_id)
{
    char host[257] = "unknown";
    // One byte less than the buffer is offered, so a host name cut to fit still ends in the zero
    // the array started with.
    if (gethostname(host, sizeof host - 1) != 0)
        strcpy(host, "unknown");
    char pid[16];
    snprintf(pid, sizeof pid, "%08x", (unsigned)getpid());
    std::string text = std::string(host) + ":" + pid + ":" + (instance_id ? instance_id : "");
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        return false;
    // The random bytes may contain zeros, so they are appended by length and the digest takes the
    // size of the string.
    text.append(reinterpret_cast<char *>(random), sizeof random);
    unsigned int len = 0;
    // The host, process and instance name the store; the random part keeps
    // the key from being known to anyone who knows those.
    return EVP_Digest(text.data(), text.size(), g_store_key, &len, EVP_sha256(), nullptr) == 1;
}

} // namespace

int ctStoreInit(vnx_ctx *, const char *instance_id)
{
    std::lock_guard<std::mutex> lock(g_init);
    // Start-up calls this before the level the gateway runs under is kept.
    const int level = vnx_security_level();
    const vnx_domain_params *settings = vnx_domain_params_get();
    // At these levels, or with this option set, the store stays off and the result is still 0;
    // callers learn the outcome from ctGetMode.
    if (level == 0 || level == 1 || (settings && (settings->app_options & 0x80)))
        return 0;
    if (g_mode.load() != CT_MODE_OFF)
        return 0;
    int mode = CT_MODE_OFF;
    const char *v = getenv("DROSK_APPKEY_COOKIE");
    // The domain's setting comes before the environment variable, which is looked at only when the
    // setting is absent.
    if (settings && (settings->app_security_options & 1))
        mode = CT_MODE_PEX;
    else if (v && (strcasecmp(v, "y") == 0 || strcasecmp(v, "yes") == 0))
        mode = CT_MODE_APPKEY;
    else
        return 0;
    // The cipher key and IV are needed for application keys alone, the store key in both modes.
    // Any failure returns with the mode still off.
    if ((mode == CT_MODE_APPKEY && (RAND_bytes(g_cipher_key, sizeof g_cipher_key) != 1 ||
                                    RAND_bytes(g_iv, sizeof g_iv) != 1)) ||
        !make_store_key(instance_id)) {
        vnx_catlog(VNX_SET_DROSK, 1812);
        return -1;
    }
    cfg_cookie_set_name(mode == CT_MODE_PEX ? cfg_cookie_name_session() : cfg_cookie_name_appkey());
    g_max_age.store(read_max_age(mode));
    vnx_catlog(VNX_SET_DROSK, mode == CT_MODE_PEX ? 1826 : 1823);
    // Stored last, with release order: a thread that sees the new mode through ctGetMode also sees
    // the keys, the cookie name and the age written before it.
    g_mode.store(mode, std::memory_order_release);
    return 0;
}

int ctGetMode(void)
{
    return g_mode.load(std::memory_order_acquire);
}

void ctForcePexMode(void)
{
    std::lock_guard<std::mutex> lock(g_init);
    cfg_cookie_set_name(cfg_cookie_name_session());
    // As in ctStoreInit, the cookie name is set before the mode is published. Sessions already in
    // the map are left alone.
    g_mode.store(CT_MODE_PEX, std::memory_order_release);
}

long ctMaxAge(void)
{
    return g_max_age.load();
}

void ctStoreReset(void)
{
    std::lock_guard<std::mutex> lock(g_init);
    // The mode goes off before the keys and sessions are cleared. g_init is taken before g_store,
    // and any code that needs both must keep that order.
    g_mode.store(CT_MODE_OFF);
    g_max_age.store(-2);
    cfg_cookie_set_name(cfg_cookie_name_appkey());
    OPENSSL_cleanse(g_cipher_key, sizeof g_cipher_key);
    OPENSSL_cleanse(g_store_key, sizeof g_store_key);
    std::lock_guard<std::mutex> store(g_store);
    g_sessions.clear();
    g_last_scan = 0;
}

// Spreads 4 bytes over 8, each half byte sharing its byte with a random one, so equal values give
// different output. With byte 0x12 and random 0xAB the pair is 0x1B, 0xA2.
int Expansion(uint32_t value, unsigned char *out, size_t *lenp)
{
    if (!out) {
        vnx_catlog(VNX_SET_DROSK, 1814, "out", "Expansion");
        return -1;
    }
    if (lenp && *lenp < 8) {
        vnx_catlog(VNX_SET_DROSK, 1814, "lenp", "Expansion");
        return -1;
    }
    unsigned char r[4];
    if (RAND_bytes(r, sizeof r) != 1)
        return -1;
    for (int i = 0; i < 4; i++) {
        const unsigned char v = (unsigned char)(value >> (24 - 8 * i));
        out[2 * i] = (unsigned char)((v & 0xF0) | (r[i] & 0x0F));
        out[2 * i + 1] = (unsigned char)((r[i] & 0xF0) | (v & 0x0F));
    }
    if (lenp)
        *lenp = 8;
    return 0;
}

int Contraction(const unsigned char *in, size_t len, uint32_t *value)
{
    if (!in || len < 8) {
        vnx_catlog(VNX_SET_DROSK, 1815, "Contraction");
        return -1;
    }
    uint32_t v = 0;
    // Takes the high half of the first byte and the low half of the second: 0x1B, 0xA2 gives back
    // 0x12.
    for (int i = 0; i < 4; i++)
        v = v << 8 | (uint32_t)((in[2 * i] & 0xF0) | (in[2 * i + 1] & 0x0F));
    if (value)
        *value = v;
    return 0;
}

int ctCreateAppkey(vnx_ctx *, int32_t appkey, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    unsigned char plain[CT_TOKEN_BYTES];
    // Layout of the plain token: bytes 0-7 the expanded tag, 8 a colon, 9-16 the expanded key, 17
    // a colon, 18-33 the digest of the first 18 bytes and the store key.
    if (Expansion(CT_TOKEN_TAG, plain, nullptr) != 0 || Expansion((uint32_t)appkey, plain + 9, nullptr) != 0)
        return -1;
    plain[8] = ':';
    plain[17] = ':';
    if (!seal(plain, 18, plain + 18))
        return -1;
    unsigned char token[CT_TOKEN_BYTES];
    if (!cipher(true, plain, token)) {
        vnx_catlog(VNX_SET_DROSK, 1824);
        return -1;
    }
    // The cipher covers 32 bytes, so the last two digest bytes travel as they are.
    token[32] = plain[32];
    token[33] = plain[33];
    OPENSSL_cleanse(plain, sizeof plain);
    char *text = static_cast<char *>(calloc(CT_TOKEN_TEXT + 1, 1));
    if (!text || EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), token, CT_TOKEN_BYTES) != CT_TOKEN_TEXT) {
        vnx_catlog(VNX_SET_DROSK, 1825);
        free(text);
        return -1;
    }
    *out = text;
    return 0;
}

int ctTokenTextToAppkey(const char *text, int32_t *appkey)
{
    if (!text || !appkey)
        return -1;
    const size_t n = strlen(text);
    // EVP_DecodeBlock counts the padding, so 48 characters write 36 bytes, two more than the token
    // holds; the two '=' checked below show that these are padding.
    unsigned char token[CT_TOKEN_BYTES + 4];
    if (n != CT_TOKEN_TEXT ||
        EVP_DecodeBlock(token, reinterpret_cast<const unsigned char *>(text), (int)n) != CT_TOKEN_BYTES + 2 ||
        text[n - 1] != '=' || text[n - 2] != '=') {
        vnx_catlog(VNX_SET_DROSK, 1819, "cookie", "ctTokenToAppkey");
        return -1;
    }
    unsigned char plain[CT_TOKEN_BYTES];
    if (!cipher(false, token, plain)) {
        vnx_catlog(VNX_SET_DROSK, 1820, "cookie", "ctTokenToAppkey");
        vnx_userlog_text("ERROR: Failed to decrypt the token!");
        return -1;
    }
    plain[32] = token[32];
    plain[33] = token[33];
    unsigned char digest[16];
    // The digest is checked before any field is used. It depends on this process's random store
    // key, so a token issued by another process or before a reset does not match.
    if (!seal(plain, 18, digest) || CRYPTO_memcmp(digest, plain + 18, 16) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1821, "cookie", "ctTokenToAppkey");
        return -1;
    }
    uint32_t tag = 0, key = 0;
    Contraction(plain, 8, &tag);
    if (tag != CT_TOKEN_TAG) {
        vnx_catlog(VNX_SET_DROSK, 1822, "cookie", "ctTokenToAppkey");
        return -1;
    }
    Contraction(plain + 9, 8, &key);
    OPENSSL_cleanse(plain, sizeof plain);
    *appkey = (int32_t)key;
    return 0;
}

int ctStoreAdd(int32_t key, const char *user)
{
    return add_session(appkey_key(key), user);
}

int ctStoreFind(int32_t key, char *user, size_t size)
{
    return find_session(appkey_key(key), user, size);
}

int ctStoreAddToken(const char *token, long n, const char *user)
{
    SessionKey key;
    return token_key(token, n, &key) ? add_session(key, user) : -1;
}

int ctStoreFindToken(const char *token, long n, char *user, size_t size)
{
    SessionKey key;
    return token_key(token, n, &key) ? find_session(key, user, size) : -1;
}

void ctStoreSetClock(time_t (*clock)(void))
{
    // A null clock brings back time().
    g_clock.store(clock);
}

int ctStoreScanStale(void)
{
    const time_t t = now();
    std::lock_guard<std::mutex> lock(g_store);
    // At most one pass a minute: after a scan at 1000, a call at 1060 returns at once and one at
    // 1061 scans. Zero means that no scan has run yet.
    if (g_last_scan && t - g_last_scan <= 60)
        return 0;
    g_last_scan = t;
    int dropped = 0;
    for (auto it = g_sessions.begin(); it != g_sessions.end();) {
        if (expired(it->second, t)) {
            it = g_sessions.erase(it);
            dropped++;
        } else {
            ++it;
        }
    }
    return dropped;
}

size_t ctStoreSize(void)
{
    std::lock_guard<std::mutex> lock(g_store);
    // Includes expired sessions not yet removed and keys shared by two users.
    return g_sessions.size();
}
