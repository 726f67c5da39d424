// What a running gateway writes into its logs, seen from outside: with
// tracing at its highest level no credential of a request reaches any
// file of the application, and a flood of failures leaves a bounded
// number of lines that still account for every failure.
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::base64_encode;
using vesk::test::demo_body;
using vesk::test::file_text;
using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::soap_post;
using vesk::test::SoapApp;
using vesk::test::SoapAppOptions;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

// Every regular file under DIR with its content: the user logs, the
// servers' own output and whatever else the application wrote.
std::vector<std::pair<std::string, std::string>> all_files(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back({e.path().string(), file_text(e.path().string())});
    return out;
}

// Where TEXT shows SECRET, also cut in two (the trace writes a long dump
// in pieces, one log line each): the first place of any half of it, or
// npos.
size_t shows(const std::string &text, const std::string &secret)
{
    size_t half = (secret.size() + 1) / 2;
    for (size_t i = 0; i + half <= secret.size(); i++) {
        size_t p = text.find(secret.substr(i, half));
        if (p != std::string::npos)
            return p;
    }
    return std::string::npos;
}

std::string username_token(const std::string &password, const std::string &nonce)
{
    return "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>alice</wsse:Username>"
           "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
           "#PasswordText\">" +
           password + "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           nonce + "</wsse:Nonce><wsu:Created>2026-01-01T00:00:00Z</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

TEST(TraceOfCredentials, AtTheHighestLevelNoPasswordNonceOrBasicCredentialIsLogged)
{
    const std::string password = "Zq7!p3Xv9Lw2";
    const std::string nonce = base64_encode("n7Qz0kLp4Wx8");
    const std::string app_password = "qV8 rT3mK1";
    const std::string basic = base64_encode("someone:" + app_password);
    struct Row {
        const char *what;
        int security;
    } rows[] = {
        {"without security, every byte of the request is dumped", 0},
        {"with the application password checked from HTTP Basic", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SoapAppOptions o;
        o.security = row.security;
        if (row.security == 1)
            o.app_password = app_password;
        o.drosk_env = {"DROSK_TRACE_LEVEL=500", "VNX_TRACE_FLAGS=0x1000"};
        SoapApp app(o);
        ASSERT_TRUE(app.up());
        // The token request is answered whatever becomes of its token; the
        // plain one reaches the service, so its reply is dumped as well.
        std::string with_token = soap_envelope(1, demo_body("TOUPPER", "token"), username_token(password, nonce));
        std::string plain = soap_envelope(1, demo_body("TOUPPER", "traced"));
        const std::string credential = "Authorization: Basic " + basic + "\r\n";
        for (bool keep : {true, false}) {
            SoapConnection c(app.port());
            HttpReply r = c.exchange(soap_post("/demo", 1, with_token, true, credential));
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_NE(r.status, 0) << r.head;
            SoapConnection d(app.port());
            r = d.exchange(soap_post("/demo", 1, plain, keep, credential));
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ(r.status, 200) << r.head << r.body;
            EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "TRACED") << r.body;
        }
        std::string dir = app.app().dir();
        bool dumped = false;
        for (const auto &f : all_files(dir)) {
            for (const std::string &secret : {password, nonce, basic, app_password})
                EXPECT_EQ(shows(f.second, secret), std::string::npos) << secret << " in " << f.first;
            dumped = dumped || (f.second.find("HTTP Parsing: Buffer") != std::string::npos &&
                                f.second.find("<wsse:Password") != std::string::npos &&
                                f.second.find("Authorization: ***") != std::string::npos);
        }
        EXPECT_TRUE(dumped) << "the request was traced, its credentials masked";
    }
}

vesk::test::RepeatCount flood_of(const std::vector<std::string> &lines, int number)
{
    return vesk::test::repeat_count(lines, "DROSK_CAT", number);
}

TEST(LogFlood, CallsToAServiceWithoutServerLeaveBoundedLinesAndTheirCount)
{
    SoapAppOptions o;
    o.demo_servers = 0; // TOUPPER has no server: every call fails
    SoapApp app(o);
    ASSERT_TRUE(app.up());
    std::string request = soap_post("/demo", 1, soap_envelope(1, demo_body("TOUPPER", "x")), false);
    auto fail_once = [&] {
        SoapConnection c(app.port());
        HttpReply r = c.exchange(request);
        EXPECT_EQ(r.status, 500) << r.head << r.body;
    };
    auto started = std::chrono::steady_clock::now();
    int calls = 0;
    for (; calls < 400; calls++)
        fail_once();
    // Every failed call is one line of 12 and one of 13, written or
    // counted; the count of the flood's last second is written with the
    // first such line after it, so calls go on, slowly, until it is.
    std::string dir = app.app().dir();
    vesk::test::RepeatCount f12, f13;
    for (int i = 0; i < 300; i++) {
        f12 = flood_of(vesk::test::app_log_lines(dir), 12);
        f13 = flood_of(vesk::test::app_log_lines(dir), 13);
        if (f12.written + f12.left_out == calls && f13.written + f13.left_out == calls)
            break;
        usleep(100000);
        fail_once();
        calls++;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(f12.written + f12.left_out, calls);
    EXPECT_EQ(f13.written + f13.left_out, calls);
    // At most ten lines of one message in each second the test took.
    int bound = 10 * ((int)seconds + 2);
    EXPECT_LE(f12.written, bound) << seconds << " s";
    EXPECT_LE(f13.written, bound) << seconds << " s";
    EXPECT_GE(f12.reports, 1);
    EXPECT_GE(f13.reports, 1);
}

} // namespace
