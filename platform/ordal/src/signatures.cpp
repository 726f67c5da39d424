/*
 * signatures.cpp - digests, AES-256, RSA, DSA and JWS signature checks and
 * private keys (see vnx_crypto.h).  Every call leaves the crypto
 * library's error queue empty.
 */
#include "vnx_crypto.h"

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto_internal.h"

namespace {

// Null for a code it doesn't know, which the callers turn into an error.
const EVP_MD *digest_of(int code)
{
    switch (code) {
    case VNX_DIGEST_MD5: return EVP_md5();
    case VNX_DIGEST_SHA1: return EVP_sha1();
    default: return nullptr;
    }
}

// Runs AES-256 in CBC mode over exactly 32 bytes, that is two blocks, with a 32-byte KEY and a
// 16-byte IV. OUT is written only after the whole run succeeded.
int aes256(const unsigned char *key, const unsigned char *iv, const unsigned char *in, unsigned char *out,
           int encrypt)
{
    if (!key || !iv || !in || !out)
        return -1;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    unsigned char buf[32];
    int n = 0, tail = 0;
    // Padding has to be off: with it, encrypting 32 bytes would give 48 and overrun BUF.
    const bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, encrypt) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_CipherUpdate(c, buf, &n, in, 32) == 1 &&
                    EVP_CipherFinal_ex(c, buf + n, &tail) == 1 && n + tail == 32;
    EVP_CIPHER_CTX_free(c);
    // Going through BUF lets IN and OUT be the same memory. BUF holds plaintext after a
    // decryption, so it is wiped afterwards.
    if (ok)
        memcpy(out, buf, 32);
    OPENSSL_cleanse(buf, sizeof buf);
    ERR_clear_error();
    return ok ? 0 : -1;
}

// Decodes a DER SubjectPublicKeyInfo that must fill all LENGTH bytes. The caller owns the key and
// has to clear the error queue, which a failed decode leaves filled.
EVP_PKEY *pubkey_of(const unsigned char *bytes, long length)
{
    if (!bytes || length <= 0)
        return nullptr;
    const unsigned char *p = bytes;
    EVP_PKEY *k = d2i_PUBKEY(nullptr, &p, length);
    if (k && p != bytes + length) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return k;
}

// VNX_SIG_* of the DER signature SIG over DATA by KEY with MD.
int verify_der(EVP_PKEY *key, const EVP_MD *md, const void *data, size_t length, const unsigned char *sig,
               size_t siglen)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A null context or a failed set-up becomes -1, the same as a negative answer of the library.
    // That keeps "could not be checked" (VNX_SIG_ERROR) apart from 0, "checked and wrong"
    // (VNX_SIG_INVALID).
    int r = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1
                ? EVP_DigestVerify(ctx, sig, siglen, static_cast<const unsigned char *>(data), length)
                : -1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return r == 1 ? VNX_SIG_VALID : r == 0 ? VNX_SIG_INVALID : VNX_SIG_ERROR;
}

// The DER form of the raw signature R||S, each HALF bytes; empty when RAW
// has another length.
std::string der_of_raw(const unsigned char *raw, size_t n, size_t half, bool dsa)
{
    std::string der;
    if (half == 0 || n != 2 * half)
        return der;
    // Both halves are unsigned big-endian numbers. The DER encoder drops their leading zeros and
    // puts a zero byte before a set top bit, so its length varies while the raw form's doesn't.
    BIGNUM *r = BN_bin2bn(raw, (int)half, nullptr);
    BIGNUM *s = BN_bin2bn(raw + half, (int)half, nullptr);
    unsigned char *out = nullptr;
    int len = -1;
    if (dsa) {
        DSA_SIG *sig = DSA_SIG_new();
        if (sig && r && s && DSA_SIG_set0(sig, r, s) == 1) {
            // After a successful set0 the signature object owns both numbers. Clearing the
            // pointers keeps the BN_free calls at the end from freeing them a second time; after a
            // failure those calls do the freeing.
            r = s = nullptr;
            len = i2d_DSA_SIG(sig, &out);
        }
        DSA_SIG_free(sig);
    } else {
        ECDSA_SIG *sig = ECDSA_SIG_new();
        if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
            r = s = nullptr;
            len = i2d_ECDSA_SIG(sig, &out);
        }
        ECDSA_SIG_free(sig);
    }
    if (len > 0)
        der.assign(reinterpret_cast<char *>(out), (size_t)len);
    OPENSSL_free(out);
    BN_free(r);
    BN_free(s);
    return der;
}

// Ties a signature code to the key type it needs, its digest and, for EC, the key size it demands.
struct Jws {
    int code;
    int type;
    // The address of the getter is stored, and _e_ztpk_Verify calls it when the digest is needed.
    const EVP_MD *(*md)(void);
    int bits; // EC: the curve's size
};
// ES512 goes with a curve of 521 bits, the 512 being the digest's size. RSA rows have 0 bits,
// which isn't looked at.
const Jws kJws[] = {
    {VNX_ZTPK_ES256, VNX_ZTPK_EC, EVP_sha256, 256}, {VNX_ZTPK_RS256, VNX_ZTPK_RSA, EVP_sha256, 0},
    {VNX_ZTPK_ES384, VNX_ZTPK_EC, EVP_sha384, 384}, {VNX_ZTPK_RS384, VNX_ZTPK_RSA, EVP_sha384, 0},
    {VNX_ZTPK_ES512, VNX_ZTPK_EC, EVP_sha512, 521}, {VNX_ZTPK_RS512, VNX_ZTPK_RSA, EVP_sha512, 0},
};

} // namespace

// OUT needs room for the chosen digest: 16 bytes for MD5, 20 for SHA-1. Null DATA is accepted with
// length 0 and gives the digest of the empty input.
extern "C" int vnx_digest(vnx_ctx *, int code, const void *data, size_t length, unsigned char *out)
{
    const EVP_MD *md = digest_of(code);
    unsigned int n = 0;
    if (!md || !out || (!data && length))
        return -1;
    static const unsigned char none = 0;
    const int r = EVP_Digest(data ? data : &none, length, out, &n, md, nullptr) == 1 ? 0 : -1;
    ERR_clear_error();
    return r;
}

extern "C" int _e_cryp_AES256_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                      unsigned char *out)
{
    return aes256(key, iv, in, out, 1);
}

extern "C" int _e_cryp_AES256_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                      unsigned char *out)
{
    return aes256(key, iv, in, out, 0);
}

// Frees the DER buffer made by _e_eng_x509_publicKey, not the vnx_pubkey itself. Cleared fields
// make a second call harmless.
extern "C" void _e_eng_pubkey_free(vnx_pubkey *key)
{
    if (!key)
        return;
    OPENSSL_free(key->data);
    key->data = nullptr;
    key->length = 0;
}

// The bytes of KEY are decoded anew on each call. A key that doesn't decode or isn't RSA gives
// VNX_SIG_ERROR, not VNX_SIG_INVALID.
extern "C" int _e_cryp_VerifySignatureRSA(int code, const void *data, size_t length, const unsigned char *sig,
                                          size_t siglen, const vnx_pubkey *key)
{
    const EVP_MD *md = digest_of(code);
    if (!md || !sig || !key || (!data && length))
        return VNX_SIG_ERROR;
    EVP_PKEY *k = pubkey_of(key->data, key->length);
    int r = VNX_SIG_ERROR;
    if (k && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
        r = verify_der(k, md, data ? data : "", length, sig, siglen);
    EVP_PKEY_free(k);
    ERR_clear_error();
    return r;
}

// SIG is the raw pair R||S, each as long as the key's parameter q, and the digest is SHA-1. With a
// q of 160 bits each half has 20 bytes and SIG must have 40; another length is VNX_SIG_INVALID.
extern "C" int _e_cryp_VerifySignatureDSA(const void *data, size_t length, const unsigned char *sig, size_t siglen,
                                          const vnx_pubkey *key)
{
    if (!sig || !key || (!data && length))
        return VNX_SIG_ERROR;
    EVP_PKEY *k = pubkey_of(key->data, key->length);
    int r = VNX_SIG_ERROR;
    if (k && EVP_PKEY_get_base_id(k) == EVP_PKEY_DSA) {
        BIGNUM *q = nullptr;
        // The library allocates q because the pointer starts as null, so it is freed below.
        if (EVP_PKEY_get_bn_param(k, "q", &q) == 1) {
            const std::string der = der_of_raw(sig, siglen, (size_t)BN_num_bytes(q), true);
            r = der.empty() ? VNX_SIG_INVALID
                            : verify_der(k, EVP_sha1(), data ? data : "", length,
                                         reinterpret_cast<const unsigned char *>(der.data()), der.size());
        }
        BN_free(q);
    }
    EVP_PKEY_free(k);
    ERR_clear_error();
    return r;
}

// Replaces the key held by KEY. The old one is released first, so KEY must be zeroed before its
// first use, and after a failure it is empty. TYPE must agree with what BYTES really hold.
extern "C" int _e_ztpk_SetKeyInfo(vnx_ztpk_key *key, int type, const unsigned char *bytes, int32_t length)
{
    if (!key)
        return -1;
    _e_ztpk_Release(key);
    EVP_PKEY *k = pubkey_of(bytes, length);
    const int want = type == VNX_ZTPK_RSA ? EVP_PKEY_RSA : type == VNX_ZTPK_EC ? EVP_PKEY_EC : -1;
    ERR_clear_error();
    if (!k || EVP_PKEY_get_base_id(k) != want) {
        EVP_PKEY_free(k);
        return -1;
    }
    key->type = type;
    key->key = k;
    return 0;
}

// Returns 0 when the check was carried out, with the answer in VERDICT, and -1 when it couldn't
// be. A wrong signature is therefore 0 with verdict 0, and callers must look at both.
extern "C" int _e_ztpk_Verify(vnx_ztpk_key *key, int code, const void *data, size_t length,
                              const unsigned char *sig, size_t siglen, int *verdict)
{
    if (verdict)
        *verdict = 0;
    const Jws *alg = nullptr;
    for (const Jws &j : kJws)
        if (j.code == code)
            alg = &j;
    // The type test stops an RSA code from being used with an EC key and the other way round.
    if (!key || !key->key || !alg || alg->type != key->type || !verdict || !sig || (!data && length))
        return -1;
    EVP_PKEY *k = static_cast<EVP_PKEY *>(key->key);
    int r;
    if (alg->type == VNX_ZTPK_EC) {
        if (EVP_PKEY_get_bits(k) != alg->bits)
            return -1;
        // Rounds the curve's bits up to whole bytes: 256 gives 32, so SIG has 64 bytes, and 521
        // gives 66, so SIG has 132. RSA signatures need no such conversion.
        const std::string der = der_of_raw(sig, siglen, (size_t)(alg->bits + 7) / 8, false);
        r = der.empty() ? VNX_SIG_INVALID
                        : verify_der(k, alg->md(), data ? data : "", length,
                                     reinterpret_cast<const unsigned char *>(der.data()), der.size());
    } else {
        r = verify_der(k, alg->md(), data ? data : "", length, sig, siglen);
    }
    if (r == VNX_SIG_ERROR)
        return -1;
    *verdict = r == VNX_SIG_VALID ? 1 : 0;
    return 0;
}

// Frees the key and empties the structure, so it can be called again or filled anew by
// _e_ztpk_SetKeyInfo.
extern "C" void _e_ztpk_Release(vnx_ztpk_key *key)
{
    if (!key)
        return;
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key->key));
    key->key = nullptr;
    key->type = 0;
}

// SOURCE is PEM text or a file name, as vnx_pem_source decides. On success OUT owns the key until
// _e_eng_pvk_release. OUT is overwritten at the start, so a key it still holds must be released
// before.
extern "C" int _e_eng_pvk_loadPrivateKeyFromPEM(const char *source, const char *pass, int passlen, vnx_pvk *out)
{
    if (out)
        *out = vnx_pvk{0, nullptr, 0};
    if (!source || !out || passlen < 0)
        return -1;
    BIO *b = vnx_pem_source(source);
    // With a null PASS the callback answers -1, so an encrypted key fails to load instead of
    // making the library ask at the terminal.
    vnx_pass p{pass, pass ? passlen : 0};
    EVP_PKEY *k = b ? PEM_read_bio_PrivateKey(b, nullptr, vnx_give_pass, &p) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    if (!k)
        return -1;
    const int id = EVP_PKEY_get_base_id(k);
    out->type = id == EVP_PKEY_DSA ? VNX_KEY_DSA : id == EVP_PKEY_EC ? VNX_KEY_EC : id == EVP_PKEY_RSA ? VNX_KEY_RSA : 0;
    if (out->type == 0) {
        // No signing code takes another kind of key.
        EVP_PKEY_free(k);
        return -1;
    }
    out->data = k;
    // This is the library's size for the key's largest output, such as a signature, not the size
    // of what data points to.
    out->length = EVP_PKEY_get_size(k);
    return 0;
}

extern "C" void _e_eng_pvk_release(vnx_pvk *key)
{
    if (!key)
        return;
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key->data));
    *key = vnx_pvk{0, nullptr, 0};
}
