/*
 * vnx_crypto.h - the engine library's certificate and wallet calls: PEM
 * credentials made into a PKCS#12 wallet, and the checks of a
 * certificate given as DER bytes.
 *
 * Stateless; every call may run on any thread.
 */
#ifndef VNX_CRYPTO_H
#define VNX_CRYPTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The steps of vnx_wallet_from_pem, as its negative results. */
enum {
    VNX_WALLET_KEY = -1,        /* the private key cannot be loaded (or there is none) */
    VNX_WALLET_CERTS = -2,      /* the certificates of the key file cannot be loaded */
    VNX_WALLET_NO_MATCH = -3,   /* no certificate matches the key */
    VNX_WALLET_TRUSTED = -4,    /* the trusted certificates cannot be loaded */
    VNX_WALLET_CREATE = -5,     /* the PKCS#12 object cannot be made */
    VNX_WALLET_ENCODE = -6
};

/* Makes a PKCS#12 wallet (friendly name FRIENDLY, key and certificates
 * protected with AES-256 under PASSPHRASE, 2048 iterations for the keys
 * and the MAC) from the PEM file KEY_PATH (private key, its certificate
 * and its chain), the PEM text TRUSTED (may be NULL) and every *.pem file
 * of the directory CERT_DIR (may be NULL).  0 with *OUT (free with
 * vnx_wallet_free) and *LENGTH, or a VNX_WALLET_* step with *CODE the
 * library's error code. */
int vnx_wallet_from_pem(const char *key_path, const char *passphrase, const char *trusted, const char *cert_dir,
                        const char *friendly, unsigned char **out, long *length, unsigned long *code);
void vnx_wallet_free(unsigned char *bytes);

/* The checks of a DER certificate: 0 valid now, -6 not yet valid, 1
 * expired, -1 not a certificate.  SUBJECT gets its subject name ("Unknown"
 * when it has none), *KEY_BITS its public key's size. */
int vnx_cert_check(const unsigned char *der, long length, char *subject, size_t subject_size, int *key_bits);

#ifdef __cplusplus
}
#endif

#endif /* VNX_CRYPTO_H */
