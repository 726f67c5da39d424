/*
 * saml.cpp - the SAML key store of the configuration library (see
 * tembra.h): the identity-provider issuers whose assertions the gateway
 * takes.  Read once per process under a once-guard; read-only after.
 */
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "tembra.h"
#include "vnx_ordal.h"

namespace {

struct SamlStore {
    std::set<std::string> issuers;
};

// The store of PATH; NULL when it cannot be read (said in the log unless
// it is the default file and absent: a gateway that takes no assertions
// has none).
SamlStore *load(const std::string &path, bool named)
{
    std::ifstream in(path);
    if (!in) {
        if (named || access(path.c_str(), F_OK) == 0)
            vnx_userlog("ERROR: Cannot read the SAML key file %s", path.c_str());
        return nullptr;
    }
    auto *store = new SamlStore;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.compare(b, 7, "issuer ") == 0 && line.size() > b + 7)
            store->issuers.insert(line.substr(b + 7));
        else
            vnx_userlog("ERROR: line %d of the SAML key file %s is no issuer entry and is passed over", n,
                        path.c_str());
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
    return it == s->issuers.end() ? nullptr : &*it;
}

} // extern "C"
