// Reading the XML signature of a received message.  The message is signed
// by zeep's X.509 signature (xmlsec), so the canonical forms here must be
// the ones another stack digests; then the signed message is changed the
// ways a signature-wrapping attack or a careless sender changes it, and
// each change is refused with its reason.
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client_runtime.h"
#include "headers/wsse_sig.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

using vesk::test::run_tool;
using vesk::test::TempDir;
using vesk::test::ToolResult;

// Each reference's canonical form has the digest the sender gave it.
void expect_digested_as_sent(const wsse_signed_message &m)
{
    // Hashes the canonical bytes again with SHA-1 and compares the raw result with r.digest, so
    // r.digest must hold the decoded 20 bytes and not their base64 text. On a mismatch the
    // canonical form is printed, as that is where a stray namespace or blank would show.
    for (const wsse_reference &r : m.references) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(r.canonical.data(), r.canonical.size(), digest, &n, EVP_sha1(), nullptr), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), n), r.digest) << r.canonical;
    }
}

// Makes one key, one certificate and one signed message for the whole suite, since key generation
// and the script runs are slow. The tests treat signed_ as read-only: each change is made on a
// copy, so one case cannot disturb the next.
class SignedMessage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        std::string openssl = vesk::test::find_program("openssl");
        std::string python = vesk::test::python_with("xmlsec");
        ASSERT_NE(openssl, "");
        ASSERT_NE(python, "") << "no python3 imports xmlsec: install python3-xmlsec";
        const std::string d = dir_->path();
        // The key is written without a passphrase (-nodes) because the signing scripts are given
        // just the file paths. Both files stay in the temporary directory, where the derived
        // fixture picks them up again.
        ToolResult r = run_tool(openssl,
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/k.pem", "-out",
                                 d + "/c.pem", "-subj", "/CN=alice", "-days", "2"},
                                {}, d);
        ASSERT_EQ(r.status, 0) << r.err;
        r = run_tool(python, {MAKE_SIGNED, d + "/k.pem", d + "/c.pem", "timestamp"}, {}, d);
        ASSERT_EQ(r.status, 0) << r.err;
        signed_ = r.out;
    }
    static void TearDownTestSuite()
    {
        // Deleting the object ends the suite's use of the directory. The pointer is cleared
        // because the derived fixture runs this same setup and teardown for its own suite, with a
        // new directory.
        delete dir_;
        dir_ = nullptr;
    }
    // The id of the Nth reference (0 the Body, 1 the Timestamp).
    static std::string ref_id(int n)
    {
        // The searched text is 16 characters long, so adding 16 puts the position on the first
        // character of the id, and the next search starts behind the match just found. For n = 1
        // the loop runs twice and ends on the second id. The message must hold at least n + 1 such
        // references.
        size_t at = 0;
        for (int i = 0; i <= n; i++)
            at = signed_.find("Reference URI=\"#", at) + 16;
        return signed_.substr(at, signed_.find('"', at) - at);
    }
    // Changes the first occurrence and no later one. A text that is not found is reported as a
    // failure, because the case would otherwise run on an unchanged message and prove nothing.
    // EXPECT is used since ASSERT cannot return from a function with a result.
    static std::string replaced(std::string text, const std::string &from, const std::string &to)
    {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    }
    static inline TempDir *dir_ = nullptr;
    static inline std::string signed_;
};

TEST_F(SignedMessage, WhatIsSignedIsReadInTheFormTheSenderDigested)
{
    wsse_signed_message m;
    ASSERT_EQ(wsse_read_signature(signed_.data(), signed_.size(), &m), 0);
    EXPECT_EQ(m.method, 7);
    EXPECT_FALSE(m.certificate.empty());
    // rfind with position 0 is a test for a prefix. SignedInfo is canonicalised on its own, so its
    // start tag must itself carry the default namespace, wherever in the message that was
    // declared.
    EXPECT_EQ(m.signed_info.rfind("<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">", 0), 0u);
    ASSERT_EQ(m.references.size(), 2u);
    expect_digested_as_sent(m);
}

TEST_F(SignedMessage, ASignatureThatCouldCoverOtherContentIsRefused)
{
    // The ids are read from the message, so the cases below do not depend on how the sender names
    // its elements.
    const std::string body = ref_id(0), ts = ref_id(1);
    const std::string ts_ref = "<Reference URI=\"#" + ts + "\">";
    const size_t ts_ref_at = signed_.find(ts_ref);
    const std::string ts_reference =
        signed_.substr(ts_ref_at, signed_.find("</Reference>", ts_ref_at) + 12 - ts_ref_at);
    // The captured Body moved into a header block, a new one in its place.
    const size_t b = signed_.find("<soap-env:Body"), e = signed_.find("</soap-env:Body>") + 16;
    // The moved Body keeps its id and its bytes, so its digest would still match; what has to be
    // refused is its place. The offsets b and e belong to signed_, so the erase comes before the
    // insertions that shift the text, and the Body is copied from signed_ itself.
    std::string moved = signed_;
    moved.erase(b, e - b);
    moved = replaced(moved, "</soap-env:Header>",
                     "<x:Wrapper xmlns:x=\"urn:x\">" + signed_.substr(b, e - b) + "</x:Wrapper></soap-env:Header>");
    moved = replaced(moved, "</soap-env:Envelope>",
                     "<soap-env:Body><m:op xmlns:m=\"urn:t\">evil</m:op></soap-env:Body></soap-env:Envelope>");
    // The KeyInfo naming a token this header does not hold.
    std::string key_elsewhere = signed_;
    // The search starts at the token reference because the signature's own references contain the
    // same URI text earlier on. Inserting after the # turns an id such as T into missing-T, which
    // no element bears.
    const size_t str = key_elsewhere.find("URI=\"#", key_elsewhere.find("<wsse:Reference"));
    key_elsewhere.replace(str, 6, "URI=\"#missing-");
    // The field at is the exact result expected, not just some nonzero value, so a case fails if
    // the message is refused by a different check than the one it is meant for.
    struct Case {
        const char *what;
        std::string message;
        int at;
    } cases[] = {
        {"the signed Body moved into a header, another Body in its place", moved, 284},
        {"the signed Body's id on a second element too",
         replaced(signed_, "</soap-env:Header>", "<x:Copy xmlns:x=\"urn:x\" xmlns:wsu=\"http://docs.oasis-open.org/"
                                                  "wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" wsu:Id=\"" +
                                                      body + "\"/></soap-env:Header>"),
         282},
        {"the Timestamp left out of the signature", replaced(signed_, ts_reference, ""), 286},
        {"two Bodies", replaced(signed_, "</soap-env:Envelope>", "<soap-env:Body/></soap-env:Envelope>"), 288},
        {"a document type declaration", "<!DOCTYPE x [<!ENTITY e \"x\">]>" + signed_, 288},
        {"only references outside the message",
         replaced(replaced(signed_, "URI=\"#" + body + "\"", "URI=\"http://elsewhere/a\""), "URI=\"#" + ts + "\"",
                  "URI=\"http://elsewhere/b\""),
         220},
        {"a digest other than SHA-1",
         replaced(signed_, "xmldsig#sha1", "xmlenc#sha256"), 240},
        {"two transforms",
         replaced(signed_, "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
                  "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                  "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"),
         260},
        {"a reference to an id that is nowhere", replaced(signed_, "URI=\"#" + body + "\"", "URI=\"#nowhere\""), 280},
        {"an HMAC signature", replaced(signed_, "xmldsig#rsa-sha1", "xmldsig#hmac-sha1"), 201},
        {"a key that is not the header's token", key_elsewhere, 205},
    };
    // The unchanged message gives 0 in the test above, so each code here comes from the one change
    // made. Where a text occurs in both references, as the digest algorithm does, the change
    // reaches just the first, and that is enough for refusal.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wsse_signed_message m;
        EXPECT_EQ(wsse_read_signature(c.message.data(), c.message.size(), &m), c.at);
    }
}

// A signature that covers its certificate token through the token
// reference of its KeyInfo (STR-Transform), built by hand by a sender of
// our own: the token's transformed form is what the sender digested, and
// a reference that leads outside the Security header, to something that
// is no token reference, or through another canonicalisation is refused.
class TokenReferenceSignature : public SignedMessage {
protected:
    // This hides the base function of the same name, so it has to call it: that call creates dir_
    // and the key files which the second script reads.
    static void SetUpTestSuite()
    {
        SignedMessage::SetUpTestSuite();
        const std::string d = dir_->path();
        ToolResult r =
            run_tool(vesk::test::python_with("cryptography"), {MAKE_STR_SIGNED, d + "/k.pem", d + "/c.pem"}, {}, d);
        ASSERT_EQ(r.status, 0) << r.err;
        str_signed_ = r.out;
    }
    static inline std::string str_signed_;
};

TEST_F(TokenReferenceSignature, TheTokenIsDigestedInItsTransformedForm)
{
    wsse_signed_message m;
    // The order of the references matters here: index 2 is the one that goes through the token
    // reference. Its canonical form is the token element itself, and the empty default namespace
    // at its start is part of the digested bytes, so dropping it would change the digest.
    ASSERT_EQ(wsse_read_signature(str_signed_.data(), str_signed_.size(), &m), 0);
    ASSERT_EQ(m.references.size(), 3u);
    expect_digested_as_sent(m);
    EXPECT_EQ(m.references[2].canonical.rfind("<wsse:BinarySecurityToken xmlns=\"\" xmlns:wsse=", 0), 0u)
        << m.references[2].canonical;
}

TEST_F(TokenReferenceSignature, OnlyATokenReferenceToATokenOfTheHeaderIsFollowed)
{
    // The text ends with the closing Security tag so that it can replace that tag and become the
    // header's last child. The blanks around X509-1 are deliberate: the first case expects 0, so
    // the identifier must be matched without them.
    const std::string second_str =
        "<wsse:SecurityTokenReference wsu:Id=\"STR-2\"><wsse:KeyIdentifier ValueType=\"urn:x\"> X509-1 "
        "</wsse:KeyIdentifier></wsse:SecurityTokenReference></wsse:Security>";
    // The enclosing element is part of the searched text so that the canonicalisation inside the
    // token transform is changed, and not another use of the same algorithm.
    const std::string params = "<wsse:TransformationParameters><ds:CanonicalizationMethod Algorithm=\""
                               "http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
    std::string outside = replaced(str_signed_, "</wsse:Security>", second_str);
    // The inner call points the signature at STR-2, then the identifier within STR-2 is changed
    // from the token's id to body-1.
    outside = replaced(replaced(outside, "URI=\"#STR-1\"", "URI=\"#STR-2\""), "> X509-1 <", ">body-1<");
    // The first case expects 0 although its new URI alters SignedInfo: wsse_read_signature
    // resolves and canonicalises what is referenced, and its result does not tell whether the
    // signature value matches.
    struct Case {
        const char *what;
        std::string message;
        int at;
    } cases[] = {
        {"a second reference naming the token by its identifier",
         replaced(replaced(str_signed_, "</wsse:Security>", second_str), "URI=\"#STR-1\"", "URI=\"#STR-2\""), 0},
        {"a token reference naming the Body", outside, 280},
        {"a transformed reference to what is no token reference",
         replaced(str_signed_, "URI=\"#STR-1\"", "URI=\"#TS-1\""), 280},
        {"a token reference whose first element names no token",
         replaced(replaced(str_signed_, "</wsse:Security>",
                           "<wsse:SecurityTokenReference wsu:Id=\"STR-2\"><wsse:Embedded/></wsse:SecurityTokenReference>"
                           "</wsse:Security>"),
                  "URI=\"#STR-1\"", "URI=\"#STR-2\""),
         280},
        {"a token id that occurs twice",
         replaced(str_signed_, "</wsse:Security>", "<x:Copy xmlns:x=\"urn:x\" wsu:Id=\"X509-1\"/></wsse:Security>"),
         282},
        {"the token canonicalised another way",
         replaced(str_signed_, params,
                  "<wsse:TransformationParameters><ds:CanonicalizationMethod Algorithm=\""
                  "http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"),
         260},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wsse_signed_message m;
        EXPECT_EQ(wsse_read_signature(c.message.data(), c.message.size(), &m), c.at);
    }
}

} // namespace
