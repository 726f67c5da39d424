// A running gateway stays responsive while some clients cost it nothing
// but a socket: clients that never read their large replies, many idle
// connections, and more slow platform calls than can be in flight at
// once.  Under each load a WSDL download and a TOUPPER from another client
// are answered (or refused at once with 503) long before the network
// time-out, which is what a worker pinned on a client's socket, or a call
// queued behind those of another service, would make them wait.
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

using vesk::test::demo_request;
using vesk::test::HttpReply;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

// The probes' patience: far inside the demo's network time-out of 60 s.
const int ANSWER_WITHIN_MS = 5000;
// Generous: setting a load up on a loaded machine (a guard, not a measure).
const int SETUP_PATIENCE_MS = 300000;
// Inside the demo's network time-out (60 s), after which a reply that
// cannot be sent is given up and whatever waited for its worker would go
// on: every reply of an unread load must have begun before it.
const int64_t BEFORE_THE_TIME_OUT_MS = 45000;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A raw client of the gateway; one with a small receive buffer fills the
// way back soon when it does not read its reply.
int raw_client(int port, bool small_window)
{
    return vesk::test::loopback_connect(port, small_window ? 4096 : 0);
}

bool send_all(int s, const std::string &bytes)
{
    return vesk::test::send_all_bytes(s, bytes);
}

// The sockets of one load, closed when it ends.  When set, STILL_LOADED
// runs as soon as each probe is answered and checks that the load was
// still in place; FINISH runs after both probes and checks what the load
// itself was owed.
struct Load {
    std::vector<int> sockets;
    std::vector<std::unique_ptr<SoapConnection>> calls;
    std::function<void()> still_loaded, finish;
    ~Load()
    {
        for (int s : sockets)
            close(s);
    }
};

// Room for COUNT more sockets in this process.
void raise_descriptor_limit(int count)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < (rlim_t)count + 256) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, (rlim_t)count + 256);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// CLIENTS clients, each asking for a reply of BYTES bytes and reading
// none of it; the load is in place once every reply has begun to arrive
// (the gateway is then sending, and the rest of each reply waits for a
// reader that never comes).
std::unique_ptr<Load> unread_replies(int port, int clients, size_t bytes)
{
    auto load = std::make_unique<Load>();
    const std::string request = demo_request("ECHO_STRING", std::string(bytes, 'x'));
    for (int i = 0; i < clients; i++) {
        int s = raw_client(port, true);
        EXPECT_GE(s, 0);
        if (s < 0)
            return load;
        load->sockets.push_back(s);
        EXPECT_TRUE(send_all(s, request));
    }
    const int64_t until = now_ms() + BEFORE_THE_TIME_OUT_MS;
    int begun = 0;
    for (int s : load->sockets) {
        pollfd p{s, POLLIN, 0};
        int64_t left = until - now_ms();
        begun += poll(&p, 1, left > 0 ? (int)left : 0) == 1 ? 1 : 0;
    }
    EXPECT_EQ(begun, clients) << "a reply waited for a worker that another client's unread reply held";
    return load;
}

// COUNT connections that sent nothing, half of them after one request
// answered on them (kept alive, idle between requests).
std::unique_ptr<Load> idle_connections(int port, int count)
{
    auto load = std::make_unique<Load>();
    raise_descriptor_limit(count);
    for (int i = 0; i < count; i++) {
        int s = raw_client(port, false);
        EXPECT_GE(s, 0) << "connection " << i;
        if (s < 0)
            return load;
        load->sockets.push_back(s);
    }
    const std::string get = "GET /wsdl HTTP/1.1\r\nHost: h\r\n\r\n";
    for (size_t i = 0; i < load->sockets.size(); i += 2)
        send_all(load->sockets[i], get);
    // Each of those answers is read to its end: the connection is idle.
    for (size_t i = 0; i < load->sockets.size(); i += 2) {
        std::string in;
        char buf[16384];
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            size_t cl = in.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos &&
                in.size() >= end + 4 + std::stoul(in.substr(cl + 16)))
                break;
            pollfd p{load->sockets[i], POLLIN, 0};
            if (poll(&p, 1, SETUP_PATIENCE_MS) <= 0)
                break;
            ssize_t n = recv(load->sockets[i], buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, (size_t)n);
        }
        EXPECT_EQ(in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "connection " << i;
    }
    return load;
}

// COUNT platform calls of MS milliseconds each, sent at once on
// connections of their own: more than the pending-call ring holds, so
// that some wait for a slot while the rest wait in the platform's queue.
// Afterwards every call must still get its own answer.
std::unique_ptr<Load> slow_calls(int port, int count, int ms)
{
    auto load = std::make_unique<Load>();
    raise_descriptor_limit(count);
    const std::string request = demo_request("SLOW", std::to_string(ms));
    for (int i = 0; i < count; i++) {
        auto c = std::make_unique<SoapConnection>(port, SETUP_PATIENCE_MS);
        EXPECT_TRUE(c->ok() && c->send(request)) << "call " << i;
        if (!c->ok())
            return load;
        load->calls.push_back(std::move(c));
    }
    Load *l = load.get();
    load->still_loaded = [l]() {
        int waiting = 0;
        for (auto &c : l->calls) {
            pollfd p{c->fd(), POLLIN, 0};
            waiting += poll(&p, 1, 0) == 0 ? 1 : 0;
        }
        EXPECT_GT(waiting, 0) << "every slow call was answered before the probe";
    };
    load->finish = [l, count]() {
        int answered = 0;
        for (auto &c : l->calls) {
            HttpReply r = c->read_reply();
            answered += r.complete && r.status == 200 && r.body.find("SLOWResponse") != std::string::npos;
        }
        EXPECT_EQ(answered, count) << "a call that waited for a slot of the ring was lost";
    };
    return load;
}

class Responsiveness : public vesk::test::SoapSuite {
protected:
    // A slow call may wait long behind the others.  The platform serves a
    // server's queue in order, which no gateway can shorten: TOUPPER has a
    // server of its own beside the two that offer SLOW, so that what it
    // waits for in a load of slow calls is the gateway's part alone.
    static void SetUpTestSuite()
    {
        vesk::test::SoapAppOptions o;
        o.block_time = 300;
        o.demo_servers = 2;
        o.subset_servers = {"TOUPPER"};
        start(o);
    }
};

TEST_F(Responsiveness, OthersAreServedWhileClientsCostTheGatewayOnlyTheirSockets)
{
    struct Row {
        const char *what;
        std::function<std::unique_ptr<Load>(int port)> make;
    } rows[] = {
        {"10 clients that never read a 6 MB reply", [](int port) { return unread_replies(port, 10, 6u << 20); }},
        {"500 idle connections", [](int port) { return idle_connections(port, 500); }},
        {"1,100 slow platform calls in flight", [](int port) { return slow_calls(port, 1100, 20); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<Load> load = r.make(port());
        // Both probes at once, each on a connection of its own.
        SoapConnection wsdl(port(), ANSWER_WITHIN_MS), toupper(port(), ANSWER_WITHIN_MS);
        ASSERT_TRUE(wsdl.ok() && toupper.ok());
        ASSERT_TRUE(wsdl.send("GET /wsdl HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(toupper.send(demo_request("TOUPPER", "while others wait")));
        HttpReply w = wsdl.read_reply();
        if (load->still_loaded)
            load->still_loaded();
        HttpReply t = toupper.read_reply();
        if (load->still_loaded)
            load->still_loaded();
        ASSERT_TRUE(w.complete) << "no WSDL within the bound";
        ASSERT_TRUE(t.complete) << "no TOUPPER answer within the bound";
        if (w.status != 503) {
            EXPECT_EQ(w.status, 200) << w.head;
            EXPECT_NE(w.body.find("wsdl:definitions"), std::string::npos);
        }
        if (t.status != 503) {
            EXPECT_EQ(t.status, 200) << t.head << t.body;
            EXPECT_EQ(xml_text(t.body, "Envelope/Body/TOUPPERResponse/outbuf"), "WHILE OTHERS WAIT");
        }
        if (load->finish)
            load->finish();
    }
}

} // namespace
