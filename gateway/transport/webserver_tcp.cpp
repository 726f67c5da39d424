/*
 * webserver_tcp.cpp - connections, the poll, the plain TCP transport, the
 * socket routines both transports share, endpoint parsing, and
 * transport_init (see webserver.h).
 *
 * Every socket is non-blocking; the only wait in this file is poll(2) with
 * the caller's time-out (never select: descriptors above 1023 would
 * overflow its sets).  Linux error numbers are mapped onto the outcomes the
 * callers test (in progress, would block, address in use, reset...) in
 * sock_error_code, kept per thread for sock_last_error.  An interrupted
 * call is retried, never taken for the peer's close.  A connection's mutex
 * guards only its reference count.
 */
#include "webserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "stdsoap2.h"

#include "kestin.h"
#include "proxy.h"
#include "sco.h"
#include "tembra.h"
#include "vnxserver.h"

// Both pointers double as the "already built" mark: transport_init makes a table only where its
// pointer is null, and transport_cleanup nulls them again, so a later start builds new ones.
// tcp_transport also identifies the plain kind: tcp_transport_check and conn_sendv compare a
// connection's transport with it.
TransportClass *tcp_transport = nullptr;
TransportClass *tls_transport = nullptr;

extern SOAP_NMAC struct Namespace namespaces[];

namespace {

// Keeps its value until the next failure on this thread overwrites it. Among the socket routines
// here only a completed sock_connect and a successful accept reset it to 0, so it says something
// about a call only when read straight after that call failed.
thread_local int t_sock_error = 0;

void keep_error(int system_errno)
{
    t_sock_error = sock_error_code(system_errno);
}

// The part of an endpoint text after "scheme://", and whether its scheme
// passes the plain transport's rule: it must equal "http" over its own
// length (a shorter prefix of "http" passes).
const char *after_scheme(const char *text, bool *scheme_ok)
{
    const char *sep = strstr(text, "://");
    if (!sep) {
        *scheme_ok = true;
        return text;
    }
    size_t n = (size_t)(sep - text);
    *scheme_ok = n <= 4 && strncmp(text, "http", n) == 0;
    return sep + 3;
}

int64_t now_ms()
{
    return vnx_monotonic_ms();
}

bool valid_host_name(const char *h)
{
    if (!*h)
        return false;
    bool label_start = true;
    char prev = '\0';
    for (const char *p = h; *p; p++) {
        char c = *p;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (label_start) {
            if (!alnum)
                return false;
            label_start = false;
        } else if (c == '.') {
            if (prev == '-' || prev == '_' || prev == '.')
                return false;
            label_start = true;
        } else if (!alnum && c != '-' && c != '_') {
            return false;
        }
        prev = c;
    }
    // A label still waiting for its first character means the text ended in a dot, and the last
    // label has no dot after it to trigger the ending check in the loop, so both are tested here.
    return !label_start && prev != '-' && prev != '_';
}

// Resolves HOST for FAMILY into OUT (sockaddr of that family).  0 or -1.
int resolve(const char *host, int port, int family, bool passive, sockaddr_storage *out, socklen_t *len)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo *res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        // getaddrinfo reports through its own return codes and not reliably through errno, so one
        // fixed error stands for every failed look-up. It has no SOCK_ code of its own: on Linux,
        // where it is 99, sock_last_error then gives 10099.
        keep_error(EADDRNOTAVAIL);
        return -1;
    }
    // Only the first result is used, and it is copied out because freeaddrinfo releases the list
    // it lives in. OUT and LEN are written on success alone.
    memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

// The scope id of a link-local address without one: the index of the
// local interface that owns exactly that address.
void fill_scope_id(sockaddr_in6 *a)
{
    const unsigned char *b = a->sin6_addr.s6_addr;
    // This tests the ten-bit prefix fe80::/10. The second byte counts with its top two bits only:
    // fe80 and febf match (0xBF & 0xC0 is 0x80), fec0 does not.
    bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    if (!link_local || a->sin6_scope_id != 0)
        return;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6)
            continue;
        // The cast is valid only after the family check above, since the list also holds entries
        // of other families and entries with no address at all.
        auto *ia = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr);
        if (memcmp(&ia->sin6_addr, &a->sin6_addr, sizeof a->sin6_addr) == 0) {
            a->sin6_scope_id = if_nametoindex(i->ifa_name);
            break;
        }
    }
    freeifaddrs(list);
}

// The IPv4 address of HOST ("*" is any address): a dotted literal, else
// the first address a (thread-safe) look-up gives.
int ipv4_address(const char *host, in_addr *out)
{
    if (strcmp(host, "*") == 0) {
        out->s_addr = htonl(INADDR_ANY);
        return 0;
    }
    // The literal is tried first, so a numeric address never costs a name look-up. The port passed
    // to resolve below is 0 because only the address is taken from its result; the caller fills in
    // the port itself.
    if (inet_aton(host, out))
        return 0;
    sockaddr_storage ss;
    socklen_t len;
    if (resolve(host, 0, AF_INET, false, &ss, &len) < 0)
        return -1;
    *out = reinterpret_cast<sockaddr_in *>(&ss)->sin_addr;
    return 0;
}

// The namespace entry of the typedef namespace as it was before start-up.
const char *saved_ns_uri = nullptr;
const char *saved_ns_pattern = nullptr;
// These two are the heap strings the table row points to after set_typedef_namespace. This file
// owns them, and they must not be freed while the row still refers to them for good.
char *heap_ns_uri = nullptr;
char *heap_ns_pattern = nullptr;

// Finds the row by its prefix instead of by a fixed index, so the table's order does not matter.
// The table ends at the row with a null id; a table without the prefix gives null, and both
// callers then leave it unchanged.
struct Namespace *typedef_row()
{
    for (int i = 0; namespaces[i].id; i++)
        if (strcmp(namespaces[i].id, DROSK_TYPEDEF_PREFIX) == 0)
            return &namespaces[i];
    return nullptr;
}

// D selects how many arguments the format receives: null means three %s, otherwise four. A format
// that does not agree with that choice would read an argument that was never passed. The text is
// cut at 511 characters, and the caller owns the copy.
char *heap_printf(const char *format, const char *a, const char *b, const char *c, const char *d)
{
    char buf[512];
    if (d)
        snprintf(buf, sizeof buf, format, a, b, c, d);
    else
        snprintf(buf, sizeof buf, format, a, b, c);
    return WS_strdup(buf);
}

// Rewrites the typedef entry of the engine's static namespace table, the
// default that every request's own table starts from.
void set_typedef_namespace()
{
    struct Namespace *row = typedef_row();
    if (!row)
        return;
    const char *scheme = vnx_getenv("TM_URN_NAMESPACE");
    // Saved on the first call only. On a second call the row already points to this file's own
    // heap strings, and saving those would make restore_typedef_namespace put freed memory back
    // into the table.
    if (!saved_ns_uri) {
        saved_ns_uri = row->ns;
        saved_ns_pattern = row->in;
    }
    WS_free(heap_ns_uri);
    WS_free(heap_ns_pattern);
    if (scheme && *scheme) {
        // With TM_URN_NAMESPACE set to "x" the two strings begin "x:pack." and "x:*."; unset or
        // empty, they begin "urn:pack." and "urn:*.". The second is the pattern for incoming
        // names, in which gSOAP lets '*' match any text.
        heap_ns_uri = heap_printf("%s:%s.%s_typedef.%s", scheme, "pack", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890",
                                  "vesk11");
        heap_ns_pattern = heap_printf("%s:%s.%s_typedef.%s", scheme, "*", "*", "vesk11");
    } else {
        heap_ns_uri = heap_printf("urn:%s.%s_typedef.%s", "pack", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890", "vesk11",
                                  nullptr);
        heap_ns_pattern = heap_printf("urn:%s.%s_typedef.%s", "*", "*", "vesk11", nullptr);
    }
    // A failed copy leaves the field empty, which is not an error.
    row->ns = heap_ns_uri;
    row->in = heap_ns_pattern;
}

void restore_typedef_namespace()
{
    struct Namespace *row = typedef_row();
    // The row gets its original pointers back before the heap strings are freed below, so the
    // table never keeps a dangling pointer after teardown. When nothing was saved the row was
    // never changed, and it is left as it is.
    if (row && saved_ns_uri) {
        row->ns = saved_ns_uri;
        row->in = saved_ns_pattern;
    }
    saved_ns_uri = saved_ns_pattern = nullptr;
    WS_free(heap_ns_uri);
    WS_free(heap_ns_pattern);
    heap_ns_uri = heap_ns_pattern = nullptr;
}

// Turns off the delay that collects small writes, so a short reply leaves at once. A failure costs
// only speed, so it is printed and the socket stays in use.
void set_nodelay(int sock)
{
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        fprintf(stderr, "httpd: could not set socket option TCP_NODELAY.\n");
}

} // namespace

/* ---------------------------------------------------------------------
 * Errors
 * ------------------------------------------------------------------- */

int sock_error_code(int e)
{
    switch (e) {
    case 0: return 0;
    case EAGAIN: return SOCK_EWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return SOCK_EWOULDBLOCK;
#endif
    case EINPROGRESS:
    case EALREADY: return SOCK_EINPROGRESS;
    case EINTR: return SOCK_EINTR;
    case EISCONN: return SOCK_EISCONN;
    case EADDRINUSE: return SOCK_EADDRINUSE;
    case ECONNREFUSED: return SOCK_ECONNREFUSED;
    case ENETUNREACH: return SOCK_ENETUNREACH;
    case EHOSTUNREACH: return SOCK_EHOSTUNREACH;
    case ETIMEDOUT: return SOCK_ETIMEDOUT;
    case ECONNRESET:
    case EPIPE: return SOCK_ECONNRESET;
    default: return 10000 + e;
    }
}

int sock_last_error(void)
{
    return t_sock_error;
}

void sock_set_last_error(int code)
{
    t_sock_error = code;
}

/* ---------------------------------------------------------------------
 * Connections
 * ------------------------------------------------------------------- */

int conn_get_fd(Connection *c) { return c ? c->socket : -1; }

// The count is read under the mutex, but it may change as soon as the lock is released. A result
// of 1 is firm only when the caller holds that one reference itself, since then nobody else has
// one to copy.
int conn_ref_count(Connection *c)
{
    if (!c)
        return 0;
    vnx_mutex_lock(&c->mutex);
    int n = c->refs;
    vnx_mutex_unlock(&c->mutex);
    return n;
}

int conn_ref_inc(Connection *c)
{
    if (!c)
        return 0;
    vnx_mutex_lock(&c->mutex);
    int n = ++c->refs;
    vnx_mutex_unlock(&c->mutex);
    return n;
}

// Returns the count after the drop and stops at 0. The decision to free hangs on this return value
// and not on a separate read: of two threads dropping the last two references, one sees 1 and the
// other 0, so exactly one frees.
int conn_ref_dec(Connection *c)
{
    if (!c)
        return 0;
    vnx_mutex_lock(&c->mutex);
    int n = c->refs > 0 ? --c->refs : 0;
    vnx_mutex_unlock(&c->mutex);
    return n;
}

// Everything not set below starts as zero, the transport pointer included; the transport's own
// conn_new fills that in, and until then conn_close_delete takes its path without a transport. The
// first reference belongs to the caller.
Connection *conn_new_base(void)
{
    auto *c = static_cast<Connection *>(WS_malloc_any(sizeof(Connection)));
    if (!c)
        return nullptr;
    memset(static_cast<void *>(c), 0, sizeof *c);
    if (vnx_mutex_init(nullptr, &c->mutex) != 0) {
        WS_free(c);
        return nullptr;
    }
    // conn_release and the transports count and reach the socket through these pointers, so they
    // must be set before the connection is handed to anyone.
    c->get_fd = conn_get_fd;
    c->ref_count = conn_ref_count;
    c->ref_inc = conn_ref_inc;
    c->ref_dec = conn_ref_dec;
    c->socket = -1;
    c->status = CONN_NEW;
    c->family = CONN_FAMILY_IPV4;
    c->refs = 1;
    cached_clock(&c->created);
    return c;
}

// Runs without looking at the reference count, so it is right only when no other holder is left. A
// socket that close already handled is -1 here and is not closed twice.
void conn_free(Connection *c)
{
    if (!c)
        return;
    // The last holder gave the object up: its socket cannot be reached
    // through anything else any more.
    if (c->socket >= 0)
        ::close(c->socket);
    vnx_mutex_destroy(&c->mutex);
    WS_free(c->error_text);
    WS_free(c);
}

int conn_release(Connection **pp)
{
    if (!pp || !*pp)
        return 0;
    Connection *c = *pp;
    *pp = nullptr;
    // The caller's pointer is cleared even when others still hold the connection: it has given up
    // its own reference and must not use the object again.
    if (c->ref_dec(c) > 0)
        return 0;
    conn_free(c);
    return 0;
}

void conn_close_delete(Connection **pp)
{
    if (!pp || !*pp)
        return;
    Connection *c = *pp;
    if (!c->transport) {
        conn_free(c);
        *pp = nullptr;
        return;
    }
    // The order matters: close needs the object that conn_delete may free. With one reference the
    // plain transport closes the socket and frees the object. With two, its close does nothing
    // because the count is above 1, conn_delete lowers it to 1, and the socket stays open for the
    // other holder.
    c->transport->close(c);
    c->transport->conn_delete(pp);
    *pp = nullptr;
}

// A null connection is accepted and ignored, which lets the operations report a failed check
// without testing for null again. Any other call leaves the status at CONN_FAILED, so a caller
// that wants a different status sets it afterwards.
int transport_set_error_v(Connection *c, int code, const char *format, va_list ap)
{
    if (!c)
        return 0;
    c->error_code = code;
    c->status = CONN_FAILED;
    // The message is built completely before the old error text is freed, so a format argument may
    // point to that old text. Longer messages are cut at 4095 characters.
    char text[4096];
    vsnprintf(text, sizeof text, format ? format : "", ap);
    vnx_catlog(VNX_SET_DROSK, 100, text);
    WS_free(c->error_text);
    c->error_text = WS_strdup(text);
    return 0;
}

/* ---------------------------------------------------------------------
 * The poll
 * ------------------------------------------------------------------- */

int conn_poll(Connection **conns, int n, int mode, int64_t timeout_ms)
{
    if (n < 0 || (n > 0 && !conns))
        return -1;
    // Up to 20 entries use the stack, so the usual poll of a single connection allocates nothing.
    // Only a larger set needs the heap, and only that can fail for lack of memory.
    pollfd small[20];
    std::vector<pollfd> big;
    pollfd *fds = small;
    if (n > 20) {
        try {
            big.resize((size_t)n);
        } catch (...) {
            vnx_catlog(VNX_SET_DROSK, 101);
            return -1;
        }
        fds = big.data();
    }
    short events = (short)(((mode & POLL_READ) ? POLLIN : 0) | ((mode & POLL_WRITE) ? POLLOUT : 0));
    int taken = 0;
    for (int i = 0; i < n; i++) {
        // poll(2) skips entries with a negative descriptor, so an entry that is left out keeps its
        // place. Index i therefore means the same connection in fds and in conns when the results
        // are read below.
        fds[i].fd = -1;
        fds[i].events = events;
        fds[i].revents = 0;
        Connection *c = conns[i];
        // A slot without a connection (a dropped listener) is left out
        // without a word: there is nothing to record the error on.
        if (!c || !c->transport)
            continue;
        if (c->transport->check(c) != 0) {
            c->transport->set_error(c, -3, "Connection to poll is not valid");
            continue;
        }
        // Written before the wait, so a connection still in this state afterwards was not reported
        // ready: the time-out passed or another one was. Callers can tell the outcome from the
        // status alone.
        c->status = CONN_POLLED;
        int fd = c->get_fd(c);
        if (fd < 0) {
            c->transport->set_error(c, -2, "Connection fd is not valid");
            continue;
        }
        // Entries past the limit keep descriptor -1 and are not watched in this call, though their
        // status already says polled.
        if (taken >= NET_POLL_MAX)
            continue;
        fds[i].fd = fd;
        taken++;
    }
    // The end is fixed once on the monotonic clock, so signals cannot stretch the wait. With 1000
    // ms asked and an interruption after 300, the next round waits about 700; once the end has
    // passed it looks once more with a wait of 0.
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int rc;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        }
        rc = ::poll(fds, (nfds_t)n, wait);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    if (rc < 0) {
        keep_error(errno);
        return -1;
    }
    if (rc == 0)
        return 0;
    for (int i = 0; i < n; i++) {
        if (fds[i].fd < 0 || !fds[i].revents)
            continue;
        Connection *c = conns[i];
        short r = fds[i].revents;
        // A failed or closed socket counts as ready both ways, as a reader
        // learns the end from its next receive.
        if (r & (POLLOUT | POLLERR | POLLHUP))
            if (mode & POLL_WRITE)
                c->status = CONN_OK;
        // Tested after the write side, so when both modes are asked and both hold, the status ends
        // as CONN_READABLE.
        if (r & (POLLIN | POLLERR | POLLHUP))
            if (mode & POLL_READ)
                c->status = CONN_READABLE;
    }
    return rc;
}

// Tries once and, if nothing was there, waits once without reading again. A return of 0 thus means
// "call again" and not the end of the data; the poll has rewritten the status, which tells a ready
// socket from a time-out.
long conn_recv_wait(Connection *c, char *buffer, long length, int64_t timeout_ms)
{
    if (!c || !c->transport)
        return -1;
    long r = c->transport->recv(c, buffer, length);
    if (r != 0)
        return r;
    c->transport->poll(c, POLL_READ, timeout_ms);
    return 0;
}

// May send only part of the buffer, in which case it returns that count without waiting. The wait
// happens only when the socket took nothing, and the caller then offers the same bytes again.
long conn_send_wait(Connection *c, const char *buffer, long length, int64_t timeout_ms)
{
    if (!c || !c->transport)
        return -1;
    long r = c->transport->send(c, buffer, length);
    if (r != 0)
        return r;
    c->transport->poll(c, POLL_WRITE, timeout_ms);
    return 0;
}

long conn_sendv(Connection *c, const struct iovec *pieces, int n)
{
    if (!c || !c->transport || (n > 0 && !pieces))
        return -1;
    // Only the plain transport's bytes may go straight to the socket; another transport has to see
    // them in its own send. That path takes one piece and at most NET_IO_CHUNK of it, so the
    // caller must expect a small part of the whole.
    if (c->transport != tcp_transport) {
        for (int i = 0; i < n; i++)
            if (pieces[i].iov_len > 0)
                return c->transport->send(c, static_cast<const char *>(pieces[i].iov_base),
                                          (long)(pieces[i].iov_len < (size_t)NET_IO_CHUNK ? pieces[i].iov_len
                                                                                          : (size_t)NET_IO_CHUNK));
        return 0;
    }
    if (tcp_transport_check(c) != 0) {
        tcp_transport_set_error(c, -3, "Connection to send is not valid");
        return -1;
    }
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec *>(pieces);
    msg.msg_iovlen = (size_t)n;
    for (;;) {
        // The count may end in the middle of a piece: with pieces of 100 and 50 bytes and a result
        // of 120, the first is done and the second goes on at offset 20. The pieces themselves are
        // not changed, so the caller moves them forward.
        ssize_t k = ::sendmsg(c->socket, &msg, MSG_NOSIGNAL);
        if (k > 0) {
            c->status = CONN_OK;
            return (long)k;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k == 0) {
            c->status = CONN_PEER_CLOSED;
            return -1;
        }
        int code = sock_error_code(errno);
        t_sock_error = code;
        if (code == SOCK_EWOULDBLOCK) {
            c->status = CONN_SEND_WOULDBLOCK;
            return 0;
        }
        tcp_transport_set_error(c, -2, "Connection sending fails. Errcode = %d", code);
        return -1;
    }
}

/* ---------------------------------------------------------------------
 * Sockets
 * ------------------------------------------------------------------- */

int sock_create(void)
{
    int family = srv_use_ipv6 ? AF_INET6 : AF_INET;
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        keep_error(errno);
        return -1;
    }
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
        // The error is stored before the close, which could overwrite errno.
        keep_error(errno);
        ::close(s);
        return -1;
    }
    set_nodelay(s);
    return s;
}

// SOCK stays the caller's on failure; nothing here closes it. ENDPOINT must carry a port, since a
// listener has no default, while sock_connect falls back on one.
int sock_bind_listen(int sock, const char *endpoint)
{
    int port;
    if (!endpoint || endpoint_port(endpoint, &port) < 0)
        return -1;
    char host[1024];
    if (endpoint_host(endpoint, host) < 0) {
        keep_error(EADDRNOTAVAIL);
        return -1;
    }
    int one = 1;
    // A restart or a reload binds again while old connections of the port
    // are still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!srv_use_ipv6) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        if (ipv4_address(host, &a.sin_addr) < 0)
            return -1;
        if (::bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            keep_error(errno);
            return -1;
        }
    } else {
        // Linux sockets of this family also take IPv4 unless told not to;
        // an IPv6 endpoint listens on IPv6 only.
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage ss;
        socklen_t len;
        if (resolve(host, port, AF_INET6, true, &ss, &len) < 0)
            return -1;
        fill_scope_id(reinterpret_cast<sockaddr_in6 *>(&ss));
        if (::bind(sock, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            keep_error(errno);
            return -1;
        }
    }
    if (::listen(sock, listen_backlog) != 0) {
        keep_error(errno);
        return -1;
    }
    return 0;
}

// Starts a connect. Since the socket is non-blocking, -1 is the ordinary first answer, with
// SOCK_EINPROGRESS as the last error; conn_tcp_connect uses that code to tell a started attempt
// from a failed one.
int sock_connect(int *sockp, const char *endpoint, int default_port)
{
    if (!sockp || !endpoint)
        return -1;
    int port;
    if (endpoint_port(endpoint, &port) < 0)
        port = default_port;
    if (port <= 0)
        return -1;
    char host[1024];
    if (endpoint_host(endpoint, host) < 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (srv_use_ipv6) {
        // The any-address is meaningful for listening only and names no peer to connect to; "*" is
        // turned away for the same reason on the IPv4 side.
        if (strcmp(host, "::") == 0)
            return -1;
        if (resolve(host, port, AF_INET6, false, &ss, &len) < 0)
            return -1;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        if (strcmp(host, "*") == 0 || ipv4_address(host, &a->sin_addr) < 0)
            return -1;
        len = sizeof *a;
    }
    if (srv_proxy_configured)
        return proxy_connect(sockp, reinterpret_cast<sockaddr *>(&ss), len);
    if (::connect(*sockp, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        keep_error(errno);
        return -1;
    }
    t_sock_error = 0;
    return 0;
}

// Has three results: null when no object could be made, a connection with socket -1 when the
// accept failed (the reason is in sock_last_error), and a connected one. The caller tests the
// socket and deletes the object in the second case.
Connection *sock_accept_conn(Connection *listener)
{
    if (!listener || !listener->transport)
        return nullptr;
    Connection *c = listener->transport->conn_new();
    if (!c)
        return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int s;
    do {
        // accept4 sets both flags in the same step. An accepted socket does not inherit the
        // listener's non-blocking mode on Linux, so it has to be asked for here.
        s = accept4(listener->socket, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        keep_error(errno);
        return c;
    }
    t_sock_error = 0;
    c->socket = s;
    set_nodelay(s);
    if (listener->family == CONN_FAMILY_IPV6 && ss.ss_family == AF_INET6) {
        memcpy(&c->peer6, &ss, sizeof c->peer6);
        c->family = CONN_FAMILY_IPV6;
    } else if (ss.ss_family == AF_INET) {
        memcpy(&c->peer4, &ss, sizeof c->peer4);
    }
    return c;
}

namespace {

// Moves up to LENGTH bytes through IO (one recv or send of at most ASK
// bytes at offset DONE) in pieces of NET_IO_CHUNK, again after EINTR.  A
// receive stops at a short piece (the socket has nothing more for now); a
// send goes on until all is written.  A socket that would block after some
// bytes ends the call with what moved.  0 with *COUNT the bytes moved, or
// the socket error code.
template <typename Io>
int sock_transfer(long length, long *count, bool stop_at_short_piece, Io io)
{
    long total = 0;
    while (total < length) {
        long ask = length - total < NET_IO_CHUNK ? length - total : NET_IO_CHUNK;
        ssize_t n = io(total, ask);
        if (n > 0) {
            total += n;
            if (stop_at_short_piece && n != ask)
                break;
            continue;
        }
        // For a receive this is the peer's close. It is not an error code: the call returns 0, and
        // a count of 0 tells the caller that the stream has ended.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        int code = sock_error_code(errno);
        t_sock_error = code;
        // Bytes already moved must not be hidden behind "would block". After 3000 bytes the result
        // is 0 with a count of 3000; with none moved it is SOCK_EWOULDBLOCK with a count of 0.
        if (code == SOCK_EWOULDBLOCK && total > 0)
            break;
        if (count)
            *count = total;
        return code;
    }
    if (count)
        *count = total;
    return 0;
}

} // namespace

int sock_recv(int sock, char *buffer, long length, long *count)
{
    return sock_transfer(length, count, true,
                         [&](long done, long ask) { return ::recv(sock, buffer + done, (size_t)ask, 0); });
}

int sock_send(int sock, const char *buffer, long length, long *count)
{
    return sock_transfer(length, count, false,
                         [&](long done, long ask) { return ::send(sock, buffer + done, (size_t)ask, MSG_NOSIGNAL); });
}

void sock_close(int sock)
{
    if (sock >= 0)
        ::close(sock);
}

int sock_peer_alive(int sock)
{
    if (sock < 0)
        return -1;
    // A poll with no wait settles the common case in one call: nothing to report means the
    // connection is idle and usable.
    pollfd p{sock, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return 0;
    char peek[256];
    ssize_t n;
    do {
        // Peeking leaves the bytes in the socket, so the check changes nothing for a later reader.
        // A close gives 0 here and a reset a negative result; both end in the final -1, and only
        // "would block", a false alarm of the poll, counts as alive.
        n = ::recv(sock, peek, sizeof peek, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    // Bytes waiting on an idle connection are a late answer or the tail of
    // an earlier one: read as the next reply they would answer the wrong
    // request.  Such a connection is as unusable as a closed one.
    return -1;
}

int endpoint_port(const char *endpoint, int *port)
{
    if (!endpoint || !port)
        return -1;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", endpoint);
    char *p = strstr(copy, "://");
    p = p ? p + 3 : copy;
    char *start;
    // An IPv6 literal contains colons itself, so the port is looked for after "]:" and not at the
    // first colon: "[::1]:8443" gives 8443.
    if (srv_use_ipv6 && *p == '[') {
        char *b = strstr(p, "]:");
        if (!b)
            return -1;
        start = b + 2;
    } else {
        char *c = strchr(p, ':');
        if (!c)
            return -1;
        start = c + 1;
    }
    long v = 0;
    int digits = 0;
    // Stopping after six digits keeps the value far from overflow, while six are still enough for
    // the range check to refuse a number such as 123456.
    for (char *q = start; *q >= '0' && *q <= '9' && digits < 6; q++, digits++)
        v = v * 10 + (*q - '0');
    if (digits == 0 || v < 1 || v > 65534)
        return -1;
    *port = (int)v;
    return 0;
}

int endpoint_host(const char *endpoint, char *host)
{
    if (!endpoint || !host)
        return -1;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", endpoint);
    char *p = strstr(copy, "://");
    p = p ? p + 3 : copy;
    host[0] = '\0';
    if (srv_use_ipv6 && *p == '[') {
        char *e = strchr(p, ']');
        if (!e)
            return -1;
        *e = '\0';
        snprintf(host, 1024, "%s", p + 1);
    } else {
        // The host ends at the port or at the path, whichever comes first.
        size_t n = strcspn(p, ":/");
        p[n] = '\0';
        snprintf(host, 1024, "%s", p);
    }
    if (!strchr(host, ':') && valid_host_name(host))
        return 1;
    // The any-address is written differently in each mode: "::" (in brackets) for IPv6 and "*" for
    // IPv4. "*" is refused in IPv6 mode.
    if (srv_use_ipv6) {
        in6_addr a6;
        if (strcmp(host, "::") == 0 || inet_pton(AF_INET6, host, &a6) == 1)
            return 2;
        return -1;
    }
    in_addr a4;
    if (strcmp(host, "*") == 0 || inet_aton(host, &a4))
        return 2;
    return -1;
}

/* ---------------------------------------------------------------------
 * The plain transport
 * ------------------------------------------------------------------- */

const char *tcp_transport_name(void) { return "http"; }

// Fills the whole table, so callers can use the entries without testing them. Every operation
// checks its connection against the tcp_transport pointer, so that must point to this table before
// the first connection is used.
int tcp_transport_init(TransportClass *t)
{
    if (!t)
        return -1;
    t->name = tcp_transport_name;
    t->init = tcp_transport_init;
    t->cleanup = tcp_transport_cleanup;
    t->conn_new = tcp_transport_conn_new;
    t->conn_delete = tcp_transport_conn_delete;
    t->bind = tcp_transport_bind;
    t->accept = tcp_transport_accept;
    t->connect = tcp_transport_connect;
    t->close = tcp_transport_close;
    t->recv = tcp_transport_recv;
    t->send = tcp_transport_send;
    t->poll = tcp_transport_poll;
    t->check = tcp_transport_check;
    t->set_error = tcp_transport_set_error;
    t->sockets_started = 1; // nothing to start on this system
    return 0;
}

int tcp_transport_cleanup(TransportClass *t)
{
    if (t)
        t->sockets_started = 0;
    return 0;
}

Connection *tcp_transport_conn_new(void)
{
    Connection *c = conn_new_base();
    if (!c)
        return nullptr;
    c->transport = tcp_transport;
    c->kind = CONN_KIND_PLAIN;
    return c;
}

int tcp_transport_conn_delete(Connection **pp)
{
    return conn_release(pp);
}

// Tells whether an operation may go on. A new connection passes without a socket, because bind and
// connect are what give it one; in any other state a missing socket is an error. The last test
// refuses a connection of another transport and any use before transport_init.
int tcp_transport_check(Connection *c)
{
    if (!c || c->status < 0 || c->kind != CONN_KIND_PLAIN)
        return -2;
    if (c->socket < 0 && c->status != CONN_NEW)
        return -3;
    if (!tcp_transport || c->transport != tcp_transport)
        return -4;
    return 0;
}

int tcp_transport_set_error(Connection *c, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    transport_set_error_v(c, code, format, ap);
    va_end(ap);
    return 0;
}

int tcp_transport_bind(Connection *c, const char *endpoint)
{
    if (tcp_transport_check(c) != 0 || !endpoint) {
        tcp_transport_set_error(c, -3, "Connection to bind is not valid");
        return -1;
    }
    bool scheme_ok;
    const char *host = after_scheme(endpoint, &scheme_ok);
    if (!scheme_ok) {
        tcp_transport_set_error(c, -3, "Endpoint %s not match protocol HTTP", endpoint);
        return -1;
    }
    return conn_tcp_listen(c, host, -3, "Can not create a new socket", "Can not bind to address <%s>");
}

int conn_tcp_listen(Connection *c, const char *host, int code, const char *no_socket, const char *no_bind)
{
    int s = sock_create();
    if (s < 0) {
        c->transport->set_error(c, code, "%s", no_socket);
        return -1;
    }
    // Stored before the bind, so that after a failure the socket still belongs to the connection
    // and is closed with it.
    c->socket = s;
    c->family = srv_use_ipv6 ? CONN_FAMILY_IPV6 : CONN_FAMILY_IPV4;
    if (sock_bind_listen(s, host) == 0) {
        c->status = CONN_OK;
        return 0;
    }
    int err = sock_last_error();
    char text[1200];
    // NO_BIND is used as a format and must hold exactly one %s for the host. The finished text
    // then goes through "%s", so a percent sign in the host is not read as a format.
    snprintf(text, sizeof text, no_bind, host);
    c->transport->set_error(c, code, "%s", text);
    t_sock_error = err; // the caller (the reload's test-bind) still reads it
    return -1;
}

Connection *tcp_transport_accept(Connection *listener)
{
    if (tcp_transport_check(listener) != 0) {
        tcp_transport_set_error(listener, -3, "Connection to accept is not valid");
        return nullptr;
    }
    listener->status = CONN_POLLED;
    Connection *c = sock_accept_conn(listener);
    if (!c) {
        tcp_transport_set_error(listener, -2, "Fail to allocate new connection.");
        return nullptr;
    }
    // Null with the listener's status still CONN_POLLED means that nothing could be accepted this
    // time. The failed allocation above marks the listener itself as failed.
    if (c->socket < 0) {
        tcp_transport_conn_delete(&c);
        return nullptr;
    }
    c->status = CONN_OK;
    return c;
}

// Leaves the status to the caller when it returns 1. Each attempt keeps its socket in the
// connection, and the pair of an open socket and CONN_CONNECTING is what lets a later call skip
// the start and only wait.
int conn_tcp_connect(Connection *c, const char *host, const char *endpoint, int default_port, int64_t timeout_ms)
{
    TransportClass *t = c->transport;
    // A negative time-out means the configured limit, and running out of it is an error. Zero or
    // more is the caller's own slice of waiting, after which the attempt stays open.
    int64_t wait = timeout_ms >= 0 ? timeout_ms : (int64_t)net_timeout_seconds * 1000;
    if (!(c->socket >= 0 && c->status == CONN_CONNECTING)) {
        c->socket = sock_create();
        c->watch_key = 0;
        if (c->socket < 0) {
            t->set_error(c, -3, "Can not create a new socket");
            return -1;
        }
        c->family = srv_use_ipv6 ? CONN_FAMILY_IPV6 : CONN_FAMILY_IPV4;
        if (sock_connect(&c->socket, host, default_port) == 0)
            return 1;
        int err = sock_last_error();
        if (err == 0 || err == SOCK_EISCONN)
            return 1;
        if (err != SOCK_EWOULDBLOCK && err != SOCK_EINPROGRESS && err != 11 && err != SOCK_EINTR) {
            t->set_error(c, -2, "Cannot connect to %s", endpoint);
            return -1;
        }
    }
    // With no time to wait the socket is not looked at, so the result of the attempt is learned
    // from a later call with a wait above 0.
    if (wait <= 0) {
        c->status = CONN_CONNECTING;
        return 0;
    }
    // A finished connect shows as writable and a failed one as an error; asking for both modes
    // catches either.
    int r = conn_poll(&c, 1, POLL_READ | POLL_WRITE, wait);
    if (r > 0) {
        // Ready only says the attempt is over: a refused connect is ready
        // too.  The socket's own error tells which.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            so_error = errno;
        if (so_error == 0)
            return 1;
        keep_error(so_error);
        t->set_error(c, -2, "Cannot connect to %s", endpoint);
        return -1;
    }
    if (r == 0 && timeout_ms >= 0) {
        // conn_poll has overwritten the status, so it is set again; without it the next call would
        // open a second socket instead of going on with this one.
        c->status = CONN_CONNECTING;
        return 0;
    }
    if (r == 0)
        t->set_error(c, -2, "Connect to %s timeout", endpoint);
    else
        t->set_error(c, -2, "Cannot connect to %s", endpoint);
    return -1;
}

int tcp_transport_connect(Connection *c, const char *endpoint, int64_t timeout_ms)
{
    if (tcp_transport_check(c) != 0 || !endpoint) {
        tcp_transport_set_error(c, -3, "Connection to connect with is not valid");
        return -1;
    }
    bool scheme_ok;
    const char *host = after_scheme(endpoint, &scheme_ok);
    if (!scheme_ok) {
        tcp_transport_set_error(c, -3, "Endpoint %s not match protocol HTTP", endpoint);
        return -1;
    }
    int r = conn_tcp_connect(c, host, endpoint, 80, timeout_ms);
    if (r == 1)
        c->status = CONN_OK;
    // Connected and still under way both return 0. The caller tells them apart by the status,
    // CONN_OK or CONN_CONNECTING.
    return r < 0 ? -1 : 0;
}

int tcp_transport_close(Connection *c)
{
    if (!c)
        return 0;
    // Another holder may still be using the socket, so it is closed only with the last reference.
    // The -1 stored below keeps conn_free from closing the same number again after the system has
    // given it to someone else.
    if (c->ref_count(c) > 1)
        return 0;
    if (c->socket >= 0) {
        ::close(c->socket); // which also takes it out of the watch
        c->socket = -1;
    }
    c->watch_key = 0;
    c->status = CONN_FAILED;
    return 0;
}

long tcp_transport_recv(Connection *c, char *buffer, long length)
{
    if (tcp_transport_check(c) != 0 || !buffer) {
        tcp_transport_set_error(c, -3, "Connection to receive is not valid");
        return -1;
    }
    long total = 0;
    // Until the socket is seen empty, bytes may wait in it that its watch
    // will not report again.
    c->read_all = 0;
    while (total < length) {
        long ask = length - total < NET_IO_CHUNK ? length - total : NET_IO_CHUNK;
        ssize_t n = ::recv(c->socket, buffer + total, (size_t)ask, 0);
        if (n > 0) {
            total += n;
            // A full piece may have more behind it, so the loop asks again. If the buffer fills
            // exactly, the loop ends with read_all still 0, and a reader must read again before it
            // waits for the socket.
            if (n == ask)
                continue;
            c->read_all = 1; // a short read emptied the socket
            break;
        }
        // A close seen after some bytes is not reported now: those bytes are returned first, and
        // the next receive meets the close again and gives CONN_PEER_CLOSED.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue; // a signal is no end of the peer's data
        int code = sock_error_code(errno);
        t_sock_error = code;
        if (code == SOCK_EWOULDBLOCK) {
            c->read_all = 1;
            if (total > 0)
                break;
            c->status = CONN_RECV_WOULDBLOCK;
            return 0;
        }
        c->status = CONN_FAILED;
        return -1;
    }
    if (total > 0) {
        c->status = CONN_OK;
        return total;
    }
    c->status = CONN_PEER_CLOSED;
    return -1;
}

long tcp_transport_send(Connection *c, const char *buffer, long length)
{
    if (tcp_transport_check(c) != 0 || (!buffer && length > 0)) {
        tcp_transport_set_error(c, -3, "Connection to send is not valid");
        return -1;
    }
    long total = 0;
    while (total < length) {
        long ask = length - total < NET_IO_CHUNK ? length - total : NET_IO_CHUNK;
        ssize_t n = ::send(c->socket, buffer + total, (size_t)ask, MSG_NOSIGNAL);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        int code = sock_error_code(errno);
        t_sock_error = code;
        if (code == SOCK_EWOULDBLOCK) {
            // A partial send is a success, and the returned count tells the caller where to go on.
            // Only a socket that took nothing gives 0 with CONN_SEND_WOULDBLOCK.
            if (total > 0)
                break;
            c->status = CONN_SEND_WOULDBLOCK;
            return 0;
        }
        tcp_transport_set_error(c, -2, "Connection sending fails. Errcode = %d", code);
        return -1;
    }
    if (total > 0) {
        c->status = CONN_OK;
        return total;
    }
    c->status = CONN_PEER_CLOSED;
    return -1;
}

int tcp_transport_poll(Connection *c, int mode, int64_t timeout_ms)
{
    return conn_poll(&c, 1, mode, timeout_ms);
}

/* ---------------------------------------------------------------------
 * Start-up and teardown
 * ------------------------------------------------------------------- */

int transport_init(int key_strength)
{
    // A send to a peer that went away must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (!tcp_transport) {
        auto *t = static_cast<TransportClass *>(WS_malloc_any(sizeof(TransportClass)));
        if (!t)
            return -1;
        memset(static_cast<void *>(t), 0, sizeof *t);
        tcp_transport = t;
        if (tcp_transport_init(t) != 0)
            return -1;
    }
    if (!tls_transport) {
        tls_transport = tls_transport_create();
        // Stored before the TLS table's init runs, so the value is already in place for it.
        tls_key_strength = key_strength;
        if (!tls_transport || tls_transport->init(tls_transport) != 0)
            return -1;
    }
    // Tested after both tables exist, so a failure here leaves them allocated; transport_cleanup
    // frees them.
    if (!srv_instance || srv_instance->transport_mode != 1)
        return -1;
    // A setting of 0 means "not configured" and keeps the built-in value, for example a backlog of
    // 4096.
    if (srv_instance->net_timeout != 0)
        net_timeout_seconds = srv_instance->net_timeout;
    if (srv_instance->backlog != 0)
        listen_backlog = srv_instance->backlog;
    set_typedef_namespace();
    return 0;
}

// Every connection must be gone before this runs, as each one keeps a pointer to its transport's
// table. A second call finds null pointers and nothing saved, and does nothing more.
void transport_cleanup(void)
{
    if (tcp_transport) {
        tcp_transport->cleanup(tcp_transport);
        WS_free(tcp_transport);
        tcp_transport = nullptr;
    }
    if (tls_transport) {
        if (tls_transport->cleanup)
            tls_transport->cleanup(tls_transport);
        tls_transport_destroy(tls_transport);
        tls_transport = nullptr;
    }
    restore_typedef_namespace();
}
