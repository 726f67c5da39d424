/*
 * crypto_internal.h - what the engine library's crypto sources share:
 * reading PEM from text or a file, pass phrases handed to the crypto
 * library, and certificate lists.
 */
#ifndef VNX_CRYPTO_INTERNAL_H
#define VNX_CRYPTO_INTERNAL_H

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "vnx_crypto.h"

/* A BIO over SOURCE: the text itself when it holds "-----BEGIN", else
 * the file it names.  NULL when the file cannot be opened. */
BIO *vnx_pem_source(const char *source);

struct vnx_pass {
    const char *text;
    int length;
};
/* The crypto library's pass-phrase callback over a vnx_pass. */
int vnx_give_pass(char *buf, int size, int rwflag, void *u);

/* Appends every certificate of B to LIST: the count, or VNX_E_PARSE (LIST
 * may then hold some of them). */
int vnx_add_certs(BIO *b, STACK_OF(X509) *list);

struct vnx_cert_list {
    STACK_OF(X509) *certs;
};

#endif /* VNX_CRYPTO_INTERNAL_H */
