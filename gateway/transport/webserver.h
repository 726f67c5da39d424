/*
 * webserver.h - the transport interface, connections, the plain TCP
 * transport, the listeners and the network thread.
 *
 * Every byte the gateway moves goes through a transport: a table of
 * fourteen operations (TransportClass) reached through a connection's
 * transport pointer.  A process has two: the plain transport ("http") and
 * the TLS transport ("https", tls_transport.cpp).  A Connection wraps one
 * non-blocking socket with a reference count; its status word, rewritten by
 * every operation, tells the caller what happened.  The listeners are built
 * from the instance's endpoints; one network thread watches them and the
 * sockets of waiting SCOs, accepts and turns each connection into an SCO,
 * which waits in the watch until its first bytes arrive.
 *
 * Callers: start-up and teardown (transport_init, webserver_start,
 * webserver_join, transport_cleanup), the HTTP layer and the pipeline steps
 * (connection operations), the configuration reload (webserver_start(1),
 * sock_last_error).
 *
 * Locks: a connection is used by one thread at a time; its mutex guards only
 * the reference count.  The transports are read-only after transport_init.
 * The listener table, the address list and the REST endpoint copies are
 * written only while no network thread runs (before it starts, after it has
 * ended or paused); while it runs they belong to it.  The network settings
 * below are process-wide, written once by transport_init before any worker
 * or network thread exists.
 */
#ifndef DROSK_WEBSERVER_H
#define DROSK_WEBSERVER_H

#include <netinet/in.h>
#include <sys/uio.h>
#include <stddef.h>
#include <stdint.h>

#include "connection.h"
#include "vnx_ordal.h"
#include "vnxmisc.h"

struct cfg_instance;
struct cfg_endpoint;

/* ---------------------------------------------------------------------
 * Process-wide network settings (written by transport_init at start-up)
 * ------------------------------------------------------------------- */

/* Backlog of every listen: a burst of a few thousand connects waits in it
 * while the network thread accepts (the system caps it at its own most). */
inline int32_t listen_backlog = 4096;
inline int32_t net_poll_interval_ms = 10;
/* The platform's permitted key strength: 1, 2, 3; negative: no TLS. */
inline int32_t tls_key_strength = -1;

/* The network time-out, connections and transports: connection.h. */

/* The two transports (NULL before transport_init and after cleanup). */
extern TransportClass *tcp_transport;
extern TransportClass *tls_transport;

int transport_init(int key_strength);
void transport_cleanup(void);
/* Hands the core the table of what it calls of this layer
 * (transport_layer.cpp): 0 or -1.  Before the server frame starts. */
int transport_layer_register(void);

/* Polls N connections (null entries and invalid ones are left out) for
 * MODE; a negative time-out waits without limit.  Ready count, 0 on
 * time-out, -1 on error. */
int conn_poll(Connection **conns, int n, int mode, int64_t timeout_ms);
long conn_recv_wait(Connection *conn, char *buffer, long length, int64_t timeout_ms);
long conn_send_wait(Connection *conn, const char *buffer, long length, int64_t timeout_ms);
/* Sends what the socket takes now of the N pieces, in order: the byte
 * count (> 0), 0 when it takes nothing now (status 6), -1 on an error or a
 * closed peer.  A plain connection sends all the pieces in one system
 * call; another sends from the first piece that is not empty. */
long conn_sendv(Connection *conn, const struct iovec *pieces, int n);
/* Closes and deletes *CONN through its own transport; *CONN is cleared. */
void conn_close_delete(Connection **conn);
/* The base of every transport's conn_new: a fresh connection or NULL. */
Connection *conn_new_base(void);
/* Frees a connection without its transport (the last reference is gone). */
void conn_free(Connection *conn);
/* The shared conn_delete of the transports: clears *CONN, drops one
 * reference and frees the connection when it was the last.  0. */
int conn_release(Connection **conn);

int conn_get_fd(Connection *conn);
int conn_ref_count(Connection *conn);
int conn_ref_inc(Connection *conn);
int conn_ref_dec(Connection *conn);

/* Socket routines shared by both transports.  Socket errors are reported
 * as the platform-neutral codes below (sock_last_error). */
enum {
    SOCK_EINTR = 10004,
    SOCK_EWOULDBLOCK = 10035,
    SOCK_EINPROGRESS = 10036,
    SOCK_EADDRINUSE = 10048,
    SOCK_ENETUNREACH = 10051,
    SOCK_ECONNRESET = 10054,
    SOCK_EISCONN = 10056,
    SOCK_ETIMEDOUT = 10060,
    SOCK_ECONNREFUSED = 10061,
    SOCK_EHOSTUNREACH = 10065
};
int sock_create(void);
int sock_bind_listen(int sock, const char *endpoint);
int sock_connect(int *sock, const char *endpoint, int default_port);
Connection *sock_accept_conn(Connection *listener);
int sock_recv(int sock, char *buffer, long length, long *count);
int sock_send(int sock, const char *buffer, long length, long *count);
void sock_close(int sock);
/* The last socket error of the calling thread (a SOCK_* code, or 10000 +
 * the system's error number for the others; 0 when none). */
int sock_last_error(void);
/* Sets the calling thread's last socket error (a SOCK_* code). */
void sock_set_last_error(int code);
/* Maps a system error number to the code sock_last_error reports. */
int sock_error_code(int system_errno);
/* 0 when an idle socket is still usable (nothing waiting, peer there);
 * -1 when the peer closed it, it failed, or unread bytes are waiting (they
 * cannot belong to the next exchange on the connection). */
int sock_peer_alive(int sock);
int endpoint_port(const char *endpoint, int *port);
/* 1 host name, 2 address literal, -1 invalid; HOST takes 1024 bytes. */
int endpoint_host(const char *endpoint, char *host);

/* The plain transport's operations. */
const char *tcp_transport_name(void);
int tcp_transport_init(TransportClass *t);
int tcp_transport_cleanup(TransportClass *t);
Connection *tcp_transport_conn_new(void);
int tcp_transport_conn_delete(Connection **conn);
int tcp_transport_bind(Connection *conn, const char *endpoint);
Connection *tcp_transport_accept(Connection *listener);
int tcp_transport_connect(Connection *conn, const char *endpoint, int64_t timeout_ms);
int tcp_transport_close(Connection *conn);
long tcp_transport_recv(Connection *conn, char *buffer, long length);
long tcp_transport_send(Connection *conn, const char *buffer, long length);
int tcp_transport_poll(Connection *conn, int mode, int64_t timeout_ms);
int tcp_transport_check(Connection *conn);
int tcp_transport_set_error(Connection *conn, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* The TCP part of both transports' connect to HOST (the endpoint after
 * its scheme; ENDPOINT names it in messages): 1 connected, 0 still under
 * way (status 7: a later call goes on), -1 failed (the error set through
 * the connection's transport). */
int conn_tcp_connect(Connection *conn, const char *host, const char *endpoint, int default_port,
                     int64_t timeout_ms);
/* The listening socket of both transports' bind on HOST: 0, or -1 with
 * the error (CODE, the text NO_SOCKET or NO_BIND with the host) set
 * through the connection's transport. */
int conn_tcp_listen(Connection *conn, const char *host, int code, const char *no_socket, const char *no_bind);
/* The set_error body shared by both transports. */
int transport_set_error_v(Connection *conn, int code, const char *format, va_list ap);

/* The TLS transport (tls_transport.cpp): a new table with its state, its
 * end, and whether it can serve TLS (0: it refuses every bind and
 * connect). */
TransportClass *tls_transport_create(void);
void tls_transport_destroy(TransportClass *t);
int tls_available(void);

/* ---------------------------------------------------------------------
 * Listeners and the network thread
 * ------------------------------------------------------------------- */

typedef struct listener_entry {
    hash_table *paths;           /* URL key -> configuration record, 10 buckets, unlocked */
    Connection *listener;        /* NULL once dropped */
} listener_entry;

typedef struct listener_address {
    struct listener_address *prev;
    struct listener_address *next;
    int32_t family;              /* AF_INET or AF_INET6 */
    unsigned char addr[16];      /* the resolved address of that family */
    uint16_t port;
    char scheme[82];
    Connection *listener;
    int32_t index;               /* in the listener table, -1 while none */
} listener_address;

extern listener_entry *listener_table;
extern int listener_count;
extern char *rest_http_endpoint;
extern char *rest_https_endpoint;

/* TLS handshake settings and the handshake threads' count; the mutex
 * guards the pending count and the accepting flag. */
inline int32_t ssl_handshake_timeout_s = -1;
inline int32_t ssl_handshake_threaded = -1;
inline int32_t ssl_handshake_accepting = 0;
inline int32_t ssl_handshake_pending = 0;
extern vnx_mutex_t ssl_handshake_mutex;
/* The network thread's side of the handshake threads: a TLS connection
 * accepted with its session and no handshake (NULL: none), the start of
 * its thread (at most 100 pending; else the connection is closed), and
 * the wait for every pending one to end when the thread stops. */
Connection *tls_listener_accept(Connection *listener);
void ssl_handshake_start(Connection *conn, hash_table *paths);
void ssl_handshake_drain(void);

/* The gate of the listeners: until start-up has finished, the network
 * thread does not accept (clients wait in the listen backlog), so that no
 * request meets a gateway that is only half set up.  Closed at first. */
void webserver_accept_requests(int open);
int webserver_accepting(void);

/* Mode 0 at start-up, 1 at a reload.  0, -1, or -2 (reload: some listeners
 * were not made). */
int webserver_start(int mode);
/* The same from the configuration records themselves (start-up reads them
 * from the configuration library; tests hand them over). */
int webserver_start_from(const struct cfg_instance *instance, const struct cfg_endpoint *inbound,
                         const struct cfg_endpoint *callback, int mode);
int webserver_create_listeners(const struct cfg_instance *instance, const struct cfg_endpoint *inbound,
                               const struct cfg_endpoint *callback, int mode);
void webserver_close_listeners(void);
listener_address *listener_address_lookup(const struct cfg_endpoint *record);
/* Waits for the network thread started last to end (it ends on run flag 1
 * or 16); the teardown calls it before it frees what the thread uses. */
void webserver_join(void);
void *network_thread(void *arg);
void webserver_poll_loop(listener_entry *entries, int n);
/* Hands an accepted connection to a new SCO (network thread, handshake
 * threads).  0 when an SCO took it, -1 when it was refused (503). */
int webserver_hand_over(Connection *conn, hash_table *paths);

/* ---------------------------------------------------------------------
 * The watch over sockets (netwatch.cpp)
 *
 * One epoll set of the network thread holds the listeners and the sockets
 * of parked SCOs.  An SCO whose connection has nothing to read, or cannot
 * take more of its reply, is parked: its holder unlocked and on no queue,
 * so it holds no worker.  When the socket is ready, or the wait's deadline
 * passes, the network thread hands it to a worker again (a new one while
 * the pool may grow, else the InputQ), and the step that parked it tries
 * again.  The watch exists from the first network thread's start until the
 * network thread stops for good; reloads keep it and what it holds.
 * ------------------------------------------------------------------- */

struct SCO_Holder;

int net_watch_init(void);
void net_watch_destroy(void);
/* 1 when CONN can wait in the watch (a socket of a plain connection or
 * of a TLS session, the watch made). */
int net_watch_usable(const Connection *conn);
/* Parks HOLDER, locked by the caller, until its connection is ready for
 * MODE (POLL_READ or POLL_WRITE) or the monotonic clock reaches
 * DEADLINE_MS; unlocks it.  0; 1 when its socket has become ready since
 * it was last handed on, or -1 when it cannot wait there (in both the
 * holder stays locked and the caller queues it). */
int net_watch_park(struct SCO_Holder *holder, int mode, int64_t deadline_ms);
/* 1 when CONN's TLS session holds bytes it has read and not given out:
 * its socket does not show them, so a reader must not wait for it. */
int tls_holds_bytes(const Connection *conn);
/* SCOs parked now (tests, statistics). */
int net_watch_parked(void);
/* Every parked SCO is handed on at the next wait, whatever its deadline
 * (a reload, which has changed their ages).  Only while no network thread
 * runs. */
void net_watch_expire_all(void);
/* The network thread's side: its listeners in the set, and one wait of at
 * most TIMEOUT_MS that hands every ready or overdue SCO on and gives back
 * the indexes of the listeners with connections waiting (at most MAX):
 * their count, or -1 when the wait failed. */
int net_watch_add_listener(int fd, int index);
void net_watch_remove(int fd);
int net_watch_wait(int64_t timeout_ms, int *listeners, int max);

#endif /* DROSK_WEBSERVER_H */
