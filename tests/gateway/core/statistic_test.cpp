// The request statistics module: what is counted for which request, per
// service and in the global block, and the client address text.
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "statistic.h"
#include "tembra.h"
#include "textutil.h"
#include "transport/webserver.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

void *no_data() { return nullptr; }
void free_nothing(void *) {}

class Statistics : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    cfg_operation request_reply{}, one_way{};
    int rest_record = 0;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(statistic_init(), 0);
        // The HTTP module's property, which the end of a request reads.
        ASSERT_EQ(module_register("HTTP", no_data, free_nothing), 0);
        request_reply.pattern = 1;
        one_way.pattern = 2;
    }
    void TearDown() override { statistic_cleanup(); }

    struct Request {
        const char *service;      // null: none known
        bool rest = false;
        bool failed = false;
        bool outbound = false;
        bool oneway = false;
        size_t received = 0;      // bytes of HTTP data received
    };
    // Runs one request through the two handlers and ends it (which
    // accounts it).  LATE_START moves the start back by that many seconds.
    void run(const Request &r, int late_start = 0)
    {
        SCO_Holder *h = new_sco(r.outbound ? SCO_DIR_OUTBOUND : SCO_DIR_INBOUND);
        ASSERT_NE(h, nullptr);
        SCO *s = holder_get_sco(h);
        ASSERT_EQ(statistic_request_start(h), 0);
        if (r.service)
            s->service_name = WS_MSessionStrDup(s->session, r.service);
        s->rest = r.rest ? reinterpret_cast<RestCallRecord *>(&rest_record) : nullptr;
        s->service_def = r.oneway ? &one_way : &request_reply;
        s->in_total = r.received;
        if (r.failed)
            SCO_set_error(s, InnerError, 1000, "failed", nullptr);
        ASSERT_EQ(statistic_request_end(h), 0);
        if (late_start) {
            void *v = nullptr;
            SCO_get_property(h, &v, STATISTIC_MODULE);
            static_cast<statistic_record *>(v)->start_sec -= late_start;
        }
        s->rest = nullptr;
        vesk::test::end_sco(h);
    }
};

TEST_F(Statistics, ServicesAndTheGlobalBlockCountByKindAndOutcome)
{
    run({"S"});
    run({"S"});
    run({"S", false, true}, 1000); // its long time must not be summed
    run({"R", true});
    statistic_service_counts s{}, r{};
    ASSERT_EQ(statistic_service("S", &s), 0);
    EXPECT_EQ(s.success, 2u);
    EXPECT_EQ(s.failure, 1u);
    EXPECT_LT(s.elapsed_us, 1e8) << "only the successes' time is summed";
    ASSERT_EQ(statistic_service("R", &r), 0);
    EXPECT_EQ(r.success, 1u);
    uint32_t counters[16];
    double sums[4];
    statistic_global(counters, sums);
    EXPECT_EQ(counters[8], 2u) << "SOAP, ok";
    EXPECT_EQ(counters[12], 1u) << "SOAP, failed";
    EXPECT_EQ(counters[0], 1u) << "REST is counted with SOAP mark 0";
    EXPECT_LT(sums[2], 1e8);
    EXPECT_EQ(statistic_service("never", &s), -1);
}

TEST_F(Statistics, RequestsWithoutAServiceTable)
{
    struct Case {
        const char *what;
        Request request;
        bool counted;
    } cases[] = {
        {"HTTP data but no service: a failure of ..UnkownSvc", {nullptr, false, false, false, false, 10}, true},
        {"closed before any data: nothing", {nullptr, false, false, false, false, 0}, false},
        {"an outbound request without a name: nothing", {nullptr, false, false, true, false, 10}, false},
    };
    uint32_t before = 0;
    for (const Case &k : cases) {
        run(k.request);
        statistic_service_counts u{};
        int found = statistic_service(STATISTIC_UNKNOWN_SERVICE, &u);
        uint32_t now = found == 0 ? u.failure : 0;
        EXPECT_EQ(now - before, k.counted ? 1u : 0u) << k.what;
        before = now;
    }
    uint32_t counters[16];
    double sums[4];
    statistic_global(counters, sums);
    EXPECT_EQ(counters[4], 1u) << "not SOAP, failed";
}

TEST_F(Statistics, AServiceRecordKeepsTheDirectionOfItsFirstRequest)
{
    run({"X", false, false, false, true});
    run({"X", false, false, true, false});
    statistic_service_counts x{};
    ASSERT_EQ(statistic_service("X", &x), 0);
    EXPECT_EQ(x.success, 2u);
    EXPECT_EQ(x.outbound, 0);
    EXPECT_EQ(x.oneway, 1);
    uint32_t counters[16];
    double sums[4];
    statistic_global(counters, sums);
    EXPECT_EQ(counters[8 + 1], 1u) << "inbound one-way";
    EXPECT_EQ(counters[8 + 2], 1u) << "outbound request-response";
}

TEST_F(Statistics, WorkersCountingAtOnceLoseNoRequest)
{
    // Every thread's first request names services no one has counted yet,
    // so the records are made while the others count.
    constexpr int threads = 8, each = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t] {
            statistic_record r{};
            r.soap = 1;
            r.end_usec = 10;
            for (int i = 0; i < each; i++) {
                text_copy(r.name, sizeof r.name, i % 2 ? "Odd" : "Even");
                r.failed = (i + t) % 4 == 0;
                statistic_account(&r);
            }
        });
    }
    for (auto &p : pool)
        p.join();
    statistic_service_counts odd{}, even{};
    ASSERT_EQ(statistic_service("Odd", &odd), 0);
    ASSERT_EQ(statistic_service("Even", &even), 0);
    EXPECT_EQ(odd.success + odd.failure + even.success + even.failure, (uint32_t)(threads * each));
    EXPECT_EQ(odd.failure + even.failure, (uint32_t)(threads * each / 4));
    EXPECT_DOUBLE_EQ(odd.elapsed_us, 10.0 * odd.success);
    uint32_t counters[16];
    double sums[4];
    statistic_global(counters, sums);
    EXPECT_EQ(counters[8], (uint32_t)(threads * each * 3 / 4));
    EXPECT_EQ(counters[12], (uint32_t)(threads * each / 4));
    EXPECT_DOUBLE_EQ(sums[2], 10.0 * counters[8]);
}

TEST_F(Statistics, ClientAddressText)
{
    SCO_Holder *h = new_sco();
    char out[65];
    EXPECT_EQ(client_address_text(h, out), -1) << "no connection";
    Connection c{};
    c.family = CONN_FAMILY_IPV4;
    c.peer4.sin_family = AF_INET;
    c.peer4.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &c.peer4.sin_addr);
    holder_get_sco(h)->conn = &c;
    ASSERT_EQ(client_address_text(h, out), 1);
    EXPECT_STREQ(out, "//127.0.0.1:8080");
    // Every width of a byte, and its edges, as inet_ntop writes them.
    for (const char *address : {"0.0.0.0", "9.10.99.100", "255.255.255.255", "10.0.1.200", "192.168.100.9"}) {
        inet_pton(AF_INET, address, &c.peer4.sin_addr);
        ASSERT_EQ(client_address_text(h, out), 1);
        EXPECT_EQ(std::string(out), std::string("//") + address + ":8080");
    }
    c.family = CONN_FAMILY_IPV6;
    c.peer6.sin6_port = htons(443);
    inet_pton(AF_INET6, "::1", &c.peer6.sin6_addr);
    ASSERT_EQ(client_address_text(h, out), 1);
    EXPECT_STREQ(out, "//::1:443");
    EXPECT_EQ(client_address_text(h, nullptr), -1);
    holder_get_sco(h)->conn = nullptr;
    vesk::test::end_sco(h);
}

} // namespace
