// Signed outbound envelopes against a verifier the project did not write:
// xmlsec1 checks each signed text with the signing certificate (made by
// the openssl program), and a copy whose Body, Timestamp or token was
// changed after signing must fail.  The failures of missing or unusable
// signing material are a table.
#include <cstring>
#include <sys/stat.h>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_runtime.h"
#include "headers/sign_x509.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

using vesk::test::read_file;
using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;

// These two namespaces qualify the element names in the --id-attr options of verifies(). They must
// equal the ones the signer writes, or xmlsec1 could not resolve the references to the Timestamp
// and the token.
const char kWsu[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char kWsse[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// Envelopes as the gateway writes them: declarations on the Envelope,
// QName values, escaped text, with and without a Header.
const char kSoap11[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns=\"urn:demo\"><SOAP-ENV:Body><ns:UPPER><inbuf xsi:type=\"xsd:string\">a &lt;&amp;&gt; b</inbuf>"
    "</ns:UPPER></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Covers what kSoap11 does not: a Header that already holds a foreign block, a default namespace
// declared inside the Body, and characters of two bytes in UTF-8 (\xc3\xa9), which the digest must
// take as bytes.
const char kSoap12[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header><x:Other xmlns:x=\"urn:x\">"
    "1</x:Other></env:Header><env:Body><UPPER xmlns=\"urn:demo\"><inbuf>\xc3\xa9t\xc3\xa9</inbuf></UPPER>"
    "</env:Body></env:Envelope>";

// With all three flags the signature carries three references: Body, Timestamp and token. The
// first test counts them.
const int kAll = SIGN_ADD_TIMESTAMP | SIGN_TIMESTAMP | SIGN_TOKEN;
const std::vector<std::string> kRsa = {"-newkey", "rsa:2048"};

// Keys and certificates made by make() stay in the fixture's directory as NAME.key and NAME.crt,
// and verifies() finds the certificate again by that name. So make() must have run for a name
// before verifies() is asked about it.
class SignedEnvelope : public ::testing::Test {
protected:
    TempDir dir;
    std::string openssl = vesk::test::find_program("openssl");
    std::string xmlsec = vesk::test::find_program("xmlsec1");

    // A failed ASSERT in SetUp keeps the test body from running, so a missing program shows up as
    // its own message and not as a failed signature.
    void SetUp() override
    {
        ASSERT_NE(openssl, "") << "the openssl program is not installed";
        ASSERT_NE(xmlsec, "") << "xmlsec1 is not installed";
    }
    // A key file (key and certificate) of NAME: KEY the options of
    // openssl's -newkey, the key encrypted with PASS when given.
    std::string make(const std::string &name, const std::vector<std::string> &key, const std::string &pass = "")
    {
        std::string base = dir.path() + "/" + name;
        std::vector<std::string> args{"req", "-x509", "-days", "1", "-subj", "/CN=" + name,
                                      "-keyout", base + ".key", "-out", base + ".crt"};
        args.insert(args.end(), key.begin(), key.end());
        // Without -nodes openssl would want a pass phrase for the new key, so exactly one of the
        // two options is given.
        if (pass.empty())
            args.push_back("-nodes");
        else
            args.insert(args.end(), {"-passout", "pass:" + pass});
        ToolResult r = run_tool(openssl, args, {}, "");
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // string. After a failure the caller goes on with whatever the files hold.
        EXPECT_EQ(r.status, 0) << r.err;
        // The signer takes key and certificate from one PEM text, so both files are joined. The
        // separate files remain for tests that need only one half.
        return read_file(base + ".key") + read_file(base + ".crt");
    }
    // xmlsec1's verdict on TEXT with the certificate of NAME.
    bool verifies(const std::string &text, const std::string &name, std::string *why = nullptr)
    {
        std::string file = dir.write("signed.xml", text);
        // No DTD tells xmlsec1 which attributes are identifiers, so each element that may be
        // referenced is declared with its namespace. Body is listed for SOAP 1.1 and for 1.2, so
        // that one command serves both envelopes.
        ToolResult r = run_tool(xmlsec,
                                {"--verify", "--pubkey-cert-pem", dir.path() + "/" + name + ".crt", "--id-attr:Id",
                                 "http://schemas.xmlsoap.org/soap/envelope/:Body", "--id-attr:Id",
                                 "http://www.w3.org/2003/05/soap-envelope:Body", "--id-attr:Id",
                                 std::string(kWsu) + ":Timestamp", "--id-attr:Id",
                                 std::string(kWsse) + ":BinarySecurityToken", file},
                                {}, "");
        if (why)
            *why = r.out + r.err;
        return r.status == 0;
    }
};

TEST_F(SignedEnvelope, EveryFormOfEnvelopeVerifiesWithTheSigningCertificate)
{
    const std::string rsa = make("rsa", kRsa);
    // openssl's -newkey dsa: takes a parameter file and not a size, so the parameters are
    // generated first.
    ToolResult params = run_tool(openssl, {"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                           "dsa_paramgen_bits:2048", "-out", dir.path() + "/dsa.param"},
                                 {}, "");
    ASSERT_EQ(params.status, 0) << params.err;
    const std::string dsa = make("dsa", {"-newkey", "dsa:" + dir.path() + "/dsa.param"});
    // The pem members point at the strings above, which must outlive the table. The name selects
    // the .crt file that verifies() uses and has to belong to the same key.
    struct Case {
        const char *what;
        const char *envelope;
        const std::string *pem;
        const char *name;
        const char *method;
    } cases[] = {
        {"SOAP 1.1 without a Header", kSoap11, &rsa, "rsa", "rsa-sha1"},
        {"SOAP 1.2 with a Header block", kSoap12, &rsa, "rsa", "rsa-sha1"},
        {"a DSA key", kSoap11, &dsa, "dsa", "dsa-sha1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // The password is null with length -1 because these keys are not encrypted. The fixed time
        // makes the Timestamp predictable.
        ASSERT_EQ(sign_x509_envelope_text(c.envelope, strlen(c.envelope), c.pem->c_str(), nullptr, -1, kAll,
                                          1700000000, &out),
                  0);
        std::string why;
        EXPECT_TRUE(verifies(out, c.name, &why)) << why << "\n" << out;
        // The leading # matches the end of an algorithm URI, so the method must follow the kind of
        // key: rsa-sha1 for RSA, dsa-sha1 for DSA.
        EXPECT_NE(out.find(std::string("#") + c.method), std::string::npos) << out;
        // Three references, each under the exclusive canonical form.
        std::smatch m;
        std::string rest = out;
        std::vector<std::string> uris;
        while (std::regex_search(rest, m, std::regex("<ds:Reference URI=\"#([^\"]+)\">"))) {
            // The match points into rest, so the identifier is copied out before rest is replaced
            // by what follows the match.
            uris.push_back(m[1]);
            rest = m.suffix();
        }
        // Fatal, because the checks below index the first three entries.
        ASSERT_EQ(uris.size(), 3u) << out;
        EXPECT_EQ(uris[0], "Body");
        // rfind with position 0 is a test for a prefix; what follows the prefix is left open.
        EXPECT_EQ(uris[1].rfind("Timestamp_", 0), 0u) << uris[1];
        EXPECT_EQ(uris[2].rfind("CertId_", 0), 0u) << uris[2];
        // 1700000000 is 2023-11-14T22:13:20Z, and 600 seconds later it is 22:23:20Z.
        EXPECT_NE(out.find("<wsu:Created>2023-11-14T22:13:20Z</wsu:Created>"
                           "<wsu:Expires>2023-11-14T22:23:20Z</wsu:Expires>"),
                  std::string::npos)
            << "a lifetime of 600 seconds\n"
            << out;
        EXPECT_NE(out.find("<wsse:Reference URI=\"#" + uris[2] + "\""), std::string::npos)
            << "the KeyInfo names the token\n"
            << out;
    }
}

TEST_F(SignedEnvelope, AChangeAfterSigningFailsVerification)
{
    const std::string rsa = make("rsa", kRsa);
    std::string out;
    ASSERT_EQ(sign_x509_envelope_text(kSoap11, strlen(kSoap11), rsa.c_str(), nullptr, -1, kAll, 1700000000, &out), 0);
    // The untouched text has to verify first, otherwise the failures below would prove nothing
    // about the changes.
    ASSERT_TRUE(verifies(out, "rsa")) << out;
    // Each case alters what one of the three references covers. The added attribute leaves the
    // certificate's text alone but changes the element's canonical form, and with it the digest.
    struct Case {
        const char *what;
        const char *from;
        const char *to;
    } cases[] = {
        {"the body's text", "a &lt;&amp;&gt; b", "a &lt;&amp;&gt; c"},
        {"the timestamp's expiry", "22:23:20Z", "23:23:20Z"},
        {"the token", "<wsse:BinarySecurityToken", "<wsse:BinarySecurityToken Extra=\"1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tampered = out;
        size_t at = tampered.find(c.from);
        // If the text were not found there would be nothing to replace: replace() throws for npos.
        ASSERT_NE(at, std::string::npos) << out;
        tampered.replace(at, strlen(c.from), c.to);
        EXPECT_FALSE(verifies(tampered, "rsa")) << tampered;
    }
    // Another key's certificate does not verify it either.
    make("other", kRsa);
    // The text is unchanged here; only the certificate differs, so the signature value itself must
    // fail.
    EXPECT_FALSE(verifies(out, "other"));
}

TEST_F(SignedEnvelope, MaterialThatCannotSignIsRefusedByItsCatalogNumber)
{
    const std::string plain = make("plain", kRsa);
    const std::string locked = make("locked", kRsa, "open sesame");
    const std::string ec = make("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    // Both halves come from the files that make("plain") left behind, so they have to be read
    // after that call.
    const std::string cert_only = read_file(dir.path() + "/plain.crt");
    const std::string key_only = read_file(dir.path() + "/plain.key");
    // The envelope cases use the usable plain key, so that 1642 can only come from the text. The
    // key cases use a good envelope for the same reason.
    struct Case {
        const char *what;
        const std::string *pem;
        const char *envelope;
        const char *password;
        int result;
    } cases[] = {
        {"a key with its password", &locked, kSoap11, "open sesame", 0},
        {"a key with a wrong password", &locked, kSoap11, "open sesame!", 1640},
        {"a key without its password", &locked, kSoap11, nullptr, 1640},
        {"a certificate without key", &cert_only, kSoap11, nullptr, 1648},
        {"a key without certificate", &key_only, kSoap11, nullptr, 1645},
        {"a key of another kind than RSA or DSA", &ec, kSoap11, nullptr, 1650},
        {"no envelope", &plain, "<x/>", nullptr, 1642},
        {"no XML", &plain, "not xml", nullptr, 1642},
        {"a document type", &plain, "<!DOCTYPE x []><x/>", nullptr, 1642},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // An absent password is passed as null with length -1, a present one with its real length.
        EXPECT_EQ(sign_x509_envelope_text(c.envelope, strlen(c.envelope), c.pem->c_str(), c.password,
                                          c.password ? (int)strlen(c.password) : -1, kAll, 1700000000, &out),
                  c.result);
        if (c.result == 0) {
            // The one case that expects 0 signs with the locked key, hence the fixed name.
            EXPECT_TRUE(verifies(out, "locked")) << out;
        }
    }
}

// Only a regular file is a key file: a directory or a FIFO (which would
// block the worker that opens it) is not.
TEST(KeyFiles, OnlyARegularFileIsTakenForAKeyFile)
{
    TempDir dir;
    const std::string file = dir.write("k.pem", "x");
    const std::string fifo = dir.path() + "/fifo.pem";
    // mkfifo only creates the entry. Opening a FIFO for reading blocks until a writer comes, so a
    // check that opened the path would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Three answers are told apart: 1 for a regular file, 0 when nothing is there, -1 when
    // something else is. A path below a regular file counts as nothing there.
    struct Case {
        const char *what;
        std::string path;
        int result;
    } cases[] = {
        {"a file", file, 1},
        {"no file", dir.path() + "/none.pem", 0},
        {"below something that is no directory", file + "/x.pem", 0},
        {"a directory", dir.path(), -1},
        {"a FIFO", fifo, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_regular_file(c.path.c_str()), c.result) << c.what;
    // A null path is answered like a missing file.
    EXPECT_EQ(is_regular_file(nullptr), 0);
}

} // namespace
