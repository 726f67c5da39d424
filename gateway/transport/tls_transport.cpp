/*
 * tls_transport.cpp - the TLS transport ("https", connection kind 2).
 *
 * The transport exists (start-up makes both transports, and plain
 * instances must start) and its connections are made and deleted like
 * plain ones, but it refuses every bind, accept and connect with a clear
 * message.  An https endpoint therefore fails start-up ("TLS is not
 * available") instead of listening without TLS, and no outbound call ever
 * goes out in clear to an https address.
 *
 * Callers: transport_init (tls_transport_create), the listeners and the
 * outbound steps through a connection's transport pointer.  Stateless.
 */
#include <cstdarg>
#include <cstring>

#include "kestin.h"
#include "webserver.h"

namespace {

const char *tls_name(void) { return "https"; }

int tls_init(TransportClass *) { return 0; }
int tls_cleanup(TransportClass *) { return 0; }

int tls_check(Connection *c)
{
    if (!c || c->status < 0 || c->kind != CONN_KIND_TLS)
        return -2;
    if (c->socket < 0 && c->status != CONN_NEW)
        return -3;
    if (!tls_transport || c->transport != tls_transport)
        return -4;
    return 0;
}

int tls_set_error(Connection *c, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    transport_set_error_v(c, code, format, ap);
    va_end(ap);
    return 0;
}

Connection *tls_conn_new(void)
{
    Connection *c = conn_new_base();
    if (!c)
        return nullptr;
    c->transport = tls_transport;
    c->kind = CONN_KIND_TLS;
    return c;
}

int tls_conn_delete(Connection **pp)
{
    return conn_release(pp);
}

int tls_bind(Connection *c, const char *endpoint)
{
    tls_set_error(c, -3, "TLS is not available in this build: cannot listen on %s", endpoint ? endpoint : "");
    return -1;
}

Connection *tls_accept(Connection *listener)
{
    tls_set_error(listener, -3, "TLS is not available in this build: cannot accept");
    return nullptr;
}

int tls_connect(Connection *c, const char *endpoint, int64_t)
{
    tls_set_error(c, -2, "TLS is not available in this build: cannot connect to %s", endpoint ? endpoint : "");
    return -1;
}

int tls_close(Connection *c)
{
    if (!c || c->ref_count(c) > 1)
        return 0;
    if (c->socket >= 0) {
        sock_close(c->socket);
        c->socket = -1;
    }
    c->status = CONN_FAILED;
    return 0;
}

long tls_recv(Connection *c, char *, long)
{
    tls_set_error(c, -3, "TLS is not available in this build: cannot receive");
    return -1;
}

long tls_send(Connection *c, const char *, long)
{
    tls_set_error(c, -3, "TLS is not available in this build: cannot send");
    return -1;
}

int tls_poll(Connection *c, int mode, int64_t timeout_ms)
{
    return conn_poll(&c, 1, mode, timeout_ms);
}

} // namespace

TransportClass *tls_transport_create(void)
{
    auto *t = static_cast<TransportClass *>(WS_malloc_any(sizeof(TransportClass)));
    if (!t)
        return nullptr;
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->name = tls_name;
    t->init = tls_init;
    t->cleanup = tls_cleanup;
    t->conn_new = tls_conn_new;
    t->conn_delete = tls_conn_delete;
    t->bind = tls_bind;
    t->accept = tls_accept;
    t->connect = tls_connect;
    t->close = tls_close;
    t->recv = tls_recv;
    t->send = tls_send;
    t->poll = tls_poll;
    t->check = tls_check;
    t->set_error = tls_set_error;
    return t;
}

int tls_available(void)
{
    return 0;
}
