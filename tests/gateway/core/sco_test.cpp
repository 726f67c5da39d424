// The SCO life cycle: creation, the engine context and its memory
// callbacks, the error record and its faults, the namespace tables, expiry.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "droskH.h"

#include "core_fixture.h"
#include "kestin.h"
#include "transport/http.h"
#include "transport/webserver.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::end_sco;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

// These counters are shared by the two callbacks, whichever module they are called for. SetUp sets
// them back to zero, so a test sees only the calls its own SCOs cause.
int g_made = 0, g_freed = 0;
void *make_data() { g_made++; return WS_malloc_any(16); }
void free_data(void *p) { g_freed++; WS_free(p); }

// Base fixture of the life cycle tests. h and sco name the SCO made last: a further make()
// overwrites both, so a test that makes several ends the earlier one first. TearDown ends whatever
// h still names.
class Life : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the log capture is in place
    // before the engine starts and outlives it.
    UlogCapture log;
    CoreEngine engine;
    SCO_Holder *h = nullptr;
    SCO *sco = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        g_made = g_freed = 0;
        // Three modules share one pair of callbacks, so one SCO accounts for three calls of
        // make_data and, at its end, three of free_data. The counts of 3 in the tests below rest
        // on this list.
        for (const char *m : {"HTTP", "MultiEnc", "Statistic"})
            ASSERT_EQ(module_register(m, make_data, free_data), 0);
    }
    void TearDown() override
    {
        // A test may have ended its SCO and left h set, as the loops below do. Asking the holder
        // first keeps the SCO from being ended twice.
        if (h && holder_in_use(h))
            end_sco(h);
    }
    // With setup false the SCO has its session and module properties but no engine context, so
    // sco->soap is still null. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    void make(int direction = SCO_DIR_INBOUND, bool setup = true)
    {
        h = new_sco(direction);
        ASSERT_NE(h, nullptr);
        sco = holder_get_sco(h);
        if (setup) {
            ASSERT_EQ(FSM_SCO_setup(h), 0);
        }
    }
    // N inbound requests under way at once, each holding its engine context.
    void open_many(int n, std::vector<SCO_Holder *> &many)
    {
        // None of the requests ends inside the loop, so no context can return to the pool and
        // serve a later one: n requests need n contexts at once. The caller ends them. Callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE because a failed ASSERT returns from this
        // function alone.
        for (int i = 0; i < n; i++) {
            SCO_Holder *one = new_sco(SCO_DIR_INBOUND);
            ASSERT_NE(one, nullptr);
            ASSERT_EQ(FSM_SCO_setup(one), 0);
            ASSERT_NE(holder_get_sco(one)->soap, nullptr);
            many.push_back(one);
        }
    }
};

TEST_F(Life, InitGivesAFreshSCOWithOnePropertyPerModule)
{
    make(SCO_DIR_INBOUND, false);
    EXPECT_EQ(sco->state, ST_Created);
    EXPECT_EQ(sco->resume, -1);
    EXPECT_EQ(sco->created_mark, 1);
    EXPECT_NE(sco->session, nullptr);
    EXPECT_EQ(sco->error, nullptr);
    EXPECT_EQ(sco->soap, nullptr);
    ASSERT_NE(sco->props, nullptr);
    EXPECT_EQ(sco->props->count, 3);
    EXPECT_EQ(g_made, 3);
    EXPECT_EQ(SCO_init(nullptr), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 153), 1);
}

TEST_F(Life, SetUpBuildsTheEngineContextOnce)
{
    make();
    ASSERT_NE(sco->soap, nullptr);
    EXPECT_EQ(sco->soap->state, SOAP_INIT);
    EXPECT_EQ(sco->soap->user, sco);
    EXPECT_EQ(sco->parse_word, -1);
    EXPECT_EQ(sco->soap->version, 1) << "the SOAP 1.1 namespace table is installed";
    EXPECT_STREQ(sco->soap->namespaces[0].ns, "http://schemas.xmlsoap.org/soap/envelope/");
    // This compares addresses. Rows of an SCO's table are rewritten per request, so inbound
    // requests must not share the static one.
    EXPECT_NE(sco->soap->namespaces, namespaces) << "a copy of its own";
    EXPECT_TRUE(sco->soap->omode & SOAP_IO_KEEPALIVE);
    EXPECT_TRUE(sco->soap->imode & SOAP_XML_DOM);
    struct soap *first = sco->soap;
    // Values a previous request on the same connection could leave. They differ from what the
    // second set-up must restore (0 and -1), so a set-up that skipped the reset would show.
    sco->proto_word = 5;
    sco->parse_word = 0;
    EXPECT_EQ(FSM_SCO_setup(h), 0) << "a kept-alive request";
    EXPECT_EQ(sco->soap, first) << "keeps its context";
    EXPECT_EQ(sco->proto_word, 0);
    EXPECT_EQ(sco->parse_word, -1);
}

TEST_F(Life, OutboundSCOsGetNoInboundNamespaceTable)
{
    // On a fresh context and on one an inbound request used before.
    for (const char *what : {"fresh", "reused"}) {
        SCOPED_TRACE(what);
        make(SCO_DIR_OUTBOUND);
        const struct Namespace *t = sco->soap->namespaces;
        ASSERT_NE(t, nullptr);
        // EXPECT_EQ on character pointers compares addresses, not text: each row must hold the
        // very strings of the static table, which a row rewritten for some request would not.
        for (int i = 0; i < DROSK_NAMESPACE_ROWS; i++) {
            EXPECT_EQ(t[i].id, namespaces[i].id) << "row " << i;
            EXPECT_EQ(t[i].ns, namespaces[i].ns) << "row " << i;
            EXPECT_EQ(t[i].in, namespaces[i].in) << "row " << i;
        }
        // Version 0 means no SOAP version has been chosen yet; an inbound set-up would have left 1
        // here.
        EXPECT_EQ(sco->soap->version, 0);
        end_sco(h);
        // This inbound request puts the SOAP 1.1 table on a context and hands it back, so the
        // second pass of the loop can meet a context that has been used that way.
        make(SCO_DIR_INBOUND);
        end_sco(h);
    }
}

TEST_F(Life, AHolderGivenUpAfterAFailureClosesItsConnectionAndPassesNoneOn)
{
    // sv[0] becomes the SCO's connection, while sv[1] stays with the test as the peer that
    // observes whether the connection was closed.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Connection *c = conn_new_base();
    ASSERT_NE(c, nullptr);
    c->socket = sv[0];
    make(SCO_DIR_OUTBOUND, false);
    sco->conn = c;
    // SCO_fail_and_release is entered with the holder locked, so the test takes the lock itself,
    // as there is no worker here to do it.
    holder_lock(h);
    SCO_fail_and_release(h);
    EXPECT_FALSE(holder_in_use(h));
    EXPECT_EQ(sco->conn, nullptr) << "the free holder still points at the connection";
    char byte;
    // Nothing was ever written to the pair, so a result of 0 can only be end of stream, which the
    // peer sees once sv[0] is closed.
    EXPECT_EQ(recv(sv[1], &byte, 1, 0), 0) << "the connection was left open";
    close(sv[1]);
    // The holder has already been given up, so TearDown must not look at it again.
    h = nullptr;
}

TEST_F(Life, SetUpWithoutSessionFails)
{
    make(SCO_DIR_INBOUND, false);
    // The session is only set aside. It goes back at the end of the test so that ending the SCO
    // releases it in the normal way.
    ws_msession *s = sco->session;
    sco->session = nullptr;
    EXPECT_EQ(FSM_SCO_setup(h), -1);
    EXPECT_EQ(log.count("DROSK_CAT", 174), 1);
    EXPECT_EQ(log.count("DROSK_CAT", 186), 1);
    sco->session = s;
}

TEST_F(Life, CleanupReleasesEngineMemoryAndModuleData)
{
    make();
    // Give the engine memory of its own to release: strings, a fault, a DOM.
    soap_strdup(sco->soap, "engine-owned text");
    SCO_set_error(sco, SOAPError, 5, "broken", "<detail/>");
    // The element is allocated by the engine and belongs to the context, so the test never deletes
    // it; cleaning up the SCO has to.
    soap_dom_element *dom = soap_new_xsd__anyType(sco->soap);
    ASSERT_NE(dom, nullptr);
    soap_default_xsd__anyType(sco->soap, dom);
    dom->set("urn:x", "e");
    SCO_cleanup(sco);
    EXPECT_EQ(sco->soap, nullptr);
    EXPECT_EQ(sco->session, nullptr);
    EXPECT_EQ(sco->props, nullptr);
    EXPECT_EQ(g_freed, 3) << "every module's data once";
    // The first call left soap, session and props null, and the second must take that as nothing
    // to do. Freeing module data again would raise the count to 6.
    SCO_cleanup(sco); // again: nothing left to release
    EXPECT_EQ(g_freed, 3);
    // Leaks of engine memory would be reported by the leak checker at exit.
}

// What one request leaves on its engine context must not reach the next
// request that gets the same context from the pool: credentials, the
// header and fault, the SOAP version, the modes a request switched on or
// off, the addresses.
TEST_F(Life, AnEngineServesTheNextRequestAsIfFresh)
{
    make();
    struct soap *first = sco->soap;
    // Taken straight after set-up, before the test changes anything, so it is what the next
    // request must find. prolog and encodingStyle are kept as pointers and compared by address
    // later.
    const struct {
        soap_mode imode, omode, mode;
        int keep_alive;
        const char *prolog, *encodingStyle;
        unsigned maxlevel;
    } fresh = {first->imode, first->omode, first->mode, first->keep_alive, first->prolog, first->encodingStyle,
               first->maxlevel};
    // Everything a request may set on the way.
    ASSERT_EQ(drosk_set_namespace(h, 2), 0);
    // soap_strdup allocates from the context's own memory, which is released with the request.
    // Pointers left in these fields would therefore dangle for the next one, which is why they are
    // expected to be null and not merely different.
    first->userid = soap_strdup(first, "alice");
    first->passwd = soap_strdup(first, "secret");
    first->authrealm = soap_strdup(first, "realm");
    first->action = soap_strdup(first, "urn:act");
    first->header = soap_new_SOAP_ENV__Header(first);
    SCO_set_error(sco, SOAPError, 110, "refused", nullptr);
    // Flags are switched on here and one is switched off below, so restoring the modes takes a
    // full assignment: only clearing extra flags would lose SOAP_IO_KEEPALIVE, and only adding
    // defaults would keep the MIME and DIME ones.
    first->imode |= SOAP_ENC_MIME | SOAP_ENC_DIME;
    first->mode |= SOAP_ENC_MIME | SOAP_XML_DOM;
    first->omode &= ~SOAP_IO_KEEPALIVE;
    first->mime.boundary = soap_strdup(first, "b1");
    first->keep_alive = 0;
    first->prolog = nullptr;
    first->encodingStyle = nullptr;
    first->dom = soap_new_xsd__anyType(first);
    first->length = 42;
    // endpoint and path are arrays inside the context, not pointers, so no release of memory
    // empties them; they need a reset of their own.
    snprintf(first->endpoint, sizeof first->endpoint, "http://h/p");
    snprintf(first->path, sizeof first->path, "/p");
    end_sco(h);
    h = nullptr;
    EXPECT_GE(SCO_engine_pool_idle(), 1) << "the context went back to the pool";

    make();
    // Fatal on purpose: the checks below say something about reuse only if this is the same
    // context.
    ASSERT_EQ(sco->soap, first) << "the next request gets the same context";
    struct soap *s = sco->soap;
    // The engine's callbacks find their SCO through user, so a pointer to the previous SCO would
    // send one request's data to another.
    EXPECT_EQ(s->user, sco);
    EXPECT_EQ(s->userid, nullptr);
    EXPECT_EQ(s->passwd, nullptr);
    EXPECT_EQ(s->authrealm, nullptr);
    EXPECT_EQ(s->action, nullptr);
    EXPECT_EQ(s->header, nullptr);
    EXPECT_EQ(s->fault, nullptr);
    EXPECT_EQ(s->error, SOAP_OK);
    EXPECT_EQ(s->version, 1) << "the SOAP 1.1 table again";
    EXPECT_STREQ(s->namespaces[0].ns, "http://schemas.xmlsoap.org/soap/envelope/");
    EXPECT_EQ(s->imode, fresh.imode);
    EXPECT_EQ(s->omode, fresh.omode);
    EXPECT_EQ(s->mode, fresh.mode);
    EXPECT_EQ(s->mime.boundary, nullptr);
    EXPECT_EQ(s->keep_alive, fresh.keep_alive);
    EXPECT_EQ(s->prolog, fresh.prolog);
    EXPECT_EQ(s->encodingStyle, fresh.encodingStyle);
    EXPECT_EQ(s->dom, nullptr);
    EXPECT_EQ(s->length, 0u);
    EXPECT_STREQ(s->endpoint, "");
    EXPECT_STREQ(s->path, "");
    EXPECT_EQ(s->maxlevel, fresh.maxlevel);
}

// A context goes back to the pool with what its request left besides its
// data (attributes, namespaces, the look-aside buffer); its next request
// must not carry any of it into what it writes, nor keep a long buffer.
TEST_F(Life, AReusedContextWritesNothingItsLastRequestLeft)
{
    for (int direction : {SCO_DIR_INBOUND, SCO_DIR_OUTBOUND}) {
        SCOPED_TRACE(direction == SCO_DIR_INBOUND ? "inbound" : "outbound");
        make(direction);
        struct soap *first = sco->soap;
        // The attribute is set but no element is written, so it stays pending on the context. The
        // engine writes pending attributes with the next start tag, which would be the next
        // request's.
        ASSERT_EQ(soap_set_attr(first, "stray", "left", 1), SOAP_OK);
        // Pushed without a matching pop, so the binding is still on nlist when the request ends.
        ASSERT_NE(soap_push_namespace(first, "old", "urn:old"), nullptr);
        end_sco(h);
        h = nullptr;

        make(direction);
        ASSERT_EQ(sco->soap, first) << "the next request gets the same context";
        struct soap *s = sco->soap;
        EXPECT_EQ(s->nlist, nullptr) << "no namespace of the last request is in scope";
        // While this flag is set, SCO_soap_send stores nothing, and the search for the stray
        // attribute would have no text to look at.
        s->mode &= ~SOAP_XML_DOM;
        // Each call returns 0 for success and the chain stops at the first failure, so the whole
        // expression equals SOAP_OK only if every step worked.
        ASSERT_EQ(soap_begin_send(s) || soap_element_begin_out(s, "e", 0, nullptr) ||
                      soap_element_end_out(s, "e") || soap_end_send(s),
                  SOAP_OK);
        // http_out is null until something has been stored, and a std::string must not be built
        // from a null pointer.
        const std::string out(sco->http_out ? sco->http_out : "", sco->out_len);
        EXPECT_EQ(out.find("stray"), std::string::npos) << out;
        end_sco(h);
        h = nullptr;
    }

    make();
    struct soap *s = sco->soap;
    // The engine manages this buffer with malloc and free, so the replacement is made the same way
    // and the engine can release it later.
    free(s->labbuf);
    s->lablen = 1 << 20; // as after a request that read a text of a megabyte
    s->labbuf = static_cast<char *>(malloc(s->lablen));
    ASSERT_NE(s->labbuf, nullptr);
    end_sco(h);
    h = nullptr;
    make();
    // The buffer planted above has 1048576 bytes. The test holds whether the context had its
    // buffer cut down or another context was handed out.
    EXPECT_LT(sco->soap->lablen, 65536u) << "the long look-aside buffer went with its request";
}

TEST_F(Life, ContextsBeyondThePoolsShareAreGivenBack)
{
    std::vector<SCO_Holder *> many;
    // All hundred run at once, so a hundred contexts exist. After the requests have ended, between
    // 1 and 99 may be idle; the others must have been freed.
    ASSERT_NO_FATAL_FAILURE(open_many(100, many));
    for (SCO_Holder *one : many)
        end_sco(one);
    EXPECT_GT(SCO_engine_pool_idle(), 0);
    EXPECT_LT(SCO_engine_pool_idle(), 100) << "not every context is kept";
    SCO_engine_pool_release();
    EXPECT_EQ(SCO_engine_pool_idle(), 0);
}

// A trim after a burst hands back the contexts its requests left in the
// pool; one while much of the burst still runs keeps them for it, and the
// first trim after the rest has ended hands them back.
TEST_F(Life, ATrimAfterABurstKeepsOnlyAFewContexts)
{
    // burst is the number of requests at once, still_running how many of them are alive at the
    // first trim. With 200 and 150, fifty have ended by then; with 200 and 60, a hundred and
    // forty. pool_shrinks tells whether that first trim may drop contexts.
    struct Case {
        const char *what;
        int burst, still_running;
        bool pool_shrinks;
    } cases[] = {
        {"the burst has ended", 200, 0, true},
        {"most of the burst still runs", 200, 150, false},
        {"the burst drains", 200, 60, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The release empties the pool and the trim closes the interval, so the peak of an earlier
        // case does not count as load in this one.
        SCO_engine_pool_release();
        SCO_engine_pool_trim(); // what an earlier case left goes
        std::vector<SCO_Holder *> many;
        ASSERT_NO_FATAL_FAILURE(open_many(c.burst, many));
        // Ends the tail of the list; the first still_running entries stay alive until after the
        // first trim.
        for (int i = c.still_running; i < c.burst; i++)
            end_sco(many[(size_t)i]);
        const int kept = SCO_engine_pool_idle();
        ASSERT_GT(kept, 8) << "the pool keeps contexts for the requests that run at once";
        SCO_engine_pool_trim();
        if (c.pool_shrinks)
            EXPECT_LT(SCO_engine_pool_idle(), kept);
        else
            EXPECT_EQ(SCO_engine_pool_idle(), kept);
        for (int i = 0; i < c.still_running; i++)
            end_sco(many[(size_t)i]);
        // The requests just ended have put contexts back, and with none running the next trim has
        // no reason to keep them. The case without running requests was already settled by the
        // first trim.
        if (c.still_running > 0) {
            const int after = SCO_engine_pool_idle();
            SCO_engine_pool_trim();
            EXPECT_LT(SCO_engine_pool_idle(), after) << "once the burst is over";
        }
    }
    SCO_engine_pool_release();
}

// Each trim below closes one trim interval.  A burst of any size that has
// ended leaves only a few contexts once an interval has passed without
// more than a few requests at once; a load that comes back in every
// interval keeps the contexts it needs, though none runs at the trim.
TEST_F(Life, AQuietTrimIntervalLeavesOnlyAFewContextsOfABurstOfAnySize)
{
    // intervals is the number of trims after the first burst. comes_back repeats the burst between
    // those trims.
    struct Case {
        const char *what;
        int burst, intervals;
        bool comes_back;
    } cases[] = {
        {"a burst of a few dozen has ended", 40, 2, false},
        {"a burst of about the pool's share has ended", 100, 2, false},
        {"a burst of a few hundred has ended", 200, 2, false},
        {"sixteen requests at once in every interval", 16, 4, true},
    };
    // Opens all n before ending any, so that they count as n requests at once. Ending each one
    // straight away would let a single context serve them all.
    auto run_burst = [this](int n) {
        std::vector<SCO_Holder *> many;
        open_many(n, many);
        for (SCO_Holder *one : many)
            end_sco(one);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SCO_engine_pool_release();
        SCO_engine_pool_trim();
        // The first trim closes the interval in which the last case may still have had load, the
        // second one a quiet interval, so this case starts with no load remembered.
        SCO_engine_pool_trim(); // an earlier case's intervals are over
        ASSERT_NO_FATAL_FAILURE(run_burst(c.burst));
        const int kept = SCO_engine_pool_idle();
        ASSERT_GT(kept, 8);
        // For a burst that ended, the first trim closes the interval that held it and the second a
        // quiet one, after which at most 8 may remain. For the sixteen that come back, bursts
        // follow trims one to three but not the fourth, so the check reads the pool right after a
        // trim and still wants 16.
        for (int i = 0; i < c.intervals; i++) {
            SCO_engine_pool_trim();
            if (c.comes_back && i + 1 < c.intervals)
                run_burst(c.burst);
        }
        if (c.comes_back)
            EXPECT_GE(SCO_engine_pool_idle(), c.burst) << "the load needs them in the next interval";
        else
            EXPECT_LE(SCO_engine_pool_idle(), 8);
    }
    SCO_engine_pool_release();
}

TEST_F(Life, FaultsOfTheErrorRecord)
{
    // Kind and code together choose the fault code: SOAPError gives Client for 110 but Server for
    // 5, so neither can be judged alone.
    struct Case {
        int kind, code;
        const char *faultcode;
    } cases[] = {
        {SOAPError, 110, "SOAP-ENV:Client"}, {SOAPError, 5, "SOAP-ENV:Server"},
        {VarnexError, 1002, "SOAP-ENV:Client"}, {NetError, 2001, "SOAP-ENV:Server"},
        {InnerError, 1004, "SOAP-ENV:Client"}, {InnerError, 1001, "SOAP-ENV:Client"},
        {FatalError, 3000, "SOAP-ENV:Server"}, {HTTPError, 500, "SOAP-ENV:Server"},
    };
    // Every case needs an SCO of its own, because an SCO keeps its first error and would ignore
    // the next case's.
    for (const Case &c : cases) {
        make();
        SCO_set_error(sco, c.kind, c.code, "the message", "a & b < c");
        ASSERT_NE(sco->error, nullptr);
        EXPECT_EQ(sco->error->kind, c.kind);
        EXPECT_EQ(sco->error->code, c.code);
        EXPECT_STREQ(sco->error->message, "the message");
        EXPECT_STREQ(sco->error->detail, "a & b < c") << "the record keeps the text";
        // The record alone does not make a reply; the fault must also be on the engine context,
        // which is what the fault reply is written from.
        EXPECT_EQ(sco->soap->error, SOAP_FAULT);
        EXPECT_STREQ(*soap_faultcode(sco->soap), c.faultcode) << SCO_error_kind_name(c.kind) << " " << c.code;
        EXPECT_STREQ(*soap_faultstring(sco->soap), "the message");
        EXPECT_STREQ(soap_fault_detail(sco->soap), "a &amp; b &lt; c") << "escaped for the XML fault";
        end_sco(h);
    }
}

TEST_F(Life, TheFirstErrorWins)
{
    make();
    SCO_set_error(sco, SOAPError, 110, "first", nullptr);
    // Differs from the first call in kind, code, message and detail, so a mix of the two would
    // show. The detail stays empty because the first call passed none; "more" must not fill the
    // gap.
    SCO_set_error(sco, NetError, 2001, "second", "more");
    EXPECT_EQ(sco->error->kind, SOAPError);
    EXPECT_STREQ(sco->error->message, "first");
    EXPECT_STREQ(sco->error->detail, "");
    EXPECT_STREQ(*soap_faultcode(sco->soap), "SOAP-ENV:Client");
    EXPECT_STREQ(*soap_faultstring(sco->soap), "first");
}

TEST_F(Life, AnEngineFaultStandsForOtherKinds)
{
    make();
    // The engine raises its own fault before any error is recorded. NetError 2001 alone gives
    // Server, as the table of cases above shows, so Client below proves that the engine's fault
    // was kept while the record took the NetError.
    soap_sender_fault(sco->soap, "engine's own", nullptr);
    SCO_set_error(sco, NetError, 2001, "network", nullptr);
    EXPECT_EQ(sco->error->kind, NetError);
    EXPECT_STREQ(*soap_faultstring(sco->soap), "engine's own");
    EXPECT_STREQ(*soap_faultcode(sco->soap), "SOAP-ENV:Client");
}

TEST_F(Life, NoRecordWithoutSessionOrSCO)
{
    make(SCO_DIR_INBOUND, false);
    // There is nothing to check afterwards; the call only has to return.
    SCO_set_error(nullptr, SOAPError, 1, "x", nullptr);
    ws_msession *s = sco->session;
    sco->session = nullptr;
    SCO_set_error(sco, SOAPError, 1, "x", nullptr);
    EXPECT_EQ(sco->error, nullptr);
    sco->session = s;
    // Code 0 and a null message are accepted, and the record holds an empty string, so readers of
    // message need no null check.
    SCO_set_error(sco, InnerError, 0, nullptr, nullptr);
    ASSERT_NE(sco->error, nullptr) << "without an engine context the record is still kept";
    EXPECT_EQ(sco->error->code, 0);
    EXPECT_STREQ(sco->error->message, "");
}

TEST(ErrorKinds, Names)
{
    // 0 to 5 are the known kinds; 6 and -1 lie just outside at either end and must not index past
    // the names.
    struct Case {
        int kind;
        const char *name;
    } cases[] = {{0, "InnerError"}, {1, "SOAPError"}, {2, "HTTPError"}, {3, "VarnexError"},
                 {4, "NetError"},   {5, "FatalError"}, {6, "Unknown Error"}, {-1, "Unknown Error"}};
    for (const Case &c : cases)
        EXPECT_STREQ(SCO_error_kind_name(c.kind), c.name);
}

TEST_F(Life, OutputGrowsAndStaysTerminated)
{
    make();
    // Exactly 65536 bytes: a buffer of that size would hold the text but not the terminator, so
    // the capacity has to go to 131072, with the zero at index 65536.
    std::string block(65536, 'a');
    ASSERT_EQ(SCO_soap_send(sco->soap, block.data(), block.size()), SOAP_OK);
    EXPECT_EQ(sco->out_cap, 131072u) << "length plus n must stay below the capacity";
    EXPECT_EQ(sco->out_len, 65536u);
    EXPECT_EQ(sco->http_out[65536], '\0');
    // 65536 + 3 is 65539, well below 131072, so this append must not grow the buffer.
    ASSERT_EQ(SCO_soap_send(sco->soap, "xyz", 3), SOAP_OK);
    // Reads from two bytes before the seam: the last two letters of the block, then the new text,
    // ending at the terminator.
    EXPECT_EQ(std::string(sco->http_out + 65534), "aaxyz");
    EXPECT_EQ(sco->out_cap, 131072u);
}

TEST_F(Life, NothingIsStoredWhileTheEngineBuildsADom)
{
    make();
    sco->soap->mode |= SOAP_XML_DOM;
    // The call reports success although it drops the bytes; an error here would make the engine
    // give up while it builds the DOM.
    EXPECT_EQ(SCO_soap_send(sco->soap, "<x/>", 4), SOAP_OK);
    EXPECT_EQ(sco->http_out, nullptr);
    EXPECT_EQ(sco->out_len, 0u);
}

TEST_F(Life, OutputPastTheLimitFailsTheRequest)
{
    make();
    SCO_set_output_limit(1000);
    // One part fits the limit of 1000, two make 1200 and do not. The second is refused whole: no
    // 400 bytes of it are stored.
    std::string part(600, 'p');
    ASSERT_EQ(SCO_soap_send(sco->soap, part.data(), part.size()), SOAP_OK);
    EXPECT_EQ(SCO_soap_send(sco->soap, part.data(), part.size()), SOAP_EOM);
    EXPECT_EQ(sco->out_len, 600u) << "what was written stays";
    EXPECT_LE(sco->out_cap, 1000u);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, FatalError);
    EXPECT_EQ(sco->error->code, 3000);
    EXPECT_EQ(log.count("DROSK_CAT", 182), 1);
    // With 600 bytes stored, 600 + (size_t)-1 wraps round to 599, which looks like it fits. The
    // limit therefore cannot be tested on the plain sum.
    EXPECT_EQ(SCO_soap_send(sco->soap, "x", (size_t)-1), SOAP_EOM) << "a size that would wrap";
}

// Appends a piece of DATA (from OFFSET, LEN bytes) to the SCO's input chain.
void add_piece(SCO *sco, const std::string &data, int offset, int len, bool owns = true)
{
    // Chunk and text are separate allocations made with WS_malloc_any, so that freeing the chain
    // can release both. The text is copied, so DATA may be a temporary.
    auto *c = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
    c->data = static_cast<char *>(WS_malloc_any(data.size() + 1));
    memcpy(c->data, data.c_str(), data.size() + 1);
    // offset and length mark the part of the text that counts: "##Hello, " with 2 and 7 yields
    // "Hello, ". Bytes outside that window must never be read.
    c->offset = offset;
    c->length = len;
    c->owns = owns ? 1 : 0;
    // A piece that does not own its data carries a null pointer, so it is usable only with a
    // length of 0.
    if (!owns) {
        WS_free(c->data);
        c->data = nullptr;
    }
    append_to_list(&sco->in_head, &sco->in_tail, c);
    // Counts the bytes in the window, not the size of the allocation.
    sco->in_total += (size_t)len;
}

TEST_F(Life, InputIsReadFromTheChunkChainInOrder)
{
    make();
    add_piece(sco, "##Hello, ", 2, 7);
    add_piece(sco, "", 0, 0, false); // a piece may be empty
    add_piece(sco, "wor", 0, 3);
    add_piece(sco, "--ld!", 2, 3);
    char buf[64];
    std::string got;
    // The loop stops at the first 0, so the reader must step over the empty second piece;
    // returning 0 for it would cut the text after "Hello, ". The windows add up to 7 + 0 + 3 + 3 =
    // 13 characters.
    size_t n;
    while ((n = SCO_soap_recv(sco->soap, buf, 4)) > 0)
        got.append(buf, n);
    EXPECT_EQ(got, "Hello, world!");
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 4), 0u);
    SCO_free_input_chain(sco);
    EXPECT_EQ(sco->in_head, nullptr);
    EXPECT_EQ(sco->in_total, 0u);
    // Freeing the chain must also forget the read position, or this call would follow a pointer
    // into a freed chunk.
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 4), 0u);
}

TEST_F(Life, AReadLargerThanWhatIsLeftGetsTheRest)
{
    make();
    add_piece(sco, "0123456789", 0, 10);
    char buf[64];
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 6), 6u);
    // Only 4 of the 10 bytes are left after the first read. A short count is normal; only 0 means
    // the end.
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 60), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 60), 0u);
}

TEST_F(Life, AnEngineSerialisationLandsInTheOutputByteForByte)
{
    make();
    // Both contexts run through this one function, so any difference in the bytes comes from the
    // way they are output. The result is false, equal to SOAP_OK, only if no step failed.
    auto serialise = [](struct soap *s) {
        s->header = soap_new_SOAP_ENV__Header(s);
        s->header->tx__tpurcode = soap_strdup(s, "42");
        return soap_begin_send(s) || soap_envelope_begin_out(s) || soap_putheader(s) ||
               soap_body_begin_out(s) || soap_body_end_out(s) || soap_envelope_end_out(s) ||
               soap_end_send(s);
    };
    ASSERT_EQ(serialise(sco->soap), SOAP_OK);
    std::string ours(sco->http_out, sco->out_len);

    // The same message through the engine's own stream output.
    struct soap ref;
    soap_init2(&ref, SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
    soap_begin(&ref);
    // Borrows the SCO's table so that both write the same prefixes and URIs. The SCO must stay
    // alive until ref is done with it.
    soap_set_namespaces(&ref, sco->soap->namespaces);
    std::ostringstream os;
    // With a stream set, the engine's default send writes there and SCO_soap_send is not involved.
    ref.os = &os;
    ASSERT_EQ(serialise(&ref), SOAP_OK);
    // The engine's required order: destroy the C++ objects, then free the remaining data, then
    // finish the context itself.
    soap_destroy(&ref);
    soap_end(&ref);
    soap_done(&ref);
    EXPECT_EQ(ours, os.str());
    EXPECT_NE(ours.find("<tx:tpurcode>42</tx:tpurcode>"), std::string::npos) << ours;
}

TEST_F(Life, TheEngineParsesWhatTheChainHolds)
{
    make();
    std::string msg = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:tx=\"urn:vesk:tx\"><SOAP-ENV:Header><tx:tpurcode>7</tx:tpurcode>"
                      "</SOAP-ENV:Header><SOAP-ENV:Body/></SOAP-ENV:Envelope>";
    add_piece(sco, msg.substr(0, 50), 0, 50);
    add_piece(sco, msg.substr(50), 0, (int)msg.size() - 50);
    struct soap *s = sco->soap;
    // The parser calls must follow the order of the message: start of reception, envelope, header.
    // The header field is filled only by the last of them.
    ASSERT_EQ(soap_begin_recv(s), SOAP_OK);
    ASSERT_EQ(soap_envelope_begin_in(s), SOAP_OK);
    ASSERT_EQ(soap_recv_header(s), SOAP_OK);
    ASSERT_NE(s->header, nullptr);
    EXPECT_STREQ(s->header->tx__tpurcode, "7");
}

TEST_F(Life, SCOsExpireAfterTheNetworkTimeOut)
{
    make(SCO_DIR_INBOUND, false);
    // The time-out is a global, so it is saved here and put back at the end for the tests that
    // follow.
    int16_t saved = net_timeout_seconds;
    net_timeout_seconds = 10;
    ws_time now;
    cached_clock(&now);
    // 0 means still valid and -1 expired. With a time-out of 10 seconds, ages 9 and 11 stand on
    // either side of the limit.
    struct Case {
        int64_t age_seconds;
        int expired;
    } cases[] = {{0, 0}, {9, 0}, {11, -1}, {3600, -1}};
    for (const Case &c : cases) {
        sco->created_sec = now.sec - c.age_seconds;
        sco->created_ms = now.ms;
        EXPECT_EQ(SCO_is_expired(sco), c.expired) << c.age_seconds;
    }
    // A missing SCO counts as expired, so a caller will not go on with it.
    EXPECT_EQ(SCO_is_expired(nullptr), -1);
    net_timeout_seconds = saved;
}

TEST_F(Life, ARequestPastTheNetworkTimeOutGivesTheEngineNoMoreInput)
{
    make();
    add_piece(sco, "0123456789", 0, 10);
    char buf[64];
    ASSERT_EQ(SCO_soap_recv(sco->soap, buf, 4), 4u);
    ws_time now;
    cached_clock(&now);
    // One second past the limit. Six bytes are still in the chain, so the 0 below comes from the
    // time-out and not from the end of the input.
    sco->created_sec = now.sec - (int64_t)net_timeout_seconds - 1;
    EXPECT_EQ(SCO_soap_recv(sco->soap, buf, 60), 0u) << "the parse would outlive the time-out";
}

// The same fixture under a suite name of its own, for the tests of the namespace tables.
class Namespaces : public Life {};

TEST_F(Namespaces, SoapVersionTwoSwapsEnvelopeAndEncoding)
{
    make();
    ASSERT_EQ(drosk_set_namespace(h, 2), 0);
    EXPECT_STREQ(sco->soap->namespaces[0].ns, "http://www.w3.org/2003/05/soap-envelope");
    EXPECT_STREQ(sco->soap->namespaces[1].ns, "http://www.w3.org/2003/05/soap-encoding");
    EXPECT_EQ(sco->soap->version, 2);
    EXPECT_STREQ(namespaces[0].ns, "http://schemas.xmlsoap.org/soap/envelope/") << "the static table is untouched";
}

TEST_F(Namespaces, TheTypedefNamespaceOfARequest)
{
    // uri is what the SCO writes and pattern is what it accepts. The second name comes first in
    // the URI: "O" and "S" give "S.O". Without the variable the prefix is "urn".
    struct Case {
        const char *what;
        const char *env; // TM_URN_NAMESPACE, null: unset
        const char *name1, *name2;
        const char *uri, *pattern;
    } cases[] = {
        {"names with the variable", "abc", "O", "S", "abc:S.O_typedef.vesk11", "abc:*.*_typedef.vesk11"},
        {"names without it", nullptr, "O", "S", "urn:S.O_typedef.vesk11", "urn:*.*_typedef.vesk11"},
        {"no names, nothing received", nullptr, nullptr, nullptr, "urn:pack.default_typedef.vesk11",
         "urn:*.*_typedef.vesk11"},
    };
    for (const Case &c : cases) {
        if (c.env)
            setenv("TM_URN_NAMESPACE", c.env, 1);
        else
            unsetenv("TM_URN_NAMESPACE");
        // Changing the environment is not enough; the reload makes the new value take effect
        // before the SCO is made.
        drosk_reload_urn_namespace();
        make();
        drosk_setup_soap_namespace(sco->soap, c.name1, c.name2);
        const struct Namespace *t = sco->soap->namespaces;
        int row = 0;
        // The row is found by its prefix. A null id marks the end of the table and stops the
        // search if the prefix is absent.
        while (t[row].id && strcmp(t[row].id, DROSK_TYPEDEF_PREFIX) != 0)
            row++;
        ASSERT_NE(t[row].id, nullptr);
        EXPECT_STREQ(t[row].ns, c.uri) << c.what;
        EXPECT_STREQ(t[row].in, c.pattern) << c.what;
        ASSERT_NE(sco->soap->local_namespaces, nullptr);
        // The engine works from its own copy of the table once it has one, so changing namespaces
        // alone would leave the old URI in use.
        EXPECT_STREQ(sco->soap->local_namespaces[row].ns, c.uri) << c.what << ": the engine's working copy";
        end_sco(h);
    }
    // Returns to the unset state and reloads it, so that later tests see the "urn" prefix again.
    unsetenv("TM_URN_NAMESPACE");
    drosk_reload_urn_namespace();
}

TEST_F(Namespaces, TheReceivedTypedefNamespaceIsKept)
{
    make();
    std::string msg = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:v=\"urn:Svc.Op_typedef.vesk11\"><SOAP-ENV:Body><v:Op/></SOAP-ENV:Body>"
                      "</SOAP-ENV:Envelope>";
    add_piece(sco, msg, 0, (int)msg.size());
    struct soap *s = sco->soap;
    ASSERT_EQ(soap_begin_recv(s), SOAP_OK);
    ASSERT_EQ(soap_envelope_begin_in(s), SOAP_OK);
    ASSERT_EQ(soap_recv_header(s), SOAP_OK);
    ASSERT_EQ(soap_body_begin_in(s), SOAP_OK);
    // The message uses the prefix v, but the engine matches by URI: "urn:Svc.Op_typedef.vesk11"
    // fits the row's pattern "urn:*.*_typedef.vesk11", so the element counts as varnex:Op.
    ASSERT_EQ(soap_element_begin_in(s, "varnex:Op", 0, nullptr), SOAP_OK) << "the pattern accepts it";
    // Without names the received URI takes precedence over the default one, so the reply answers
    // in the namespace the client used.
    drosk_setup_soap_namespace(s, nullptr, nullptr);
    int row = 0;
    while (strcmp(s->namespaces[row].id, DROSK_TYPEDEF_PREFIX) != 0)
        row++;
    EXPECT_STREQ(s->namespaces[row].ns, "urn:Svc.Op_typedef.vesk11");
}

TEST_F(Namespaces, WSAddressingVersionOfTheRequestsService)
{
    cfg_endpoint callback{};
    cfg_binding with_callbacks{}, without{};
    with_callbacks.wsa_endpoints = &callback;
    // expected is wsa_version only if WS-Addressing is in use and the operation has a binding with
    // a callback endpoint; if any of these is missing it is 0.
    struct Case {
        const char *what;
        int wsa_use, wsa_version;
        const cfg_binding *binding;
        int expected;
    } cases[] = {
        {"2005/08 in use with a callback endpoint", 1, 2, &with_callbacks, 2},
        {"2004/08 in use", 1, 1, &with_callbacks, 1},
        {"not in use", 0, 2, &with_callbacks, 0},
        {"no WS-Addressing endpoint in the binding", 1, 2, &without, 0},
        {"no binding", 1, 2, nullptr, 0},
    };
    make();
    EXPECT_EQ(isWSARequest(sco), 0) << "no service definition";
    EXPECT_EQ(isWSARequest(nullptr), 0);
    for (const Case &c : cases) {
        cfg_operation op{};
        op.wsa_use = c.wsa_use;
        op.wsa_version = c.wsa_version;
        op.binding = c.binding;
        sco->service_def = &op;
        EXPECT_EQ(isWSARequest(sco), c.expected) << c.what;
        ASSERT_EQ(drosk_set_namespace(h, 1), 0);
        // Row 5 holds the addressing namespace. The 2005/08 URI appears only for version 2; both 1
        // and 0 leave the 2004/08 one.
        EXPECT_STREQ(sco->soap->namespaces[5].ns, c.expected == 2 ? "http://www.w3.org/2005/08/addressing"
                                                                  : "http://schemas.xmlsoap.org/ws/2004/08/addressing")
            << c.what;
        // op lives only for this pass of the loop, so the SCO must not keep pointing at it.
        sco->service_def = nullptr;
    }
}

TEST_F(Namespaces, WithoutNamesTheDefinitionNamesTheTypedef)
{
    make();
    cfg_operation op{};
    op.name = "Op";
    op.definition = "Def";
    sco->service_def = &op;
    // Both names are null and nothing was received, so the operation's definition is used: "Def"
    // follows "pack.", and the operation's own name "Op" does not appear.
    drosk_setup_soap_namespace(sco->soap, nullptr, nullptr);
    EXPECT_STREQ(sco->soap->namespaces[6].ns, "urn:pack.Def_typedef.vesk11");
    sco->service_def = nullptr;
}

TEST_F(Namespaces, TheNextRequestOnAContextStartsFromTheDefaultTable)
{
    const std::string msg = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                            "xmlns:v=\"urn:Svc.Op_typedef.vesk11\"><SOAP-ENV:Body><v:Op/></SOAP-ENV:Body>"
                            "</SOAP-ENV:Envelope>";
    int row = 0;
    while (strcmp(namespaces[row].id, DROSK_TYPEDEF_PREFIX) != 0)
        row++;
    for (int next : {SCO_DIR_INBOUND, SCO_DIR_OUTBOUND}) {
        SCOPED_TRACE(next == SCO_DIR_INBOUND ? "inbound" : "outbound");
        // A SOAP 1.2 request that received a typedef namespace of its own.
        make();
        // Kept across end_sco so that the next request's context can be compared with it. It is
        // read again only once that request is known to hold the same context.
        struct soap *s = sco->soap;
        ASSERT_EQ(drosk_set_namespace(h, 2), 0);
        add_piece(sco, msg, 0, (int)msg.size());
        ASSERT_EQ(SCO_engine_begin_recv(s), SOAP_OK);
        ASSERT_EQ(soap_envelope_begin_in(s), SOAP_OK);
        ASSERT_EQ(soap_recv_header(s), SOAP_OK);
        ASSERT_EQ(soap_body_begin_in(s), SOAP_OK);
        ASSERT_EQ(soap_element_begin_in(s, "varnex:Op", 0, nullptr), SOAP_OK);
        drosk_setup_soap_namespace(s, nullptr, nullptr);
        ASSERT_STREQ(s->namespaces[row].ns, "urn:Svc.Op_typedef.vesk11");
        end_sco(h);

        make(next);
        // Another context would pass the checks below without showing anything about reuse.
        if (sco->soap != s)
            GTEST_SKIP() << "the pool gave another context";
        EXPECT_EQ(s->version, next == SCO_DIR_INBOUND ? 1 : 0) << "an inbound request starts on SOAP 1.1";
        // Pointers are compared, so a row that still points into the previous request's memory
        // fails even if its text happens to be right.
        for (int i = 0; i < DROSK_NAMESPACE_ROWS; i++) {
            EXPECT_EQ(s->namespaces[i].ns, namespaces[i].ns) << "row " << i;
            EXPECT_EQ(s->namespaces[i].in, namespaces[i].in) << "row " << i;
        }
        // The working copy may be absent, and then the loop does not run. Where there is one, out
        // must be null, because that is where the engine keeps a URI received from a client.
        for (int i = 0; s->local_namespaces && namespaces[i].id; i++) {
            EXPECT_EQ(s->local_namespaces[i].ns, namespaces[i].ns) << "row " << i << " of the working copy";
            EXPECT_EQ(s->local_namespaces[i].out, nullptr) << "row " << i << " of the working copy";
        }
        // This request has received nothing and has no service definition, so the default name is
        // the only right answer.
        drosk_setup_soap_namespace(s, nullptr, nullptr);
        EXPECT_STREQ(s->namespaces[row].ns, "urn:pack.default_typedef.vesk11")
            << "not the namespace the previous request received";
        end_sco(h);
    }
}

TEST_F(Namespaces, OnlyAnSCOsOwnTableIsWritten)
{
    make(SCO_DIR_OUTBOUND); // still on the engine's default table
    // The names would give "urn:S.O_typedef.vesk11". That may appear in a table of the SCO's own,
    // but the static table serves as the starting point for other SCOs and must keep its default.
    drosk_setup_soap_namespace(sco->soap, "O", "S");
    EXPECT_STREQ(namespaces[6].ns, "urn:pack.default_typedef.vesk11");
}

} // namespace
