/*
 * corbel.h - the TLS library of the platform stand-in, as its callers see
 * it: the operation table its entry point fills, the callback record
 * through which it reaches the caller (memory, clock, socket I/O, trace),
 * and the records and codes of its operations.
 *
 * The library opens no socket of its own: every byte it reads or writes
 * goes through the caller's receive and send callbacks with the socket
 * reference given at session creation.  Slots not listed are empty.
 *
 * Locks: an environment may serve sessions of several threads at once;
 * its settings are copied into a session when the session is made.  A
 * session is used by one thread at a time.
 */
#ifndef VESK_CORBEL_H
#define VESK_CORBEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the operations. */
enum {
    CORBEL_OK = 0,
    CORBEL_WANT_IO = 28861,         /* more data needed / would block */
    CORBEL_HANDSHAKE_DUE = 29031,   /* a handshake step is due first */
    CORBEL_WRITE_AGAIN = 29052,
    CORBEL_NO_WALLET = 28759,       /* the wallet cannot be opened */
    CORBEL_CLOSED = 28862,          /* the peer ended the session */
    CORBEL_FAILED = 28863,          /* the session failed (protocol, certificate) */
    CORBEL_BAD_ARGUMENT = 28864,
    CORBEL_NO_MEMORY = 28865,
    CORBEL_BAD_WALLET = 28866,      /* a wallet that does not open with the password */
    CORBEL_BAD_VERSION = 28867,
    CORBEL_NO_CIPHER = 28868
};

/* The way a session that said CORBEL_WANT_IO waits for its socket. */
enum { CORBEL_WAITS_READ = 1, CORBEL_WAITS_WRITE = 2 };

/* Results of the receive and send callbacks. */
enum {
    CORBEL_IO_DONE = 0,
    CORBEL_IO_WOULDBLOCK = -6993,   /* count reported */
    CORBEL_IO_ERROR = -6992,
    CORBEL_IO_CLOSED = -6980,
    CORBEL_MEM_FAILED = -7000
};

/* Protocol version codes of set protocol. */
enum {
    CORBEL_TLS12 = 10,
    CORBEL_TLS12_11 = 15,
    CORBEL_TLS11 = 9,
    CORBEL_TLS10 = 769,
    CORBEL_TLS13 = 13,
    CORBEL_TLS13_12 = 14
};
enum { CORBEL_MODE_SERVER = 1, CORBEL_MODE_CLIENT = 2 };
/* Identity record flags: 96 asks the peer for its certificate and
 * verifies it. */
enum { CORBEL_ID_PLAIN = 32, CORBEL_ID_VERIFY = 96 };

typedef struct tls_buffer {
    uint32_t length;
    void *data;
} tls_buffer;

typedef struct tls_protocol {
    int32_t mode;
    int32_t version;
} tls_protocol;

typedef struct tls_identity_record {
    uint16_t flags;
    void *identity;
} tls_identity_record;

/* 192 bytes, zeroed by the caller; the session is its first word. */
typedef struct tls_step_record {
    void *session;
    unsigned char rest[192 - sizeof(void *)];
} tls_step_record;

typedef struct tls_cert_entry {
    const unsigned char *der;
    uint32_t length;
    struct tls_cert_entry *next;
} tls_cert_entry;

/* The callback record: words by number, unlisted words zero. */
enum {
    CORBEL_CB_CALLOC = 0,
    CORBEL_CB_FREE = 1,
    CORBEL_CB_REALLOC = 2,
    CORBEL_CB_TIME = 4,
    CORBEL_CB_RECV = 8,
    CORBEL_CB_SEND = 9,
    CORBEL_CB_NOOP = 15,
    CORBEL_CB_TRACE_LEVEL_REF = 27,
    CORBEL_CB_TRACE_LEVEL = 32,
    CORBEL_CB_TRACE_SINK = 33,
    CORBEL_CB_WORDS = 40
};
typedef struct tls_callbacks {
    intptr_t word[CORBEL_CB_WORDS];
} tls_callbacks;

typedef int (*tls_mem_calloc_fn)(tls_buffer *desc);
typedef int (*tls_mem_free_fn)(tls_buffer *desc);
typedef int (*tls_mem_realloc_fn)(tls_buffer *desc, uint32_t length);
typedef int (*tls_time_fn)(int64_t *seconds);
typedef int (*tls_io_fn)(tls_buffer *desc, uint32_t *count, int *socket_ref);
typedef int (*tls_noop_fn)(void);
typedef void (*tls_trace_fn)(void *context, const char *prefix, int unused, const char *format, ...);

/* The operations, by slot. */
enum {
    CORBEL_SLOT_CREATE_ENV = 0,
    CORBEL_SLOT_REGISTER_CALLBACKS = 1,
    CORBEL_SLOT_OPEN_WALLET = 7,
    CORBEL_SLOT_WALLET_IDENTITY = 8,
    CORBEL_SLOT_PREPARE_CERTS = 13,
    CORBEL_SLOT_SET_IDENTITY = 17,
    CORBEL_SLOT_HANDSHAKE = 21,
    CORBEL_SLOT_CLOSE_SESSION = 23,
    CORBEL_SLOT_SET_PROTOCOL = 25,
    CORBEL_SLOT_CREATE_SESSION = 26,
    CORBEL_SLOT_DESTROY_SESSION = 28,
    CORBEL_SLOT_READ = 35,
    CORBEL_SLOT_WRITE = 36,
    CORBEL_SLOT_ENV_OPTION = 40,
    CORBEL_SLOT_ENV_SETTINGS = 45,
    CORBEL_SLOT_NEW_HANDLE = 46,
    CORBEL_SLOT_CERT_LIST = 50,
    CORBEL_SLOT_READ_CIPHERS = 51,
    CORBEL_SLOT_SET_CIPHERS = 53,
    CORBEL_SLOT_PEER_NAME = 60,     /* the host an outbound session must reach */
    CORBEL_SLOT_PENDING = 61,       /* decrypted bytes a session holds */
    CORBEL_SLOT_WAITS_FOR = 62,     /* the way its last CORBEL_WANT_IO waits */
    CORBEL_SLOT_RELEASE = 79,
    CORBEL_SLOTS = 80
};

typedef int (*corbel_create_env_fn)(void **env, tls_callbacks *callbacks);
typedef int (*corbel_register_callbacks_fn)(tls_callbacks *callbacks, int how);
typedef int (*corbel_open_wallet_fn)(void *handle, int location_length, const char *location, int password_length,
                                     const char *password, void **wallet);
typedef int (*corbel_wallet_identity_fn)(void *handle, void *wallet, int unused, void **identity);
typedef int (*corbel_prepare_certs_fn)(void *handle, void *identity, int how, void **a, void **b, void **c,
                                       void **d);
typedef int (*corbel_set_identity_fn)(void *settings, const tls_identity_record *record);
typedef int (*corbel_handshake_fn)(tls_step_record *step, const tls_identity_record *record);
typedef int (*corbel_close_session_fn)(void *session);
typedef int (*corbel_set_protocol_fn)(void *settings, const tls_protocol *protocol);
typedef int (*corbel_create_session_fn)(void *env, void **session, int *socket_ref);
typedef int (*corbel_destroy_session_fn)(void *env, void **session);
typedef int (*corbel_read_fn)(void *session, void *buffer, uint32_t *length);
typedef int (*corbel_write_fn)(void *session, const void *buffer, uint32_t *length);
typedef int (*corbel_env_option_fn)(void *env, int option);
typedef int (*corbel_env_settings_fn)(void *env, void **settings);
typedef int (*corbel_new_handle_fn)(void *env, void **handle);
typedef int (*corbel_cert_list_fn)(void *handle, int unused, void *identity, int how, tls_cert_entry **list);
typedef int (*corbel_read_ciphers_fn)(void *settings, uint32_t *ids, uint32_t *count);
typedef int (*corbel_set_ciphers_fn)(void *settings, const uint32_t *ids, int count);
/* HOST NULL: no name check; VERIFY 0: neither the chain nor the name is
 * checked. */
typedef int (*corbel_peer_name_fn)(void *session, const char *host, int verify);
typedef int (*corbel_pending_fn)(void *session);
typedef int (*corbel_waits_for_fn)(void *session);
typedef int (*corbel_release_fn)(void *handle, void **object);

typedef struct TlsLibraryOps {
    void *slot[CORBEL_SLOTS];
} TlsLibraryOps;

/* The entry point: fills OPS; *VERSION gets the library's version. */
int _vnx_corbel_init(TlsLibraryOps *ops, int32_t *version);
typedef int (*corbel_init_fn)(TlsLibraryOps *ops, int32_t *version);

#ifdef __cplusplus
}
#endif

#endif /* VESK_CORBEL_H */
