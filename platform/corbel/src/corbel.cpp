/*
 * corbel.cpp - the TLS library of the platform stand-in on OpenSSL (see
 * corbel.h).
 *
 * An environment is an SSL_CTX with the settings the caller gives it
 * (protocol, identity, cipher list); a session is an SSL whose BIO moves
 * the records through the caller's receive and send callbacks, so that the
 * caller keeps its sockets non-blocking and in its own hands.  A session
 * copies the protocol of its environment when it is made, so connects that
 * ask for different versions do not see each other's choice.  Suites
 * without authentication or with broken ciphers (anonymous, export, RC4,
 * DES) are never offered, whatever list the caller sets.  Wallets are
 * PKCS#12 files "ewallet.p12" in the directory of a "file:" location.
 */
#include "corbel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// This pointer is the caller's record itself, not a copy, so the record has to outlive its use
// here. Memory and trace calls read it at the moment they run, while socket I/O goes through the
// pointer kept in Env. The same record should therefore be in force when a Session is allocated
// and when it is freed.
tls_callbacks *g_callbacks = nullptr;

// Owns one reference to each of its parts, released by identity_free. Any part may be null: a
// wallet holding just trusted certificates has neither key nor cert.
struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *others = nullptr; // chain and trusted certificates
};

// Serves both as environment and as its own settings object: op_env_settings returns this same
// pointer, and the setters cast it straight back. They also change ctx while holding lock.
struct Env {
    SSL_CTX *ctx = nullptr;
    tls_callbacks *callbacks = nullptr;
    std::mutex lock; // guards mode, version and the cipher list
    int mode = 0;
    int version = CORBEL_TLS12;
    std::vector<uint32_t> ciphers;
};

// Lives in memory from cb_alloc, so it is built with placement new and ended by an explicit
// destructor call before cb_free. The BIO of its SSL points back to it, so it must not move or go
// before the SSL.
struct Session {
    SSL *ssl = nullptr;
    Env *env = nullptr;
    int *socket_ref = nullptr;
    bool server = false;
    // Set once the handshake has completed; reads and writes are refused until then, and the close
    // step is skipped.
    bool done = false;
    int wants = CORBEL_WAITS_READ; // the way its last CORBEL_WANT_IO waits
};

// Owns the certificate list last made through it; a new list or the release of the handle frees
// the old one.
struct Handle {
    Env *env = nullptr;
    tls_cert_entry *list = nullptr;
};

// The attribute sits on a separate declaration because GCC does not accept it in this position on
// a function definition.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...)
{
    tls_callbacks *cb = g_callbacks;
    // The level is read anew for each message, so the caller can switch tracing on or off while
    // sessions run.
    if (!cb || cb->word[CORBEL_CB_TRACE_LEVEL] <= 0 || !cb->word[CORBEL_CB_TRACE_SINK])
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The text is already formatted, so it travels as an argument of "%s\n"; a percent sign in it,
    // say from a certificate error, is not taken as a format. Text beyond 1023 characters is cut
    // by vsnprintf.
    reinterpret_cast<tls_trace_fn>(cb->word[CORBEL_CB_TRACE_SINK])(nullptr, "corbel", 0, "%s\n", text);
}

void trace_ssl_errors(const char *what)
{
    unsigned long e;
    // Taking the entries off the queue matters even with tracing off: SSL_get_error looks at this
    // thread's queue, and a leftover entry would distort the result of a later call.
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        trace("%s: %s", what, text);
    }
}

// The caller's allocator for the library's own objects.
void *cb_alloc(size_t n)
{
    tls_callbacks *cb = g_callbacks;
    if (!cb || !cb->word[CORBEL_CB_CALLOC])
        return calloc(1, n);
    // The callback takes its size as 32 bits and hands the block back through the descriptor's
    // data field.
    tls_buffer d{(uint32_t)n, nullptr};
    if (reinterpret_cast<tls_mem_calloc_fn>(cb->word[CORBEL_CB_CALLOC])(&d) != 0)
        return nullptr;
    return d.data;
}

// N must be the size given to cb_alloc, since the caller's free callback receives it in the
// descriptor. Null is accepted, which lets error paths call this without a test.
void cb_free(void *p, size_t n)
{
    if (!p)
        return;
    tls_callbacks *cb = g_callbacks;
    if (!cb || !cb->word[CORBEL_CB_FREE]) {
        free(p);
        return;
    }
    tls_buffer d{(uint32_t)n, p};
    reinterpret_cast<tls_mem_free_fn>(cb->word[CORBEL_CB_FREE])(&d);
}

/* ---- the BIO over the caller's callbacks ---- */

BIO_METHOD *g_bio_method = nullptr;
// Guards the single creation of the BIO method table, which the sessions of all environments
// share.
std::once_flag g_bio_once;

// Turns the result of a caller's callback into what OpenSSL expects of a BIO: a positive byte
// count, 0 for an ended stream, or -1, with a retry flag when the socket merely has to be waited
// for. WORD selects the receive or the send callback.
int io_call(BIO *b, int word, void *data, int length)
{
    auto *s = static_cast<Session *>(BIO_get_data(b));
    // A retry flag left from the previous call would make a hard error look like a wait.
    BIO_clear_retry_flags(b);
    if (!s || !s->env || !s->env->callbacks || length <= 0)
        return 0;
    tls_callbacks *cb = s->env->callbacks;
    if (!cb->word[word] || !s->socket_ref)
        return -1;
    tls_buffer d{(uint32_t)length, data};
    uint32_t count = 0;
    int r = reinterpret_cast<tls_io_fn>(cb->word[word])(&d, &count, s->socket_ref);
    // Bytes moved count before the result code. If 5 bytes are asked for and the callback reports
    // CORBEL_IO_WOULDBLOCK with count 3, OpenSSL gets 3 and asks for the other 2; only a call with
    // count 0 then becomes a retry. Dropping the 3 would lose part of a record.
    if (count > 0 && (r == CORBEL_IO_DONE || r == CORBEL_IO_WOULDBLOCK || r == CORBEL_IO_CLOSED))
        return (int)count;
    // The flag set here is what makes SSL_get_error answer WANT_READ or WANT_WRITE, and so what
    // brings the caller CORBEL_WANT_IO instead of a failure.
    if (r == CORBEL_IO_WOULDBLOCK) {
        if (word == CORBEL_CB_RECV)
            BIO_set_retry_read(b);
        else
            BIO_set_retry_write(b);
        return -1;
    }
    if (r == CORBEL_IO_CLOSED)
        return 0;
    return -1;
}

int bio_write(BIO *b, const char *data, int length)
{
    return io_call(b, CORBEL_CB_SEND, const_cast<char *>(data), length);
}

int bio_read(BIO *b, char *data, int length)
{
    return io_call(b, CORBEL_CB_RECV, data, length);
}

// OpenSSL flushes its BIO after writing handshake messages and takes a result of 0 or less as a
// failure, so flush must answer 1 although nothing is buffered here. Other commands get 0, meaning
// unsupported or none.
long bio_ctrl(BIO *, int cmd, long, void *)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *b)
{
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised. The session
    // pointer is attached later, in op_create_session.
    BIO_set_init(b, 1);
    return 1;
}

// Nothing to free: the BIO borrows its Session, which op_destroy_session releases after the SSL.
int bio_destroy(BIO *) { return 1; }

BIO_METHOD *bio_method()
{
    std::call_once(g_bio_once, [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corbel callbacks");
        // The once flag counts this as done, so a failed allocation is not tried again; the method
        // stays null and op_create_session answers CORBEL_NO_MEMORY.
        if (!m)
            return;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        g_bio_method = m;
    });
    return g_bio_method;
}

/* ---- versions and suites ---- */

bool version_range(int code, int *low, int *high)
{
    // Codes are the header's own and do not sort by version: 10 is TLS 1.2 alone, 15 is 1.1 to
    // 1.2, 14 is 1.2 to 1.3. For an unknown code LOW and HIGH stay unset, so the result has to be
    // tested before they are used.
    switch (code) {
    case CORBEL_TLS12: *low = *high = TLS1_2_VERSION; return true;
    case CORBEL_TLS12_11: *low = TLS1_1_VERSION; *high = TLS1_2_VERSION; return true;
    case CORBEL_TLS11: *low = *high = TLS1_1_VERSION; return true;
    case CORBEL_TLS10: *low = *high = TLS1_VERSION; return true;
    case CORBEL_TLS13: *low = *high = TLS1_3_VERSION; return true;
    case CORBEL_TLS13_12: *low = TLS1_2_VERSION; *high = TLS1_3_VERSION; return true;
    default: return false;
    }
}

// Suites that authenticate no server or protect nothing worth the name.
bool weak_suite(const char *name)
{
    static const char *const marks[] = {"ADH", "AECDH", "EXP", "RC4", "DES-CBC-", "NULL", "anon"};
    // The marks below do not catch triple DES, because "DES-CBC-" is not part of "DES-CBC3-SHA".
    // The second test finds it behind a key exchange, as in "ECDHE-RSA-DES-CBC3-SHA".
    if (strncmp(name, "DES-CBC3", 8) == 0 || strstr(name, "-DES-CBC3"))
        return true; // 3DES: 64-bit blocks
    for (const char *m : marks)
        if (strstr(name, m))
            return true;
    return false;
}

// The OpenSSL name of suite ID among those this build knows, or NULL.
const char *suite_name(SSL_CTX *ctx, uint32_t id)
{
    // The lookup widens the cipher list of a throwaway SSL, so the list of the environment's own
    // context stays as it is.
    SSL *probe = SSL_new(ctx);
    if (!probe)
        return nullptr;
    const char *name = nullptr;
    // Security level 0 and the complement bring in suites that the default selection hides, so
    // that a weak one is found by name and then judged by weak_suite.
    if (SSL_set_cipher_list(probe, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") == 1) {
        STACK_OF(SSL_CIPHER) *all = SSL_get_ciphers(probe);
        for (int i = 0; all && i < sk_SSL_CIPHER_num(all); i++) {
            const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, i);
            // OpenSSL ids carry a protocol prefix above the 16-bit suite number: 0x0300C02F is
            // compared as 0xC02F. The name belongs to the library's static tables and stays valid
            // after the probe is freed.
            if ((SSL_CIPHER_get_id(c) & 0xFFFF) == id) {
                name = SSL_CIPHER_get_name(c);
                break;
            }
        }
    }
    SSL_free(probe);
    return name;
}

/* ---- wallets and identities ---- */

void identity_free(Identity *id)
{
    if (!id)
        return;
    EVP_PKEY_free(id->key);
    X509_free(id->cert);
    sk_X509_pop_free(id->others, X509_free);
    delete id;
}

// Loads the identity into the context and sets the verification mode. It reads env->mode, so
// op_set_protocol has to come first, and the caller must hold env->lock.
int apply_identity(Env *env, const tls_identity_record *rec)
{
    auto *id = static_cast<Identity *>(rec->identity);
    SSL_CTX *ctx = env->ctx;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    bool trusted = false;
    if (id) {
        if (id->cert && id->key) {
            // The final check refuses a certificate and key that do not belong together here,
            // rather than in a later handshake.
            if (SSL_CTX_use_certificate(ctx, id->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id->key) != 1 ||
                SSL_CTX_check_private_key(ctx) != 1) {
                trace_ssl_errors("identity");
                return CORBEL_BAD_WALLET;
            }
        }
        for (int i = 0; id->others && i < sk_X509_num(id->others); i++) {
            X509 *c = sk_X509_value(id->others, i);
            // The wallet's own certificate may be repeated among the others; adding it would make
            // it a trust anchor and send it twice in the chain.
            if (id->cert && X509_cmp(c, id->cert) == 0)
                continue;
            X509_STORE_add_cert(store, c); // a repeat is no error
            X509_up_ref(c);
            if (SSL_CTX_add1_chain_cert(ctx, c) != 1)
                ERR_clear_error();
            X509_free(c);
            trusted = true;
        }
        ERR_clear_error();
    }
    // The system's default trust locations are added only when the wallet brought no other
    // certificate. A wallet with one CA certificate thus does not load them here, while one with
    // just its own certificate, or a null identity, does.
    if (!trusted)
        SSL_CTX_set_default_verify_paths(ctx);
    int mode = SSL_VERIFY_NONE;
    // The flags are compared as a whole, not bit by bit: 96 verifies, while 32 or any other value
    // leaves verification off. A server also fails the handshake when the client sends no
    // certificate; a client needs no such flag, as OpenSSL has it apply to servers only.
    if (rec->flags == CORBEL_ID_VERIFY)
        mode = env->mode == CORBEL_MODE_SERVER ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return CORBEL_OK;
}

std::string read_file(const std::string &path, bool *missing)
{
    *missing = false;
    FILE *f = fopen(path.c_str(), "rb");
    // Only a path that does not exist counts as missing. A file that exists but may not be opened
    // leaves the flag false, so op_open_wallet reports CORBEL_BAD_WALLET instead of
    // CORBEL_NO_WALLET.
    if (!f) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        return {};
    }
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

/* ---- the operations ---- */

extern "C" {

int op_create_env(void **env, tls_callbacks *callbacks)
{
    if (!env)
        return CORBEL_BAD_ARGUMENT;
    auto *e = new (std::nothrow) Env;
    if (!e)
        return CORBEL_NO_MEMORY;
    e->ctx = SSL_CTX_new(TLS_method());
    if (!e->ctx) {
        delete e;
        return CORBEL_NO_MEMORY;
    }
    // Partial writes let op_write report fewer bytes than asked: of 40000 bytes it may report
    // 16384, one full record, and the caller sends the rest. The moving buffer mode lets a blocked
    // write be repeated from another address, provided the data is the same.
    SSL_CTX_set_mode(e->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(e->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // No read-ahead: a session takes from its socket only the record it is
    // reading, so what it holds is either decrypted (op_pending counts it)
    // or part of a record whose rest the socket has still to bring.
    SSL_CTX_set_read_ahead(e->ctx, 0);
    // These bounds are only the starting state of the context; op_create_session sets each
    // session's own from the stored version code.
    SSL_CTX_set_min_proto_version(e->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(e->ctx, TLS1_2_VERSION);
    // Without a record of its own the environment takes the registered one, so registration has to
    // come first in that case. A later registration does not change environments already made.
    e->callbacks = callbacks ? callbacks : g_callbacks;
    *env = e;
    return CORBEL_OK;
}

int op_register_callbacks(tls_callbacks *callbacks, int)
{
    g_callbacks = callbacks;
    return CORBEL_OK;
}

int op_open_wallet(void *, int location_length, const char *location, int password_length, const char *password,
                   void **wallet)
{
    if (!location || location_length < 0 || !wallet)
        return CORBEL_BAD_ARGUMENT;
    *wallet = nullptr;
    std::string loc(location, (size_t)location_length);
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    // "file:/etc/w" passes and leads to "/etc/w/ewallet.p12".
    if (loc.rfind("file:", 0) != 0)
        return CORBEL_NO_WALLET; // system wallets do not exist here
    bool missing;
    std::string bytes = read_file(loc.substr(5) + "/ewallet.p12", &missing);
    if (bytes.empty())
        return missing ? CORBEL_NO_WALLET : CORBEL_BAD_WALLET;
    // The parser advances the pointer it is given, so it gets a copy.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, (long)bytes.size());
    if (!p12) {
        ERR_clear_error();
        return CORBEL_BAD_WALLET;
    }
    std::string pass = password && password_length > 0 ? std::string(password, (size_t)password_length) : "";
    auto *id = new (std::nothrow) Identity;
    if (!id) {
        PKCS12_free(p12);
        return CORBEL_NO_MEMORY;
    }
    int ok = PKCS12_parse(p12, pass.c_str(), &id->key, &id->cert, &id->others);
    // Wipes this function's copy of the password as soon as parsing is over, before either outcome
    // returns; the caller's copy is untouched.
    OPENSSL_cleanse(pass.data(), pass.size());
    PKCS12_free(p12);
    if (ok != 1) {
        trace_ssl_errors("wallet");
        identity_free(id);
        return CORBEL_BAD_WALLET;
    }
    *wallet = id;
    return CORBEL_OK;
}

// The identity is the wallet object itself, without a new reference, so the two pointers stand for
// one object with one release. A wallet without key or certificate opens, but is refused here.
int op_wallet_identity(void *, void *wallet, int, void **identity)
{
    if (!wallet || !identity)
        return CORBEL_BAD_ARGUMENT;
    auto *id = static_cast<Identity *>(wallet);
    if (!id->key || !id->cert)
        return CORBEL_BAD_WALLET;
    *identity = id;
    return CORBEL_OK;
}

// Wallet certificates need no preparation, as op_set_identity loads them directly. The four
// outputs are not written.
int op_prepare_certs(void *, void *, int, void **, void **, void **, void **)
{
    return CORBEL_OK;
}

int op_set_identity(void *settings, const tls_identity_record *record)
{
    if (!settings || !record)
        return CORBEL_BAD_ARGUMENT;
    auto *e = static_cast<Env *>(settings);
    std::lock_guard<std::mutex> g(e->lock);
    return apply_identity(e, record);
}

// A step that cannot go on until the socket can: which way it waits.
int want_io(Session *s, int error)
{
    s->wants = error == SSL_ERROR_WANT_WRITE ? CORBEL_WAITS_WRITE : CORBEL_WAITS_READ;
    return CORBEL_WANT_IO;
}

// Called again with the same step record after each CORBEL_WANT_IO until it gives CORBEL_OK; once
// done, further calls return at once. The identity record is not used, since the identity reached
// the session through its environment.
int op_handshake(tls_step_record *step, const tls_identity_record *)
{
    if (!step || !step->session)
        return CORBEL_BAD_ARGUMENT;
    auto *s = static_cast<Session *>(step->session);
    if (s->done)
        return CORBEL_OK;
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl);
    if (r == 1) {
        s->done = true;
        trace("handshake done: %s %s", SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl));
        return CORBEL_OK;
    }
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return want_io(s, e);
    // The verification result is traced on its own because it names the reason, such as an expired
    // certificate, more plainly than the queued handshake error.
    long v = SSL_get_verify_result(s->ssl);
    if (v != X509_V_OK)
        trace("peer certificate refused: %s", X509_verify_cert_error_string(v));
    trace_ssl_errors("handshake");
    return CORBEL_FAILED;
}

int op_close_session(void *session)
{
    auto *s = static_cast<Session *>(session);
    // OpenSSL treats a shutdown during an unfinished handshake as an error, so just completed
    // sessions send the close alert. The session still has to be destroyed afterwards.
    if (s && s->ssl && s->done) {
        SSL_shutdown(s->ssl); // one try: the socket is non-blocking
        ERR_clear_error();
    }
    return CORBEL_OK;
}

// Only stores the choice, for sessions made later. Mode and version are both checked before either
// is changed, so a refused call leaves the environment as it was.
int op_set_protocol(void *settings, const tls_protocol *protocol)
{
    if (!settings || !protocol)
        return CORBEL_BAD_ARGUMENT;
    int low, high;
    if (!version_range(protocol->version, &low, &high) ||
        (protocol->mode != CORBEL_MODE_SERVER && protocol->mode != CORBEL_MODE_CLIENT))
        return CORBEL_BAD_VERSION;
    auto *e = static_cast<Env *>(settings);
    std::lock_guard<std::mutex> g(e->lock);
    e->mode = protocol->mode;
    e->version = protocol->version;
    return CORBEL_OK;
}

int op_create_session(void *env, void **session, int *socket_ref)
{
    if (!env || !session)
        return CORBEL_BAD_ARGUMENT;
    auto *e = static_cast<Env *>(env);
    BIO_METHOD *m = bio_method();
    void *mem = cb_alloc(sizeof(Session));
    if (!mem || !m) {
        cb_free(mem, sizeof(Session));
        return CORBEL_NO_MEMORY;
    }
    // The memory comes from a callback, so the member defaults exist only once the constructor has
    // run here.
    auto *s = new (mem) Session;
    s->env = e;
    s->socket_ref = socket_ref;
    int version;
    {
        // Mode, version and the context's settings are read under one lock, so a setter on another
        // thread cannot change them halfway. Any mode but client, including an unset one, gives a
        // server session.
        std::lock_guard<std::mutex> g(e->lock);
        s->server = e->mode != CORBEL_MODE_CLIENT;
        version = e->version;
        s->ssl = SSL_new(e->ctx);
    }
    BIO *b = s->ssl ? BIO_new(m) : nullptr;
    int low, high;
    if (!b || !version_range(version, &low, &high)) {
        // The BIO is not yet attached to the SSL, so each is freed by itself; both calls accept
        // null.
        BIO_free(b);
        SSL_free(s->ssl);
        s->~Session();
        cb_free(mem, sizeof(Session));
        return !b ? CORBEL_NO_MEMORY : CORBEL_BAD_VERSION;
    }
    SSL_set_min_proto_version(s->ssl, low);
    SSL_set_max_proto_version(s->ssl, high);
    BIO_set_data(b, s);
    // The SSL takes over the BIO. As the same one serves both directions, it takes a single
    // reference, and SSL_free alone releases it.
    SSL_set_bio(s->ssl, b, b);
    if (s->server)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    *session = s;
    return CORBEL_OK;
}

int op_destroy_session(void *, void **session)
{
    if (!session || !*session)
        return CORBEL_OK;
    auto *s = static_cast<Session *>(*session);
    // The SSL goes first, because its BIO still points to the Session. The caller's pointer is
    // cleared at the end, so a second call does nothing.
    SSL_free(s->ssl);
    s->~Session();
    cb_free(s, sizeof(Session));
    *session = nullptr;
    return CORBEL_OK;
}

int op_read(void *session, void *buffer, uint32_t *length)
{
    auto *s = static_cast<Session *>(session);
    if (!s || !buffer || !length)
        return CORBEL_BAD_ARGUMENT;
    uint32_t room = *length;
    *length = 0;
    if (!s->done)
        return CORBEL_HANDSHAKE_DUE;
    // Reads until the room is full or the socket has nothing more, so that
    // no decrypted byte waits in the session while its socket looks idle.
    uint32_t total = 0;
    while (total < room) {
        size_t got = 0;
        // Entries left by an earlier call on this thread would make SSL_get_error report a failure
        // where the session merely has to wait.
        ERR_clear_error();
        if (SSL_read_ex(s->ssl, static_cast<char *>(buffer) + total, room - total, &got) == 1) {
            total += (uint32_t)got;
            continue;
        }
        int e = SSL_get_error(s->ssl, 0);
        *length = total;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return total > 0 ? CORBEL_OK : want_io(s, e);
        // Bytes already read are delivered as a success, whatever stopped the loop; the caller
        // learns of a wait, a close or a failure only from a call that read nothing.
        if (total > 0)
            return CORBEL_OK;
        // The first case is the peer's close alert, the second a transport that stopped with no
        // error queued.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
            return CORBEL_CLOSED;
        trace_ssl_errors("read");
        return CORBEL_FAILED;
    }
    *length = total;
    return CORBEL_OK;
}

int op_write(void *session, const void *buffer, uint32_t *length)
{
    auto *s = static_cast<Session *>(session);
    if (!s || (!buffer && *length) || !length)
        return CORBEL_BAD_ARGUMENT;
    uint32_t want = *length;
    *length = 0;
    if (!s->done)
        return CORBEL_HANDSHAKE_DUE;
    if (want == 0)
        return CORBEL_OK;
    size_t put = 0;
    ERR_clear_error();
    if (SSL_write_ex(s->ssl, buffer, want, &put) == 1) {
        *length = (uint32_t)put;
        return CORBEL_OK;
    }
    int e = SSL_get_error(s->ssl, 0);
    // No byte is reported as written here, though OpenSSL may hold a started record. The caller
    // has to repeat the write with the same data before sending anything else.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return want_io(s, e);
    trace_ssl_errors("write");
    return e == SSL_ERROR_ZERO_RETURN ? CORBEL_CLOSED : CORBEL_FAILED;
}

int op_env_option(void *, int) { return CORBEL_OK; }

int op_env_settings(void *env, void **settings)
{
    if (!env || !settings)
        return CORBEL_BAD_ARGUMENT;
    *settings = env; // an environment holds its own settings
    return CORBEL_OK;
}

int op_new_handle(void *env, void **handle)
{
    if (!handle)
        return CORBEL_BAD_ARGUMENT;
    auto *h = new (std::nothrow) Handle;
    if (!h)
        return CORBEL_NO_MEMORY;
    h->env = static_cast<Env *>(env);
    *handle = h;
    return CORBEL_OK;
}

void free_list(tls_cert_entry *l)
{
    while (l) {
        tls_cert_entry *next = l->next;
        OPENSSL_free(const_cast<unsigned char *>(l->der));
        delete l;
        l = next;
    }
}

int op_cert_list(void *handle, int, void *identity, int, tls_cert_entry **list)
{
    auto *h = static_cast<Handle *>(handle);
    auto *id = static_cast<Identity *>(identity);
    if (!h || !id || !list)
        return CORBEL_BAD_ARGUMENT;
    // A handle holds one list, so pointers from an earlier call on the same handle are invalid
    // from here on.
    free_list(h->list);
    h->list = nullptr;
    // Points to the link the next entry goes into, which keeps the order: own certificate first,
    // then the others. Each entry is linked at once, so after a failure halfway the handle still
    // owns what was added and frees it later.
    tls_cert_entry **tail = &h->list;
    auto add = [&](X509 *c) {
        unsigned char *der = nullptr;
        int n = i2d_X509(c, &der);
        if (n <= 0)
            return false;
        auto *e = new (std::nothrow) tls_cert_entry{der, (uint32_t)n, nullptr};
        if (!e) {
            OPENSSL_free(der);
            return false;
        }
        *tail = e;
        tail = &e->next;
        return true;
    };
    if (id->cert && !add(id->cert))
        return CORBEL_NO_MEMORY;
    for (int i = 0; id->others && i < sk_X509_num(id->others); i++)
        if (!add(sk_X509_value(id->others, i)))
            return CORBEL_NO_MEMORY;
    *list = h->list;
    return CORBEL_OK;
}

int op_read_ciphers(void *settings, uint32_t *ids, uint32_t *count)
{
    if (!settings || !ids || !count)
        return CORBEL_BAD_ARGUMENT;
    auto *e = static_cast<Env *>(settings);
    std::lock_guard<std::mutex> g(e->lock);
    uint32_t n = 0;
    // COUNT is the room of IDS on entry and the number written on return; suites beyond the room
    // are left out without an error.
    for (uint32_t id : e->ciphers)
        if (n < *count)
            ids[n++] = id;
    *count = n;
    return CORBEL_OK;
}

int op_set_ciphers(void *settings, const uint32_t *ids, int count)
{
    if (!settings || (!ids && count > 0) || count < 0)
        return CORBEL_BAD_ARGUMENT;
    auto *e = static_cast<Env *>(settings);
    std::lock_guard<std::mutex> g(e->lock);
    std::string names;
    std::vector<uint32_t> taken;
    for (int i = 0; i < count; i++) {
        const char *name = suite_name(e->ctx, ids[i]);
        // Unknown and weak suites are passed over rather than failing the call. For 0xC02F and
        // 0x0005 (RC4), only 0xC02F is taken and read back by op_read_ciphers.
        if (!name || weak_suite(name)) {
            trace("suite 0x%04X is not offered", ids[i]);
            continue;
        }
        if (!names.empty())
            names += ':';
        names += name;
        taken.push_back(ids[i]);
    }
    // If nothing is left, the stored list keeps its earlier value, and the caller gets
    // CORBEL_NO_CIPHER.
    if (names.empty() || SSL_CTX_set_cipher_list(e->ctx, names.c_str()) != 1) {
        ERR_clear_error();
        return CORBEL_NO_CIPHER;
    }
    e->ciphers = taken;
    return CORBEL_OK;
}

// Overrides for one client session the verification mode taken from its environment. It has to run
// before the handshake, which sends the host name and checks the certificate.
int op_peer_name(void *session, const char *host, int verify)
{
    auto *s = static_cast<Session *>(session);
    if (!s || s->server)
        return CORBEL_BAD_ARGUMENT;
    if (!verify) {
        SSL_set_verify(s->ssl, SSL_VERIFY_NONE, nullptr);
        return CORBEL_OK;
    }
    SSL_set_verify(s->ssl, SSL_VERIFY_PEER, nullptr);
    if (!host || !*host)
        return CORBEL_OK;
    // Parsed just to tell an address from a name. An address is matched against the certificate's
    // IP entries and is not sent as server name, since that TLS extension carries DNS names only.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host);
    int ok;
    if (ip) {
        ASN1_OCTET_STRING_free(ip);
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host);
    } else {
        ok = SSL_set_tlsext_host_name(s->ssl, host) == 1 && SSL_set1_host(s->ssl, host) == 1;
    }
    ERR_clear_error();
    return ok == 1 ? CORBEL_OK : CORBEL_BAD_ARGUMENT;
}

int op_pending(void *session)
{
    auto *s = static_cast<Session *>(session);
    // A caller waiting on its socket must ask this first. If op_read fills a room of 4096 from a
    // record of 16384, the other 12288 bytes are already decrypted and the socket may stay silent.
    return s && s->ssl && s->done ? SSL_pending(s->ssl) : 0;
}

int op_waits_for(void *session)
{
    auto *s = static_cast<Session *>(session);
    return s ? s->wants : CORBEL_WAITS_READ;
}

int op_release(void *handle, void **object)
{
    auto *h = static_cast<Handle *>(handle);
    if (object && *object) {
        // The object carries no type, so it is told apart by address: the handle's list, then the
        // handle itself, and whatever remains is taken for an Identity. Sessions and environments
        // must not be passed here.
        if (h && *object == h->list) {
            free_list(h->list);
            h->list = nullptr;
        } else if (*object == handle) {
            free_list(h->list);
            delete h;
        } else {
            identity_free(static_cast<Identity *>(*object));
        }
        *object = nullptr;
    }
    return CORBEL_OK;
}

} // extern "C"

} // namespace

// The library is initialised before the table is touched, so on failure OPS stays as it was. The
// slots hold untyped pointers that callers cast to the header's function types; the compiler
// cannot check this, so a changed signature has to be changed in both places.
extern "C" int _vnx_corbel_init(TlsLibraryOps *ops, int32_t *version)
{
    if (!ops)
        return CORBEL_BAD_ARGUMENT;
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return CORBEL_FAILED;
    // Slots not assigned below stay null, which lets a caller test for an operation.
    memset(ops, 0, sizeof *ops);
    void **s = ops->slot;
    s[CORBEL_SLOT_CREATE_ENV] = reinterpret_cast<void *>(op_create_env);
    s[CORBEL_SLOT_REGISTER_CALLBACKS] = reinterpret_cast<void *>(op_register_callbacks);
    s[CORBEL_SLOT_OPEN_WALLET] = reinterpret_cast<void *>(op_open_wallet);
    s[CORBEL_SLOT_WALLET_IDENTITY] = reinterpret_cast<void *>(op_wallet_identity);
    s[CORBEL_SLOT_PREPARE_CERTS] = reinterpret_cast<void *>(op_prepare_certs);
    s[CORBEL_SLOT_SET_IDENTITY] = reinterpret_cast<void *>(op_set_identity);
    s[CORBEL_SLOT_HANDSHAKE] = reinterpret_cast<void *>(op_handshake);
    s[CORBEL_SLOT_CLOSE_SESSION] = reinterpret_cast<void *>(op_close_session);
    s[CORBEL_SLOT_SET_PROTOCOL] = reinterpret_cast<void *>(op_set_protocol);
    s[CORBEL_SLOT_CREATE_SESSION] = reinterpret_cast<void *>(op_create_session);
    s[CORBEL_SLOT_DESTROY_SESSION] = reinterpret_cast<void *>(op_destroy_session);
    s[CORBEL_SLOT_READ] = reinterpret_cast<void *>(op_read);
    s[CORBEL_SLOT_WRITE] = reinterpret_cast<void *>(op_write);
    s[CORBEL_SLOT_ENV_OPTION] = reinterpret_cast<void *>(op_env_option);
    s[CORBEL_SLOT_ENV_SETTINGS] = reinterpret_cast<void *>(op_env_settings);
    s[CORBEL_SLOT_NEW_HANDLE] = reinterpret_cast<void *>(op_new_handle);
    s[CORBEL_SLOT_CERT_LIST] = reinterpret_cast<void *>(op_cert_list);
    s[CORBEL_SLOT_READ_CIPHERS] = reinterpret_cast<void *>(op_read_ciphers);
    s[CORBEL_SLOT_SET_CIPHERS] = reinterpret_cast<void *>(op_set_ciphers);
    s[CORBEL_SLOT_PEER_NAME] = reinterpret_cast<void *>(op_peer_name);
    s[CORBEL_SLOT_PENDING] = reinterpret_cast<void *>(op_pending);
    s[CORBEL_SLOT_WAITS_FOR] = reinterpret_cast<void *>(op_waits_for);
    s[CORBEL_SLOT_RELEASE] = reinterpret_cast<void *>(op_release);
    if (version)
        *version = 0x0100;
    return CORBEL_OK;
}
