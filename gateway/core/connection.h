/*
 * connection.h - a connection and the table of operations of its transport,
 * as every layer sees them: the core holds an SCO's connection and steps it
 * through its transport's table, the transport layer (gateway/transport)
 * makes the transports and their connections.
 *
 * A Connection wraps one non-blocking socket with a reference count; its
 * status word, rewritten by every operation, tells the caller what
 * happened.  Locks: a connection is used by one thread at a time; its mutex
 * guards only the reference count.  The transports are read-only after the
 * transport layer's start-up.
 */
#ifndef DROSK_CONNECTION_H
#define DROSK_CONNECTION_H

#include <netinet/in.h>
#include <stdint.h>

#include "vnx_ordal.h"
#include "vnxmisc.h"

/* Network time-out in seconds: the age after which an SCO counts as expired,
 * the receive time-out, the outbound connect wait. */
inline int16_t net_timeout_seconds = 300;

/* Connection status values. */
enum {
    CONN_NEW = 0,
    CONN_OK = 1,     /* usable; after a poll: writable */
    CONN_POLLED = 2, /* polled, nothing ready */
    CONN_PEER_CLOSED = 3,
    CONN_READABLE = 4, /* after a poll (a listener: a client is waiting) */
    CONN_RECV_WOULDBLOCK = 5,
    CONN_SEND_WOULDBLOCK = 6,
    CONN_CONNECTING = 7,
    CONN_FAILED = -1
};
enum { CONN_KIND_PLAIN = 1, CONN_KIND_TLS = 2 };
enum { CONN_FAMILY_IPV4 = 1, CONN_FAMILY_IPV6 = 2 };
/* Poll mode bits. */
enum { POLL_READ = 1, POLL_WRITE = 2 };
/* The most bytes one recv or send call moves. */
static constexpr long NET_IO_CHUNK = 65512;
/* The most descriptors one poll looks at. */
enum { NET_POLL_MAX = 4096 };

struct TransportClass;

typedef struct Connection {
    int (*get_fd)(struct Connection *conn);
    int (*ref_count)(struct Connection *conn);
    int (*ref_inc)(struct Connection *conn);
    int (*ref_dec)(struct Connection *conn);
    int32_t kind;
    int32_t status;
    int32_t error_code;
    char *error_text; /* base-library heap; also the cached URL of a kept connection */
    struct TransportClass *transport;
    ws_time created;
    int socket; /* -1 when none */
    struct sockaddr_in peer4;
    vnx_mutex_t mutex; /* guards refs only */
    int32_t refs;
    void *tls_session;
    struct sockaddr_in6 peer6;
    int32_t family; /* CONN_FAMILY_* */
    void *tls_env;
    int32_t requests; /* outbound requests sent whole on it */
    uint64_t watch_key; /* how its socket is in the network thread's watch; 0: not in it */
    int32_t read_all;   /* its last receive left nothing in the socket */
} Connection;

/* The fourteen operations of a transport, in slot order, and its state. */
typedef struct TransportClass {
    const char *(*name)(void);
    int (*init)(struct TransportClass *t);
    int (*cleanup)(struct TransportClass *t);
    Connection *(*conn_new)(void);
    int (*conn_delete)(Connection **conn);
    int (*bind)(Connection *conn, const char *endpoint);
    Connection *(*accept)(Connection *listener);
    int (*connect)(Connection *conn, const char *endpoint, int64_t timeout_ms);
    int (*close)(Connection *conn);
    long (*recv)(Connection *conn, char *buffer, long length);
    long (*send)(Connection *conn, const char *buffer, long length);
    int (*poll)(Connection *conn, int mode, int64_t timeout_ms);
    int (*check)(Connection *conn);
    int (*set_error)(Connection *conn, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int32_t sockets_started;
    void *state; /* the TLS transport's own state */
} TransportClass;

#endif /* DROSK_CONNECTION_H */
