// The canned replies as a client receives them, byte for byte, the 401
// challenge with the gateway's realm, and the bounded drain.
#include <cstring>
#include <string>

#include "http_fixture.h"
#include "vnxserver.h"

namespace {

using vesk::test::HttpSco;

// Sends replies over a connection made by the fixture and reads them at the peer's end. Each
// make() gives the test a fresh connection, so bytes or a close from one reply do not reach the
// next check. One test compares what arrives, another walks the reply table itself, and the last
// two cover the 401 challenge and the drain.
class Canned : public HttpSco {};

TEST_F(Canned, TheTextsGoOutByteForByte)
{
    // The common tail of the replies without a body: the length is 0 and the blank line ends the
    // message.
    const std::string close0 = "Connection: close\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        int code;
        std::string bytes;
    } rows[] = {
        {100, "HTTP/1.1 100 Continue\r\n\r\n"},
        {200, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html><Body><B>Test</B></Body></html>"},
        {201, "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n<html><Body><B>Test</B></Body></html>"},
        {202, "HTTP/1.1 202 Accepted\r\n" + close0},
        {301, "HTTP/1.1 301 Moved Permanently\r\nConnection: close\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"},
        {404, "HTTP/1.1 404 Not Found\r\n" + close0},
        {408, "HTTP/1.1 408 Request Timeout\r\n" + close0},
        {411, "HTTP/1.1 411 Length Required\r\n" + close0},
        {413, "HTTP/1.1 413 Request Entity Too Large\r\n" + close0},
        {414, "HTTP/1.1 414 Request-URI Too Long\r\n" + close0},
        {417, "HTTP/1.1 417 Expectation Failed\r\n" + close0},
        {500, "HTTP/1.1 500 Internal Server Error\r\n" + close0},
        {503, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {505, "HTTP/1.1 505 HTTP Version Not Supported\r\n" + close0},
    };
    for (const Row &r : rows) {
        make();
        EXPECT_EQ(send_http_status(sco->conn, r.code), 0) << r.code;
        EXPECT_EQ(peer_reads(5000), r.bytes) << r.code;
    }
    // Codes without a canned reply, several of them right beside valid ones such as 100 and 417.
    // They must return -1 and leave the connection untouched.
    for (int code : {0, 99, 102, 199, 207, 208, 302, 308, 418, 499, 506, 600}) {
        make();
        EXPECT_EQ(send_http_status(sco->conn, code), -1) << code;
        EXPECT_EQ(peer_reads(), "") << code << " sends nothing";
    }
    EXPECT_EQ(send_http_status(nullptr, 400), -1);
}

TEST_F(Canned, EveryTableTextIsOneCompleteMessage)
{
    int previous = 0;
    for (int i = 0; i < http_canned_reply_count; i++) {
        const http_canned_reply_row &r = http_canned_replies[i];
        // Strictly greater than the previous code, so a duplicate fails as well as a wrong order.
        EXPECT_GT(r.code, previous) << "codes in order, each once";
        previous = r.code;
        std::string t = r.text;
        std::string status = "HTTP/1.1 " + std::to_string(r.code) + " " + r.reason + "\r\n";
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        EXPECT_EQ(t.rfind(status, 0), 0u) << r.code;
        size_t end = t.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << r.code;
        // An interim reply is followed by the final one on the same connection, so codes below 200
        // are exempt from announcing a close.
        if (r.code >= 200) {
            EXPECT_NE(t.find("Connection: close\r\n"), std::string::npos) << r.code;
        }
        if (r.code != 200 && r.code != 201) {
            // The 4 is the length of the blank-line mark: if the text ends right there, nothing
            // follows the headers.
            EXPECT_EQ(end + 4, t.size()) << r.code << " has no body";
        }
    }
    // The sum is 41; adding or removing a table row has to be matched here.
    EXPECT_EQ(http_canned_reply_count, 2 + 7 + 8 + 18 + 6);
}

TEST_F(Canned, TheChallengeNamesTheGatewayAsItsRealm)
{
    // A global that the challenge takes its realm from, so it is set before sending and emptied at
    // the end for the tests that follow.
    snprintf(srv_instance_id, sizeof srv_instance_id, "GW1");
    make();
    EXPECT_EQ(send_http_401(sco->conn), 0);
    EXPECT_EQ(peer_reads(5000), "HTTP/1.1 401 Authorization Required\r\nWWW-Authenticate: Basic realm=\"GW1\"\r\n"
                                "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n");
    srv_instance_id[0] = '\0';
}

TEST_F(Canned, TheDrainReadsWhatWaitsAndDoesNotWaitForMore)
{
    make();
    send_peer(std::string(3000, 'x'));
    // With 3000 bytes waiting, one call takes 1024 and leaves the rest.
    EXPECT_EQ(drain_request(sco->conn), 1024);
    // A silent client: the drain returns at once with nothing.
    make();
    EXPECT_EQ(drain_request(sco->conn), 0);
    // A null connection counts as nothing drained, unlike the -1 from sending a status.
    EXPECT_EQ(drain_request(nullptr), 0);
}

} // namespace
