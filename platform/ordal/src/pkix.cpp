/*
 * pkix.cpp - certificates, certificate lists, certification paths and the
 * attribute values of distinguished names (see vnx_crypto.h).  Every call
 * leaves the crypto library's error queue empty.
 */
#include "vnx_crypto.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto_internal.h"

// SOURCE is taken as PEM text when it holds "-----BEGIN" anywhere, and as a file name otherwise.
// The memory BIO reads the text in place, so SOURCE must outlive it. Null comes back for a null
// SOURCE or a file that can't be opened, and the caller clears the error queue.
BIO *vnx_pem_source(const char *source)
{
    if (!source)
        return nullptr;
    if (strstr(source, "-----BEGIN"))
        return BIO_new_mem_buf(source, -1);
    return BIO_new_file(source, "r");
}

// Passphrase callback for the PEM readers, with U pointing to a vnx_pass. A missing or too long
// passphrase gives -1, so decryption fails instead of going on with a cut one. The bytes are
// counted, not NUL-terminated.
int vnx_give_pass(char *buf, int size, int, void *u)
{
    const auto *p = static_cast<const vnx_pass *>(u);
    if (!p || !p->text || p->length < 0 || p->length > size)
        return -1;
    memcpy(buf, p->text, (size_t)p->length);
    return p->length;
}

// Appends the certificates found in B to LIST and returns how many. PEM blocks of other kinds are
// passed over by the reader. On an error the certificates pushed so far stay in LIST, so a caller
// that wants all or nothing must read into a list of its own.
int vnx_add_certs(BIO *b, STACK_OF(X509) *list)
{
    int n = 0;
    for (;;) {
        X509 *c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        if (!c)
            break;
        // The push moves ownership to LIST; when it fails, the certificate is still ours to free.
        if (!sk_X509_push(list, c)) {
            X509_free(c);
            ERR_clear_error();
            return VNX_E_MEMORY;
        }
        n++;
    }
    // The end of the text is "no start line"; anything else is a block
    // that does not parse.
    const unsigned long e = ERR_peek_last_error();
    // The error was read above, since clearing first would make a broken block look like the
    // normal end of the text.
    ERR_clear_error();
    if (e && ERR_GET_REASON(e) != PEM_R_NO_START_LINE)
        return VNX_E_PARSE;
    return n;
}

extern "C" vnx_cert_list *_e_eng_list_create(void)
{
    auto *l = new (std::nothrow) vnx_cert_list;
    if (!l)
        return nullptr;
    // Both parts must exist: the other list functions use certs without testing it for null.
    l->certs = sk_X509_new_null();
    if (!l->certs) {
        delete l;
        return nullptr;
    }
    return l;
}

// Drops the list's reference to each certificate. One that was also referenced elsewhere, as after
// _e_eng_list_add, lives on there.
extern "C" void _e_eng_list_free(vnx_cert_list *list)
{
    if (!list)
        return;
    sk_X509_pop_free(list->certs, X509_free);
    delete list;
}

extern "C" int _e_eng_list_count(const vnx_cert_list *list)
{
    return list ? sk_X509_num(list->certs) : 0;
}

// The pointer is borrowed: the list keeps its reference, so the caller must not release the
// certificate and may use it no longer than the list holds it. An index out of range gives null.
extern "C" vnx_cert *_e_eng_list_get(const vnx_cert_list *list, int i)
{
    return list && i >= 0 && i < sk_X509_num(list->certs) ? sk_X509_value(list->certs, i) : nullptr;
}

// The list takes a reference of its own, so the caller still has to release CERT. A failed push
// gives that extra reference back.
extern "C" int _e_eng_list_add(vnx_cert_list *list, vnx_cert *cert)
{
    if (!list || !cert || X509_up_ref(cert) != 1)
        return -1;
    if (!sk_X509_push(list->certs, cert)) {
        X509_free(cert);
        return -1;
    }
    return 0;
}

// Adds all certificates of SOURCE to LIST or none of them. They are read into a stack of their own
// first, so a block that doesn't parse leaves LIST untouched. Returns the number added, 0 when the
// source has no certificate, or a VNX_E_ code.
extern "C" int _e_eng_x509_loadMultipleCertsFromPEM(const char *source, vnx_cert_list *list)
{
    if (!source || !list)
        return VNX_E_ARGUMENT;
    BIO *b = vnx_pem_source(source);
    if (!b) {
        ERR_clear_error();
        return VNX_E_READ;
    }
    STACK_OF(X509) *got = sk_X509_new_null();
    int n = got ? vnx_add_certs(b, got) : VNX_E_MEMORY;
    BIO_free(b);
    // Both stacks point to the same certificates during this loop, without extra references; which
    // one owns them is settled below by N. A failed push at i = 2 pops the two already moved, and
    // setting N to the error ends the loop.
    for (int i = 0; n > 0 && i < sk_X509_num(got); i++)
        if (!sk_X509_push(list->certs, sk_X509_value(got, i))) {
            // Back to the list as it was.
            for (int j = 0; j < i; j++)
                sk_X509_pop(list->certs);
            n = VNX_E_MEMORY;
        }
    if (n > 0)
        sk_X509_free(got); // the certificates are the list's now
    else
        sk_X509_pop_free(got, X509_free);
    ERR_clear_error();
    return n;
}

// Returns the number of certificates added from the files of DIR. A file that can't be read or
// parsed adds nothing and doesn't stop the rest, so 0 may mean an empty directory or one where no
// file could be used.
extern "C" int _e_eng_x509_loadCertPEMFilesInDir(const char *dir, vnx_cert_list *list)
{
    if (!dir || !list)
        return VNX_E_ARGUMENT;
    DIR *d = opendir(dir);
    if (!d)
        return VNX_E_READ;
    int n = 0;
    while (dirent *e = readdir(d)) {
        const size_t len = strlen(e->d_name);
        // The suffix is compared with its case, and at least one character must stand before it:
        // "a.pem" has length 5 and passes, ".pem" has 4 and doesn't.
        if (len < 5 || strcmp(e->d_name + len - 4, ".pem") != 0)
            continue;
        const std::string path = std::string(dir) + "/" + e->d_name;
        const int k = _e_eng_x509_loadMultipleCertsFromPEM(path.c_str(), list);
        if (k > 0)
            n += k;
    }
    closedir(d);
    return n;
}

// Takes exactly one DER certificate of LENGTH bytes. On success the caller owns *OUT and gives it
// back with _e_eng_x509_release; on failure *OUT is null.
extern "C" int _e_eng_x509_parse(const unsigned char *der, long length, vnx_cert **out)
{
    if (out)
        *out = nullptr;
    if (!der || length <= 0 || !out)
        return -1;
    const unsigned char *p = der;
    X509 *c = d2i_X509(nullptr, &p, length);
    ERR_clear_error();
    if (!c)
        return -1;
    // The decoder moves P to the end of what it read, so anything left over shows here and is
    // refused.
    if (p != der + length) {
        X509_free(c);
        return -1;
    }
    *out = c;
    return 0;
}

extern "C" void _e_eng_x509_release(vnx_cert *cert)
{
    X509_free(cert);
}

extern "C" int32_t _e_eng_x509_derLength(const vnx_cert *cert)
{
    // With a null output pointer the encoder writes nothing and just returns the size.
    const int n = cert ? i2d_X509(cert, nullptr) : -1;
    return n > 0 ? n : -1;
}

extern "C" int _e_eng_x509_publicKey(const vnx_cert *cert, vnx_pubkey *out)
{
    if (out)
        *out = vnx_pubkey{nullptr, 0};
    // This key is borrowed from the certificate and must not be freed here.
    EVP_PKEY *k = cert && out ? X509_get0_pubkey(cert) : nullptr;
    unsigned char *der = nullptr;
    const int n = k ? i2d_PUBKEY(k, &der) : -1;
    ERR_clear_error();
    if (n <= 0)
        return -1;
    out->data = der;
    out->length = n;
    return 0;
}

// A null on either side is unequal, even null against null.
extern "C" int _e_eng_pkix_CertsEqual(const vnx_cert *a, const vnx_cert *b)
{
    return a && b && X509_cmp(a, b) == 0 ? 1 : 0;
}

namespace {

int time_result(const X509 *c, bool check)
{
    if (!check)
        return VNX_PKIX_OK;
    // X509_cmp_current_time returns 0 for a time it can't read, and both tests count that as
    // outside the validity period. Otherwise a negative result means the time has passed and a
    // positive one that it is still to come.
    if (X509_cmp_current_time(X509_get0_notBefore(c)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(c)) <= 0)
        return VNX_PKIX_TIME;
    return VNX_PKIX_OK;
}

} // namespace

// Mode 1 asks whether CERT itself is among the anchors and builds no path. Mode 2 lets a path end
// at any anchor. In mode 3 paths end at the self-signed anchors, and the others merely help to
// build them.
extern "C" int _e_eng_pkix_BuildCertPath(const vnx_pkix_params *params, const vnx_cert *cert)
{
    if (!params || !params->anchors || !cert || params->anchor_mode < 1 || params->anchor_mode > 3)
        return VNX_PKIX_INTERNAL;
    const bool check_time = (params->flags & VNX_PKIX_CHECK_TIME) != 0;
    STACK_OF(X509) *anchors = params->anchors->certs;
    if (params->anchor_mode == 1) {
        for (int i = 0; i < sk_X509_num(anchors); i++)
            if (X509_cmp(sk_X509_value(anchors, i), cert) == 0)
                return time_result(cert, check_time);
        return VNX_PKIX_UNTRUSTED;
    }
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *between = sk_X509_new_null();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    int result = VNX_PKIX_INTERNAL;
    bool ready = store && between && ctx;
    for (int i = 0; ready && i < sk_X509_num(anchors); i++) {
        // The store takes a reference of its own, but BETWEEN gets the bare pointer, which is why
        // it is later freed without its certificates. Self-signed is judged here without checking
        // the signature.
        X509 *a = sk_X509_value(anchors, i);
        // A certificate already in the store is no error.
        if (params->anchor_mode == 2 || X509_self_signed(a, 0) == 1)
            X509_STORE_add_cert(store, a);
        else
            ready = sk_X509_push(between, a) > 0;
    }
    ERR_clear_error();
    if (ready && X509_STORE_CTX_init(ctx, store, const_cast<X509 *>(cert), between) == 1) {
        // Without the partial-chain flag the library wants a path to reach a self-signed
        // certificate, so an intermediate anchor of mode 2 couldn't end one.
        unsigned long flags = params->anchor_mode == 2 ? X509_V_FLAG_PARTIAL_CHAIN : 0;
        if (!check_time)
            flags |= X509_V_FLAG_NO_CHECK_TIME;
        X509_STORE_CTX_set_flags(ctx, flags);
        if (X509_verify_cert(ctx) == 1) {
            result = VNX_PKIX_OK;
        } else {
            // Expired or not yet valid gets its own result. Trouble inside the library is kept
            // apart from a real refusal, and whatever else went wrong counts as untrusted. When
            // the set-up fails, RESULT keeps its initial VNX_PKIX_INTERNAL.
            switch (X509_STORE_CTX_get_error(ctx)) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                result = VNX_PKIX_TIME;
                break;
            case X509_V_ERR_OUT_OF_MEM:
            case X509_V_ERR_UNSPECIFIED:
                result = VNX_PKIX_INTERNAL;
                break;
            default:
                result = VNX_PKIX_UNTRUSTED;
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(between); // the anchors' certificates stay theirs
    X509_STORE_free(store);
    ERR_clear_error();
    return result;
}

/* ---------------------------------------------------------------------
 * Distinguished names
 * ------------------------------------------------------------------- */

namespace {

// One attribute type in the forms it can arrive in: by name or dotted OID in text, by NID in a
// certificate. FIELD is the index into vnx_subject's field array; unused name places are null.
struct AttrType {
    const char *names[3];
    const char *oid;
    int nid;
    int field;
};
const AttrType kTypes[] = {
    {{"C", "countryName", nullptr}, "2.5.4.6", NID_countryName, VNX_DN_COUNTRY},
    {{"ST", "stateOrProvinceName", nullptr}, "2.5.4.8", NID_stateOrProvinceName, VNX_DN_STATE},
    {{"L", "localityName", nullptr}, "2.5.4.7", NID_localityName, VNX_DN_LOCALITY},
    {{"O", "organizationName", nullptr}, "2.5.4.10", NID_organizationName, VNX_DN_ORGANIZATION},
    {{"CN", "commonName", nullptr}, "2.5.4.3", NID_commonName, VNX_DN_COMMON_NAME},
    {{"OU", "organizationalUnitName", nullptr}, "2.5.4.11", NID_organizationalUnitName, VNX_DN_UNIT},
    {{"emailAddress", "E", "EMAIL"}, "1.2.840.113549.1.9.1", NID_pkcs9_emailAddress, VNX_DN_EMAIL},
};

int field_of_name(const std::string &type)
{
    for (const AttrType &t : kTypes) {
        if (type == t.oid)
            return t.field;
        for (const char *n : t.names)
            if (n && strcasecmp(type.c_str(), n) == 0)
                return t.field;
    }
    return -1;
}

bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // C0 and C1 could only start overlong forms of ASCII characters. The length test comes
        // before the inner loop reads the following bytes.
        if (n == 0 || (n == 2 && c < 0xC2) || i + n > s.size())
            return false;
        // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F,
        // which leaves 3; then 3 << 6 | 0x29 gives 0xE9.
        unsigned long cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            const unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Refuses overlong forms of three and four bytes, code points above 10FFFF and the
        // surrogates.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Writes up to 127 bytes and a NUL, so FIELD needs room for 128. A longer value is cut between
// characters: with 126 letters and a two-byte character, value[127] is a continuation byte, so N
// steps back to 126 and the character is left out whole.
void put_field(char *field, const std::string &value)
{
    size_t n = value.size() < 127 ? value.size() : 127;
    while (n > 0 && n < value.size() && ((unsigned char)value[n] & 0xC0) == 0x80)
        n--;
    memcpy(field, value.data(), n);
    field[n] = '\0';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The contents of the BER encoding BER (one element, nothing after it).
bool ber_contents(const std::string &ber, std::string *out)
{
    // Tags that go on in further bytes are refused. For 0C 03 41 42 43 the length is 3 and starts
    // at position 2, which gives "ABC".
    if (ber.size() < 2 || ((unsigned char)ber[0] & 0x1F) == 0x1F)
        return false;
    size_t pos = 2, len = (unsigned char)ber[1];
    if (len & 0x80) {
        // In the long form the low bits count the length bytes: 81 80 means one byte, length 128,
        // contents from position 3. A count of 0 is the indefinite form and is refused, as are
        // more than four.
        const size_t k = len & 0x7F;
        if (k == 0 || k > 4 || ber.size() < 2 + k)
            return false;
        len = 0;
        for (size_t i = 0; i < k; i++)
            len = len << 8 | (unsigned char)ber[2 + i];
        pos = 2 + k;
    }
    if (ber.size() - pos != len)
        return false;
    *out = ber.substr(pos);
    return true;
}

// Parser for a distinguished name in text form. The methods share the cursor p_, which only moves
// forward, so an object serves for one parse; the text must stay in place meanwhile.
class DnText {
public:
    explicit DnText(const char *text) : p_(text) {}

    // Reads type=value pairs separated by ',' or '+', which are treated alike. Blank text is a
    // valid empty name, but a separator with nothing after it fails. OUT is filled as the parse
    // goes, so after -1 it may be half filled and the caller has to clear it.
    int parse(vnx_subject *out)
    {
        bool taken[VNX_DN_FIELDS] = {};
        blanks();
        if (!*p_)
            return 0;
        for (;;) {
            std::string type, value;
            if (!attr_type(&type))
                return -1;
            blanks();
            if (*p_++ != '=')
                return -1;
            blanks();
            // A NUL can come in through "\00" or a '#' value and would shorten the field once it
            // is read as a C string.
            if (!attr_value(&value) || value.find('\0') != std::string::npos || !valid_utf8(value))
                return -1;
            const int f = field_of_name(type);
            // The first value of a type stays and later ones are ignored, whereas
            // _e_eng_x509_subject keeps the last.
            if (f >= 0 && !taken[f]) {
                put_field(out->field[f], value);
                taken[f] = true;
            }
            blanks();
            if (!*p_)
                return 0;
            if (*p_ != ',' && *p_ != '+')
                return -1;
            p_++;
            blanks();
        }
    }

private:
    const char *p_;

    void blanks()
    {
        while (*p_ == ' ')
            p_++;
    }

    bool attr_type(std::string *type)
    {
        const char *start = p_;
        if (isalpha((unsigned char)*p_)) {
            while (isalnum((unsigned char)*p_) || *p_ == '-')
                p_++;
        } else if (isdigit((unsigned char)*p_)) {
            for (;;) {
                if (!isdigit((unsigned char)*p_))
                    return false;
                while (isdigit((unsigned char)*p_))
                    p_++;
                if (*p_ != '.')
                    break;
                p_++;
            }
        } else {
            return false;
        }
        type->assign(start, (size_t)(p_ - start));
        return true;
    }

    // Reads either '#' with the hex digits of a BER element, or plain text with backslash escapes.
    // Stops at an unescaped ',' or '+' or at the end of the text, leaving that character for
    // parse().
    bool attr_value(std::string *value)
    {
        if (*p_ == '#') {
            p_++;
            std::string ber;
            while (hex_digit(*p_) >= 0) {
                // Looking one character ahead stays inside the text, since *p_ is a hex digit and
                // so not the final NUL. An odd number of digits fails here.
                const int lo = hex_digit(p_[1]);
                if (lo < 0)
                    return false;
                ber += (char)(hex_digit(*p_) << 4 | lo);
                p_ += 2;
            }
            return ber_contents(ber, value);
        }
        size_t kept = 0; // the value without its unescaped trailing blanks
        while (*p_ && *p_ != ',' && *p_ != '+') {
            const char c = *p_++;
            if (c == '\\') {
                // The test of *p_ must come first, because strchr also finds the terminating NUL.
                if (*p_ && strchr(",+\";<>=#\\ ", *p_)) {
                    *value += *p_++;
                } else {
                    const int hi = hex_digit(*p_), lo = hi >= 0 ? hex_digit(p_[1]) : -1;
                    if (lo < 0)
                        return false;
                    *value += (char)(hi << 4 | lo);
                    p_ += 2;
                }
                kept = value->size();
            } else if (strchr("\";<>", c)) {
                return false;
            } else {
                *value += c;
                if (c != ' ')
                    kept = value->size();
            }
        }
        value->resize(kept);
        return true;
    }
};

} // namespace

// Fills OUT from the certificate's subject. Types outside kTypes are skipped, and a later entry of
// the same type overwrites an earlier one. A known entry that can't be converted, or holds a NUL,
// fails the call and clears OUT.
extern "C" int _e_eng_x509_subject(const vnx_cert *cert, vnx_subject *out)
{
    if (out)
        memset(out, 0, sizeof *out);
    const X509_NAME *name = cert && out ? X509_get_subject_name(cert) : nullptr;
    if (!name)
        return -1;
    for (int i = 0; i < X509_NAME_entry_count(name); i++) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        int field = -1;
        for (const AttrType &t : kTypes)
            if (t.nid == nid)
                field = t.field;
        if (field < 0)
            continue;
        unsigned char *utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        // A NUL inside a value would make a shorter name of it.
        const bool ok = n >= 0 && memchr(utf8, 0, (size_t)n) == nullptr;
        if (ok)
            put_field(out->field[field], std::string(reinterpret_cast<char *>(utf8), (size_t)n));
        OPENSSL_free(utf8);
        if (!ok) {
            memset(out, 0, sizeof *out);
            ERR_clear_error();
            return -1;
        }
    }
    return 0;
}

// Null TEXT is an error, but an empty text succeeds with all fields empty. After a failure OUT is
// all zero, so fields read before the bad spot don't remain.
extern "C" int _e_eng_dn_parse(const char *text, vnx_subject *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    if (!text)
        return -1;
    DnText dn(text);
    if (dn.parse(out) != 0) {
        memset(out, 0, sizeof *out);
        return -1;
    }
    return 0;
}
