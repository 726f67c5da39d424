/*
 * security.cpp - the domain's security parameters, the domain security
 * record and key, users and their rights, the security hooks with their
 * test rules and records, message protection, execution contexts and the
 * service context (vnx_sec.h).
 *
 * g_sec.mu guards the test rules, the hook records and the user cache; the
 * service context is process-wide and belongs to the thread that serves
 * requests (the platform thread).
 */
#include "vnx_sec.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "callstate.h"
#include "tperr.h"
#include "vnx_qbl.h"

namespace {

// One line of test rules. An empty svc or user places no condition on that side; value is the
// result to return for the authorization kinds and the block size for impsize.
struct Rule {
    std::string kind;  // authz, authzpost, auditpre, auditpost, impsize
    std::string svc;
    std::string user;
    long value = 0;
};

// The rules keep their order because the first match wins. A user stays cached until
// vnx_user_entry_load replaces the entry.
struct SecState {
    std::mutex mu;
    bool file_loaded = false;
    std::vector<Rule> rules;
    std::deque<vnx_sec_record> records;
    std::map<std::string, vnx_user> users;
};

// The state is allocated once and not deleted, so it remains usable by code that runs while the
// process exits.
SecState &g()
{
    static SecState *s = new SecState;
    return *s;
}

vnx_svcctx g_svcctx = {{-1, {}, {}, nullptr, 0, {}}, nullptr, nullptr};

// Fills r from one line and tells whether it is a rule. The accepted forms are "authz SVC USER N"
// and "authzpost SVC USER N", "auditpre SVC" and "auditpost SVC", and "impsize N". Blank lines and
// comments give false too, so load_rules has to tell them from mistakes.
bool parse_rule(const std::string &line, Rule &r)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string t;
    while (in >> t) {
        // A word that starts with # ends the rule, so "auditpre PAY # note" has two words; a #
        // inside a word belongs to the word.
        if (t[0] == '#')
            break;
        w.push_back(t);
    }
    if (w.empty())
        return false;
    r = Rule{};
    r.kind = w[0];
    char *end = nullptr;
    if ((r.kind == "authz" || r.kind == "authzpost") && w.size() == 4) {
        r.svc = w[1];
        r.user = w[2];
        r.value = strtol(w[3].c_str(), &end, 10);
        // The whole word must be a number: "12x" stops at the x and is refused.
        return *end == '\0';
    }
    if ((r.kind == "auditpre" || r.kind == "auditpost") && w.size() == 2) {
        r.svc = w[1];
        return true;
    }
    if (r.kind == "impsize" && w.size() == 2) {
        r.value = strtol(w[1].c_str(), &end, 10);
        // Sizes from 1 to 1048576 bytes are accepted.
        return *end == '\0' && r.value > 0 && r.value <= (1 << 20);
    }
    return false;
}

// Loads the SECTEST file of the description once.  Called with g().mu held.
void load_rules(SecState &s)
{
    if (s.file_loaded)
        return;
    // Set before the checks below, so a missing description or SECTEST entry is not looked for
    // again until vnx_sec_test_clear resets the flag.
    s.file_loaded = true;
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d || !d->sectest[0])
        return;
    std::ifstream f(d->sectest);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        n++;
        Rule r;
        // Only lines with something other than blanks and comments are reported. The first search
        // also guards the index in the second, which would otherwise run on an empty line.
        if (parse_rule(line, r))
            s.rules.push_back(r);
        else if (line.find_first_not_of(" \t\r") != std::string::npos && line[line.find_first_not_of(" \t")] != '#')
            vnx_userlog("%s:%d: not a security test rule; ignored", d->sectest, n);
    }
}

bool match(const std::string &pat, const char *text)
{
    // Shell patterns apply, so "PAY*" matches "PAYROLL"; a NULL text is matched as an empty one.
    return pat == "*" || fnmatch(pat.c_str(), text ? text : "", 0) == 0;
}

// The first rule of KIND for SVC and USER, or NULL.  Called with mu held.
const Rule *find_rule(SecState &s, const char *kind, const char *svc, const char *user)
{
    load_rules(s);
    // The first match decides, so a specific rule must stand before a general one. The result
    // points into s.rules and holds only while mu is held; callers copy what they need before
    // unlocking.
    for (const Rule &r : s.rules)
        if (r.kind == kind && (r.svc.empty() || match(r.svc, svc)) && (r.user.empty() || match(r.user, user)))
            return &r;
    return nullptr;
}

// Must be called with mu held. Names too long for their fields are cut.
void record(SecState &s, int kind, const char *object, const char *user, int outcome, int result)
{
    vnx_sec_record r{};
    r.kind = kind;
    snprintf(r.object, sizeof r.object, "%s", object ? object : "");
    snprintf(r.user, sizeof r.user, "%s", user ? user : "");
    r.outcome = outcome;
    r.result = result;
    s.records.push_back(r);
    // Keeps the latest 1024 records by dropping the oldest.
    if (s.records.size() > 1024)
        s.records.pop_front();
}

// Security blocks made by the impersonation: a tag, the user, the key.
constexpr char BLOCK_TAG[8] = {'V', 'N', 'X', 'S', 'E', 'C', '1', 0};
// The layout is copied as raw bytes into and out of the callers' areas, so it holds plain fields
// only. It takes 48 bytes: 8 for the tag, 32 for the user with its terminator, and 4 for each
// number.
struct Block {
    char tag[8];
    char user[32];
    int32_t appkey;
    int32_t kind;  // 1 authorization, 2 audit
};

// The user a security block names ("" for none or a foreign block).
std::string block_user(const void *p, long len)
{
    // With no block, or one shorter than a Block, the name comes from the current call state
    // instead, which take fills from the request.
    if (!p || len < (long)sizeof(Block))
        return vnxcs::ts().cs.usrname;
    // The bytes are copied out because p need not be aligned for a Block.
    Block b;
    memcpy(&b, p, sizeof b);
    if (memcmp(b.tag, BLOCK_TAG, sizeof b.tag) != 0)
        return "";
    // The name came from outside and may lack its terminator; without this the string could run
    // past the field.
    b.user[sizeof b.user - 1] = '\0';
    return b.user;
}

const char *users_file()
{
    const vnx_appdesc *d = vnx_appdesc_get();
    return d && d->users[0] ? d->users : nullptr;
}

// Writes one Block at the start of area and its size to len; the rest of area is left as it was. A
// user name is cut to 31 characters.
int build_token(const char *user, const vnx_user *entry, int32_t appkey, int kind, uint8_t area[114], long *len)
{
    if (!user || !area || !len)
        return vnx_fail(VNX_TPEINVAL);
    Block b{};
    memcpy(b.tag, BLOCK_TAG, sizeof b.tag);
    snprintf(b.user, sizeof b.user, "%s", user);
    // The key of the user's entry wins; the appkey argument counts only when there is no entry.
    b.appkey = entry ? entry->appkey : appkey;
    b.kind = kind;
    static_assert(sizeof(Block) <= VNX_SECTOKEN_MAX, "a token fits its area");
    memcpy(area, &b, sizeof b);
    *len = (long)sizeof b;
    return 0;
}

} // namespace

extern "C" {

const vnx_domain_params *vnx_domain_params_get(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    return d ? &d->params : nullptr;
}

// Gives -1 without a description, which sets that case apart from a configured level of 0.
int vnx_security_level(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    return d ? d->params.security_level : -1;
}

int vnx_blocktime_seconds(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    // The block time is counted in scan units: a unit of 10 seconds and a block time of 6 give 60
    // seconds. Without a description it is 30.
    return d ? d->params.scan_unit * d->params.block_time : 30;
}

const vnx_machine_desc *vnx_machine_entry(void) { return vnx_appdesc_machine(vnx_appdesc_get(), vnx_machine_name()); }

const char *vnx_logon_service(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    return d ? d->logonsvc : "..LOGON";
}

const char *vnx_noselect_service(void)
{
    const vnx_appdesc *d = vnx_appdesc_get();
    return d ? d->noselect : "";
}

// Either result pointer may be NULL. A service the description does not know gets 0 for both.
int vnx_svc_security(const char *svc, int *sign, int *encrypt)
{
    const vnx_service_desc *s = vnx_appdesc_service(vnx_appdesc_get(), svc);
    if (sign)
        *sign = s ? s->sign : 0;
    if (encrypt)
        *encrypt = s ? s->encrypt : 0;
    return 0;
}

// Owns a description loaded just for this handle, apart from the one vnx_appdesc_get returns;
// vnx_secrec_close frees it.
struct vnx_secrec_handle {
    vnx_appdesc *desc;
};

int vnx_secrec_open(vnx_secrec_handle **h)
{
    if (!h)
        return vnx_fail(VNX_TPEINVAL);
    const char *path = vnx_getenv("VNXCONFIG");
    char err[512];
    vnx_appdesc *d = path ? vnx_appdesc_load(path, err, sizeof err) : nullptr;
    if (!d) {
        // err has content only when a load was tried, so it is logged only then.
        if (path)
            vnx_userlog("%s", err);
        // An unset VNXCONFIG gives VNX_TPEPROTO, a description that cannot be loaded gives
        // VNX_TPEOS.
        return vnx_fail(path ? VNX_TPEOS : VNX_TPEPROTO);
    }
    *h = new vnx_secrec_handle{d};
    return 0;
}

int vnx_secrec_read(vnx_secrec_handle *h, vnx_domain_secrec *out)
{
    if (!h || !out)
        return vnx_fail(VNX_TPEINVAL);
    memset(out, 0, sizeof *out);
    // Without a configured password hash this step is skipped; a hash that does not parse fails
    // the read.
    if (h->desc->apppw[0] && vnx_password_hash_parts(h->desc->apppw, out->identity, nullptr, nullptr, nullptr) < 0)
        return vnx_fail(VNX_TPEINVAL);
    snprintf(out->key_salt, sizeof out->key_salt, "%s", h->desc->key.salt);
    out->key_iterations = h->desc->key.iterations;
    memcpy(out->key_part, h->desc->key.part, sizeof out->key_part);
    out->flags = h->desc->secflags;
    return 0;
}

int vnx_secrec_close(vnx_secrec_handle *h)
{
    if (!h)
        return vnx_fail(VNX_TPEINVAL);
    vnx_appdesc_free(h->desc);
    delete h;
    return 0;
}

int vnx_apppw_check(const uint8_t identity[32], const char *password, long len)
{
    if (!identity || !password)
        return -1;
    // the salt and the iterations are those of the description as it is now
    vnx_secrec_handle *h;
    if (vnx_secrec_open(&h) < 0)
        return -1;
    int ok = -1;
    uint8_t want[32];
    // Two things must hold: the identity still equals the hash in the description as it is now,
    // and the password fits that hash. A caller holding an identity from before a password change
    // is thus refused. want is compared only after it has been filled.
    if (h->desc->apppw[0] && vnx_password_hash_parts(h->desc->apppw, want, nullptr, nullptr, nullptr) == 0 &&
        memcmp(want, identity, 32) == 0 && vnx_password_check(h->desc->apppw, password, len) == 1)
        ok = 0;
    vnx_secrec_close(h);
    return ok;
}

int vnx_key_prepare(void) { return 0; }

int vnx_key_derive(const vnx_domain_secrec *rec, uint8_t out[40])
{
    if (!rec || !out || !rec->key_salt[0] || rec->key_iterations <= 0)
        return vnx_fail(VNX_TPEINVAL);
    uint8_t salt[96];
    long sl = vnx_base64_decode(rec->key_salt, salt, sizeof salt);
    if (sl <= 0)
        return vnx_fail(VNX_TPEINVAL);
    // The 40 bytes are derived with PBKDF2 over HMAC-SHA256, the key part serving as the password.
    // The same record gives the same key each time, so two processes with the same description
    // agree on it.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(rec->key_part), (int)sizeof rec->key_part, salt, (int)sl,
                          rec->key_iterations, EVP_sha256(), 40, out) != 1)
        return vnx_fail(VNX_TPESYSTEM);
    return 0;
}

long vnx_authz_lookup(const char *user)
{
    vnx_user u;
    if (!user || vnx_user_entry_cached(user, &u) != 1)
        return -1;
    return (long)u.rights;
}

int vnx_client_ids(int32_t appkey, long *uid, long *gid)
{
    vnx_user u;
    const char *f = users_file();
    // The key is looked up in the users file itself, not in the cache, which is ordered by name.
    if (!f || vnx_user_lookup_key(f, appkey, &u) != 1)
        return vnx_fail(VNX_TPENOENT);
    // An entry without a uid takes the appkey in its place; one without a gid gets 0.
    if (uid)
        *uid = u.uid >= 0 ? u.uid : appkey;
    if (gid)
        *gid = u.gid >= 0 ? u.gid : 0;
    return 0;
}

int vnx_user_entry_load(const char *user, vnx_user *out)
{
    const char *f = users_file();
    // No users file is answered with 0, a missing argument with -1.
    if (!f || !user || !out)
        return f ? -1 : 0;
    int rc = vnx_user_lookup(f, user, out);
    if (rc == 1) {
        // The file is read before the lock is taken, so a slow read does not hold up the hooks.
        // Only a found user is cached; an unknown one is looked up again next time.
        std::lock_guard<std::mutex> lk(g().mu);
        g().users[user] = *out;
    }
    return rc;
}

int vnx_user_entry_cached(const char *user, vnx_user *out)
{
    if (!user || !out)
        return -1;
    {
        // The lock must end with this block: vnx_user_entry_load takes the same mutex, which is
        // not recursive, and would hang if it were still held.
        std::lock_guard<std::mutex> lk(g().mu);
        auto it = g().users.find(user);
        if (it != g().users.end()) {
            *out = it->second;
            return 1;
        }
    }
    return vnx_user_entry_load(user, out);
}

int vnx_authz_data_build(const char *user, const vnx_user *entry, int32_t appkey, uint8_t area[114], long *len)
{
    return build_token(user, entry, appkey, 1, area, len);
}

int vnx_audit_data_build(const char *user, const vnx_user *entry, int32_t appkey, uint8_t area[114], long *len)
{
    return build_token(user, entry, appkey, 2, area, len);
}

vnx_svcctx *vnx_service_ctx(void) { return &g_svcctx; }

int vnx_diag_level_on(int level)
{
    const char *v = vnx_getenv("VNX_DIAG");
    // A setting of 2 switches on levels up to 2; unset switches them all off.
    return v && atoi(v) >= level;
}

int _e_sec_authorize_preop(vnx_ctx *, const void *block1, long len1, const char *object, char **data, long *len,
                           long)
{
    std::string user = block_user(block1, len1);
    SecState &s = g();
    std::lock_guard<std::mutex> lk(s.mu);
    const Rule *r = find_rule(s, "authz", object, user.c_str());
    // The rule's number is returned as it stands; without a matching rule the answer is
    // VNX_SEC_OK.
    int rc = r ? (int)r->value : VNX_SEC_OK;
    record(s, VNX_SECREC_AUTHZ_PRE, object, user.c_str(), 0, rc);
    (void)data;
    (void)len;
    return rc;
}

int _e_sec_authorize_postop(vnx_ctx *, const void *block1, long len1, const char *object, char **data, long *len,
                            int outcome)
{
    std::string user = block_user(block1, len1);
    SecState &s = g();
    std::lock_guard<std::mutex> lk(s.mu);
    const Rule *r = find_rule(s, "authzpost", object, user.c_str());
    int rc = r ? (int)r->value : VNX_SEC_OK;
    if (rc != 0 && len)
        *len = 0;  // a refused reply loses its data
    record(s, VNX_SECREC_AUTHZ_POST, object, user.c_str(), outcome, rc);
    (void)data;
    return rc;
}

int _e_sec_audit_preop(vnx_ctx *, const void *block2, long len2, const char *object, const char *, long, long)
{
    std::string user = block_user(block2, len2);
    SecState &s = g();
    std::lock_guard<std::mutex> lk(s.mu);
    // For the audit kinds the mere match of a rule refuses; they carry no value.
    int rc = find_rule(s, "auditpre", object, user.c_str()) ? -1 : 0;
    record(s, VNX_SECREC_AUDIT_PRE, object, user.c_str(), 0, rc);
    return rc;
}

int _e_sec_audit_postop(const void *token, long toklen, int reason, const char *object, const char *, long, int)
{
    std::string user = block_user(token, toklen);
    SecState &s = g();
    std::lock_guard<std::mutex> lk(s.mu);
    int rc = find_rule(s, "auditpost", object, user.c_str()) ? -1 : 0;
    // The reason goes into the record's outcome field.
    record(s, VNX_SECREC_AUDIT_POST, object, user.c_str(), reason, rc);
    return rc;
}

// Makes two blocks for user, the authorization one in out1 and the audit one in out2. When an area
// is missing or too small, both lengths are set to the size needed and VNX_SEC_TOOSMALL is
// returned, so a caller can ask first and call again; that answer leaves no record.
int _e_sec_impersonate_user(vnx_ctx *, const char *user, const void *, long, const void *, long, void *out1,
                            long *olen1, void *out2, long *olen2, long)
{
    if (!user || !olen1 || !olen2)
        return vnx_fail(VNX_TPEINVAL);
    SecState &s = g();
    long pad;
    {
        // The lock is released before the user lookup below, which takes it itself.
        std::lock_guard<std::mutex> lk(s.mu);
        const Rule *r = find_rule(s, "impsize", nullptr, nullptr);
        pad = r ? r->value : 0;
    }
    vnx_user u{};
    bool known = vnx_user_entry_cached(user, &u) == 1;
    // An unknown user is refused only at this level; at others the blocks are made with the appkey
    // -1.
    if (!known && vnx_security_level() == VNX_SECURITY_USER_AUTH) {
        std::lock_guard<std::mutex> lk(s.mu);
        record(s, VNX_SECREC_IMPERSONATE, "", user, 0, VNX_SEC_PERM);
        return VNX_SEC_PERM;
    }
    // The larger of the two counts: an impsize of 200 makes blocks of 200 bytes, one of 10 still
    // gives 48.
    long need = std::max<long>((long)sizeof(Block), pad);
    if (!out1 || !out2 || *olen1 < need || *olen2 < need) {
        *olen1 = need;
        *olen2 = need;
        return VNX_SEC_TOOSMALL;
    }
    uint8_t area[VNX_SECTOKEN_MAX];
    long n;
    build_token(user, known ? &u : nullptr, -1, 1, area, &n);
    // Zeros the padding too, so that no earlier content of the caller's area passes for part of
    // the block.
    memset(out1, 0, (size_t)need);
    memcpy(out1, area, (size_t)n);
    build_token(user, known ? &u : nullptr, -1, 2, area, &n);
    memset(out2, 0, (size_t)need);
    memcpy(out2, area, (size_t)n);
    *olen1 = need;
    *olen2 = need;
    std::lock_guard<std::mutex> lk(s.mu);
    record(s, VNX_SECREC_IMPERSONATE, "", user, 0, 0);
    return 0;
}

int _e_sec_pkcs7_close(void *handle)
{
    // Matches the malloc in vnx_pkcs7_attach; a handle allocated otherwise must not come here.
    free(handle);
    return 0;
}

int vnx_pkcs7_present(const vnx_msg *msg) { return msg && msg->pkcs7 ? 1 : 0; }

int vnx_pkcs7_encrypted(const vnx_msg *msg)
{
    return msg && msg->pkcs7 && static_cast<const vnx_pkcs7 *>(msg->pkcs7)->is_encrypted ? 1 : 0;
}

// Gives 1 for a valid signature, -1 for an invalid one and 0 when there is no signature to judge,
// so 0 must not be read as verified. The verdict is the one stored by vnx_pkcs7_attach.
int vnx_pkcs7_verify(const vnx_msg *msg, long)
{
    if (!msg || !msg->pkcs7)
        return 0;
    const vnx_pkcs7 *p = static_cast<const vnx_pkcs7 *>(msg->pkcs7);
    if (!p->is_signed)
        return 0;
    return p->valid ? 1 : -1;
}

int vnx_pkcs7_attach(vnx_msg *msg, int is_signed, int is_encrypted, int valid)
{
    if (!msg)
        return vnx_fail(VNX_TPEINVAL);
    vnx_pkcs7 *p = static_cast<vnx_pkcs7 *>(malloc(sizeof(vnx_pkcs7)));
    if (!p)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    *p = vnx_pkcs7{is_signed, is_encrypted, valid};
    // The earlier part is closed only after the new one exists, so a failed allocation leaves the
    // message as it was.
    if (msg->pkcs7)
        _e_sec_pkcs7_close(msg->pkcs7);
    msg->pkcs7 = p;
    return 0;
}

int vnx_sec_records_get(vnx_sec_record *out, int max)
{
    SecState &s = g();
    std::lock_guard<std::mutex> lk(s.mu);
    int n = 0;
    for (const vnx_sec_record &r : s.records) {
        if (out && n < max)
            out[n] = r;
        // Counts past max as well: with 5 records and max 3, three are copied and 5 is returned. A
        // NULL out thus asks for the number alone.
        n++;
    }
    return n;
}

void vnx_sec_records_clear(void)
{
    std::lock_guard<std::mutex> lk(g().mu);
    g().records.clear();
}

int vnx_sec_test_rule(const char *line)
{
    Rule r;
    if (!line || !parse_rule(line, r))
        return vnx_fail(VNX_TPEINVAL);
    std::lock_guard<std::mutex> lk(g().mu);
    // The file's rules are loaded first so that they stay ahead of the added one, as they would
    // for a rule added later.
    load_rules(g());
    g().rules.push_back(r);
    return 0;
}

void vnx_sec_test_clear(void)
{
    std::lock_guard<std::mutex> lk(g().mu);
    g().rules.clear();
    g().file_loaded = false;  // the SECTEST file's rules come back
}

int vnx_ecid_from_text(const char *text, vnx_ecid *out)
{
    if (!text || !out)
        return vnx_fail(VNX_TPEINVAL);
    size_t n = strlen(text);
    // One byte is kept for the terminator, so the text must be shorter than the field.
    if (n == 0 || n >= sizeof out->text)
        return vnx_fail(VNX_TPEINVAL);
    // Only printable ASCII passes, blank included. The casts make bytes from 0x80 up compare as
    // large values, not negative ones.
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 0x20 || (unsigned char)text[i] > 0x7e)
            return vnx_fail(VNX_TPEINVAL);
    memcpy(out->text, text, n + 1);
    return 0;
}

int vnx_ecid_to_text(const vnx_ecid *e, char *out, size_t size)
{
    if (!e || !out || strlen(e->text) >= size)
        return vnx_fail(VNX_TPEINVAL);
    strcpy(out, e->text);
    return 0;
}

int vnx_ecid_from_ctxbuf(const char *qbl32, vnx_ecid *out)
{
    if (!qbl32 || !out)
        return vnx_fail(VNX_TPEINVAL);
    // Takes the first occurrence of the field. A context buffer without it gives VNX_TPENOENT, one
    // with an unusable text VNX_TPEINVAL.
    const char *v = qbl32_value_string(qbl32, QBL32_MKID(FLD_STRING, VNX_ECID_FIELD), 0);
    if (!v)
        return vnx_fail(VNX_TPENOENT);
    return vnx_ecid_from_text(v, out);
}

} // extern "C"
