/*
 * credential.h - one credential a request offers, as the security layer
 * (gateway/headers) reads it from the request and hands it to the
 * authentication plug-in, and as the security policy step of the core's
 * pipeline looks it over.  An entry belongs to the worker holding the
 * request.
 */
#ifndef DROSK_CREDENTIAL_H
#define DROSK_CREDENTIAL_H

#include <stddef.h>
#include <stdint.h>

/* Credential kinds. */
enum {
    CRED_PASSWORD_TEXT = 1,
    CRED_PASSWORD_DIGEST = 2,
    CRED_X509 = 3,
    CRED_SAML = 4,
    CRED_JWT = 5
};

typedef struct drosk_credential {
    int32_t kind;
    char *user;          /* base-library heap */
    char *password;      /* base-library heap; counted bytes, NUL after them */
    size_t password_length;
    void *data;          /* kind-specific data */
    /* Filled by a password check that accepted the credential. */
    int32_t identity_kind;
    int32_t appkey;
    void *identity;      /* identity token (C heap), identity_length bytes */
    long identity_length;
} drosk_credential;

#endif /* DROSK_CREDENTIAL_H */
