/*
 * transport_ops.h - what the core calls of the transport layer
 * (gateway/transport): connections, the socket watch, the canned replies,
 * the HTTP module's message and reply framing, the character-set handler's
 * view of the input, and the start and stop of the transports and the
 * listeners.  See layer_ops.h for how the table is filled.
 */
#ifndef DROSK_TRANSPORT_OPS_H
#define DROSK_TRANSPORT_OPS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "connection.h"
#include "layer_ops.h"

struct HttpMessage;
struct SCO;
struct SCO_Holder;
struct hash_table;

/* What the core reads of a received HTTP message, which stays the
 * transport's own record. */
typedef struct http_facts {
    const char *norm_path;      /* the request target's path part, or NULL */
    const char *request_line;   /* kept only with the instance's request-line flag */
    struct hash_table *headers; /* name -> value text */
    int32_t header_length;
    int32_t body_length;
    int32_t password_length;
} http_facts;

// clang-format off
#define TRANSPORT_OPS(X) \
    X(long, conn_sendv, (Connection *, const struct iovec *, int), -1) \
    X(void, conn_close_delete, (Connection **), ) \
    X(int, conn_get_fd, (Connection *), -1) \
    X(int, sock_peer_alive, (int), -1) \
    /* the transport of CONN_KIND_PLAIN or CONN_KIND_TLS (NULL before it is made) */ \
    X(TransportClass *, transport_of_kind, (int), nullptr) \
    X(int, net_watch_usable, (const Connection *), 0) \
    X(int, net_watch_park, (struct SCO_Holder *, int, int64_t), -1) \
    X(int, drain_request, (Connection *), -1) \
    X(int, send_http_status, (Connection *, int), -1) \
    X(int, send_http_401, (Connection *), -1) \
    X(const char *, http_canned_reply, (int), nullptr) \
    X(const char *, http_header, (const struct HttpMessage *, const char *), nullptr) \
    X(struct HttpMessage *, http_message_of, (struct SCO_Holder *), nullptr) \
    /* fills the record from the message: 0, or -1 for no message */ \
    X(int, http_message_facts, (const struct HttpMessage *, http_facts *), -1) \
    X(int, http_out_append, (struct SCO *, const char *, size_t), -1) \
    X(int, http_response_header, (struct SCO *, int, uint64_t), -1) \
    X(int, http_add_reply_header, (struct SCO *, const char *, const char *), -1) \
    X(void, http_clear_reply_headers, (struct SCO *), ) \
    X(int, http_conn_cache_put, (const char *, Connection *), -1) \
    X(Connection *, http_conn_cache_take, (const char *), nullptr) \
    X(char *, http_mask_secrets, (const char *, size_t), nullptr) \
    X(size_t, multienc_engine_position, (const struct SCO *), 0) \
    X(char *, multienc_join_input, (const struct SCO *, size_t, size_t, size_t *), nullptr) \
    X(int, multienc_input_is_utf8, (struct SCO_Holder *), 0) \
    X(int, transport_init, (int), -1) \
    X(void, transport_cleanup, (void), ) \
    X(int, webserver_start, (int), -1) \
    X(void, webserver_accept_requests, (int), ) \
    X(void, webserver_close_listeners, (void), ) \
    X(void, webserver_join, (void), ) \
    /* takes a DIME request apart: 0, or -1 with REASON filled */ \
    X(int, http_take_dime, (struct SCO *, char *, size_t), -1) \
    X(int, http_dime_reply, (struct SCO *), -1)
// clang-format on

typedef struct drosk_transport_ops {
    TRANSPORT_OPS(LAYER_OPS_SLOT)
} drosk_transport_ops;

extern drosk_transport_ops transport_ops;

/* Takes every non-null slot of OPS into the table: 0, or -1 for no table. */
int transport_ops_set(const drosk_transport_ops *ops);

#endif /* DROSK_TRANSPORT_OPS_H */
