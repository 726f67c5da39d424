// The engine library's crypto and certificate calls against what the
// openssl program makes: digests and AES-256 against its known answers,
// RSA, DSA and JWS signatures it made, certificates and certification
// paths of throw-away CAs (good, expired, not yet valid, untrusted, signed
// by an issuer that only takes the CA's name), and the attribute values of
// distinguished names, from certificates and from text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ulog_reader.h"
#include "vnx_crypto.h"

namespace {

using vesk::test::TempDir;

// Reads in binary mode so that DER and signature bytes arrive unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes two digits at a time, so "0a10" becomes the bytes 10 and 16. An odd digit at the end is
// dropped, and text that is not hexadecimal makes stoi throw.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The pointer is a view into the string and is valid only while that string lives and is not
// changed.
const unsigned char *u(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The keys and certificates are made once for the whole suite and shared by its tests, which
// therefore must leave the files under c/ alone. The helpers reuse the fixed names data.bin and
// out.bin beside that directory, so each call overwrites the files of the one before; results are
// returned as strings read before that can happen.
class Crypto : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // The fixture script receives the directory to fill and the value of MAKE_TEST_CERTS. A
        // nonzero exit fails the suite's setup, since the tests that read its files would have
        // nothing to work on.
        const std::string cmd = std::string("sh ") + CRYPTO_FIXTURES + " " + dir_->path() + "/c " + MAKE_TEST_CERTS;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "cannot make the test keys and certificates";
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string at(const std::string &name) { return dir_->path() + "/c/" + name; }

    // The openssl program's output of ARGS (a shell command line), or "".
    static std::string openssl(const std::string &args)
    {
        const std::string out = dir_->path() + "/out.bin";
        const std::string cmd = "openssl " + args + " >" + out + " 2>/dev/null";
        // A failed command gives "", the same as a command without output, so callers that need a
        // result have to check for an empty string.
        if (std::system(cmd.c_str()) != 0)
            return "";
        return file_bytes(out);
    }
    // The signature the openssl program makes of DATA with KEY and digest MD.
    static std::string sign(const std::string &key, const char *md, const std::string &data)
    {
        const std::string in = dir_->write("data.bin", data);
        // RSA signatures come out as plain bytes, but DSA and EC ones as a DER structure, which
        // has to go through raw_of_der before it has the fixed-width form.
        return openssl(std::string("dgst -") + md + " -sign " + at(key) + " " + in);
    }
    // KEY's public key as DER bytes.
    static vnx_pubkey pubkey(const std::string &key)
    {
        // A vnx_pubkey here is just a pointer and a length, so the bytes must outlive the call.
        // They are kept until the program ends, and each string sits in its own allocation so that
        // growth of the vector does not move bytes an earlier key points to.
        static std::vector<std::unique_ptr<std::string>> kept;
        kept.push_back(std::make_unique<std::string>(openssl("pkey -in " + at(key) + " -pubout -outform DER")));
        return vnx_pubkey{reinterpret_cast<unsigned char *>(kept.back()->data()), (int32_t)kept.back()->size()};
    }
    // A DER (EC)DSA signature as r and s of HALF bytes each.
    static std::string raw_of_der(const std::string &der, size_t half)
    {
        // The parser advances the pointer it is given, so it gets a variable of its own. DSA and
        // ECDSA signatures are both a sequence of two integers, which is why the ECDSA reader
        // serves for either.
        const unsigned char *p = u(der);
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
        std::string raw(2 * half, '\0');
        if (!sig)
            return "";
        // DER drops leading zero bytes, so r may be shorter than its half. Padding on the left
        // restores the width: a 31-byte r becomes a zero byte and those 31, and s still starts at
        // offset 32. The two numbers belong to sig and are freed with it.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), (int)half);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + half, (int)half);
        ECDSA_SIG_free(sig);
        return raw;
    }
    // The first certificate of the PEM file NAME.
    static vnx_cert *cert(const std::string &name)
    {
        vnx_cert_list *l = _e_eng_list_create();
        vnx_cert *c = nullptr;
        if (_e_eng_x509_loadMultipleCertsFromPEM(at(name).c_str(), l) > 0) {
            // The list hands out its own pointer. Taking a further reference lets the certificate
            // outlive the list, and the caller then has to give it back with _e_eng_x509_release.
            // If nothing was loaded the result is null.
            c = _e_eng_list_get(l, 0);
            X509_up_ref(c);
        }
        _e_eng_list_free(l);
        return c;
    }

    static TempDir *dir_;
};
TempDir *Crypto::dir_ = nullptr;

TEST_F(Crypto, DigestsGiveTheKnownAnswers)
{
    // A thousand bytes are 15 full 64-byte blocks and 40 bytes more, so the digest has to carry
    // its state across blocks; the other inputs fit in one.
    const std::string thousand(1000, 'a');
    struct Case {
        int code;
        std::string data;
        const char *hex;
    } cases[] = {
        {VNX_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {VNX_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {VNX_DIGEST_MD5, thousand, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
        {VNX_DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {VNX_DIGEST_SHA1, "The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {VNX_DIGEST_SHA1, thousand, "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.hex);
        // One byte more than the longest digest, filled with 0xEE, so that a write past the end
        // shows. For MD5 byte 16 must still be 0xEE, for SHA-1 byte 20.
        unsigned char out[VNX_DIGEST_MAX + 1];
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(vnx_digest(nullptr, k.code, k.data.data(), k.data.size(), out), 0);
        const std::string want = unhex(k.hex);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), want.size()), want);
        EXPECT_EQ(out[want.size()], 0xEE) << "nothing past the digest's length is written";
    }
    unsigned char out[VNX_DIGEST_MAX];
    // Bad arguments give -1: a code that is not a digest, no place for the result, and a null
    // input that claims to have 3 bytes.
    EXPECT_EQ(vnx_digest(nullptr, 4, "abc", 3, out), -1) << "an unknown code";
    EXPECT_EQ(vnx_digest(nullptr, VNX_DIGEST_SHA1, "abc", 3, nullptr), -1);
    EXPECT_EQ(vnx_digest(nullptr, VNX_DIGEST_SHA1, nullptr, 3, out), -1);
}

// Input and output are 32 bytes each, with no padding block added. Two blocks are needed to see
// the chaining: the last plaintext consists of two equal blocks, yet the two halves of its
// ciphertext differ.
TEST_F(Crypto, Aes256OverTwoBlocksGivesTheKnownAnswers)
{
    struct Case {
        const char *key, *iv, *plain, *cipher;
    } cases[] = {
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f0e0d0c0b0a090807060504030201000",
         "3031323334353637383961626364656630313233343536373839414243444546",
         "7e87929fae07012c810d8c1dc5559c841bb9910b3ddbccd66a7112eda9d74a10"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f0e0d0c0b0a090807060504030201000",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "f1801e62e61a0b8937d26622c2a5141f39db54194ddb43f3c6572d14967208f7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cipher);
        const std::string key = unhex(k.key), iv = unhex(k.iv), plain = unhex(k.plain), cipher = unhex(k.cipher);
        unsigned char out[32];
        ASSERT_EQ(_e_cryp_AES256_encrypt(u(key), u(iv), u(plain), out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 32), cipher);
        // Source and destination are the same buffer, so decryption has to keep a ciphertext block
        // until the next one has been combined with it.
        ASSERT_EQ(_e_cryp_AES256_decrypt(u(key), u(iv), out, out), 0) << "in place";
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 32), plain);
    }
    unsigned char out[32];
    const std::string z(32, '\0');
    EXPECT_EQ(_e_cryp_AES256_encrypt(nullptr, u(z), u(z), out), -1);
    EXPECT_EQ(_e_cryp_AES256_decrypt(u(z), u(z), u(z), nullptr), -1);
}

// Three results are kept apart. A signature that does not fit the data, key or digest is INVALID,
// while a check that cannot be made at all, because of the digest code or the key, is ERROR.
TEST_F(Crypto, RsaSignaturesOfTheOpensslProgramVerify)
{
    const std::string data = "<SignedInfo>signed bytes</SignedInfo>";
    struct Case {
        int code;
        const char *md;
    } digests[] = {{VNX_DIGEST_MD5, "md5"}, {VNX_DIGEST_SHA1, "sha1"}};
    const vnx_pubkey key = pubkey("server.key");
    // This is an RSA key as well, so using it gives INVALID; a key of the wrong type gives ERROR
    // further down.
    const vnx_pubkey other = pubkey("rogue.key");
    for (const Case &k : digests) {
        SCOPED_TRACE(k.md);
        const std::string sig = sign("server.key", k.md, data);
        ASSERT_FALSE(sig.empty());
        // The first row is the control, and each of the others departs from it in one respect, so
        // a wrong result points at that respect. The digest row swaps MD5 and SHA-1 for the same
        // signature.
        struct Check {
            const char *what;
            std::string data, sig;
            const vnx_pubkey *key;
            int code, result;
        } checks[] = {
            {"as signed", data, sig, &key, k.code, VNX_SIG_VALID},
            {"one byte of the data changed", data.substr(0, 5) + "X" + data.substr(6), sig, &key, k.code,
             VNX_SIG_INVALID},
            {"a signature cut short", data, sig.substr(0, sig.size() - 1), &key, k.code, VNX_SIG_INVALID},
            {"another key", data, sig, &other, k.code, VNX_SIG_INVALID},
            {"the other digest", data, sig, &key, k.code == VNX_DIGEST_MD5 ? VNX_DIGEST_SHA1 : VNX_DIGEST_MD5,
             VNX_SIG_INVALID},
            {"an unknown digest code", data, sig, &key, 4, VNX_SIG_ERROR},
        };
        for (const Check &c : checks) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(_e_cryp_VerifySignatureRSA(c.code, c.data.data(), c.data.size(), u(c.sig), c.sig.size(), c.key),
                      c.result);
        }
    }
    // The signature is a good one for server.key, which leaves the key as the only reason for the
    // errors that follow.
    const std::string sig = sign("server.key", "sha1", data);
    const vnx_pubkey dsa = pubkey("dsa.key");
    EXPECT_EQ(_e_cryp_VerifySignatureRSA(VNX_DIGEST_SHA1, data.data(), data.size(), u(sig), sig.size(), &dsa),
              VNX_SIG_ERROR)
        << "a DSA key";
    // Four bytes that are no DER key. The cast is needed because the structure holds a pointer to
    // non-const bytes.
    const vnx_pubkey junk{reinterpret_cast<unsigned char *>(const_cast<char *>("junk")), 4};
    EXPECT_EQ(_e_cryp_VerifySignatureRSA(VNX_DIGEST_SHA1, data.data(), data.size(), u(sig), sig.size(), &junk),
              VNX_SIG_ERROR);
}

TEST_F(Crypto, DsaSignaturesVerifyInTheirXmlSignatureForm)
{
    const std::string data = "<SignedInfo>signed by DSA</SignedInfo>";
    const std::string der = sign("dsa.key", "sha1", data);
    ASSERT_FALSE(der.empty());
    // XML signatures carry r and s as two 20-byte numbers one after the other, 40 bytes in all,
    // without the DER wrapping that the openssl program makes.
    const std::string raw = raw_of_der(der, 20);
    ASSERT_EQ(raw.size(), 40u);
    const vnx_pubkey key = pubkey("dsa.key");
    const vnx_pubkey rsa = pubkey("server.key");
    // Flipping the lowest bit of the last byte changes s whatever its value was. The DER form
    // holds the right numbers in the wrong layout and counts as INVALID; a key of another type is
    // an ERROR, as with RSA.
    struct Case {
        const char *what;
        std::string data, sig;
        const vnx_pubkey *key;
        int result;
    } cases[] = {
        {"r and s as signed", data, raw, &key, VNX_SIG_VALID},
        {"the data changed", data + " ", raw, &key, VNX_SIG_INVALID},
        {"s changed", data, raw.substr(0, 39) + (char)(raw[39] ^ 1), &key, VNX_SIG_INVALID},
        {"the DER form", data, der, &key, VNX_SIG_INVALID},
        {"an RSA key", data, raw, &rsa, VNX_SIG_ERROR},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(_e_cryp_VerifySignatureDSA(k.data.data(), k.data.size(), u(k.sig), k.sig.size(), k.key), k.result);
    }
}

TEST_F(Crypto, JwsSignaturesGiveAVerdict)
{
    const std::string data = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9";
    // For EC codes half is the curve size rounded up to bytes: 521 bits need 66, since 65 bytes
    // hold just 520. A zero marks an RSA row, whose signature is used as it was made.
    struct Case {
        int code, type;
        const char *key, *md;
        size_t half; // EC: bytes of R and of S
    } cases[] = {
        {VNX_ZTPK_ES256, VNX_ZTPK_EC, "ecP-256.key", "sha256", 32},
        {VNX_ZTPK_ES384, VNX_ZTPK_EC, "ecP-384.key", "sha384", 48},
        {VNX_ZTPK_ES512, VNX_ZTPK_EC, "ecP-521.key", "sha512", 66},
        {VNX_ZTPK_RS256, VNX_ZTPK_RSA, "server.key", "sha256", 0},
        {VNX_ZTPK_RS384, VNX_ZTPK_RSA, "server.key", "sha384", 0},
        {VNX_ZTPK_RS512, VNX_ZTPK_RSA, "server.key", "sha512", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        std::string sig = sign(k.key, k.md, data);
        if (k.half)
            sig = raw_of_der(sig, k.half);
        ASSERT_FALSE(sig.empty());
        const vnx_pubkey pk = pubkey(k.key);
        vnx_ztpk_key key{};
        ASSERT_EQ(_e_ztpk_SetKeyInfo(&key, k.type, pk.data, pk.length), 0);
        // Two answers come back: the return value says whether the check could be made, and the
        // verdict says whether the signature is good. Starting at -1 shows that the call really
        // sets it.
        int verdict = -1;
        EXPECT_EQ(_e_ztpk_Verify(&key, k.code, data.data(), data.size(), u(sig), sig.size(), &verdict), 0);
        EXPECT_EQ(verdict, 1);
        const std::string other = data + "x";
        EXPECT_EQ(_e_ztpk_Verify(&key, k.code, other.data(), other.size(), u(sig), sig.size(), &verdict), 0);
        EXPECT_EQ(verdict, 0) << "other data";
        // A signature one byte short is still a completed check with verdict 0, not a failed call.
        EXPECT_EQ(_e_ztpk_Verify(&key, k.code, data.data(), data.size(), u(sig), sig.size() - 1, &verdict), 0);
        EXPECT_EQ(verdict, 0) << "a signature cut short";
        // After the release the structure holds no key, so the very call that succeeded above now
        // returns -1.
        _e_ztpk_Release(&key);
        EXPECT_EQ(_e_ztpk_Verify(&key, k.code, data.data(), data.size(), u(sig), sig.size(), &verdict), -1)
            << "no key";
    }
    // Keys that do not suit the code.
    const vnx_pubkey p256 = pubkey("ecP-256.key"), p384 = pubkey("ecP-384.key"), rsa = pubkey("server.key");
    // One structure serves for all the attempts: a refused key must leave it in a state in which
    // the P-384 key can still be set.
    vnx_ztpk_key key{};
    EXPECT_EQ(_e_ztpk_SetKeyInfo(&key, VNX_ZTPK_RSA, p256.data, p256.length), -1) << "an EC key as RSA";
    EXPECT_EQ(_e_ztpk_SetKeyInfo(&key, VNX_ZTPK_EC, rsa.data, rsa.length), -1) << "an RSA key as EC";
    EXPECT_EQ(_e_ztpk_SetKeyInfo(&key, 2, rsa.data, rsa.length), -1) << "an unknown key type";
    ASSERT_EQ(_e_ztpk_SetKeyInfo(&key, VNX_ZTPK_EC, p384.data, p384.length), 0);
    // Signed with SHA-256, the digest ES256 uses, so the curve is what makes the first check fail.
    // The halves are 48 bytes because the key is P-384.
    const std::string sig = raw_of_der(sign("ecP-384.key", "sha256", data), 48);
    int verdict = -1;
    EXPECT_EQ(_e_ztpk_Verify(&key, VNX_ZTPK_ES256, data.data(), data.size(), u(sig), sig.size(), &verdict), -1)
        << "ES256 on a P-384 key";
    EXPECT_EQ(_e_ztpk_Verify(&key, VNX_ZTPK_RS256, data.data(), data.size(), u(sig), sig.size(), &verdict), -1)
        << "an RSA code on an EC key";
    EXPECT_EQ(_e_ztpk_Verify(&key, 23, data.data(), data.size(), u(sig), sig.size(), &verdict), -1)
        << "an unknown code";
    _e_ztpk_Release(&key);
}

TEST_F(Crypto, PemTextAndFilesLoadIntoAList)
{
    const std::string server = file_bytes(at("server.pem")); // key, certificate, CA
    const std::string ca = file_bytes(at("ca.pem"));
    std::string broken = ca;
    // An asterisk is not a base64 character, so the block in the middle of the file can no longer
    // be decoded although its BEGIN and END lines are intact.
    broken[broken.size() / 2] = '*';
    // The source may be a path or the PEM text itself, and the same call takes both. Private keys
    // in it are passed over, and text without a certificate gives 0 rather than an error.
    struct Case {
        const char *what;
        std::string source;
        int result;
    } cases[] = {
        {"a file of a key and two certificates", at("server.pem"), 2},
        {"the same as text", server, 2},
        {"two texts one after the other", ca + server, 3},
        {"text without a certificate", "-----BEGIN NOTHING-----\n-----END NOTHING-----\n", 0},
        {"a file that is not there", at("missing.pem"), VNX_E_READ},
        {"a certificate block that does not parse", server + broken, VNX_E_PARSE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vnx_cert_list *l = _e_eng_list_create();
        // The list starts with one certificate so that both appending and leaving it alone can be
        // seen. The last row has two good certificates before the broken one, and the count must
        // still be 1: a load adds what the source holds or nothing.
        ASSERT_EQ(_e_eng_x509_loadMultipleCertsFromPEM(ca.c_str(), l), 1);
        EXPECT_EQ(_e_eng_x509_loadMultipleCertsFromPEM(k.source.c_str(), l), k.result);
        EXPECT_EQ(_e_eng_list_count(l), 1 + (k.result > 0 ? k.result : 0)) << "a failed load adds nothing";
        _e_eng_list_free(l);
    }
    EXPECT_EQ(_e_eng_x509_loadMultipleCertsFromPEM(nullptr, nullptr), VNX_E_ARGUMENT);

    // A directory: every .pem file, whatever else is there.
    TempDir dir;
    dir.write("chain.pem", server);
    dir.write("ca.txt", ca);
    dir.write("broken.pem", broken);
    dir.write("client.pem", file_bytes(at("client.crt")));
    vnx_cert_list *l = _e_eng_list_create();
    // chain.pem brings two certificates and client.pem one. ca.txt does not count because of its
    // ending, and broken.pem is passed over here without failing the whole directory, unlike when
    // it is loaded by itself.
    EXPECT_EQ(_e_eng_x509_loadCertPEMFilesInDir(dir.path().c_str(), l), 3);
    EXPECT_EQ(_e_eng_list_count(l), 3);
    EXPECT_EQ(_e_eng_x509_loadCertPEMFilesInDir((dir.path() + "/none").c_str(), l), VNX_E_READ);
    _e_eng_list_free(l);
}

TEST_F(Crypto, CertificatesParseCompareAndGiveTheirKeys)
{
    // The CA is loaded twice to get two separate objects, so equality has to come from the content
    // and not from the pointer.
    vnx_cert *ca = cert("ca.pem"), *again = cert("ca.pem"), *server = cert("server.crt");
    ASSERT_TRUE(ca && again && server);
    EXPECT_EQ(_e_eng_pkix_CertsEqual(ca, again), 1);
    EXPECT_EQ(_e_eng_pkix_CertsEqual(ca, server), 0);
    // A missing certificate equals nothing; the result is 0, not an error code.
    EXPECT_EQ(_e_eng_pkix_CertsEqual(ca, nullptr), 0);

    const std::string der = openssl("x509 -in " + at("ca.pem") + " -outform DER");
    vnx_cert *parsed = nullptr;
    ASSERT_EQ(_e_eng_x509_parse(u(der), (long)der.size(), &parsed), 0);
    EXPECT_EQ(_e_eng_pkix_CertsEqual(parsed, ca), 1);
    EXPECT_EQ(_e_eng_x509_derLength(parsed), (int32_t)der.size());
    _e_eng_x509_release(parsed);
    // A DER parser stops at the end of the certificate and would accept this, so the call must
    // also check that it used the whole input.
    const std::string trailing = der + "x";
    EXPECT_EQ(_e_eng_x509_parse(u(trailing), (long)trailing.size(), &parsed), -1);
    // The variable still held the certificate released above. A failed parse has to clear it, or a
    // caller could use or release it again.
    EXPECT_EQ(parsed, nullptr);
    EXPECT_EQ(_e_eng_x509_parse(u(der), (long)der.size() - 1, &parsed), -1) << "cut short";

    // The certificate's key checks what its private key signed.
    vnx_pubkey key;
    // The key is handed over as bytes the caller frees with _e_eng_pubkey_free, which also sets
    // the pointer to null. It has the same DER form that the openssl program writes for a public
    // key, so the two can be compared byte by byte.
    ASSERT_EQ(_e_eng_x509_publicKey(server, &key), 0);
    const vnx_pubkey from_key = pubkey("server.key");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key.data), (size_t)key.length),
              std::string(reinterpret_cast<char *>(from_key.data), (size_t)from_key.length));
    _e_eng_pubkey_free(&key);
    EXPECT_EQ(key.data, nullptr);
    for (vnx_cert *c : {ca, again, server})
        _e_eng_x509_release(c);
}

TEST_F(Crypto, CertificationPathsEndAtATrustedCertificateWithinTheirValidity)
{
    // These flags include the check of the validity times; the row with flags 0 shows that an
    // expired certificate passes without them.
    const uint32_t build = VNX_PKIX_BUILD_FLAGS;
    // The mode says what may end a path: 1 the certificate itself if it is listed, 2 any listed
    // certificate, 3 a listed root. So server.crt with itself as anchor passes in modes 1 and 2
    // but is untrusted in mode 3. The forged certificate names the right issuer, but its signature
    // was made with another key, and the name alone must not connect it to the CA. Modes 0 and 4
    // are refused as internal errors.
    struct Case {
        const char *what;
        const char *cert;
        std::vector<const char *> anchors;
        int mode;
        uint32_t flags;
        int result;
    } cases[] = {
        {"signed by the trusted root", "server.crt", {"ca.pem"}, 3, build, VNX_PKIX_OK},
        {"the same, any anchor", "server.crt", {"ca.pem"}, 2, build, VNX_PKIX_OK},
        {"the same, only itself trusted", "server.crt", {"ca.pem"}, 1, build, VNX_PKIX_UNTRUSTED},
        {"itself listed, only itself trusted", "server.crt", {"server.crt"}, 1, build, VNX_PKIX_OK},
        {"itself listed, any anchor", "server.crt", {"server.crt"}, 2, build, VNX_PKIX_OK},
        {"itself listed, roots only", "server.crt", {"server.crt"}, 3, build, VNX_PKIX_UNTRUSTED},
        {"the root among others", "client.crt", {"rogue.pem", "ca.pem"}, 3, build, VNX_PKIX_OK},
        {"expired", "expired.crt", {"ca.pem"}, 3, build, VNX_PKIX_TIME},
        {"expired, itself listed", "expired.crt", {"expired.crt"}, 1, build, VNX_PKIX_TIME},
        {"expired, times not checked", "expired.crt", {"ca.pem"}, 3, 0, VNX_PKIX_OK},
        {"not yet valid", "future.crt", {"ca.pem"}, 3, build, VNX_PKIX_TIME},
        {"of another CA", "roguec.crt", {"ca.pem"}, 3, build, VNX_PKIX_UNTRUSTED},
        {"of an issuer with the CA's name and another key", "forged.crt", {"ca.pem"}, 3, build,
         VNX_PKIX_UNTRUSTED},
        {"the same, any anchor", "forged.crt", {"ca.pem"}, 2, build, VNX_PKIX_UNTRUSTED},
        {"no anchor at all", "server.crt", {}, 3, build, VNX_PKIX_UNTRUSTED},
        {"an unknown anchor mode", "server.crt", {"ca.pem"}, 4, build, VNX_PKIX_INTERNAL},
        {"no anchor mode", "server.crt", {"ca.pem"}, 0, build, VNX_PKIX_INTERNAL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.cert) + ": " + k.what);
        vnx_cert_list *anchors = _e_eng_list_create();
        for (const char *a : k.anchors)
            ASSERT_GT(_e_eng_x509_loadMultipleCertsFromPEM(at(a).c_str(), anchors), 0);
        vnx_cert *c = cert(k.cert);
        ASSERT_NE(c, nullptr);
        const vnx_pkix_params p{k.mode, k.flags, anchors, 0};
        EXPECT_EQ(_e_eng_pkix_BuildCertPath(&p, c), k.result);
        // The comparison with the number of files works because each anchor file used in the table
        // holds exactly one certificate.
        EXPECT_EQ(_e_eng_list_count(anchors), (int)k.anchors.size()) << "the anchors stay as they were";
        _e_eng_x509_release(c);
        _e_eng_list_free(anchors);
    }
    vnx_cert *c = cert("server.crt");
    // No list at all is an internal error, whereas the empty list in the table means that nothing
    // is trusted.
    const vnx_pkix_params none{3, build, nullptr, 0};
    EXPECT_EQ(_e_eng_pkix_BuildCertPath(&none, c), VNX_PKIX_INTERNAL);
    _e_eng_x509_release(c);
}

// A self-signed certificate whose subject holds ENTRIES (type, bytes,
// string type) in this order.
struct Entry {
    const char *type;
    std::string value;
    int asn1 = V_ASN1_UTF8STRING; // as it is, past the usual length limits
};
// Returns a new certificate that the caller frees with X509_free. Its key is made for this one
// call and dropped afterwards.
X509 *certificate_of(const std::vector<Entry> &entries)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // This pointer leads into the certificate itself, so entries added to it become part of the
    // subject without being set again.
    X509_NAME *name = X509_get_subject_name(x);
    // Position -1 appends and set 0 opens a new name component, so the entries keep their order.
    // The length is passed explicitly, which lets a value contain a NUL byte.
    for (const Entry &e : entries)
        X509_NAME_add_entry_by_txt(name, e.type, e.asn1, u(e.value), (int)e.value.size(), -1, 0);
    // The issuer is a copy of the name, so it has to be set after the last entry was added.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    // Signing comes last because the signature covers the subject, the validity and the key set
    // before it.
    X509_sign(x, key, EVP_sha256());
    // The certificate holds its own reference to the key, so this one can go.
    EVP_PKEY_free(key);
    return x;
}

TEST(DistinguishedNames, ACertificatesSubjectFillsOneFieldPerAttributeType)
{
    const std::string long_cn(200, 'n');
    // 126 ASCII bytes then a two-byte character: cut before it.
    const std::string boundary = std::string(126, 'b') + "\xc3\xa9" + "z";
    // Two bytes per character, high byte first. The length 10 is needed because the literal
    // contains NUL bytes and would otherwise end at once.
    const std::string bmp_alice("\0a\0l\0i\0c\0e", 10);
    // A certificate lists its name from the general to the specific, so of two common names the
    // last one wins, here bob. A value with a NUL inside refuses the whole subject, since as a C
    // string it would read as plain "alice".
    struct Case {
        const char *what;
        std::vector<Entry> subject;
        int result;
        std::vector<std::pair<int, std::string>> fields; // the fields that are not empty
    } cases[] = {
        {"the usual attributes",
         {{"C", "DE"}, {"ST", "Hessen"}, {"L", "Darmstadt"}, {"O", "Acme"}, {"OU", "Sales"}, {"CN", "alice"},
          {"emailAddress", "alice@example.org", V_ASN1_IA5STRING}},
         0,
         {{VNX_DN_COUNTRY, "DE"}, {VNX_DN_STATE, "Hessen"}, {VNX_DN_LOCALITY, "Darmstadt"},
          {VNX_DN_ORGANIZATION, "Acme"}, {VNX_DN_COMMON_NAME, "alice"}, {VNX_DN_UNIT, "Sales"},
          {VNX_DN_EMAIL, "alice@example.org"}}},
        {"two common names: the more specific one", {{"CN", "users"}, {"CN", "bob"}}, 0,
         {{VNX_DN_COMMON_NAME, "bob"}}},
        {"types without a field are passed over", {{"DC", "org"}, {"UID", "carol"}, {"CN", "carol"}}, 0,
         {{VNX_DN_COMMON_NAME, "carol"}}},
        {"a long value is cut to 127 bytes", {{"CN", long_cn}}, 0, {{VNX_DN_COMMON_NAME, long_cn.substr(0, 127)}}},
        {"never inside a character", {{"CN", boundary}}, 0, {{VNX_DN_COMMON_NAME, boundary.substr(0, 126)}}},
        {"a BMPString as UTF-8", {{"CN", bmp_alice, V_ASN1_BMPSTRING}}, 0, {{VNX_DN_COMMON_NAME, "alice"}}},
        {"UTF-8 as it is", {{"CN", "J\xc3\xbcrgen"}}, 0, {{VNX_DN_COMMON_NAME, "J\xc3\xbcrgen"}}},
        {"a NUL inside a value", {{"CN", std::string("alice\0.evil", 11)}}, -1, {}},
        {"no subject at all", {}, 0, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        X509 *x = certificate_of(k.subject);
        ASSERT_NE(x, nullptr);
        vnx_subject s;
        // Filling the structure with x first means that a field which was merely left untouched
        // does not pass for an empty one.
        memset(&s, 'x', sizeof s);
        EXPECT_EQ(_e_eng_x509_subject(x, &s), k.result);
        // Goes through the full set of fields, so a value that landed in the wrong one is found
        // too. After a refusal the fields must be empty as well.
        for (int f = 0; f < VNX_DN_FIELDS; f++) {
            std::string want;
            for (const auto &p : k.fields)
                if (p.first == f)
                    want = p.second;
            EXPECT_EQ(std::string(s.field[f]), want) << "field " << f;
            // With at most 127 bytes of value, index 127 has to hold a NUL whatever the length.
            EXPECT_EQ(s.field[f][127], '\0');
        }
        X509_free(x);
    }
}

TEST(DistinguishedNames, NameTextsWithEscapesAreReadAndBadOnesRefused)
{
    // A name in text form starts with its most specific part, so of two common names the first one
    // wins, the reverse of the certificate case. "#" introduces DER in hexadecimal: 0c is a UTF-8
    // string, 05 its length, then the bytes of "alice"; with one byte missing it is refused.
    // Escaped bytes must form valid UTF-8, so a lone C3 and the overlong C0 AF fail. An equals
    // sign inside a value needs no escape, but a quote, a semicolon or an angle bracket does.
    struct Case {
        const char *text;
        int result;
        std::string cn, o, ou;
    } cases[] = {
        {"CN=alice,OU=Sales,O=Acme,C=DE", 0, "alice", "Acme", "Sales"},
        {"cn=alice, o=Acme", 0, "alice", "Acme", ""},
        {"CN = alice , O = Acme", 0, "alice", "Acme", ""},
        {"CN=Smith\\, John,O=Acme\\, Inc.", 0, "Smith, John", "Acme, Inc.", ""},
        {"CN=a\\+b\\=c\\;d\\<e\\>f\\\"g\\\\h\\#i", 0, "a+b=c;d<e>f\"g\\h#i", "", ""},
        {"CN=\\ lead and trail\\ ", 0, " lead and trail ", "", ""},
        {"CN=J\\C3\\BCrgen", 0, "J\xc3\xbcrgen", "", ""},
        {"CN=#0c05616c696365", 0, "alice", "", ""},
        {"CN=bob+UID=b42,O=Acme", 0, "bob", "Acme", ""},
        {"2.5.4.3=dave,2.5.4.10=Acme", 0, "dave", "Acme", ""},
        {"CN=first,CN=second", 0, "first", "", ""},
        {"DC=example,DC=org", 0, "", "", ""},
        {"CN=", 0, "", "", ""},
        {"", 0, "", "", ""},
        {"CN=a=b", 0, "a=b", "", ""},
        {"CN", -1, "", "", ""},
        {"=alice", -1, "", "", ""},
        {"CN=alice,", -1, "", "", ""},
        {"CN=alice,,O=Acme", -1, "", "", ""},
        {"CN=al\"ice", -1, "", "", ""},
        {"CN=alice;O=Acme", -1, "", "", ""},
        {"CN=a<b", -1, "", "", ""},
        {"CN=alice\\", -1, "", "", ""},
        {"CN=alice\\q", -1, "", "", ""},
        {"CN=alice\\4", -1, "", "", ""},
        {"CN=alice\\00evil", -1, "", "", ""},
        {"CN=\\C3", -1, "", "", ""},
        {"CN=\\C0\\AF", -1, "", "", ""},
        {"CN=#0c05616c6963", -1, "", "", ""},
        {"CN=#0c0", -1, "", "", ""},
        {"CN=#zz", -1, "", "", ""},
        {"C N=alice", -1, "", "", ""},
        {"1..2=x", -1, "", "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        vnx_subject s;
        // The fill also covers the refused texts: "CN=alice," fails at its end, after alice was
        // read, and must still leave the common name empty.
        memset(&s, 'x', sizeof s);
        EXPECT_EQ(_e_eng_dn_parse(k.text, &s), k.result);
        EXPECT_EQ(std::string(s.field[VNX_DN_COMMON_NAME]), k.cn);
        EXPECT_EQ(std::string(s.field[VNX_DN_ORGANIZATION]), k.o);
        EXPECT_EQ(std::string(s.field[VNX_DN_UNIT]), k.ou);
    }
    vnx_subject s;
    // A missing text or a missing result structure gives -1, while the empty text in the table is
    // a valid name without attributes.
    EXPECT_EQ(_e_eng_dn_parse(nullptr, &s), -1);
    EXPECT_EQ(_e_eng_dn_parse("CN=x", nullptr), -1);
}

TEST_F(Crypto, PrivateKeysLoadWithTheirTypeFromTextOrFile)
{
    const std::string locked = dir_->path() + "/locked.pem";
    // Makes a copy of the RSA key encrypted under a pass phrase. It goes beside the shared c/
    // directory, and if the command fails the three locked rows could not mean anything, so the
    // test stops.
    ASSERT_EQ(std::system(("openssl pkey -in " + at("server.key") + " -aes256 -passout pass:s3cret -out " + locked +
                           " 2>/dev/null")
                              .c_str()),
              0);
    // As with certificates, the source is a path or the PEM text. Where loading fails the expected
    // type is 0, so the type alone tells a caller whether there is a key.
    struct Case {
        const char *what;
        std::string source;
        const char *pass;
        int result, type;
    } cases[] = {
        {"an RSA key file", at("server.key"), nullptr, 0, VNX_KEY_RSA},
        {"the same as text", file_bytes(at("server.key")), nullptr, 0, VNX_KEY_RSA},
        {"a DSA key", at("dsa.key"), nullptr, 0, VNX_KEY_DSA},
        {"an EC key", at("ecP-256.key"), nullptr, 0, VNX_KEY_EC},
        {"a locked key with its pass phrase", locked, "s3cret", 0, VNX_KEY_RSA},
        {"a locked key with another one", locked, "wrong", -1, 0},
        {"a locked key without one", locked, nullptr, -1, 0},
        {"a file of certificates only", at("ca.pem"), nullptr, -1, 0},
        {"a file that is not there", at("missing.key"), nullptr, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Left uninitialised, so a failed load has to set the type to 0 and the pointer to null by
        // itself for the checks below to hold.
        vnx_pvk key;
        // The length of the pass phrase is passed beside it and is 0 when there is none.
        EXPECT_EQ(_e_eng_pvk_loadPrivateKeyFromPEM(k.source.c_str(), k.pass, k.pass ? (int)strlen(k.pass) : 0, &key),
                  k.result);
        EXPECT_EQ(key.type, k.type);
        EXPECT_EQ(key.data != nullptr, k.result == 0);
        if (k.result == 0) {
            EXPECT_GT(key.length, 0);
        }
        // Releasing is done after failed loads as well, so it has to accept a key without data,
        // and it leaves the pointer null.
        _e_eng_pvk_release(&key);
        EXPECT_EQ(key.data, nullptr);
    }
}

} // namespace
