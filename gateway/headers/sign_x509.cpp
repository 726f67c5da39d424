/*
 * sign_x509.cpp - X.509 signatures on outbound SOAP requests (see
 * sign_x509.h), with libxml2's parser and exclusive canonical form and
 * OpenSSL's digests and signatures.
 */
#include "sign_x509.h"

#include "kestin.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "credmap.h"
#include "handler.h"
#include "native_atn.h"
#include "pipeline.h"
#include "sco.h"
#include "stdsoap2.h"
#include "tembra.h"
#include "vnx_ordal.h"
#include "vnx_sec.h"
#include "vnxcntxt.h"
#include "vnxmisc.h"
#include "vnxserver.h"
#include "wsse_sig.h"

namespace {

// Signs outbound SOAP requests whose policy asks for an X.509 signature. sign_x509_init installs
// two steps: sign_x509_out_message refuses a request whose policy asks for more than this code
// makes or that has no key file, and sign_x509_out_envelope replaces the packed text with a signed
// one. Both take the policy from outbound_sign_flags and the key file from
// select_signing_key_file, while sign_x509_envelope_text does the XML and the cryptography without
// knowing the request. Inside, failures travel as message catalogue numbers, with 0 for success.
// g_settings is shared by the workers and filled once.
const char kX509v3[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
const char kBase64Binary[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// The lifetime is in seconds, so a timestamp created at 12:00:00 expires at 12:10:00. The file
// limit is 1048576 bytes.
enum { TIMESTAMP_LIFETIME = 600, KEY_FILE_MAX = 1 << 20, PASSWORD_BUFFER = 256 };

/* ---------------------------------------------------------------------
 * Signing material
 * ------------------------------------------------------------------- */

// A key password: the caller's 256 bytes, or the larger buffer the lookup
// put in their place.  Wiped (and freed) when it goes.
class KeyPassword {
public:
    KeyPassword() { memset(own_, 0, sizeof own_); }
    ~KeyPassword() { clear(); }
    // Not copyable, because text_ may point into own_ of the same object or at a heap buffer that
    // only one owner may free.
    KeyPassword(const KeyPassword &) = delete;
    KeyPassword &operator=(const KeyPassword &) = delete;

    void clear()
    {
        // text_ differs from own_ only after a lookup has put a larger buffer there. That buffer
        // must come from malloc, as it goes back through free.
        if (text_ != own_) {
            OPENSSL_cleanse(text_, length_ > 0 ? (size_t)length_ : 0);
            free(text_);
            text_ = own_;
        }
        OPENSSL_cleanse(own_, sizeof own_);
        // -1 marks "no password", which differs from an empty password of length 0.
        length_ = -1;
    }
    void set(const std::string &text)
    {
        clear();
        // A text of 256 bytes or more leaves the object without a password. A shorter one is
        // followed by a zero byte, as clear has just wiped own_.
        if (text.size() < sizeof own_) {
            memcpy(own_, text.data(), text.size());
            length_ = (int)text.size();
        }
    }
    // Gives out the address of the pointer, not the pointer, so that the lookup can replace the
    // buffer.
    char **buffer() { return &text_; }
    int *length() { return &length_; }
    const char *text() const { return length_ >= 0 ? text_ : nullptr; }
    int size() const { return length_; }

private:
    char own_[PASSWORD_BUFFER];
    char *text_ = own_;
    int length_ = -1;
};

void wipe(std::string *s)
{
    // OPENSSL_cleanse is used because a plain memset before the text goes away could be optimised
    // out.
    OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

// A name that names a file in the certificate directory and nothing else.
bool plain_name(const char *name)
{
    // The name is pasted between the directory and ".pem", so separators, a drive colon and ".."
    // are refused. "client.a" passes; "../client" and "a/b" do not.
    return name && *name && !strpbrk(name, "/\\:") && !strstr(name, "..");
}

// Written only inside the two call_once blocks and read after them, which is why no lock is
// needed. The security level has its own flag because it is asked for without a configuration
// handle.
struct ProcessSettings {
    std::once_flag once;
    bool suppress_warnings = false;
    bool have_dir = false;
    std::string dir;
    std::once_flag level_once;
    int security_level = 0;
};
ProcessSettings g_settings;

// The certificate directory and the warning switch, read by the first
// signing worker.  The request's own configuration handle is asked: the
// start-up one is gone by then.
void read_settings(cfg_handle *h)
{
    // Workers arriving meanwhile wait here until the values are set. The first caller's handle
    // decides for the whole process.
    std::call_once(g_settings.once, [h] {
        const char *s = vnx_getenv("DROSK_SUPPRESS_NO_PWD_WARN");
        g_settings.suppress_warnings = s && (s[0] == 'Y' || s[0] == 'y');
        int status = -1;
        const char *dir = cfg_get_cert_dir(nullptr, "VESK_CERTPATH", h, &status);
        if (dir && *dir) {
            g_settings.dir = dir;
            g_settings.have_dir = true;
        }
        if (status == 0 || status == 17)
            vnx_catlog(VNX_SET_DROSK, 1655, g_settings.dir.c_str());
        else if (status == 34)
            vnx_catlog(VNX_SET_DROSK, 1656);
        else
            vnx_catlog(VNX_SET_DROSK, 1657, status);
    });
}

int platform_security_level()
{
    std::call_once(g_settings.level_once, [] { g_settings.security_level = vnx_security_level(); });
    return g_settings.security_level;
}

std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The second member only tells the warning about a missing password where the name came from.
struct Candidate {
    const char *name;
    const char *which;
};

// The key file of the first candidate that has one, its password in *PW.
bool find_signing_files(cfg_handle *h, const Candidate *names, int count, bool last_resort, KeyPassword *pw,
                        std::string *path)
{
    read_settings(h);
    for (int i = 0; i < count; i++) {
        const char *name = names[i].name;
        // Callers may pass null names for sources that gave none; these are skipped silently.
        if (!name || !*name)
            continue;
        if (!plain_name(name)) {
            vnx_userlog("WARN: signing key name %s is not a plain file name: not used", name);
            continue;
        }
        // Without a certificate directory the file is looked for relative to the working
        // directory.
        std::string p = g_settings.have_dir ? g_settings.dir + "/" + name + ".pem" : std::string(name) + ".pem";
        if (is_regular_file(p.c_str()) != 1)
            continue;
        pw->clear();
        // A missing password does not rule the file out, since its key may not be encrypted. The
        // clear removes whatever a failed lookup left, so the size is -1 afterwards.
        if (cfg_get_key_password(nullptr, name, pw->buffer(), pw->length()) != 0 || pw->size() < 0) {
            pw->clear();
            if (!g_settings.suppress_warnings)
                vnx_catlog(VNX_SET_DROSK, 1654, names[i].which, name);
        }
        *path = p;
        return true;
    }
    // From here on it is the file of the configuration's certificate setting, tried only when the
    // caller allows the default identity.
    if (!last_resort)
        return false;
    const char *setting = h ? cfg_get_cert_setting(h, 0) : nullptr;
    if (!setting || is_regular_file(setting) != 1)
        return false;
    const unsigned char *key = get_domain_key();
    pw->clear();
    if (key) {
        // The password of that file is the domain key's 40 bytes as 80 hex digits, which fits the
        // 256-byte buffer. The temporary text is wiped once copied.
        std::string text = hex(key, 40);
        pw->set(text);
        wipe(&text);
    } else if (!g_settings.suppress_warnings) {
        vnx_catlog(VNX_SET_DROSK, 1654, "secPrincipal", setting);
    }
    *path = setting;
    return true;
}

// The key file of an outbound request: 0 with *PATH and *PW, -1 (logged).
int select_signing_key_file(SCO *sco, std::string *path, KeyPassword *pw)
{
    auto *h = static_cast<cfg_handle *>(sco->cfg_handle);
    const cfg_instance *inst = srv_instance;
    // An empty default counts as none, so use_default and fallback both imply a name to use.
    const char *dflt = inst && inst->sign_default && *inst->sign_default ? inst->sign_default : nullptr;
    const bool use_default = dflt && inst->sign_use_default == 1;
    const bool fallback = dflt && inst->sign_fallback == 1;
    // At any level but 2 the caller's identity plays no part: the default name is tried, then the
    // configured certificate file.
    if (platform_security_level() != 2) {
        const Candidate names[] = {{dflt, "dfltName"}};
        return find_signing_files(h, names, 1, true, pw, path) ? 0 : -1;
    }
    // At user level the caller's own key signs, as its mapped or its own
    // user name names it.
    long uid = 0, gid = 0;
    if (vnx_client_ids(sco->caller_appkey, &uid, &gid) != 0)
        uid = gid = 0;
    char user[24], group[24];
    snprintf(user, sizeof user, "%" PRId32, (int32_t)uid);
    snprintf(group, sizeof group, "%" PRId32, (int32_t)gid);
    const auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
    drosk_http_basic mapped;
    memset(&mapped, 0, sizeof mapped);
    bool have_mapped = false;
    // Skipped when the default is forced, as the mapped name would not be used.
    if (ep && ep->credmap_text && *ep->credmap_text && !use_default) {
        have_mapped = drosk_credmap_http_basic(ep->endpoint, ep->credmap_text, user, group, &mapped) == 0;
        // Only the mapped user name is wanted, so the password is wiped before any return.
        OPENSSL_cleanse(mapped.password, sizeof mapped.password);
        // Without a mapping the request fails here, even though it may carry a user name of its
        // own. With fallback on, that name and then the default are still tried.
        if (!have_mapped && !fallback) {
            vnx_catlog(VNX_SET_DROSK, 1643, user, group);
            return -1;
        }
    }
    // The order is the preference: mapped, own, default. A forced default leaves only the third;
    // without fallback the third and the last resort are both dropped. The entries point into
    // mapped, which must live until the search returns.
    Candidate names[3];
    int n = 0;
    if (!use_default) {
        names[n++] = {have_mapped ? mapped.user : nullptr, "mappedName"};
        names[n++] = {sco->user_name[0] ? sco->user_name : nullptr, "userName"};
    }
    if (use_default || fallback)
        names[n++] = {dflt, "dfltName"};
    return find_signing_files(h, names, n, use_default || fallback, pw, path) ? 0 : -1;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    // The limit is checked after reading: exactly 1048576 bytes pass, one more fails. The text is
    // in *out even then, so the caller wipes it on failure too.
    return in.good() || in.eof() ? out->size() <= KEY_FILE_MAX : false;
}

/* ---------------------------------------------------------------------
 * The signed envelope
 * ------------------------------------------------------------------- */

struct DocFree {
    // These three deleters let unique_ptr release libxml2 and OpenSSL objects on the many early
    // returns of sign_x509_envelope_text.
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};

const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

bool is_soap(const xmlNode *n, const char *name)
{
    // Compares the namespace and local name, never the prefix, and takes SOAP 1.1 and 1.2 alike.
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href && strcmp((const char *)n->name, name) == 0 &&
           (strcmp((const char *)n->ns->href, ns_soapenv11.uri) == 0 || strcmp((const char *)n->ns->href, ns_soapenv12.uri) == 0);
}

std::string base64(const unsigned char *bytes, size_t n)
{
    // Four characters for every three bytes begun, plus the zero byte EVP_EncodeBlock writes. A
    // 20-byte SHA-1 digest needs 4 * 7 + 1 = 29, and the resize drops the zero to leave 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int k = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, (int)n);
    out.resize(k > 0 ? (size_t)k : 0);
    return out;
}

std::string utc(long long t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

xmlNode *child(xmlNode *parent, xmlNs *ns, const char *name, const char *text = nullptr)
{
    // xmlNewTextChild escapes characters such as & in the text, whereas xmlNewChild would read
    // them as markup.
    return text ? xmlNewTextChild(parent, ns, X(name), X(text)) : xmlNewChild(parent, ns, X(name), nullptr);
}

void algorithm(xmlNode *parent, xmlNs *ds, const char *name, const char *uri)
{
    xmlSetProp(child(parent, ds, name), X("Algorithm"), X(uri));
}

// The namespace of URI in scope at NODE, declared there (with PREFIX)
// when none is.
xmlNs *ns_at(xmlDoc *doc, xmlNode *node, const char *uri, const char *prefix)
{
    xmlNs *ns = xmlSearchNsByHref(doc, node, X(uri));
    // A default namespace declaration has no prefix and cannot qualify an attribute, so a prefixed
    // one is declared in that case.
    return ns && ns->prefix ? ns : xmlNewNs(node, X(uri), X(prefix));
}

// An XML signature's DSA value is r and s side by side, each as long as
// the key's q; the library gives the DER sequence of the two.
bool dsa_raw(EVP_PKEY *key, std::string *sig)
{
    BIGNUM *q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1)
        return false;
    // For a 160-bit q this is 20 bytes, giving a signature value of 40.
    const int half = BN_num_bytes(q);
    BN_free(q);
    const auto *p = reinterpret_cast<const unsigned char *>(sig->data());
    DSA_SIG *d = d2i_DSA_SIG(nullptr, &p, (long)sig->size());
    if (!d)
        return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(d, &r, &s);
    // BN_bn2binpad pads with leading zeros, so a short r or s still fills its half and the
    // boundary stays fixed. It fails if a number is too long.
    std::string raw((size_t)half * 2, '\0');
    auto *out = reinterpret_cast<unsigned char *>(raw.data());
    const bool ok = BN_bn2binpad(r, out, half) == half && BN_bn2binpad(s, out + half, half) == half;
    // r and s belong to d and must not be used after this.
    DSA_SIG_free(d);
    if (ok)
        *sig = raw;
    return ok;
}

bool sha1_of_canonical(xmlDoc *doc, const xmlNode *e, std::string *digest)
{
    std::string c;
    if (!wsse_canonical(doc, e, std::string(), &c))
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(c.data(), c.size(), md, &n, EVP_sha1(), nullptr) != 1)
        return false;
    *digest = base64(md, n);
    return true;
}

} // namespace

// Returns 0 or the catalogue number of the failure, and writes *out only on success. The order is
// fixed: complete the signed parts, digest them into SignedInfo, sign SignedInfo, then fill in the
// value.
int sign_x509_envelope_text(const char *text, size_t n, const char *pem, const char *password, int password_length,
                            int flags, long long now, std::string *out)
{
    native_cert nc;
    if (auth_native_cert_from_pem(pem, &nc) != 1)
        return 1645;
    std::unique_ptr<X509, CertFree> cert(nc.cert);
    // Tells a file without any key (1648) from a key that cannot be loaded (1640). The text
    // matches plain, RSA and encrypted key headers.
    if (!strstr(pem, "PRIVATE KEY-----"))
        return 1648;
    EVP_PKEY *k = nullptr;
    // Without a password the caller's length is -1, so 0 is passed instead.
    if (auth_native_key_from_pem(pem, password, password ? password_length : 0, &k) != 1)
        return 1640;
    std::unique_ptr<EVP_PKEY, KeyFree> key(k);
    const int type = EVP_PKEY_base_id(key.get());
    // The choice of signature method below knows only these two types.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA)
        return 1650;

    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(text, (int)n, nullptr, nullptr, XML_PARSE_NONET));
    xmlNode *env = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    // SOAP does not allow a document type declaration, so a message with one is refused.
    if (!doc || doc->intSubset || !is_soap(env, "Envelope"))
        return 1642;
    xmlNode *header = nullptr, *body = nullptr;
    for (xmlNode *c = env->children; c; c = c->next) {
        // A Header counts only ahead of the Body, and the first Body wins.
        if (is_soap(c, "Header") && !header && !body)
            header = c;
        else if (is_soap(c, "Body") && !body)
            body = c;
    }
    if (!body)
        return 1642;
    if (!header) {
        header = xmlNewDocNode(doc.get(), env->ns, X("Header"), nullptr);
        if (!header || !xmlAddPrevSibling(body, header))
            return 1642;
    }
    // Gives the Body the Id that its "#Body" reference points to; this changes the Body and so
    // must precede its digest.
    xmlSetNsProp(body, ns_at(doc.get(), body, ns_wsu.uri, "wsu"), X("Id"), X("Body"));

    // Created without a namespace because the declaration has to sit on the node itself, which
    // must exist first; xmlSetNs then assigns it.
    xmlNode *sec = xmlNewDocNode(doc.get(), nullptr, X("Security"), nullptr);
    if (!sec)
        return 1642;
    if (header->children)
        xmlAddPrevSibling(header->children, sec);
    else
        xmlAddChild(header, sec);
    xmlNs *wsse = xmlNewNs(sec, X(ns_wsse.uri), X("wsse"));
    xmlNs *wsu = xmlNewNs(sec, X(ns_wsu.uri), X("wsu"));
    xmlSetNs(sec, wsse);
    xmlSetNsProp(sec, env->ns, X("mustUnderstand"), X("1"));

    struct Ref {
        std::string id;
        xmlNode *node;
    };
    // Room for the Body, the timestamp and the token, the most that can be signed; the Body is
    // always in.
    Ref refs[3] = {{"Body", body}, {"", nullptr}, {"", nullptr}};
    int count = 1;
    char name[64];
    // Adding and signing are separate flags: SIGN_TIMESTAMP has no effect unless
    // SIGN_ADD_TIMESTAMP is set too.
    if (flags & SIGN_ADD_TIMESTAMP) {
        xmlNode *ts = child(sec, wsu, "Timestamp");
        if (!unique_name("Timestamp", name, sizeof name))
            return 1642;
        xmlSetNsProp(ts, wsu, X("Id"), X(name));
        child(ts, wsu, "Created", utc(now).c_str());
        child(ts, wsu, "Expires", utc(now + TIMESTAMP_LIFETIME).c_str());
        if (flags & SIGN_TIMESTAMP)
            refs[count++] = {name, ts};
    }
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
    const int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0)
        return 1645;
    std::string der_b64 = base64(der, (size_t)der_len);
    OPENSSL_free(der);
    cert.reset();
    char cert_id[64];
    if (!unique_name("CertId", cert_id, sizeof cert_id))
        return 1642;
    xmlNode *bst = child(sec, wsse, "BinarySecurityToken", der_b64.c_str());
    xmlSetProp(bst, X("EncodingType"), X(kBase64Binary));
    xmlSetProp(bst, X("ValueType"), X(kX509v3));
    xmlSetNsProp(bst, wsu, X("Id"), X(cert_id));
    if (flags & SIGN_TOKEN)
        refs[count++] = {cert_id, bst};

    xmlNode *sig = xmlNewChild(sec, nullptr, X("Signature"), nullptr);
    xmlNs *ds = xmlNewNs(sig, X(ns_ds.uri), X("ds"));
    xmlSetNs(sig, ds);
    xmlNode *si = child(sig, ds, "SignedInfo");
    algorithm(si, ds, "CanonicalizationMethod", ns_exc_c14n.uri);
    algorithm(si, ds, "SignatureMethod", type == EVP_PKEY_DSA ? URI_ds_dsa_sha1 : URI_ds_rsa_sha1);
    // The referenced parts are complete and lie outside the Signature element, so filling it in
    // does not alter their digests. Changing any of them after this loop would break verification.
    for (int i = 0; i < count; i++) {
        std::string digest;
        if (!sha1_of_canonical(doc.get(), refs[i].node, &digest))
            return 1642;
        xmlNode *r = child(si, ds, "Reference");
        xmlSetProp(r, X("URI"), X(("#" + refs[i].id).c_str()));
        algorithm(child(r, ds, "Transforms"), ds, "Transform", ns_exc_c14n.uri);
        algorithm(r, ds, "DigestMethod", URI_ds_sha1);
        child(r, ds, "DigestValue", digest.c_str());
    }
    xmlNode *value = child(sig, ds, "SignatureValue");
    xmlNode *str = child(child(sig, ds, "KeyInfo"), wsse, "SecurityTokenReference");
    xmlNode *ref = child(str, wsse, "Reference");
    // Points back to the Id of the BinarySecurityToken, where the receiver finds the certificate
    // to verify with.
    xmlSetProp(ref, X("URI"), X((std::string("#") + cert_id).c_str()));
    xmlSetProp(ref, X("ValueType"), X(kX509v3));

    std::string signed_info;
    // SignedInfo must be finished here. SignatureValue and KeyInfo are its siblings, so their
    // content is not part of the signed bytes.
    if (!wsse_canonical(doc.get(), si, std::string(), &signed_info))
        return 1642;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t sig_len = 0;
    // The call with a null buffer only asks for the largest size. A DSA signature can turn out
    // shorter, so the text is cut to the length the second call reports.
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &sig_len, reinterpret_cast<const unsigned char *>(signed_info.data()),
                             signed_info.size()) == 1;
    std::string sig_bytes(sig_len, '\0');
    ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig_bytes.data()), &sig_len,
                              reinterpret_cast<const unsigned char *>(signed_info.data()), signed_info.size()) == 1;
    EVP_MD_CTX_free(md);
    if (ok)
        sig_bytes.resize(sig_len);
    if (!ok || (type == EVP_PKEY_DSA && !dsa_raw(key.get(), &sig_bytes)))
        return 1651;
    sig_len = sig_bytes.size();
    xmlNodeSetContent(value, X(base64(reinterpret_cast<const unsigned char *>(sig_bytes.data()), sig_len).c_str()));

    xmlChar *mem = nullptr;
    int size = 0;
    // Written without added indentation: new white space inside the signed parts would change
    // their digests.
    xmlDocDumpMemoryEnc(doc.get(), &mem, &size, "UTF-8");
    if (!mem || size <= 0) {
        xmlFree(mem);
        return 1642;
    }
    out->assign(reinterpret_cast<const char *>(mem), (size_t)size);
    xmlFree(mem);
    return 0;
}

// 1 for a regular file, 0 when the path does not exist, -1 for anything else, such as a directory.
// stat follows symbolic links, so a link to a key file counts.
int is_regular_file(const char *path)
{
    struct stat sb;
    if (!path || stat(path, &sb) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    return S_ISREG(sb.st_mode) ? 1 : -1;
}

// Answers -2 when the policy asks for nothing, -1 when it asks for something that cannot be made
// here, else the flags for sign_x509_envelope_text. An X.509 token alone gives flags; together
// with a username token it gives -1.
int outbound_sign_flags(const SCO *sco, const struct soap *)
{
    auto *h = static_cast<cfg_handle *>(sco ? sco->cfg_handle : nullptr);
    const cfg_operation *op = sco ? sco->service_def : nullptr;
    if (!h || !op || !op->policy_ref)
        return -2;
    const auto *tokens = static_cast<const cfg_pol_tokens *>(cfg_get_policy(h, op->policy_ref, 3));
    const auto *protection = static_cast<const cfg_pol_protection *>(cfg_get_policy(h, op->policy_ref, 4));
    const bool sign = (protection && protection->signature) || (tokens && tokens->x509);
    const bool username = tokens && tokens->username;
    const bool encrypt = protection && protection->encryption;
    if (!sign && !username && !encrypt)
        return -2;
    // Only the X.509 signature is made here: a username token or an
    // encrypted part would be missing from the request.
    if (username || encrypt || !sign)
        return -1;
    // The policy records carry no timestamp or token switches: a signed
    // request always carries its Timestamp, and both are signed.
    return SIGN_ADD_TIMESTAMP | SIGN_TIMESTAMP | SIGN_TOKEN;
}

int sign_x509_out_message(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->direction != SCO_DIR_OUTBOUND)
        return 0;
    const int flags = outbound_sign_flags(sco, sco->soap);
    if (flags == -2)
        return 0;
    if (flags == -1) {
        vnx_catlog(VNX_SET_DROSK, 1646, sco->service_name ? sco->service_name : "");
        return -1;
    }
    std::string path;
    KeyPassword pw;
    // Only whether a key file exists matters here; path and password are dropped, and
    // sign_x509_out_envelope selects them again.
    if (select_signing_key_file(sco, &path, &pw) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1653, sco->service_name ? sco->service_name : "");
        return -1;
    }
    return 0;
}

// Returns 0 even when signing fails: the failure is reported through the error and the EV_Fail
// event set in the request.
int sign_x509_out_envelope(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->direction != SCO_DIR_OUTBOUND || sco->rest || sco->event != EV_OK || !sco->soap)
        return 0;
    const int flags = outbound_sign_flags(sco, sco->soap);
    // An unsupported policy (-1) is logged by sign_x509_out_message; here it leaves the envelope
    // unchanged.
    if (flags < 0)
        return 0;
    int failure = 0;
    std::string path, pem, signed_text;
    KeyPassword pw;
    if (!sco->http_out || sco->out_len == 0) {
        failure = 1642; // a multipart request is not written here
    } else if (select_signing_key_file(sco, &path, &pw) != 0) {
        failure = 1653;
    } else if (!read_file(path, &pem)) {
        failure = 1645;
    } else {
        // Only a warning, since a key that is not encrypted loads without a password.
        if (pw.size() < 0)
            vnx_catlog(VNX_SET_DROSK, 1641, path.c_str());
        failure = sign_x509_envelope_text(sco->http_out, sco->out_len, pem.c_str(), pw.text(), pw.size(), flags,
                                          (long long)time(nullptr), &signed_text);
    }
    // Key text and password are wiped as soon as signing is over, on success and failure alike.
    wipe(&pem);
    pw.clear();
    // One byte more for the closing zero: 5000 bytes of signed text need a capacity of 5001. The
    // result goes through p, so http_out is not overwritten with null on failure.
    if (failure == 0 && signed_text.size() + 1 > sco->out_cap) {
        void *p = WS_realloc_any(sco->http_out, signed_text.size() + 1);
        if (p) {
            sco->http_out = static_cast<char *>(p);
            sco->out_cap = signed_text.size() + 1;
        } else {
            failure = 1642;
        }
    }
    if (failure == 0 && signed_text.size() >= SCO_output_limit())
        failure = 1642;
    if (failure != 0) {
        // With 1653 no file was chosen, so the service is named instead of the path.
        if (failure == 1653)
            vnx_catlog(VNX_SET_DROSK, 1653, sco->service_name ? sco->service_name : "");
        else
            vnx_catlog(VNX_SET_DROSK, failure, path.c_str());
        char text[256];
        if (vnx_catalog_text_buf(VNX_SET_DROSK, 1652, text, sizeof text) != 0)
            snprintf(text, sizeof text, "Cannot sign the outbound message");
        SCO_set_error(sco, SOAPError, 140, text, nullptr);
        sco->event = EV_Fail;
        return 0;
    }
    // Reached only after all checks, so a failed request keeps its unsigned text. The buffer holds
    // the text and its zero byte by now.
    memcpy(sco->http_out, signed_text.data(), signed_text.size());
    sco->http_out[signed_text.size()] = '\0';
    sco->out_len = signed_text.size();
    return 0;
}

int sign_x509_init(void)
{
    drosk_outbound_sign = sign_x509_out_message;
    return handler_register("sign_x509_out_envelope", sign_x509_out_envelope,
                            handler_key{ST_PackSOAPHeader, HANDLER_EXIT, 0});
}

void sign_x509_cleanup(void)
{
    // Must name the same function, state and position as the registration in sign_x509_init.
    handler_unregister("sign_x509_out_envelope", handler_key{ST_PackSOAPHeader, HANDLER_EXIT, 0});
    drosk_outbound_sign = nullptr;
}
