// The outbound call's own rules: the destination made of an endpoint URL,
// where mapped credentials may go, the platform error a client gets for
// the first error of its call, and where the caller's token lies.
#include <gtest/gtest.h>

#include <string>

#include "pipeline.h"
#include "sco.h"
#include "vnx_rt.h"
#include "vnxbridge.h"

namespace {

// A destination is the URL cut at the first slash after the host, with its scheme's spelling kept.
// For https the security number may add a suffix: 10 gives ";TLSv1.2", 9 ";TLSv1.1", 769
// ";TLSv1.0", while 0 and 15 give none. With http the number has no effect.
TEST(OutboundDestination, KeepsSchemeAndHostAndAddsTheTlsSuffix)
{
    struct Case {
        const char *url;
        int security;
        const char *want; // nullptr: refused
    } cases[] = {
        {"HTTPS://h:1/p", 10, "HTTPS://h:1;TLSv1.2"},
        {"HTTPS://h:1/p", 15, "HTTPS://h:1"},
        {"https://h:1/p/q", 769, "https://h:1;TLSv1.0"},
        {"https://h", 9, "https://h;TLSv1.1"},
        {"https://h/p", 0, "https://h"},
        {"http://h/p", 10, "http://h"},
        {"Http://h:8080?x=1", 0, "Http://h:8080?x=1"},
        {"ftp://h", 0, nullptr},
        {"h:80/p", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &k : cases) {
        // The marker text shows that a refusal writes nothing, not even a part of the destination.
        char out[64] = "untouched";
        int rc = outbound_url_scheme(k.url, k.security, out, sizeof out);
        if (k.want) {
            EXPECT_EQ(rc, 0) << k.url;
            EXPECT_STREQ(out, k.want) << k.url;
        } else {
            EXPECT_EQ(rc, -1) << k.url;
            EXPECT_STREQ(out, "untouched") << k.url;
        }
    }
}

TEST(OutboundDestination, ADestinationThatDoesNotFitIsRefusedWithTheBufferUnchanged)
{
    // Scheme and host come to 7 + 2000 = 2007 characters, too many for the 1024 bytes. The result
    // is refused and not cut short, since a shortened host would name another destination.
    std::string url = "http://" + std::string(2000, 'h') + "/p";
    char out[1024] = "untouched";
    EXPECT_EQ(outbound_url_scheme(url.c_str(), 0, out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
    // The suffix counts: a host that fits alone does not fit with it.
    char small[20] = "untouched";
    // The host part is 8 + 10 = 18 characters, 19 with its terminator, and fits in 20. The suffix
    // adds 8 more and does not. The last call succeeds with security 0 because no suffix is added.
    EXPECT_EQ(outbound_url_scheme("https://hhhhhhhhhh/p", 10, small, sizeof small), -1);
    EXPECT_STREQ(small, "untouched");
    EXPECT_EQ(outbound_url_scheme("https://hhhhhhhhhh/p", 0, small, sizeof small), 0);
}

TEST(OutboundCredentials, GoOnlyToTheConfiguredSchemeAndHost)
{
    struct Case {
        const char *configured;
        const char *url;
        int same;
    } cases[] = {
        {"https://svc.example/a", "https://svc.example/other/path", 1},
        {"https://svc.example/a", "HTTPS://SVC.EXAMPLE/a", 1},
        {"https://svc.example/a", "http://svc.example/a", 0},
        {"http://svc.example/a", "https://svc.example/a", 0},
        {"https://svc.example/a", "https://evil.example/a", 0},
        {"https://svc.example/a", "https://svc.example.evil.example/a", 0},
        {"https://svc.example:443/a", "https://svc.example:8443/a", 0},
        {"https://svc.example/a", "https://svc.example@evil.example/a", 0},
        {"https://svc.example/a", "ftp://svc.example/a", 0},
        {"https://svc.example/a", nullptr, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(outbound_same_origin(k.configured, k.url), k.same)
            << k.configured << " -> " << (k.url ? k.url : "(none)");
}

TEST(OutboundReplyError, EveryRecordCodeMapsToAPlatformError)
{
    // Codes without an error of their own, such as 1013, 1999 or 999, fall back to VNX_TPESYSTEM.
    // The client thus gets an error for every record, never 0.
    struct Case {
        int code;
        int error;
    } cases[] = {
        {1000, VNX_TPENOENT}, {1001, VNX_TPESVCERR}, {1003, VNX_TPESVCERR}, {1004, VNX_TPEPERM},
        {1005, VNX_TPESVCFAIL}, {1006, VNX_TPEITYPE}, {1007, VNX_TPEOTYPE}, {1008, VNX_TPEOS},
        {1009, VNX_TPESYSTEM}, {1010, VNX_TPESYSTEM}, {1011, VNX_TPETRAN}, {1013, VNX_TPESYSTEM},
        {1999, VNX_TPESYSTEM}, {2000, VNX_TPETIME}, {2003, VNX_TPESYSTEM}, {999, VNX_TPESYSTEM},
    };
    for (const Case &k : cases) {
        SCO_error e{};
        e.code = k.code;
        EXPECT_EQ(outbound_reply_error(&e, 0), k.error) << k.code;
    }
    EXPECT_EQ(outbound_reply_error(nullptr, 0), 0) << "no record: the current error";
    // Without a record the second argument is returned as it is, so a time-out already noted is
    // not lost.
    EXPECT_EQ(outbound_reply_error(nullptr, VNX_TPETIME), VNX_TPETIME);
}

} // namespace

TEST(OutboundCallerToken, TheHeaderSaysWhereTheTokenStartsAndAShortBlockHoldsNone)
{
    // The token starts after two header bytes and a prefix. With first byte 1 or 2 the second byte
    // is the prefix length: 01 02 gives offset 2 + 2 = 4. With first byte 4 it is 32 more: 04 01
    // gives 2 + 1 + 32 = 35. The rest of the block is the token, which must not be empty.
    struct Case {
        std::string block;
        long offset; // -1: no token
        long length;
        const char *what;
    } cases[] = {
        {std::string("\x00\x00tok", 5), 2, 3, "no prefix"},
        {std::string("\x01\x02pptok", 7), 4, 3, "a prefix of the second byte's length"},
        {std::string("\x02\x01ptok", 6), 3, 3, "the other flag of that prefix"},
        {std::string("\x04\x01") + std::string(33, 'p') + "tok", 35, 3, "32 more bytes of prefix"},
        {std::string("\x80\x00tok", 5), -1, 0, "a block marked as holding none"},
        {std::string("\x01\x05pp", 4), -1, 0, "a prefix longer than the block"},
        {std::string("\x04\xff") + "tok", -1, 0, "a long prefix over a short block"},
        {std::string("\x00\x00", 2), -1, 0, "a header alone"},
        {std::string(), -1, 0, "an empty block"},
    };
    for (const Case &k : cases) {
        long offset = -1, length = 0;
        const auto *p = reinterpret_cast<const unsigned char *>(k.block.data());
        int found = caller_token_span(p, (long)k.block.size(), &offset, &length);
        EXPECT_EQ(found, k.offset >= 0 ? 1 : 0) << k.what;
        if (k.offset >= 0) {
            EXPECT_EQ(offset, k.offset) << k.what;
            EXPECT_EQ(length, k.length) << k.what;
        }
    }
}
