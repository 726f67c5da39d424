/*
 * vnxsecurity.cpp - impersonation of HTTP users, the server's own security
 * data, platform authentication and the domain's security record and key
 * (part of vnxcntxt, see vnxcntxt.h).
 *
 * Impersonation and the security copies run on the platform thread.
 * platform_authenticate runs on any thread: a level-2 logon is a job in the
 * pending platform-call ring, polled every 3 ms.  The domain identity is
 * read under identity_mutex; the domain key is derived once under
 * key_mutex; the two once-marks of the token logon are atomics.  Secrets
 * the gateway handles here (logon passwords) are wiped before their memory
 * is given back.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "headers_ops.h"
#include "vnx_qbl.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

namespace {

// Guards g_identity, g_config_mtime and g_mtime_known, which belong together: the time says which
// state of the configuration file the identity came from. std::mutex is not recursive, so code
// that holds it must call read_identity_locked, not read_domain_identity.
std::mutex identity_mutex;
unsigned char *g_identity = nullptr;   // the identity start-up read
struct timespec g_config_mtime{};
bool g_mtime_known = false;

std::mutex key_mutex;
bool g_key_ready = false;
unsigned char g_key[40];

std::atomic<bool> g_token_seen{false};
std::atomic<bool> g_missing_token_logged{false};

// Uses explicit_bzero because the compiler may drop a plain memset on memory that is about to be
// freed or go out of scope. Null or zero length does nothing.
void wipe(void *p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

bool is_system_user(const char *user)
{
    return strcmp(user, "tpsysadm") == 0 || strcmp(user, "tpsysop") == 0;
}

// Copies N bytes into BLOCK, growing it when too small.  0 or -1.
int block_set(vnx_secblock *block, const void *data, long n)
{
    if (n > 0 && vnx_secblock_reserve(block, n) != 0)
        return -1;
    if (n > 0)
        memcpy(block->data, data, (size_t)n);
    // A zero or negative N empties the block but keeps its allocation for the next user.
    block->len = n > 0 ? n : 0;
    return 0;
}

// Gives -1 when VNXCONFIG is unset or the file cannot be examined. check_app_password then refuses
// the password even if an identity is already cached.
int config_mtime(struct timespec *out)
{
    const char *path = vnx_getenv("VNXCONFIG");
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    *out = st.st_mtim;
    return 0;
}

// The caller must hold identity_mutex. The result is a 32-byte malloc'd copy that the caller owns.
// Catalog 35 means the record did not open and 36 that it did not read; a failed malloc gives null
// with no message.
unsigned char *read_identity_locked()
{
    vnx_secrec_handle *h = nullptr;
    if (vnx_secrec_open(&h) != 0) {
        vnx_catlog(VNX_SET_DROSK, 35);
        return nullptr;
    }
    vnx_domain_secrec rec;
    if (vnx_secrec_read(h, &rec) != 0) {
        vnx_secrec_close(h);
        vnx_catlog(VNX_SET_DROSK, 36);
        return nullptr;
    }
    vnx_secrec_close(h);
    auto *id = static_cast<unsigned char *>(malloc(32));
    if (id)
        memcpy(id, rec.identity, 32);
    wipe(&rec, sizeof rec);
    return id;
}

// Whether the platform itself names the user of SCO's access-manager
// token: the SCO names nobody yet and carries such a token.
bool token_names_user(const SCO *sco)
{
    const auto *tk = static_cast<const sco_token *>(sco->token);
    return platform_checks_tokens() && !sco->user_name[0] && sco->token_kind == 2 && tk && tk->data &&
           tk->length > 0;
}

// The token lookup of an access-manager user: the reply text becomes the
// SCO's user name.  A name that does not fit is refused, never cut: cut,
// it could be another user's.  0 or -1.
int user_from_token(SCO *sco)
{
    const sco_token *tk = static_cast<const sco_token *>(sco->token);
    long n = tk->length;
    char *buf = tpalloc("STRING", nullptr, n + 1);
    if (!buf)
        return -1;
    // The token is a counted byte range without a terminator, hence the extra byte in the buffer
    // and the explicit NUL.
    memcpy(buf, tk->data, (size_t)n);
    buf[n] = '\0';
    long len = 0;
    // A blocking call on the platform thread, bounded by the block time.
    int rc = tpcall("..PEXGETUSERFROMTOKEN", buf, 0, &buf, &len, VNX_TPSIGRSTRT);
    // The search for the terminator stops at the reply's length, so an unterminated reply is not
    // read past its end. A failed call or an empty reply counts as a name of length 0 and is
    // refused below.
    const size_t name = rc == 0 && buf && len > 0 ? strnlen(buf, (size_t)len) : 0;
    const bool named = name > 0 && name < sizeof sco->user_name;
    if (named) {
        memcpy(sco->user_name, buf, name);
        sco->user_name[name] = '\0';
    }
    tpfree(buf);
    return named ? 0 : -1;
}

// The thread's QBL32 security buffer from its two blocks and the token.
int build_security_buffer(const SCO *sco)
{
    vnx_secstate *sec = vnx_secstate_get();
    const sco_token *tk = static_cast<const sco_token *>(sco->token);
    long tok = sco->token_kind == 2 && tk && tk->data ? (long)tk->length : 0;
    // Room for at most five fields: 8 bytes for the two 4-byte flags, both blocks, and the token
    // with its 3 bytes of padding. With blocks of 100 and 50 bytes and a 20-byte token the data
    // size passed is 100 + 8 + 23 + 50 = 181.
    uint32_t need = qbl32_needed(5, (uint32_t)(sec->block1.len + 8 + (tok ? tok + 3 : 0) + sec->block2.len));
    if (need == 0)
        return -1;
    // The buffer only ever grows here. If realloc fails, the old one stays in place and is still
    // owned by the thread's state.
    if (!sec->qbl32 || qbl32_sizeof(sec->qbl32) < (int32_t)need) {
        char *b = static_cast<char *>(realloc(sec->qbl32, need));
        if (!b)
            return -1;
        sec->qbl32 = b;
    }
    if (qbl32_init(sec->qbl32, need) != 0)
        return -1;
    int32_t one = 1;
    if (qbl32_add(sec->qbl32, QBL32_MKID(FLD_LONG, 101), &one, 0) != 0 ||
        qbl32_add(sec->qbl32, QBL32_MKID(FLD_LONG, 100), &one, 0) != 0)
        return -1;
    if (sec->block1.len > 0 &&
        qbl32_add(sec->qbl32, QBL32_MKID(FLD_CARRAY, 102), sec->block1.data, (uint32_t)sec->block1.len) != 0)
        return -1;
    if (sec->block2.len > 0 &&
        qbl32_add(sec->qbl32, QBL32_MKID(FLD_CARRAY, 103), sec->block2.data, (uint32_t)sec->block2.len) != 0)
        return -1;
    if (tok) {
        // The token travels with two zero bytes in front and one behind: a 5-byte token becomes an
        // 8-byte field with the token at offsets 2 to 6. calloc supplies the zeros.
        char *t = static_cast<char *>(calloc(1, (size_t)tok + 3));
        if (!t)
            return -1;
        memcpy(t + 2, tk->data, (size_t)tok);
        int rc = qbl32_add(sec->qbl32, QBL32_MKID(FLD_CARRAY, 104), t, (uint32_t)tok + 3);
        free(t);
        if (rc != 0)
            return -1;
    }
    sec->qbl32_used = qbl32_used(sec->qbl32);
    return 0;
}

// The access-manager token of a logon reply, when it has one.
bool take_token(char *reply, void **credential, long *len)
{
    if (!reply || vnx_buf_type(reply) != VNX_BT_QBL32)
        return false;
    uint32_t n = 0;
    // A copy is taken because logon_user frees the reply right after this call, while the
    // credential goes on to its caller.
    void *copy = qbl32_get_copy(reply, QBL32_MKID(FLD_CARRAY, 104), 0, &n);
    if (!copy)
        return false;
    *credential = copy;
    *len = n;
    return true;
}

// Settles the token mode once per process. exchange returns the previous value, so when several
// logons finish together only one thread goes past the test. Mode 0 starts the store, mode 2 is
// left as it is, and other modes are forced over.
void first_token_seen()
{
    if (g_token_seen.exchange(true))
        return;
    int mode = headers_ops.ctGetMode();
    if (mode == 0)
        headers_ops.ctStoreInit(vnx_thread_ctx(), srv_instance_id);
    else if (mode != 2)
        headers_ops.ctForcePexMode();
}

// Packs user and data into a TPINIT record, queues it and waits for the answer. On success the
// credential is a token (CRED_TOKEN) or a 4-byte application key (CRED_APPKEY), malloc'd in the
// latter case and handed to the caller. A reply buffer without a token also returns 0, but with
// kind 0 and a null credential.
int logon_user(const char *user, const char *data, long length, int *kind, void **credential, long *credential_len,
               int32_t flags = 0)
{
    if (!user || strlen(user) > 31 || !data || length <= 0)
        return -1;
    // The record is never smaller than 152 bytes: 3 bytes of data still give 152, while 10 bytes
    // give 158.
    long size = 148 + length < 152 ? 152 : 148 + length;
    char *rec = tpalloc("TPINIT", nullptr, size);
    if (!rec) {
        vnx_catlog(VNX_SET_DROSK, 1);
        return -1;
    }
    auto *t = reinterpret_cast<vnx_tpinit *>(rec);
    snprintf(t->usrname, sizeof t->usrname, "%s", user);
    snprintf(t->cltname, sizeof t->cltname, "%s", "DROSKCLIENT");
    t->flags = flags;
    t->datalen = (int32_t)length;
    memcpy(rec + VNX_TPINIT_FIXED, data, (size_t)length);
    // The job lives on this stack and the ring works on it by address, so once it is submitted the
    // function must not return before status leaves 0. -1 then means the logon failed.
    pcall_job job{};
    job.service = vnx_logon_service();
    job.request = rec;
    job.request_len = (int32_t)size;
    job.status.store(0);
    int submitted = pcall_submit_job(&job);
    if (submitted == 0)
        while (job.status.load() == 0)
            vnx_sleep_ms(3);
    // The password must not outlive the logon in freed memory.
    wipe(rec, (size_t)size);
    tpfree(rec);
    if (submitted != 0)
        return -1;
    *kind = 0;
    *credential = nullptr;
    *credential_len = 0;
    if (job.status.load() == -1) {
        vnx_catlog(VNX_SET_DROSK, 38, vnx_tperror_text(job.error));
        tpfree(job.reply);
        return -1;
    }
    if (job.reply) {
        if (take_token(job.reply, credential, credential_len)) {
            *kind = CRED_TOKEN;
            first_token_seen();
        } else if (!g_missing_token_logged.exchange(true)) {
            vnx_userlog("ERROR: Authorization service returned non-NULL buffer but did not contain Pex session "
                        "token information.  (This message will be logged only once per DROSK.");
        }
        tpfree(job.reply);
        return 0;
    }
    // Without a reply buffer, reply_len carries the application key instead of a length.
    auto *key = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!key) {
        vnx_catlog(VNX_SET_PLATFORM, 6237);
        return -1;
    }
    *key = job.reply_len;
    *kind = CRED_APPKEY;
    *credential = key;
    *credential_len = sizeof(int32_t);
    return 0;
}

// Checks the password against the cached identity, rereading the security record when the
// configuration file's time has changed, so a changed password takes effect without a restart. If
// the reread fails, the old identity and time stay, this check is refused and the next one tries
// again.
int check_app_password(const char *password)
{
    if (!password)
        return -1;
    // The time is taken before the record is read. Should the file change in between, the stored
    // time is the older one and the next check reads again; the other order could keep a stale
    // identity.
    struct timespec now{};
    if (config_mtime(&now) != 0)
        return -1;
    std::lock_guard<std::mutex> g(identity_mutex);
    if (!g_mtime_known || now.tv_sec != g_config_mtime.tv_sec || now.tv_nsec != g_config_mtime.tv_nsec) {
        unsigned char *id = read_identity_locked();
        if (!id)
            return -1;
        free(g_identity);
        g_identity = id;
        g_config_mtime = now;
        g_mtime_known = true;
    }
    if (g_identity && vnx_apppw_check(g_identity, password, (long)strlen(password)) == 0)
        return 0;
    vnx_catlog(VNX_SET_DROSK, 37);
    return -1;
}

} // namespace

// Yields 1 only at level 2, with at least one of the two bits in 0xC set in the security word and
// the platform's token-check flag on.
int platform_checks_tokens(void)
{
    return vnx_security_level() == 2 && (srv_security_word & 0xC) && (vnx_bb_flags() & VNX_BB_TOKENCHECK) ? 1 : 0;
}

// Returns 0 both when there is nothing to resolve and when the name was filled in; -1 means the
// lookup failed and the user must not be treated as known.
int resolve_token_user(vnx_ctx *, SCO *sco)
{
    if (!sco || (vnx_bb_flags() & VNX_BB_SECURITY_OFF) || !token_names_user(sco))
        return 0;
    return user_from_token(sco);
}

int impersonate_http_user(vnx_ctx *ctx, SCO *sco)
{
    if (!sco)
        return -1;
    if (is_system_user(sco->user_name))
        return 0;
    // An unidentified user gets -1 as key. Both copies are set before the security-off test, so
    // the key follows the request even when no impersonation takes place.
    int32_t key = sco->user_identified ? sco->rights : -1;
    vnx_callstate_get()->appkey = key;
    vnx_secstate_get()->appkey = key;
    if (vnx_bb_flags() & VNX_BB_SECURITY_OFF)
        return 0;
    // Must come before the impersonation, which passes on the user name this call may fill in.
    if (resolve_token_user(ctx, sco) != 0)
        return -1;
    const vnx_secstate &svc = vnx_service_ctx()->sec;
    long len1 = 4096, len2 = 4096;
    void *w1 = malloc((size_t)len1), *w2 = malloc((size_t)len2);
    // In this loop a positive rc means "call again", 0 success and -1 failure.
    int rc = w1 && w2 ? 1 : -1;
    for (int attempt = 0; rc > 0; attempt++) {
        long got1 = len1, got2 = len2;
        rc = _e_sec_impersonate_user(ctx, sco->user_name, svc.block1.data, svc.block1.len, svc.block2.data,
                                     svc.block2.len, w1, &got1, w2, &got2, 0);
        if (rc == 0) {
            len1 = got1;
            len2 = got2;
            break;
        }
        // Buffers too small: one retry with the sizes the platform asked
        // for, and only when it asked for more than there was.
        bool too_small = rc == VNX_SEC_TOOSMALL || rc == VNX_SEC_TOOSMALL2;
        if (!too_small || attempt > 0 || (got1 <= len1 && got2 <= len2)) {
            rc = -1;
            break;
        }
        // Neither buffer shrinks: if the platform asks for 6000 and 1000 bytes, the second attempt
        // runs with 6000 and 4096.
        len1 = got1 > len1 ? got1 : len1;
        len2 = got2 > len2 ? got2 : len2;
        void *n1 = realloc(w1, (size_t)len1);
        // A failed realloc leaves the old block allocated, so the old pointer is kept for the free
        // below. The second buffer is not tried once the first has failed.
        w1 = n1 ? n1 : w1;
        void *n2 = n1 ? realloc(w2, (size_t)len2) : nullptr;
        w2 = n2 ? n2 : w2;
        rc = n1 && n2 ? 1 : -1;
    }
    vnx_secstate *sec = vnx_secstate_get();
    if (rc == 0 && (block_set(&sec->block1, w1, len1) != 0 || block_set(&sec->block2, w2, len2) != 0)) {
        vnx_tperrno = VNX_TPEOS;
        *vnx_tperrdetail_addr() = VNX_TPED_OS;
        rc = -1;
    }
    free(w1);
    free(w2);
    if (rc != 0)
        return -1;
    return build_security_buffer(sco) == 0 ? 0 : -1;
}

// Copies the service context's blocks, buffer and key to the calling thread. The key is written
// last, so a failure on the way leaves the key untouched, though the blocks may already be
// replaced.
int client_ctx_set_security(vnx_ctx *)
{
    const vnx_secstate &svc = vnx_service_ctx()->sec;
    vnx_secstate *sec = vnx_secstate_get();
    if (block_set(&sec->block1, svc.block1.data, svc.block1.len) != 0) {
        vnx_catlog(VNX_SET_PLATFORM, 6237);
        return -1;
    }
    if (block_set(&sec->block2, svc.block2.data, svc.block2.len) != 0) {
        vnx_catlog(VNX_SET_PLATFORM, 6238);
        return -1;
    }
    if (svc.qbl32) {
        int32_t size = qbl32_sizeof(svc.qbl32);
        if (!sec->qbl32 || qbl32_sizeof(sec->qbl32) < size) {
            char *b = static_cast<char *>(realloc(sec->qbl32, (size_t)size));
            if (!b) {
                vnx_catlog(VNX_SET_PLATFORM, 6267);
                return -1;
            }
            sec->qbl32 = b;
            if (qbl32_init(b, (uint32_t)size) != 0) {
                vnx_catlog(VNX_SET_PLATFORM, 6268, qbl32_strerror(*qbl32_error_addr()));
                return -1;
            }
        }
        if (qbl32_copy(sec->qbl32, svc.qbl32) != 0) {
            vnx_catlog(VNX_SET_PLATFORM, 6269, qbl32_strerror(*qbl32_error_addr()));
            return -1;
        }
        sec->qbl32_used = qbl32_used(sec->qbl32);
    } else {
        // The thread's buffer stays allocated for reuse; a used size of 0 marks it as holding
        // nothing.
        sec->qbl32_used = 0;
    }
    sec->appkey = svc.appkey;
    return 0;
}

int apply_server_security(vnx_ctx *ctx)
{
    vnx_secstate_get()->appkey = vnx_service_ctx()->sec.appkey;
    // client_ctx_set_security does not touch the call state, so its key is set here, and with
    // security off these two assignments are all that happens.
    vnx_callstate_get()->appkey = vnx_service_ctx()->sec.appkey;
    if (vnx_bb_flags() & VNX_BB_SECURITY_OFF)
        return 0;
    return client_ctx_set_security(ctx);
}

// The security level picks the evidence: level 0 checks nothing, level 1 looks only at
// app_password, level 2 only at user and data. An unknown level is refused.
int platform_authenticate(const char *app_password, const char *user, const char *data, long length, int *kind,
                          void **credential, long *credential_len)
{
    int dummy_kind;
    void *dummy_cred;
    long dummy_len;
    kind = kind ? kind : &dummy_kind;
    credential = credential ? credential : &dummy_cred;
    credential_len = credential_len ? credential_len : &dummy_len;
    *kind = 0;
    *credential = nullptr;
    *credential_len = 0;
    switch (vnx_security_level()) {
    case 0:
        return PLATFORM_AUTH_UNCHECKED;
    case 1:
        return check_app_password(app_password);
    case 2:
        return logon_user(user, data, length, kind, credential, credential_len);
    default:
        return -1;
    }
}

// Works at level 2 only. Unlike in platform_authenticate, the three output pointers must not be
// null.
int platform_authenticate_digest(const char *user, const char *nonce, const char *created, const char *digest,
                                 int *kind, void **credential, long *credential_len)
{
    *kind = 0;
    *credential = nullptr;
    *credential_len = 0;
    if (vnx_security_level() != 2 || !nonce || !created || !digest)
        return -1;
    // Each part ends in a NUL, added as a char because a "\0" literal would append nothing. "ab",
    // "cd" and "ef" give 9 bytes, so the length must come from size(), not strlen.
    std::string data = std::string(nonce) + '\0' + created + '\0' + digest + '\0';
    return logon_user(user, data.data(), (long)data.size(), kind, credential, credential_len, VNX_TPINIT_DIGEST);
}

unsigned char *read_domain_identity(void)
{
    std::lock_guard<std::mutex> g(identity_mutex);
    return read_identity_locked();
}

int domain_identity_init(void)
{
    struct timespec t{};
    if (config_mtime(&t) != 0)
        return -1;
    // Called before the lock below is taken, since read_domain_identity locks the same mutex
    // itself.
    unsigned char *id = read_domain_identity();
    if (!id)
        return -1;
    std::lock_guard<std::mutex> g(identity_mutex);
    free(g_identity);
    g_identity = id;
    g_config_mtime = t;
    g_mtime_known = true;
    return 0;
}

void domain_identity_free(void)
{
    std::lock_guard<std::mutex> g(identity_mutex);
    free(g_identity);
    g_identity = nullptr;
    // Makes a later password check read the record afresh rather than rely on the freed identity.
    g_mtime_known = false;
}

// The result points at the static g_key: callers must not free it, and it is not rewritten once
// g_key_ready is set. Failures are not remembered, so each later call opens the record and tries
// again. Null without a message means no key is configured.
const unsigned char *get_domain_key(void)
{
    std::lock_guard<std::mutex> g(key_mutex);
    if (g_key_ready)
        return g_key;
    vnx_secrec_handle *h = nullptr;
    vnx_domain_secrec rec;
    if (vnx_secrec_open(&h) != 0 || vnx_secrec_read(h, &rec) != 0) {
        if (h)
            vnx_secrec_close(h);
        vnx_tperrno = VNX_TPESYSTEM;
        vnx_catlog(VNX_SET_DROSK, 32);
        return nullptr;
    }
    vnx_secrec_close(h);
    const unsigned char *result = nullptr;
    if (!rec.key_salt[0] || rec.key_iterations == 0) {
        // no key configured: nothing to log
    } else if (vnx_key_prepare() != 0) {
        vnx_catlog(VNX_SET_DROSK, 40);
    } else if (vnx_key_derive(&rec, g_key) != 0) {
        vnx_catlog(VNX_SET_DROSK, 42);
    } else {
        // Set only after the derivation succeeded, so a partly written g_key is not handed out.
        g_key_ready = true;
        result = g_key;
    }
    wipe(&rec, sizeof rec);
    return result;
}

// This is the domain's word of option bits, the one platform_checks_tokens tests, not the level
// that platform_authenticate switches on. It is 0 until server_init sets it.
uint32_t security_level(void)
{
    return srv_security_word;
}

// The two system users have fixed rights and skip the authorization lookup. With a 64-bit long
// both constants are positive, 0x80000000 being 2147483648, so neither equals the -1 given for a
// null user.
long user_rights(const char *user)
{
    if (!user)
        return -1;
    if (strcmp(user, "tpsysadm") == 0)
        return (long)0x80000000UL;
    if (strcmp(user, "tpsysop") == 0)
        return (long)0xc0000000UL;
    return vnx_authz_lookup(user);
}
