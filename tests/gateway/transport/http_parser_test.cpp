// The HTTP parser on its own: one table of messages, each fed whole, one
// byte at a time and in odd slices, with what the parser must make of it
// (the same answer whatever the slicing), plus the cases that need a
// closer look: piece ownership, pipelining, interim responses, limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_feed.h"
#include "ulog_reader.h"

namespace {

using vesk::test::feed_message;
using vesk::test::FeedResult;
using vesk::test::UlogCapture;

// One row of the table that cases() builds. The outcome decides which other fields count: code and
// text are compared only on a failure, body and surplus only on success, and for a message that
// wants more bytes just the outcome is checked.
struct Case {
    const char *what;
    std::string bytes;
    bool close;          // the peer closes after the last byte
    int outcome;
    int code;            // failure status
    const char *text;    // failure text ("" for any)
    std::string body;    // body on success
    std::string surplus; // bytes kept for the next message
};

// The header is left open on purpose. Each user adds its own fields and then the empty line that
// ends it.
const std::string POST_A = "POST /a HTTP/1.1\r\nHost: x\r\n";

// Returns the table by value, built anew by each call, so the rows own their strings and a test
// may loop over the temporary.
std::vector<Case> cases()
{
    const int OK = HTTP_PARSE_DONE, FAIL = HTTP_PARSE_FAIL, MORE = HTTP_PARSE_MORE;
    // The body limit is feed_message's default, 100 * 1024 * 1024 = 104857600, so a Content-Length
    // of 104857601 is one byte too many, and so is the chunk size 6400001, which is hexadecimal
    // for the same number. A chunk size beyond 32 bits is refused as malformed with 400 instead of
    // 413. Rows with a NUL or binary bytes pass their length (21 and 11), because a plain literal
    // would end at the first NUL.
    return {
        {"a GET without a body", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", false, OK, 0, "", "", ""},
        {"a request line without a version", "GET /x\r\n\r\n", false, OK, 0, "", "", ""},
        {"empty lines before the request are dropped", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", false, OK, 0, "", "", ""},
        {"a POST with a length", POST_A + "Content-Length: 5\r\n\r\nhello", false, OK, 0, "", "hello", ""},
        {"field names have no case", POST_A + "content-length: 5\r\n\r\nhello", false, OK, 0, "", "hello", ""},
        {"an empty Content-Length is zero", "GET /a HTTP/1.1\r\nContent-Length:\r\n\r\n", false, OK, 0, "", "", ""},
        {"POST with length 0", POST_A + "Content-Length: 0\r\n\r\n", false, FAIL, 400,
         "Content-Length cannot be zero for POST and PUT", "", ""},
        {"POST with length 0 to the participant callback",
         "POST /vesk-marvo-callback/tx/commit HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, OK, 0, "", "", ""},
        {"a PUT without any length", "PUT /a HTTP/1.1\r\nHost: x\r\n\r\n", false, FAIL, 411, "Content-Length required",
         "", ""},
        {"a letter in Content-Length", POST_A + "Content-Length: 12a\r\n\r\nhello world!", false, FAIL, 400,
         "Invalid Content-Length", "", ""},
        {"a signed Content-Length", POST_A + "Content-Length: -1\r\n\r\n", false, FAIL, 400, "Invalid Content-Length",
         "", ""},
        {"the same length twice", POST_A + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, OK, 0, "", "ok",
         ""},
        {"two different lengths", POST_A + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nokk", false, FAIL, 400,
         "Conflicting message framing", "", ""},
        {"a length beside chunking", POST_A + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         FAIL, 400, "Content-Length with Transfer-Encoding", "", ""},
        {"a coding other than chunked", POST_A + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, FAIL, 400,
         "Unsupported Transfer-Encoding", "", ""},
        {"a length over the maximum", POST_A + "Content-Length: 104857601\r\n\r\n", false, FAIL, 413,
         "Content-Length too large", "", ""},
        {"a length that overflows any integer", POST_A + "Content-Length: 99999999999999999999999\r\n\r\n", false,
         FAIL, 413, "Content-Length too large", "", ""},
        {"a chunked body", POST_A + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, OK, 0, "",
         "hello", ""},
        {"several chunks", POST_A + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n", false,
         OK, 0, "", "abc0123456789", ""},
        {"chunk sizes in capitals", POST_A + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", false,
         OK, 0, "", "0123456789", ""},
        {"a chunked body with trailer fields",
         POST_A + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n", false, OK, 0, "",
         "ok", ""},
        {"a chunk extension is read past", POST_A + "Transfer-Encoding: chunked\r\n\r\n5;ext\r\nhello\r\n0\r\n\r\n",
         false, OK, 0, "", "hello", ""},
        {"chunk extensions with values and blanks",
         POST_A + "Transfer-Encoding: chunked\r\n\r\n5 ; a=b;c=\"d e\"\r\nhello\r\n2;x\r\n!!\r\n0;last\r\n\r\n", false, OK, 0,
         "", "hello!!", ""},
        {"a control character in a chunk extension",
         POST_A + "Transfer-Encoding: chunked\r\n\r\n5;a\x01\r\nhello\r\n0\r\n\r\n", false, FAIL, 400,
         "Invalid character in chunk size", "", ""},
        {"an extension without a chunk size", POST_A + "Transfer-Encoding: chunked\r\n\r\n;ext\r\nhello\r\n", false,
         FAIL, 400, "Invalid character in chunk size", "", ""},
        {"a blank after the chunk size", POST_A + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n", false,
         FAIL, 400, "Invalid character in chunk size", "", ""},
        {"a chunk size beyond 32 bits", POST_A + "Transfer-Encoding: chunked\r\n\r\n1FFFFFFFF\r\nx\r\n", false, FAIL,
         400, "Invalid character in chunk size", "", ""},
        {"chunk data not followed by CR LF", POST_A + "Transfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n", false,
         FAIL, 400, "Invalid chunk data", "", ""},
        {"chunks over the maximum body", POST_A + "Transfer-Encoding: chunked\r\n\r\n6400001\r\n", false, FAIL, 413,
         "Chunked body too large", "", ""},
        {"a header line without a colon", "GET /a HTTP/1.1\r\nHost x\r\n\r\n", false, FAIL, 400,
         "Invalid Header Field", "", ""},
        {"a blank before the colon", "GET /a HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", false, FAIL, 400,
         "Invalid Header Field", "", ""},
        {"a folded header line", "GET /a HTTP/1.1\r\nX-A: 1\r\n  folded: 2\r\n\r\n", false, FAIL, 400,
         "Invalid Header Field", "", ""},
        {"a request line ended by a bare line feed", "GET /a HTTP/1.1\nHost: x\n\n", false, FAIL, 400,
         "Input is not valid HTTP packet", "", ""},
        {"a header line ended by a bare line feed", "GET /a HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", false, FAIL, 400,
         "Invalid Header Field", "", ""},
        {"a bare line feed at the end of what has arrived", "GET /a HTTP/1.1\r\nHost: x\n", false, FAIL, 400,
         "Invalid Header Field", "", ""},
        {"a trailer line ended by a bare line feed", POST_A + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: 1\n",
         false, FAIL, 400, "Invalid chunk trailer", "", ""},
        {"a bare line feed in a body is data", POST_A + "Content-Length: 3\r\n\r\na\nb", false, OK, 0, "", "a\nb", ""},
        {"an unknown method after the sniffer", "GETX /a HTTP/1.1\r\n\r\n", false, FAIL, 400,
         "Input is not valid HTTP packet", "", ""},
        {"a bad version", "GET /a HTTP/1.7\r\n\r\n", false, FAIL, 400, "Input is not valid HTTP packet", "", ""},
        {"a NUL in the request line", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), false, FAIL, 400,
         "Input is not valid HTTP packet", "", ""},
        {"HEAD is no method of ours", "HEAD / HTTP/1.1\r\n\r\n", false, FAIL, 400, "Input is not supported HTTP packet",
         "", ""},
        {"PATCH is no method of ours", "PATCH / HTTP/1.1\r\n\r\n", false, FAIL, 400,
         "Input is not supported HTTP packet", "", ""},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false, FAIL, 400,
         "Input is not supported HTTP packet", "", ""},
        {"a line of 65,537 bytes", "GET /" + std::string(65537, 'a'), false, FAIL, 413, "", "", ""},
        {"a header of many short lines",
         [] {
             // No line here comes near the line limit; it is their sum that is refused. The 30,000
             // fields take 14 to 18 bytes each and the header comes to 528,908 bytes, which a
             // check of single lines would let through.
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 30000; i++)
                 s += "X-Flood-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         false, FAIL, 413, "HTTP header too large", "", ""},
        {"a long header of short lines under the limit",
         [] {
             // The counterpart that must pass: 5,000 fields of 8 to 11 bytes give a header of
             // 53,908 bytes. It guards against a limit on the number of fields or one that is set
             // too low.
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 5000; i++)
                 s += "X-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         false, OK, 0, "", "", ""},
        {"a request closed before its header ended", "GET /a HTTP/1.1\r\nHost: x\r\n", true, FAIL, 400, "Receive Error",
         "", ""},
        {"a body closed before its length", POST_A + "Content-Length: 10\r\n\r\nhello", false, MORE, 0, "", "", ""},
        {"a pipelined pair", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", false, OK, 0, "", "",
         "GET /2 HTTP/1.1\r\n\r\n"},
        {"a request pipelined after a body", POST_A + "Content-Length: 2\r\n\r\nokGET /2 HTTP/1.1\r\n\r\n", false, OK, 0,
         "", "ok", "GET /2 HTTP/1.1\r\n\r\n"},
        {"a request pipelined after a chunked body",
         POST_A + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", false, OK, 0,
         "", "ok", "GET /2 HTTP/1.1\r\n\r\n"},
        {"a response with a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, OK, 0, "", "ok", ""},
        {"a 204 needs no length", "HTTP/1.1 204 No Content\r\n\r\n", false, OK, 0, "", "", ""},
        {"a 304 needs no length", "HTTP/1.1 304 Not Modified\r\n\r\n", false, OK, 0, "", "", ""},
        {"a response read until close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, OK, 0, "", "all of it", ""},
        {"a response that has not closed yet", "HTTP/1.0 200 OK\r\n\r\nall of it", false, MORE, 0, "", "", ""},
        {"a bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", false, FAIL, 400, "Input is not valid HTTP packet", "", ""},
        {"an interim response before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, OK, 0, "", "ok", ""},
        {"a chunked response", "HTTP/1.1 500 Error\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfail\r\n0\r\n\r\n", false,
         OK, 0, "", "fail", ""},
    };
}

// The tests need no socket and no SCO. Most go through feed_message(), and those about piece
// ownership drive the message by hand.
class Parser : public ::testing::Test {
protected:
    // A member, so that the capture begins before the test body and ends after it.
    UlogCapture log;
};

// Slicing must not change the answer, because a stream socket may split a message anywhere. Each
// row is therefore parsed five times, with a fresh message each time.
TEST_F(Parser, EveryMessageGivesTheSameAnswerHoweverItIsSliced)
{
    for (const Case &c : cases()) {
        // Slices of 1, 3 and 7 bytes put the breaks inside CR LF pairs, chunk sizes and field
        // names. In line mode feed_message() caps a slice at HTTP_RECV_CHUNK, so the largest one
        // makes a difference only once a counted number of bytes is wanted.
        for (size_t slice : {size_t(1 << 20), size_t(1), size_t(3), size_t(7), size_t(4096)}) {
            FeedResult r = feed_message(c.bytes, slice, c.close);
            SCOPED_TRACE(std::string(c.what) + ", slices of " + std::to_string(slice));
            // A wrong outcome prints the code and the text, which name the check that refused the
            // message.
            EXPECT_EQ(r.outcome, c.outcome) << r.code << " " << r.text;
            if (c.outcome == HTTP_PARSE_FAIL) {
                EXPECT_EQ(r.code, c.code);
                // An empty text in the table means that any will do; the code must match all the
                // same.
                if (*c.text) {
                    EXPECT_EQ(r.text, c.text);
                }
            }
            if (c.outcome == HTTP_PARSE_DONE) {
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.body_length, (int)c.body.size());
                EXPECT_EQ(r.surplus, c.surplus);
                // Without chunk framing the pieces and the surplus are the
                // bytes as they came (less the empty lines before a request).
                if (c.bytes.find("chunked") == std::string::npos) {
                    // No byte may be lost or doubled. For the pipelined pair, the first request is
                    // the header, the body is empty and the second request is the surplus, which
                    // together give the input again. In the interim row the header pieces hold
                    // both the 100 and the 200 header. Chunked rows are left out, because their
                    // sizes and trailers are in none of the three strings.
                    std::string expect = c.bytes;
                    // The parser drops empty lines before a request, so they are taken off the
                    // expected bytes as well, one CR LF at a time.
                    while (expect.rfind("\r\n", 0) == 0)
                        expect.erase(0, 2);
                    EXPECT_EQ(r.header + r.body + r.surplus, expect);
                }
            }
        }
    }
}

TEST_F(Parser, StartLineFieldsAreTaken)
{
    // A field that does not apply stays at its start value: a request has status 0, and a response
    // has method 0 and an empty path. The path keeps its query, as in "/svc?x=1". For requests
    // keep_alive is 0 even with HTTP/1.1, since the parser settles it only for responses and the
    // dispatch step works it out for requests.
    struct Row {
        const char *what;
        std::string bytes;
        int kind, method, status, version, keep_alive;
        const char *path;
    } rows[] = {
        {"HTTP/1.1 request", "POST /svc?x=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", HTTP_KIND_REQUEST, HTTP_M_POST, 0,
         HTTP_V_11, 0, "/svc?x=1"},
        {"HTTP/1.0 request", "GET /a HTTP/1.0\r\n\r\n", HTTP_KIND_REQUEST, HTTP_M_GET, 0, HTTP_V_10, 0, "/a"},
        {"no version", "DELETE /r\r\n\r\n", HTTP_KIND_REQUEST, HTTP_M_DELETE, 0, HTTP_V_UNKNOWN, 0, "/r"},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", HTTP_KIND_REQUEST, HTTP_M_OPTIONS, 0, HTTP_V_11, 0, "*"},
        {"an HTTP/1.1 response stays open", "HTTP/1.1 204 X\r\n\r\n", HTTP_KIND_RESPONSE, 0, 204, HTTP_V_11, 1, ""},
        {"an HTTP/1.0 response closes", "HTTP/1.0 204 X\r\n\r\n", HTTP_KIND_RESPONSE, 0, 204, HTTP_V_10, 0, ""},
    };
    for (const Row &r : rows) {
        // One large slice is enough, as the table test above covers the slicing.
        FeedResult f = feed_message(r.bytes, 1 << 20, false);
        SCOPED_TRACE(r.what);
        // An ASSERT, because the fields of a message that was not parsed to its end would only add
        // misleading failures.
        ASSERT_EQ(f.outcome, HTTP_PARSE_DONE) << f.text;
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.method, r.method);
        EXPECT_EQ(f.status, r.status);
        EXPECT_EQ(f.version, r.version);
        EXPECT_EQ(f.keep_alive, r.keep_alive);
        EXPECT_EQ(f.path, r.path);
    }
}

TEST_F(Parser, AChunkFoundInOneReadSharesTheBufferWithOneOwner)
{
    // Five bytes and the last chunk in one read: one piece of five bytes
    // that does not own the buffer, and a zero-length piece that does.
    auto *m = static_cast<HttpMessage *>(http_msg_new());
    // The message is driven by hand, since feed_message() joins the pieces into strings and frees
    // them, after which nobody can see who owns what.
    ASSERT_NE(m, nullptr);
    std::string head = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body = "5\r\nhello\r\n0\r\n\r\n";
    std::string all = head + body;
    // The whole message goes in with one call. In slices, the chunk and the last chunk could land
    // in different blocks and the sharing would not come about.
    ASSERT_EQ(http_msg_take_bytes(m, all.data(), (long)all.size()), (long)all.size());
    http_parse_limits lim{1 << 20, 0};
    http_parse_result res;
    ASSERT_EQ(http_parse_step(nullptr, m, &lim, &res), HTTP_PARSE_DONE);
    ASSERT_NE(m->body_first, nullptr);
    EXPECT_EQ(m->body_first->length, 5);
    // The block must have exactly one owner. With two it would be freed twice, and with none it
    // would leak.
    EXPECT_EQ(m->body_first->owns, 0);
    ASSERT_NE(m->body_first->next, nullptr);
    // The second piece carries no body bytes and exists to hold the block, so code that walks the
    // chain must accept a length of 0.
    EXPECT_EQ(m->body_first->next->length, 0);
    EXPECT_EQ(m->body_first->next->owns, 1);
    EXPECT_EQ(m->body_first->data, m->body_first->next->data) << "both point into one block";
    // The total counts body bytes only: 5 from the first piece and 0 from the second, without the
    // chunk sizes or line ends.
    EXPECT_EQ(m->body_length, 5);
    // Frees the pieces with the message, so it has to come after the last look at them.
    http_msg_free(m);
}

TEST_F(Parser, AHeaderFoundWithItsBodyInOneReadSharesTheBodysBlock)
{
    // The header piece points into the block that the piece of the body
    // read with it owns, whether the body is whole or still arriving.
    struct Row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"the whole body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"a part of the body", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto *m = static_cast<HttpMessage *>(http_msg_new());
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(http_msg_take_bytes(m, r.bytes.data(), (long)r.bytes.size()), (long)r.bytes.size());
        http_parse_limits lim{1 << 20, 0};
        http_parse_result res;
        // The result is not checked because the rows differ in it: the first message is complete,
        // while the second has 5 of its 9 bytes and wants more. The ownership has to be right in
        // both states, since a message can also be freed halfway.
        http_parse_step(nullptr, m, &lim, &res);
        ASSERT_NE(m->head_first, nullptr);
        ASSERT_NE(m->body_first, nullptr);
        // The header piece only borrows the block, so it must not be read once the body piece has
        // been freed.
        EXPECT_EQ(m->head_first->owns, 0);
        EXPECT_EQ(m->body_first->owns, 1);
        EXPECT_EQ(m->head_first->data, m->body_first->data) << "both point into one block";
        // The data pointer is the start of the block, and offset leads to the piece's own bytes.
        // Reading from data alone would give the request line.
        EXPECT_EQ(std::string(m->body_first->data + m->body_first->offset, (size_t)m->body_first->length), "hello");
        http_msg_free(m);
    }
}

TEST_F(Parser, ExpectContinueIsAskedForOnceBeforeTheBody)
{
    // The header is complete but no body byte follows, which is how a client that waits for the
    // interim reply behaves.
    std::string head = POST_A + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    FeedResult waiting = feed_message(head, 1 << 20, false);
    EXPECT_EQ(waiting.outcome, HTTP_PARSE_MORE);
    EXPECT_EQ(waiting.continues, 1) << "due as soon as the header is complete";
    // Slices of 2 bytes make the parse step run again after the header is done, and the count of 1
    // shows that the later runs do not ask again.
    FeedResult sliced = feed_message(head + "hello", 2, false);
    EXPECT_EQ(sliced.outcome, HTTP_PARSE_DONE);
    EXPECT_EQ(sliced.continues, 1);
    // The length is over the limit, so the message fails with 413 while its header is judged.
    // Asking for the body first would have the client send what is then thrown away.
    FeedResult refused = feed_message(POST_A + "Expect: 100-continue\r\nContent-Length: 999999999999\r\n\r\n", 64,
                                      false);
    EXPECT_EQ(refused.code, 413);
    EXPECT_EQ(refused.continues, 0) << "a refused body is not invited";
    // An expectation other than 100-continue is passed over. The body byte is missing on purpose,
    // so the request for it would have to come at this point if there were one.
    FeedResult other = feed_message(POST_A + "Expect: something\r\nContent-Length: 1\r\n\r\n", 64, false);
    EXPECT_EQ(other.continues, 0);
}

TEST_F(Parser, TheSnifferTellsFromTheFirstBytes)
{
    // A positive code is a method from 1 to 5 or a response's status, 0 means that more bytes are
    // needed, and a negative one is a refusal. Refusals come as early as the bytes allow: X fails
    // alone, GX at the second letter and OPX at the third, each with its own number. "HTTP/1.1 "
    // stays at 0 because its status digits have not arrived.
    struct Row {
        std::string bytes;
        int code;
    } rows[] = {
        {"", -1},        {"G", 0},          {"D", 0},        {"O", 0},         {"X", -2},
        {"GE", 0},       {"GX", -3},        {"OPT", 0},      {"OPX", -4},      {"HTT", 0},
        {"GET /", 1},    {"POST", 2},       {"PUT ", 3},     {"DELETE /", 4},  {"OPTIONS ", 5},
        {"DELE", 0},     {"DELET", 0},      {"OPTIO", 0},    {"OPTION", 0},    {"HEAD ", -6},
        {"PATCH", -6},   {"POSX", -6},      {"HTTP", 0},     {"HTTP/1.1", 0},  {"HTTP/1.1 ", 0},
        {"HTTP/1.1 200 OK", 200},           {"HTTP/1.0 404", 404},            {"\r\nGET", -6},
    };
    // The row with "\r\nGET" is refused, although cases() accepts empty lines before a request.
    // Skipping them is therefore not this function's work and must be done before the bytes reach
    // it.
    for (const Row &r : rows)
        EXPECT_EQ(http_method_code(r.bytes.data(), (long)r.bytes.size()), r.code) << "\"" << r.bytes << "\"";
    // A null pointer counts as no input even when the length says 4.
    EXPECT_EQ(http_method_code(nullptr, 4), -1);
}

TEST_F(Parser, TheCharsetOfTheContentTypeIsKept)
{
    // Slices of 9 bytes break the field across several reads, so the value is right only if the
    // line is put together before it is read.
    FeedResult r = feed_message(POST_A + "Content-Type: text/xml; charset=ISO-8859-1\r\nContent-Length: 1\r\n\r\nx", 9,
                                false);
    ASSERT_EQ(r.outcome, HTTP_PARSE_DONE);
    EXPECT_EQ(r.charset, "ISO-8859-1");
}

TEST_F(Parser, AResponseReadUntilCloseIsBounded)
{
    // Neither a length nor chunking announces the size of this body, so it can be checked only as
    // the bytes come in: 5000 are sent against a limit of 4096.
    std::string resp = "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x');
    // The peer does not close, so the refusal must come from the size alone. A check made only at
    // the close would leave the outcome at MORE.
    FeedResult r = feed_message(resp, 1024, false, 4096);
    EXPECT_EQ(r.outcome, HTTP_PARSE_FAIL);
    EXPECT_EQ(r.code, 413);
}

TEST_F(Parser, TheSurplusOfOneMessageIsTheNextMessage)
{
    // Kept in a variable so that the surplus can be compared with it byte for byte.
    std::string second = "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    // Both requests fit into one read, so the parser has already received the second when it
    // finishes the first. It must hand those bytes on, because the socket will not deliver them
    // again.
    FeedResult first = feed_message("GET /a HTTP/1.1\r\n\r\n" + second, 1 << 20, false);
    ASSERT_EQ(first.outcome, HTTP_PARSE_DONE);
    ASSERT_EQ(first.surplus, second);
    // The surplus is a full message and needs nothing from the one before it. A new HttpMessage
    // parses it, as on a connection that is kept open.
    FeedResult next = feed_message(first.surplus, 1 << 20, false);
    ASSERT_EQ(next.outcome, HTTP_PARSE_DONE);
    EXPECT_EQ(next.path, "/b");
    EXPECT_EQ(next.body, "abc");
}

} // namespace
