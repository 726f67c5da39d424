// WS-Addressing through a running gateway, from outside: the demo with a
// WS-Addressing callback endpoint of its own.  The reply headers a request
// gets (raw sockets, and zeep with its WS-Addressing plug-in), the
// addressing faults, a reply address the configuration does not allow
// (refused before anything connects there), a reply to the gateway's own
// callback endpoint or to a configured outbound endpoint, and callbacks that
// name no waiting request.
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "client_runtime.h"
#include "soap_client.h"
#include "tool_runner.h"
#include "wsa_config.h"

namespace {

using vesk::test::demo_body;
using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::soap_post;
using vesk::test::SoapConnection;
using vesk::test::xml_attr;
using vesk::test::xml_text;

const char WSA04[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char DOC[] = "/demo";
using vesk::test::WSA_CALLBACK_PATH;

class Addressing : public vesk::test::SoapSuite {
protected:
    static void SetUpTestSuite()
    {
        vesk::test::SoapAppOptions o;
        o.instance_xml = vesk::test::WSA_OUTBOUND_XML;
        o.config_files = vesk::test::wsa_config_files();
        start(o);
    }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }
    static HttpReply post(const std::string &path, const std::string &envelope)
    {
        SoapConnection c(port());
        EXPECT_TRUE(c.ok()) << "cannot connect";
        return c.exchange(soap_post(path, 1, envelope, false));
    }
};

// Header blocks of the 2004/08 namespace.
std::string wsa(const std::string &local, const std::string &text)
{
    return "<wsa:" + local + " xmlns:wsa=\"" + WSA04 + "\">" + text + "</wsa:" + local + ">";
}
std::string epr(const std::string &local, const std::string &address)
{
    return wsa(local, "<wsa:Address>" + address + "</wsa:Address>");
}

std::string header_of(const HttpReply &r, const std::string &local)
{
    return xml_text(r.body, "Envelope/Header/" + local);
}

// A loopback listener that only notes whether anybody connected.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    bool connected() const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // Takes one request (waiting at most WAIT_MS for it), answers it with
    // ANSWER and gives what came: "" when nothing did.
    std::string serve_one(const std::string &answer, int wait_ms = 60000) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return "";
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return "";
        std::string got;
        char buf[4096];
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                if (got.size() >= end + 4 + want)
                    break;
            }
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, wait_ms) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        vesk::test::send_all_bytes(c, answer);
        close(c);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(Addressing, TheReplyNamesTheRequestItAnswers)
{
    const std::string body = demo_body("TOUPPER", "abc");
    const std::string m = "uuid:11111111-2222-4333-8444-555555555555-6666";
    const std::string anonymous = std::string(WSA04) + "/role/anonymous";
    const std::string reply_action = "http://www.vesk.example/webservices/reliable/DocLiteralPortType_PortType/"
                                     "TOUPPER_Output";
    const std::regex fresh_id("^uuid:[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{12}-[0-9A-F]{4}$");
    struct Case {
        const char *what;
        std::string header;
        std::string to;         // "" when the reply has no wsa:To
        std::string relates_to; // "" when it has no wsa:RelatesTo
        std::string action;
    } cases[] = {
        {"To, Action and MessageID", wsa("To", base() + DOC) + wsa("Action", "urn:toupper") + wsa("MessageID", m),
         anonymous, m, reply_action},
        {"an anonymous ReplyTo",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") + wsa("MessageID", m) + epr("ReplyTo", anonymous), anonymous,
         m, reply_action},
        {"no MessageID: nothing to relate to", wsa("To", base() + DOC) + wsa("Action", "urn:a"), anonymous, "",
         reply_action},
        {"To without Action: no addressing at all", wsa("To", base() + DOC) + wsa("MessageID", m), "", "", ""},
    };
    for (const Case &k : cases) {
        HttpReply r = post(DOC, soap_envelope(1, body, k.header));
        ASSERT_EQ(r.status, 200) << k.what << "\n" << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/TOUPPERResponse/outbuf"), "ABC") << k.what;
        EXPECT_EQ(header_of(r, "To"), k.to) << k.what;
        EXPECT_EQ(header_of(r, "RelatesTo"), k.relates_to) << k.what;
        EXPECT_EQ(header_of(r, "Action"), k.action) << k.what;
        if (!k.to.empty()) {
            EXPECT_TRUE(std::regex_match(header_of(r, "MessageID"), fresh_id)) << k.what << "\n" << r.body;
            EXPECT_NE(header_of(r, "MessageID"), m) << k.what;
        } else {
            EXPECT_EQ(header_of(r, "MessageID"), "") << k.what << ": the request's own is not echoed";
        }
        if (!k.relates_to.empty()) {
            EXPECT_EQ(xml_attr(r.body, "RelatesTo", "RelationshipType"), "wsa:Reply") << k.what;
        }
        EXPECT_EQ(header_of(r, "ReplyTo"), "") << k.what;
    }
}

// A fault is addressed like a reply, with the fault action, and carries no
// reliable-messaging headers.
TEST_F(Addressing, AFaultGoesToTheFaultAddressWithTheFaultAction)
{
    const std::string anonymous = std::string(WSA04) + "/role/anonymous";
    const std::string header = wsa("To", base() + DOC) + wsa("Action", "urn:fail") + wsa("MessageID", "uuid:f") +
                               epr("ReplyTo", std::string(WSA04) + "/none") + epr("FaultTo", anonymous);
    HttpReply r = post(DOC, soap_envelope(1, demo_body("FAIL", "x"), header));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(header_of(r, "To"), anonymous) << r.body;
    EXPECT_EQ(header_of(r, "Action"), std::string(WSA04) + "/fault");
    EXPECT_EQ(header_of(r, "RelatesTo"), "uuid:f");
    EXPECT_EQ(r.body.find("Sequence"), std::string::npos);
}

// Addressing the gateway cannot honour is refused before the service is
// called, with the fault a WS-Addressing client acts on; an address that
// is not the gateway's own is never connected to.
TEST_F(Addressing, RepliesAreSentOnlyWhereTheConfigurationAllows)
{
    Listener elsewhere;
    ASSERT_GT(elsewhere.port(), 0);
    const std::string stranger = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/steal";
    const std::string body = demo_body("TOUPPER", "abc");
    struct Case {
        const char *what;
        std::string header;
        int status;
        std::string subcode;
    } cases[] = {
        {"a ReplyTo elsewhere without MessageID",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") + epr("ReplyTo", stranger), 500,
         "wsa:MessageInformationHeaderRequired"},
        {"the 2005/08 anonymous address is another address here",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") +
             epr("ReplyTo", "http://www.w3.org/2005/08/addressing/anonymous"),
         500, "wsa:MessageInformationHeaderRequired"},
        {"a ReplyTo the configuration does not name",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") + wsa("MessageID", "uuid:x") + epr("ReplyTo", stranger), 500,
         "wsa:DestinationUnreachable"},
        {"a FaultTo the configuration does not name",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") + wsa("MessageID", "uuid:x") + epr("FaultTo", stranger), 500,
         "wsa:DestinationUnreachable"},
        {"a path that climbs out of the callback endpoint",
         wsa("To", base() + DOC) + wsa("Action", "urn:a") + wsa("MessageID", "uuid:x") +
             epr("ReplyTo", base() + WSA_CALLBACK_PATH + "/../admin"),
         500, "wsa:DestinationUnreachable"},
    };
    for (const Case &k : cases) {
        HttpReply r = post(DOC, soap_envelope(1, body, k.header));
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.body;
        EXPECT_NE(r.body.find(k.subcode), std::string::npos) << k.what << "\n" << r.body;
        EXPECT_EQ(r.body.find(">ABC<"), std::string::npos) << k.what << ": the service was not called";
    }
    EXPECT_FALSE(elsewhere.connected()) << "nothing connected to an address a client named";

    // The none address asks for no reply at all: the requester is told
    // its message was taken.
    HttpReply none = post(DOC, soap_envelope(1, body,
                                             wsa("To", base() + DOC) + wsa("Action", "urn:a") +
                                                 epr("ReplyTo", std::string(WSA04) + "/none")));
    EXPECT_EQ(none.status, 202) << none.body;
}

// A callback that names no waiting request is refused, whatever it says;
// so is a reply the gateway itself sends to its own callback endpoint for
// an identifier nobody waits for, and its requester is told so.
TEST_F(Addressing, ACallbackThatNamesNoWaitingRequestIsRefused)
{
    const std::string forged = soap_envelope(1, demo_body("TOUPPER", "forged"),
                                             wsa("RelatesTo", "uuid:00000000-0000-4000-8000-000000000000-0000"));
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {
        {"an identifier nobody waits for",
         std::string(WSA_CALLBACK_PATH) + "/wsa_Msg_ID=uuid:00000000-0000-4000-8000-000000000000-0000"},
        {"no identifier in the path", WSA_CALLBACK_PATH},
    };
    for (const Case &k : cases) {
        HttpReply r = post(k.path, forged);
        EXPECT_EQ(r.status, 404) << k.what << "\n" << r.body;
    }

    const std::string header = wsa("To", base() + DOC) + wsa("Action", "urn:a") + wsa("MessageID", "uuid:m") +
                               epr("ReplyTo", base() + WSA_CALLBACK_PATH + "/wsa_Msg_ID=uuid:nobody");
    HttpReply r = post(DOC, soap_envelope(1, demo_body("TOUPPER", "abc"), header));
    EXPECT_EQ(r.status, 500) << "the reply was not taken there:\n" << r.body;
}

// zeep with its WS-Addressing plug-in: the answer it gets carries the
// reply headers (the raw answer is printed by the client).
TEST_F(Addressing, ZeepWithItsAddressingPlugInGetsTheReplyHeaders)
{
    const std::string python = vesk::test::python_with("zeep");
    ASSERT_FALSE(python.empty()) << "no python3 imports zeep: install python3-zeep (scripts/install-deps.sh)";
    vesk::test::ToolResult t = vesk::test::run_tool(
        python, {std::string(CLIENTS_DIR) + "/zeep_wsa_client.py", base() + "/wsdl", "TOUPPER", "hello"}, {}, "");
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("answer: HELLO"), std::string::npos) << t.out;
    const std::string reply = t.out.substr(t.out.find("reply: ") + 7);
    const std::string sent_id = xml_text(t.out.substr(0, t.out.find("reply: ")), "Envelope/Header/MessageID");
    ASSERT_FALSE(sent_id.empty()) << t.out;
    EXPECT_EQ(xml_text(reply, "Envelope/Header/RelatesTo"), sent_id) << reply;
    EXPECT_EQ(xml_text(reply, "Envelope/Header/To"), std::string(WSA04) + "/role/anonymous") << reply;
    EXPECT_NE(xml_text(reply, "Envelope/Header/MessageID"), "") << reply;
    EXPECT_NE(xml_text(reply, "Envelope/Header/Action"), "") << reply;
}

// EXTERNALWSATO, the operator's address for replies to a ReplyTo, is used
// whole however much longer than the address it replaces; the reply goes
// there as a request, and the requester is told it was taken.
TEST(AddressingOperator, TheOperatorsReplyAddressIsUsedWhole)
{
    Listener operators;
    ASSERT_GT(operators.port(), 0);
    const std::string external = "http://127.0.0.1:" + std::to_string(operators.port()) +
                                 "/a/path/much/longer/than/the/callback/address";
    vesk::test::SoapAppOptions o;
    o.instance_xml = vesk::test::WSA_OUTBOUND_XML;
    o.config_files = vesk::test::wsa_config_files();
    o.drosk_env = {"EXTERNALWSATO=" + external};
    vesk::test::SoapApp app(o);
    ASSERT_TRUE(app.up());
    const std::string base = "http://127.0.0.1:" + std::to_string(app.port());
    std::string seen;
    std::thread stub([&] { seen = operators.serve_one("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"); });
    SoapConnection c(app.port());
    HttpReply r = c.exchange(
        soap_post(DOC, 1,
                  soap_envelope(1, demo_body("TOUPPER", "abc"),
                                wsa("To", base + DOC) + wsa("Action", "urn:a") + wsa("MessageID", "uuid:m1") +
                                    epr("ReplyTo", base + WSA_CALLBACK_PATH)),
                  false));
    stub.join();
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(seen.rfind("POST /a/path/much/longer/than/the/callback/address HTTP/1.1\r\n", 0), 0u) << seen;
    const std::string message = seen.substr(seen.find("\r\n\r\n") + 4);
    EXPECT_EQ(xml_text(message, "Envelope/Body/TOUPPERResponse/outbuf"), "ABC") << seen;
    EXPECT_EQ(xml_text(message, "Envelope/Header/RelatesTo"), "uuid:m1") << seen;
    EXPECT_EQ(xml_text(message, "Envelope/Header/To"), external) << seen;
}

// A configured outbound endpoint takes replies too, at its exact address
// only: another path or port on the same host, a longer path, a query, a
// path that climbs out, or a host hidden behind userinfo or a suffix is
// refused before anything connects there.
TEST(AddressingOutbound, AConfiguredOutboundEndpointTakesRepliesAtItsExactAddressOnly)
{
    Listener service;
    ASSERT_GT(service.port(), 0);
    const std::string hostport = "127.0.0.1:" + std::to_string(service.port());
    const std::string configured = "http://" + hostport + "/quote";
    vesk::test::SoapAppOptions o;
    o.instance_xml = vesk::test::WSA_OUTBOUND_XML;
    o.config_files = vesk::test::wsa_config_files();
    for (auto &f : o.config_files) {
        const size_t at = f.second.find("http://127.0.0.1:9/quote");
        if (at != std::string::npos)
            f.second.replace(at, strlen("http://127.0.0.1:9/quote"), configured);
    }
    vesk::test::SoapApp app(o);
    ASSERT_TRUE(app.up());
    const std::string base = "http://127.0.0.1:" + std::to_string(app.port());
    auto ask = [&](const std::string &reply_to) {
        SoapConnection c(app.port());
        return c.exchange(soap_post(DOC, 1,
                                    soap_envelope(1, demo_body("TOUPPER", "abc"),
                                                  wsa("To", base + DOC) + wsa("Action", "urn:a") +
                                                      wsa("MessageID", "uuid:o1") + epr("ReplyTo", reply_to)),
                                    false));
    };

    const int other = service.port() == 65535 ? 1 : service.port() + 1;
    const std::string other_port = "http://127.0.0.1:" + std::to_string(other) + "/quote";
    const std::string refused[] = {
        "http://" + hostport + "/other",
        "http://" + hostport + "/quote/more",
        "http://" + hostport + "/quotes",
        "http://" + hostport + "/quote?x=1",
        "http://" + hostport + "/quote/../admin",
        other_port,
        "http://" + hostport + "@evil.example/quote",
        "http://127.0.0.1.evil.example:" + std::to_string(service.port()) + "/quote",
        "https://" + hostport + "/quote",
    };
    for (const std::string &to : refused) {
        HttpReply r = ask(to);
        EXPECT_EQ(r.status, 500) << to << "\n" << r.body;
        EXPECT_NE(r.body.find("wsa:DestinationUnreachable"), std::string::npos) << to << "\n" << r.body;
        EXPECT_EQ(r.body.find(">ABC<"), std::string::npos) << to << ": the service was not called";
    }
    EXPECT_FALSE(service.connected()) << "nothing connected for an address the configuration does not name";

    std::string seen;
    std::thread stub([&] { seen = service.serve_one("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"); });
    HttpReply r = ask(configured);
    stub.join();
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(seen.rfind("POST /quote HTTP/1.1\r\n", 0), 0u) << seen;
    const std::string message = seen.substr(seen.find("\r\n\r\n") + 4);
    EXPECT_EQ(xml_text(message, "Envelope/Body/TOUPPERResponse/outbuf"), "ABC") << seen;
    EXPECT_EQ(xml_text(message, "Envelope/Header/RelatesTo"), "uuid:o1") << seen;
    EXPECT_EQ(xml_text(message, "Envelope/Header/To"), configured) << seen;
}

} // namespace
