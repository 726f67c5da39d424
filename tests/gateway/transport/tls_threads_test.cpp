// The handshake threads of the network thread: TLS clients at once, each
// handshake on a thread of its own and each connection handed to a worker
// when it is done; handshakes still pending when the network thread stops
// end with it and their sockets are closed.  A connection whose handshake
// is done and that has sent nothing waits in the network thread's watch,
// holding no worker, until it speaks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "FSM.h"
#include "handler.h"
#include "net_helpers.h"
#include "sco.h"
#include "scostore.h"
#include "tls_helpers.h"
#include "workers.h"

namespace {

using vesk::test::certs;
using vesk::test::eventually;
using vesk::test::loopback_connect;
using vesk::test::loopback_free_port;
using vesk::test::TlsTransport;
using vesk::test::UlogCapture;

// Counted by the worker threads and read by the test's thread, hence atomic. It stands outside the
// fixture because the handler is a plain function that gets no pointer to it.
std::atomic<int> g_served{0};

// Receive answers every connection that reaches it with one line and
// closes it.
int answer_and_close(SCO_Holder *h)
{
    SCO *sco = holder_get_sco(h);
    if (sco->conn) {
        conn_send_wait(sco->conn, "ok\n", 3, 5000);
        // Clears the pointer in the SCO along with closing, so nothing after the handler can use
        // or close the connection again. The count goes up only after that, so a client may hold
        // its answer before g_served shows it.
        conn_close_delete(&sco->conn);
        g_served++;
    }
    sco->state = -1;
    sco->explicit_next = FSM_END;
    return 0;
}

// Runs a gateway inside the test program: one TLS listener, its network thread and eight workers.
// The record and the texts it points to are members, so they outlive the threads that may read
// them.
class Threads : public ::testing::Test {
protected:
    UlogCapture log;
    // Held by pointer because it must be built after the module registry and destroyed before it,
    // which a plain member could not do.
    std::unique_ptr<TlsTransport> tls;
    cfg_endpoint placeholder{};
    std::string text;
    cfg_endpoint record{};
    int port = 0;

    void SetUp() override
    {
        // Set before the transport and the network thread start, so that whichever of them reads
        // the variable finds it.
        setenv("DROSK_SSL_HANDSHAKE_MULTITHREADING", "yes", 1);
        // The flags belong to the process. A RUN_NET_UP left from the test before would end the
        // wait below too early, and a RUN_NET_ENDED would make stop() do nothing.
        server_run_flags.store(0);
        srv_placeholder_service = &placeholder;
        ASSERT_EQ(module_registry_init(), 0);
        tls = std::make_unique<TlsTransport>();
        ASSERT_TRUE(tls->ok());
        tls->instance().workers = 8;
        ASSERT_EQ(SCO_storage_init(), 0);
        ASSERT_EQ(worker_pool_init(), 0);
        storage_set_take_wait_ms(5);
        webserver_accept_requests(1);
        g_served = 0;
        // Registered before the listener starts, so that the first connection to reach Receive
        // already finds the handler.
        ASSERT_EQ(handler_register("answer_and_close", answer_and_close, {ST_Receive, HANDLER_DO, 0}), 0);
        port = loopback_free_port();
        text = "https://127.0.0.1:" + std::to_string(port) + "/x";
        record.kind = 1;
        record.type = CFG_EPT_SERVICE;
        record.port = (uint16_t)port;
        record.tls = 1;
        record.endpoint = text.c_str();
        record.host = "127.0.0.1";
        record.path = "/x";
        tls->instance().inbound_count = 1;
        ASSERT_EQ(webserver_start_from(&tls->instance(), &record, nullptr, 0), 0) << log_text();
        // The network thread comes up on its own time; without this wait a test could look at its
        // counters before it runs.
        ASSERT_TRUE(eventually([] { return (run_flags_get() & RUN_NET_UP) != 0; }));
    }
    void TearDown() override
    {
        // Goes backwards through the set-up. The network thread hands connections to the workers,
        // so it ends first; the workers go before the storage, and the transport before the
        // registry.
        stop();
        webserver_close_listeners();
        worker_pool_destroy();
        handler_unregister_all();
        SCO_storage_destroy();
        tls.reset();
        module_registry_destroy();
        srv_placeholder_service = nullptr;
        server_run_flags.store(0);
        storage_set_take_wait_ms(3000);
        unsetenv("DROSK_SSL_HANDSHAKE_MULTITHREADING");
    }
    void stop()
    {
        // A test may have stopped the thread itself before TearDown calls this again. The flag
        // turns the second call into nothing, so the thread is joined once.
        if (run_flags_get() & RUN_NET_ENDED)
            return;
        run_flags_set(RUN_STOP);
        // Waiting for the flag first reports a thread that does not end; the join alone would just
        // hang without a word.
        EXPECT_TRUE(eventually([] { return (run_flags_get() & RUN_NET_ENDED) != 0; }));
        webserver_join();
    }
    std::string log_text() const
    {
        std::string all;
        for (const std::string &l : log.lines())
            all += l + "\n";
        return all;
    }
    static int pending()
    {
        // The handshake threads change the count while the test runs, so it is read under the
        // mutex that belongs to it.
        vnx_mutex_lock(&ssl_handshake_mutex);
        int n = ssl_handshake_pending;
        vnx_mutex_unlock(&ssl_handshake_mutex);
        return n;
    }
};

TEST_F(Threads, EveryClientIsHandedToAWorkerOnceItsHandshakeIsDone)
{
    ASSERT_EQ(ssl_handshake_threaded, 1);
    EXPECT_EQ(log.containing("DROSK SSL handshake multithreading enabled.").size(), 1u);
    // The client is OpenSSL itself and trusts only the test CA, so SSL_connect fails unless the
    // gateway presents a chain of that CA. The name in the certificate is not compared here.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (certs() + "/ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Five times the eight workers, so all clients can be served only if workers come free again
    // after each answer.
    const int CLIENTS = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++)
        clients.emplace_back([&] {
            // Each thread has its own socket and session; only the context is shared, which
            // OpenSSL allows. The context and the counter are captured by reference and stay valid
            // because all threads are joined before the context is freed.
            int s = loopback_connect(port);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, s);
            char buf[8] = {0};
            // A connection is looked at once it has spoken.
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1 && SSL_read(ssl, buf, 3) == 3 &&
                std::string(buf) == "ok\n")
                answered++;
            // SSL_set_fd does not hand the descriptor over, so freeing the session leaves the
            // socket open and it needs its own close.
            SSL_free(ssl);
            close(s);
        });
    for (auto &t : clients)
        t.join();
    SSL_CTX_free(ctx);
    EXPECT_EQ(answered.load(), CLIENTS) << log_text();
    EXPECT_TRUE(eventually([] { return g_served.load() == CLIENTS; }));
    EXPECT_TRUE(eventually([] { return pending() == 0; })) << "every thread counted itself out";
}

TEST_F(Threads, AStopEndsThePendingHandshakesAndClosesTheirSockets)
{
    // These clients connect but never send the first TLS message, so each of the five handshakes
    // stays pending for as long as the gateway lets it.
    std::vector<int> idle;
    for (int i = 0; i < 5; i++)
        idle.push_back(loopback_connect(port));
    ASSERT_TRUE(eventually([] { return pending() == 5; })) << pending();
    stop();
    // Read once, without waiting: if the network thread could end before its handshakes, the count
    // might still be above 0 at this point.
    EXPECT_EQ(pending(), 0) << "the network thread ended after its handshakes";
    for (int s : idle) {
        pollfd p{s, POLLIN, 0};
        char b;
        // A recv of 0 is an orderly end of the stream. A reset would give -1 and fail the test, as
        // would a socket still open after 30 seconds.
        EXPECT_TRUE(poll(&p, 1, 30000) == 1 && recv(s, &b, 1, 0) == 0) << "closed by the gateway";
        close(s);
    }
    EXPECT_EQ(g_served.load(), 0);
}

TEST_F(Threads, SilentConnectionsWaitInTheWatchAfterTheirHandshakeAndAreServedWhenTheySpeak)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (certs() + "/ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // More than the handshake threads allowed at once, but each handshake
    // is done before the next client starts, so none is turned away.
    const int CLIENTS = 200;
    std::vector<SSL *> sessions;
    for (int i = 0; i < CLIENTS; i++) {
        int s = loopback_connect(port);
        ASSERT_GE(s, 0) << i;
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        sessions.push_back(ssl);
        ASSERT_EQ(SSL_connect(ssl), 1) << "client " << i << "\n" << log_text();
    }
    EXPECT_TRUE(eventually([&] { return net_watch_parked() == CLIENTS; })) << net_watch_parked();
    // With 200 connections and eight workers, handing over silent ones would have kept every
    // worker busy. The check follows the wait for all 200 to be parked, so none is still on its
    // way.
    EXPECT_EQ(g_served.load(), 0) << "no worker has looked at a silent connection";
    // One speaks: it alone is woken and answered.
    ASSERT_EQ(SSL_write(sessions[CLIENTS / 2], "x", 1), 1);
    char buf[8] = {0};
    EXPECT_EQ(SSL_read(sessions[CLIENTS / 2], buf, 3), 3);
    EXPECT_EQ(std::string(buf), "ok\n");
    EXPECT_TRUE(eventually([] { return g_served.load() == 1; }));
    // Exactly one left the watch: 199 of 200 are still parked after the answer.
    EXPECT_TRUE(eventually([&] { return net_watch_parked() == CLIENTS - 1; })) << net_watch_parked();
    for (SSL *ssl : sessions) {
        // The descriptor is asked of the session, so it must be closed before the session is
        // freed.
        close(SSL_get_fd(ssl));
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}

} // namespace
