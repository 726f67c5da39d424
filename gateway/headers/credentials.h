/*
 * credentials.h - the credentials of a request: those of its wsse:Security
 * header and of HTTP Basic, the check of the operation's security policy
 * against what the request offers, and their authentication through the
 * active authentication plug-in (P_AUTHEN), which records the platform
 * identity it returns in the request.
 *
 * Callers: the REST authorisation step and the WS-Security policy step of
 * the request pipeline, on the worker that holds the request.  Nothing
 * here is shared between requests; the plug-in registry is read-only while
 * workers run.
 */
#ifndef DROSK_CREDENTIALS_H
#define DROSK_CREDENTIALS_H

#include <stddef.h>
#include <stdint.h>

#include "credential.h"

struct SCO;
struct SCO_Holder;
struct soap;

/* The credential kinds and the credential record: credential.h. */

/* Found-flags: what the wsse:Security header offered. */
enum {
    CRED_FOUND_TEXT = 1,
    CRED_FOUND_DIGEST = 2,
    CRED_FOUND_X509 = 4,
    CRED_FOUND_SIGNED = 8,
    CRED_FOUND_SAML = 16
};

/* The platform identity an accepted password gave (identity_kind). */
enum { CRED_IDENTITY_NONE = 0, CRED_IDENTITY_APPKEY = 1, CRED_IDENTITY_TOKEN = 2 };

/* How far the clocks of a sender and the gateway may differ (seconds):
 * a timestamp is refused once expired by more than this, or created more
 * than this in the future; a username token's nonce is remembered for
 * twice this time, and a token created longer ago is refused. */
enum { kWssClockSkew = 300 };

/* The data of a password-digest credential: texts of the header record,
 * which outlives the credential. */
typedef struct drosk_digest_credential {
    const char *digest;   /* the Base64 text of wsse:Password */
    int32_t digest_length;
    const char *nonce;    /* the Base64 text of wsse:Nonce */
    int32_t nonce_length;
    const char *created;  /* the text of wsu:Created */
    int32_t created_length;
} drosk_digest_credential;

/* The data of a JWT credential. */
typedef struct drosk_jwt_credential {
    char *token;          /* the compact serialisation; base-library heap */
} drosk_jwt_credential;

/* One password-text credential from the HTTP Basic user name and password
 * of the request's SOAP engine: 0 with *LIST (one entry), -1 when the
 * request has none (or on no memory).  A platform without security checks
 * no passwords: there a request without them gets an empty credential, the
 * anonymous caller. */
int drosk_get_http_credentials(struct SCO_Holder *holder, drosk_credential **list);
/* The credentials of the request's first wsse:Security block: 0 with
 * *LIST, *COUNT and *FOUND (no list when the block offers nothing), -2
 * when the block cannot be used (an expired or future timestamp, a
 * replayed or stale username token, a signature that could cover other
 * content, a SAML assertion its sender does not confirm, of an issuer
 * outside the SAML key store or outside its validity time), -3 when a
 * username token contradicts the HTTP Basic credentials.  The list holds
 * a password text, a password digest (data: drosk_digest_credential), the
 * message's X.509 signature (data: wsse_signed_message, with the subject
 * of a verified assertion) and a SAML assertion (kind 4, data:
 * wsse_assertion) that is not entered with the signature, in this order.
 * An assertion names its subject only when the signature its issuer
 * enveloped in it verifies with a trusted identity provider's key. */
int drosk_get_wss_credentials(struct SCO_Holder *holder, drosk_credential **list, int *count, int *found);
/* 0 when FOUND satisfies the security policy of the request's operation;
 * the catalog number of the violation (1205 to 1210); -1 when the policy
 * cannot be checked. */
int drosk_check_security_policy(struct SCO_Holder *holder, int found);
/* 0 when the active authentication plug-in accepts every credential; an
 * accepted password's user name and platform identity go into the
 * request.  The first non-zero plug-in result, or -1. */
int drosk_authenticate(struct SCO_Holder *holder, drosk_credential *list, int count);
/* The platform user of an authenticated token credential C (kind 3 or 4)
 * goes into the request SCO: with SAML the subject of the assertion its
 * signature covers, else the user its certificate maps to (credmap.h).
 * 0, or -1 when it names no user the request's field holds whole. */
int drosk_map_token_user(struct SCO *sco, const drosk_credential *c, int saml);
/* Frees LIST (COUNT entries) and what each entry holds; NULL is fine. */
void drosk_free_credentials(drosk_credential *list, int count);

/* The body of an identity token as the platform logon returns it (after
 * its header), with its length in *BODY_LENGTH; NULL when there is none. */
const char *identity_token_body(const char *data, long length, long *body_length);

/* Drops the wsse:Security blocks from the engine's header record once the
 * security step has read them: they are the request's, never the reply's. */
void wsse_delete_security(struct soap *soap);

/* Puts a wsu:Timestamp created now and expiring LIFETIME seconds later
 * into a Security block of the context's header (the reply's): 0, or -1
 * on no memory. */
int wsse_add_reply_timestamp(struct soap *soap, int lifetime);

/* The texts of the wsu:Timestamp and wsse:BinarySecurityToken of the
 * context's first Security block, byte for byte as they are signed and
 * sent (attributes in a fixed order, no white space).  New text (malloc'd)
 * or NULL when the block has no such record or on no memory. */
char *wsse_timestamp_fragment(struct soap *soap);
char *wsse_bst_fragment(struct soap *soap);

#endif /* DROSK_CREDENTIALS_H */
