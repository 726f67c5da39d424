// Inbound SOAP on kept-alive connections of a running application: one
// connection serving request after request up to its limit, pipelined
// requests answered in order, and many clients at once each getting its
// own answer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

using vesk::test::demo_request;
using vesk::test::HttpReply;
using vesk::test::SoapAppOptions;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

// A kept-alive TOUPPER request for TEXT.
std::string toupper_request(const std::string &text, int version = 1)
{
    return demo_request("TOUPPER", text, version);
}

std::string outbuf(const HttpReply &r, const char *op = "TOUPPER")
{
    return xml_text(r.body, std::string("Envelope/Body/") + op + "Response/outbuf");
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

class SoapKeepAlive : public vesk::test::SoapSuite {
protected:
    static void SetUpTestSuite()
    {
        SoapAppOptions o;
        o.demo_servers = 2;
        start(o);
    }
};

TEST_F(SoapKeepAlive, OneConnectionServes256RequestsAndClosesAfterThe257th)
{
    SoapConnection c(port());
    ASSERT_TRUE(c.ok());
    // Every answer on the one socket the client opened, none of them
    // announcing a close, is the proof that one accepted connection
    // served them all.
    for (int i = 1; i <= 256; i++) {
        std::string text = "request " + std::to_string(i) + " of one connection";
        HttpReply r = c.exchange(toupper_request(text, i % 2 ? 1 : 2));
        ASSERT_EQ(r.status, 200) << "request " << i << "\n" << r.head << r.body;
        ASSERT_EQ(outbuf(r), upper(text)) << "request " << i;
        ASSERT_TRUE(r.keeps_alive()) << "request " << i << "\n" << r.head;
    }
    HttpReply last = c.exchange(toupper_request("the last one"));
    ASSERT_EQ(last.status, 200) << last.head << last.body;
    EXPECT_EQ(outbuf(last), "THE LAST ONE");
    EXPECT_EQ(last.header("Connection"), "close") << last.head;
    EXPECT_TRUE(last.closed) << "the gateway closes after the limit";
}

TEST_F(SoapKeepAlive, PipelinedRequestsAreAnsweredInOrder)
{
    SoapConnection c(port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(toupper_request("first") + demo_request("ECHO_STRING", "second, as it was", 2) +
                       toupper_request("third")));
    HttpReply a = c.read_reply();
    HttpReply b = c.read_reply();
    HttpReply d = c.read_reply();
    EXPECT_EQ(outbuf(a), "FIRST") << a.head << a.body;
    EXPECT_EQ(outbuf(b, "ECHO_STRING"), "second, as it was") << b.head << b.body;
    EXPECT_NE(b.body.find(vesk::test::SOAP12_ENV), std::string::npos) << "each reply has its request's version";
    EXPECT_EQ(outbuf(d), "THIRD") << d.head << d.body;
    EXPECT_TRUE(d.keeps_alive());
    // The connection is still there for more.
    HttpReply e = c.exchange(toupper_request("fourth"));
    EXPECT_EQ(outbuf(e), "FOURTH");
}

TEST_F(SoapKeepAlive, AFaultEndsAPipelinedConnectionAfterItsReply)
{
    SoapConnection c(port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(toupper_request("before") + demo_request("FAIL", "x") + toupper_request("never")));
    HttpReply a = c.read_reply();
    EXPECT_EQ(outbuf(a), "BEFORE") << a.head << a.body;
    HttpReply b = c.read_reply();
    EXPECT_EQ(b.status, 500) << b.head << b.body;
    EXPECT_EQ(b.header("Connection"), "close") << b.head;
    EXPECT_TRUE(b.closed) << "nothing is answered after the fault";
}

TEST_F(SoapKeepAlive, ManyClientsAtOnceEachGetTheirOwnAnswers)
{
    const int clients = 64, requests = 500;
    std::atomic<int> right{0}, wrong{0}, failed{0}, reconnects{0};
    std::vector<std::string> first_problem(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; k++) {
        threads.emplace_back([&, k] {
            auto conn = std::make_unique<SoapConnection>(port());
            for (int i = 0; i < requests; i++) {
                // Distinct per client and request, so that an answer that
                // went to the wrong connection cannot pass.
                std::string text = "client " + std::to_string(k) + " request " + std::to_string(i) + " abcxyz";
                HttpReply r = conn->exchange(toupper_request(text, k % 2 ? 2 : 1));
                if (r.status != 200) {
                    failed++;
                    if (first_problem[k].empty())
                        first_problem[k] = r.head + r.body;
                } else if (outbuf(r) == upper(text)) {
                    right++;
                } else {
                    wrong++;
                    if (first_problem[k].empty())
                        first_problem[k] = "asked " + text + ", got " + outbuf(r);
                }
                // A connection that reached its limit (or failed) is
                // replaced, as a client would.
                if (!r.keeps_alive() || r.status != 200) {
                    conn = std::make_unique<SoapConnection>(port());
                    reconnects++;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(right.load(), clients * requests);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    for (int k = 0; k < clients; k++)
        EXPECT_EQ(first_problem[k], "") << "client " << k;
    // 500 requests need a second connection after 256 served on the first.
    EXPECT_EQ(reconnects.load(), clients) << "a connection closed before its limit";
}

} // namespace
