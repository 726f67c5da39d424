// The SOAP end of a reply on an SCO over a socket pair: the body and the
// envelope built as a DOM and serialised for both SOAP versions (read back
// by the client's end and parsed), the SOAP faults of a failed request,
// the status a fault keeps, the release of the platform's reply data, and
// the replies that cannot be built.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "droskH.h"

#include "http_fixture.h"
#include "mapping/gdom.h"
#include "pipeline.h"
#include "reply.h"
#include "vnx_rt.h"
#include "vnx_sec.h"

namespace {

using vesk::test::HttpSco;

const char SOAP11[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char SOAP12[] = "http://www.w3.org/2003/05/soap-envelope";

// What the header step's sub-chart leaves, as the module that owns it
// would for a request without WS-Addressing or reliable messaging.
int header_step_ok(SCO_Holder *h)
{
    holder_get_sco(h)->event = EV_OK;
    return 0;
}

int header_step_fails(SCO_Holder *h)
{
    holder_get_sco(h)->event = EV_Fail;
    return 0;
}

// The reply as the client parsed it.
struct Parsed {
    std::string head;
    gdom_element *root = nullptr;
    ~Parsed() { gdom_release(root); }
    const gdom_element *child(const char *local, const gdom_element *of = nullptr) const
    {
        for (const gdom_element *c = gdom_first(of ? of : root); c; c = gdom_next(c))
            if (strcmp(gdom_local(c->name), local) == 0)
                return c;
        return nullptr;
    }
};

class Pack : public HttpSco {
protected:
    void SetUp() override
    {
        HttpSco::SetUp();
        ASSERT_EQ(handler_register("HTTP", header_step_ok, handler_key{ST_WSRMHandle3, HANDLER_DO, 0}), 0);
    }

    // A read POST on a kept-alive connection, answered in SOAP VERSION.
    void request(int version)
    {
        make();
        send_peer("POST /demo HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\n<a/>");
        ASSERT_EQ(drive([] { return true; }), EV_Post);
        sco->soap->version = version;
        ASSERT_EQ(drosk_set_namespace(holder, version), 0);
        sco->service_name = WS_MSessionStrDup(sco->session, "TOUPPER");
    }

    // A reply body as the data mapping builds it: an element of the
    // engine's context, the first child of a body of its own.
    gdom_element *mapped_body(const char *text)
    {
        struct soap *soap = sco->soap;
        gdom_element *body = gdom_new_element(soap, nullptr, "SOAP-ENV:Body");
        gdom_element *r = gdom_add_child(body, "urn:demo", "m:TOUPPERResponse");
        gdom_element *c = gdom_add_child(r, nullptr, "STRING");
        gdom_set_text(c, text);
        sco->body_doc = r;
        return r;
    }

    int step(int state, fsm_action action, int event = EV_Default)
    {
        sco->state = state;
        sco->event = event;
        action(holder);
        return sco->event;
    }

    // PackSOAPBody to Send as the chart runs them; the event that left the
    // road.
    int reply_road()
    {
        int ev = step(ST_PackSOAPBody, in_PackSOAPBody, sco->event);
        if (ev != EV_OK)
            return ev;
        if ((ev = step(ST_PackSOAPHeader, in_PackSOAPHeader)) != EV_OK)
            return ev;
        step(ST_PackHTTP, PackHTTP_do);
        return step(ST_Send, in_Send);
    }

    void parse_reply(Parsed &p)
    {
        std::string bytes = peer_reads(5000);
        size_t end = bytes.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << bytes;
        p.head = bytes.substr(0, end + 2);
        std::string body = bytes.substr(end + 4);
        p.root = gdom_new_root(nullptr);
        ASSERT_NE(p.root, nullptr);
        ASSERT_EQ(gdom_from_bytes(p.root, body.data(), body.size()), 0) << body;
    }

    // An error record made before the engine raised a fault for it.
    void error_without_engine_fault(int kind, int code, const char *message, const char *detail)
    {
        struct soap *soap = sco->soap;
        sco->soap = nullptr;
        SCO_set_error(sco, kind, code, message, detail);
        sco->soap = soap;
    }
};

TEST_F(Pack, AReplyBodyTravelsInTheEnvelopeOfItsSoapVersion)
{
    struct Row {
        int version;
        const char *env;
        const char *content_type;
    } rows[] = {{1, SOAP11, "Content-Type: text/xml"}, {2, SOAP12, "Content-Type: application/soap+xml"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.version);
        request(r.version);
        // The data mapping leaves the DOM bit on the output mode: the
        // envelope must still reach the HTTP output.
        sco->soap->omode |= SOAP_XML_DOM;
        mapped_body("HELLO & <WORLD>");
        ASSERT_EQ(reply_road(), EV_OK);
        Parsed p;
        ASSERT_NO_FATAL_FAILURE(parse_reply(p));
        EXPECT_EQ(p.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << p.head;
        EXPECT_NE(p.head.find(r.content_type), std::string::npos) << p.head;
        EXPECT_STREQ(gdom_local(p.root->name), "Envelope");
        EXPECT_STREQ(p.root->nstr, r.env);
        const gdom_element *body = p.child("Body");
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body->nstr, r.env);
        EXPECT_EQ(gdom_first(p.root), body) << "no header was asked for";
        const gdom_element *resp = gdom_first(body);
        ASSERT_NE(resp, nullptr);
        EXPECT_STREQ(gdom_local(resp->name), "TOUPPERResponse");
        EXPECT_STREQ(resp->nstr, "urn:demo");
        const gdom_element *text = p.child("STRING", resp);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(gdom_text(text), "HELLO & <WORLD>");
    }
}

TEST_F(Pack, TheUserReturnCodeHeaderComesBeforeTheBody)
{
    setup.instance().flags = CFG_IF_URCODE_HEADER;
    request(2);
    sco->user_rc = -7;
    mapped_body("x");
    ASSERT_EQ(reply_road(), EV_OK);
    setup.instance().flags = 0;
    Parsed p;
    ASSERT_NO_FATAL_FAILURE(parse_reply(p));
    const gdom_element *header = gdom_first(p.root);
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(gdom_local(header->name), "Header");
    const gdom_element *rc = p.child("tpurcode", header);
    ASSERT_NE(rc, nullptr);
    EXPECT_STREQ(gdom_text(rc), "-7");
    EXPECT_STREQ(gdom_local(gdom_next(header)->name), "Body");
}

// The Envelope declares the rows of the namespace table that its reply
// names, QName values included, and nothing else: never the xml prefix,
// never an unused row.
TEST_F(Pack, TheEnvelopeDeclaresExactlyTheRowsItsReplyNames)
{
    const std::string env11 = std::string("xmlns:SOAP-ENV=\"") + SOAP11 + "\"";
    const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    const std::string xsd = "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    struct Row {
        const char *what;
        const char *attr;  // an attribute of the reply's first element, or none
        const char *value;
        bool urcode;       // the user return code header (prefix tx)
        std::string start; // the Envelope's start tag
    } rows[] = {
        {"a literal reply", nullptr, nullptr, false, "<SOAP-ENV:Envelope " + env11 + ">"},
        {"a QName value names its prefix", "xsi:type", "xsd:string", false,
         "<SOAP-ENV:Envelope " + xsd + " " + xsi + " " + env11 + ">"},
        {"the xml prefix is never declared", "xml:lang", "en", false, "<SOAP-ENV:Envelope " + env11 + ">"},
        {"a prefix outside the table is left to its element", "q:x", "q:y", false,
         "<SOAP-ENV:Envelope " + env11 + ">"},
        {"a header names its own prefix", nullptr, nullptr, true,
         "<SOAP-ENV:Envelope xmlns:tx=\"urn:vesk:tx\" " + env11 + ">"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        setup.instance().flags = r.urcode ? CFG_IF_URCODE_HEADER : 0;
        request(1);
        gdom_element *body = mapped_body("x");
        if (r.attr) {
            ASSERT_EQ(gdom_set_attr(body, nullptr, r.attr, r.value), 0);
        }
        ASSERT_EQ(reply_road(), EV_OK);
        setup.instance().flags = 0;
        const std::string bytes = peer_reads(5000);
        const size_t at = bytes.find("<SOAP-ENV:Envelope");
        ASSERT_NE(at, std::string::npos) << bytes;
        EXPECT_EQ(bytes.substr(at, bytes.find('>', at) + 1 - at), r.start) << bytes;
    }
}

TEST_F(Pack, ABodyOfAnotherEngineContextIsWrittenIntoTheBody)
{
    request(1);
    gdom_element *root = gdom_new_root(nullptr);
    ASSERT_NE(root, nullptr);
    const std::string xml = "<q:Other xmlns:q=\"urn:other\"><v>1</v></q:Other>";
    ASSERT_EQ(gdom_from_bytes(root, xml.data(), xml.size()), 0);
    sco->body_doc = root;
    EXPECT_EQ(reply_road(), EV_OK);
    gdom_release(root); // the owner may free it once the body is written
    Parsed p;
    ASSERT_NO_FATAL_FAILURE(parse_reply(p));
    const gdom_element *other = gdom_first(p.child("Body"));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(gdom_local(other->name), "Other");
    EXPECT_STREQ(other->nstr, "urn:other");
    EXPECT_STREQ(gdom_text(p.child("v", other)), "1");
}

TEST_F(Pack, TheReplyDataIsReleasedOnceUnlessTheInstanceKeepsIt)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "released");
        setup.instance().flags = keep ? CFG_IF_HTTP_HEADERS : 0;
        request(1);
        sco->reply_data = tpalloc("STRING", nullptr, 32);
        ASSERT_NE(sco->reply_data, nullptr);
        sco->reply_len = 32;
        sco->failed_reply_data = sco->reply_data;
        mapped_body("x");
        EXPECT_EQ(step(ST_PackSOAPBody, in_PackSOAPBody), EV_OK);
        // A fault after a failed pack builds the body a second time.
        EXPECT_EQ(step(ST_PackSOAPBody, in_PackSOAPBody), EV_OK);
        if (keep) {
            EXPECT_NE(sco->reply_data, nullptr);
        } else {
            EXPECT_EQ(sco->reply_data, nullptr);
            EXPECT_EQ(sco->reply_len, 0);
            EXPECT_EQ(sco->failed_reply_data, nullptr) << "it was the same buffer";
        }
        sco->failed_reply_data = nullptr;
        drosk_release_vnx_output(sco);
        drosk_release_vnx_output(sco);
    }
    setup.instance().flags = 0;
}

// The faults SOAPFault builds from the request's error record, read back
// by the client.
TEST_F(Pack, SoapFaultAnswersWithTheFaultOfTheErrorRecord)
{
    struct Row {
        const char *what;
        int version;
        int kind, code;
        const char *message, *detail;
        const char *faultcode, *faultstring, *detail_text;
    } rows[] = {
        {"no error record", 1, -1, 0, nullptr, nullptr, "SOAP-ENV:Client", "The request could not be processed",
         nullptr},
        {"a failed service", 1, VarnexError, 11, "TPESVCFAIL", nullptr, "SOAP-ENV:Server", "The service failed",
         nullptr},
        {"another error", 1, InnerError, 1032, "queue full", "ring <1024> & more", "SOAP-ENV:Server",
         "Service TOUPPER failed: queue full", "ring <1024> & more"},
        {"another error in SOAP 1.2", 2, VarnexError, 13, "time-out", "after 30 s", "SOAP-ENV:Receiver",
         "Service TOUPPER failed: time-out", "after 30 s"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        request(r.version);
        if (r.kind >= 0)
            error_without_engine_fault(r.kind, r.code, r.message, r.detail);
        ASSERT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OK);
        ASSERT_NE(sco->body_doc, nullptr);
        ASSERT_EQ(reply_road(), EV_OK);
        Parsed p;
        ASSERT_NO_FATAL_FAILURE(parse_reply(p));
        EXPECT_EQ(p.head.rfind("HTTP/1.1 500 ", 0), 0u) << p.head;
        EXPECT_NE(p.head.find("Connection: close"), std::string::npos) << "a fault ends the connection";
        const gdom_element *fault = gdom_first(p.child("Body"));
        ASSERT_NE(fault, nullptr);
        EXPECT_STREQ(gdom_local(fault->name), "Fault");
        EXPECT_STREQ(fault->nstr, r.version == 2 ? SOAP12 : SOAP11);
        if (r.version == 1) {
            EXPECT_STREQ(gdom_text(p.child("faultcode", fault)), r.faultcode);
            EXPECT_STREQ(gdom_text(p.child("faultstring", fault)), r.faultstring);
            if (r.detail_text) {
                EXPECT_STREQ(gdom_text(p.child("detail", fault)), r.detail_text);
            }
        } else {
            const gdom_element *code = p.child("Value", p.child("Code", fault));
            ASSERT_NE(code, nullptr);
            EXPECT_STREQ(gdom_local(gdom_text(code)), gdom_local(r.faultcode));
            EXPECT_STREQ(gdom_text(p.child("Text", p.child("Reason", fault))), r.faultstring);
            EXPECT_STREQ(gdom_text(p.child("Detail", fault)), r.detail_text);
        }
    }
}

TEST_F(Pack, ARequestThatWasNoEnvelopeGetsASoap11FaultUnmarkedByItsParse)
{
    request(1);
    sco->soap->version = 0;       // the parse found no envelope
    sco->soap->mustUnderstand = 1; // left by a header block
    SCO_set_error(sco, SOAPError, 110, "The SOAP envelope is not valid", nullptr);
    ASSERT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OK);
    ASSERT_EQ(reply_road(), EV_OK);
    Parsed p;
    ASSERT_NO_FATAL_FAILURE(parse_reply(p));
    EXPECT_STREQ(p.root->nstr, SOAP11);
    const gdom_element *fault = gdom_first(p.child("Body"));
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(gdom_text(p.child("faultstring", fault)), "The SOAP envelope is not valid");
    EXPECT_EQ(fault->atts, nullptr) << "no mustUnderstand on the fault";
    EXPECT_EQ(gdom_attr(p.root, "SOAP-ENV:mustUnderstand"), nullptr);
}

TEST_F(Pack, AFaultKeepsTheStatusTheSecurityStepGaveIt)
{
    request(1);
    sco->soap->error = 401;
    SCO_set_error(sco, InnerError, 1019, "Authentication failed", nullptr);
    ASSERT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OK);
    EXPECT_EQ(sco->soap->error, 401);
    ASSERT_EQ(reply_road(), EV_OK);
    Parsed p;
    ASSERT_NO_FATAL_FAILURE(parse_reply(p));
    EXPECT_EQ(p.head.rfind("HTTP/1.1 401 ", 0), 0u) << p.head;
    const gdom_element *fault = gdom_first(p.child("Body"));
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(gdom_local(fault->name), "Fault");
}

TEST_F(Pack, AFaultBodyTheMappingBuiltIsTheReply)
{
    request(1);
    SCO_set_error(sco, VarnexError, 11, "TPESVCFAIL", nullptr);
    gdom_element *fault = gdom_new_element(sco->soap, SOAP11, "SOAP-ENV:Fault");
    gdom_element *s = gdom_add_child(fault, nullptr, "faultstring");
    gdom_set_text(s, "mapped");
    sco->body_doc = fault;
    ASSERT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OK);
    EXPECT_EQ(sco->body_doc, fault);
    ASSERT_EQ(reply_road(), EV_OK);
    Parsed p;
    ASSERT_NO_FATAL_FAILURE(parse_reply(p));
    EXPECT_STREQ(gdom_text(p.child("faultstring", gdom_first(p.child("Body")))), "mapped");
}

TEST_F(Pack, AOneWayFailureAndAFatalErrorGetNoFaultBody)
{
    static cfg_operation one_way{};
    one_way.pattern = 2;
    request(1);
    sco->service_def = &one_way;
    EXPECT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OneWay);
    EXPECT_EQ(sco->fault_status, 500);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, HTTPError);
    EXPECT_EQ(sco->error->code, 500);
    EXPECT_STREQ(sco->error->message, "HTTP Error 500");
    EXPECT_EQ(sco->body_doc, nullptr);
    sco->service_def = nullptr;

    request(1);
    SCO_set_error(sco, FatalError, 3000, "Output buffer allocation failed", nullptr);
    EXPECT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_Fail) << "Error follows, without a reply";
    EXPECT_EQ(sco->body_doc, nullptr);
}

TEST_F(Pack, AFaultReplyThatCannotBeBuiltEndsTheRequestInsteadOfLooping)
{
    ASSERT_NE(handler_unregister("HTTP", handler_key{ST_WSRMHandle3, HANDLER_DO, 0}), nullptr);
    ASSERT_EQ(handler_register("HTTP", header_step_fails, handler_key{ST_WSRMHandle3, HANDLER_DO, 0}), 0);
    request(1);
    mapped_body("x");
    ASSERT_EQ(step(ST_PackSOAPBody, in_PackSOAPBody), EV_OK);
    EXPECT_EQ(step(ST_PackSOAPHeader, in_PackSOAPHeader), EV_Fail) << "a reply: its fault is tried";
    SCO_set_error(sco, InnerError, 1014, "The SOAP header is not valid", nullptr);
    ASSERT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_OK);
    ASSERT_EQ(step(ST_PackSOAPBody, in_PackSOAPBody, EV_OK), EV_OK);
    EXPECT_EQ(step(ST_PackSOAPHeader, in_PackSOAPHeader), EV_OBFail) << "the fault itself: on to Error";
    EXPECT_EQ(sco->out_len, 0u) << "nothing was written";
}

TEST_F(Pack, WithoutAnEngineContextNothingIsBuilt)
{
    request(1);
    struct soap *soap = sco->soap;
    sco->soap = nullptr;
    EXPECT_EQ(step(ST_PackSOAPBody, in_PackSOAPBody), EV_Fail);
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->code, 140);
    EXPECT_EQ(step(ST_PackSOAPHeader, in_PackSOAPHeader), EV_OBFail);
    EXPECT_EQ(step(ST_SOAPFault, SOAPFault_do), EV_Fail);
    sco->soap = soap;
}

// A client that reads a little now and then keeps a reply from
// completing, but not the worker beyond the network time-out.
TEST_F(Pack, ASlowReaderIsGivenUpAfterTheNetworkTimeOut)
{
    net_timeout_seconds = 1;
    request(1);
    mapped_body(std::string(8 * 1024 * 1024, 'x').c_str());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        char buf[512];
        while (!stop.load()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(reply_road(), EV_Fail);
    stop.store(true);
    trickle.join();
    ASSERT_NE(sco->error, nullptr);
    EXPECT_EQ(sco->error->kind, NetError);
    EXPECT_EQ(sco->error->code, 2001);
    EXPECT_STREQ(sco->error->message, "Send not complete");
}

} // namespace
