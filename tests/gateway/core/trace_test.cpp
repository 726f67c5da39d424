// The trace levels and the transition trace, the TLS threads' error log and
// the timing report.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "secretmask.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::new_sco;
using vesk::test::TempDir;
using vesk::test::UlogCapture;

// The event a step leaves behind picks the next state: Inbound leads from Created to Receive, OK
// from Receive to ParseHTTP.
int step_inbound(SCO_Holder *h) { holder_get_sco(h)->event = EV_Inbound; return 0; }
int step_ok(SCO_Holder *h) { holder_get_sco(h)->event = EV_OK; return 0; }

// Drives one SCO Created -> Receive -> (WAKEUP) Receive -> ParseHTTP on the
// test thread and returns the trace lines kept on it.
std::vector<std::string> drive_and_keep(int level, const char *instance_id = "GW1")
{
    // FSM_init() picks the level up from the environment; the variable is removed at once so that
    // a later init does not see it.
    setenv("DROSK_TRACE_LEVEL", std::to_string(level).c_str(), 1);
    FSM_init();
    unsetenv("DROSK_TRACE_LEVEL");
    snprintf(srv_instance_id, sizeof srv_instance_id, "%s", instance_id);
    handler_register("t", step_inbound, handler_key{ST_Created, HANDLER_DO, 0});
    handler_register("t", step_ok, handler_key{ST_Receive, HANDLER_DO, 0});
    SCO_Holder *h = new_sco();
    SCO *sco = holder_get_sco(h);
    sco->state = -1;
    sco->explicit_next = ST_Created;
    sco->event = EV_Default;
    // Each call makes one transition: Default to Created, then Inbound to Receive. The OK left by
    // step_ok is then overwritten with WAKEUP, so the third call enters Receive again, and the
    // fourth follows the new OK to ParseHTTP.
    FSM(h);
    FSM(h);
    sco->event = EV_WAKEUP;
    FSM(h);
    FSM(h);
    std::vector<std::string> kept;
    for (fsm_trace_line *l = sco->trace_head; l; l = l->next)
        kept.push_back(l->text);
    vesk::test::end_sco(h);
    handler_unregister_all();
    return kept;
}

// SetUp turns the platform's trace flag on, without which drosk_trace() writes nothing whatever
// the level; TearDown clears it so that it does not leak into other tests.
class Trace : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        vnx_set_trace_flags(VNX_TRACE_GATEWAY);
    }
    void TearDown() override { vnx_set_trace_flags(0); }
    std::vector<std::string> written(const std::string &what) const
    {
        std::vector<std::string> out;
        for (const std::string &l : log.lines())
            if (l.rfind("TRACE:", 0) == 0 && l.find(what) != std::string::npos)
                out.push_back(l);
        return out;
    }
};

// The index is part of the text, so every run has to get holder 4095 again; drive_and_keep() gives
// its SCO back with end_sco() before it returns.
const std::vector<std::string> kTransitions = {
    "SCO[4095] FSM State Transition: --Default-->Created",
    "SCO[4095] FSM State Transition: --Inbound-->Receive",
    "SCO[4095] FSM State Transition: --WAKEUP-->Receive",
    "SCO[4095] FSM State Transition: --OK-->ParseHTTP",
};

// Below 100 the WAKEUP re-entry, element 2, is missing from what is kept; from 100 on it is kept
// and all four lines go to the log as well.
TEST_F(Trace, TransitionLinesByLevel)
{
    struct Case {
        const char *what;
        int level;
        std::vector<std::string> kept;
        size_t written;
    } cases[] = {
        {"unset: nothing", 0, {}, 0},
        {"1: kept on the SCO, not written", 1, {kTransitions[0], kTransitions[1], kTransitions[3]}, 0},
        {"99: re-entries are not kept yet", 99, {kTransitions[0], kTransitions[1], kTransitions[3]}, 0},
        {"100: kept and written, re-entries too", 100, kTransitions, 4},
        {"500: the engine caps at 200", 500, kTransitions, 4},
    };
    for (const Case &c : cases) {
        UlogCapture local;
        EXPECT_EQ(drive_and_keep(c.level), c.kept) << c.what;
        size_t n = 0;
        for (const std::string &l : local.lines())
            if (l.find("FSM State Transition") != std::string::npos) {
                EXPECT_EQ(l.rfind("TRACE:SCO[4095] FSM State Transition: --", 0), 0u) << l;
                n++;
            }
        EXPECT_EQ(n, c.written) << c.what;
    }
}

TEST_F(Trace, TheConsoleInstanceWritesNoTransitions)
{
    EXPECT_TRUE(drive_and_keep(100, "SYSTEM").empty());
    EXPECT_TRUE(written("FSM State Transition").empty());
}

TEST_F(Trace, LevelsOfDroskTrace)
{
    // A line's own level must be capped like the set level: raw 500 becomes 200 and still shows
    // the line at 500, while 199 does not.
    struct Case {
        int raw, capped;
        bool at_10, at_500;
    } cases[] = {{0, 0, false, false}, {10, 10, true, false}, {500, 200, true, true}, {199, 199, true, false}};
    for (const Case &c : cases) {
        UlogCapture local;
        drosk_trace_set_level(c.raw);
        EXPECT_EQ(drosk_trace_level(), c.capped);
        drosk_trace(10, "line at %d", 10);
        drosk_trace(500, "line at %d", 500);
        EXPECT_EQ(local.containing("line at 10").size(), c.at_10 ? 1u : 0u) << c.raw;
        EXPECT_EQ(local.containing("line at 500").size(), c.at_500 ? 1u : 0u) << c.raw;
    }
}

TEST_F(Trace, NothingIsWrittenWhenTheTraceSwitchIsOff)
{
    drosk_trace_set_level(100);
    vnx_set_trace_flags(0);
    drosk_trace(1, "silent");
    EXPECT_TRUE(log.containing("silent").empty());
}

TEST_F(Trace, LongLinesAreCut)
{
    drosk_trace_set_level(100);
    std::string text(1100, 'q');
    drosk_trace(1, "%s", text.c_str());
    auto lines = written("qqq");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TRACE:" + std::string(1023, 'q'));
}

TEST_F(Trace, LongKeptLinesAreWrittenInPieces)
{
    drosk_trace_set_level(100);
    SCO_Holder *h = new_sco();
    // 1200 characters give pieces of 500, 500 and 200, each its own log line with a blank at the
    // end; the SCO still keeps them as one line.
    std::string text(1200, 'z');
    ASSERT_EQ(TRACE_FSM(h, 10, 1300, "%s", text.c_str()), 0);
    auto lines = written("zzz");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TRACE:" + std::string(500, 'z') + " ");
    EXPECT_EQ(lines[2], "TRACE:" + std::string(200, 'z') + " ");
    // 101 is over the set level of 100: the call returns 0 but adds nothing, so head and tail must
    // still be the same node.
    EXPECT_EQ(TRACE_FSM(h, 101, 100, "%s", "above the level"), 0);
    EXPECT_EQ(holder_get_sco(h)->trace_head, holder_get_sco(h)->trace_tail) << "one line kept";
    vesk::test::end_sco(h);
}

// The mask is as long as the value up to three characters: pw becomes **, a one-letter cookie *
// and longer values ***. So the text never grows and can be masked in its own buffer.
TEST(MaskSecrets, CredentialsInDumpsAreMaskedAndTheRestIsKept)
{
    // The rows also fix where a value ends. An element runs to the end tag with the same prefix,
    // or to the end of a cut dump; a header runs to the line end and counts only at the start of a
    // line; a JSON string runs past an escaped quote, and a parameter stops at the next &.
    struct Case {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"WS-Security password",
         "<wsse:Password Type=\"...#PasswordText\">S3cret</wsse:Password>",
         "<wsse:Password Type=\"...#PasswordText\">***</wsse:Password>"},
        {"nonce and creation time", "<wsse:Nonce EncodingType=\"b64\">bm9uY2Vub25jZQ==</wsse:Nonce><wsu:Created>t</wsu:Created>",
         "<wsse:Nonce EncodingType=\"b64\">***</wsse:Nonce><wsu:Created>t</wsu:Created>"},
        {"binary security token", "<wsse:BinarySecurityToken ValueType=\"x\">MIIBxyz</wsse:BinarySecurityToken>",
         "<wsse:BinarySecurityToken ValueType=\"x\">***</wsse:BinarySecurityToken>"},
        {"a whole SAML assertion", "<saml2:Assertion ID=\"a\"><saml2:Issuer>i</saml2:Issuer></saml2:Assertion>after",
         "<saml2:Assertion ID=\"a\">***</saml2:Assertion>after"},
        {"signature value", "<ds:SignatureValue>c2ln</ds:SignatureValue>", "<ds:SignatureValue>***</ds:SignatureValue>"},
        {"no prefix, end tag with a blank", "<Password>pw</Password >", "<Password>**</Password >"},
        {"a '>' inside an attribute", "<Password a=\"x>y\">pw1234</Password>", "<Password a=\"x>y\">***</Password>"},
        {"a dump cut inside the value", "<wsse:Password>S3cr", "<wsse:Password>***"},
        {"a dump cut inside the start tag", "<wsse:Password Type=\"ab", "<wsse:Password Type=\"ab"},
        {"an empty element", "<wsse:Password/><x>keep</x>", "<wsse:Password/><x>keep</x>"},
        {"a longer name is no secret", "<PasswordHint>hint</PasswordHint>", "<PasswordHint>hint</PasswordHint>"},
        {"names are case-sensitive", "<password>plain</password>", "<password>plain</password>"},
        {"the end tag of another prefix does not end it", "<a:Nonce>n1</b:Nonce>n2</a:Nonce>", "<a:Nonce>***</a:Nonce>"},
        {"Basic credentials", "POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: h\r\n",
         "POST / HTTP/1.1\r\nAuthorization: ***\r\nHost: h\r\n"},
        {"header names are not case-sensitive", "x\ncookie: s=1234567\n", "x\ncookie: ***\n"},
        {"token headers", "X-Auth-Token: abcdef\r\nX-Api-Key: k123456\r\nAccept: */*\r\n",
         "X-Auth-Token: ***\r\nX-Api-Key: ***\r\nAccept: */*\r\n"},
        {"a short header value", "Cookie: a\r\n", "Cookie: *\r\n"},
        {"a header in the middle of a line", "text Authorization: Basic abc", "text Authorization: Basic abc"},
        {"headers and body of one dump",
         "POST /demo HTTP/1.1\r\nProxy-Authorization: Basic cHJveHk=\r\n\r\n<e><wsse:Password>pw</wsse:Password></e>",
         "POST /demo HTTP/1.1\r\nProxy-Authorization: ***\r\n\r\n<e><wsse:Password>**</wsse:Password></e>"},
        {"nothing secret", "<m:TOUPPER><inbuf>Password: no</inbuf></m:TOUPPER>",
         "<m:TOUPPER><inbuf>Password: no</inbuf></m:TOUPPER>"},
        {"a header named by a secret word", "X-Client-Secret: s3cr3t\r\n", "X-Client-Secret: ***\r\n"},
        {"JSON members", "{\"user\": \"alice\", \"Password\" : \"pw\\\"1234\", \"access_token\":\"eyJhbGci\"}",
         "{\"user\": \"alice\", \"Password\" : \"***\", \"access_token\":\"***\"}"},
        {"a JSON member that is no string", "{\"token_count\": 5}", "{\"token_count\": 5}"},
        {"a quoted attribute that names a word", "<x Type=\"#PasswordText\">v</x>", "<x Type=\"#PasswordText\">v</x>"},
        {"query parameters", "GET /svc?user=alice&password=pw1234&x=1 HTTP/1.1\r\n",
         "GET /svc?user=alice&password=***&x=1 HTTP/1.1\r\n"},
        {"a form body", "\r\napi_key=k1234567&user=alice", "\r\napi_key=***&user=alice"},
        {"a parameter without a secret name", "GET /svc?passage=open HTTP/1.1", "GET /svc?passage=open HTTP/1.1"},
    };
    for (const Case &c : cases) {
        std::string buf = c.in;
        // Masks in place and returns the new length; bytes beyond n are leftovers, so only the
        // first n are compared.
        size_t n = drosk_mask_secrets(buf.data(), buf.size());
        ASSERT_LE(n, c.in.size()) << c.what;
        EXPECT_EQ(buf.substr(0, n), c.out) << c.what;
        // Masked text must come out the same again. Stars follow the value's length, so ** stays
        // ** and does not grow to ***.
        std::string again = c.out;
        EXPECT_EQ(again.substr(0, drosk_mask_secrets(again.data(), again.size())), c.out)
            << c.what << ": masking twice changes nothing";
    }
}

TEST_F(Trace, ADumpIsMaskedBeforeItIsCutIntoPieces)
{
    drosk_trace_set_level(100);
    SCO_Holder *h = new_sco();
    // The password's start tag ends where the first piece of 500 ends.
    std::string text = std::string(490, 'a') + "<wsse:Password>S3cretS3cret</wsse:Password>" + std::string(20, 'b');
    // 490 letters and the first 10 of the tag's 15 characters fill the first piece of 500, so
    // masking piece by piece would meet no whole start tag and let the password through.
    ASSERT_EQ(TRACE_FSM(h, 10, 1000, "%s", text.c_str()), 0);
    auto lines = written("aaa");
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : log.lines())
        EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;
    EXPECT_EQ(std::string(holder_get_sco(h)->trace_head->text).find("S3cret"), std::string::npos)
        << "nor is it kept on the SCO";
    vesk::test::end_sco(h);
}

TEST_F(Trace, FunctionEntryAndExitOnlyAtTheTop)
{
    // 199 and 200 are the two sides of the limit: only at 200 does FSM_SCO_setup() log, with two
    // lines naming it, one on entry and one on exit.
    for (int level : {199, 200}) {
        UlogCapture local;
        drosk_trace_set_level(level);
        SCO_Holder *h = new_sco();
        ASSERT_EQ(FSM_SCO_setup(h), 0);
        bool top = level == 200;
        EXPECT_EQ(local.containing("DROSK_CAT:1604").size() > 0, top) << level;
        EXPECT_EQ(local.containing("FSM_SCO_setup").size(), top ? 2u : 0u) << level;
        vesk::test::end_sco(h);
    }
}

TEST(SslErrorLog, LineFormatAndFileMode)
{
    TempDir dir;
    std::string path = dir.path() + "/ssl.log";
    setenv("TM_DROSK_SSL_ERR_REDIRECT", path.c_str(), 1);
    // The counter is shared by the whole process, so the test compares with its value at the
    // start.
    long before = ssl_error_log_count();
    ssl_error_log(1234, "a", "b");
    ssl_error_log(1235, "c", "d");
    EXPECT_EQ(ssl_error_log_count(), before + 2);
    std::ifstream in(path);
    std::string l1, l2;
    ASSERT_TRUE(std::getline(in, l1));
    ASSERT_TRUE(std::getline(in, l2));
    // Six digits and a dot, then text with a !, a number, a free field and another number before
    // the id; the two string arguments end up as a: b. after ERROR.
    std::regex form(R"(^\d{6}\..+!.+\.\d+\..*\.\d+: DROSK_CAT:1234: ERROR: a: b\.$)");
    EXPECT_TRUE(std::regex_match(l1, form)) << l1;
    EXPECT_NE(l2.find("DROSK_CAT:1235: ERROR: c: d."), std::string::npos);
    // The mask 0007 used below covers the read, write and execute bits of others; owner and group
    // bits are left open.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "not open to others";

    // The directory does not exist, so the file cannot be opened; the error must still be counted.
    setenv("TM_DROSK_SSL_ERR_REDIRECT", (dir.path() + "/missing/dir/ssl.log").c_str(), 1);
    ssl_error_log(1, "x", "y");
    EXPECT_EQ(ssl_error_log_count(), before + 3) << "counted though not written";
    unsetenv("TM_DROSK_SSL_ERR_REDIRECT");
    ssl_error_log(1, "x", "y");
    EXPECT_EQ(ssl_error_log_count(), before + 4);
}

TEST(TimingReport, HeaderOnceThenOneLinePerCall)
{
    UlogCapture log;
    CoreEngine engine;
    ASSERT_TRUE(engine.ok());
    SCO_Holder *in = new_sco(SCO_DIR_INBOUND);
    SCO_Holder *out = new_sco(SCO_DIR_OUTBOUND);

    struct Case {
        const char *what;
        int on;
        bool armed;
        std::vector<std::string> starts;
    } cases[] = {
        {"off: nothing", 0, true, {}},
        {"on: header once, then the lines", 1, false,
         {" SERVICE    PID", " -------    ---", "@inbound", "@outbound"}},
        {"on, header already written", 1, false, {"@inbound", "@outbound"}},
    };
    cfg_operation op{};
    // The holder in must be reported under timing_names[1] and out under timing_names[0]; the two
    // names differ so that a swap shows.
    op.timing_names[0] = "outbound";
    op.timing_names[1] = "inbound";
    // Armed once for all rows: the first row, with the report off, must not use the header up, so
    // it appears in the second row and is absent from the third.
    timing_report_arm_header();
    for (const Case &c : cases) {
        srv_timing_report = c.on;
        testing::internal::CaptureStderr();
        timing_report(&op, in);
        timing_report(&op, out);
        // A null holder must add no line, so a row with the report on gets exactly one for each of
        // in and out besides the header.
        timing_report(&op, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        std::istringstream is(err);
        for (std::string l; std::getline(is, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), c.starts.size()) << c.what << "\n" << err;
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(lines[i].rfind(c.starts[i], 0), 0u) << c.what << ": " << lines[i];
    }
    // The switch is global; it is put back to 0 for the tests that follow.
    srv_timing_report = 0;
    vesk::test::end_sco(in);
    vesk::test::end_sco(out);
}

} // namespace
