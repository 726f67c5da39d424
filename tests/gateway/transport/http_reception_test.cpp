// Receive, ParseHTTP and HTTPDispatch on an SCO over a socket pair: raw
// requests from a peer, with the replies the peer sees, the events the
// steps leave with, the errors they record, and what they hand on.
#include <string>

#include "stdsoap2.h"

#include "http_fixture.h"

namespace {

using vesk::test::HttpSco;

const std::string CANNED_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Adds nothing to the shared fixture but a suite name. The tests play the peer with send_peer and
// peer_reads and run the SCO with drive. Called without a callable, drive returns EV_SLEEP as soon
// as the steps wait for input; with one that returns true it carries on past such waits.
class Reception : public HttpSco {};

TEST_F(Reception, RefusedRequestsGetTheirCannedReplyAndAClose)
{
    struct Row {
        const char *what;
        // A std::string and not a char pointer, because the binary row contains zero bytes. It is
        // built with its length, 8, where a C string would stop after three bytes.
        std::string bytes;
        int code;
        // Null means the message is not compared, as for the row with the endless request line;
        // kind and code are checked in each row.
        const char *error;
    } rows[] = {
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", 400, "Input is not supported HTTP packet"},
        {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00", 8), 400,
         "Input is not supported HTTP packet"},
        {"POST with length 0", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400,
         "Content-Length cannot be zero for POST and PUT"},
        {"a blank after a chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
         400, "Invalid character in chunk size"},
        {"bare line feeds", "GET /wsdl HTTP/1.1\nHost: x\n\n", 400, "Input is not valid HTTP packet"},
        {"a letter in the length", "POST /a HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400, "Invalid Content-Length"},
        {"conflicting lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
         "Conflicting message framing"},
        {"a length beside chunking",
         "POST /a HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "Content-Length with Transfer-Encoding"},
        {"a POST without framing", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", 411, "Content-Length required"},
        {"65,537 bytes without a line end", "POST /" + std::string(65537, 'a'), 413, nullptr},
        {"a too large body", "POST /a HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413, "Content-Length too large"},
        {"a bad minor version", "GET / HTTP/1.5\r\n\r\n", 400, "Input is not valid HTTP packet"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        // Sends from a thread of its own because the 65,537-byte row may not fit in the socket
        // buffer. A blocking send on this thread would then wait for a reader that has not
        // started.
        std::thread writer([&] { send_peer(r.bytes); });
        int ev = drive([] { return true; });
        // Joined before the first ASSERT, which returns from the test on failure; destroying a
        // thread that is still joinable would end the whole process.
        writer.join();
        EXPECT_EQ(ev, EV_Fail);
        ASSERT_NE(sco->error, nullptr);
        EXPECT_EQ(sco->error->kind, HTTPError);
        EXPECT_EQ(sco->error->code, r.code);
        if (r.error) {
            EXPECT_STREQ(sco->error->message, r.error);
        }
        EXPECT_EQ(sco->conn, nullptr) << "the connection is closed and deleted";
        std::string reply = peer_reads(5000);
        EXPECT_EQ(reply, http_canned_reply(r.code));
        EXPECT_TRUE(reply.find("Connection: close") != std::string::npos);
    }
}

TEST_F(Reception, AConnectionTakesAnEngineContextOnlyWithItsRequestsFirstBytes)
{
    // The third argument, false, makes the SCO without an engine context, so that the step from
    // null to a context can be seen.
    make(SCO_DIR_INBOUND, nullptr, false);
    EXPECT_EQ(sco->soap, nullptr) << "set up for its request, which has not come";
    EXPECT_EQ(drive(), EV_SLEEP);
    EXPECT_EQ(sco->soap, nullptr) << "waiting costs no engine context";
    send_peer("GET /wsdl HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Get);
    ASSERT_NE(sco->soap, nullptr);
    // The context points back to its SCO, so code that is handed just the soap struct can still
    // reach the connection's state.
    EXPECT_EQ(sco->soap->user, sco);
    EXPECT_STREQ(sco->soap->path, "/wsdl") << "the engine has the request";
}

TEST_F(Reception, AGetReachesTheGetRoadWithItsHeaderAsInput)
{
    make();
    send_peer("GET /x\r\nHost: h\r\n\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Get);
    ASSERT_NE(msg(), nullptr);
    EXPECT_EQ(msg()->version, HTTP_V_UNKNOWN) << "a request line without a version";
    EXPECT_EQ(sco->http_method, 1);
    EXPECT_EQ(sco->parse_mark, 1) << "the engine met the header and marked the SCO";
    EXPECT_NE(sco->conn, nullptr);
    EXPECT_STREQ(msg()->norm_path, "/x");
    EXPECT_STREQ(msg()->endpoint, "http://h/x");
}

TEST_F(Reception, ExpectContinueIsAnsweredBeforeTheBodyIsSent)
{
    make();
    send_peer("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::string interim;
    // The callable is the peer's side. While interim is empty it looks for the interim reply, and
    // it sends the four body bytes just once, when that reply has come. If the steps waited for
    // the body without answering first, neither side would move.
    int ev = drive([&] {
        if (interim.empty()) {
            interim = peer_reads();
            if (!interim.empty())
                send_peer("<a/>");
        }
        return true;
    });
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(ev, EV_Post);
    ASSERT_NE(msg(), nullptr);
    EXPECT_EQ(msg()->body_length, 4);
}

TEST_F(Reception, AChunkedBodyArrivingByteByByteIsTheSameBody)
{
    const std::string head = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One chunk of five bytes, the line feed after <a/> included, then the zero chunk and the
    // blank line that end the body. This is where the body_length of 5 below comes from.
    const std::string body = "5\r\n<a/>\n\r\n0\r\n\r\n";
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "one write");
        make();
        size_t sent = 0;
        std::string all = head + body;
        if (!bytewise) {
            send_peer(all);
            sent = all.size();
        }
        // In the bytewise run each call sends one more byte, so chunk sizes, line ends and data
        // are all split between reads. In the other run sent already equals the full size and the
        // callable adds nothing.
        int ev = drive([&] {
            if (sent < all.size())
                send_peer(all.substr(sent++, 1));
            return true;
        });
        EXPECT_EQ(ev, EV_Post);
        ASSERT_NE(msg(), nullptr);
        EXPECT_EQ(msg()->body_length, 5);
        // The engine reads the body from the SCO's input chain.
        char buf[64];
        // Expected to return 0, since the five bytes already sit in the engine's own buffer. That
        // buffer must hold the data without chunk sizes or line ends of the framing.
        size_t n = sco->soap->frecv(sco->soap, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), "") << "the engine has read the body already";
        EXPECT_GE(sco->soap->buflen, 5u);
        EXPECT_EQ(std::string(sco->soap->buf, sco->soap->buflen), "<a/>\n");
    }
}

TEST_F(Reception, ADeclaredLengthTakesMemoryOnlyAsTheBodyArrives)
{
    make();
    const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n";
    send_peer(head + "x");
    EXPECT_EQ(drive(), EV_SLEEP) << "the rest of the body is awaited";
    ASSERT_NE(msg(), nullptr);
    // 104857600 is 100 times 1 MiB, while the buffer must stay below 1 MiB, so its size follows
    // what has arrived and not what the header announces.
    EXPECT_LT(msg()->recv_cap, 1 << 20) << "100 MB announced, one byte sent";
    // A body that does come, in pieces, is read whole.
    make();
    // With the angle brackets around it the message body is 3,000,002 bytes, the length declared
    // below. The loop sends it in 46 pieces, the last one of 50,880 bytes.
    const std::string body(3000000, 'b');
    std::thread writer([&] {
        send_peer("POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 2) + "\r\n\r\n<");
        for (size_t off = 0; off < body.size(); off += 65536)
            send_peer(body.substr(off, 65536));
        send_peer(">");
    });
    // With true as second argument the run ends in EV_OK and not in EV_Post, and the received
    // bytes are still in the SCO's input chain, where the loop below collects them.
    int ev = drive([] { return true; }, true);
    writer.join();
    EXPECT_EQ(ev, EV_OK);
    std::string got;
    for (InputChunk *c = sco->in_head; c; c = c->next)
        got.append(c->data + c->offset, (size_t)c->length);
    // The chain starts with the header, so the comparison begins four characters after the start
    // of the first blank line. The body has no line ends that could match earlier.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "<" + body + ">");
}

TEST_F(Reception, APipelinedRequestWaitsOnTheSCOForTheNextRequest)
{
    make();
    // Content-Length 4 ends the first message right after <a/>. The 33 bytes behind it belong to
    // the second request and must be kept unchanged in http_in.
    send_peer("POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Post);
    ASSERT_NE(sco->http_in, nullptr);
    EXPECT_EQ(std::string(sco->http_in, sco->in_len), "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    next_request();
    shutdown(peer, SHUT_WR); // nothing more comes from the socket
    EXPECT_EQ(drive(), EV_Get) << "the second request came from the kept bytes";
    EXPECT_STREQ(msg()->path, "/second");
}

TEST_F(Reception, ChunkTrailersAreConsumedWithTheMessage)
{
    make();
    // If reception stopped at the zero chunk, the X-Check line would stay in http_in and be read
    // as the next request line.
    send_peer("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<a/>\r\n0\r\nX-Check: 1\r\n\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Post);
    EXPECT_EQ(sco->http_in, nullptr) << "no trailer bytes are left to begin the next request";
}

TEST_F(Reception, APeerThatStopsIsGivenUpAfterTheNetworkTimeOut)
{
    // One second keeps the test short, as each row has to wait for the time-out to run out.
    net_timeout_seconds = 1;
    struct Row {
        const char *what;
        bool trickle;
    } rows[] = {{"a partial header, then silence", false}, {"a header trickled byte by byte", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        // There is no blank line at the end, so the header is never complete. The trickled X bytes
        // merely lengthen an unfinished line.
        std::string head = "POST /a HTTP/1.1\r\nHost: x\r\n";
        send_peer(head);
        auto last = std::chrono::steady_clock::now();
        int ev = drive([&] {
            // The trickle renews the receive time stamp; only the header's
            // own deadline ends it.
            if (r.trickle && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) {
                send_peer("X");
                last = std::chrono::steady_clock::now();
            }
            return true;
        });
        EXPECT_EQ(ev, EV_Fail);
        ASSERT_NE(sco->error, nullptr);
        EXPECT_EQ(sco->error->code, 408);
        EXPECT_EQ(peer_reads(5000), http_canned_reply(408));
        EXPECT_TRUE(peer_sees_eof());
    }
}

TEST_F(Reception, AnOutboundResponseThatTimesOutIsANetworkError)
{
    net_timeout_seconds = 1;
    make(SCO_DIR_OUTBOUND);
    // The peer is now the service: it begins a response and falls silent. The same silence that
    // earns an inbound peer a 408 must here be recorded as a NetError, with nothing written to the
    // socket.
    send_peer("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, NetError);
    EXPECT_EQ(sco->error->code, 2000);
    EXPECT_EQ(peer_reads(), "") << "no reply to a service";
}

TEST_F(Reception, TheRequestLineIsKeptWhenTheInstanceAsks)
{
    // Set before make, so that the flag is already there when the request is received. The kept
    // line includes the query but not the line end.
    setup.instance().flags = CFG_IF_REQUEST_LINE;
    make();
    send_peer("GET /wsdl?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(drive([] { return true; }), EV_Get);
    ASSERT_NE(msg()->request_line, nullptr);
    EXPECT_STREQ(msg()->request_line, "GET /wsdl?x=1 HTTP/1.1");
    setup.instance().flags = 0;
}

} // namespace
