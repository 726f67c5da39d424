/*
 * vnx_sec.h - security and monitoring of the platform stand-in's run time:
 * the domain's security level and parameters, the domain security record and
 * key, the application password, users and their rights, the security hooks
 * (authorization, audit, impersonation, message protection), the thread's
 * and the service context's security data, execution contexts and the
 * monitoring hooks.
 *
 * The hooks allow by default and record every call; an application
 * description that names a SECTEST file (or a test calling vnx_sec_test_rule)
 * makes them refuse.  Rules, one a line ('#' comments):
 *   authz   SERVICE USER CODE    the authorization pre-operation answers CODE
 *   authzpost SERVICE USER CODE  the same for the post-operation
 *   auditpre SERVICE             the audit pre-operation fails
 *   auditpost SERVICE            the audit post-operation fails
 *   impsize N                    impersonation blocks are padded to N bytes
 * SERVICE and USER may be "*".
 */
#ifndef VNX_SEC_H
#define VNX_SEC_H

#include <stddef.h>
#include <stdint.h>

#include "vnx_appdesc.h"
#include "vnx_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Domain parameters and security level
 * ------------------------------------------------------------------- */

/* The domain's parameters (from the application description), or NULL. */
const vnx_domain_params *vnx_domain_params_get(void);
/* 0, 1 or 2; -1 when the application cannot be read. */
int vnx_security_level(void);
/* The block time in seconds (scan unit x block-time count; 30 without an
 * application). */
int vnx_blocktime_seconds(void);
/* The machine entry of this machine (vnx_machine_name), or NULL. */
const vnx_machine_desc *vnx_machine_entry(void);
/* The logon service of security level 2. */
const char *vnx_logon_service(void);
/* The service the service-control tool never selects ("" when none). */
const char *vnx_noselect_service(void);
/* Whether SVC requires a signature and encryption.  0. */
int vnx_svc_security(const char *svc, int *sign, int *encrypt);

/* ---------------------------------------------------------------------
 * Domain security record, application password and domain key
 * ------------------------------------------------------------------- */

enum { VNX_SECREC_QUEUE_FIRST = 1 };  /* first flag bit of the record */

typedef struct vnx_domain_secrec {
    uint8_t identity[32];
    char key_salt[128];
    int32_t key_iterations;
    uint8_t key_part[40];
    uint32_t flags;
} vnx_domain_secrec;

typedef struct vnx_secrec_handle vnx_secrec_handle;
/* Opens, reads (the description as it is on disk now) and closes the
 * domain security record.  0 or -1 (VNX_TPEOS, VNX_TPEPROTO). */
int vnx_secrec_open(vnx_secrec_handle **h);
int vnx_secrec_read(vnx_secrec_handle *h, vnx_domain_secrec *out);
int vnx_secrec_close(vnx_secrec_handle *h);
/* 0 when PASSWORD (LEN bytes) is the application password whose hash is
 * IDENTITY, -1 otherwise. */
int vnx_apppw_check(const uint8_t identity[32], const char *password, long len);
/* Key derivation: prepare (0 or -1), then derive the 40-byte domain key
 * from the record's key part (0 or -1; -1 too when the record has no key). */
int vnx_key_prepare(void);
int vnx_key_derive(const vnx_domain_secrec *rec, uint8_t out[40]);

/* ---------------------------------------------------------------------
 * Users
 * ------------------------------------------------------------------- */

/* The user's rights word, or -1 when the user is unknown. */
long vnx_authz_lookup(const char *user);
/* The user id and group id of the user with APPKEY.  0 or -1. */
int vnx_client_ids(int32_t appkey, long *uid, long *gid);
/* The user's entry: from a per-process cache, or freshly from the user
 * file.  1 found, 0 not found, -1 failure. */
int vnx_user_entry_cached(const char *user, vnx_user *out);
int vnx_user_entry_load(const char *user, vnx_user *out);
/* The authorization and audit tokens of a user (at most 114 bytes each).
 * 0 or -1. */
enum { VNX_SECTOKEN_MAX = 114 };
int vnx_authz_data_build(const char *user, const vnx_user *entry, int32_t appkey, uint8_t area[114], long *len);
int vnx_audit_data_build(const char *user, const vnx_user *entry, int32_t appkey, uint8_t area[114], long *len);

/* ---------------------------------------------------------------------
 * Security state of the thread and of the service context
 * ------------------------------------------------------------------- */

typedef struct vnx_secblock {
    unsigned char *data;       /* malloc; grows, never shrinks */
    long len;
    long cap;
} vnx_secblock;

typedef struct vnx_secstate {
    int32_t appkey;            /* -1 when none */
    vnx_secblock block1;
    vnx_secblock block2;
    char *qbl32;               /* QBL32 security buffer (malloc), or NULL */
    long qbl32_used;
    vnx_secblock token;
} vnx_secstate;

/* The calling thread's security state (never NULL). */
vnx_secstate *vnx_secstate_get(void);
/* Grows BLOCK to hold N bytes.  0 or -1. */
int vnx_secblock_reserve(vnx_secblock *block, long n);
/* Thread security flags. */
enum { VNX_SECF_AUTHZ = 4, VNX_SECF_AUDIT = 8 };
uint32_t *vnx_sec_thread_flags(void);
/* Non-zero when the security hooks are off for this thread. */
int vnx_sec_hooks_off(void);
void vnx_sec_set_hooks_off(int off);
/* Non-zero when diagnostic LEVEL is on (VNX_DIAG at or above LEVEL). */
int vnx_diag_level_on(int level);

/* The monitoring hooks of the service context; each may be NULL. */
typedef struct vnx_monitor_hooks {
    int (*point)(const char *name, int holder, const char *svc, int64_t created);
    int (*request)(int err, int index, const char *svc, const char *data, long len, int flags);
    int (*reply)(int err, int index, const char *data, long len, int flags);
    int (*svc_start)(vnx_msg *msg, void *record, int zero, int index);
    int (*svc_end)(int outcome, int zero, const char *data, long len, int zero2, int index);
} vnx_monitor_hooks;
/* The statistics callback the periodic hook calls (the gateway's statistics
 * delta), and the periodic hook. */
typedef int (*vnx_stats_cb)(void *platform_arg, char **qbl32);
typedef int (*vnx_periodic_fn)(long now_seconds, vnx_stats_cb cb);

/* The server's service context (slot 45 of the platform's thread context;
 * one per process here). */
typedef struct vnx_svcctx {
    vnx_secstate sec;
    vnx_monitor_hooks *monitor;    /* NULL: no monitoring */
    vnx_periodic_fn periodic;      /* NULL: no periodic statistics */
} vnx_svcctx;
vnx_svcctx *vnx_service_ctx(void);

/* ---------------------------------------------------------------------
 * Security hooks
 * ------------------------------------------------------------------- */

enum {
    VNX_SEC_OK = 0,
    VNX_SEC_NOSESSION = -3003,
    VNX_SEC_TOOSMALL2 = -3005,
    VNX_SEC_TOOSMALL = -3015,
    VNX_SEC_PERM = -3017,
    VNX_SEC_REFUSED = -3018
};
/* Outcomes of the post-operations. */
enum { VNX_OUTCOME_OK = 1, VNX_OUTCOME_ERROR = 2, VNX_OUTCOME_PERM = 3, VNX_OUTCOME_REFUSED = 4 };

int _e_sec_authorize_preop(vnx_ctx *ctx, const void *block1, long len1, const char *object, char **data,
                           long *len, long flags);
int _e_sec_authorize_postop(vnx_ctx *ctx, const void *block1, long len1, const char *object, char **data,
                            long *len, int outcome);
int _e_sec_audit_preop(vnx_ctx *ctx, const void *block2, long len2, const char *object, const char *data,
                       long len, long flags);
int _e_sec_audit_postop(const void *token, long toklen, int reason, const char *object, const char *data,
                        long len, int mode);
/* The two security blocks of USER as the impersonating server presents
 * them.  0; VNX_SEC_TOOSMALL with the needed lengths in *OLEN1 and *OLEN2
 * when OUT1 or OUT2 is too small; VNX_SEC_PERM for an unknown user under
 * security level 2. */
int _e_sec_impersonate_user(vnx_ctx *ctx, const char *user, const void *sblock1, long slen1,
                            const void *sblock2, long slen2, void *out1, long *olen1, void *out2,
                            long *olen2, long flags);
int _e_sec_pkcs7_close(void *handle);

/* Message protection (never set by the platform unless a test asks). */
typedef struct vnx_pkcs7 {
    int32_t is_signed;
    int32_t is_encrypted;
    int32_t valid;
} vnx_pkcs7;
int vnx_pkcs7_present(const vnx_msg *msg);
int vnx_pkcs7_encrypted(const vnx_msg *msg);
/* 1 verified and signed, 0 no signature, -1 verification failed. */
int vnx_pkcs7_verify(const vnx_msg *msg, long flags);
/* Attaches an envelope to MSG (tests). 0 or -1. */
int vnx_pkcs7_attach(vnx_msg *msg, int is_signed, int is_encrypted, int valid);

/* What the hooks did, for tests. */
enum { VNX_SECREC_AUTHZ_PRE = 1, VNX_SECREC_AUTHZ_POST, VNX_SECREC_AUDIT_PRE, VNX_SECREC_AUDIT_POST,
       VNX_SECREC_IMPERSONATE };
typedef struct vnx_sec_record {
    int32_t kind;
    char object[128];
    char user[32];
    int32_t outcome;
    int32_t result;
} vnx_sec_record;
/* Copies the records kept so far (the last 1024); the number kept. */
int vnx_sec_records_get(vnx_sec_record *out, int max);
void vnx_sec_records_clear(void);
/* Adds one rule of the SECTEST form (0 or -1); drops the rules added so
 * (the SECTEST file's rules stay). */
int vnx_sec_test_rule(const char *line);
void vnx_sec_test_clear(void);

/* ---------------------------------------------------------------------
 * Execution contexts
 * ------------------------------------------------------------------- */

enum { VNX_ECID_FIELD = 30002901 };
typedef struct vnx_ecid {
    char text[256];
} vnx_ecid;
/* From the "ECID-Context" header's text (printable, 1..255 characters),
 * into text, from a context buffer.  0 or -1. */
int vnx_ecid_from_text(const char *text, vnx_ecid *out);
int vnx_ecid_to_text(const vnx_ecid *e, char *out, size_t size);
int vnx_ecid_from_ctxbuf(const char *qbl32, vnx_ecid *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_SEC_H */
