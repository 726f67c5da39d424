/*
 * vnx_crypto.h - the engine library's crypto and certificate calls:
 * digests, AES-256, RSA, DSA and JWS signature checks, certificates and
 * certificate lists loaded from PEM, certification paths, the attribute
 * values of distinguished names, private keys, PEM credentials made into a
 * PKCS#12 wallet, and the checks of a certificate given as DER bytes.
 *
 * The certificate and key objects are the crypto library's own (X509,
 * EVP_PKEY), so that code signing with that library can take them as
 * they are.  Stateless; every call may run on any thread, and a list or a
 * key is used by one thread at a time unless only read.
 */
#ifndef VNX_CRYPTO_H
#define VNX_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vnx_ctx vnx_ctx;

/* ---------------------------------------------------------------------
 * Digests and ciphers
 * ------------------------------------------------------------------- */

/* Digest codes: 2 gives 16 bytes (MD5), 3 gives 20 bytes (SHA-1). */
enum { VNX_DIGEST_MD5 = 2, VNX_DIGEST_SHA1 = 3 };
enum { VNX_DIGEST_MAX = 20 };

/* OUT (room for the code's length) gets the digest of LENGTH bytes of
 * DATA.  0, -1 for an unknown code, a null argument or a failure.  CTX may
 * be NULL. */
int vnx_digest(vnx_ctx *ctx, int code, const void *data, size_t length, unsigned char *out);

/* AES-256 in CBC mode without padding over exactly 32 bytes (two blocks):
 * KEY 32 bytes, IV 16 bytes, IN and OUT 32 bytes each (they may be the
 * same).  0 or -1. */
int _e_cryp_AES256_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                           unsigned char *out);
int _e_cryp_AES256_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                           unsigned char *out);

/* ---------------------------------------------------------------------
 * Signatures
 * ------------------------------------------------------------------- */

/* A public key as bytes: its DER SubjectPublicKeyInfo. */
typedef struct vnx_pubkey {
    unsigned char *data;
    int32_t length;
} vnx_pubkey;
/* Frees the bytes of KEY (from _e_eng_x509_publicKey) and clears it. */
void _e_eng_pubkey_free(vnx_pubkey *key);

/* Results of the signature checks. */
enum { VNX_SIG_VALID = 0, VNX_SIG_INVALID = 1, VNX_SIG_ERROR = -1 };

/* The PKCS#1 v1.5 RSA signature SIG (SIGLEN bytes) over DATA with digest
 * CODE (2 or 3) by KEY: VNX_SIG_VALID, VNX_SIG_INVALID, or VNX_SIG_ERROR
 * for an unknown code, a key that is no RSA key, or a null argument. */
int _e_cryp_VerifySignatureRSA(int code, const void *data, size_t length, const unsigned char *sig, size_t siglen,
                               const vnx_pubkey *key);
/* The DSA-SHA1 signature SIG in its XML-Signature form (r and s, each of
 * the size of the key's subgroup order, one after the other) over DATA by
 * KEY: the same results. */
int _e_cryp_VerifySignatureDSA(const void *data, size_t length, const unsigned char *sig, size_t siglen,
                               const vnx_pubkey *key);

/* JWS signature checks: a key set up once, then checked against. */
enum { VNX_ZTPK_RSA = 1, VNX_ZTPK_EC = 3 };
enum {
    VNX_ZTPK_ES256 = 21,
    VNX_ZTPK_RS256 = 22,
    VNX_ZTPK_ES384 = 24,
    VNX_ZTPK_RS384 = 25,
    VNX_ZTPK_ES512 = 27,
    VNX_ZTPK_RS512 = 28
};
/* Zeroed before its first use; released with _e_ztpk_Release. */
typedef struct vnx_ztpk_key {
    int32_t type;
    void *key; /* EVP_PKEY */
} vnx_ztpk_key;
/* KEY gets the public key BYTES (a DER SubjectPublicKeyInfo of LENGTH
 * bytes) of TYPE.  0, -1 when the bytes are no key of that type. */
int _e_ztpk_SetKeyInfo(vnx_ztpk_key *key, int type, const unsigned char *bytes, int32_t length);
/* Checks the JWS signature SIG over DATA with signature CODE: 0 with
 * *VERDICT 1 (valid) or 0 (not valid); -1 for an unknown code, a code of
 * another key type or curve than KEY's, or no key.  ECDSA signatures are
 * R and S one after the other, as JWS has them. */
int _e_ztpk_Verify(vnx_ztpk_key *key, int code, const void *data, size_t length, const unsigned char *sig,
                   size_t siglen, int *verdict);
void _e_ztpk_Release(vnx_ztpk_key *key);

/* ---------------------------------------------------------------------
 * Certificates, lists and certification paths
 * ------------------------------------------------------------------- */

/* The crypto library's certificate object. */
typedef struct x509_st vnx_cert;
typedef struct vnx_cert_list vnx_cert_list;

/* Errors of the loaders (negative results). */
enum {
    VNX_E_ARGUMENT = -1,   /* a null argument */
    VNX_E_MEMORY = -2,
    VNX_E_READ = -3,       /* a file or directory that cannot be read */
    VNX_E_PARSE = -4       /* a certificate block that does not parse */
};

vnx_cert_list *_e_eng_list_create(void);
/* Frees LIST and its certificates (NULL is accepted). */
void _e_eng_list_free(vnx_cert_list *list);
int _e_eng_list_count(const vnx_cert_list *list);
/* The I-th certificate of LIST, owned by the list; NULL past its end. */
vnx_cert *_e_eng_list_get(const vnx_cert_list *list, int i);
/* Appends CERT to LIST, which takes a reference of its own.  0 or -1. */
int _e_eng_list_add(vnx_cert_list *list, vnx_cert *cert);

/* Appends every certificate of SOURCE - PEM text, or the path of a PEM
 * file when it holds no "-----BEGIN" - to LIST: how many (0 for none), or
 * a VNX_E_* error, in which case LIST is as it was. */
int _e_eng_x509_loadMultipleCertsFromPEM(const char *source, vnx_cert_list *list);
/* Appends the certificates of every file of DIR whose name ends in
 * ".pem": how many, or VNX_E_READ when DIR cannot be listed.  A file that
 * does not parse is passed over. */
int _e_eng_x509_loadCertPEMFilesInDir(const char *dir, vnx_cert_list *list);

/* DER LENGTH bytes into *OUT (release with _e_eng_x509_release): 0, or -1
 * when they are no certificate (or trail other bytes). */
int _e_eng_x509_parse(const unsigned char *der, long length, vnx_cert **out);
void _e_eng_x509_release(vnx_cert *cert);
/* The DER length of CERT, -1 for none. */
int32_t _e_eng_x509_derLength(const vnx_cert *cert);
/* OUT gets CERT's public key bytes.  0 or -1. */
int _e_eng_x509_publicKey(const vnx_cert *cert, vnx_pubkey *out);
/* 1 when A and B are the same certificate, else 0. */
int _e_eng_pkix_CertsEqual(const vnx_cert *a, const vnx_cert *b);

/* Parameters of a certification path.  ANCHOR_MODE: 3 the path must end
 * at a self-signed certificate of ANCHORS (the others may serve as
 * intermediates), 2 at any certificate of ANCHORS, 1 the certificate
 * itself must be one of ANCHORS.  FLAGS: VNX_PKIX_CHECK_TIME checks the
 * validity of every certificate of the path at the current time; the
 * other bits are kept for the caller. */
typedef struct vnx_pkix_params {
    int32_t anchor_mode;
    uint32_t flags;
    vnx_cert_list *anchors;
    int32_t reserved;
} vnx_pkix_params;
enum { VNX_PKIX_CHECK_TIME = 0x4 };
enum { VNX_PKIX_IDLE_FLAGS = 4, VNX_PKIX_BUILD_FLAGS = 27916 };
/* Results of _e_eng_pkix_BuildCertPath. */
enum {
    VNX_PKIX_OK = 0,
    VNX_PKIX_UNTRUSTED = 1,   /* no path to an anchor: unknown or wrong issuer, a bad signature */
    VNX_PKIX_TIME = 2,        /* a certificate of the path is expired or not yet valid */
    VNX_PKIX_INTERNAL = 7     /* memory, or parameters that make no sense */
};
int _e_eng_pkix_BuildCertPath(const vnx_pkix_params *params, const vnx_cert *cert);

/* ---------------------------------------------------------------------
 * Distinguished names
 * ------------------------------------------------------------------- */

/* The attribute values of a name, one field per attribute type, each
 * NUL-padded and cut to 127 bytes (never inside a UTF-8 character).  The
 * most specific value of a type counts: the last one of a certificate's
 * subject, the first one of a name's text.  Other types are passed over. */
enum {
    VNX_DN_COUNTRY = 0,       /* C */
    VNX_DN_STATE = 1,         /* ST */
    VNX_DN_LOCALITY = 2,      /* L */
    VNX_DN_ORGANIZATION = 3,  /* O */
    VNX_DN_COMMON_NAME = 4,   /* CN: the user name of a mapped certificate */
    VNX_DN_UNIT = 5,          /* OU */
    VNX_DN_EMAIL = 6,         /* emailAddress */
    VNX_DN_FIELDS = 7
};
typedef struct vnx_subject {
    char field[VNX_DN_FIELDS][128];
} vnx_subject;
/* OUT (cleared first) gets the attribute values of CERT's subject as
 * UTF-8.  0, or -1 when a value cannot be converted or holds a NUL. */
int _e_eng_x509_subject(const vnx_cert *cert, vnx_subject *out);
/* OUT (cleared first) gets the attribute values of the name TEXT in its
 * string form: attribute type and value pairs, "," between the parts of
 * the name and "+" within one part; a type is a keyword or a dotted
 * number, a value is "#" and the hexadecimal BER encoding of the value, or
 * a string where "\" escapes one of  ,+";<>=#\ and a space, or gives a
 * byte as two hexadecimal digits.  Blanks around the separators and "="
 * are passed over.  0, or -1 for text that is no name (an unescaped
 * special character, a part without "=", a bad escape, an empty part, a
 * value that is no UTF-8 or holds a NUL). */
int _e_eng_dn_parse(const char *text, vnx_subject *out);

/* ---------------------------------------------------------------------
 * Private keys
 * ------------------------------------------------------------------- */

enum { VNX_KEY_RSA = 1, VNX_KEY_EC = 3, VNX_KEY_DSA = 11 };
typedef struct vnx_pvk {
    int32_t type;     /* VNX_KEY_* */
    void *data;       /* EVP_PKEY */
    int32_t length;   /* its size in bytes: the longest signature it makes */
} vnx_pvk;
/* The private key of SOURCE (PEM text, or the path of a PEM file),
 * unlocked with PASS (PASSLEN bytes; a key without a pass phrase needs
 * none), into *OUT (release with _e_eng_pvk_release): 0, or -1 when none
 * can be loaded. */
int _e_eng_pvk_loadPrivateKeyFromPEM(const char *source, const char *pass, int passlen, vnx_pvk *out);
void _e_eng_pvk_release(vnx_pvk *key);

/* ---------------------------------------------------------------------
 * Wallets
 * ------------------------------------------------------------------- */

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
 * and the MAC) from the PEM file KEY_PATH (private key, unlocked with
 * KEY_PASS when it has a pass phrase, its certificate and its chain), the
 * PEM text TRUSTED (may be NULL) and every *.pem file of the directory
 * CERT_DIR (may be NULL).  0 with *OUT (free with vnx_wallet_free) and
 * *LENGTH, or a VNX_WALLET_* step with *CODE the library's error code. */
int vnx_wallet_from_pem(const char *key_path, const char *key_pass, const char *passphrase, const char *trusted,
                        const char *cert_dir, const char *friendly, unsigned char **out, long *length,
                        unsigned long *code);
void vnx_wallet_free(unsigned char *bytes);

/* The checks of a DER certificate: 0 valid now, -6 not yet valid, 1
 * expired, -1 not a certificate.  SUBJECT gets its subject name ("Unknown"
 * when it has none), *KEY_BITS its public key's size. */
int vnx_cert_check(const unsigned char *der, long length, char *subject, size_t subject_size, int *key_bits);

#ifdef __cplusplus
}
#endif

#endif /* VNX_CRYPTO_H */
