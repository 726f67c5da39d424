/*
 * vnx_appdesc.h - the application description of the platform stand-in: the
 * text file named by VNXCONFIG that describes one application (its
 * directories, machines, domain parameters, security, server groups and
 * servers), and the user file it names.
 *
 * Format (one directive a line; '#' starts a comment outside quotes; words
 * are separated by blanks; a word may hold double-quoted parts with C
 * escapes, so that key="a b" is one word):
 *
 *   APPDIR      /path                 application directory (required)
 *   RUNDIR      path                  board and queues (relative: under APPDIR);
 *                                     default APPDIR/run.
 *                                     Queue socket paths must stay below 108
 *                                     bytes, so keep this directory short.
 *   MASTER      name                  master machine (engine header)
 *   ADMIN_UID   number                application administrator
 *   MACHINE     name count            machine entry; name "*" matches any
 *   SCANUNIT    seconds               1..32767 (default 1)
 *   BLOCKTIME   count                 1..32767 (default 30); the call
 *                                     time-out is SCANUNIT x BLOCKTIME
 *   SECURITY    0|1|2                 or NONE, APP_PW, USER_AUTH
 *   SECURITY_WORD  number             the domain's security word
 *   KEYSTRENGTH number                1, 2, 3; negative = no TLS (default -1)
 *   MAXSERVERS / MAXSERVICES / MAXCLIENTS / QUEUE  number
 *   APPPW       hash                  level 1: hash of the application
 *                                     password (vnx_password_hash form)
 *   DOMAINKEY   salt=B64 iter=N part=B64   the domain key record (40-byte part)
 *   SECFLAGS    number                flags of the domain security record
 *   USERS       file                  user file in APPDIR (levels 1 and 2)
 *   LOGONSVC    name                  logon service of level 2 (default ..LOGON)
 *   SECTEST     file                  test denials of the security hooks
 *   NOSELECT    name                  service the service-control tool skips
 *   BOARDFLAGS  number                initial flags of the bulletin board
 *   APPOPTIONS / APPSECOPTIONS  number  the application settings' options
 *                                     and security options
 *   GROUP       name id               a server group
 *   SERVER      group id program [arg=A] [args="A B"] [env=N=V] [queue=N]
 *               [control=Y|N] [wait=SECONDS]
 *   SERVICE     name [sign=Y|N] [encrypt=Y|N] [load=N]
 *
 * User file: one user a line, "NAME hash=HASH appkey=N [rights=N] [uid=N]
 * [gid=N] [token=TEXT] [digest=B64]"; '#' lines and blank lines are skipped.
 *
 * Password hashes are "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in
 * Base64, 32 hash bytes).  A password digest (SHA-1 of nonce, creation
 * time and password) can only be checked against the password itself:
 * "digest=" keeps it, Base64-coded, for the users who sign in that way,
 * and is honoured only while the user file is readable by its owner alone
 * (vnx_user_digest_check).
 *
 * vnx_appdesc_get() reads VNXCONFIG once per process and keeps the result;
 * every other call here is stateless.  The loaded description is read-only
 * and may be read by any thread.
 */
#ifndef VNX_APPDESC_H
#define VNX_APPDESC_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VNX_PATH_MAX = 512, VNX_GROUPNAME_MAX = 31, VNX_PROG_MAX = 63 };
/* Unix-domain socket paths hold at most this many bytes (NUL excluded). */
enum { VNX_SOCKPATH_MAX = 107 };

enum { VNX_SECURITY_NONE = 0, VNX_SECURITY_APP_PW = 1, VNX_SECURITY_USER_AUTH = 2 };

typedef struct vnx_domain_params {
    int16_t scan_unit;        /* seconds */
    int16_t block_time;       /* scan units */
    int32_t security_level;   /* VNX_SECURITY_... */
    uint32_t security_word;
    int32_t key_strength;     /* 1, 2, 3; negative: no TLS */
    int32_t max_servers;
    int32_t max_services;
    int32_t max_clients;
    int32_t queue_max;        /* default request-queue capacity of a server */
    uint32_t board_flags;     /* initial bulletin-board flags */
    /* The application settings: options (0x80 keeps the gateway's session
     * cookies off) and security options (1: the access manager keeps the
     * users' sessions). */
    uint32_t app_options;
    uint32_t app_security_options;
} vnx_domain_params;

typedef struct vnx_machine_desc {
    char name[256];
    int16_t count;            /* must be non-zero for a server to start */
} vnx_machine_desc;

typedef struct vnx_group_desc {
    char name[VNX_GROUPNAME_MAX + 1];
    int32_t id;
} vnx_group_desc;

typedef struct vnx_server_desc {
    int32_t grpid;
    int32_t srvid;
    char program[VNX_PATH_MAX];
    int32_t argc;
    char **argv;              /* the application's own arguments */
    int32_t envc;
    char **envv;              /* "NAME=VALUE" */
    int32_t queue_max;        /* 0: the domain default */
    int32_t control;          /* service control allowed (default 1) */
    int32_t init_wait;        /* seconds the boot tool waits for init (default 60) */
} vnx_server_desc;

typedef struct vnx_service_desc {
    char name[128];
    int32_t sign;             /* requires a signature */
    int32_t encrypt;          /* requires encryption */
    int32_t load;             /* load of one call (default 50) */
} vnx_service_desc;

typedef struct vnx_domain_keyrec {
    char salt[128];           /* Base64 text; empty = no key */
    int32_t iterations;       /* 0 = no key */
    uint8_t part[40];         /* the 40-byte key part */
} vnx_domain_keyrec;

typedef struct vnx_appdesc {
    char path[VNX_PATH_MAX];  /* the file itself */
    char appdir[VNX_PATH_MAX];
    char rundir[VNX_PATH_MAX];
    char master[256];
    long admin_uid;           /* -1 when not given */
    vnx_domain_params params;
    int32_t nmachines;
    vnx_machine_desc *machines;
    int32_t ngroups;
    vnx_group_desc *groups;
    int32_t nservers;
    vnx_server_desc *servers;
    int32_t nservices;
    vnx_service_desc *services;
    char apppw[256];          /* hash text, or "" */
    vnx_domain_keyrec key;
    uint32_t secflags;
    char users[VNX_PATH_MAX]; /* full path of the user file, or "" */
    char logonsvc[128];
    char sectest[VNX_PATH_MAX];
    char noselect[128];
} vnx_appdesc;

/* Parses the description in TEXT (PATH is only recorded).  The result is
 * allocated; vnx_appdesc_free releases it.  NULL on an error, with a
 * message naming the line in ERR (ERRSIZE bytes). */
vnx_appdesc *vnx_appdesc_parse(const char *text, const char *path, char *err, size_t errsize);
/* Reads and parses the file PATH. */
vnx_appdesc *vnx_appdesc_load(const char *path, char *err, size_t errsize);
void vnx_appdesc_free(vnx_appdesc *desc);
/* The description named by VNXCONFIG, read at the first call; NULL when
 * VNXCONFIG is unset or the file does not parse (the reason goes to the user
 * log once).  Stays valid for the life of the process. */
const vnx_appdesc *vnx_appdesc_get(void);
/* The last load failure of vnx_appdesc_get ("" when none). */
const char *vnx_appdesc_error(void);

/* The server of (GRPID, SRVID), the group of GRPID or named NAME, the
 * service NAME, the machine entry of MACHINE (or "*"); NULL when absent. */
const vnx_server_desc *vnx_appdesc_server(const vnx_appdesc *d, int grpid, int srvid);
const vnx_group_desc *vnx_appdesc_group(const vnx_appdesc *d, int grpid);
const vnx_group_desc *vnx_appdesc_group_named(const vnx_appdesc *d, const char *name);
const vnx_service_desc *vnx_appdesc_service(const vnx_appdesc *d, const char *name);
const vnx_machine_desc *vnx_appdesc_machine(const vnx_appdesc *d, const char *machine);

/* The path of NAME under the run directory into OUT; -1 with a message in
 * ERR when it would not fit a Unix-domain socket address. */
int vnx_rundir_path(const vnx_appdesc *d, const char *name, char *out, size_t size, char *err,
                    size_t errsize);

/* ---------------------------------------------------------------------
 * Password hashes and users
 * ------------------------------------------------------------------- */

/* Hashes PASSWORD (LEN bytes; -1 = up to its NUL) with a fresh random salt
 * into OUT ("pbkdf2-sha256$..."); ITERATIONS 0 takes the default.  0 or -1. */
int vnx_password_hash(const char *password, long len, int iterations, char *out, size_t size);
/* 1 when PASSWORD matches HASH, 0 when not, -1 when HASH is malformed.
 * Compares in constant time. */
int vnx_password_check(const char *hash, const char *password, long len);
/* The 32 hash bytes of HASH, its salt and iterations.  0 or -1. */
int vnx_password_hash_parts(const char *hash, uint8_t out[32], uint8_t *salt, size_t *saltlen,
                            int *iterations);

typedef struct vnx_user {
    char name[32];
    char hash[256];
    int32_t appkey;
    uint32_t rights;
    long uid;
    long gid;
    char token[256];
    char digest[128];      /* the password digests are checked against */
    int32_t digest_length; /* its bytes; 0 when the user has none */
} vnx_user;

/* Looks NAME up in the user file PATH.  1 found, 0 not found, -1 when the
 * file cannot be read or the user's line is malformed. */
int vnx_user_lookup(const char *path, const char *name, vnx_user *out);
/* 1 when DIGEST (Base64) is the SHA-1 of the decoded NONCE (Base64),
 * CREATED and the password USER keeps for digests, 0 when not (or not
 * Base64, or the user keeps none), -1 when the user file PATH cannot be
 * read or is readable by anyone but its owner (its digest passwords are
 * then not used).  Compares in constant time. */
int vnx_user_digest_check(const char *path, const vnx_user *user, const char *nonce, const char *created,
                          const char *digest);
/* Looks a user up by its application key. */
int vnx_user_lookup_key(const char *path, int32_t appkey, vnx_user *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_APPDESC_H */
