/*
 * transport_layer.cpp - what the core calls of the transport layer, in one
 * table (core/transport_ops.h), handed to the core at start-up by
 * transport_layer_register.
 */
#include "transport_ops.h"

#include "canned_reply.h"
#include "http.h"
#include "multienc.h"
#include "webserver.h"

namespace {

TransportClass *transport_of_kind(int kind)
{
    // Every kind other than CONN_KIND_TLS, an unknown value included, yields the TCP transport; no
    // error is reported.
    return kind == CONN_KIND_TLS ? tls_transport : tcp_transport;
}

int http_message_facts(const HttpMessage *m, http_facts *out)
{
    // Both pointers are checked before the first write, so a return of -1 leaves OUT as it was.
    if (!m || !out)
        return -1;
    out->norm_path = m->norm_path;
    out->request_line = m->request_line;
    out->headers = m->headers;
    out->header_length = m->header_length;
    out->body_length = m->body_length;
    out->password_length = m->password_length;
    return 0;
}

// The initializers must keep the member order of drosk_transport_ops, and a function pointer left
// out becomes null, so a new operation needs its entry here at the matching place. A reload
// through webserver_start first joins the old network thread, which ends only on RUN_STOP or
// RUN_PAUSE; without either flag the call blocks.
const drosk_transport_ops transport_layer_ops = {
    .conn_sendv = conn_sendv,
    .conn_close_delete = conn_close_delete,
    .conn_get_fd = conn_get_fd,
    .sock_peer_alive = sock_peer_alive,
    .transport_of_kind = transport_of_kind,
    .net_watch_usable = net_watch_usable,
    .net_watch_park = net_watch_park,
    .drain_request = drain_request,
    .send_http_status = send_http_status,
    .send_http_401 = send_http_401,
    .http_canned_reply = http_canned_reply,
    .http_header = http_header,
    .http_message_of = http_message_of,
    .http_message_facts = http_message_facts,
    .http_out_append = http_out_append,
    .http_response_header = http_response_header,
    .http_add_reply_header = http_add_reply_header,
    .http_clear_reply_headers = http_clear_reply_headers,
    .http_conn_cache_put = http_conn_cache_put,
    .http_conn_cache_take = http_conn_cache_take,
    .http_mask_secrets = http_mask_secrets,
    .multienc_engine_position = multienc_engine_position,
    .multienc_join_input = multienc_join_input,
    .multienc_input_is_utf8 = multienc_input_is_utf8,
    .transport_init = transport_init,
    .transport_cleanup = transport_cleanup,
    .webserver_start = webserver_start,
    .webserver_accept_requests = webserver_accept_requests,
    .webserver_close_listeners = webserver_close_listeners,
    .webserver_join = webserver_join,
    .http_take_dime = http_take_dime,
    .http_dime_reply = http_dime_reply,
};

} // namespace

// Must run before the core's first call through the table, webserver_start included. The table has
// static storage, so its address stays valid until the process ends; the result of
// transport_ops_set is returned unchanged.
int transport_layer_register(void)
{
    return transport_ops_set(&transport_layer_ops);
}
