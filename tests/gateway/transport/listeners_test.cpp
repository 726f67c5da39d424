// The listeners and the network thread: building them from endpoint
// records, the hand-over of accepted connections to SCOs, refusal when no
// holder is free, dropping a failed listener, pause and stop.
#include <atomic>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FSM.h"
#include "handler.h"
#include "net_helpers.h"
#include "sco.h"
#include "scostore.h"
#include "ulog_reader.h"
#include "workers.h"

namespace {

using vesk::test::loopback_connect;
using vesk::test::loopback_free_port;
using vesk::test::read_all;
using vesk::test::UlogCapture;

// Endpoint records as the configuration library hands them out.
struct Endpoints {
    // These vectors own the characters that the records point to, and index i means the same
    // endpoint in all of them. Growing a vector can move its strings, short ones together with
    // their characters, which is why add stores no pointers and leaves them to chain.
    std::vector<std::string> texts, hosts, paths;
    std::vector<cfg_endpoint> records;
    // The record starts zeroed, so its string and next pointers stay null until chain runs. The
    // tls field follows from the scheme alone.
    void add(const std::string &scheme, int port, const std::string &path, int kind = 1)
    {
        texts.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + path);
        hosts.push_back("127.0.0.1");
        paths.push_back(path);
        cfg_endpoint e{};
        e.kind = kind;
        e.type = CFG_EPT_SERVICE;
        e.port = (uint16_t)port;
        e.tls = scheme == "https";
        records.push_back(e);
    }
    // Chains the records (after the vectors stopped growing).
    const cfg_endpoint *chain()
    {
        // Each record is linked to its successor and the last to null. Calling it again just
        // writes the same links anew, as happens when a test starts a second time with the same
        // endpoints.
        for (size_t i = 0; i < records.size(); i++) {
            records[i].endpoint = texts[i].c_str();
            records[i].host = hosts[i].c_str();
            records[i].path = paths[i].c_str();
            records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
        }
        return records.empty() ? nullptr : &records[0];
    }
    int count() const { return (int)records.size(); }
};

// The engine as start-up leaves it before the listeners: instance record,
// module registry, transports, SCO storage, worker pool.
class Engine : public ::testing::Test {
protected:
    UlogCapture log;
    cfg_instance instance{};
    // Its address is what the path tables hold for the WS-AT, admin and REST listeners, which have
    // no endpoint record of their own.
    cfg_endpoint placeholder{};
    // True while a network thread has been started and not yet stopped, so TearDown can end it
    // even when a failed ASSERT left the test early.
    bool started = false;

    void SetUp() override
    {
        // The globals point into this fixture object, so they are set before any part of the
        // engine starts and cleared in TearDown before the object goes away.
        instance.transport_mode = 1;
        instance.workers = 8;
        srv_instance = &instance;
        srv_placeholder_service = &placeholder;
        server_run_flags.store(0);
        ASSERT_EQ(module_registry_init(), 0);
        ASSERT_EQ(transport_init(-1), 0);
        ASSERT_EQ(SCO_storage_init(), 0);
        ASSERT_EQ(worker_pool_init(), 0);
        // Shortens the wait for a holder when none is free, which the test that empties the
        // storage runs into; TearDown sets it to 3000 again.
        storage_set_take_wait_ms(5);
        webserver_accept_requests(1);
    }
    void TearDown() override
    {
        // The network thread ends first, then things go in the reverse order of SetUp. The workers
        // have to be gone before the storage whose SCOs they work on.
        if (started)
            stop();
        webserver_close_listeners();
        worker_pool_destroy();
        handler_unregister_all();
        SCO_storage_destroy();
        transport_cleanup();
        module_registry_destroy();
        srv_admin_url = nullptr;
        srv_placeholder_service = nullptr;
        srv_instance = nullptr;
        server_run_flags.store(0);
        storage_set_take_wait_ms(3000);
    }
    // Mode 0 is a start-up and 1 a reload. Any result but -1 counts as started, because -2 means
    // that some listener is missing while the others run. Waiting for RUN_NET_UP lets the tests
    // connect as soon as this returns.
    int start(Endpoints &in, int mode = 0)
    {
        instance.inbound_count = (int16_t)in.count();
        int rc = webserver_start_from(&instance, in.chain(), nullptr, mode);
        started = rc != -1;
        if (started) {
            EXPECT_TRUE(wait_flag(RUN_NET_UP));
        }
        return rc;
    }
    // Sets the stop flag before joining, since the thread runs until it is told to end. After the
    // join nothing else works on the listener table, so a test can examine it.
    void stop()
    {
        run_flags_set(RUN_STOP);
        EXPECT_TRUE(wait_flag(RUN_NET_ENDED));
        webserver_join();
        started = false;
    }
    static bool wait_flag(uint32_t bit)
    {
        return vesk::test::eventually([&] { return (run_flags_get() & bit) != 0; });
    }
    // The index follows the order in which the listeners were built, and endpoints that share a
    // port share one index.
    hash_table *paths_of(int i) { return listener_table[i].paths; }
};

TEST_F(Engine, OneListenerPerAddressAndPort)
{
    int p = loopback_free_port(), q = loopback_free_port();
    Endpoints in;
    in.add("http", p, "/a");
    in.add("http", p, "/b");
    in.add("http", q, "/c");
    instance.inbound_count = 3;
    // Three endpoints on two ports: /a and /b share port p and become two paths of listener 0,
    // while /c on port q makes listener 1. Message 1423 is therefore expected twice, once per
    // listener.
    ASSERT_EQ(webserver_create_listeners(&instance, in.chain(), nullptr, 0), 0);
    ASSERT_EQ(listener_count, 2);
    EXPECT_EQ(hash_find(paths_of(0), "/a"), &in.records[0]);
    EXPECT_EQ(hash_find(paths_of(0), "/b"), &in.records[1]);
    EXPECT_EQ(hash_find(paths_of(1), "/c"), &in.records[2]);
    EXPECT_EQ(log.count("DROSK_CAT", 1423), 2);
    webserver_close_listeners();
    EXPECT_EQ(listener_count, 0);
    // Binding the same address again is the proof that the socket was really closed; a count of
    // zero alone would not show it.
    Connection *again = tcp_transport->conn_new();
    EXPECT_EQ(again->transport->bind(again, in.texts[0].c_str()), 0) << "closing freed the port";
    conn_close_delete(&again);
}

TEST_F(Engine, BuildFailuresTable)
{
    struct Case {
        const char *what;
        std::vector<std::string> schemes; // per endpoint, all on one port unless "other"
        bool same_port;
        bool occupy;                      // the port is held by someone else
        // Decides what one failure costs. At a start-up, 0, the whole build fails with -1 and
        // closes what it had opened; at a reload, 1, the result is -2 and the listeners that could
        // be built remain.
        int mode;
        int expected;
        // 0 stands for no message to look for.
        int catalog;                      // a message the case must log
    } cases[] = {
        {"http and https on one address and port", {"http", "https"}, true, false, 0, -1, 193},
        {"https without TLS fails start-up clearly", {"http", "https"}, false, false, 0, -1, 159},
        {"a port held elsewhere fails start-up", {"http"}, false, true, 0, -1, 159},
        {"at a reload the others still listen", {"http", "http"}, false, true, 1, -2, 159},
        {"an endpoint of another kind is skipped", {"http"}, false, false, 0, 0, 0},
    };
    for (const Case &k : cases) {
        // A capture for this case alone, so that messages of earlier rows do not count towards it.
        UlogCapture here;
        Endpoints in;
        int first = loopback_free_port();
        // The first endpoint takes the port that may be held, the others get free ports unless the
        // row wants one shared. In the reload row /p0 fails and /p1 listens, which gives -2 and a
        // count of 1.
        for (size_t i = 0; i < k.schemes.size(); i++)
            in.add(k.schemes[i], k.same_port ? first : (i == 0 ? first : loopback_free_port()), "/p" + std::to_string(i));
        // The row is recognised by its text, so rewording it would turn this change of kind off.
        // The skipped endpoint is no failure: the result is still 0.
        if (std::string(k.what).find("another kind") != std::string::npos)
            in.records[0].kind = 2;
        Connection *holder = nullptr;
        // Bound before the listeners are built and kept until the checks are over, so the port is
        // taken during the whole build.
        if (k.occupy) {
            holder = tcp_transport->conn_new();
            ASSERT_EQ(holder->transport->bind(holder, in.texts[0].c_str()), 0);
        }
        instance.inbound_count = (int16_t)in.count();
        EXPECT_EQ(webserver_create_listeners(&instance, in.chain(), nullptr, k.mode), k.expected) << k.what;
        if (k.catalog) {
            EXPECT_GE(here.count("DROSK_CAT", k.catalog), 1) << k.what;
        }
        if (k.expected == -1) {
            EXPECT_EQ(listener_count, 0) << k.what << ": nothing half-built stays bound";
        }
        if (k.expected == -2) {
            EXPECT_EQ(listener_count, 1) << k.what;
        }
        if (k.expected == 0) {
            EXPECT_EQ(here.count("DROSK_CAT", 192), 1) << k.what;
        }
        webserver_close_listeners();
        conn_close_delete(&holder);
    }
}

TEST_F(Engine, KeysOfCallbackWsatRestAndAdminListeners)
{
    // Four ports for five entries, as the callback deliberately uses the service's port and must
    // not get a listener of its own.
    int svc = loopback_free_port(), wsat = loopback_free_port(), rest = loopback_free_port(), admin = loopback_free_port();
    Endpoints in, cb;
    in.add("http", svc, "/svc");
    cb.add("http", svc, "/callback");
    std::string wsat_url = "http://127.0.0.1:" + std::to_string(wsat);
    std::string rest_text = "127.0.0.1:" + std::to_string(rest);
    std::string admin_url = "http://127.0.0.1:" + std::to_string(admin);
    instance.inbound_count = 1;
    instance.callback_count = 1;
    instance.wsat_endpoint = wsat_url.c_str();
    instance.http_rest_endpoint = rest_text.c_str();
    // The global borrows the string's buffer, so admin_url must not change while the listeners
    // exist. It is set to null at the end of the test, because TearDown runs after the local
    // string is gone.
    srv_admin_url = admin_url.data();
    ASSERT_EQ(webserver_create_listeners(&instance, in.chain(), cb.chain(), 0), 0);
    ASSERT_EQ(listener_count, 4) << "service (shared with the callback), WS-AT, admin, REST";
    // The form of the key differs: a path for service, callback and WS-AT, the full URL with
    // /admin for the admin listener, and the host:port text for REST. A lookup with another form
    // would find nothing.
    EXPECT_EQ(hash_find(paths_of(0), "/callback"), &cb.records[0]) << "a shared callback is found by its path";
    EXPECT_EQ(hash_find(paths_of(1), "/wsat/"), srv_placeholder_service);
    EXPECT_EQ(hash_find(paths_of(2), (admin_url + "/admin").c_str()), srv_placeholder_service);
    EXPECT_EQ(hash_find(paths_of(3), rest_text.c_str()), srv_placeholder_service);
    ASSERT_NE(rest_http_endpoint, nullptr);
    EXPECT_EQ(std::string(rest_http_endpoint), rest_text);
    EXPECT_EQ(log.count("DROSK_CAT", 1512), 1);
    EXPECT_EQ(log.count("DROSK_CAT", 1457), 1);
    webserver_close_listeners();
    srv_admin_url = nullptr;
}

TEST_F(Engine, AnInstanceWithoutEndpointsStillRuns)
{
    Endpoints none;
    // An empty chain is a null pointer and the count is 0, yet the network thread must come up and
    // obey a stop.
    ASSERT_EQ(start(none), 0);
    EXPECT_EQ(listener_count, 0);
    stop();
}

// Recording handler of Receive: a connection reaches it when its socket
// has something to tell; it ends when its client has closed, and otherwise
// waits for its socket as reception does.
std::atomic<int> g_seen{0};
std::atomic<int> g_closed{0};
// One flag per holder, with an extra element because holder indexes run from 1 to SCO_HOLDERS.
std::atomic<bool> g_visited[SCO_HOLDERS + 1];

// A result of 0 from recv means nothing to read yet, and the SCO goes back to waiting; a negative
// one means that the client is gone, and the SCO ends. This differs from the POSIX call, where 0
// is the end of the stream. An SCO without a connection is treated as gone.
int record_receive(SCO_Holder *h)
{
    SCO *sco = holder_get_sco(h);
    // The exchange returns the old value, so g_seen counts connections and not calls, even with
    // several workers at it. The flag is cleared at the close, and a reused holder counts as new.
    if (!g_visited[holder_index(h)].exchange(true))
        g_seen++;
    char buf[64];
    long n = sco->conn ? sco->conn->transport->recv(sco->conn, buf, sizeof buf) : -1;
    if (n == 0) {
        // EV_SLEEP hands the SCO back to the network watch, which needs to know what to wait for
        // and until when. The ten minutes keep the deadline from ending the wait early.
        sco->net_wait = POLL_READ;
        sco->net_deadline_ms = vnx_monotonic_ms() + 600000;
        sco->event = EV_SLEEP;
        return 0;
    }
    if (n < 0) {
        conn_close_delete(&sco->conn);
        g_visited[holder_index(h)] = false;
        g_closed++;
        // Together these end the SCO's run, after which its holder returns to the storage, as the
        // thousand-connection test checks.
        sco->state = -1;
        sco->explicit_next = FSM_END;
    }
    return 0;
}

// Raises the descriptor limit to what the test needs, or says it cannot.
bool descriptors_for(rlim_t n)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < n) {
        // Raises the soft limit no further than the hard one. With a hard limit of 1024 and 4096
        // wanted it asks for 1024, the result is false and the test is skipped.
        rl.rlim_cur = rl.rlim_max < n ? rl.rlim_max : n;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur >= n;
}

// Generous: a guard against a hang on a loaded machine, never a measure.
const int PATIENCE_S = 600;

// Receive is the recording handler from now on, its counts at zero.
bool record_receives()
{
    // Zeroed before the handler is registered, so no call can be counted and then wiped.
    g_seen = 0;
    g_closed = 0;
    return handler_register("record_receive", record_receive, {ST_Receive, HANDLER_DO, 0}) == 0;
}

TEST_F(Engine, AThousandConnectionsBecomeSCOsAndAllAreReleased)
{
    // Both ends of each connection live in this process, so 1000 connections take 2000
    // descriptors, and the rest is room for everything else.
    if (!descriptors_for(4096))
        GTEST_SKIP() << "needs 4096 descriptors";
    ASSERT_TRUE(record_receives());
    int port = loopback_free_port();
    Endpoints in;
    in.add("http", port, "/x");
    ASSERT_EQ(start(in), 0);
    std::vector<int> clients;
    for (int i = 0; i < 1000; i++) {
        int s = loopback_connect(port);
        ASSERT_GE(s, 0) << i;
        clients.push_back(s);
    }
    // One holder is in use even without connections, as the wait for 1 at the end shows, hence
    // 1001 for 1000 connections.
    EXPECT_TRUE(vesk::test::eventually([] { return storage_in_use() == 1001; }, PATIENCE_S))
        << "one holder per connection: " << storage_in_use() - 1;
    EXPECT_TRUE(vesk::test::eventually([] { return net_watch_parked() == 1000; }, PATIENCE_S))
        << "silent connections wait without a worker: " << net_watch_parked();
    // Must be checked before the clients close, since a close makes the socket readable and brings
    // a worker.
    EXPECT_EQ(g_seen.load(), 0) << "no worker has looked at a silent connection";
    for (int s : clients)
        close(s);
    EXPECT_TRUE(vesk::test::eventually([] { return g_closed.load() == 1000; }, PATIENCE_S)) << g_closed.load();
    EXPECT_TRUE(vesk::test::eventually([] { return storage_in_use() == 1; }, PATIENCE_S)) << "every SCO was released";
    // Message 163 is logged when a connection is refused for want of a holder, so none may appear
    // here.
    EXPECT_EQ(log.count("DROSK_CAT", 163), 0);
    stop();
}

TEST_F(Engine, AReloadLooksAgainAtEveryWaitingConnectionAndEndsItsKeepAlive)
{
    ASSERT_TRUE(record_receives());
    int port = loopback_free_port();
    Endpoints in;
    in.add("http", port, "/x");
    ASSERT_EQ(start(in), 0);
    int client = loopback_connect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(vesk::test::eventually([] { return net_watch_parked() == 1; }, PATIENCE_S));
    run_flags_set(RUN_PAUSE);
    ASSERT_TRUE(wait_flag(RUN_PAUSED));
    webserver_join();
    // Must come between the join and the new start. RUN_NET_UP is still set from the first thread
    // and would satisfy the wait in start at once, and a remaining RUN_PAUSE would apply to the
    // new thread too.
    run_flags_reset_for_reload();
    ASSERT_EQ(start(in, 1), 0);
    // Its deadline is a network time-out away: it is looked at now.
    EXPECT_TRUE(vesk::test::eventually([] { return g_seen.load() == 1; }, PATIENCE_S));
    int served = -1;
    for (int i = 1; i <= SCO_HOLDERS; i++)
        if (SCO *sco = holder_in_use(storage_holder_at(i)) ? holder_get_sco(storage_holder_at(i)) : nullptr)
            served = sco->requests_served;
    // The client has sent no request, so a count this high can only have been set by the reload.
    EXPECT_GE(served, 256) << "its next request is its last";
    close(client);
    EXPECT_TRUE(vesk::test::eventually([] { return g_closed.load() == 1; }, PATIENCE_S));
    stop();
}

TEST_F(Engine, NoFreeHolderRefusesWith503AndCloses)
{
    int port = loopback_free_port();
    Endpoints in;
    in.add("http", port, "/x");
    ASSERT_EQ(start(in), 0);
    std::vector<SCO_Holder *> taken;
    // Empties the storage: the loop ends when the allocation gives null, after the short wait set
    // in SetUp.
    while (SCO_Holder *h = SCO_holder_alloc())
        taken.push_back(h);
    int s = loopback_connect(port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_all(s), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    close(s);
    EXPECT_EQ(log.count("DROSK_CAT", 163), 1);
    // A client that sends nothing is refused as well; the thread goes on.
    s = loopback_connect(port);
    EXPECT_NE(read_all(s).find("503"), std::string::npos);
    close(s);
    // Returned before the stop, so that the storage is not destroyed with holders still out.
    for (SCO_Holder *h : taken)
        SCO_holder_release(h);
    stop();
}

TEST_F(Engine, PauseKeepsTheListenersAndStopClosesThem)
{
    int port = loopback_free_port();
    Endpoints in;
    in.add("http", port, "/x");
    ASSERT_EQ(start(in), 0);
    run_flags_set(RUN_PAUSE);
    EXPECT_TRUE(wait_flag(RUN_PAUSED));
    // A pause ends the thread as well, which is why this join returns, but it reports RUN_PAUSED
    // in place of RUN_NET_ENDED and leaves the listener table alone.
    webserver_join();
    EXPECT_FALSE(run_flags_get() & RUN_NET_ENDED);
    ASSERT_EQ(listener_count, 1);
    // The system completes a connection to a listening socket without an accept, so this works
    // although no thread serves the port.
    int s = loopback_connect(port);
    EXPECT_GE(s, 0) << "the listener is still open for the reload to take over";
    close(s);
    // The reload's restart: a new thread on new listeners.
    run_flags_reset_for_reload();
    // A result of 0 on the same port shows that the old listener did not stand in the way of the
    // new one, as a port held elsewhere would.
    ASSERT_EQ(start(in, 1), 0);
    stop();
    EXPECT_EQ(listener_count, 0);
    Connection *again = tcp_transport->conn_new();
    EXPECT_EQ(again->transport->bind(again, in.texts[0].c_str()), 0) << "the stop freed the port";
    conn_close_delete(&again);
}

TEST_F(Engine, AFailedListenerIsDroppedOnceNotPolledAgain)
{
    int port = loopback_free_port();
    Endpoints in;
    in.add("http", port, "/x");
    instance.inbound_count = 1;
    ASSERT_EQ(webserver_create_listeners(&instance, in.chain(), nullptr, 0), 0);
    listener_table[0].listener->kind = 99; // fails its check from now on
    // Runs the thread function directly and not through start, so that the listener can be spoiled
    // before the thread sees it. As started stays false, the test has to stop and join the thread
    // itself.
    std::thread t([] { network_thread(nullptr); });
    EXPECT_TRUE(vesk::test::eventually([&] { return log.count("DROSK_CAT", 164) == 1; }));
    // Many poll intervals later it is still the one drop: the thread idles.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.count("DROSK_CAT", 162), 1);
    // The entry stays in the table with a null listener, so code that walks the table has to
    // expect null.
    EXPECT_EQ(listener_table[0].listener, nullptr);
    run_flags_set(RUN_STOP);
    t.join();
    EXPECT_TRUE(run_flags_get() & RUN_NET_ENDED);
}

TEST(RunFlags, ReloadClearKeepsAStop)
{
    // Uses the flag word alone, without an engine. The first value has no stop in it and must come
    // out as 0; the second shows that RUN_STOP is the bit that survives.
    server_run_flags.store(RUN_STARTED | RUN_NET_UP | RUN_PAUSE | RUN_PAUSED);
    run_flags_reset_for_reload();
    EXPECT_EQ(run_flags_get(), 0u);
    server_run_flags.store(RUN_STOP | RUN_PAUSE | RUN_PAUSED);
    run_flags_reset_for_reload();
    EXPECT_EQ(run_flags_get(), (uint32_t)RUN_STOP) << "a stop asked for during a reload is not lost";
    // The word is global to the process, so the stop must not reach tests that run later.
    server_run_flags.store(0);
}

} // namespace
