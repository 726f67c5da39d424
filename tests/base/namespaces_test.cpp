// The namespace pairs and URI texts: these strings go on the wire, into
// WSDL and into deployment files, so every one is compared exactly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kestin.h"

namespace {

// Compares the library's namespace pairs and URI texts with literals written out here, character
// by character. The PAIR macro turns a variable into a row holding its name, its address and the
// expected strings, and three groups of rows run through one parameterised test. The plain URI
// texts are walked in a single loop at the end. The expected strings repeat the library's values
// on purpose: a deliberate change has to be made in both places, and an accidental one fails.
struct PairCase {
    const char *name;
    const ws_ns_pair *pair;
    const char *prefix;
    const char *uri;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PairCase &c, std::ostream *os)
{
    *os << c.name;
}

// Needs no members or set-up, since the fixture just hands each row to the test body.
class NamespacePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(NamespacePairs, HoldExactlyTheirPrefixAndUri)
{
    const PairCase &c = GetParam();
    // Text is compared, not addresses, so equal strings stored in different places pass. A failed
    // prefix does not end the test, and the URI is checked and reported too.
    EXPECT_STREQ(c.pair->prefix, c.prefix);
    EXPECT_STREQ(c.pair->uri, c.uri);
}

// Writing the variable once gives both its spelling, through #var, and its address, so a row
// cannot be labelled with one pair and check another. The spelling also becomes the last part of
// the test name, which works because googletest accepts letters, digits and underscores there.
#define PAIR(var, prefix, uri) PairCase{#var, &var, prefix, uri}

// The pairs the gateway reads.
INSTANTIATE_TEST_SUITE_P(
    Gateway, NamespacePairs,
    ::testing::Values(PAIR(ns_soapenv11, "SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/"),
                      PAIR(ns_soapenv12, "SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"),
                      PAIR(ns_wsa, "wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing"),
                      PAIR(ns_wsrm, "wsrm", "http://schemas.xmlsoap.org/ws/2005/02/rm"),
                      PAIR(ns_xsd, "xsd", "http://www.w3.org/2001/XMLSchema")),
    [](const ::testing::TestParamInfo<PairCase> &i) { return std::string(i.param.name); });

// A prefix does not identify a pair. The two wsat rows share one prefix, as do the two sp12 rows,
// and ns_wsrmpol uses the same wsrm as the reliable messaging pair above, so the URI is what tells
// them apart. A closing slash or # belongs to the name: XML compares namespace names character by
// character, and a URI without it would be a different namespace.
INSTANTIATE_TEST_SUITE_P(
    Standards, NamespacePairs,
    ::testing::Values(
        PAIR(ns_ds, "ds", "http://www.w3.org/2000/09/xmldsig#"),
        PAIR(ns_exc_c14n, "exc-c14n", "http://www.w3.org/2001/10/xml-exc-c14n#"),
        PAIR(ns_mime, "mime", "http://schemas.xmlsoap.org/wsdl/mime/"),
        PAIR(ns_soap11, "soap11", "http://schemas.xmlsoap.org/wsdl/soap/"),
        PAIR(ns_soap12, "soap12", "http://schemas.xmlsoap.org/wsdl/soap12/"),
        PAIR(ns_soapenc, "SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/"),
        PAIR(ns_wsat10, "wsat", "http://schemas.xmlsoap.org/ws/2004/10/wsat"),
        PAIR(ns_wsat12, "wsat", "http://docs.oasis-open.org/ws-tx/wsat/2006/06"),
        PAIR(ns_wsdl, "wsdl", "http://schemas.xmlsoap.org/wsdl/"),
        PAIR(ns_wsoma, "wsoma", "http://schemas.xmlsoap.org/ws/2004/09/policy/optimizedmimeserialization"),
        PAIR(ns_wsp, "wsp", "http://schemas.xmlsoap.org/ws/2004/09/policy"),
        PAIR(ns_wsrmpol, "wsrm", "http://schemas.xmlsoap.org/ws/2005/02/rm/policy"),
        PAIR(ns_wsrp, "wsrp", "http://schemas.xmlsoap.org/rp/"),
        PAIR(ns_wsse, "wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"),
        PAIR(ns_wssp12, "sp12", "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512"),
        PAIR(ns_wssp12_07, "sp12", "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200702"),
        PAIR(ns_wst, "wst", "http://docs.oasis-open.org/ws-sx/ws-trust/200802"),
        PAIR(ns_wsu, "wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd")),
    [](const ::testing::TestParamInfo<PairCase> &i) { return std::string(i.param.name); });

// The product's own namespaces, all on one host.
INSTANTIATE_TEST_SUITE_P(
    Product, NamespacePairs,
    ::testing::Values(PAIR(ns_dravopolicy, "dravopolicy", "http://www.vesk.varnex.example/wsrm/policy"),
                      PAIR(ns_veskdep, "veskdep", "http://www.vesk.varnex.example/Varnex/VESKDEPLOY/2007"),
                      PAIR(ns_vesksaml, "vesksaml", "http://www.vesk.varnex.example/Varnex/VESKSAML/2012"),
                      PAIR(ns_vnxws, "vesk", "http://www.vesk.varnex.example/Varnex/Vesk/200606"),
                      PAIR(ns_wsdf, "wsdf", "http://www.vesk.varnex.example/Varnex/WSDF/2007"),
                      PAIR(ns_wssp10, "sp10", "http://www.vesk.varnex.example/ws/2005/07/security/policy")),
    [](const ::testing::TestParamInfo<PairCase> &i) { return std::string(i.param.name); });

TEST(UriTexts, HoldExactlyTheirUri)
{
    // Each row repeats the variable's name as text because a plain loop gives no test name of its
    // own. The four token texts share one policy namespace and differ in their last part, and the
    // one for ToRecipient ends in AlwaysToRecipient, so its ending cannot be derived from the
    // variable's name.
    struct Case {
        const char *name;
        const char *value;
        const char *expected;
    } cases[] = {
        {"URI_IncToken_Always_2005", URI_IncToken_Always_2005,
         "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Always"},
        {"URI_IncToken_Never_2005", URI_IncToken_Never_2005,
         "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Never"},
        {"URI_IncToken_Once_2005", URI_IncToken_Once_2005,
         "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/Once"},
        {"URI_IncToken_ToRecipient_2005", URI_IncToken_ToRecipient_2005,
         "http://docs.oasis-open.org/ws-sx/ws-securitypolicy/200512/IncludeToken/AlwaysToRecipient"},
        {"URI_ds_base64", URI_ds_base64, "http://www.w3.org/2000/09/xmldsig#base64"},
        {"URI_ds_dsa_sha1", URI_ds_dsa_sha1, "http://www.w3.org/2000/09/xmldsig#dsa-sha1"},
        {"URI_ds_hmac_sha1", URI_ds_hmac_sha1, "http://www.w3.org/2000/09/xmldsig#hmac-sha1"},
        {"URI_ds_rsa_sha1", URI_ds_rsa_sha1, "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
        {"URI_ds_sha1", URI_ds_sha1, "http://www.w3.org/2000/09/xmldsig#sha1"},
        {"URI_wseepart", URI_wseepart, "http://schemas.xmlsoap.org/2002/12/wsse#part"},
    };
    // The checks do not stop the loop, so one run reports each text that differs, labelled with
    // its variable.
    for (const Case &c : cases)
        EXPECT_STREQ(c.value, c.expected) << c.name;
}

} // namespace
