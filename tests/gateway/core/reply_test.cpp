// The HTTP end of the pipeline on an SCO over a socket pair: the
// keep-alive rules, the reply's framing as the client receives it, the
// recycling of a kept-alive connection (with the next request's bytes),
// the error replies, the bounded send, headers from the platform reply,
// the masking of secrets in traces, the GET road's query rules, and how a
// received attachment reference names its MIME part.
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>

#include "droskH.h"
#include "stdsoap2.h"

#include "http_fixture.h"
#include "pipeline.h"
#include "reception.h"
#include "reply.h"
#include "tembra.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnxserver.h"

namespace {

using vesk::test::HttpSco;

// Runs single pipeline steps on an SCO without the state machine between them. A test calls
// prepared, then step for the states it wants in their pipeline order, and reads the resulting
// event and what the peer receives.
class Reply : public HttpSco {
protected:
    // An SCO whose request was read as a kept-alive POST, with ENVELOPE as
    // its serialised reply.
    void prepared(const std::string &envelope, bool keep = true)
    {
        make();
        send_peer(std::string("POST /a HTTP/1.1\r\n") + (keep ? "" : "Connection: close\r\n") +
                  "Content-Length: 4\r\n\r\n<a/>");
        // The request has to be read completely first, because the reply's framing depends on it,
        // for example on whether the client asked to close. The body "<a/>" is the 4 bytes that
        // Content-Length announces.
        ASSERT_EQ(drive([] { return true; }), EV_Post);
        sco->state = ST_PackHTTP;
        ASSERT_EQ(http_out_append(sco, envelope.data(), envelope.size()), 0);
    }
    int step(int state, fsm_action action)
    {
        if (state == ST_Delete)
            sco->cfg_handle = nullptr; // the fixture's stand-in is no handle to release
        sco->state = state;
        // Set before each action, so that a step which reports no event of its own reads as
        // EV_Default and not as the outcome of the step before.
        sco->event = EV_Default;
        action(holder);
        return sco->event;
    }
};

TEST_F(Reply, KeepAliveEndsAtTheLimitsAndForErrorsAndOneWayReplies)
{
    make();
    static cfg_operation one_way{};
    one_way.pattern = 2;
    // The limits are on requests already served: a plain connection may go on at 255 and ends at
    // 256, a TLS one goes on at 65535 and ends at 65536. An anonymous wsa:To means the reply
    // returns on this connection, while any other address ends the keep-alive.
    struct Row {
        const char *what;
        int served;
        int kind;
        bool error, oneway;
        const char *to;
        int allowed;
    } rows[] = {
        {"the first request", 0, CONN_KIND_PLAIN, false, false, nullptr, 0},
        {"255 served on a plain connection", 255, CONN_KIND_PLAIN, false, false, nullptr, 0},
        {"256 served on a plain connection", 256, CONN_KIND_PLAIN, false, false, nullptr, -1},
        {"65535 served on TLS", 65535, CONN_KIND_TLS, false, false, nullptr, 0},
        {"65536 served on TLS", 65536, CONN_KIND_TLS, false, false, nullptr, -1},
        {"an error record", 0, CONN_KIND_PLAIN, true, false, nullptr, -1},
        {"a one-way operation", 0, CONN_KIND_PLAIN, false, true, nullptr, -1},
        {"an anonymous wsa:To", 0, CONN_KIND_PLAIN, false, false, "http://www.w3.org/2005/08/addressing/anonymous", 0},
        {"an addressed reply", 0, CONN_KIND_PLAIN, false, false, "http://127.0.0.1:1/cb", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        sco->requests_served = r.served;
        sco->conn->kind = r.kind;
        if (r.error)
            SCO_set_error(sco, InnerError, 1000, "x", nullptr);
        sco->service_def = r.oneway ? &one_way : nullptr;
        if (r.to) {
            // The header comes from the engine's own memory, so it is not freed here. It is zeroed
            // because soap_malloc leaves its content undefined and only wsa__To is set.
            sco->soap->header = static_cast<SOAP_ENV__Header *>(soap_malloc(sco->soap, sizeof(SOAP_ENV__Header)));
            memset(sco->soap->header, 0, sizeof(SOAP_ENV__Header));
            sco->soap->header->wsa__To = const_cast<char *>(r.to);
        }
        EXPECT_EQ(reply_keep_alive_allowed(sco), r.allowed);
        // The kind, operation and header set for the row are taken off again, so that nothing
        // after the check acts on them.
        sco->conn->kind = CONN_KIND_PLAIN;
        sco->service_def = nullptr;
        sco->soap->header = nullptr;
    }
}

TEST_F(Reply, AReplyIsFramedSentAndItsConnectionKeptForTheNext)
{
    prepared("<r/>");
    EXPECT_EQ(step(ST_PackHTTP, PackHTTP_do), EV_Default);
    EXPECT_EQ(step(ST_Send, in_Send), EV_OK);
    EXPECT_EQ(peer_reads(5000), "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 4\r\n"
                                "Connection: keep-alive\r\n\r\n<r/>");
    // The client had sent its next request already.
    send_peer("GET /next HTTP/1.1\r\n\r\n");
    std::string pipelined = "POST /b HTTP/1.1\r\n";
    // These bytes stand for a second request that was read together with the first. They lie in
    // the SCO's input buffer and not in the socket, so recycling must keep the buffer or the
    // request is lost.
    sco->http_in = static_cast<char *>(WS_malloc_any(pipelined.size()));
    memcpy(sco->http_in, pipelined.data(), pipelined.size());
    sco->in_len = pipelined.size();
    Connection *c = sco->conn;
    // EV_Reload, where a closed connection gives EV_OK, means that the SCO is used again. What
    // belonged to the old request is dropped, and the connection and the unread bytes stay.
    EXPECT_EQ(step(ST_Delete, Delete_do), EV_Reload);
    EXPECT_EQ(sco->conn, c) << "the same connection serves the next request";
    EXPECT_EQ(sco->requests_served, 1);
    EXPECT_EQ(sco->soap, nullptr) << "Created sets up a new engine";
    EXPECT_EQ(sco->error, nullptr);
    ASSERT_NE(sco->http_in, nullptr) << "the next request's bytes stay";
    EXPECT_EQ(std::string(sco->http_in, sco->in_len), pipelined);
    ASSERT_NE(msg(), nullptr) << "a fresh message for the next request";
    EXPECT_EQ(msg()->kind, HTTP_KIND_NONE);
    // With input at hand the new request can start at once, without waiting for the socket.
    EXPECT_EQ(step(ST_Created, Created_do), EV_Inbound);
}

TEST_F(Reply, AReplyThePeerDoesNotReadWaitsForRoomAndGoesOnWhereItStopped)
{
    // With the watch running, a send that finds the socket full gives its worker back and sleeps.
    // It is stopped again at the end of the test.
    ASSERT_EQ(net_watch_init(), 0);
    // 4 << 20 is 4194304 bytes, more than the socket pair takes while nobody reads, so the first
    // send has to stop halfway.
    const std::string body(4 << 20, 'r');
    prepared(body);
    step(ST_PackHTTP, PackHTTP_do);
    // The framing is kept apart from the body, so http_out holds the head alone here. It is copied
    // now because the comparison at the end needs it after the send is over.
    const std::string head(sco->http_out, sco->out_len);
    EXPECT_EQ(step(ST_Send, in_Send), EV_SLEEP) << "the socket took what it could";
    EXPECT_EQ(sco->net_wait, POLL_WRITE) << "it waits for room in the watch, not in the worker";
    EXPECT_GT(sco->sent, 0u);
    EXPECT_LT(sco->sent, head.size() + body.size());
    // The peer reads now; each wake-up sends on from where the last stopped.
    std::string got;
    // The peer has to read while the loop below sends, or the socket would never have room. Until
    // the join only this thread touches got. An empty read ends it, so a stalled send cannot hang
    // the test.
    std::thread reader([&] {
        while (got.size() < head.size() + body.size()) {
            std::string more = peer_reads(5000);
            if (more.empty())
                break;
            got += more;
        }
    });
    int ev = EV_SLEEP;
    // The loop does the watch's work by hand: it clears the wait, polls until the socket is
    // writable and wakes the step again. The guard bounds it should the send make no progress.
    for (int guard = 0; ev == EV_SLEEP && guard < 100000; guard++) {
        sco->net_wait = 0;
        pollfd p{sco->conn->socket, POLLOUT, 0};
        poll(&p, 1, 1000);
        sco->state = ST_Send;
        // The step is entered with EV_WAKEUP and not through step(), which would set EV_Default.
        // The event marks this as the continuation of a send, so the bytes already counted in sent
        // are not repeated.
        sco->event = EV_WAKEUP;
        in_Send(holder);
        ev = sco->event;
    }
    reader.join();
    EXPECT_EQ(ev, EV_OK);
    EXPECT_EQ(got.size(), head.size() + body.size());
    EXPECT_TRUE(got == head + body) << "every byte once, in order";
    EXPECT_EQ(sco->sent, 0u) << "ready for the next reply";
    net_watch_destroy();
}

TEST_F(Reply, AConnectionAskedToCloseIsClosedAfterTheReply)
{
    // The second argument makes the request carry "Connection: close", which overrides the
    // keep-alive that HTTP/1.1 has by default.
    prepared("<r/>", false);
    step(ST_PackHTTP, PackHTTP_do);
    EXPECT_EQ(step(ST_Send, in_Send), EV_OK);
    std::string reply = peer_reads(5000);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(step(ST_Delete, Delete_do), EV_OK);
    EXPECT_EQ(sco->conn, nullptr);
    EXPECT_TRUE(peer_sees_eof());
}

TEST_F(Reply, HttpFaultAnswersWithTheRecordedStatusAndCloses)
{
    // An HTTPError's code is itself the status, so 404 gives 404. Other errors give 500, unless
    // fault_status holds a status of its own, as with 403 in the last row.
    struct Row {
        int kind, code, word;
        const char *status;
    } rows[] = {
        {HTTPError, 404, 0, "HTTP/1.1 404 Not Found\r\n"},
        {InnerError, 1001, 0, "HTTP/1.1 500 Internal Server Error\r\n"},
        {InnerError, 1001, 403, "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const Row &r : rows) {
        prepared("");
        sco->out_len = 0;
        SCO_set_error(sco, r.kind, r.code, nullptr, nullptr);
        sco->fault_status = r.word;
        sco->explicit_next = ST_Connecting; // a sub-chart's start leaves the status alone
        EXPECT_EQ(step(ST_HTTPFault, HTTPFault_do), EV_Default);
        EXPECT_EQ(step(ST_Send, in_Send), EV_OK);
        EXPECT_EQ(peer_reads(5000), std::string(r.status) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(step(ST_Delete, Delete_do), EV_OK);
        EXPECT_TRUE(peer_sees_eof());
    }
    prepared("");
    // A fatal error ends the request without an answer: the step reports EV_Fail, and no send
    // follows.
    SCO_set_error(sco, FatalError, 3001, "no DOM", nullptr);
    EXPECT_EQ(step(ST_HTTPFault, HTTPFault_do), EV_Fail) << "a fatal error gets no reply";
}

TEST_F(Reply, AReaderThatStopsIsGivenUpAfterTheNetworkTimeOut)
{
    // This test starts no watch, and the send waits for room within the one step. The limit of one
    // second keeps that wait short, and the peer never reads any of the 10 MiB.
    net_timeout_seconds = 1;
    prepared(std::string(10 * 1024 * 1024, 'x'));
    step(ST_PackHTTP, PackHTTP_do);
    EXPECT_EQ(step(ST_Send, in_Send), EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, NetError);
    EXPECT_EQ(sco->error->code, 2001);
    EXPECT_STREQ(sco->error->message, "Send not complete");
}

TEST_F(Reply, WithoutAConnectionTheSendFails)
{
    prepared("<r/>");
    step(ST_PackHTTP, PackHTTP_do);
    // The connection goes after the reply was framed, so the failure belongs to the send alone.
    // Its code 2003 differs from the 2001 of a send that stalls.
    conn_close_delete(&sco->conn);
    EXPECT_EQ(step(ST_Send, in_Send), EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->code, 2003);
}

TEST_F(Reply, PlatformReplyHeadersAreAddedOnlyWhenSafe)
{
    setup.instance().flags = CFG_IF_HTTP_HEADERS;
    prepared("<r/>");
    char *info = tpalloc("QBL32", nullptr, 4096);
    ASSERT_NE(info, nullptr);
    auto add = [&](qbl32_fid id, const char *v) { ASSERT_EQ(qbl32_add(info, id, v, (uint32_t)strlen(v) + 1), 0); };
    // Names and values are two repeated fields matched by position: "X-A" goes with "v1",
    // "X-Split" with the text that contains a line break, and "X-B" has no third value. Only the
    // first pair may reach the reply.
    add(197774313, "X-A");
    add(197774313, "X-Split");
    add(197774313, "X-B");
    add(197774314, "v1");
    // Copied as it is, the line break would end the header and let the value add a Set-Cookie line
    // of its own to the reply.
    add(197774314, "a\r\nSet-Cookie: evil");
    sco->reply_data = tpalloc("STRING", nullptr, 16);
    ASSERT_NE(sco->reply_data, nullptr);
    ASSERT_EQ(vnx_set_call_info(sco->reply_data, info), 0);
    tpfree(info);
    step(ST_PackHTTP, PackHTTP_do);
    std::string head(sco->http_out, sco->out_len);
    EXPECT_NE(head.find("\r\nX-A: v1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Split"), std::string::npos) << "a value with a line break is dropped";
    EXPECT_EQ(head.find("evil"), std::string::npos);
    EXPECT_EQ(head.find("X-B"), std::string::npos) << "a name without its value";
    EXPECT_EQ(log.count("DROSK_CAT", 1723), 1);
    setup.instance().flags = 0;
}

TEST_F(Reply, SecretsAreMaskedInTracedHeaders)
{
    // The lower-case "cookie" is there because header names do not depend on letter case, and the
    // masking must not either. The Host line shows that other headers stay readable.
    std::string head = "POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: h\r\n"
                       "cookie: session=abcdef0123\r\nSet-Cookie: t=secret-token\r\n\r\n";
    // The masked text is a new buffer that belongs to the caller, so it is copied into a string
    // and then freed.
    char *masked = http_mask_secrets(head.data(), head.size());
    ASSERT_NE(masked, nullptr);
    std::string m = masked;
    WS_free(masked);
    EXPECT_EQ(m.find("dXNlcjpwYXNz"), std::string::npos);
    EXPECT_EQ(m.find("abcdef0123"), std::string::npos);
    EXPECT_EQ(m.find("secret-token"), std::string::npos);
    EXPECT_NE(m.find("Host: h\r\n"), std::string::npos);
    EXPECT_NE(m.find("Authorization: ***\r\n"), std::string::npos) << m;
}

TEST_F(Reply, TheWsdlQueryAcceptsOnlyItsOptions)
{
    // An option left out takes its default: version 1.1, style doc, policy pack, toolkit rir. An
    // empty id counts as no id, whereas an empty toolkit is refused, as are unknown names, names
    // without a value and values without a name.
    struct Row {
        const char *query;
        int result;
        const char *version, *style, *policy, *toolkit, *id;
    } rows[] = {
        {nullptr, 0, "1.1", "doc", "pack", "rir", nullptr},
        {"SOAPversion=1.2&toolkit=axis&id=", 0, "1.2", "doc", "pack", "axis", nullptr},
        {"encstyle=rpc&mappolicy=mtom&id=Orders", 0, "1.1", "rpc", "mtom", "rir", "Orders"},
        {"id=averyveryverylongdefinitionname", 0, "1.1", "doc", "pack", "rir", "averyveryverylongdefinitionname"},
        {"SOAPversion=2.0", 400, "", "", "", "", nullptr},
        {"SOAPversion=1.1-and-more-than-six", 400, "", "", "", "", nullptr},
        {"bogus=1", 400, "", "", "", "", nullptr},
        {"encstyle", 400, "", "", "", "", nullptr},
        {"toolkit=", 400, "", "", "", "", nullptr},
        {"=x", 400, "", "", "", "", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.query ? r.query : "(none)");
        // The parser takes a writable string, so it gets a copy of the literal. The copy is
        // declared outside the call so that it still exists while the options are compared.
        std::string q = r.query ? r.query : "";
        wsdl_query_options o;
        EXPECT_EQ(parse_wsdl_query(r.query ? q.data() : nullptr, &o), r.result);
        // After a refusal only the result counts. The options are not read, and the empty strings
        // in those rows are just fillers.
        if (r.result != 0)
            continue;
        EXPECT_STREQ(o.version, r.version);
        EXPECT_STREQ(o.style, r.style);
        EXPECT_STREQ(o.mappolicy, r.policy);
        EXPECT_STREQ(o.toolkit, r.toolkit);
        EXPECT_STREQ(o.id, r.id);
    }
}

TEST_F(Reply, AGetWithoutAConfigurationIsAnsweredWithTheCanned500)
{
    make();
    send_peer("GET /wsdl HTTP/1.1\r\n\r\n");
    ASSERT_EQ(drive([] { return true; }), EV_Get);
    sco->cfg_handle = nullptr; // none can be had: no configuration is attached
    EXPECT_EQ(step(ST_doGet, in_doGet), EV_Default);
    EXPECT_EQ(std::string(sco->http_out, sco->out_len), http_canned_reply(500));
    // The mark says that http_out already holds a complete reply. PackHTTP_do then answers EV_OK
    // instead of EV_Default and puts no second head in front of it.
    EXPECT_EQ(sco->parse_mark, 1);
    EXPECT_EQ(sco->soap->keep_alive, 0);
    EXPECT_EQ(log.count("DROSK_CAT", 200), 1);
    EXPECT_EQ(step(ST_PackHTTP, PackHTTP_do), EV_OK) << "the canned answer goes out as it stands";
}

TEST(AttachmentReference, ACidReferenceNamesAContentIdAndAnyOtherTheLocation)
{
    // The result tells how the part was matched: 0 by its id in angle brackets, 1 by a bare id, 2
    // by its location, -1 not at all. The reference is percent-decoded first, so "a%40b" matches
    // "<a@b>". One beginning with # never matches, even if the location is the same text.
    const struct {
        const char *what;
        const char *reference;
        const char *id;
        const char *location;
        int result;
    } cases[] = {
        {"a bracketed content id", "cid:abc", "<abc>", nullptr, 0},
        {"a bare content id", "cid:abc", "abc", nullptr, 1},
        {"a percent-encoded reference", "cid:a%40b", "<a@b>", nullptr, 0},
        {"a reference to the body's own ids", "#abc", "<abc>", "#abc", -1},
        {"a location", "f.bin", "<x>", "f.bin", 2},
        {"another location", "f.bin", "<x>", "g.bin", -1},
        {"a part without content id", "cid:abc", nullptr, nullptr, -1},
        {"a part without location", "f.bin", "<f.bin>", nullptr, -1},
        {"another content id", "cid:abc", "<abcd>", nullptr, -1},
        {"half a bracket", "cid:abc", "<abc", nullptr, -1},
        {"a broken percent sign stays as it is", "cid:a%4", "a%4", nullptr, 1},
        {"no reference", nullptr, "<abc>", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The part is zeroed so that only the id and the location can decide the match.
        struct soap_multipart part {};
        part.id = c.id;
        part.location = c.location;
        EXPECT_EQ(match_content_ref(c.reference, &part), c.result);
    }
    EXPECT_EQ(match_content_ref("cid:abc", nullptr), -1);
}

} // namespace

namespace {

// A transport whose connect never completes: the attempt stays in progress.
TransportClass never_connects;

// Returns 0, since a connect still under way is no failure. The status alone tells the caller that
// it is not finished, and it never changes, so only the time-out can end the wait.
int connect_in_progress(Connection *c, const char *, int64_t)
{
    c->status = CONN_CONNECTING;
    return 0;
}

class OutboundConnect : public HttpSco {
protected:
    // A member and not a local of connecting, because the SCO keeps a pointer to it that is used
    // after that method has returned.
    cfg_endpoint ep{};

    // An outbound SCO whose connection to URL's destination DEST is still
    // being made, made AGE seconds ago (negative: far in the future).
    void connecting(const char *url, const char *dest, int64_t created_sec)
    {
        make(SCO_DIR_OUTBOUND);
        // A copy of the TCP transport with connect replaced, so that the other operations stay the
        // real ones. The shared tcp_transport itself must not be changed.
        never_connects = *tcp_transport;
        never_connects.connect = connect_in_progress;
        sco->conn->transport = &never_connects;
        sco->conn->status = CONN_CONNECTING;
        ep.endpoint = url;
        sco->endpoint = &ep;
        sco->out_url = WS_MSessionStrDup(sco->session, url);
        sco->dest_url = WS_MSessionStrDup(sco->session, dest);
        // The age of the attempt is taken from this time. 1 << 40 seconds lies far in the future,
        // so the time-out cannot have passed, and its negative lies so far back that it surely
        // has. Neither case depends on the clock or has to wait.
        sco->created_sec = created_sec;
        sco->event = EV_Default;
    }
};

TEST_F(OutboundConnect, AConnectInProgressWaitsUntilTheTimeOutThenFails)
{
    struct Case {
        const char *what;
        int64_t created_sec;
        int event;
        int error; // NetError code, 0: none
        bool kept;
    } cases[] = {
        {"within the time-out", (int64_t)1 << 40, EV_SLEEP, 0, true},
        {"past the time-out", -((int64_t)1 << 40), EV_Fail, 2000, false},
    };
    for (const Case &k : cases) {
        connecting("http://127.0.0.1:9/x", "http://127.0.0.1:9", k.created_sec);
        // The return value is 0 whether the attempt waits or fails. The outcome is in the event
        // and, on failure, in the error record.
        ASSERT_EQ(Connecting_do(holder), 0);
        EXPECT_EQ(sco->event, k.event) << k.what;
        // A waiting attempt keeps its connection for the next wake-up, while the time-out gives it
        // up and leaves the pointer null.
        EXPECT_EQ(sco->conn != nullptr, k.kept) << k.what;
        if (k.error) {
            ASSERT_NE(sco->error, nullptr) << k.what;
            EXPECT_EQ(sco->error->kind, NetError) << k.what;
            EXPECT_EQ(sco->error->code, k.error) << k.what;
            EXPECT_STREQ(sco->error->message, "Time Out: Establish connection") << k.what;
        } else {
            EXPECT_EQ(sco->error, nullptr) << k.what;
            EXPECT_EQ(sco->net_wait, POLL_WRITE) << k.what << ": the wait holds no worker";
        }
    }
}

TEST_F(OutboundConnect, AnEndpointThatCannotBeADestinationFailsBeforeAnyConnect)
{
    // The host of 2000 characters makes a destination too long for its buffer. The string is
    // declared outside the table because the row only points into it.
    std::string long_url = "http://" + std::string(2000, 'h') + "/p";
    struct Case {
        const char *url;
        int kind, code;
    } cases[] = {
        {"ftp://127.0.0.1:9/x", NetError, 2004},
        {long_url.c_str(), InnerError, 1008},
    };
    for (const Case &k : cases) {
        // The creation time in the future rules out the time-out as the cause, so the failure can
        // come only from the endpoint's URL.
        connecting(k.url, "http://127.0.0.1:9", (int64_t)1 << 40);
        ASSERT_EQ(Connecting_do(holder), 0);
        EXPECT_EQ(sco->event, EV_Fail) << k.url;
        ASSERT_NE(sco->error, nullptr) << k.url;
        EXPECT_EQ(sco->error->kind, k.kind) << k.url;
        EXPECT_EQ(sco->error->code, k.code) << k.url;
    }
    // Each of the two log records appears once over both rows, so the unusable scheme and the
    // excessive length are reported apart.
    EXPECT_EQ(log.count("DROSK_CAT", 1737), 1);
    EXPECT_EQ(log.count("DROSK_CAT", 1738), 1);
}

} // namespace
