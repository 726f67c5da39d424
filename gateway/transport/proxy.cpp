/*
 * proxy.cpp - the SOCKS 5 proxy client (see proxy.h).
 *
 * The proxy list is read from the current configuration at every connect,
 * so a reload that adds or removes it takes effect at the next outbound
 * connection; an instance without a list connects directly.  Every
 * attempt that fails leaves its socket behind and the next one starts on a
 * fresh socket.  The socket stays non-blocking: each wait is a poll bounded
 * by the network time-out, and a failed wait fails the connect.  Only the
 * method "no authentication" is offered, and only IPv4 destinations can be
 * asked for.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>

#include "tembra.h"
#include "vnx_ordal.h"
#include "vnxserver.h"
#include "webserver.h"

namespace {

// Covers the three calls made on the non-blocking socket: send and recv report EAGAIN or
// EWOULDBLOCK, while a connect that has merely started reports EINPROGRESS.
bool would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS;
}

// Waits until S is ready for EVENTS or DEADLINE (monotonic ms) passes.
bool wait_for(int s, short events, int64_t deadline)
{
    for (;;) {
        // The time left is computed afresh on each pass, so signals that interrupt the poll cannot
        // stretch the wait beyond the deadline.
        int64_t left = deadline - vnx_monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{s, events, 0};
        // The cap keeps the value within an int; if a capped poll runs out before the deadline,
        // the loop simply polls again.
        int r = ::poll(&p, 1, (int)(left > 1000000 ? 1000000 : left));
        // An error or hang-up on the socket also counts as ready; the caller learns of it from
        // SO_ERROR or its next send or recv.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool ipv4_of(const char *host, in_addr *out)
{
    if (inet_aton(host, out))
        return true;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Connects *SOCK to one proxy entry; false leaves a fresh socket in *SOCK.
bool connect_entry(int *sock, const std::string &entry, int64_t deadline)
{
    int port = 0;
    // An entry without a usable port gets 1080, the usual SOCKS port.
    if (endpoint_port(entry.c_str(), &port) < 0)
        port = 1080;
    char host[1024];
    in_addr a{};
    // Nothing has been tried on the socket yet, so it can serve the next entry as it is.
    if (endpoint_host(entry.c_str(), host) < 0 || !ipv4_of(host, &a))
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr = a;
    int r;
    do {
        r = ::connect(*sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    bool ok = r == 0;
    if (!ok && would_block(errno) && wait_for(*sock, POLLOUT, deadline)) {
        // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ok = getsockopt(*sock, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
    if (ok)
        return true;
    sock_close(*sock);
    *sock = sock_create();
    return false;
}

int direct_connect(int *sock, const sockaddr *dest, socklen_t length)
{
    if (::connect(*sock, dest, length) == 0) {
        sock_set_last_error(0);
        return 0;
    }
    // A connect still in progress also ends here with -1, so the caller has to tell it from a real
    // failure by the last error.
    sock_set_last_error(sock_error_code(errno));
    return -1;
}

} // namespace

// Waits for room only while fewer than MINIMUM bytes are sent; beyond that a full socket ends the
// call with a short count. A failed wait gives -1, but a send error gives the count so far,
// possibly 0, so callers compare the result with the length they wanted.
long socks_send_all(int sock, const unsigned char *buffer, long length, long minimum, int64_t deadline)
{
    long sent = 0;
    while (sent < length) {
        // Without MSG_NOSIGNAL, a proxy that has closed the connection would raise SIGPIPE, which
        // by default ends the process.
        ssize_t n = ::send(sock, buffer + sent, (size_t)(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && would_block(errno) && minimum > 0 && sent < minimum) {
            if (!wait_for(sock, POLLOUT, deadline))
                return -1;
            continue;
        }
        break;
    }
    return sent;
}

// Stops once MINIMUM bytes are in, though one recv may bring up to LENGTH. The handshake passes
// the same number for both, so it never swallows bytes that follow its own. With nothing received,
// 0 means the peer closed and -1 an error or time-out.
long socks_recv_all(int sock, unsigned char *buffer, long length, long minimum, int64_t deadline)
{
    long got = 0;
    long last = 0;
    while (got < minimum && got < length) {
        ssize_t n = ::recv(sock, buffer + got, (size_t)(length - got), 0);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && would_block(errno)) {
            // A wait that fails or runs out ends the call: retrying it
            // would hold the worker for ever.
            if (!wait_for(sock, POLLIN, deadline))
                return got > 0 ? got : -1;
            continue;
        }
        last = n < 0 ? -1 : 0;
        break;
    }
    return got > 0 ? got : last;
}

int socks5_negotiate_method(int sock, int64_t deadline)
{
    // Version 5, one method on offer, and that method is 0, no authentication.
    static const unsigned char greeting[3] = {5, 1, 0};
    if (socks_send_all(sock, greeting, 3, 3, deadline) != 3) {
        vnx_catlog(VNX_SET_DROSK, 1438);
        return -1;
    }
    unsigned char answer[2];
    long n = socks_recv_all(sock, answer, 2, 2, deadline);
    if (n < 2) {
        vnx_catlog(VNX_SET_DROSK, 1439, (int)(n > 0 ? n : 0), 2);
        return -1;
    }
    if (answer[0] != 5) {
        vnx_catlog(VNX_SET_DROSK, 1440, (int)answer[0], 5);
        return -1;
    }
    if (answer[1] == 0)
        return 0;
    // 255 is the proxy's refusal of every offered method; any other value names a method that was
    // not offered.
    if (answer[1] == 255)
        vnx_catlog(VNX_SET_DROSK, 1453);
    else
        vnx_catlog(VNX_SET_DROSK, 1441, (int)answer[1]);
    return -1;
}

// Returns 0 for a well-formed reply even when the proxy refused; the caller judges reply[1]. The
// bound address and port are read and dropped, so that the next byte on the socket belongs to the
// destination's stream.
int socks_read_reply(int sock, unsigned char *reply, int64_t deadline)
{
    if (socks_recv_all(sock, reply, 4, 4, deadline) != 4 || reply[0] != 5)
        return -1;
    long rest;
    if (reply[3] == 1) {
        rest = 4 + 2;
    } else if (reply[3] == 4) {
        rest = 16 + 2;
    } else if (reply[3] == 3) {
        unsigned char n;
        if (socks_recv_all(sock, &n, 1, 1, deadline) != 1)
            return -1;
        // A name is preceded by its length byte: n = 9 leaves 11 bytes to read, and the largest,
        // 255, gives 257, which fits the tail buffer.
        rest = n + 2;
    } else {
        return -1;
    }
    unsigned char tail[258];
    return socks_recv_all(sock, tail, rest, rest, deadline) == rest ? 0 : -1;
}

// Codes 3 to 6 have an error of their own and are not logged; the other failures are logged and
// share "connection refused".
int socks_reply_ok(int version, int code)
{
    switch (code) {
    case 0: return 1;
    case 1: vnx_catlog(VNX_SET_DROSK, 1431); break;
    case 2: vnx_catlog(VNX_SET_DROSK, 1432); break;
    case 3: sock_set_last_error(SOCK_ENETUNREACH); return 0;
    case 4: sock_set_last_error(SOCK_EHOSTUNREACH); return 0;
    case 5: sock_set_last_error(SOCK_ECONNREFUSED); return 0;
    case 6: sock_set_last_error(SOCK_ETIMEDOUT); return 0;
    case 7: vnx_catlog(VNX_SET_DROSK, 1433); break;
    case 8: vnx_catlog(VNX_SET_DROSK, 1434); break;
    default: vnx_catlog(VNX_SET_DROSK, 1435, version, code); break;
    }
    sock_set_last_error(SOCK_ECONNREFUSED);
    return 0;
}

int proxy_connect_via(int *sock, const struct sockaddr *dest, socklen_t length, const char *list, int timeout_s)
{
    sock_set_last_error(0);
    // One deadline spans all proxy entries and the handshake, so a slow first entry leaves less
    // time for the next. A time-out of 0 or less counts as 300 seconds.
    const int64_t deadline = vnx_monotonic_ms() + (int64_t)(timeout_s > 0 ? timeout_s : 300) * 1000;
    auto refused = [] {
        // Keeps a more precise error, such as the one set from the proxy's reply code, and fills
        // in a general one only when none is set.
        if (sock_last_error() == 0)
            sock_set_last_error(SOCK_ECONNREFUSED);
        return -1;
    };
    if (!sock || !dest)
        return refused();
    bool connected = false;
    std::string all = list ? list : "";
    for (size_t start = 0; !connected && start < all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string entry = all.substr(start, end - start);
        // For " p1, p2" the first pass ends at 3 and goes on from 4; the second ends at 7, the
        // size, and sets start to 8, which stops the loop.
        start = end + 1;
        size_t a = entry.find_first_not_of(" \t"), b = entry.find_last_not_of(" \t");
        // Skips blank entries, and all remaining ones once no new socket could be made.
        if (a == std::string::npos || *sock < 0)
            continue;
        connected = connect_entry(sock, entry.substr(a, b - a + 1), deadline);
    }
    // With a list configured there is no fallback to a direct connection.
    if (!connected)
        return refused();
    if (dest->sa_family != AF_INET || length < (socklen_t)sizeof(sockaddr_in)) {
        vnx_catlog(VNX_SET_DROSK, 1451, (int)dest->sa_family);
        return refused();
    }
    if (socks5_negotiate_method(*sock, deadline) != 0)
        return refused();
    const auto *d = reinterpret_cast<const sockaddr_in *>(dest);
    unsigned char request[10] = {5, 1, 0, 1};
    // Address and port are already in network byte order and are copied unchanged: port 443 goes
    // out as the bytes 1 and 187.
    memcpy(request + 4, &d->sin_addr, 4);
    memcpy(request + 8, &d->sin_port, 2);
    if (socks_send_all(*sock, request, sizeof request, sizeof request, deadline) != (long)sizeof request)
        return refused();
    unsigned char reply[4];
    if (socks_read_reply(*sock, reply, deadline) != 0)
        return refused();
    if (!socks_reply_ok(reply[0], reply[1]))
        return refused();
    sock_set_last_error(0);
    return 0;
}

int proxy_connect(int *sock, const struct sockaddr *dest, socklen_t length)
{
    std::string list;
    int timeout = 0;
    if (cfg_handle *h = cfg_acquire()) {
        if (const cfg_instance *in = cfg_get_instance(h)) {
            // The text is copied while the handle is held, because the connect runs after its
            // release.
            list = in->proxy_list ? in->proxy_list : "";
            timeout = in->net_timeout;
        }
        cfg_release(h);
    } else if (srv_instance) {
        list = srv_instance->proxy_list ? srv_instance->proxy_list : "";
        timeout = srv_instance->net_timeout;
    }
    // The configuration as it is now decides: a reload may have removed
    // the list.
    if (list.find_first_not_of(" \t,") == std::string::npos)
        return direct_connect(sock, dest, length);
    return proxy_connect_via(sock, dest, length, list.c_str(), timeout);
}
