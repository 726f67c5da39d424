/*
 * credentials.h - the credentials of a request and their authentication
 * through the active authentication plug-in.
 *
 * Callers: the REST authorisation step and the WS-Security policy step of
 * the request pipeline, on the worker that holds the request.
 */
#ifndef DROSK_CREDENTIALS_H
#define DROSK_CREDENTIALS_H

#include <stddef.h>
#include <stdint.h>

struct SCO_Holder;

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
} drosk_credential;

/* One password-text credential from the HTTP Basic user name and password
 * of the request's SOAP engine: 0 with *LIST (one entry), -1 on failure. */
int drosk_get_http_credentials(struct SCO_Holder *holder, drosk_credential **list);
/* 0 when the active authentication plug-in accepts every credential. */
int drosk_authenticate(struct SCO_Holder *holder, drosk_credential *list, int count);
/* Frees LIST (COUNT entries) and what each entry holds; NULL is fine. */
void drosk_free_credentials(drosk_credential *list, int count);

#endif /* DROSK_CREDENTIALS_H */
