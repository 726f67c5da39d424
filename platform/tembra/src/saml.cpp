/*
 * saml.cpp - the SAML key store of the configuration library (see
 * tembra.h): the global shared secret, the identity-provider issuers whose
 * assertions the gateway takes and the users, from a file only its owner
 * may read.  Read once per process under a once-guard; read-only after.
 * No secret reaches the log.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tembra.h"
#include "vnx_ordal.h"

namespace {

struct SamlEntry {
    std::string name;           /* issuer or user name; empty for the global secret */
    std::string local_id;       /* an issuer's local id */
    std::string secret;         /* decoded */
    bool confirmed = false;     /* an issuer's "c" mark */
};

struct SamlStore {
    SamlEntry global;
    bool has_global = false;
    std::map<std::string, SamlEntry> issuers, users;
};

void wipe(std::string *s)
{
    if (!s->empty())
        explicit_bzero(s->data(), s->size());
    s->clear();
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    size_t b = line.find_first_not_of(" \t\r");
    while (b != std::string::npos) {
        size_t e = line.find_first_of(" \t\r", b);
        w.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        b = e == std::string::npos ? e : line.find_first_not_of(" \t\r", e);
    }
    return w;
}

// Reads the words after the kind of an entry into E: secret=BASE64,
// local=ID and, for an issuer, the mark "c".  false for anything else.
bool read_entry(const std::vector<std::string> &w, size_t from, bool issuer, SamlEntry *e)
{
    for (size_t i = from; i < w.size(); i++) {
        const std::string &v = w[i];
        if (v.compare(0, 7, "secret=") == 0 && v.size() > 7) {
            e->secret.assign(v.size(), '\0');
            long n = vnx_base64_decode(v.c_str() + 7, e->secret.data(), e->secret.size());
            if (n <= 0)
                return false;
            e->secret.resize((size_t)n);
        } else if (issuer && v.compare(0, 6, "local=") == 0 && v.size() > 6) {
            e->local_id = v.substr(6);
        } else if (issuer && v == "c") {
            e->confirmed = true;
        } else {
            return false;
        }
    }
    return true;
}

// One line into STORE: "global secret=B64", "issuer NAME [local=ID]
// [secret=B64] [c]" or "user NAME secret=B64".  false when it is none.
bool read_line(const std::string &line, SamlStore *store)
{
    std::vector<std::string> w = words_of(line);
    bool ok = false;
    SamlEntry e;
    if (w[0] == "global") {
        ok = !store->has_global && read_entry(w, 1, false, &e) && !e.secret.empty();
        if (ok) {
            store->global = std::move(e);
            store->has_global = true;
        }
    } else if ((w[0] == "issuer" || w[0] == "user") && w.size() >= 2) {
        const bool issuer = w[0] == "issuer";
        auto &table = issuer ? store->issuers : store->users;
        e.name = w[1];
        ok = table.count(e.name) == 0 && read_entry(w, 2, issuer, &e) && (issuer || !e.secret.empty());
        if (ok)
            table.emplace(e.name, std::move(e));
    }
    wipe(&e.secret);
    for (std::string &word : w)
        wipe(&word);
    return ok;
}

// The store of PATH; NULL when it cannot be used (said in the log unless
// it is the default file and absent: a gateway that takes no assertions
// has none).  A file that others than its owner may read holds secrets
// that are no longer secret: it is not used.
SamlStore *load(const std::string &path, bool named)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (named)
            vnx_userlog("ERROR: Cannot read the SAML key file %s", path.c_str());
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO))) {
        vnx_userlog("ERROR: The SAML key file %s may be read by others than its owner (mode %04o) and is not used",
                    path.c_str(), (unsigned)(st.st_mode & 07777));
        return nullptr;
    }
    std::ifstream in(path);
    if (!in) {
        vnx_userlog("ERROR: Cannot read the SAML key file %s", path.c_str());
        return nullptr;
    }
    auto *store = new SamlStore;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        const size_t b = line.find_first_not_of(" \t\r");
        if (b != std::string::npos && line[b] != '#' && !read_line(line, store))
            vnx_userlog("ERROR: line %d of the SAML key file %s is no entry of the store and is passed over", n,
                        path.c_str());
        wipe(&line);
    }
    return store;
}

} // namespace

extern "C" {

void *cfg_saml_open_store(vnx_ctx *)
{
    static std::once_flag once;
    static SamlStore *store = nullptr;
    std::call_once(once, [] {
        const char *name = getenv("DROSK_SAML_FILENAME");
        store = name && *name ? load(name, true) : load("saml_key.meta", false);
    });
    return store;
}

const void *cfg_saml_find_issuer(vnx_ctx *, void *store, const char *issuer, int)
{
    const auto *s = static_cast<const SamlStore *>(store);
    if (!s || !issuer)
        return nullptr;
    auto it = s->issuers.find(issuer);
    return it == s->issuers.end() ? nullptr : &it->second;
}

} // extern "C"
