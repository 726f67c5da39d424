/*
 * crypto.cpp - PEM credentials into a PKCS#12 wallet, certificate checks
 * (see vnx_crypto.h).  Built on OpenSSL's objects, freed before return.
 */
#include "vnx_crypto.h"

#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "crypto_internal.h"

// Each stage runs only while step is still 0, so the first failure decides the returned code and
// every path reaches the one cleanup at the end. On failure *out stays NULL and *length 0.
extern "C" int vnx_wallet_from_pem(const char *key_path, const char *key_pass, const char *passphrase,
                                   const char *trusted, const char *cert_dir, const char *friendly,
                                   unsigned char **out, long *length, unsigned long *code)
{
    *out = nullptr;
    *length = 0;
    *code = 0;
    EVP_PKEY *key = nullptr;
    vnx_cert_list *list = _e_eng_list_create();
    STACK_OF(X509) *certs = list ? list->certs : nullptr;
    vnx_pass pass{key_pass, key_pass ? (int)strlen(key_pass) : 0};
    X509 *mine = nullptr;
    PKCS12 *p12 = nullptr;
    int step = 0;
    BIO *b = key_path ? BIO_new_file(key_path, "r") : nullptr;
    if (!b || !certs) {
        step = VNX_WALLET_KEY;
    } else if (!(key = PEM_read_bio_PrivateKey(b, nullptr, vnx_give_pass, &pass))) {
        step = VNX_WALLET_KEY;
    } else if (BIO_reset(b) != 0 || vnx_add_certs(b, certs) <= 0) {
        // BIO_reset on a file BIO returns 0 for success, unlike most BIOs. The rewind lets
        // certificates standing before the key be found too; a file without any certificate ends
        // here.
        step = VNX_WALLET_CERTS;
    } else {
        for (int i = 0; i < sk_X509_num(certs) && !mine; i++)
            if (X509_check_private_key(sk_X509_value(certs, i), key) == 1)
                mine = sk_X509_value(certs, i);
        // Certificates that do not fit the key leave mismatch errors in the queue. They are
        // dropped so that a later failure does not report them; with no match at all, *code stays
        // 0.
        ERR_clear_error();
        if (!mine)
            step = VNX_WALLET_NO_MATCH;
    }
    if (step == 0 && trusted && *trusted) {
        BIO *t = BIO_new_mem_buf(trusted, -1);
        if (!t || vnx_add_certs(t, certs) < 0)
            step = VNX_WALLET_TRUSTED;
        BIO_free(t);
    }
    if (step == 0 && cert_dir && *cert_dir)
        _e_eng_x509_loadCertPEMFilesInDir(cert_dir, list);
    // PKCS12_create takes the key's own certificate apart from the others, so it leaves the list
    // first, or it would be stored twice. The list then no longer owns it, hence the X509_free
    // below.
    if (step == 0) {
        (void)sk_X509_delete_ptr(certs, mine);
        p12 = PKCS12_create(passphrase ? passphrase : "", friendly, key, mine, certs, NID_aes_256_cbc,
                            NID_aes_256_cbc, 2048, 2048, 0);
        if (!p12)
            step = VNX_WALLET_CREATE;
        X509_free(mine);
    }
    if (step == 0) {
        // A NULL der makes i2d_PKCS12 allocate the buffer, which passes to the caller and goes
        // back through vnx_wallet_free.
        unsigned char *der = nullptr;
        int n = i2d_PKCS12(p12, &der);
        if (n <= 0) {
            step = VNX_WALLET_ENCODE;
        } else {
            *out = der;
            *length = n;
        }
    }
    // Must be read before the queue is emptied below.
    if (step != 0)
        *code = ERR_peek_last_error();
    ERR_clear_error();
    PKCS12_free(p12);
    _e_eng_list_free(list);
    EVP_PKEY_free(key);
    BIO_free(b);
    return step;
}

extern "C" void vnx_wallet_free(unsigned char *bytes)
{
    OPENSSL_free(bytes);
}

// Returns -1 when the bytes do not parse, -6 before the validity period, 1 after it and 0 within
// it; only the dates decide between the last three.
extern "C" int vnx_cert_check(const unsigned char *der, long length, char *subject, size_t subject_size,
                              int *key_bits)
{
    if (subject && subject_size)
        snprintf(subject, subject_size, "Unknown");
    if (key_bits)
        *key_bits = 0;
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char *p = der;
    X509 *c = der && length > 0 ? d2i_X509(nullptr, &p, length) : nullptr;
    if (!c) {
        ERR_clear_error();
        return -1;
    }
    if (subject && subject_size) {
        X509_NAME *n = X509_get_subject_name(c);
        if (n && X509_NAME_entry_count(n) > 0)
            X509_NAME_oneline(n, subject, (int)subject_size);
    }
    // The key is borrowed from the certificate and must not be freed here.
    if (key_bits) {
        EVP_PKEY *k = X509_get0_pubkey(c);
        *key_bits = k ? EVP_PKEY_get_bits(k) : 0;
    }
    int r = 0;
    if (X509_cmp_current_time(X509_get0_notBefore(c)) > 0)
        r = -6;
    else if (X509_cmp_current_time(X509_get0_notAfter(c)) < 0)
        r = 1;
    X509_free(c);
    ERR_clear_error();
    return r;
}
