// The network thread's watch over the sockets of parked SCOs, the test
// itself in the network thread's place: a parked SCO is handed on (to the
// InputQ, there being no worker pool) when its socket is ready or its
// deadline passes, and no readiness is lost across the waits of one
// connection, whatever happened to the socket between them.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net_helpers.h"
#include "sco.h"
#include "scostore.h"

namespace {

using vesk::test::loopback_connect;
using vesk::test::loopback_listen;

const int64_t FAR_MS = 600 * 1000;

class Watch : public ::testing::Test {
public: // the rows of a table of cases step it too
    vesk::test::TransportSetup transport;
    int listener = -1, port = 0;
    int client = -1;
    Connection *conn = nullptr;
    SCO_Holder *holder = nullptr;
    bool locked = false; // the test holds the holder, as a worker would

    void SetUp() override
    {
        ASSERT_TRUE(transport.ok());
        ASSERT_EQ(SCO_storage_init(), 0);
        storage_set_take_wait_ms(1);
        ASSERT_EQ(net_watch_init(), 0);
        listener = loopback_listen(&port);
        ASSERT_GE(listener, 0);
        conn = tcp_transport->conn_new();
        ASSERT_NE(conn, nullptr);
        connect_anew();
        holder = SCO_holder_alloc();
        ASSERT_NE(holder, nullptr);
        holder_get_sco(holder)->conn = conn;
        holder_lock(holder);
        locked = true;
    }
    void TearDown() override
    {
        if (holder) {
            if (!locked)
                holder_lock(holder);
            holder_get_sco(holder)->conn = nullptr;
            holder_unlock(holder);
            SCO_holder_release(holder);
        }
        conn_close_delete(&conn);
        if (client >= 0)
            close(client);
        if (listener >= 0)
            close(listener);
        net_watch_destroy();
        SCO_storage_destroy();
        storage_set_take_wait_ms(3000);
    }
    // A new client, and its accepted socket as the connection's.
    void connect_anew()
    {
        if (conn->socket >= 0)
            tcp_transport_close(conn);
        if (client >= 0)
            close(client);
        client = loopback_connect(port);
        ASSERT_GE(client, 0);
        int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ASSERT_GE(s, 0);
        conn->socket = s;
        conn->status = CONN_OK;
    }
    void client_sends(const std::string &bytes)
    {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
        // Arrived, and so reported to the watch, before the test goes on.
        pollfd p{conn->socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
    int park(int mode, int64_t deadline_ms = -1)
    {
        int rc = net_watch_park(holder, mode, deadline_ms >= 0 ? deadline_ms : vnx_monotonic_ms() + FAR_MS);
        locked = rc != 0;
        return rc;
    }
    // One pass of the network thread; true when it handed the holder on
    // (the holder is locked again, as a worker holds it).
    bool watch_hands_on(int64_t wait_ms)
    {
        net_watch_wait(wait_ms, nullptr, 0);
        SCO_Holder *h = storage_take_head_1();
        if (!h)
            return false;
        EXPECT_EQ(h, holder);
        locked = true;
        return h == holder;
    }
    // Handed on within a few passes of the watch (the bound is a guard
    // against a hang, not a measure).
    bool handed_on()
    {
        const int64_t until = vnx_monotonic_ms() + 20000;
        while (vnx_monotonic_ms() < until)
            if (watch_hands_on(100))
                return true;
        return false;
    }
    // Still parked after a pass of the watch.
    bool stays_parked() { return !watch_hands_on(50) && net_watch_parked() == 1; }
    std::string receive(long n)
    {
        std::string got((size_t)n, '\0');
        long k = conn->transport->recv(conn, got.data(), n);
        got.resize(k > 0 ? (size_t)k : 0);
        return got;
    }
};

TEST_F(Watch, AParkedConnectionIsHandedOnByWhatEndsItsWait)
{
    struct Row {
        const char *what;
        int mode;
        void (*trigger)(Watch &);
        bool deadline_now;
    } rows[] = {
        {"its client's bytes", POLL_READ, [](Watch &w) { w.client_sends("GET / HTTP/1.1\r\n"); }, false},
        {"its client's half close", POLL_READ, [](Watch &w) { shutdown(w.client, SHUT_WR); }, false},
        {"its client's close", POLL_READ, [](Watch &w) { close(w.client), w.client = -1; }, false},
        {"room for its reply", POLL_WRITE, nullptr, false},
        {"its deadline", POLL_READ, nullptr, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        connect_anew();
        ASSERT_EQ(park(r.mode, r.deadline_now ? vnx_monotonic_ms() : -1), 0);
        if (r.trigger) {
            EXPECT_TRUE(r.mode != POLL_READ || stays_parked()) << "nothing to read yet";
            r.trigger(*this);
        }
        EXPECT_TRUE(handed_on());
        EXPECT_EQ(net_watch_parked(), 0);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST_F(Watch, EachRequestOfAKeptConnectionIsReported)
{
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(park(POLL_READ), 0);
        EXPECT_TRUE(stays_parked());
        std::string request = "request " + std::to_string(i);
        client_sends(request);
        ASSERT_TRUE(handed_on());
        EXPECT_EQ(receive(4096), request);
    }
}

TEST_F(Watch, BytesThatArriveWhileItsSCORunsEndItsNextParkAtOnce)
{
    ASSERT_EQ(park(POLL_READ), 0);
    client_sends("first");
    ASSERT_TRUE(handed_on());
    EXPECT_EQ(receive(4096), "first");
    // The next request comes while a worker still holds the SCO, and the
    // watch sees it before the SCO is parked again.
    client_sends("second");
    EXPECT_FALSE(watch_hands_on(0)) << "the SCO is not parked";
    // Its step tries again at once, or it is handed on at once.
    int rc = park(POLL_READ);
    EXPECT_TRUE(rc == 1 || (rc == 0 && handed_on())) << rc;
    EXPECT_EQ(net_watch_parked(), 0);
    EXPECT_EQ(receive(4096), "second");
    // That readiness is used up: the next park waits.
    ASSERT_EQ(park(POLL_READ), 0);
    EXPECT_TRUE(stays_parked());
    client_sends("third");
    EXPECT_TRUE(handed_on());
}

TEST_F(Watch, BytesLeftInTheSocketByAFullReceiveAreReported)
{
    ASSERT_EQ(park(POLL_READ), 0);
    client_sends("0123456789abcdef");
    ASSERT_TRUE(handed_on());
    EXPECT_EQ(receive(10), "0123456789") << "the receive filled its buffer";
    ASSERT_EQ(park(POLL_READ), 0);
    EXPECT_TRUE(handed_on()) << "the rest waits to be read";
    EXPECT_EQ(receive(4096), "abcdef");
}

TEST_F(Watch, AWaitForRoomAndThenForBytesEachWaitForTheirOwn)
{
    ASSERT_EQ(park(POLL_WRITE), 0);
    ASSERT_TRUE(handed_on()) << "a fresh socket has room";
    ASSERT_EQ(park(POLL_READ), 0);
    EXPECT_TRUE(stays_parked()) << "room is not what a read waits for";
    client_sends("next");
    EXPECT_TRUE(handed_on());
    EXPECT_EQ(receive(4096), "next");
    ASSERT_EQ(park(POLL_WRITE), 0);
    EXPECT_TRUE(handed_on());
}

TEST_F(Watch, WhatCameOnItsLastConnectionDoesNotWakeAHoldersNextOne)
{
    ASSERT_EQ(park(POLL_READ), 0);
    client_sends("request");
    ASSERT_TRUE(handed_on());
    EXPECT_EQ(receive(4096), "request");
    // The client closes while its SCO still answers; the SCO ends without
    // another wait and its holder takes a new connection.
    shutdown(client, SHUT_WR);
    EXPECT_FALSE(watch_hands_on(0));
    connect_anew();
    ASSERT_EQ(park(POLL_READ), 0);
    EXPECT_TRUE(stays_parked()) << "the new client has sent nothing";
    client_sends("next");
    EXPECT_TRUE(handed_on());
}

TEST_F(Watch, AConnectionIsWatchedAgainAfterItsSocketOrTheWatchIsMadeAnew)
{
    struct Row {
        const char *what;
        void (*renew)(Watch &);
    } rows[] = {
        {"a new socket on the connection", [](Watch &w) { w.connect_anew(); }},
        {"a new watch",
         [](Watch &) {
             net_watch_destroy();
             ASSERT_EQ(net_watch_init(), 0);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(park(POLL_READ), 0);
        client_sends("before");
        ASSERT_TRUE(handed_on());
        EXPECT_EQ(receive(4096), "before");
        r.renew(*this);
        ASSERT_EQ(park(POLL_READ), 0);
        EXPECT_TRUE(stays_parked());
        client_sends("after");
        EXPECT_TRUE(handed_on());
        EXPECT_EQ(receive(4096), "after");
    }
}

} // namespace
