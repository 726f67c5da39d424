/*
 * vnxcntxt.h - the platform thread's contexts: the saved call contexts of
 * outstanding outbound calls, the platform client contexts (one per ring
 * slot, each a separate platform client registered in the client
 * registry), impersonation of HTTP users, platform authentication and the
 * domain's security data.
 *
 * Callers: start-up (tables, the gateway's own context, the domain
 * identity), the platform main loop (prepare, switch, release,
 * impersonation), the outbound dispatch and replies (call contexts), the
 * authentication plug-in and the console login (platform_authenticate, on
 * any thread), the TLS and signing code (get_domain_key).
 *
 * Locks: the call-context table and the client-context table belong to the
 * platform thread (or a holder of the platform lock) and have no lock.  The
 * domain-identity lock serialises reading the domain's security record;
 * the domain key is written once under its own lock.
 * platform_authenticate runs on any thread: for a logon it hands the work
 * to the platform thread through the ring and polls.
 */
#ifndef DROSK_VNXCNTXT_H
#define DROSK_VNXCNTXT_H

#include <stdint.h>

#include "scostore.h"
#include "vnx_bus.h"
#include "vnx_sec.h"

/* ---------------------------------------------------------------------
 * Saved call contexts
 * ------------------------------------------------------------------- */

enum { CALLCTX_STEP = 50, CALLCTX_MAX = 1000 };

typedef struct callctx_entry {
    int32_t request_id;          /* SCO Holder index; -1 when free */
    vnx_callinfo callinfo;
    unsigned char idpart[64];
    int32_t call_present;
    int32_t id_present;
    vnx_msg *reply;
    int32_t service_id;
    int16_t postop_pending;
    intptr_t secop[2];
    int16_t next;
} callctx_entry;

typedef struct callctx_table {
    callctx_entry *entries;
    int16_t free_head;
    int16_t used_head;
    int16_t capacity;
    int16_t in_use;
    int32_t platform_words[2];
} callctx_table;

int callctx_table_init(vnx_ctx *ctx);
int callctx_take_slot(vnx_ctx *ctx);
int callctx_save(vnx_ctx *ctx, int index, int request_id, vnx_msg *reply);
int callctx_find(vnx_ctx *ctx, int request_id, int *previous);
int callctx_restore(vnx_ctx *ctx, int index);
int callctx_release(vnx_ctx *ctx, int index, int previous);
int callctx_count(void);
int callctx_last(vnx_ctx *ctx);
void callctx_free_all(vnx_ctx *ctx);
/* The table, for checks of its lists (tests, management answers). */
const callctx_table *callctx_get_table(void);

/* ---------------------------------------------------------------------
 * Client contexts and the client registry
 * ------------------------------------------------------------------- */

enum { CLIENT_CTX_SLOTS = 1024 };

typedef struct client_ctx {
    int32_t previous_id;
    int32_t id;
    int32_t registry_index;
    vnx_reg_entry *reg;
    vnx_pctx *pctx;
    void *buf1;                  /* pool class 64 */
    void *buf2;                  /* pool class 65 */
    int64_t parked_at;           /* seconds: when it was parked (see below) */
    int32_t peer_family;         /* the client's address as logged on: */
    unsigned char peer[18];      /* family 0 none; else address and port */
} client_ctx;

int client_ctx_create(vnx_ctx *ctx, int slot);
void client_ctx_free(vnx_ctx *ctx, int slot);
int client_ctx_switch(int32_t id);
void client_ctx_save(vnx_ctx *ctx, int slot);
int client_ctx_prepare(vnx_ctx *ctx, int slot, SCO_Holder *holder);
int client_ctx_release(vnx_ctx *ctx, int slot, SCO_Holder *holder);
void client_ctx_free_buffers(vnx_ctx *ctx);
int client_logon(vnx_ctx *ctx, int slot, SCO_Holder *holder, int flags);
void client_logoff(vnx_ctx *ctx, int slot, SCO_Holder *holder);
long client_registry_entry_size(vnx_ctx *ctx);
void client_entry_reset(vnx_ctx *ctx, vnx_reg_entry *entry, int64_t time);
int client_entry_update(vnx_ctx *ctx, const vnx_reg_entry *record);
/* A context whose call ended is not logged off at once while the access
 * log is off: it stays logged on, parked, and the next call of the same
 * identity (the registry entry's user name and client address, the ones a
 * logon would write) takes it over under a new id of its own slot, without
 * a new logon.  At most CLIENT_CTX_PARKED are parked; the least recently
 * used go first, and none stays parked longer than CLIENT_CTX_PARK_SECONDS
 * (client_ctx_park_sweep).  With the access log on every call logs on and
 * off, so that each call has its own lines. */
enum { CLIENT_CTX_PARKED = 256, CLIENT_CTX_PARK_SECONDS = 5 };
/* Logs off the parked contexts older than CLIENT_CTX_PARK_SECONDS at NOW
 * (all of them with NOW 0); the number logged off. */
int client_ctx_park_sweep(vnx_ctx *ctx, int64_t now);
/* Contexts parked now. */
int client_ctx_parked(void);
/* The valid id of SLOT (-1 when it has no context), the current slot. */
int32_t client_ctx_id(int slot);
int client_ctx_current_slot(void);
/* Empties the table (start-up), and frees every context (teardown). */
void client_ctx_table_reset(void);
void client_ctx_free_all(vnx_ctx *ctx);

/* ---------------------------------------------------------------------
 * Impersonation, platform authentication, domain security
 * ------------------------------------------------------------------- */

/* The identity token of a request (SCO token, kind 2: an access-manager
 * token). */
typedef struct sco_token {
    char *data;
    int32_t length;
} sco_token;

/* Results of platform_authenticate besides 0 (accepted) and -1 (refused):
 * under security level 0 the platform knows no passwords at all, so
 * nothing could be checked.  A login that needs a password (the console's)
 * must take this as a refusal; an ordinary web-service call may go on, as
 * the platform itself enforces nothing at that level. */
enum { PLATFORM_AUTH_UNCHECKED = 1 };
/* Credential kinds of platform_authenticate. */
enum { CRED_APPKEY = 1, CRED_TOKEN = 2 };

/* 1 when the platform says who an access-manager token belongs to: user
 * security, token bits (0x4 or 0x8) in the domain's security word and the
 * board's token check; else 0. */
int platform_checks_tokens(void);
/* Names the user of SCO's access-manager token, where the platform says
 * who a token belongs to and SCO names nobody yet: 0 when SCO needs no
 * lookup or now names the token's user, -1 when nobody holds the token. */
int resolve_token_user(vnx_ctx *ctx, SCO *sco);
int impersonate_http_user(vnx_ctx *ctx, SCO *sco);
int client_ctx_set_security(vnx_ctx *ctx);
int apply_server_security(vnx_ctx *ctx);
int platform_authenticate(const char *app_password, const char *user, const char *data, long length, int *kind,
                          void **credential, long *credential_len);
/* The logon of USER by a password digest (DIGEST, the Base64 SHA-1 of the
 * decoded NONCE, CREATED and the password) at security level 2, with the
 * results of platform_authenticate; -1 at any other level. */
int platform_authenticate_digest(const char *user, const char *nonce, const char *created, const char *digest,
                                 int *kind, void **credential, long *credential_len);
/* The domain's 32-byte identity (a new heap block) or NULL; the identity
 * start-up read, kept for the application-password check. */
unsigned char *read_domain_identity(void);
int domain_identity_init(void);
void domain_identity_free(void);
const unsigned char *get_domain_key(void);
uint32_t security_level(void);
long user_rights(const char *user);

#endif /* DROSK_VNXCNTXT_H */
