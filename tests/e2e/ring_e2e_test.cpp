// The platform main loop and the pending platform-call ring against the
// demo server: drosk runs in this process (on a thread of its own, as the
// platform's server start runs it), and recording handlers on the
// CallVnxService state send SCOs through the ring and check what comes
// back.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "FSM.h"
#include "drosk_modules.h"
#include "headers/ctstore.h"
#include "vnxcntxt.h"
#include "app_fixture.h"
#include "demo_gateway.h"
#include "eventually.h"
#include "handler.h"
#include "sco.h"
#include "soap_client.h"
#include "scostore.h"
#include "transport/webserver.h"
#include "vnxserver.h"
#include "workers.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::DemoConfig;

// A full ring drains slowly on a loaded machine: a longer bound.
bool eventually(const std::function<bool()> &cond, int seconds = 180)
{
    return vesk::test::eventually(cond, seconds);
}

std::string codes_text();

// What the recording handler saw.
struct Record {
    std::atomic<int> ok{0};        // the reply was the call's own text
    std::atomic<int> mismatch{0};  // a reply that belongs to another call
    std::atomic<int> failed{0};
    std::atomic<int> refused{0};   // the ring refused the submission
    std::atomic<int> done{0};
    std::mutex mutex;
    std::map<int, int> codes;      // failure code -> count
    std::map<std::string, long> lengths; // reply length by the call's text
} rec;

std::string codes_text()
{
    std::lock_guard<std::mutex> g(rec.mutex);
    std::string out;
    for (auto &kv : rec.codes)
        out += " error " + std::to_string(kv.first) + " x" + std::to_string(kv.second);
    return out;
}

// The do handler of CallVnxService.  First visit: into the ring (the
// worker parks the SCO).  Woken by the main loop: compare and end.
int record_call(SCO_Holder *h)
{
    SCO *s = holder_get_sco(h);
    if (s->resume == -1) {
        if (pcall_submit(h) == 0) {
            s->event = EV_SLEEP;
            return 0;
        }
        rec.refused++;
    } else if (s->resume == ST_GotReply) {
        auto *expect = static_cast<std::string *>(s->soap_user);
        bool same = s->reply_data && expect && std::string(s->reply_data) == *expect;
        (same ? rec.ok : rec.mismatch)++;
        if (expect) {
            std::lock_guard<std::mutex> g(rec.mutex);
            rec.lengths[*expect] = (long)s->reply_len;
        }
        tpfree(s->reply_data);
        s->reply_data = nullptr;
    } else {
        rec.failed++;
        std::lock_guard<std::mutex> g(rec.mutex);
        rec.codes[s->error ? s->error->code : -1]++;
        tpfree(s->failed_reply_data);
        s->failed_reply_data = nullptr;
    }
    delete static_cast<std::string *>(s->soap_user);
    s->soap_user = nullptr;
    rec.done++;
    s->state = -1;
    s->explicit_next = FSM_END;
    return 0;
}

// An SCO that calls SVC with TEXT (a TYPE buffer of SIZE bytes, the text
// and what follows it), standing in CallVnxService.
SCO_Holder *new_call(const char *svc, const std::string &text, const char *type = "STRING", const char *bytes = nullptr,
                     long size = 0)
{
    SCO_Holder *h = SCO_holder_alloc();
    if (!h || SCO_init(holder_get_sco(h)) != 0)
        return nullptr;
    SCO *s = holder_get_sco(h);
    s->direction = SCO_DIR_INBOUND;
    s->service_name = WS_MSessionStrDup(s->session, svc);
    if (bytes) {
        s->request_buf = tpalloc(type, nullptr, size);
        memcpy(s->request_buf, bytes, (size_t)size);
        s->request_len = size;
    } else {
        s->request_buf = tpalloc(type, nullptr, (long)text.size() + 1);
        memcpy(s->request_buf, text.c_str(), text.size() + 1);
        s->request_len = 0;
    }
    s->soap_user = new std::string(text);
    s->state = ST_CallVnxService;
    s->resume = -1;
    return h;
}

void to_worker(SCO_Holder *h)
{
    if (worker_spawn(h) == 0)
        return;
    holder_lock(h);
    ASSERT_EQ(storage_append_1(h), 0);
}

// The application (demo servers) and drosk running in this process.
class Gateway : public ::testing::Test {
protected:
    std::unique_ptr<DemoConfig> cfg;
    std::unique_ptr<AppFixture> app;
    std::thread server;
    std::atomic<bool> server_ended{false};
    std::vector<std::string> args{"drosk", "-g", "1", "-s", "9", "--", "-i", "demo"};
    std::vector<char *> argv;

    void boot(int block_time, int demo_servers = 1, const std::function<void(AppSpec &)> &tweak = nullptr)
    {
        rec.ok = rec.mismatch = rec.failed = rec.refused = rec.done = 0;
        rec.codes.clear();
        cfg = std::make_unique<DemoConfig>();
        ASSERT_TRUE(cfg->loaded());
        AppSpec spec;
        spec.block_time = block_time;
        // Each call in flight is a client of its own: the registry must
        // hold the 1023 of a full ring besides the servers.
        spec.extra.push_back("MAXCLIENTS 2000");
        for (int i = 0; i < demo_servers; i++)
            spec.servers.push_back({"APP", 1 + i, "vnxdemo", {}, {}, 0});
        if (tweak)
            tweak(spec);
        app = std::make_unique<AppFixture>(spec);
        std::string out;
        ASSERT_TRUE(app->boot(&out)) << out;
        ASSERT_EQ(handler_register("record_call", record_call, {ST_CallVnxService, HANDLER_DO, 0}), 0);
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        server_use_modules(drosk_modules, drosk_module_count);
        server = std::thread([this] {
            drosk_main((int)args.size(), argv.data());
            server_ended = true;
        });
        ASSERT_TRUE(eventually([this] { return webserver_accepting() || server_ended.load(); }));
        ASSERT_FALSE(server_ended.load()) << "drosk did not start";
    }
    void stop()
    {
        if (!server.joinable())
            return;
        vnx_srv_entry *own = vnx_bb_own_server();
        if (own)
            vnx_admin_send(own->server_index, VNX_ADMIN_SHUTDOWN);
        server.join();
    }
    void TearDown() override
    {
        stop();
        app.reset();
        cfg.reset();
    }
};

TEST_F(Gateway, TenThousandCallsEachComeBackWithTheirOwnReply)
{
    boot(60, 2);
    const int total = 10000;
    for (int i = 0; i < total; i++) {
        // Keep well below the holders there are.
        ASSERT_TRUE(eventually([&] { return i - rec.done.load() < 1500; }));
        SCO_Holder *h = new_call("ECHO", "call-" + std::to_string(i) + std::string((size_t)(i % 53), '.'));
        ASSERT_NE(h, nullptr);
        to_worker(h);
    }
    ASSERT_TRUE(eventually([&] { return rec.done.load() == total; })) << rec.done.load();
    EXPECT_EQ(rec.ok.load(), total);
    EXPECT_EQ(rec.mismatch.load(), 0);
    EXPECT_EQ(rec.failed.load(), 0) << codes_text();
    EXPECT_EQ(rec.refused.load(), 0);
    EXPECT_TRUE(eventually([] { return pcall_occupied() == 0; }));
}

TEST_F(Gateway, AnXmlReplyEndsAtItsFirstNul)
{
    boot(60);
    const char xml[] = "<a/>\0tail bytes";
    to_worker(new_call("ECHO", "<a/>", "XML", xml, (long)sizeof xml));
    const char plain[] = "bin\0ary";
    to_worker(new_call("ECHO", "bin", "CARRAY", plain, (long)sizeof plain - 1));
    ASSERT_TRUE(eventually([&] { return rec.done.load() == 2; }));
    EXPECT_EQ(rec.ok.load(), 2);
    EXPECT_EQ(rec.lengths["<a/>"], 5) << "the text and its NUL";
    EXPECT_EQ(rec.lengths["bin"], (long)sizeof plain - 1) << "other types keep every byte";
}

TEST_F(Gateway, ACallPastTheBlockTimeFailsWith13AndItsLateReplyIsIgnored)
{
    boot(4);
    to_worker(new_call("SLOW", "6000"));
    ASSERT_TRUE(eventually([&] { return rec.done.load() == 1; }));
    EXPECT_EQ(rec.failed.load(), 1);
    EXPECT_EQ(rec.codes[13], 1) << "VarnexError 13";
    EXPECT_TRUE(eventually([] { return pcall_occupied() == 0; })) << "the slot is free";
    // The next call gets its own reply, not the late one of the slow call.
    to_worker(new_call("ECHO", "after the slow one"));
    ASSERT_TRUE(eventually([&] { return rec.done.load() == 2; }));
    EXPECT_EQ(rec.ok.load(), 1);
    EXPECT_EQ(rec.mismatch.load(), 0);
}

TEST_F(Gateway, AFullRingParksTheNextCallWithoutHoldingItsProducer)
{
    boot(60);
    // The demo server is busy with the slow call; everything after it
    // waits in the ring until it is done.
    SCO_Holder *slow = new_call("SLOW", "5000");
    ASSERT_EQ(pcall_submit(slow), 0);
    for (int i = 1; i < PCALL_SLOTS - 1; i++)
        ASSERT_EQ(pcall_submit(new_call("ECHO", "echo-" + std::to_string(i))), 0);
    ASSERT_EQ(pcall_occupied(), PCALL_SLOTS - 1);
    ASSERT_EQ(pcall_released(), 0u) << "the slow call is still running";
    SCO_Holder *extra = new_call("ECHO", "the 1024th");
    ASSERT_EQ(pcall_submit(extra), 0) << "accepted at once";
    EXPECT_EQ(pcall_released(), 0u) << "it returned before any slot was free";
    ASSERT_TRUE(eventually([&] { return rec.done.load() == PCALL_SLOTS; })) << rec.done.load();
    EXPECT_EQ(rec.ok.load(), PCALL_SLOTS) << "the parked call was made once a slot was free";
    EXPECT_EQ(rec.failed.load(), 0) << codes_text();
    EXPECT_EQ(pcall_waiting(), 0);
}

TEST_F(Gateway, TheWsdlIsServedWhileMoreCallsThanTheRingHoldsWait)
{
    // The demo server's queue is small: the calls wait in the ring (sent
    // or deferred) and end at the block time, not in the server's backlog.
    boot(10, 1, [](AppSpec &spec) { spec.servers[0].queue = 4; });
    const int calls = PCALL_SLOTS - 1 + 77;
    for (int i = 0; i < calls; i++)
        to_worker(new_call("SLOW", "3000"));
    // Every worker handed its SCO over: none waits on the full ring.
    ASSERT_TRUE(eventually([] { return pcall_occupied() == PCALL_SLOTS - 1 && pcall_waiting() == 77; }))
        << pcall_occupied() << " " << pcall_waiting();
    vesk::test::SoapConnection c(cfg->port());
    ASSERT_TRUE(c.ok());
    vesk::test::HttpReply r = c.exchange("GET /wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("definitions"), std::string::npos);
    EXPECT_GT(pcall_waiting(), 0) << "answered while calls still waited for a slot";
}

TEST_F(Gateway, SubmissionsAreRefusedAtOnceOnceShutDownBegan)
{
    boot(60);
    to_worker(new_call("SLOW", "3000"));
    ASSERT_TRUE(eventually([] { return pcall_occupied() == 1; }));
    vnx_srv_entry *own = vnx_bb_own_server();
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(vnx_admin_send(own->server_index, VNX_ADMIN_SHUTDOWN), 0);
    ASSERT_TRUE(eventually([] { return srv_shutting_down.load() == 1; }));
    SCO_Holder *late = new_call("ECHO", "too late");
    EXPECT_EQ(pcall_submit(late), -1) << "refused at once, not queued behind the drain";
    SCO *ls = holder_get_sco(late);
    tpfree(ls->request_buf);
    delete static_cast<std::string *>(ls->soap_user);
    SCO_cleanup(ls);
    SCO_holder_release(late);
    server.join();
    // [20] comes only once the drain has emptied the ring; the slow call
    // ended with its reply, not with a time-out ([14] and [13]).
    std::vector<int> m = vesk::test::drosk_messages(app->dir());
    EXPECT_EQ(vesk::test::count_of(m, 20), 1);
    EXPECT_EQ(vesk::test::count_of(m, 14), 0);
    EXPECT_EQ(vesk::test::count_of(m, 13), 0);
}

// Logged-on registry entries of this process with the user name USER.
int clients_named(const char *user)
{
    char *base = vnx_bb_registry_base(), *end = vnx_bb_registry_end();
    int max = vnx_bb_max_clients();
    if (!base || !end || max < 1 || vnx_bb_lock() < 0)
        return -1;
    long size = (long)((end - base) / (max + VNX_REG_SPARE));
    int n = 0;
    for (char *p = base; p + size <= end; p += size) {
        auto *e = reinterpret_cast<vnx_reg_entry *>(p);
        if (e->in_use && e->pid == getpid() && (e->flags & 7) == 1 && strcmp(e->usrname, user) == 0)
            n++;
    }
    vnx_bb_unlock();
    return n;
}

TEST_F(Gateway, CallsOfOneIdentityShareOneLoggedOnClientThatLeavesWhenIdle)
{
    boot(60);
    struct Step {
        const char *what;
        const char *user;
        int alice, bob; // logged-on clients of each user after the call
    } steps[] = {
        {"the first call logs a client on", "alice", 1, 0},
        {"the next call of the same user takes it over", "alice", 1, 0},
        {"another user is a client of its own", "bob", 1, 1},
        {"and keeps it for its next call", "bob", 1, 1},
        {"the first user's client is still the one", "alice", 1, 1},
    };
    int done = 0;
    for (const Step &k : steps) {
        SCO_Holder *h = new_call("ECHO", std::string("from ") + k.user);
        ASSERT_NE(h, nullptr);
        snprintf(holder_get_sco(h)->user_name, sizeof holder_get_sco(h)->user_name, "%s", k.user);
        to_worker(h);
        done++;
        ASSERT_TRUE(eventually([&] { return rec.done.load() == done; })) << k.what;
        EXPECT_EQ(clients_named("alice"), k.alice) << k.what;
        EXPECT_EQ(clients_named("bob"), k.bob) << k.what;
    }
    EXPECT_EQ(rec.ok.load(), done);
    // Idle clients are logged off after a few seconds.
    EXPECT_TRUE(eventually([] { return clients_named("alice") == 0 && clients_named("bob") == 0; }, 60));
}

TEST_F(Gateway, EachCallIsAClientOfItsOwnInTheAccessLog)
{
    setenv("TMENABLEALOG", "y", 1);
    boot(60);
    for (int i = 0; i < 3; i++) {
        to_worker(new_call("ECHO", "logged " + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return rec.done.load() == i + 1; }));
    }
    EXPECT_EQ(rec.ok.load(), 3);
    stop();
    unsetenv("TMENABLEALOG");
    std::vector<std::string> logons, logoffs;
    for (const auto &e : std::filesystem::directory_iterator(app->dir())) {
        if (e.path().filename().string().rfind("ALOG.", 0) != 0)
            continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("logon: VESK IP (), cltname () success") != std::string::npos)
                logons.push_back(line);
            if (line.find("logoff: VESK IP (), cltname () success") != std::string::npos)
                logoffs.push_back(line);
        }
    }
    ASSERT_EQ(logons.size(), 3u);
    ASSERT_EQ(logoffs.size(), 3u);
    // The count at a logon is the one before it, at a logoff the one after.
    for (size_t i = 0; i < 3; i++) {
        size_t a = logons[i].find("total client ("), b = logoffs[i].find("total client (");
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(std::atoi(logons[i].c_str() + a + 14), std::atoi(logoffs[i].c_str() + b + 14)) << logons[i];
    }
}

// A logon job through the ring: users of the application, checked by the
// platform's logon service, for authentication code on any thread.
TEST_F(Gateway, PlatformLogonsGoThroughTheRingAndNeverHang)
{
    char alice[256], bob[256];
    ASSERT_EQ(vnx_password_hash("secret", -1, 1000, alice, sizeof alice), 0);
    ASSERT_EQ(vnx_password_hash("pw2", -1, 1000, bob, sizeof bob), 0);
    boot(60, 1, [&](AppSpec &spec) {
        spec.security = 2;
        spec.users = std::string("alice hash=") + alice + " appkey=4711\nbob hash=" + bob +
                     " appkey=12 token=SESSION-TOKEN-1\n";
        spec.servers.insert(spec.servers.begin(), {"APP", 7, "vnxsys", {}, {}, 0});
    });
    struct Case {
        const char *what;
        const char *user;
        const char *password;
        int result;
        int kind;
    } cases[] = {
        {"a user without a token gets its application key", "alice", "secret", 0, CRED_APPKEY},
        {"a wrong password is refused", "alice", "wrong", -1, 0},
        {"an unknown user is refused", "nobody", "secret", -1, 0},
        {"a user with a token gets the token", "bob", "pw2", 0, CRED_TOKEN},
        {"a user name that does not fit is refused before any call", "a-user-name-of-thirty-two-chars!", "x", -1, 0},
    };
    for (const Case &k : cases) {
        int kind = -1;
        void *cred = nullptr;
        long len = -1;
        EXPECT_EQ(platform_authenticate(nullptr, k.user, k.password, (long)strlen(k.password), &kind, &cred, &len),
                  k.result)
            << k.what;
        EXPECT_EQ(kind, k.kind) << k.what;
        if (k.kind == CRED_APPKEY) {
            ASSERT_EQ(len, 4) << k.what;
            EXPECT_EQ(*static_cast<int32_t *>(cred), 4711) << k.what;
        }
        if (k.kind == CRED_TOKEN) {
            EXPECT_EQ(std::string(static_cast<char *>(cred), (size_t)len), "SESSION-TOKEN-1") << k.what;
        }
        free(cred);
    }
    EXPECT_EQ(ctGetMode(), 0) << "the first token met a store that is off: it was set up, not forced";
    EXPECT_EQ(pcall_occupied(), 0);
    std::vector<int> m = vesk::test::drosk_messages(app->dir());
    EXPECT_EQ(vesk::test::count_of(m, 38), 2) << "the two refusals";
}

} // namespace
