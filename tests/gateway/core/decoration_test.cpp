// The decoration of the platform message of an inbound request with its
// HTTP data (execution-context id, headers, request line), read back from
// the message's context buffer; what must never travel (credentials,
// text that would split a header); the platform's monitoring hooks; and
// the header lines a platform reply adds to the HTTP reply.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "droskH.h"

#include "http_fixture.h"
#include "drosktrace.h"
#include "headers/wspi.h"
#include "pipeline.h"
#include "reply.h"
#include "statistic.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnx_sec.h"
#include "vnxbridge.h"

namespace {

using vesk::test::HttpSco;

struct MsgFree {
    void operator()(vnx_msg *m) const { vnx_msg_free(m); }
};
using Msg = std::unique_ptr<vnx_msg, MsgFree>;

// The header pairs of a context buffer, in occurrence order.
std::vector<std::pair<std::string, std::string>> header_pairs(const char *ctx)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!ctx)
        return out;
    int n = qbl32_occur(ctx, CTX_FIELD_HEADER_NAME);
    EXPECT_EQ(n, qbl32_occur(ctx, CTX_FIELD_HEADER_VALUE)) << "every name has its value";
    for (int i = 0; i < n; i++) {
        const char *k = qbl32_value_string(ctx, CTX_FIELD_HEADER_NAME, i);
        const char *v = qbl32_value_string(ctx, CTX_FIELD_HEADER_VALUE, i);
        out.emplace_back(k ? k : "?", v ? v : "?");
    }
    return out;
}

std::map<std::string, std::string> header_map(const char *ctx)
{
    std::map<std::string, std::string> m;
    for (auto &p : header_pairs(ctx))
        m[p.first] = p.second;
    return m;
}

class Decoration : public HttpSco {
protected:
    void SetUp() override
    {
        HttpSco::SetUp();
        ASSERT_EQ(statistic_init(), 0);
    }
    void TearDown() override
    {
        setup.instance().flags = 0;
        HttpSco::TearDown();
        statistic_cleanup();
    }

    // An inbound SCO that has read REQUEST, with the instance FLAGS on
    // while it was parsed.
    void read_request(const std::string &request, uint32_t flags)
    {
        setup.instance().flags = flags;
        make();
        send_peer(request);
        ASSERT_EQ(drive([] { return true; }), EV_Post);
    }

    Msg new_msg()
    {
        Msg m(vnx_msg_new());
        EXPECT_NE(m, nullptr);
        return m;
    }
};

TEST_F(Decoration, TheExecutionContextIdGoesIntoItsField)
{
    read_request("POST /demo HTTP/1.1\r\nECID-Context: 7f3a-11\r\nContent-Length: 4\r\n\r\n<a/>", 0);
    Msg m = new_msg();
    ASSERT_EQ(copy_ecid_to_message(nullptr, holder, m.get()), 0);
    ASSERT_NE(vnx_msg_ctxbuf(m.get()), nullptr);
    EXPECT_STREQ(qbl32_value_string(vnx_msg_ctxbuf(m.get()), CTX_FIELD_ECID, 0), "7f3a-11");
    vnx_ecid e;
    ASSERT_EQ(vnx_ecid_from_ctxbuf(vnx_msg_ctxbuf(m.get()), &e), 0) << "the platform reads it back";
    EXPECT_STREQ(e.text, "7f3a-11");

    // A message that has a context buffer keeps its fields, and a buffer
    // without room for the id grows.
    Msg with = new_msg();
    char small[256];
    ASSERT_EQ(qbl32_init(small, qbl32_needed(1, 8)), 0);
    ASSERT_EQ(qbl32_add(small, CTX_FIELD_HEADER_NAME, "X-Kept", 0), 0);
    ASSERT_EQ(vnx_msg_ctxbuf_set(with.get(), small), 0);
    ASSERT_EQ(copy_ecid_to_message(nullptr, holder, with.get()), 0);
    EXPECT_STREQ(qbl32_value_string(vnx_msg_ctxbuf(with.get()), CTX_FIELD_ECID, 0), "7f3a-11");
    EXPECT_STREQ(qbl32_value_string(vnx_msg_ctxbuf(with.get()), CTX_FIELD_HEADER_NAME, 0), "X-Kept");
}

TEST_F(Decoration, ARequestWithoutAnExecutionContextLeavesTheMessageAlone)
{
    read_request("POST /demo HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>", 0);
    Msg m = new_msg();
    EXPECT_EQ(copy_ecid_to_message(nullptr, holder, m.get()), 0);
    EXPECT_EQ(vnx_msg_ctxbuf(m.get()), nullptr);
}

TEST_F(Decoration, TextThatWouldSplitAHeaderNeverTravels)
{
    read_request("POST /demo HTTP/1.1\r\nX-Good: fine\r\nContent-Length: 4\r\n\r\n<a/>", CFG_IF_HTTP_HEADERS);
    hash_table *headers = msg()->headers;
    // What the table could hold if a parser let it through.
    auto put = [headers](const char *name, const char *value) {
        return hash_insert_nocase_text(headers, name, value, strlen(value));
    };
    ASSERT_EQ(put("ECID-Context", "abc\r\nSet-Cookie: s=1"), 0);
    ASSERT_EQ(put("X-Split", "a\nInjected: 1"), 0);
    ASSERT_EQ(put("X-Bare-CR", "a\rb"), 0);
    ASSERT_EQ(put("bad name", "v"), 0);
    ASSERT_EQ(put("x(paren)", "v"), 0);
    Msg m = new_msg();
    EXPECT_EQ(copy_ecid_to_message(nullptr, holder, m.get()), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 1726), 1);
    EXPECT_EQ(vnx_msg_ctxbuf(m.get()), nullptr);
    ASSERT_EQ(copy_http_headers_to_message(nullptr, holder, m.get()), 0);
    auto h = header_map(vnx_msg_ctxbuf(m.get()));
    EXPECT_EQ(h["x-good"], "fine");
    for (const char *refused : {"ecid-context", "x-split", "x-bare-cr", "bad name", "x(paren)"})
        EXPECT_EQ(h.count(refused), 0u) << refused;
    for (auto &p : header_pairs(vnx_msg_ctxbuf(m.get())))
        EXPECT_EQ(p.second.find_first_of("\r\n"), std::string::npos) << p.first;

    struct Row {
        const char *name, *value;
        long length;
        int safe;
    } rows[] = {
        {"X-A", "v", -1, 1},           {"X-A", "", -1, 1},        {"X-A", "a\r\nb", -1, 0},
        {"X-A", "ab", 3, 0},           {"X A", "v", -1, 0},       {"X:A", "v", -1, 0},
        {"", "v", -1, 0},              {"X-A", nullptr, -1, 0},   {"!#$%&'*+-.^_`|~09az", "v", 1, 1},
        {"X\x7f", "v", -1, 0},         {"X-\xc3\xa9", "v", -1, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(http_field_is_safe(r.name, r.value, r.length), r.safe) << r.name;
}

TEST_F(Decoration, HeadersGoAsPairsWithoutTheCallersCredentials)
{
    // Later header lines land at the head of their bucket's chain: the
    // value-less ones below sit in front of the others.
    std::string req = "POST /demo HTTP/1.1\r\nContent-Length: 4\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
                      "Cookie: s=secret\r\nProxy-Authorization: Basic cHJveHk6cA==\r\nX-Custom: one two\r\n";
    for (int i = 0; i < 60; i++)
        req += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    for (int i = 0; i < 60; i++)
        req += "X-Empty" + std::to_string(i) + ":\r\n";
    req += "\r\n<a/>";
    read_request(req, CFG_IF_HTTP_HEADERS);
    Msg m = new_msg();
    ASSERT_EQ(copy_http_headers_to_message(nullptr, holder, m.get()), 0);
    auto pairs = header_pairs(vnx_msg_ctxbuf(m.get()));
    auto h = header_map(vnx_msg_ctxbuf(m.get()));
    EXPECT_EQ(pairs.size(), h.size()) << "each header once";
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(h["x-h" + std::to_string(i)], "v" + std::to_string(i)) << "a value-less header ends nothing";
    EXPECT_EQ(h["x-custom"], "one two");
    EXPECT_EQ(h["content-length"], "4");
    for (const char *secret : {"authorization", "cookie", "proxy-authorization"})
        EXPECT_EQ(h.count(secret), 0u) << secret;
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(h.count("x-empty" + std::to_string(i)), 0u);
    EXPECT_EQ(pairs.size(), 62u);

    // Without instance flag 8 nothing is copied.
    setup.instance().flags = 0;
    Msg none = new_msg();
    EXPECT_EQ(copy_http_headers_to_message(nullptr, holder, none.get()), 0);
    EXPECT_EQ(vnx_msg_ctxbuf(none.get()), nullptr);
}

TEST_F(Decoration, TheRequestLineFollowsTheHeadersInAnExistingContextBuffer)
{
    read_request("POST /demo?x=1 HTTP/1.1\r\nECID-Context: e-1\r\nX-A: a\r\nContent-Length: 4\r\n\r\n<a/>",
                 CFG_IF_HTTP_HEADERS | CFG_IF_REQUEST_LINE);
    Msg m = new_msg();
    // As the main loop runs them: the context buffer the first one makes
    // is merged into (and grown) by the others.
    ASSERT_EQ(copy_ecid_to_message(nullptr, holder, m.get()), 0);
    ASSERT_EQ(copy_http_headers_to_message(nullptr, holder, m.get()), 0);
    ASSERT_EQ(copy_request_line_to_message(nullptr, holder, m.get()), 0);
    const char *ctx = vnx_msg_ctxbuf(m.get());
    EXPECT_STREQ(qbl32_value_string(ctx, CTX_FIELD_ECID, 0), "e-1");
    auto pairs = header_pairs(ctx);
    ASSERT_GE(pairs.size(), 4u);
    size_t n = pairs.size();
    EXPECT_EQ(pairs[n - 2].first, "Request-Line");
    EXPECT_EQ(pairs[n - 2].second, "POST /demo?x=1 HTTP/1.1");
    EXPECT_EQ(pairs[n - 1].first, "URL-Protocol");
    EXPECT_EQ(pairs[n - 1].second, "http");
    auto h = header_map(ctx);
    EXPECT_EQ(h["x-a"], "a");
    EXPECT_EQ(h["ecid-context"], "e-1");

    // Only an inbound request has a request line to give.
    sco->direction = SCO_DIR_OUTBOUND;
    Msg out = new_msg();
    EXPECT_EQ(copy_request_line_to_message(nullptr, holder, out.get()), 0);
    EXPECT_EQ(vnx_msg_ctxbuf(out.get()), nullptr);
    sco->direction = SCO_DIR_INBOUND;

    // Without the flag when the request was read, the line was not kept.
    read_request("POST /demo HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>", 0);
    setup.instance().flags = CFG_IF_REQUEST_LINE;
    Msg missing = new_msg();
    EXPECT_EQ(copy_request_line_to_message(nullptr, holder, missing.get()), -1);
    EXPECT_EQ(log.containing("Request line is not found").size(), 1u);
}

TEST_F(Decoration, FieldsGrowTheirBufferAndMergeIntoASmallContextBuffer)
{
    uint32_t size = qbl32_needed(1, 8);
    auto *buf = static_cast<char *>(malloc(size));
    ASSERT_EQ(qbl32_init(buf, size), 0);
    const std::string big(700, 'x');
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(http_fields_add(&buf, CTX_FIELD_HEADER_NAME, i, ("N" + std::to_string(i)).c_str()), 0) << i;
        ASSERT_EQ(http_fields_add(&buf, CTX_FIELD_HEADER_VALUE, i, (big + std::to_string(i)).c_str()), 0) << i;
    }
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(qbl32_value_string(buf, CTX_FIELD_HEADER_VALUE, i), big + std::to_string(i)) << i;
    EXPECT_EQ(http_fields_add(&buf, 0, 0, "v"), -1) << "an error other than no room";

    Msg m = new_msg();
    char tiny[64];
    ASSERT_EQ(qbl32_init(tiny, qbl32_needed(2, 4)), 0);
    ASSERT_EQ(qbl32_add(tiny, CTX_FIELD_HEADER_NAME, "A", 0), 0);
    ASSERT_EQ(qbl32_add(tiny, CTX_FIELD_HEADER_VALUE, "1", 0), 0);
    ASSERT_EQ(vnx_msg_ctxbuf_set(m.get(), tiny), 0);
    ASSERT_EQ(merge_context_fields(nullptr, m.get(), buf), 0);
    auto pairs = header_pairs(vnx_msg_ctxbuf(m.get()));
    ASSERT_EQ(pairs.size(), 41u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("A"), std::string("1")));
    EXPECT_EQ(pairs[40].second, big + "39");
    free(buf);
}

TEST_F(Decoration, AnExecutionContextIdThatWouldSplitTheReplyIsNotEchoed)
{
    for (const char *ecid : {"e-42", "e-42\r\nSet-Cookie: s=1", "e-42\nX-Evil: 1"}) {
        SCOPED_TRACE(ecid);
        read_request("POST /demo HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>", 0);
        sco->ecid = WS_MSessionStrDup(sco->session, ecid);
        ASSERT_EQ(http_out_append(sco, "<r/>", 4), 0);
        sco->state = ST_PackHTTP;
        sco->event = EV_Default;
        PackHTTP_do(holder);
        std::string head(sco->http_out, sco->out_len);
        const bool clean = strpbrk(ecid, "\r\n") == nullptr;
        EXPECT_EQ(head.find("\r\nECID-Context: e-42\r\n") != std::string::npos, clean) << head;
        EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
        EXPECT_EQ(head.find("X-Evil"), std::string::npos) << head;
    }
}

TEST_F(Decoration, CredentialsNeverReachTheTraceOfAMessage)
{
    drosk_trace_set_level(200);
    read_request("POST /demo HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQx\r\n"
                 "Proxy-Authorization: Basic cHJveHk6c2VjcmV0Mg==\r\nCookie: sid=secret3\r\n"
                 "X-Seen: visible\r\nContent-Length: 4\r\n\r\n<a/>",
                 CFG_IF_HTTP_HEADERS);
    // The platform's reply asks for a cookie.
    char *info = tpalloc("QBL32", nullptr, 1024);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(qbl32_add(info, CTX_FIELD_HEADER_NAME, "Set-Cookie", 0), 0);
    ASSERT_EQ(qbl32_add(info, CTX_FIELD_HEADER_VALUE, "tok=secret4; HttpOnly", 0), 0);
    sco->reply_data = tpalloc("STRING", nullptr, 16);
    ASSERT_EQ(vnx_set_call_info(sco->reply_data, info), 0);
    tpfree(info);
    ASSERT_EQ(http_out_append(sco, "<r/>", 4), 0);
    sco->state = ST_PackHTTP;
    sco->event = EV_Default;
    PackHTTP_do(holder);
    sco->state = ST_Send;
    sco->event = EV_Default;
    in_Send(holder);
    EXPECT_EQ(sco->event, EV_OK);
    std::string trace;
    for (fsm_trace_line *l = sco->trace_head; l; l = l->next)
        trace += std::string(l->text) + "\n";
    for (const std::string &l : log.lines())
        trace += l + "\n";
    drosk_trace_set_level(0);
    EXPECT_NE(trace.find("X-Seen: visible"), std::string::npos) << "the request was traced";
    EXPECT_NE(trace.find("Authorization: ***"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Set-Cookie: ***"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Sending HTTP Header"), std::string::npos) << "the reply was traced";
    for (const char *secret : {"dXNlcjpzZWNyZXQx", "cHJveHk6c2VjcmV0Mg", "secret3", "secret4"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
}

// The hooks as a platform would install them, recording their calls.
struct HookCalls {
    std::vector<std::string> calls;
    int err = 0, index = 0, flags = 0, outcome = 0;
    long length = -1;
    std::string svc;
    const void *data = nullptr;
    monitor_start_record start{};
} g_hooks;

vnx_monitor_hooks recording_hooks = {
    [](const char *name, int, const char *svc, int64_t) {
        g_hooks.calls.push_back(std::string("point:") + name + ":" + svc);
        return 0;
    },
    [](int err, int index, const char *svc, const char *data, long len, int flags) {
        g_hooks.calls.push_back("request");
        g_hooks.err = err, g_hooks.index = index, g_hooks.svc = svc, g_hooks.data = data, g_hooks.length = len,
        g_hooks.flags = flags;
        return 0;
    },
    [](int err, int index, const char *data, long len, int flags) {
        g_hooks.calls.push_back("reply");
        g_hooks.err = err, g_hooks.index = index, g_hooks.data = data, g_hooks.length = len, g_hooks.flags = flags;
        return 0;
    },
    [](vnx_msg *, void *record, int, int index) {
        g_hooks.calls.push_back("start");
        g_hooks.start = *static_cast<monitor_start_record *>(record);
        g_hooks.index = index;
        return 0;
    },
    [](int outcome, int, const char *data, long len, int, int index) {
        g_hooks.calls.push_back("end");
        g_hooks.outcome = outcome, g_hooks.err = vnx_tperrno, g_hooks.data = data, g_hooks.length = len,
        g_hooks.index = index;
        return 0;
    },
};

class Monitoring : public Decoration {
protected:
    void SetUp() override
    {
        Decoration::SetUp();
        g_hooks = HookCalls{};
        vnx_service_ctx()->monitor = &recording_hooks;
        make();
        sco->service_name = WS_MSessionStrDup(sco->session, "TOUPPER");
        void *v = nullptr;
        ASSERT_EQ(SCO_get_property(holder, &v, STATISTIC_MODULE), 0);
        ASSERT_NE(v, nullptr);
        snprintf(static_cast<statistic_record *>(v)->name, sizeof(statistic_record::name), "%s", "TOUPPER");
    }
    void TearDown() override
    {
        vnx_service_ctx()->monitor = nullptr;
        Decoration::TearDown();
    }
    Msg data_msg(const char *text)
    {
        char *buf = tpalloc("STRING", nullptr, 64);
        EXPECT_NE(buf, nullptr);
        strcpy(buf, text);
        vnx_msg *m = vnx_buf_msg(buf);
        m->datalen = (long)strlen(text) + 1;
        m->nodata = 0;
        return Msg(m);
    }
};

TEST_F(Monitoring, EachPointReportsTheCallToItsHooks)
{
    Msg m = data_msg("hello");
    const int idx = holder_index(holder);
    EXPECT_EQ(monitor_request_point(nullptr, holder, m.get()), 0);
    EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"point:droskin:TOUPPER"}));

    g_hooks = HookCalls{};
    vnx_tperrno = VNX_TPENOENT;
    EXPECT_EQ(monitor_request_in(nullptr, holder, m.get()), 0);
    EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"point:droskin:TOUPPER", "request"}));
    EXPECT_EQ(g_hooks.err, VNX_TPENOENT);
    EXPECT_EQ(g_hooks.index, idx);
    EXPECT_EQ(g_hooks.svc, "TOUPPER");
    EXPECT_EQ(g_hooks.data, m->buf);
    EXPECT_EQ(g_hooks.length, 6);
    EXPECT_EQ(g_hooks.flags, 3);
    vnx_tperrno = 0;

    g_hooks = HookCalls{};
    m->hdr.error = VNX_TPESVCFAIL;
    EXPECT_EQ(monitor_request_reply(nullptr, holder, m.get()), 0);
    EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"point:droskin:TOUPPER", "reply"}));
    EXPECT_EQ(g_hooks.err, VNX_TPESVCFAIL);
    EXPECT_EQ(g_hooks.flags, 0);

    g_hooks = HookCalls{};
    m->hdr.token = 77;
    EXPECT_EQ(monitor_outbound_start(nullptr, holder, m.get()), 0);
    EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"start"}));
    EXPECT_STREQ(g_hooks.start.service, "TOUPPER");
    EXPECT_EQ(g_hooks.start.token, 77);
    EXPECT_EQ(g_hooks.start.length, 6);

    for (int error : {0, (int)VNX_TPESVCFAIL}) {
        g_hooks = HookCalls{};
        m->hdr.error = error;
        vnx_tperrno = VNX_TPEOS;
        EXPECT_EQ(monitor_outbound_reply(nullptr, holder, m.get()), 0);
        EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"point:droskout:", "end"}));
        EXPECT_EQ(g_hooks.outcome, error ? 1 : 2);
        EXPECT_EQ(g_hooks.err, error) << "the reply's error while the hook runs";
        EXPECT_EQ(vnx_tperrno, VNX_TPEOS) << "and the thread's own afterwards";
    }
    vnx_tperrno = 0;

    // A message without data reports no data.
    Msg empty(vnx_msg_new());
    empty->nodata = 1;
    g_hooks = HookCalls{};
    EXPECT_EQ(monitor_request_in(nullptr, holder, empty.get()), 0);
    EXPECT_EQ(g_hooks.data, nullptr);
    EXPECT_EQ(g_hooks.length, 0);

    // Missing parts.
    EXPECT_EQ(monitor_request_point(nullptr, nullptr, m.get()), -1);
    EXPECT_EQ(monitor_request_point(nullptr, holder, nullptr), -1);
}

TEST_F(Monitoring, TheReplyDataIsReportedWhenTheBodyIsBuilt)
{
    ASSERT_EQ(handler_register("HTTP", [](SCO_Holder *) { return 0; }, handler_key{ST_WSRMHandle3, HANDLER_DO, 0}),
              0);
    sco->soap->version = 1;
    sco->reply_data = tpalloc("STRING", nullptr, 16);
    ASSERT_NE(sco->reply_data, nullptr);
    sco->reply_len = 16;
    const char *data = sco->reply_data;
    sco->state = ST_PackSOAPBody;
    in_PackSOAPBody(holder);
    EXPECT_EQ(sco->event, EV_OK);
    EXPECT_EQ(g_hooks.calls, std::vector<std::string>({"reply"}));
    EXPECT_EQ(g_hooks.data, data);
    EXPECT_EQ(g_hooks.length, 16);
    EXPECT_EQ(g_hooks.flags, 0x20000);
    EXPECT_EQ(g_hooks.err, 0);
    EXPECT_EQ(sco->reply_data, nullptr) << "released after the report";
}

TEST_F(Monitoring, AMissingStatisticsRecordIsLogged)
{
    ASSERT_EQ(SCO_set_property(holder, nullptr, STATISTIC_MODULE), 0);
    Msg m = data_msg("x");
    EXPECT_EQ(monitor_request_in(nullptr, holder, m.get()), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 188), 1);
    EXPECT_TRUE(g_hooks.calls.empty());
}

// Last: the switch stays on for the rest of the process.
TEST_F(Monitoring, ZZUnderMaximumPerformanceNoHookIsCalled)
{
    setenv("DROSK_MAX_PERFORMANCE", "yes", 1);
    ASSERT_EQ(ws_pi_init(), 0);
    unsetenv("DROSK_MAX_PERFORMANCE");
    ASSERT_EQ(ws_monitoring_off(), 1);
    ASSERT_EQ(SCO_set_property(holder, nullptr, STATISTIC_MODULE), 0) << "no record is needed either";
    Msg m = data_msg("x");
    EXPECT_EQ(monitor_request_point(nullptr, holder, m.get()), 0);
    EXPECT_EQ(monitor_request_in(nullptr, holder, m.get()), 0);
    EXPECT_EQ(monitor_request_reply(nullptr, holder, m.get()), 0);
    EXPECT_EQ(monitor_outbound_start(nullptr, holder, m.get()), 0);
    EXPECT_EQ(monitor_outbound_reply(nullptr, holder, m.get()), 0);
    monitor_reply_buffer(holder, m->buf, 2);
    EXPECT_TRUE(g_hooks.calls.empty());
    EXPECT_EQ(log.count("DROSK_CAT", 188), 0);
    ws_pi_cleanup();
}

} // namespace
