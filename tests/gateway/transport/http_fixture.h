/*
 * http_fixture.h - an SCO on one end of a socket pair, with the engine set
 * up as start-up leaves it (instance record, transports, module registry,
 * SCO storage, the HTTP module), and the test playing the peer on the
 * other end.  drive() runs Receive, ParseHTTP and HTTPDispatch as the
 * chart does and returns the event that leaves them.
 */
#ifndef VESK_TEST_HTTP_FIXTURE_H
#define VESK_TEST_HTTP_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FSM.h"
#include "handler.h"
#include "net_helpers.h"
#include "sco.h"
#include "scostore.h"
#include "transport/http.h"
#include "transport/webserver.h"
#include "ulog_reader.h"

namespace vesk::test {

class HttpSco : public ::testing::Test {
protected:
    UlogCapture log;
    TransportSetup setup;
    SCO_Holder *holder = nullptr;
    SCO *sco = nullptr;
    int peer = -1;
    int16_t saved_timeout = net_timeout_seconds;
    int cfg_dummy = 0;

    void SetUp() override
    {
        ASSERT_TRUE(setup.ok());
        ASSERT_EQ(module_registry_init(), 0);
        ASSERT_EQ(SCO_storage_init(), 0);
        ASSERT_EQ(http_init(), 0);
    }
    void TearDown() override
    {
        end_sco();
        http_cleanup();
        handler_unregister_all();
        SCO_storage_destroy();
        module_registry_destroy();
        net_timeout_seconds = saved_timeout;
    }

    // A fresh inbound (or outbound) SCO on a new socket pair, with its
    // engine context as its request's first bytes give it (unless ENGINE
    // is false: reception then attaches it).  The configuration handle is
    // a stand-in that no road under test reads.
    void make(int direction = SCO_DIR_INBOUND, hash_table *paths = nullptr, bool engine = true)
    {
        end_sco();
        holder = SCO_holder_alloc();
        ASSERT_NE(holder, nullptr);
        sco = holder_get_sco(holder);
        ASSERT_EQ(SCO_init(sco), 0);
        sco->direction = direction;
        sco->listener = paths;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        Connection *c = tcp_transport->conn_new();
        ASSERT_NE(c, nullptr);
        c->socket = sv[0];
        c->status = CONN_OK;
        sco->conn = c;
        peer = sv[1];
        ASSERT_EQ(FSM_SCO_setup(holder), 0);
        if (engine) {
            ASSERT_EQ(SCO_engine_attach(holder), 0);
        }
        sco->cfg_handle = &cfg_dummy;
    }

    void end_sco()
    {
        if (!holder)
            return;
        sco->cfg_handle = nullptr;
        conn_close_delete(&sco->conn);
        SCO_cleanup(sco);
        SCO_holder_release(holder);
        holder = nullptr;
        sco = nullptr;
        if (peer >= 0)
            close(peer);
        peer = -1;
    }

    void send_peer(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
    }

    // What the peer has received so far (waiting up to WAIT_MS for the
    // first byte); the peer sees EOF once the SCO's side is closed.
    std::string peer_reads(int wait_ms = 0)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? wait_ms : 0) <= 0)
                break;
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

    bool peer_sees_eof()
    {
        char c;
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }

    // Receive, ParseHTTP and HTTPDispatch as the chart runs them, until an
    // event leads elsewhere.  SLEEP is retried (the worker would re-queue
    // the SCO) as long as KEEP_WAITING says so.
    int drive(const std::function<bool()> &keep_waiting = [] { return false; }, bool stop_before_dispatch = false)
    {
        int state = ST_Receive;
        for (int guard = 0; guard < 1000000; guard++) {
            sco->state = state;
            sco->event = EV_Default;
            if (state == ST_Receive)
                http_recv(holder);
            else if (state == ST_ParseHTTP)
                http_parse(holder);
            else
                http_dispatch(holder);
            int ev = sco->event;
            if (state == ST_Receive) {
                if (ev == EV_Found) {
                    state = ST_ParseHTTP;
                    continue;
                }
                if (ev == EV_SLEEP && keep_waiting()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                return ev;
            }
            if (state == ST_ParseHTTP) {
                if (ev == EV_NotFound) {
                    state = ST_Receive;
                    continue;
                }
                if (ev == EV_OK || ev == EV_NoSOAP) {
                    if (stop_before_dispatch)
                        return ev;
                    state = ST_HTTPDispatch;
                    continue;
                }
                return ev;
            }
            return ev;
        }
        return -1;
    }

    HttpMessage *msg() { return http_message_of(holder); }

    // A fresh "HTTP" message for the next request of the connection, as
    // Delete renews the module data of a kept-alive SCO.
    void next_request()
    {
        SCO_free_input_chain(sco);
        ASSERT_EQ(SCO_set_property(holder, http_msg_new(), "HTTP"), 0);
    }
};

} // namespace vesk::test

#endif
