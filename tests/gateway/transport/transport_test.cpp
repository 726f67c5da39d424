// The transport layer: the plain transport's operations and statuses on
// loopback, connect, endpoint parsing, references, liveness and the poll.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <netinet/tcp.h>
#include <thread>

#include <gtest/gtest.h>

#include "net_helpers.h"
#include "ulog_reader.h"

namespace {

using vesk::test::loopback_connect;
using vesk::test::loopback_free_port;
using vesk::test::TransportSetup;
using vesk::test::UlogCapture;

class Plain : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the capture also covers what
    // the transport logs while it starts and while it is cleaned up.
    UlogCapture log;
    TransportSetup setup;
    void SetUp() override { ASSERT_TRUE(setup.ok()); }
    // The caller owns the result and gives it back with conn_close_delete. A fresh connection has
    // the status CONN_NEW and no socket yet.
    Connection *fresh() { return tcp_transport->conn_new(); }
    std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(Plain, ListenerAndClientWalkThroughTheStatuses)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->status, CONN_NEW);
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);
    EXPECT_EQ(l->status, CONN_OK) << "bound";

    // A poll that finds nothing still changes the status, from CONN_OK to CONN_POLLED. The accept
    // that follows then returns null and leaves that status alone.
    EXPECT_EQ(conn_poll(&l, 1, POLL_READ | POLL_WRITE, 10), 0) << "no client yet";
    EXPECT_EQ(l->status, CONN_POLLED);
    EXPECT_EQ(l->transport->accept(l), nullptr) << "nothing waiting is no error";
    EXPECT_EQ(l->status, CONN_POLLED);

    int client = loopback_connect(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(conn_poll(&l, 1, POLL_READ | POLL_WRITE, 5000), 1);
    EXPECT_EQ(l->status, CONN_READABLE) << "a client is waiting";
    Connection *c = l->transport->accept(l);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, CONN_OK);
    EXPECT_EQ(ntohl(c->peer4.sin_addr.s_addr), INADDR_LOOPBACK);

    char buf[16];
    // For this transport 0 means that nothing is there yet, and the status says so; the end of the
    // stream is -1, as the last part of the test shows. The system's own recv uses 0 for that end.
    EXPECT_EQ(c->transport->recv(c, buf, sizeof buf), 0) << "nothing sent yet";
    EXPECT_EQ(c->status, CONN_RECV_WOULDBLOCK);
    ASSERT_EQ(send(client, "abc", 3, 0), 3);
    // The wait can return 0 although bytes have arrived in the meantime, so one more recv fetches
    // them.
    long n = conn_recv_wait(c, buf, sizeof buf, 5000);
    if (n == 0)
        n = c->transport->recv(c, buf, sizeof buf); // the wait found it on its way
    EXPECT_EQ(n, 3);
    EXPECT_EQ(c->status, CONN_OK);
    EXPECT_EQ(std::string(buf, 3), "abc");

    EXPECT_EQ(c->transport->send(c, "xyz", 3), 3);
    EXPECT_EQ(c->status, CONN_OK);
    char got[3];
    // MSG_WAITALL blocks until all three bytes are in, however they were split on the way.
    EXPECT_EQ(recv(client, got, 3, MSG_WAITALL), 3);

    EXPECT_EQ(c->transport->send(c, "", 0), -1) << "a send of nothing";
    EXPECT_EQ(c->status, CONN_PEER_CLOSED);
    // The refused send left CONN_PEER_CLOSED behind although the client is still connected. The
    // status is set back by hand so that the next steps start from a working connection.
    c->status = CONN_OK;

    close(client);
    // A closed peer makes the socket readable, so the poll counts it as ready; only the recv after
    // it finds out that there is nothing more to come.
    EXPECT_EQ(conn_poll(&c, 1, POLL_READ, 5000), 1);
    EXPECT_EQ(c->transport->recv(c, buf, sizeof buf), -1) << "the peer closed";
    EXPECT_EQ(c->status, CONN_PEER_CLOSED);

    conn_close_delete(&c);
    conn_close_delete(&l);
    EXPECT_EQ(c, nullptr);
}

TEST_F(Plain, LargeTransfersMoveInBoundedCalls)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);
    // The kernel completes the connect from the listener's queue, so client and server can share
    // one thread up to this point.
    int client = loopback_connect(port);
    ASSERT_EQ(conn_poll(&l, 1, POLL_READ, 5000), 1);
    Connection *c = l->transport->accept(l);
    ASSERT_NE(c, nullptr);
    // Three full chunks and 17 bytes: too much for one call bounded by NET_IO_CHUNK, and with a
    // last piece that does not fill a chunk.
    const size_t total = 3 * (size_t)NET_IO_CHUNK + 17;
    std::string data(total, 'q');
    // Somebody has to read while the test sends. Without this thread the socket buffers would fill
    // up and the sending loop would get no further.
    std::thread reader([&] {
        std::string in;
        char buf[65536];
        while (in.size() < total) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, (size_t)n);
        }
        EXPECT_EQ(in, data);
    });
    size_t sent = 0;
    while (sent < total) {
        // A call may take fewer bytes than it was offered, so the loop moves on by what was really
        // sent. A result of 0 is allowed and simply leads to another try.
        long n = conn_send_wait(c, data.data() + sent, (long)(total - sent), 5000);
        ASSERT_GE(n, 0);
        sent += (size_t)n;
    }
    // The reader uses the client socket until all bytes are in, so it is joined before that socket
    // is closed.
    reader.join();
    close(client);
    conn_close_delete(&c);
    conn_close_delete(&l);
}

TEST_F(Plain, ConnectOutcomes)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);

    Connection *c = fresh();
    // The call returns 0 both for a finished connect and for one still under way; the status tells
    // which. On loopback either can happen, so both are accepted.
    ASSERT_EQ(c->transport->connect(c, url(port).c_str(), 0), 0);
    EXPECT_TRUE(c->status == CONN_CONNECTING || c->status == CONN_OK) << "time-out 0 never waits";
    int fd = c->socket;
    if (c->status == CONN_CONNECTING) {
        // Calling connect again on the same connection waits for the attempt already begun. A new
        // socket here would mean that the first attempt was dropped.
        ASSERT_EQ(c->transport->connect(c, url(port).c_str(), 5000), 0);
        EXPECT_EQ(c->socket, fd) << "the second call goes on with the same socket";
    }
    EXPECT_EQ(c->status, CONN_OK);
    conn_close_delete(&c);

    // A refused connect is over as soon as it is ready: the socket's error
    // must decide, not the readiness.
    int closed = loopback_free_port();
    c = fresh();
    EXPECT_EQ(c->transport->connect(c, url(closed).c_str(), -1), -1);
    EXPECT_EQ(c->status, CONN_FAILED);
    ASSERT_NE(c->error_text, nullptr);
    EXPECT_EQ(std::string(c->error_text), "Cannot connect to " + url(closed));
    conn_close_delete(&c);

    c = fresh();
    // The port has a listener, so the failure comes from the scheme and not from an address that
    // cannot be reached. The error text names the whole endpoint.
    std::string tls = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(c->transport->connect(c, tls.c_str(), 1000), -1);
    EXPECT_EQ(std::string(c->error_text), "Endpoint " + tls + " not match protocol HTTP");
    conn_close_delete(&c);
    conn_close_delete(&l);
}

TEST_F(Plain, BindSchemesAndAddressInUse)
{
    int port = loopback_free_port();
    struct Case {
        std::string endpoint;
        int expected;
        const char *what;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(port), -1, "https is not the plain transport's"},
        {"htt://127.0.0.1:" + std::to_string(port), 0, "a prefix of http passes"},
        {"127.0.0.1:" + std::to_string(port), 0, "no scheme at all"},
        {"http://127.0.0.1:0", -1, "port 0"},
        {"http://127.0.0.1:65535", -1, "port 65535 is refused like 0"},
        {"http://no_such-host.invalid:" + std::to_string(port), -1, "a host that does not resolve"},
    };
    // Several cases use the same port, so each connection is closed before the next one binds.
    for (const Case &k : cases) {
        Connection *c = fresh();
        EXPECT_EQ(c->transport->bind(c, k.endpoint.c_str()), k.expected) << k.what;
        conn_close_delete(&c);
    }
    Connection *a = fresh(), *b = fresh();
    ASSERT_EQ(a->transport->bind(a, url(port).c_str()), 0);
    EXPECT_EQ(b->transport->bind(b, url(port).c_str()), -1);
    // Read before anything else touches a socket: bind has cleaned up after itself by now and must
    // not have overwritten the error its caller wants to see.
    EXPECT_EQ(sock_last_error(), SOCK_EADDRINUSE) << "the caller still reads the socket error";
    EXPECT_EQ(std::string(b->error_text), "Can not bind to address <127.0.0.1:" + std::to_string(port) + ">");
    conn_close_delete(&a);
    conn_close_delete(&b);
}

TEST_F(Plain, ChecksRefuseForeignAndBrokenConnections)
{
    Connection *c = fresh();
    // A new connection passes without a socket because no operation has happened yet. From here on
    // one field at a time is spoiled and put right again, so each result has a single cause.
    EXPECT_EQ(tcp_transport_check(c), 0);
    c->kind = CONN_KIND_TLS;
    EXPECT_EQ(tcp_transport_check(c), -2) << "kind";
    c->kind = CONN_KIND_PLAIN;
    c->transport = tls_transport;
    EXPECT_EQ(tcp_transport_check(c), -4) << "another transport";
    c->transport = tcp_transport;
    c->status = CONN_OK;
    EXPECT_EQ(tcp_transport_check(c), -3) << "no socket after an operation";
    // There is still no socket, which gave -3 a moment ago. The -2 shows that the failed status is
    // judged before the missing socket.
    c->status = CONN_FAILED;
    EXPECT_EQ(tcp_transport_check(c), -2) << "failed";
    conn_close_delete(&c);
}

TEST_F(Plain, PollSkipsEmptySlotsAndFlagsInvalidOnes)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);
    Connection *bad = fresh();
    bad->status = CONN_OK; // an operation happened, but it has no socket
    Connection *orphan = fresh();
    orphan->transport = nullptr;
    // An empty slot, a good listener and two invalid connections. The poll has to step over the
    // others and still report the one that is ready.
    Connection *set[] = {nullptr, l, bad, orphan};
    int client = loopback_connect(port);
    // Invalid connections do not count as ready: the result is 1 although two of the slots were
    // refused.
    EXPECT_EQ(conn_poll(set, 4, POLL_READ, 5000), 1);
    EXPECT_EQ(l->status, CONN_READABLE);
    EXPECT_EQ(bad->status, CONN_FAILED);
    ASSERT_NE(bad->error_text, nullptr);
    EXPECT_STREQ(bad->error_text, "Connection to poll is not valid");
    EXPECT_EQ(orphan->error_text, nullptr) << "without a transport there is nothing to record on";
    EXPECT_EQ(log.count("DROSK_CAT", 100), 1);
    close(client);
    // Put back so that this connection can be closed and deleted through its transport like the
    // others.
    orphan->transport = tcp_transport;
    conn_close_delete(&orphan);
    conn_close_delete(&bad);
    conn_close_delete(&l);
}

TEST_F(Plain, ReferencesKeepTheSocketForTheLastHolder)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);
    int client = loopback_connect(port);
    ASSERT_EQ(conn_poll(&l, 1, POLL_READ, 5000), 1);
    Connection *c = l->transport->accept(l);
    ASSERT_NE(c, nullptr);
    // A connection starts with one reference, so the first increment gives 2. The pointer called
    // second is the same object, kept because conn_delete clears c.
    EXPECT_EQ(c->ref_inc(c), 2);
    Connection *second = c;
    // With two holders a close leaves the socket alone, and the send below still works. Each
    // conn_delete then gives up one reference, and the last one frees the object.
    c->transport->close(c);
    EXPECT_GE(c->socket, 0) << "another holder still uses the socket";
    EXPECT_EQ(c->transport->send(c, "hi", 2), 2);
    c->transport->conn_delete(&c);
    EXPECT_EQ(c, nullptr) << "the caller's pointer is always cleared";
    EXPECT_EQ(second->ref_count(second), 1);
    conn_close_delete(&second); // freed once, here (ASan tells otherwise)
    char got[2];
    EXPECT_EQ(recv(client, got, 2, MSG_WAITALL), 2);
    close(client);
    conn_close_delete(&l);
}

TEST_F(Plain, IdleSocketLivenessRefusesUnreadBytes)
{
    int port = loopback_free_port();
    Connection *l = fresh();
    ASSERT_EQ(l->transport->bind(l, url(port).c_str()), 0);
    // An expected 0 means that the socket may be used again, -1 that it may not. Waiting bytes
    // count against it just like a closed peer.
    struct Case {
        const char *what;
        const char *send_first;
        bool close_peer;
        int expected;
    } cases[] = {
        {"idle and open", nullptr, false, 0},
        {"bytes waiting: a late answer cannot be the next reply", "late", false, -1},
        {"the peer closed", nullptr, true, -1},
    };
    for (const Case &k : cases) {
        int client = loopback_connect(port);
        ASSERT_EQ(conn_poll(&l, 1, POLL_READ, 5000), 1);
        Connection *c = l->transport->accept(l);
        ASSERT_NE(c, nullptr);
        if (k.send_first)
            send(client, k.send_first, strlen(k.send_first), 0);
        if (k.close_peer)
            close(client);
        // The bytes or the close need a moment to arrive even on loopback. The poll makes sure
        // they are there before the liveness check looks.
        if (k.send_first || k.close_peer) {
            ASSERT_EQ(conn_poll(&c, 1, POLL_READ, 5000), 1);
        }
        EXPECT_EQ(sock_peer_alive(c->socket), k.expected) << k.what;
        // The descriptor is closed once only; after an earlier close its number may already belong
        // to another socket.
        if (!k.close_peer)
            close(client);
        conn_close_delete(&c);
    }
    conn_close_delete(&l);
}

// The queue of connections a listener keeps for the network thread, as the
// kernel holds it (a listening socket reports it in its TCP information).
unsigned listen_queue_of(Connection *l)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(l->socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    // For a listening socket Linux puts the limit of the accept queue into this field. The 0
    // returned after a failed getsockopt is below both lower bounds of the test and so fails it.
    return info.tcpi_sacked;
}

// Linux cuts the backlog given to listen down to this setting without an error, so the test cannot
// expect more. If the file cannot be opened or parsed, 4096 is assumed.
unsigned system_most_backlog()
{
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
    unsigned n = 4096;
    if (f) {
        if (fscanf(f, "%u", &n) != 1)
            n = 4096;
        fclose(f);
    }
    return n;
}

TEST_F(Plain, TheBuiltInBacklogHoldsABurstOfConnectsAndAConfiguredOneWins)
{
    const int32_t saved = listen_backlog;
    // With a system limit of 4096 the built-in row asks for at least 4095, with a limit of 128 for
    // 128; its upper bound is too high to matter. The configured row must give exactly 100. It
    // comes second because its setting stays in force once made.
    struct Row {
        const char *what;
        int32_t configured; // 0: the built-in one
        unsigned at_least, at_most;
    } rows[] = {
        {"built in", 0, std::min(4095u, system_most_backlog()), 1u << 30},
        {"configured", 100, 100, 100},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.configured) {
            setup.instance().backlog = (int16_t)r.configured;
            // The instance's backlog takes effect when the transports are initialised, so changing
            // the field alone would leave the old value in place.
            ASSERT_EQ(transport_init(-1), 0);
        }
        Connection *l = fresh();
        ASSERT_EQ(l->transport->bind(l, url(loopback_free_port()).c_str()), 0);
        EXPECT_GE(listen_queue_of(l), r.at_least);
        EXPECT_LE(listen_queue_of(l), r.at_most);
        conn_close_delete(&l);
    }
    listen_backlog = saved;
}

TEST(Endpoint, PortsAndHosts)
{
    struct Case {
        const char *text;
        bool ipv6;
        int port;        // -1: refused
        int host_kind;   // endpoint_host's result
        const char *host;
    } cases[] = {
        {"http://h:65534/x", false, 65534, 1, "h"},
        {"http://h:65535", false, -1, 1, "h"},
        {"http://h:0", false, -1, 1, "h"},
        {"http://h/x", false, -1, 1, "h"},
        {"h:8080", false, 8080, 1, "h"},
        {"http://127.0.0.1:80/p", false, 80, 1, "127.0.0.1"},
        {"http://*:81", false, 81, 2, "*"},
        {"http://a..b:1", false, 1, -1, "a..b"},
        {"http://bad-:1", false, 1, -1, "bad-"},
        {"http://[::1]:8080/x", true, 8080, 2, "::1"},
        {"http://[::1]/x", true, -1, 2, "::1"},
        {"http://[::]:1", true, 1, 2, "::"},
        {"http://[z!z]:1", true, 1, -1, "z!z"},
        {"http://[zz]:1", true, 1, 1, "zz"},
    };
    for (const Case &k : cases) {
        // The switch is global and is set for each case, since the bracketed addresses are read
        // with IPv6 on. It is turned off again after the loop.
        srv_use_ipv6 = k.ipv6;
        int port = -1;
        EXPECT_EQ(endpoint_port(k.text, &port), k.port < 0 ? -1 : 0) << k.text;
        // Only an accepted port is compared; after a refusal the output says nothing the test
        // relies on.
        if (k.port > 0) {
            EXPECT_EQ(port, k.port) << k.text;
        }
        char host[1024];
        EXPECT_EQ(endpoint_host(k.text, host), k.host_kind) << k.text;
        EXPECT_STREQ(host, k.host) << k.text;
    }
    srv_use_ipv6 = 0;
}

TEST(Endpoint, ConnectWithoutPortTakesTheDefault)
{
    // "http://h/x" names the host h: the path is no part of it.
    UlogCapture log;
    TransportSetup setup;
    ASSERT_TRUE(setup.ok());
    int port = loopback_free_port();
    Connection *l = tcp_transport->conn_new();
    ASSERT_EQ(l->transport->bind(l, ("http://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    int s = sock_create();
    std::string text = "127.0.0.1/some/path";
    // The connect does not wait, so "in progress" is as good as done at this point. The proof is
    // the listener below, which becomes readable only if the default port was used.
    int rc = sock_connect(&s, text.c_str(), port);
    EXPECT_TRUE(rc == 0 || sock_last_error() == SOCK_EINPROGRESS) << sock_last_error();
    EXPECT_EQ(conn_poll(&l, 1, POLL_READ, 5000), 1) << "the connect reached the default port";
    sock_close(s);
    conn_close_delete(&l);
}

TEST(SocketErrors, LinuxNumbersMapOntoTheOutcomes)
{
    // Several system errors share one outcome: EINPROGRESS and EALREADY both mean a connect under
    // way, and EPIPE counts as a reset. A number without an entry of its own is moved up by 10000,
    // so EACCES, 13 on Linux, becomes 10013.
    struct Case {
        int system;
        int code;
    } cases[] = {
        {0, 0},
        {EAGAIN, SOCK_EWOULDBLOCK},
        {EINPROGRESS, SOCK_EINPROGRESS},
        {EALREADY, SOCK_EINPROGRESS},
        {EINTR, SOCK_EINTR},
        {EISCONN, SOCK_EISCONN},
        {EADDRINUSE, SOCK_EADDRINUSE},
        {ECONNREFUSED, SOCK_ECONNREFUSED},
        {ENETUNREACH, SOCK_ENETUNREACH},
        {EHOSTUNREACH, SOCK_EHOSTUNREACH},
        {ETIMEDOUT, SOCK_ETIMEDOUT},
        {ECONNRESET, SOCK_ECONNRESET},
        {EPIPE, SOCK_ECONNRESET},
        {EACCES, 10000 + EACCES},
    };
    for (const Case &k : cases)
        EXPECT_EQ(sock_error_code(k.system), k.code) << k.system;
}

TEST(Transports, InitNeedsTransportModeOneAndSetsTheNetworkSettings)
{
    UlogCapture log;
    cfg_instance in{};
    in.transport_mode = 2;
    // The global points to a local variable, so it is set to null before the test returns.
    srv_instance = &in;
    EXPECT_EQ(transport_init(-1), -1);
    // The clean-up is called after a failed init as well, and the next init has to work from the
    // state it leaves.
    transport_cleanup();
    in.transport_mode = 1;
    in.net_timeout = 0;
    in.backlog = 0;
    EXPECT_EQ(transport_init(-1), 0);
    EXPECT_EQ(net_timeout_seconds, 300) << "0 keeps the built-in time-out";
    EXPECT_EQ(listen_backlog, 4096) << "0 keeps the built-in backlog";
    EXPECT_STREQ(tcp_transport->name(), "http");
    EXPECT_STREQ(tls_transport->name(), "https");
    transport_cleanup();
    in.net_timeout = 60;
    in.backlog = 64;
    EXPECT_EQ(transport_init(-1), 0);
    EXPECT_EQ(net_timeout_seconds, 60);
    EXPECT_EQ(listen_backlog, 64);
    transport_cleanup();
    // A later init with 0 keeps the value it finds, so the 60 and 64 from above would otherwise
    // carry over into other tests.
    net_timeout_seconds = 300;
    listen_backlog = 4096;
    srv_instance = nullptr;
}

TEST(Transports, TlsIsRefusedClearlyNotServedInClear)
{
    UlogCapture log;
    TransportSetup setup;
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(tls_available(), 0);
    // A TLS connection can be created even without the TLS library; the refusal comes only when it
    // is asked to bind.
    Connection *c = tls_transport->conn_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, CONN_KIND_TLS);
    EXPECT_EQ(c->transport->bind(c, ("https://127.0.0.1:" + std::to_string(loopback_free_port())).c_str()), -1);
    // The refusal has to come before a socket is opened, so that no plain listener stands on a
    // port meant for TLS.
    EXPECT_LT(c->socket, 0) << "nothing listens";
    EXPECT_EQ(log.containing("SSL Context not ok").size(), 1u) << "a platform that allows no TLS";
    conn_close_delete(&c);
}

} // namespace
