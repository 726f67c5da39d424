// HTTPDispatch: the routing of complete messages by path, method and
// listener, the header analysis that feeds the SOAP engine, and the steps
// an outbound call's response leads to.
#include <cstring>
#include <string>

#include "stdsoap2.h"

#include "http_fixture.h"

namespace {

using vesk::test::HttpSco;

// Four bytes long, which is the Content-Length that post() and the hand-written messages below
// announce. A change of this text has to change those numbers too, or the parser waits for more or
// leaves a surplus.
const std::string XML = "<a/>";

// EXTRA goes in between Host and Content-Length, so it must consist of whole header lines, each
// with its own CR LF.
std::string post(const std::string &path, const std::string &extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "Content-Length: 4\r\n\r\n" + XML;
}

// The table maps a path to an endpoint record, and the tests compare sco->endpoint with the
// addresses of these two members to see which record the routing found.
class Dispatch : public HttpSco {
protected:
    hash_table *paths = nullptr;
    cfg_endpoint service{};
    cfg_endpoint callback{};

    void SetUp() override
    {
        HttpSco::SetUp();
        paths = hash_create(10, 0);
        service.type = CFG_EPT_SERVICE;
        service.path = "/a";
        callback.type = CFG_EPT_CALLBACK;
        callback.path = "/cb";
        hash_insert(paths, "/a", &service);
        hash_insert(paths, "/cb", &callback);
    }
    void TearDown() override
    {
        // The SCO goes first, because its listener field points at this table. The records in the
        // table are members of the fixture and are not the table's to free.
        HttpSco::TearDown();
        hash_destroy(paths, nullptr);
    }

    // Sends one message and returns the event that ends its way through the steps. make() drops
    // the SCO of the call before, so nothing carries over between two runs. All of BYTES is
    // written before anything reads, and a SLEEP is always retried, so BYTES must be a complete
    // message: a partial one would keep drive() waiting until its guard runs out.
    int run(const std::string &bytes, int direction = SCO_DIR_INBOUND)
    {
        // An outbound SCO reads a response, which has no path to look up, so it gets no table.
        make(direction, direction == SCO_DIR_INBOUND ? paths : nullptr);
        send_peer(bytes);
        return drive([] { return true; });
    }
};

TEST_F(Dispatch, RequestsGoWhereTheirPathAndMethodSay)
{
    // A null endpoint in a row means that the endpoint is not checked, not that it must be null.
    // The two long targets sit on either side of the limit: the slash and 8191 letters make 8192
    // characters and pass, while one letter more gives 8193 and a 414. A PUT or DELETE to a SOAP
    // path is refused only after its record was found, so those rows expect both a 400 and the
    // record.
    struct Row {
        const char *what;
        std::string bytes;
        int event;
        int reply;            // canned reply the client gets, 0 none
        const void *endpoint; // the endpoint record found
    } rows[] = {
        {"a SOAP POST", post("/a"), EV_Post, 0, &service},
        {"an unknown path", post("/zzz"), EV_Fail, 404, nullptr},
        {"a PUT to a SOAP endpoint", "PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n" + XML, EV_Fail, 400, &service},
        {"a DELETE to a SOAP endpoint", "DELETE /a HTTP/1.1\r\n\r\n", EV_Fail, 400, &service},
        {"a message id after the path", post("/a/wsa_Msg_ID=uuid:1"), EV_Post, 0, &service},
        {"an asynchronous reply", post("/cb/wsa_Msg_ID=uuid:2"), EV_WSAResp, 0, &callback},
        {"a GET", "GET /wsdl HTTP/1.1\r\n\r\n", EV_Get, 0, nullptr},
        {"a console path on a gateway", "GET /admin/x HTTP/1.1\r\n\r\n", EV_Get, 0, nullptr},
        {"a body the engine cannot read", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", EV_Fail, 400,
         nullptr},
        {"a target of 8192 characters", "GET /" + std::string(8191, 'p') + " HTTP/1.1\r\n\r\n", EV_Get, 0, nullptr},
        {"a target of 8193 characters", "GET /" + std::string(8192, 'p') + " HTTP/1.1\r\n\r\n", EV_Fail, 414,
         nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.bytes), r.event);
        if (r.reply) {
            // A refusal is answered and closed within the dispatch step, so the SCO has no
            // connection left afterwards.
            EXPECT_EQ(peer_reads(5000), http_canned_reply(r.reply));
            EXPECT_EQ(sco->conn, nullptr);
        } else {
            // No waiting here: drive() has returned, so anything the steps wrote would already be
            // readable. The connection must stay open for the answer that a later step gives.
            EXPECT_EQ(peer_reads(), "");
            EXPECT_NE(sco->conn, nullptr);
        }
        if (r.endpoint) {
            EXPECT_EQ(sco->endpoint, r.endpoint);
        }
    }
}

TEST_F(Dispatch, RefusalsRecordTheirError)
{
    // The recorded code is not the status the client gets. An unknown path is answered with 404
    // but recorded as 1000, and the overlong target (414) and the unreadable body (400) share
    // 1001. The wrong method alone is recorded as an HTTPError with its status.
    struct Row {
        std::string bytes;
        int kind, code;
    } rows[] = {
        {post("/zzz"), InnerError, 1000},
        {"PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n" + XML, HTTPError, 400},
        {"GET /" + std::string(8192, 'p') + " HTTP/1.1\r\n\r\n", InnerError, 1001},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", InnerError, 1001},
    };
    for (const Row &r : rows) {
        run(r.bytes);
        // The cut to 40 characters keeps the 8192-letter target out of a failure message.
        ASSERT_NE(sco->error, nullptr) << r.bytes.substr(0, 40);
        EXPECT_EQ(sco->error->kind, r.kind);
        EXPECT_EQ(sco->error->code, r.code);
    }
}

TEST_F(Dispatch, BasicCredentialsGoToTheEngine)
{
    // EXPECT_STREQ takes null as equal only to null, so a null in a row demands that nothing was
    // stored. An empty password counts as none: the user is kept, while the password stays null
    // with length 0.
    struct Row {
        const char *value;
        const char *user;
        const char *password;
        int length;
    } rows[] = {
        {"Basic dXNlcjpwYXNz", "user", "pass", 4},
        {"Basic dXNlcjo=", "user", nullptr, 0},
        {"Basic bm9jb2xvbg==", nullptr, nullptr, 0}, // "nocolon": nothing is stored
        {"Bearer abc", nullptr, nullptr, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(run(post("/a", std::string("Authorization: ") + r.value + "\r\n")), EV_Post);
        EXPECT_STREQ(sco->soap->userid, r.user);
        EXPECT_STREQ(sco->soap->passwd, r.password);
        EXPECT_EQ(msg()->password_length, r.length);
    }
}

TEST_F(Dispatch, AnUndecodableCredentialRefusesTheRequest)
{
    // The path /a is in the table, so a null endpoint afterwards shows that the credentials are
    // looked at before the routing.
    EXPECT_EQ(run(post("/a", "Authorization: Basic !!!!\r\nSOAPAction: \"x\"\r\n")), EV_Fail);
    EXPECT_EQ(peer_reads(5000), http_canned_reply(400));
    EXPECT_EQ(sco->conn, nullptr);
    EXPECT_EQ(sco->endpoint, nullptr) << "never routed without its identity";
}

TEST_F(Dispatch, TheHeaderAnalysisFillsTheEngine)
{
    EXPECT_EQ(run(post("/a", "SOAPAction: \"urn:op\"\r\nVnx-CSRF-Token: " + std::string(40, 't') +
                                 "\r\nContent-Type: text/xml; charset=ISO-8859-1\r\n")),
              EV_Post);
    EXPECT_STREQ(sco->soap->action, "urn:op");
    // The token is cut to 31 characters without refusing the request: 40 are sent and the first 31
    // are kept.
    EXPECT_EQ(std::string(msg()->csrf_token), std::string(31, 't'));
    EXPECT_STREQ(msg()->http_charset, "ISO-8859-1");
    // Put together from the Host field and the target, here h and /a.
    EXPECT_STREQ(sco->soap->endpoint, "http://h/a");
    EXPECT_STREQ(sco->soap->path, "/a");
    EXPECT_STREQ(sco->soap->http_version, "1.1");
    EXPECT_EQ(sco->soap->length, 4u);

    // This run has a new SCO, so the null action cannot be hidden by the one the run above stored.
    EXPECT_EQ(run(post("/a", "SOAPAction: urn:op\r\n")), EV_Post);
    EXPECT_EQ(sco->soap->action, nullptr) << "an unquoted action is ignored";

    // With an absolute target, only its path is used for the lookup. The engine address takes its
    // host from Location, and the h:8 of the target does not appear in it.
    EXPECT_EQ(run("POST http://h:8/a HTTP/1.0\r\nLocation: http://elsewhere:9\r\nContent-Length: 4\r\n\r\n" + XML),
              EV_Post);
    EXPECT_STREQ(msg()->norm_path, "/a");
    EXPECT_STREQ(msg()->endpoint, "http://elsewhere:9/a");
    EXPECT_STREQ(sco->soap->http_version, "1.0");

    EXPECT_EQ(run(post("/a", "Content-Type: multipart/related; boundary=\"b1\"; start=\"<r>\"; "
                             "type=\"application/xop+xml\"\r\n")),
              EV_Post);
    // The mode is a set of bits, so each flag is tested on its own. The multipart type gives the
    // first and the XOP type parameter the second; boundary and start lose their quotes.
    EXPECT_TRUE(sco->soap->mode & SOAP_ENC_MIME);
    EXPECT_TRUE(sco->soap->mode & SOAP_ENC_MTOM);
    EXPECT_STREQ(sco->soap->mime.boundary, "b1");
    EXPECT_STREQ(sco->soap->mime.start, "<r>");
}

// The engine's own attribute reader supplies the expected value, so the table holds no answers. A
// new row only needs a Content-Type, and the test fails when the two readings differ, for instance
// over a charset inside a quoted action.
TEST_F(Dispatch, TheCharsetIsTheOneTheEngineReadsInTheContentType)
{
    const char *types[] = {
        "text/xml; charset=utf-8",
        "text/xml;charset=ISO-8859-1",
        "text/xml; Charset=utf-8",
        "text/xml; CHARSET=UTF-16",
        "text/xml; charset=\"utf-8\"",
        "text/xml; charset=utf-8; action=x",
        "text/xml; charset=utf-8 ",
        "text/xml; charset=",
        "text/xml;",
        "text/xml",
        "text/xml charset=latin1",
        "text/xml; type=x; charset=latin1",
        "application/soap+xml; action=\"urn:a;charset=x\"; charset=utf-16",
        "application/soap+xml; action=urn:b; charset=ISO-8859-1",
    };
    for (const char *t : types) {
        SCOPED_TRACE(t);
        EXPECT_EQ(run(post("/a", std::string("Content-Type: ") + t + "\r\n")), EV_Post);
        std::string field = t;
        const char *engine = soap_http_header_attribute(sco->soap, field.c_str(), "charset");
        // The engine may give null or an empty string, as for a field that ends in "charset="; the
        // message must hold null in both cases.
        if (engine && *engine) {
            EXPECT_STREQ(msg()->http_charset, engine);
        } else {
            EXPECT_EQ(msg()->http_charset, nullptr);
        }
    }
}

TEST_F(Dispatch, KeepAliveFollowsTheConnectionField)
{
    // The version gives the default and the Connection field overrides it: HTTP/1.1 stays open
    // unless a list member says close, and HTTP/1.0 closes unless one says keep-alive. Case and
    // blanks around a member do not matter, so "TE , Close" gives 0.
    struct Row {
        const char *what;
        std::string bytes;
        int direction;
        int keep;
    } rows[] = {
        {"HTTP/1.1 request without Connection", post("/a"), SCO_DIR_INBOUND, 1},
        {"HTTP/1.1 request with keep-alive", post("/a", "Connection: keep-alive\r\n"), SCO_DIR_INBOUND, 1},
        {"HTTP/1.0 request without Connection", "POST /a HTTP/1.0\r\nContent-Length: 4\r\n\r\n" + XML,
         SCO_DIR_INBOUND, 0},
        {"HTTP/1.0 request with Keep-Alive", "POST /a HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\n" + XML,
         SCO_DIR_INBOUND, 1},
        {"HTTP/1.0 request with keep-alive in a list",
         "POST /a HTTP/1.0\r\nConnection: TE, keep-alive\r\nContent-Length: 4\r\n\r\n" + XML, SCO_DIR_INBOUND, 1},
        {"request with close", post("/a", "Connection: close\r\n"), SCO_DIR_INBOUND, 0},
        {"request with close in a list", post("/a", "Connection: TE , Close\r\n"), SCO_DIR_INBOUND, 0},
        {"request without a version", "POST /a\r\nContent-Length: 4\r\n\r\n" + XML, SCO_DIR_INBOUND, 0},
        {"HTTP/1.1 response without Connection", "HTTP/1.1 500 E\r\nContent-Length: 4\r\n\r\n" + XML,
         SCO_DIR_OUTBOUND, 1},
        {"HTTP/1.1 response with close", "HTTP/1.1 500 E\r\nConnection: close\r\nContent-Length: 4\r\n\r\n" + XML,
         SCO_DIR_OUTBOUND, 0},
        {"HTTP/1.0 response", "HTTP/1.0 500 E\r\nContent-Length: 4\r\n\r\n" + XML, SCO_DIR_OUTBOUND, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The event is ignored, since requests and responses leave by different ones. Only the
        // keep_alive flag is compared.
        run(r.bytes, r.direction);
        EXPECT_EQ(sco->soap->keep_alive, r.keep);
    }
}

TEST_F(Dispatch, AnOutboundResponseLeadsToTheStepItsStatusCallsFor)
{
    // Static storage starts the records at zero, so the fields not set below are null or 0. The
    // operation leads to its binding and from there to the WS-Addressing endpoint.
    static cfg_endpoint wsa_endpoint{};
    static cfg_binding binding{};
    static cfg_operation wsa_op{};
    binding.wsa_endpoints = &wsa_endpoint;
    wsa_op.binding = &binding;
    wsa_op.wsa_use = 1;
    wsa_op.wsa_version = 1;
    wsa_op.pattern = 1;
    // The body decides as much as the status does. A 500 with content goes on as EV_HTTPOK so that
    // the engine can read the fault, but a 401 fails with 1004 whether or not it has a body. A 408
    // is the one status here that counts as a network error.
    struct Row {
        const char *what;
        std::string bytes;
        bool wsa;
        int event;
        int kind, code; // recorded error, code 0: none
    } rows[] = {
        {"202 of a WS-Addressing call", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", true, EV_WSA, 0, 0},
        {"202 of another call", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false, EV_NoSOAP, 0, 0},
        {"404 without a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, EV_Fail, InnerError,
         1000},
        {"401 without a body", "HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", false, EV_Fail, InnerError, 1004},
        {"407 without a body", "HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n", false, EV_Fail, InnerError, 1004},
        {"408 without a body", "HTTP/1.1 408 Late\r\nContent-Length: 0\r\n\r\n", false, EV_Fail, NetError, 2000},
        {"503 without a body", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", false, EV_Fail, InnerError, 1005},
        {"500 with a fault", "HTTP/1.1 500 Fault\r\nContent-Length: 4\r\n\r\n" + XML, false, EV_HTTPOK, 0, 0},
        {"401 with a body", "HTTP/1.1 401 No\r\nContent-Length: 4\r\n\r\n" + XML, false, EV_Fail, InnerError, 1004},
        {"an interim response first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + XML, false, EV_HTTPOK, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make(SCO_DIR_OUTBOUND);
        if (r.wsa)
            sco->service_def = &wsa_op;
        send_peer(r.bytes);
        EXPECT_EQ(drive([] { return true; }), r.event);
        if (r.code) {
            ASSERT_NE(sco->error, nullptr);
            EXPECT_EQ(sco->error->kind, r.kind);
            EXPECT_EQ(sco->error->code, r.code);
        } else {
            EXPECT_EQ(sco->error, nullptr);
        }
        EXPECT_EQ(peer_reads(), "") << "a service is never answered";
        // The record is static and not the SCO's, so the link is cut before the next make() cleans
        // that SCO up.
        sco->service_def = nullptr;
    }
    // The interim case runs once more outside the table because it alone looks at http_method,
    // which must hold 200 and not the 100 that came first.
    make(SCO_DIR_OUTBOUND);
    send_peer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + XML);
    drive([] { return true; });
    EXPECT_EQ(sco->http_method, 200) << "the method word follows the final response";
}

TEST_F(Dispatch, TheRestListenerAnswersAPreflightAndRefusesLongNames)
{
    // The REST listener is told apart by its address being a key of the listener's table. The
    // global points at this local array for the length of the test, so it must be put back before
    // the array goes. The checks are EXPECTs, which let the test run on to that line.
    char key[] = "127.0.0.1:9999";
    char *saved = rest_http_endpoint;
    rest_http_endpoint = key;
    hash_insert(paths, key, &service);
    EXPECT_EQ(run("OPTIONS /res HTTP/1.1\r\nOrigin: x\r\n\r\n"), EV_OK);
    EXPECT_EQ(peer_reads(5000), HTTP_CORS_REPLY);
    // The reply has to be read first, since this check takes one byte and would otherwise find the
    // reply in place of the end.
    EXPECT_TRUE(peer_sees_eof());
    // The target has 301 characters, far below the 8192 that bring a 414, so the 404 comes from a
    // shorter limit that belongs to the REST names.
    EXPECT_EQ(run("GET /" + std::string(300, 'r') + " HTTP/1.1\r\n\r\n"), EV_Fail);
    EXPECT_EQ(peer_reads(5000), http_canned_reply(404));
    EXPECT_EQ(sco->rest, nullptr) << "nothing copied";
    rest_http_endpoint = saved;
}

} // namespace
