// What other programs link against: the dynamic symbol table of
// libkestin.so must hold every contract name, unmangled, and nothing else
// of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Symbol name -> nm type letter.
std::map<std::string, char> dynamic_symbols()
{
    std::map<std::string, char> out;
    // The path macro is a string literal joined at compile time, and the single quotes keep a path
    // with spaces as one shell word.
    std::string cmd = "nm -D --defined-only '" KESTIN_SO_PATH "'";
    FILE *p = popen(cmd.c_str(), "r");
    // A failed start returns an empty map, which the first test reports as nm having found
    // nothing.
    if (!p)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        // A versioned symbol is listed as name@VERSION or name@@VERSION. Cutting at the first @
        // leaves the plain name, and a name without one is kept whole, because substr then
        // receives npos. Lines with fewer than three fields are skipped.
        if (in >> addr >> type >> name)
            out[name.substr(0, name.find('@'))] = type[0];
    }
    pclose(p);
    return out;
}

// These are looked up exactly as spelled, so a function that lost its C linkage would appear under
// a mangled name and count as missing.
const char *const kFunctions[] = {
    "WS_malloc", "WS_malloc_any", "WS_free", "WS_release", "WS_MSessionBegin", "WS_MSessionAlloc",
    "WS_MSessionAllocAny", "WS_MSessionStrDup", "WS_MSessionAdd", "WS_MSessionEnd", "WS_pmatch", "WS_realloc_any",
    "WS_duration2time", "WS_cpnotice", "WS_strdup", "WS_printversion", "WS_malloc_checkpoint", "DROSKP_new_ctx",
    "DROSKP_del_ctx", "DROSKT_new_ctx", "DROSKT_del_ctx", "DROSKC_new_ctx", "DROSKC_del_ctx", "_vesk_setdebug",
    "_vesk_debug", "WS_multienc_conv", "WS_pool_element_size"};

const char *const kData[] = {
    "URI_IncToken_Always_2005", "URI_IncToken_Never_2005", "URI_IncToken_Once_2005", "URI_IncToken_ToRecipient_2005",
    "URI_ds_base64", "URI_ds_dsa_sha1", "URI_ds_hmac_sha1", "URI_ds_rsa_sha1", "URI_ds_sha1", "URI_wseepart",
    "ns_dravopolicy", "ns_ds", "ns_exc_c14n", "ns_mime", "ns_veskdep", "ns_vesksaml", "ns_soap11", "ns_soap12",
    "ns_soapenc", "ns_soapenv11", "ns_soapenv12", "ns_vnxws", "ns_wsa", "ns_wsat10", "ns_wsat12", "ns_wsdf",
    "ns_wsdl", "ns_wsoma", "ns_wsp", "ns_wsrm", "ns_wsrmpol", "ns_wsrp", "ns_wsse", "ns_wssp10", "ns_wssp12",
    "ns_wssp12_07", "ns_wst", "ns_wsu", "ns_xsd"};

TEST(Exports, EveryContractNameIsExportedUnmangled)
{
    auto syms = dynamic_symbols();
    ASSERT_FALSE(syms.empty()) << "nm found nothing in " KESTIN_SO_PATH;
    for (const char *f : kFunctions) {
        auto it = syms.find(f);
        ASSERT_NE(it, syms.end()) << f << " is not exported";
        // T is the letter nm gives a global symbol in the code section.
        EXPECT_EQ(it->second, 'T') << f << " should be a function";
    }
    for (const char *d : kData) {
        auto it = syms.find(d);
        ASSERT_NE(it, syms.end()) << d << " is not exported";
        // D is initialised data, R read-only data and B zero-initialised data. Which one a
        // variable lands in depends on its constness and initialiser, so all three are accepted.
        EXPECT_NE(std::string("DRB").find(it->second), std::string::npos) << d << " should be data";
    }
    // The fixed counts make a name dropped from either list fail here, where the loops alone would
    // just check less.
    EXPECT_EQ(std::size(kFunctions) + std::size(kData), 27u + 39u);
}

// Internal helpers and C++ names stay hidden, so the table is the contract.
TEST(Exports, NothingElseOfOursIsExported)
{
    std::set<std::string> contract(std::begin(kFunctions), std::end(kFunctions));
    contract.insert(std::begin(kData), std::end(kData));
    // The linker and startup files add these names, so they are not part of the contract.
    const std::set<std::string> toolchain = {"_init", "_fini", "_edata", "_end"};
    for (const auto &[name, type] : dynamic_symbols()) {
        // Calling rfind with position 0 tests for a prefix, which lets names starting with two
        // underscores through.
        if (contract.count(name) || toolchain.count(name) || name.rfind("__", 0) == 0)
            continue;
        // The loop goes on after a failure, so one run lists all the unexpected names.
        ADD_FAILURE() << "unexpected export " << name << " (" << type << ")";
    }
}

} // namespace
