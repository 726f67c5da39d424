// The material of outbound signatures: the first certificate and the
// private key of PEM texts (made by the openssl program), and the texts of
// the Timestamp and BinarySecurityToken that are signed, which must be
// byte for byte what a receiver's exclusive canonicalisation (xmllint's)
// makes of them, or the digests would not match.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "droskH.h"

#include "client_runtime.h"
#include "headers/credentials.h"
#include "headers/native_atn.h"
#include "soapheader.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;

// The element declares its own prefix, because exclusive canonicalisation writes a namespace on
// the element that uses it, wherever the envelope declared it.
const char kTimestamp[] =
    "<wsu:Timestamp xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
    "wsu:Id=\"TS-1\"><wsu:Created>2024-01-01T00:00:00Z</wsu:Created><wsu:Expires>2024-01-01T00:05:00Z</wsu:Expires>"
    "</wsu:Timestamp>";
// The order is the canonical one: namespace declarations by prefix (wsse, wsu), then attributes
// without a namespace by name (EncodingType, ValueType), then wsu:Id. Any other order would give
// another digest.
const char kToken[] =
    "<wsse:BinarySecurityToken xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1.0.xsd\" EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary\" ValueType=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-x509-token-profile-1.0#X509v3\" wsu:Id=\"X509-1\">MIIBdGVzdA==</wsse:BinarySecurityToken>";

TEST(SigningFragments, TheTextsAreTheRecordsInTheirCanonicalForm)
{
    struct soap *soap = soap_new();
    ASSERT_NE(soap, nullptr);
    // The null results are checked in steps, first without a Security block and then with a block
    // that has neither part, so each missing piece is seen on its own.
    EXPECT_EQ(wsse_timestamp_fragment(soap), nullptr) << "no Security block";
    _wsse__Security *b = drosk_wsse_security(soap, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(wsse_timestamp_fragment(soap), nullptr) << "no Timestamp";
    EXPECT_EQ(wsse_bst_fragment(soap), nullptr) << "no token";
    // The records and their strings are allocated in the soap context, so soap_destroy and
    // soap_end release them and nothing here is freed singly.
    b->wsu__Timestamp = soap_new__wsu__Timestamp(soap);
    b->wsu__Timestamp->wsu__Id = soap_strdup(soap, "TS-1");
    b->wsu__Timestamp->Created = soap_strdup(soap, "2024-01-01T00:00:00Z");
    b->wsu__Timestamp->Expires = soap_strdup(soap, "2024-01-01T00:05:00Z");
    // Only the identifier and the content are set here. The EncodingType and ValueType in kToken
    // have to come without the test's help.
    b->BinarySecurityToken = soap_new__wsse__BinarySecurityToken(soap);
    b->BinarySecurityToken->wsu__Id = soap_strdup(soap, "X509-1");
    b->BinarySecurityToken->__item = soap_strdup(soap, "MIIBdGVzdA==");
    char *ts = wsse_timestamp_fragment(soap);
    char *bst = wsse_bst_fragment(soap);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(bst, nullptr);
    EXPECT_STREQ(ts, kTimestamp);
    EXPECT_STREQ(bst, kToken);

    std::string xmllint = vesk::test::find_program("xmllint");
    ASSERT_NE(xmllint, "") << "xmllint (libxml2-utils) is not installed";
    TempDir dir;
    for (const char *text : {ts, bst}) {
        SCOPED_TRACE(text);
        // xmllint prints the canonical form of the file. Output equal to the input means that the
        // text already was canonical, down to the last byte.
        ToolResult r = run_tool(xmllint, {"--exc-c14n", dir.write("f.xml", text)}, {}, "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text);
    }
    // The fragments are plain heap memory owned by the caller, unlike the records they were made
    // from.
    free(ts);
    free(bst);
    // The order matters: first the objects, then the remaining data of the context, and the
    // context itself last.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

class Pem : public ::testing::Test {
protected:
    TempDir dir;
    std::string openssl = vesk::test::find_program("openssl");
    // Returns the certificate only; the key stays in NAME.key for tests that read it. Options in
    // extra replace the default -nodes, so passing -passout yields an encrypted key.
    std::string make(const std::string &name, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"req", "-x509", "-newkey", "rsa:2048", "-days", "1", "-subj", "/CN=" + name,
                                      "-keyout", dir.path() + "/" + name + ".key", "-out",
                                      dir.path() + "/" + name + ".pem"};
        if (extra.empty())
            args.push_back("-nodes");
        args.insert(args.end(), extra.begin(), extra.end());
        ToolResult r = run_tool(openssl, args, {}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        return vesk::test::read_file(dir.path() + "/" + name + ".pem");
    }
};

TEST_F(Pem, TheFirstCertificateOfAChainIsHandedOut)
{
    ASSERT_NE(openssl, "");
    // Three self-signed certificates stand in for a chain. No one issued another, so only their
    // order in the text can decide which is handed out.
    const std::string chain = make("leaf") + make("middle") + make("root");
    native_cert c{};
    ASSERT_EQ(auth_native_cert_from_pem(chain.c_str(), &c), 1);
    ASSERT_NE(c.cert, nullptr);
    // openssl converts the leaf to DER, which gives bytes to compare with that do not come from
    // the code under test.
    ToolResult der = run_tool(openssl, {"x509", "-in", dir.path() + "/leaf.pem", "-outform", "DER", "-out",
                                        dir.path() + "/leaf.der"},
                              {}, "");
    ASSERT_EQ(der.status, 0) << der.err;
    const std::string expected = vesk::test::read_file(dir.path() + "/leaf.der");
    unsigned char *mine = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length, hence the
    // OPENSSL_free below. The length must also equal the one the call reported.
    const int n = i2d_X509(c.cert, &mine);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mine), (size_t)n), expected);
    OPENSSL_free(mine);
    // The certificate handed out belongs to the caller.
    X509_free(c.cert);

    EXPECT_EQ(auth_native_cert_from_pem(chain.c_str(), nullptr), 1) << "no place for it: still found";
    // c.cert still holds the pointer freed above, so the null expected next shows that a failing
    // call clears the result.
    EXPECT_EQ(auth_native_cert_from_pem("no certificate here", &c), -1);
    EXPECT_EQ(c.cert, nullptr);
    EXPECT_EQ(auth_native_cert_from_pem(nullptr, &c), -1);
}

TEST_F(Pem, AnEncryptedKeyNeedsItsPassPhrase)
{
    ASSERT_NE(openssl, "");
    // The returned certificate is ignored; this test needs the key files that make() leaves
    // behind.
    make("locked", {"-passout", "pass:open sesame"});
    make("plain");
    const std::string locked = vesk::test::read_file(dir.path() + "/locked.key");
    const std::string plain = vesk::test::read_file(dir.path() + "/plain.key");
    struct Case {
        const char *what;
        const std::string *pem;
        const char *pass;
        int result;
    } cases[] = {
        {"the right pass phrase", &locked, "open sesame", 1},
        {"a wrong pass phrase", &locked, "open sesame!", -1},
        {"no pass phrase", &locked, nullptr, -1},
        {"a key without one", &plain, nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EVP_PKEY *key = nullptr;
        // Without a pass phrase the length passed is 0. The locked key must then fail with -1,
        // while the plain key loads.
        EXPECT_EQ(auth_native_key_from_pem(c.pem->c_str(), c.pass, c.pass ? (int)strlen(c.pass) : 0, &key), c.result);
        // The key must be set exactly when the result is 1. Since it starts as null in each round,
        // a failure that left something behind would show.
        EXPECT_EQ(key != nullptr, c.result == 1);
        // EVP_PKEY_free accepts null, so the failing cases need no branch.
        EVP_PKEY_free(key);
    }
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(auth_native_key_from_pem(nullptr, nullptr, 0, &key), -1);
    // plain.pem is valid PEM but holds only the certificate, so finding some PEM block must not be
    // enough.
    EXPECT_EQ(auth_native_key_from_pem(vesk::test::read_file(dir.path() + "/plain.pem").c_str(), nullptr, 0, &key),
              -1)
        << "a certificate is no key";
}

} // namespace
