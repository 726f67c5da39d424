/*
 * tls_transport.cpp - the TLS transport ("https", connection kind 2), the
 * callbacks through which the TLS library reaches our sockets, and the
 * handshake threads of the network thread.
 *
 * The library (corbel.h) is loaded by name from VNXDIR/lib at init and
 * reached only through its operation table.  The transport owns the
 * sockets exactly as the plain one does; the library reads and writes
 * them through tls_io_recv and tls_io_send with a reference to the
 * connection's socket field.  Each connection carries one session.  A
 * transport whose library is not loaded (the platform allows no TLS, or
 * the load failed) refuses every session, so no https bind or connect
 * ever goes on without TLS.  Outbound sessions check the server's chain
 * and host name (and send it as SNI) unless TM_TLS_NO_PEER_CHECK says
 * otherwise.
 *
 * With handshake threads on, the network thread only accepts and gives
 * the connection a session (tls_listener_accept); a detached thread per
 * connection (at most 100) drives the handshake and hands the connection
 * over as the network thread would.  ssl_handshake_mutex guards only the
 * pending count and the accepting flag and is never held across a step.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "canned_reply.h"
#include "drosktrace.h"
#include "kestin.h"
#include "tembra.h"
#include "tls.h"
#include "vnxcntxt.h"
#include "vnxserver.h"
#include "webserver.h"

// Loads the TLS library and runs https connections through its operation table, from session and
// handshake to reading, writing and closing. tls_init prepares library, environments and
// credentials; tls_session_new, called by bind, accept and connect, makes up for environments or
// credentials still missing. The handshake then runs either on the calling thread in
// handshake_to_end or on a thread begun by ssl_handshake_start, which hands the finished
// connection over. Afterwards tls_recv and tls_send turn library results into byte counts and a
// connection status that tells the caller what to wait for. tls_transport_create must come before
// tls_init, and tls_cleanup before tls_transport_destroy.
int32_t tls_library_loaded = 0;
TlsLibraryOps tls_ops;
void *tls_server_env = nullptr;
void *tls_client_env = nullptr;
vnx_mutex_t ssl_handshake_mutex;

namespace {

// Must stay at one address for the life of the process: one of its words points at another inside
// it, and both environments are created with its address.
tls_callbacks g_callbacks;
bool g_env_read = false;
int g_trace_level = 0;
bool g_mem_debug = false;

TlsState *state_of(TransportClass *t)
{
    return t ? static_cast<TlsState *>(t->state) : nullptr;
}

/* ---- the callbacks ---- */

int tls_mem_calloc(tls_buffer *d)
{
    // calloc may return null for a size of zero, which would be taken for a lack of memory; at
    // least one byte is asked for.
    d->data = calloc(1, d->length ? d->length : 1);
    if (g_mem_debug)
        vnx_userlog("QZ: buf %p calloc %u at %p", (void *)d, d->length, d->data);
    return d->data ? 0 : CORBEL_MEM_FAILED;
}

int tls_mem_free(tls_buffer *d)
{
    if (g_mem_debug)
        vnx_userlog("QZ: buf %p free %u at %p", (void *)d, d->length, d->data);
    free(d->data);
    // Cleared so that a second free of the same buffer does nothing.
    d->data = nullptr;
    return 0;
}

int tls_mem_realloc(tls_buffer *d, uint32_t length)
{
    // A length of zero is raised to one, because realloc with zero may free the block and return
    // null, and the old pointer would then be reported as still valid.
    void *p = realloc(d->data, length ? length : 1);
    if (g_mem_debug)
        vnx_userlog("QZ: buf %p realloc %u at %p to %u at %p", (void *)d, d->length, d->data, length, p);
    if (!p)
        return CORBEL_MEM_FAILED; // the old block stays the caller's
    d->data = p;
    d->length = length;
    return 0;
}

int tls_time(int64_t *seconds)
{
    *seconds = (int64_t)time(nullptr);
    return 0;
}

// Turns a socket result into the library's terms. A short transfer counts as would-block, with
// *OUT saying how much moved: 5000 of 16384 bytes gives CORBEL_IO_WOULDBLOCK and 5000. No error
// and no bytes means the peer has closed.
int io_result(int code, long count, long length, uint32_t *out)
{
    *out = (uint32_t)count;
    if (code == SOCK_EWOULDBLOCK || code == 11)
        return CORBEL_IO_WOULDBLOCK;
    if (code != 0)
        return CORBEL_IO_ERROR;
    if (count == 0)
        return CORBEL_IO_CLOSED;
    return count == length ? CORBEL_IO_DONE : CORBEL_IO_WOULDBLOCK;
}

// SOCKET_REF is the address of the connection's socket field, so the current socket is read at
// every call. It is null for the session tls_init makes without a connection, which reads as
// closed.
int tls_io_recv(tls_buffer *d, uint32_t *count, int *socket_ref)
{
    long n = 0;
    if (!socket_ref) {
        *count = 0;
        return CORBEL_IO_CLOSED;
    }
    int code = sock_recv(*socket_ref, static_cast<char *>(d->data), d->length, &n);
    return io_result(code, n, d->length, count);
}

int tls_io_send(tls_buffer *d, uint32_t *count, int *socket_ref)
{
    long n = 0;
    if (!socket_ref) {
        *count = 0;
        return CORBEL_IO_CLOSED;
    }
    int code = sock_send(*socket_ref, static_cast<const char *>(d->data), d->length, &n);
    return io_result(code, n, d->length, count);
}

int tls_noop(void) { return 0; }

// Opens and closes the file for every message, so nothing stays in a buffer between calls. The
// file lies in the working directory; if it cannot be opened the text goes to stderr. A message is
// cut at 10199 characters.
void tls_trace_sink(void *, const char *prefix, int, const char *format, ...)
{
    char name[64];
    snprintf(name, sizeof name, "trace-%d.log", (int)getpid());
    FILE *f = fopen(name, "a");
    FILE *out = f ? f : stderr;
    if (prefix && *prefix)
        fprintf(out, "%s: ", prefix);
    char text[10200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, out);
    if (f)
        fclose(f);
}

/* ---- errors ---- */

int tls_set_error(Connection *c, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Marks the connection failed, logs the text and keeps a copy on the connection. The result is
// always 0, so callers return their own -1. A null connection is ignored, which lets the callers
// report a failed tls_check without testing for null again.
int tls_set_error(Connection *c, int code, const char *format, ...)
{
    if (!c)
        return 0;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    c->error_code = code;
    c->status = CONN_FAILED;
    if (srv_ssl_err_redirect)
        ssl_error_log(109, "HTTPS Error", text);
    else
        vnx_catlog(VNX_SET_DROSK, 109, text);
    // The old text is freed only after the new one has been formatted, so an argument may still
    // point into it.
    WS_free(c->error_text);
    c->error_text = WS_strdup(text);
    return 0;
}

// Only logs the library's number and leaves the connection untouched; handshake_to_end calls
// tls_set_error after it for the status and the text.
void library_error(int code)
{
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    if (srv_ssl_err_redirect)
        ssl_error_log(110, "SSL Library returns error", text);
    else
        vnx_catlog(VNX_SET_DROSK, 110, text);
}

/* ---- sessions ---- */

// The scheme rule of the TLS transport: "https" over the scheme's length.
const char *after_https(const char *text, bool *ok)
{
    const char *sep = strstr(text, "://");
    if (!sep) {
        *ok = true;
        return text;
    }
    size_t n = (size_t)(sep - text);
    *ok = n <= 5 && strncmp(text, "https", n) == 0;
    return sep + 3;
}

bool peer_check_off()
{
    static const int off = vnx_is_yes(vnx_getenv("TM_TLS_NO_PEER_CHECK")) ? 1 : 0;
    return off != 0;
}

// May be called repeatedly: both fields are cleared, and a connection without a session is left
// alone. The session is destroyed with the environment stored beside it, so tls_env must be set as
// soon as a session exists.
void session_destroy(Connection *c)
{
    if (c->tls_session && tls_library_loaded)
        tls_op<corbel_destroy_session_fn>(CORBEL_SLOT_DESTROY_SESSION)(c->tls_env, &c->tls_session);
    c->tls_session = nullptr;
    c->tls_env = nullptr;
}

// Gives CONN its session; for a client HOST is the server's name and
// VERSION the protocol asked for (0: TLS 1.2).  0 or -1.
int tls_session_new(TransportClass *t, Connection *c, int side, int version, const char *host)
{
    TlsState *st = state_of(t);
    if (!tls_library_loaded || !st)
        return -1;
    // A connection keeps the session it has, and the arguments of a further call are then ignored.
    if (c->tls_session)
        return 0;
    if ((side == TLS_SIDE_SERVER ? !tls_server_env : !tls_client_env) && tls_env_init() != 0)
        return -1;
    // Without a domain key no session is made, even where a wallet exists; tls_init has warned
    // about it at start-up.
    if (st->password.empty())
        return -1;
    // Only the first session that finds no credentials pays for loading them, and its VERSION goes
    // into the client settings. Later sessions set their own protocol below.
    if (!tls_credentials_loaded &&
        tls_load_credentials(side, st->verify_client ? CORBEL_ID_VERIFY : CORBEL_ID_PLAIN, t, version) != 0) {
        vnx_catlog(VNX_SET_DROSK, 103);
        return -1;
    }
    void *env = side == TLS_SIDE_SERVER ? tls_server_env : tls_client_env;
    tls_protocol p{side == TLS_SIDE_SERVER ? CORBEL_MODE_SERVER : CORBEL_MODE_CLIENT,
                   side == TLS_SIDE_SERVER ? tls_force_version() : (version ? version : CORBEL_TLS12)};
    void *settings = nullptr;
    int r;
    // The protocol is a setting of the environment: held with the session's
    // creation, which copies it, so that concurrent connects asking for
    // different versions each get their own.
    vnx_mutex_lock(&st->mutex);
    r = tls_op<corbel_env_settings_fn>(CORBEL_SLOT_ENV_SETTINGS)(env, &settings);
    if (r == 0)
        r = tls_op<corbel_set_protocol_fn>(CORBEL_SLOT_SET_PROTOCOL)(settings, &p);
    // The library gets the address of the socket field, not its value. A client's session can
    // therefore be made before its socket is connected, but the connection must not move while the
    // session lives.
    if (r == 0)
        r = tls_op<corbel_create_session_fn>(CORBEL_SLOT_CREATE_SESSION)(env, &c->tls_session, &c->socket);
    vnx_mutex_unlock(&st->mutex);
    if (r != 0 || !c->tls_session) {
        c->tls_session = nullptr;
        vnx_catlog(VNX_SET_DROSK, 103);
        return -1;
    }
    // Set before the peer name, because session_destroy needs it if the library refuses the name.
    c->tls_env = env;
    if (side == TLS_SIDE_CLIENT &&
        tls_op<corbel_peer_name_fn>(CORBEL_SLOT_PEER_NAME)(c->tls_session, host, peer_check_off() ? 0 : 1) != 0) {
        session_destroy(c);
        vnx_catlog(VNX_SET_DROSK, 103);
        return -1;
    }
    return 0;
}

// A zero or negative setting means 10 seconds.
int handshake_wait_s()
{
    return ssl_handshake_timeout_s > 0 ? ssl_handshake_timeout_s : 10;
}

// One pause between handshake steps: at most 3 ms, shorter when the peer
// answers sooner.
void step_pause(Connection *c)
{
    // conn_poll may change the status, which the handshake has not settled yet, so it is put back
    // afterwards. If the poll itself fails, the sleep keeps the caller's loop from spinning.
    Connection *one = c;
    int32_t saved = c->status;
    if (conn_poll(&one, 1, POLL_READ, 3) < 0)
        vnx_sleep_ms(3);
    c->status = saved;
}

// Drives the handshake of C to its end on the calling thread.  0, or -1
// with the error set on C.
int handshake_to_end(Connection *c)
{
    // Measured on the monotonic clock, so a change of the system time neither shortens nor
    // lengthens the wait. With the default, 10000 ms are added.
    const int64_t limit = vnx_monotonic_ms() + (int64_t)handshake_wait_s() * 1000;
    for (;;) {
        int r = tls_handshake_step(c, &tls_server_identity);
        if (r == 0) {
            c->status = CONN_OK;
            return 0;
        }
        if (r != CORBEL_WANT_IO) {
            library_error(r);
            tls_set_error(c, -3, "SSL Handshaking failed.");
            return -1;
        }
        // Tested after the step, so a handshake that completes in a late step still counts as
        // done.
        if (vnx_monotonic_ms() > limit) {
            tls_set_error(c, -3, "SSL Handshaking timeout.");
            return -1;
        }
        step_pause(c);
    }
}

/* ---- the operations ---- */

const char *tls_name(void) { return "https"; }

// A missing socket is allowed only while the connection is new, which is the state in which bind
// and connect receive it. The null test comes first because the later ones read the connection.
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

Connection *tls_conn_new(void)
{
    Connection *c = conn_new_base();
    if (!c)
        return nullptr;
    c->transport = tls_transport;
    c->kind = CONN_KIND_TLS;
    return c;
}

// Gives up one reference and clears the caller's pointer even when others still hold the
// connection. The last holder destroys the session before the memory goes, because the library
// knows the address of the socket field inside it.
int tls_conn_delete(Connection **pp)
{
    if (!pp || !*pp)
        return 0;
    Connection *c = *pp;
    *pp = nullptr;
    if (c->ref_dec(c) > 0)
        return 0;
    session_destroy(c);
    conn_free(c);
    return 0;
}

// Does nothing while someone else holds a reference, so a shared connection stays open until its
// last holder closes it. The session is closed first, while there is still a socket to write
// through; the socket field then becomes -1, so a second call does not close the number again.
int tls_close(Connection *c)
{
    if (!c || c->ref_count(c) > 1)
        return 0;
    if (c->tls_session && tls_library_loaded) {
        tls_op<corbel_close_session_fn>(CORBEL_SLOT_CLOSE_SESSION)(c->tls_session);
        session_destroy(c);
    }
    if (c->socket >= 0) {
        sock_close(c->socket);
        c->socket = -1;
    }
    c->status = CONN_FAILED;
    return 0;
}

// The order matters: deleting clears the pointer and may free the connection, so it has to be
// closed before.
void close_delete(Connection **pp)
{
    tls_close(*pp);
    tls_conn_delete(pp);
}

int tls_bind(Connection *c, const char *endpoint)
{
    if (tls_check(c) != 0 || !endpoint) {
        tls_set_error(c, -3, "Connection to bind is not valid");
        return -1;
    }
    bool ok;
    const char *host = after_https(endpoint, &ok);
    if (!ok) {
        tls_set_error(c, -3, "Endpoint %s not match protocol HTTP", endpoint);
        return -1;
    }
    // The session is made before the port is opened, so missing credentials fail the bind and no
    // listener appears without TLS.
    if (tls_session_new(tls_transport, c, TLS_SIDE_SERVER, 0, nullptr) != 0 || !c->tls_session) {
        tls_set_error(c, -2, "SSL Context not ok ");
        return -1;
    }
    return conn_tcp_listen(c, host, -2, "Fail to create socket", "Cannot bind to host:port <%s>");
}

// Runs the whole handshake on the calling thread and returns a connection ready for data. A slow
// peer can hold the caller for the handshake limit; tls_listener_accept is the variant that stops
// before that.
Connection *tls_accept(Connection *listener)
{
    if (tls_check(listener) != 0) {
        tls_set_error(listener, -3, "Connection to accept is not valid");
        return nullptr;
    }
    listener->status = CONN_POLLED;
    Connection *c = sock_accept_conn(listener);
    if (!c) {
        tls_set_error(listener, -2, "Fail to allocate new connection.");
        return nullptr;
    }
    // Nothing was accepted, so there is neither a session nor a socket to close and only the
    // object is given back.
    if (c->socket < 0) {
        tls_conn_delete(&c);
        return nullptr;
    }
    if (tls_session_new(tls_transport, c, TLS_SIDE_SERVER, 0, nullptr) != 0 || !c->tls_session) {
        tls_set_error(c, -2, "SSL Context not ok ");
        close_delete(&c);
        sock_set_last_error(0);
        return nullptr;
    }
    if (handshake_to_end(c) != 0) {
        close_delete(&c);
        // Clears what the failed peer left as the last socket error, so the caller does not find
        // it after the null result.
        sock_set_last_error(0);
        return nullptr;
    }
    return c;
}

// The text must match to its end; anything else gives 0, which tls_session_new takes as TLS 1.2.
int version_of(const char *text)
{
    if (strcmp(text, "TLSv1.0") == 0)
        return CORBEL_TLS10;
    if (strcmp(text, "TLSv1.2") == 0)
        return CORBEL_TLS12;
    if (strcmp(text, "TLSv1.1") == 0)
        return CORBEL_TLS11;
    if (strcmp(text, "TLSv1.3") == 0)
        return CORBEL_TLS13;
    return 0;
}

int tls_connect(Connection *c, const char *endpoint, int64_t timeout_ms)
{
    if (tls_check(c) != 0 || !endpoint) {
        tls_set_error(c, -3, "Connection to connect with is not valid");
        return -1;
    }
    // "https://h:p/x;TLSv1.1": the address ends before the ";"; the
    // caller's text stays as it is.
    char address[1024];
    snprintf(address, sizeof address, "%s", endpoint);
    const char *suffix = strstr(endpoint, ";TLSv1.");
    int version = CORBEL_TLS12;
    if (suffix) {
        address[(size_t)(suffix - endpoint) < sizeof address ? (size_t)(suffix - endpoint) : sizeof address - 1] =
            '\0';
        version = version_of(suffix + 1);
    }
    bool ok;
    const char *hostpart = after_https(address, &ok);
    if (!ok) {
        tls_set_error(c, -3, "Endpoint %s not match protocol HTTP", endpoint);
        return -1;
    }
    char host[1024];
    // An address without a usable host gives the session an empty name and does not end the
    // connect here.
    if (endpoint_host(address, host) < 0)
        host[0] = '\0';
    // Comes before the TCP connect: if no session can be made, the peer is never contacted.
    if (tls_session_new(tls_transport, c, TLS_SIDE_CLIENT, version, host) != 0 || !c->tls_session) {
        tls_set_error(c, -2, "SSL Context not ok ");
        return -1;
    }
    int r = conn_tcp_connect(c, hostpart, endpoint, 443, timeout_ms);
    // Only a positive result starts the handshake; zero and errors go back to the caller
    // unchanged.
    if (r <= 0)
        return r;
    // Connected: the handshake ends the call; a failed one leaves the
    // connection to its caller to close.
    return handshake_to_end(c);
}

// A session step that cannot go on until the socket can: the status says
// which way it waits (a write may wait to read and a read to write), and a
// read wait says the socket was found empty.
void would_block(Connection *c)
{
    // This slot may be empty in the table, and the session is then taken to wait for reading.
    auto waits = reinterpret_cast<corbel_waits_for_fn>(tls_ops.slot[CORBEL_SLOT_WAITS_FOR]);
    const bool write = waits && waits(c->tls_session) == CORBEL_WAITS_WRITE;
    c->status = write ? CONN_SEND_WOULDBLOCK : CONN_RECV_WOULDBLOCK;
    c->read_all = write ? 0 : 1;
}

// A return of 0 may mean that nothing can be read yet, so callers have to look at the status as
// well: the would-block values tell which way to wait, and -1 comes with CONN_PEER_CLOSED for an
// orderly end or CONN_FAILED otherwise.
long tls_recv(Connection *c, char *buffer, long length)
{
    if (tls_check(c) != 0 || !buffer || !c->tls_session) {
        tls_set_error(c, -3, "Connection to receive is not valid");
        return -1;
    }
    // The library counts in 32 bits, so one call asks for at most 1073741824 bytes; a longer
    // request just gets a shorter answer.
    const uint32_t room = (uint32_t)(length < (1L << 30) ? length : (1L << 30));
    auto read = tls_op<corbel_read_fn>(CORBEL_SLOT_READ);
    // Until the session has found its socket empty, the socket may hold
    // bytes that its watch will not report again.
    c->read_all = 0;
    uint32_t n = room;
    int r = read(c->tls_session, buffer, &n);
    // The peer can make a handshake due in the middle of reading. One step is made and, if it
    // completes, the read is repeated with N set back to the full room, since the first call may
    // have changed it.
    if (r == CORBEL_HANDSHAKE_DUE) {
        int h = tls_handshake_step(c, &tls_server_identity);
        if (h == CORBEL_WANT_IO) {
            would_block(c);
            return 0;
        }
        if (h != 0) {
            c->status = CONN_FAILED;
            return -1;
        }
        n = room;
        r = read(c->tls_session, buffer, &n);
    }
    if (r == 0) {
        c->status = CONN_OK;
        return (long)n;
    }
    if (r == CORBEL_WANT_IO) {
        would_block(c);
        // Bytes that arrived before the session ran dry are still delivered, together with the
        // would-block status.
        return (long)n;
    }
    // The peer's end is told apart from a failure, as the plain transport
    // does.
    c->status = r == CORBEL_CLOSED ? CONN_PEER_CLOSED : CONN_FAILED;
    return -1;
}

long tls_send(Connection *c, const char *buffer, long length)
{
    // A null buffer is accepted only for an empty write.
    if (tls_check(c) != 0 || (!buffer && length > 0) || !c->tls_session) {
        tls_set_error(c, -3, "Connection to send is not valid");
        return -1;
    }
    const uint32_t full = (uint32_t)(length < (1L << 30) ? length : (1L << 30));
    auto write = tls_op<corbel_write_fn>(CORBEL_SLOT_WRITE);
    uint32_t n = full;
    int r = write(c->tls_session, buffer, &n);
    // Repeats the write while the library asks for it or a handshake step completes. The bound
    // keeps one connection from holding the thread: after 64 rounds a result that still asks for
    // more falls through to the error below.
    for (int rounds = 0; rounds < 64; rounds++) {
        if (r == CORBEL_HANDSHAKE_DUE) {
            int h = tls_handshake_step(c, &tls_server_identity);
            if (h != 0) {
                // A handshake that needs the socket arrives below as CORBEL_WANT_IO and is
                // answered like a blocked write, not as a failure.
                r = h;
                break;
            }
            // Set back to the full length only after a handshake; on CORBEL_WRITE_AGAIN the
            // library's own value of N goes into the next call.
            n = full;
        } else if (r != CORBEL_WRITE_AGAIN) {
            break;
        }
        r = write(c->tls_session, buffer, &n);
    }
    if (r == 0) {
        c->status = CONN_OK;
        return (long)n;
    }
    if (r == CORBEL_WANT_IO) {
        would_block(c);
        return 0;
    }
    tls_set_error(c, -2, "Connection sending fails. Errcode = %d", r);
    return -1;
}

// Answers at once for decrypted bytes, whatever the timeout. A poll of the socket alone could wait
// its full time while the data already lies in the session.
int tls_poll(Connection *c, int mode, int64_t timeout_ms)
{
    // Bytes the session has already decrypted are not on the socket.
    if ((mode & POLL_READ) && tls_holds_bytes(c)) {
        c->status = CONN_READABLE;
        return 1;
    }
    return conn_poll(&c, 1, mode, timeout_ms);
}

/* ---- init and cleanup ---- */

int load_library()
{
    if (tls_library_loaded)
        return 0;
    const char *dir = vnx_getenv("VNXDIR");
    if (!dir || !*dir)
        return -1;
    char lib[1024], path[1200];
    if (vnx_path_join(lib, sizeof lib, dir, "lib") != 0 || vnx_path_join(path, sizeof path, lib, "libcorbel.so") != 0)
        return -1;
    void *h = nullptr;
    int r = vnx_dlopen(path, &h);
    if (r != 0) {
        vnx_catlog(VNX_SET_PLATFORM, 6638, path, r);
        return -1;
    }
    void *entry = nullptr;
    if (vnx_dlsym(h, "_vnx_corbel_init", &entry) != 0 || !entry) {
        vnx_catlog(VNX_SET_PLATFORM, 6639);
        return -1;
    }
    int32_t version = 0;
    r = reinterpret_cast<corbel_init_fn>(entry)(&tls_ops, &version);
    if (r != 0) {
        vnx_catlog(VNX_SET_PLATFORM, 6640, r);
        return -1;
    }
    // Set only after the entry point has filled tls_ops. The other functions test this flag before
    // they call through a slot, so it must not be raised earlier.
    tls_library_loaded = 1;
    return 0;
}

// Two digits for each byte, with leading zeros: the bytes 0x0A and 0xFF give "0aff".
std::string hex_text(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The wallet's pass phrase: the key password file's entry for the wallet
// file, else DOMAIN_KEY.
std::string wallet_passphrase(const std::string &domain_key)
{
    char room[256];
    // Starts at the local array, but the call may put a block of its own here; the comparison at
    // the end frees only such a block.
    char *buf = room;
    int length = -1;
    std::string phrase = domain_key;
    if (cfg_get_key_password(vnx_thread_ctx(), "ewallet.p12", &buf, &length) == 0 && length > 0)
        phrase.assign(buf, (size_t)length);
    // Wiped after the copy and before the free, so the phrase does not stay behind in the stack
    // array or in freed memory.
    if (length > 0)
        explicit_bzero(buf, (size_t)length);
    if (buf != room)
        free(buf);
    return phrase;
}

// A missing configuration handle and a missing setting both read as an empty string. tls_init uses
// 0 for the key, 1 for client verification, 2 for the trusted certificates and 3 for the
// certificate directory.
std::string setting(int n)
{
    const char *v = srv_cfg_handle ? cfg_get_cert_setting(srv_cfg_handle, n) : nullptr;
    return v ? v : "";
}

// Returns -1 only without a state or when the library cannot be loaded. Later failures are logged
// and still return 0, so start-up goes on; a result of 0 does not mean that https works.
int tls_init(TransportClass *t)
{
    TlsState *st = state_of(t);
    if (!st)
        return -1;
    st->key_bits = tls_key_strength == 1 ? 56 : tls_key_strength == 2 ? 128 : tls_key_strength == 3 ? 256 : 0;
    // A negative strength leaves the library unloaded, and every later session is refused for that
    // reason.
    if (tls_key_strength < 0)
        return 0;
    if (load_library() != 0)
        return -1;
    const unsigned char *key = get_domain_key();
    // The 40 bytes of the key become 80 hexadecimal digits. This must be set before the next line,
    // which falls back to it when the wallet has no phrase of its own.
    st->password = key ? hex_text(key, 40) : "";
    st->wallet_password = wallet_passphrase(st->password);
    st->key_setting = setting(0);
    st->verify_client = strcasecmp(setting(1).c_str(), "true") == 0 ? 1 : 0;
    st->trusted = setting(2);
    st->cert_dir = setting(3);
    // The environments are made here, on the platform thread, because
    // making them may change the process environment.
    if (tls_env_init() != 0) {
        vnx_catlog(VNX_SET_DROSK, 103);
        return 0;
    }
    if (st->password.empty()) {
        vnx_userlog("WARN: HTTPS protocol will not be supported because SEC_PRINCIPAL_PASSWORD is not set");
        return 0;
    }
    // With none of the three settings there is nothing to load yet. A session asked for later
    // still tries and then reports the missing key setting.
    if (st->key_setting.empty() && st->trusted.empty() && st->cert_dir.empty())
        return 0;
    void *settings = nullptr;
    int r = tls_op<corbel_env_settings_fn>(CORBEL_SLOT_ENV_SETTINGS)(tls_server_env, &settings);
    if (r == 0) {
        // Has to run before the credentials are loaded: the first call fixes the cipher list, and
        // tls_config_new would otherwise decide with its own 128 bits.
        tls_set_ciphers(settings, st->key_bits);
        r = tls_load_credentials(TLS_SIDE_SERVER, st->verify_client ? CORBEL_ID_VERIFY : CORBEL_ID_PLAIN, t, 0);
    }
    if (r == 0) {
        tls_op<corbel_env_option_fn>(CORBEL_SLOT_ENV_OPTION)(tls_server_env, 1);
        r = tls_op<corbel_create_session_fn>(CORBEL_SLOT_CREATE_SESSION)(tls_server_env, &st->server_session,
                                                                         nullptr);
    }
    if (r != 0) {
        st->server_session = nullptr;
        vnx_catlog(VNX_SET_DROSK, 103);
    } else {
        // Kept beside the session because tls_cleanup has to destroy it with the environment it
        // was made on.
        st->server_env = tls_server_env;
    }
    return 0;
}

// Releases only the session made by tls_init. The library and the two environments stay as they
// are.
int tls_cleanup(TransportClass *t)
{
    TlsState *st = state_of(t);
    if (st && st->server_session && tls_library_loaded) {
        tls_op<corbel_close_session_fn>(CORBEL_SLOT_CLOSE_SESSION)(st->server_session);
        tls_op<corbel_destroy_session_fn>(CORBEL_SLOT_DESTROY_SESSION)(st->server_env, &st->server_session);
    }
    return 0;
}

/* ---- handshake threads ---- */

struct HandOver {
    // Carries the two pointers to the new thread, which owns the record and frees it as soon as it
    // has copied them.
    Connection *conn;
    hash_table *paths;
};

// The last thing a handshake thread does with shared state; ssl_handshake_drain waits for this
// count to reach zero.
void handshake_count_out()
{
    vnx_mutex_lock(&ssl_handshake_mutex);
    ssl_handshake_pending--;
    vnx_mutex_unlock(&ssl_handshake_mutex);
}

bool still_accepting()
{
    vnx_mutex_lock(&ssl_handshake_mutex);
    bool on = ssl_handshake_accepting != 0;
    vnx_mutex_unlock(&ssl_handshake_mutex);
    return on;
}

void *ssl_handshake_thread(void *arg)
{
    auto *rec = static_cast<HandOver *>(arg);
    Connection *c = rec->conn;
    hash_table *paths = rec->paths;
    WS_free(rec);
    const int64_t limit = vnx_monotonic_ms() + (int64_t)handshake_wait_s() * 1000;
    bool done = false;
    for (;;) {
        int r = tls_handshake_step(c, &tls_server_identity);
        if (r == 0) {
            done = true;
            break;
        }
        if (r != CORBEL_WANT_IO) {
            vnx_userlog("SSL Handshaking failed.");
            break;
        }
        if (vnx_monotonic_ms() > limit) {
            vnx_userlog("SSL Handshaking timeout.");
            break;
        }
        step_pause(c);
        // Asked after every pause, so a drain ends an unfinished handshake after about one step
        // and 3 ms. A handshake that has completed is still handed over.
        if (!still_accepting())
            break;
    }
    if (done) {
        c->status = CONN_OK;
        webserver_hand_over(c, paths); // it closes what it cannot take
    } else {
        close_delete(&c);
    }
    // Comes after the connection has been handed over or closed, so once a drain returns, no
    // handshake thread is still working on one.
    handshake_count_out();
    vnx_thread_exit(nullptr);
}

} // namespace

int tls_holds_bytes(const Connection *c)
{
    return c && c->kind == CONN_KIND_TLS && c->tls_session && tls_library_loaded &&
                   tls_op<corbel_pending_fn>(CORBEL_SLOT_PENDING)(c->tls_session) > 0
               ? 1
               : 0;
}

int tls_handshake_step(Connection *c, const tls_identity_record *identity)
{
    if (!c || !c->tls_session || !tls_library_loaded)
        return -1;
    tls_step_record step;
    // The library receives every field not set here as zero.
    memset(&step, 0, sizeof step);
    step.session = c->tls_session;
    return tls_op<corbel_handshake_fn>(CORBEL_SLOT_HANDSHAKE)(&step, identity);
}

// May be called again when an environment is missing: the callbacks are registered anew, but an
// environment that exists is kept and only the missing one is created.
int tls_env_init(void)
{
    if (!tls_library_loaded)
        return -1;
    memset(&g_callbacks, 0, sizeof g_callbacks);
    g_callbacks.word[CORBEL_CB_CALLOC] = reinterpret_cast<intptr_t>(tls_mem_calloc);
    g_callbacks.word[CORBEL_CB_FREE] = reinterpret_cast<intptr_t>(tls_mem_free);
    g_callbacks.word[CORBEL_CB_REALLOC] = reinterpret_cast<intptr_t>(tls_mem_realloc);
    g_callbacks.word[CORBEL_CB_TIME] = reinterpret_cast<intptr_t>(tls_time);
    g_callbacks.word[CORBEL_CB_RECV] = reinterpret_cast<intptr_t>(tls_io_recv);
    g_callbacks.word[CORBEL_CB_SEND] = reinterpret_cast<intptr_t>(tls_io_send);
    g_callbacks.word[CORBEL_CB_NOOP] = reinterpret_cast<intptr_t>(tls_noop);
    // The library reads the trace level through this pointer. The word it points at is zero from
    // the memset unless tracing is switched on below.
    g_callbacks.word[CORBEL_CB_TRACE_LEVEL_REF] = reinterpret_cast<intptr_t>(&g_callbacks.word[CORBEL_CB_TRACE_LEVEL]);
    if (!g_env_read) {
        g_env_read = true;
        const char *v = vnx_getenv("VNXQZTRACE");
        g_trace_level = v ? vnx_atoi(v) : 0;
        if (g_trace_level < 0)
            g_trace_level = 0;
        g_mem_debug = vnx_is_yes(vnx_getenv("VNXQZMEMDBG")) != 0;
        // A negative VNXQZDBG switches tracing off even when VNXQZTRACE asks for it.
        const char *dbg = vnx_getenv("VNXQZDBG");
        if (dbg && vnx_atoi(dbg) < 0)
            g_trace_level = 0;
    }
    if (g_trace_level > 0) {
        g_callbacks.word[CORBEL_CB_TRACE_LEVEL] = g_trace_level;
        g_callbacks.word[CORBEL_CB_TRACE_SINK] = reinterpret_cast<intptr_t>(tls_trace_sink);
    }
    tls_op<corbel_register_callbacks_fn>(CORBEL_SLOT_REGISTER_CALLBACKS)(&g_callbacks, 2);
    const char *home = vnx_getenv("VANTREL_HOME");
    // Emptied before the environments are created, unless the variable is to be kept. This changes
    // the environment of the whole process, which other threads may be reading.
    if (home && *home && !vnx_is_yes(vnx_getenv("TM_KEEP_VANTREL_HOME")))
        vnx_putenv("VANTREL_HOME=");
    auto create = tls_op<corbel_create_env_fn>(CORBEL_SLOT_CREATE_ENV);
    if (!tls_server_env && create(&tls_server_env, &g_callbacks) != 0) {
        tls_server_env = nullptr;
        return -1;
    }
    if (!tls_client_env && create(&tls_client_env, &g_callbacks) != 0) {
        tls_client_env = nullptr;
        return -1;
    }
    return 0;
}

// Stops before the handshake, so the connection returned cannot carry data yet; it goes to
// ssl_handshake_start next. Failures are written to the log and not recorded on the listener.
Connection *tls_listener_accept(Connection *listener)
{
    if (!listener || tls_check(listener) != 0) {
        vnx_userlog("Connection to accept is not valid");
        return nullptr;
    }
    listener->status = CONN_POLLED;
    Connection *c = sock_accept_conn(listener);
    if (!c) {
        vnx_userlog("Fail to allocate new connection.");
        return nullptr;
    }
    if (c->socket < 0) {
        // Also when the queue has simply been emptied.
        vnx_userlog("All accepting port failed. exit");
        tls_conn_delete(&c);
        return nullptr;
    }
    if (tls_session_new(tls_transport, c, TLS_SIDE_SERVER, 0, nullptr) != 0 || !c->tls_session) {
        vnx_userlog("SSL Context not ok ");
        close_delete(&c);
        sock_set_last_error(0);
        return nullptr;
    }
    return c;
}

// Takes the connection over in any case: either a thread gets it or it is closed and deleted here,
// so the caller must not use it afterwards. With 99 pending another thread is started; with 100
// the connection is refused.
void ssl_handshake_start(Connection *conn, hash_table *paths)
{
    vnx_mutex_lock(&ssl_handshake_mutex);
    bool started = false;
    if (ssl_handshake_pending < 100) {
        auto *rec = static_cast<HandOver *>(WS_malloc_any(sizeof(HandOver)));
        vnx_thread_t th;
        if (rec) {
            rec->conn = conn;
            rec->paths = paths;
            // Counted before the thread exists. The mutex is held until the outcome is known, so
            // even a very quick thread counts itself out afterwards.
            ssl_handshake_pending++;
            if (vnx_thread_create(&th, ssl_handshake_thread, rec) == 0) {
                vnx_thread_detach(th);
                started = true;
            } else {
                // No thread: nobody would ever count this one out.
                ssl_handshake_pending--;
                WS_free(rec);
            }
        }
    } else {
        vnx_userlog("DROSK SSL too many handshakes.");
    }
    vnx_mutex_unlock(&ssl_handshake_mutex);
    // Done after the mutex is released, so closing a refused connection does not hold up threads
    // that want to count themselves out.
    if (!started)
        close_delete(&conn);
}

void ssl_handshake_drain(void)
{
    vnx_mutex_lock(&ssl_handshake_mutex);
    ssl_handshake_accepting = 0;
    while (ssl_handshake_pending > 0) {
        // Released during the sleep because the threads need the mutex both to see the cleared
        // flag and to count themselves out; held throughout, the count would never reach zero.
        vnx_mutex_unlock(&ssl_handshake_mutex);
        vnx_sleep_ms(10);
        vnx_mutex_lock(&ssl_handshake_mutex);
    }
    vnx_mutex_unlock(&ssl_handshake_mutex);
}

TransportClass *tls_transport_create(void)
{
    auto *t = static_cast<TransportClass *>(WS_malloc_any(sizeof(TransportClass)));
    if (!t)
        return nullptr;
    // Operations not assigned below stay null. The state is made with new instead, because its
    // strings need their constructors.
    memset(static_cast<void *>(t), 0, sizeof *t);
    auto *st = new (std::nothrow) TlsState;
    if (!st || vnx_mutex_init(nullptr, &st->mutex) != 0) {
        delete st;
        WS_free(t);
        return nullptr;
    }
    t->state = st;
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

// Does not run tls_cleanup: the session made by tls_init has to be released before, since its
// pointer disappears with the state.
void tls_transport_destroy(TransportClass *t)
{
    if (!t)
        return;
    TlsState *st = state_of(t);
    if (st) {
        vnx_mutex_destroy(&st->mutex);
        delete st;
    }
    WS_free(t);
}

// Says that the library and the server environment are there, not that credentials are loaded; a
// session can still be refused.
int tls_available(void)
{
    return tls_library_loaded && tls_server_env ? 1 : 0;
}
