/*
 * tls_credentials.cpp - the TLS transport's credentials: the wallet found,
 * opened or made from the PEM key file of the configuration, the checks of
 * the gateway's own certificates, the settings of the two sides, and the
 * cipher suites and protocol versions of the environment (see tls.h).
 *
 * A wallet made from PEM is a PKCS#12 file created with mode 0600 (and
 * O_EXCL) in a directory of mode 0700 before a byte is written, protected
 * with the wallet's pass phrase (the key password file's entry for
 * "ewallet.p12", else the domain key): there is no built-in pass phrase,
 * and without a domain key no wallet is made.  A wallet that does not open
 * with a configured pass phrase is tried with the domain key, which
 * protected every wallet made before the setting was given.  The cipher table keeps the names of the
 * anonymous, export, RC4 and DES suites so that the parser can name them,
 * but refuses them.  A load that fails anywhere leaves the credentials
 * unloaded, so the session that asked fails and the next one tries again.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tls.h"
#include "vnx_crypto.h"

// Turns the configured key setting into an opened wallet, takes the gateway's identity from it,
// checks its certificates and applies protocol, identity and cipher list to both environments.
// tls_load_credentials drives the whole path: build_location, the wallet open, tls_wallet_from_pem
// when there is no wallet yet, check_certificates, then tls_config_new for the server and the
// client. It publishes tls_credentials_loaded as its last step, and from then on a load returns at
// once. The wallet location and the cipher list are process-wide and built once, so the first
// successful answer holds for both sides. The library and the environment of the side must exist
// before a load can begin.
tls_identity_record tls_server_identity = {CORBEL_ID_PLAIN, nullptr};
tls_identity_record tls_client_identity = {CORBEL_ID_VERIFY, nullptr};
// Null until a load has gone through to its end, then the address of tls_server_identity. Sessions
// test this pointer and not the identity record, because the record is already partly filled while
// a load is still running.
const tls_identity_record *tls_credentials_loaded = nullptr;
int32_t tls_wallet_in_use = 0;
// Set once a wallet has been made from the PEM file. A later load in the same process then makes
// no second one, even when the first load failed after that point.
int32_t tls_wallet_converted = 0;

namespace {

struct Suite {
    uint16_t id;
    const char *name;
    bool refused; // no server authentication, or a broken cipher
};

const Suite tls_cipher_table[] = {
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5", true},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", true},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", true},
    {0x0009, "TLS_RSA_WITH_DES_CBC_SHA", true},
    {0x0019, "TLS_DH_anon_EXPORT_WITH_DES40_CBC_SHA", true},
    {0x0017, "TLS_DH_anon_EXPORT_WITH_RC4_40_MD5", true},
    {0x0018, "TLS_DH_anon_WITH_RC4_128_MD5", true},
    {0x001A, "TLS_DH_anon_WITH_DES_CBC_SHA", true},
    {0x001B, "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA", true},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", false},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", false},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", false},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", false},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", false},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", false},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", false},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", false},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", false},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", false},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false},
};
// Copied into the list in this order without passing suite_of, so the refused flag is not looked
// at for them. A suite added here has to be one the table does not refuse.
const uint32_t default_suites[] = {0x003D, 0x009D, 0x003C, 0x009C};

// One slot more than the maximum, because a 0 is written behind the last suite: with 255 suites
// taken it lands in g_ciphers[255].
uint32_t g_ciphers[TLS_MAX_CIPHERS + 1];
int g_cipher_count = 0;
// Keeps the list from being filled twice. Both sides call tls_set_ciphers, and without the flag
// the second call would append the same suites again.
bool g_ciphers_done = false;
std::string g_location;
// Set only when build_location succeeds, so a load that failed on the key setting works the
// location out afresh next time.
bool g_location_done = false;
// The library handle a certificate walk runs on. tls_wallet_next_cert opens it when the walk
// starts and check_certificates releases it after the last entry has been read.
void *g_walk_handle = nullptr;

const Suite *suite_by_id(unsigned long id)
{
    // The 16-bit id is widened for the comparison, so a token such as 0x1002F finds nothing
    // instead of being cut down to 0x002F.
    for (const Suite &s : tls_cipher_table)
        if (s.id == id)
            return &s;
    return nullptr;
}

// Takes a suite as hexadecimal, decimal or exact name: "0x3D", "61" and
// "TLS_RSA_WITH_AES_256_CBC_SHA256" all give the entry 0x003D. A token that begins with a digit is
// never tried as a name. Refused suites are returned as well; the caller has to look at the flag.
const Suite *suite_of(const std::string &token)
{
    const char *t = token.c_str();
    if ((t[0] == '0') && (t[1] == 'x' || t[1] == 'X')) {
        // strtoul would stop quietly at a stray character, so the digits are checked first. A bare
        // "0x" is refused, and eight digits at most keep the value within 32 bits.
        if (!t[2] || strspn(t + 2, "0123456789abcdefABCDEF") != strlen(t + 2) || strlen(t + 2) > 8)
            return nullptr;
        unsigned long v = strtoul(t + 2, nullptr, 16);
        return v ? suite_by_id(v) : nullptr;
    }
    // Nine digits reach 999999999 at most, which fits even a 32-bit unsigned long, so the
    // conversion cannot overflow.
    if (t[0] >= '0' && t[0] <= '9') {
        // "47abc" is no number and no name.
        if (strspn(t, "0123456789") != strlen(t) || strlen(t) > 9)
            return nullptr;
        return suite_by_id(strtoul(t, nullptr, 10));
    }
    for (const Suite &s : tls_cipher_table)
        if (token == s.name)
            return &s;
    return nullptr;
}

void *env_of(int side)
{
    return side == TLS_SIDE_SERVER ? tls_server_env : tls_client_env;
}

// The wallet location of the key setting: "file:" and a directory, or a
// "pandrel:" location.  0, or 29106.
int build_location(const std::string &key)
{
    // The first location found stays for the process; a different key setting in a later call has
    // no effect.
    if (g_location_done)
        return 0;
    if (key.empty()) {
        vnx_userlog("ERROR: PrivateKey is not set in Vesk deployment file");
        return TLS_NO_KEY_SETTING;
    }
    if (key.rfind("pandrel:", 0) == 0) {
        g_location = key;
    } else {
        std::string path = key.rfind("file:", 0) == 0 ? key.substr(5) : key;
        struct stat sb;
        // The directory a path lies in: "/etc/keys/srv.pem" gives "/etc/keys", "/srv.pem" gives
        // "/" and "srv.pem" gives ".".
        auto dir_part = [](const std::string &p) {
            size_t slash = p.find_last_of('/');
            return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
        };
        if (stat(path.c_str(), &sb) != 0) {
            // A path that does not exist is no error: its directory becomes the location, and a
            // wallet may already lie there. Other failures of stat, such as a directory that may
            // not be searched, end the load.
            if (errno != ENOENT && errno != ENOTDIR) {
                vnx_userlog("ERROR: Cannot stat Vantrel Wallet %s", path.c_str());
                return TLS_NO_KEY_SETTING;
            }
            g_location = "file:" + dir_part(path);
        } else if (S_ISDIR(sb.st_mode)) {
            g_location = "file:" + path;
        } else {
            g_location = "file:" + dir_part(path);
        }
    }
    if (g_location.empty())
        g_location = "pandrel:";
    g_location_done = true;
    return 0;
}

// The variable is read on the first call and the answer holds for the process. KEEP and TEMP are
// compared exactly, so "temp" goes on to vnx_is_yes like any other word; an unset variable counts
// as KEEP.
int wallet_mode()
{
    // 0 make and keep, 1 make and delete once opened, -1 never make.
    static const int mode = [] {
        const char *v = vnx_getenv("VNXCREATEWALLET");
        if (!v)
            return 0;
        if (strcmp(v, "KEEP") == 0)
            return 0;
        if (strcmp(v, "TEMP") == 0)
            return 1;
        return vnx_is_yes(v) ? 0 : -1;
    }();
    return mode;
}

// LOCATION must begin with "file:", since five characters are cut off unseen. The file goes first
// because rmdir removes only an empty directory; a directory that holds anything else stays.
void remove_wallet(const std::string &location)
{
    std::string dir = location.substr(5);
    unlink((dir + "/ewallet.p12").c_str());
    rmdir(dir.c_str());
}

// Makes the wallet of LOCATION from the PEM key file.  0 or a negative
// step.
int tls_wallet_from_pem(const std::string &location, const TlsState *st)
{
    if (st->wallet_password.empty()) {
        vnx_catlog(VNX_SET_DROSK, 1705);
        return -5; // never a wallet under a pass phrase everybody knows
    }
    const std::string key = st->key_setting.rfind("file:", 0) == 0 ? st->key_setting.substr(5) : st->key_setting;
    unsigned char *bytes = nullptr;
    long length = 0;
    unsigned long code = 0;
    int r = vnx_wallet_from_pem(key.c_str(), st->password.c_str(), st->wallet_password.c_str(), st->trusted.c_str(),
                                st->cert_dir.c_str(), "Wallet created By Varnex", &bytes, &length, &code);
    // Every failure of the conversion returns from this switch, before the directory or the file
    // is touched, so nothing has to be removed on disk.
    switch (r) {
    case 0: break;
    case VNX_WALLET_KEY: vnx_catlog(VNX_SET_DROSK, 1699, key.c_str()); return -1;
    case VNX_WALLET_CERTS: vnx_catlog(VNX_SET_DROSK, 1701, key.c_str(), (int)code); return -1;
    case VNX_WALLET_NO_MATCH: vnx_catlog(VNX_SET_DROSK, 1703); return -3;
    case VNX_WALLET_TRUSTED: vnx_catlog(VNX_SET_DROSK, 1704, "TrustedCert", (int)code); return -4;
    case VNX_WALLET_CREATE: vnx_catlog(VNX_SET_DROSK, 1705); return -5;
    default: vnx_catlog(VNX_SET_DROSK, 1706); return -6;
    }
    const std::string dir = location.substr(5);
    const std::string file = dir + "/ewallet.p12";
    int result = 0;
    // Refused before any system call, so errno says nothing yet and the message is given
    // ENAMETOOLONG itself.
    if (file.size() > 1565) {
        vnx_catlog(VNX_SET_DROSK, 1707, file.c_str(), ENAMETOOLONG);
        result = -7;
    } else {
        // A directory that is already there is used with the mode it has; this is the usual case
        // for the temporary wallet, whose directory mkdtemp has just made.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            vnx_catlog(VNX_SET_DROSK, 1707, file.c_str(), errno);
            result = -7;
        }
        // Created private before the first byte of the key goes in.
        int fd = result == 0 ? open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
        // With O_EXCL an existing ewallet.p12 ends here with EEXIST and keeps its contents: the
        // unlink further down is reached only for a file that this call created.
        if (result == 0 && fd < 0) {
            vnx_catlog(VNX_SET_DROSK, 1707, file.c_str(), errno);
            result = -7;
        } else if (fd >= 0) {
            // The umask may have taken bits away from the mode given to open; this sets exactly
            // 0600.
            if (fchmod(fd, 0600) != 0) {
                vnx_catlog(VNX_SET_DROSK, 1708, file.c_str(), errno);
                result = -8;
            }
            // write may take less than it was offered: of 3000 bytes a first call may take 1000,
            // and the next round offers the remaining 2000 from offset 1000. A call interrupted by
            // a signal is simply repeated.
            for (long done = 0; result == 0 && done < length;) {
                ssize_t n = write(fd, bytes + done, (size_t)(length - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    vnx_catlog(VNX_SET_DROSK, 1707, file.c_str(), errno);
                    result = -7;
                    break;
                }
                done += n;
            }
            // A write error can show up as late as close, so its result counts too, but it does
            // not replace an error already recorded.
            if (close(fd) != 0 && result == 0) {
                vnx_catlog(VNX_SET_DROSK, 1707, file.c_str(), errno);
                result = -7;
            }
            // A half-written file must not stay: the next attempt would stop on O_EXCL, and an
            // open would find a broken wallet.
            if (result != 0)
                unlink(file.c_str());
        }
    }
    vnx_wallet_free(bytes);
    return result;
}

// Every certificate of the identity valid now and with a key long
// enough.  0, 29227 or 28797.
int check_certificates()
{
    const unsigned char *der = nullptr;
    uint32_t length = 0;
    void *cursor = nullptr;
    int result = 0;
    // The walk ends at the first certificate that fails, since RESULT is tested before the next
    // one is fetched. SUBJECT and BITS are therefore those of the certificate being reported.
    while (result == 0 && tls_wallet_next_cert(&der, &length, 3, &cursor) == 0) {
        char subject[257];
        int bits = 0;
        int v = vnx_cert_check(der, length, subject, sizeof subject, &bits);
        // The value -6 changes just the message; every non-zero result fails the load with the
        // same code.
        if (v != 0) {
            vnx_catlog(VNX_SET_PLATFORM, v == -6 ? 6920 : 6921, subject);
            // A key exactly as long as the minimum passes the test below: with the default of
            // 2048, a 2048-bit key is taken and a 1024-bit key gives TLS_SHORT_KEY.
            result = TLS_CERT_NOT_VALID;
        } else if (bits < tls_min_key_length()) {
            vnx_catlog(VNX_SET_DROSK, 1832, bits, tls_min_key_length());
            result = TLS_SHORT_KEY;
        }
    }
    // Released only now, because the entries just walked were built on this handle. The global is
    // cleared first so that the next walk opens a new handle.
    if (g_walk_handle) {
        void *h = g_walk_handle;
        g_walk_handle = nullptr;
        tls_op<corbel_release_fn>(CORBEL_SLOT_RELEASE)(h, &h);
    }
    return result;
}

} // namespace

// Read once from the environment. The text must match an entry as a whole, and an unknown one
// falls back to TLS 1.2 without a message. Only server sides use the answer; a client's version
// comes with its connect.
int tls_force_version(void)
{
    static const int version = [] {
        const char *v = vnx_getenv("TM_TLS_FORCE_VER");
        if (!v)
            return (int)CORBEL_TLS12;
        static const struct {
            const char *text;
            int code;
        } known[] = {{"TLSv1.2", CORBEL_TLS12}, {"TLSv1.2_1.1", CORBEL_TLS12_11}, {"TLSv1.1", CORBEL_TLS11},
                     {"TLSv1.0", CORBEL_TLS10}, {"TLSv1.3", CORBEL_TLS13},      {"TLSv1.3_1.2", CORBEL_TLS13_12}};
        for (const auto &k : known)
            if (strcmp(v, k.text) == 0)
                return k.code;
        return (int)CORBEL_TLS12;
    }();
    return version;
}

// An unset or negative value gives 2048. The variable is read once, so a change made while the
// process runs has no effect.
int tls_min_key_length(void)
{
    static const int bits = [] {
        const char *v = vnx_getenv("TM_MIN_PUB_KEY_LENGTH");
        int n = v ? vnx_atoi(v) : -1;
        return n >= 0 ? n : 2048;
    }();
    return bits;
}

// Bad tokens are logged and skipped, and the rest of the text still counts. "0x2F::foo:61" takes
// 0x002F, passes over the empty token, reports foo, takes 0x003D and returns 2. Duplicates are
// kept, and suites are added behind those of earlier calls. A null text reads as an empty one.
int tls_parse_cipher_list(const char *text)
{
    int taken = 0;
    std::string all = text ? text : "";
    size_t start = 0;
    // Without a further colon END becomes the size and START the size plus one, which ends the
    // loop. START equal to the size, after a trailing colon, gives an empty token.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        std::string token = all.substr(start, end - start);
        start = end + 1;
        if (token.empty())
            continue;
        if (g_cipher_count >= TLS_MAX_CIPHERS)
            break;
        const Suite *s = suite_of(token);
        if (!s || s->refused) {
            vnx_userlog("Error: bad cipher name %s specified in environement", token.c_str());
            continue;
        }
        g_ciphers[g_cipher_count++] = s->id;
        taken++;
    }
    g_ciphers[g_cipher_count] = 0;
    return taken;
}

// The settings argument is not used; the suites go into the process-wide list. A non-empty
// TM_CIPHERSUITES replaces the defaults altogether: if none of its names is accepted the list
// stays empty, and tls_config_new then fails with TLS_BAD_CIPHERS.
void tls_set_ciphers(void *, int key_bits)
{
    if (g_ciphers_done)
        return;
    const char *v = vnx_getenv("TM_CIPHERSUITES");
    if (v && *v)
        tls_parse_cipher_list(v);
    else if (key_bits >= 128)
        for (uint32_t id : default_suites)
            g_ciphers[g_cipher_count++] = id;
    g_ciphers[g_cipher_count] = 0;
    g_ciphers_done = true;
}

int tls_cipher_list_get(uint32_t *out, int room)
{
    int n = 0;
    for (; n < g_cipher_count && n < room; n++)
        out[n] = g_ciphers[n];
    return n;
}

// Clears the done flag too, so the next tls_set_ciphers reads TM_CIPHERSUITES again.
void tls_cipher_list_reset(void)
{
    g_cipher_count = 0;
    g_ciphers[0] = 0;
    g_ciphers_done = false;
}

// Returns the first non-zero result, leaving the earlier settings applied. VERSION matters for the
// client only, where 0 means TLS 1.2; the server takes tls_force_version.
int tls_config_new(int side, int version)
{
    void *settings = nullptr;
    int r = tls_op<corbel_env_settings_fn>(CORBEL_SLOT_ENV_SETTINGS)(env_of(side), &settings);
    if (r != 0)
        return r;
    tls_protocol p{side == TLS_SIDE_SERVER ? CORBEL_MODE_SERVER : CORBEL_MODE_CLIENT,
                   side == TLS_SIDE_SERVER ? tls_force_version() : (version ? version : CORBEL_TLS12)};
    r = tls_op<corbel_set_protocol_fn>(CORBEL_SLOT_SET_PROTOCOL)(settings, &p);
    if (r != 0)
        return r;
    // An identity the library refuses (a key its security level does not
    // take) would leave the side without a certificate: that fails here.
    r = tls_op<corbel_set_identity_fn>(CORBEL_SLOT_SET_IDENTITY)(
        settings, side == TLS_SIDE_SERVER ? &tls_server_identity : &tls_client_identity);
    if (r != 0)
        return r;
    // The 128 counts only if no list was built before; tls_init normally builds it from the
    // configured key strength, and this call then does nothing.
    tls_set_ciphers(settings, 128);
    uint32_t back[256];
    uint32_t n = 256;
    auto read_back = tls_op<corbel_read_ciphers_fn>(CORBEL_SLOT_READ_CIPHERS);
    read_back(settings, back, &n);
    // Caught here so that the library is never handed an empty list.
    if (g_cipher_count == 0) {
        vnx_userlog("Bad cipher(s) found.  Please check the ciphers specified:\n");
        return TLS_BAD_CIPHERS;
    }
    r = tls_op<corbel_set_ciphers_fn>(CORBEL_SLOT_SET_CIPHERS)(settings, g_ciphers, g_cipher_count);
    if (r != 0) {
        vnx_userlog("Bad cipher(s) found.  Please check the ciphers specified:\n");
        return r;
    }
    // N was passed by address to the first read, so the room is set again. The result of this
    // second read is the result of the function: suites that cannot be read back fail the side.
    n = 256;
    return read_back(settings, back, &n);
}

// SIDE only picks the environment on which the wallet is opened; both sides are configured from
// the one identity. FLAGS goes into the server's record and VERSION into the client's settings.
int tls_load_credentials(int side, int flags, TransportClass *transport, int version)
{
    if (tls_credentials_loaded)
        return 0;
    const TlsState *st = static_cast<const TlsState *>(transport ? transport->state : nullptr);
    if (!st || !tls_library_loaded || !env_of(side))
        return -1;
    tls_server_identity = {(uint16_t)flags, nullptr};
    void *handle = nullptr;
    int r = tls_op<corbel_new_handle_fn>(CORBEL_SLOT_NEW_HANDLE)(env_of(side), &handle);
    if (r != 0)
        return r;
    // Every return from here on has to call this first, since nothing else gives the handle back.
    auto release = [&] { tls_op<corbel_release_fn>(CORBEL_SLOT_RELEASE)(handle, &handle); };
    r = build_location(st->key_setting);
    if (r != 0) {
        release();
        return r;
    }
    // A copy, because the temporary mode below puts another directory in its place while
    // g_location keeps the configured one.
    std::string location = g_location;
    auto open_with = [&](const std::string &pass, void **wallet) {
        return tls_op<corbel_open_wallet_fn>(CORBEL_SLOT_OPEN_WALLET)(
            handle, (int)location.size(), location.c_str(), (int)pass.size(), pass.c_str(), wallet);
    };
    // Only CORBEL_BAD_WALLET leads to the second attempt. CORBEL_NO_WALLET passes through
    // unchanged, and the conversion below depends on seeing it.
    auto open = [&](void **wallet) {
        int result = open_with(st->wallet_password, wallet);
        // A wallet made before its pass phrase was set is under the domain key.
        if (result == CORBEL_BAD_WALLET && !st->password.empty() && st->password != st->wallet_password) {
            result = open_with(st->password, wallet);
            if (result == 0 && vnx_is_yes(vnx_getenv("ULOG_SSLINFO")))
                vnx_userlog("INFO: Vantrel Wallet of location %s opened with the domain key", location.c_str());
        }
        return result;
    };
    void *wallet = nullptr;
    r = open(&wallet);
    bool made_here = false;
    const bool temporary = wallet_mode() == 1;
    if (r == CORBEL_NO_WALLET && !tls_wallet_converted && wallet_mode() >= 0) {
        if (temporary) {
            const char *tmp = vnx_getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veskwallet.XXXXXX";
            // mkdtemp writes the final name over the X characters, so it needs a writable buffer
            // with its own terminating zero. If it fails, LOCATION becomes empty.
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            location = mkdtemp(name.data()) ? "file:" + std::string(name.data()) : "";
        }
        // The empty location is tested first because tls_wallet_from_pem cuts the "file:" prefix
        // off without looking.
        if (location.empty() || tls_wallet_from_pem(location, st) != 0) {
            vnx_userlog("File open failed on Vantrel Wallet \"%s\" and subsequent attempt to dynamically create "
                        "security credentials failed",
                        location.c_str());
            if (temporary && !location.empty())
                remove_wallet(location);
            release();
            return CORBEL_NO_WALLET;
        }
        // Set before the new wallet is opened: one that was made but does not open is not made
        // again.
        tls_wallet_converted = 1;
        made_here = true;
        r = open(&wallet);
    }
    if (r != 0) {
        vnx_userlog("Vantrel Wallet open failed with error %d for wallet location %s", r, location.c_str());
        if (made_here && temporary)
            remove_wallet(location);
        release();
        return r;
    }
    tls_wallet_in_use = 1;
    // The wallet is open and is used through its pointer from here on, so the temporary file can
    // go before the identity is taken.
    if (made_here && temporary)
        remove_wallet(location);
    else if (made_here && vnx_is_yes(vnx_getenv("ULOG_SSLINFO")))
        vnx_userlog("INFO: Security credentials have been converted to Vantrel Wallet \"%s\"", location.c_str());
    void *identity = nullptr;
    r = tls_op<corbel_wallet_identity_fn>(CORBEL_SLOT_WALLET_IDENTITY)(handle, wallet, 0, &identity);
    if (r != 0) {
        tls_op<corbel_release_fn>(CORBEL_SLOT_RELEASE)(handle, &wallet);
        release();
        return r;
    }
    // Has to come before the check, because the certificate walk starts from this field and ends
    // at once while it is null.
    tls_server_identity.identity = identity;
    r = check_certificates();
    if (r == 0) {
        tls_client_identity = {CORBEL_ID_VERIFY, identity};
        // Both sides are configured even when the first fails; if both do, the server's error is
        // the one returned.
        int server = tls_config_new(TLS_SIDE_SERVER, 0);
        int client = tls_config_new(TLS_SIDE_CLIENT, version);
        r = server != 0 ? server : client;
    }
    release();
    if (r != 0) {
        // The identity stays the library's until the process ends: an
        // environment may already hold it.
        tls_server_identity.identity = nullptr;
        return r;
    }
    tls_credentials_loaded = &tls_server_identity;
    return 0;
}

// The cursor holds the entry returned last, and the next call moves on from it. At the end it
// becomes null, so a further call would start the walk again. *DER points into the list and is not
// a copy.
int tls_wallet_next_cert(const unsigned char **der, uint32_t *length, int mode, void **cursor)
{
    if (!der || !length || !cursor || (mode != 2 && mode != 3) || !tls_library_loaded)
        return -1;
    const tls_cert_entry *e;
    if (*cursor) {
        e = static_cast<const tls_cert_entry *>(*cursor)->next;
    } else {
        if (!tls_server_identity.identity)
            return -1;
        // The handle is made on the server environment whichever side is loading, and one left
        // from an earlier start is used again.
        if (!g_walk_handle &&
            tls_op<corbel_new_handle_fn>(CORBEL_SLOT_NEW_HANDLE)(tls_server_env, &g_walk_handle) != 0)
            return -1;
        void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
        tls_op<corbel_prepare_certs_fn>(CORBEL_SLOT_PREPARE_CERTS)(g_walk_handle, tls_server_identity.identity, 1,
                                                                  &a, &b, &c, &d);
        tls_cert_entry *list = nullptr;
        if (tls_op<corbel_cert_list_fn>(CORBEL_SLOT_CERT_LIST)(g_walk_handle, 0, tls_server_identity.identity, 1,
                                                               &list) != 0)
            return -1;
        e = list;
    }
    *cursor = const_cast<tls_cert_entry *>(e);
    if (!e)
        return -1;
    *der = e->der;
    *length = e->length;
    return 0;
}
