// The security policy step of an arriving SOAP request on a platform with
// security level 1 (an application password), in this process on the demo
// configuration (soapin_probe.h): the HTTP Basic password is checked by
// the platform, and a wrong or missing one is answered 401 with the
// gateway's realm and the request never reaches the service.
//
// The platform's application description is read once per process, so
// this program has it from the start: level 1 with its password.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "soapin_probe.h"
#include "vnx_appdesc.h"
#include "vnxserver.h"

namespace {

using vesk::test::AppFixture;
using vesk::test::AppSpec;
using vesk::test::demo_body;
using vesk::test::soap_envelope;
using vesk::test::SoapinProbe;
using vesk::test::SoapinSeen;

class SoapSecurityLevel1 : public ::testing::Test {
protected:
    static std::unique_ptr<AppFixture> app;
    static std::unique_ptr<SoapinProbe> probe;
    static void SetUpTestSuite()
    {
        char hash[256];
        ASSERT_EQ(vnx_password_hash("open sesame", -1, 1000, hash, sizeof hash), 0);
        AppSpec spec;
        spec.security = 1;
        spec.extra.push_back(std::string("APPPW ") + hash);
        app = std::make_unique<AppFixture>(spec);
        srv_security_level = 1; // as start-up reads it from the platform
        probe = std::make_unique<SoapinProbe>();
    }
    static void TearDownTestSuite()
    {
        probe.reset();
        app.reset();
        srv_security_level = 0;
    }
    void SetUp() override { ASSERT_TRUE(probe && probe->ok()); }
};
std::unique_ptr<AppFixture> SoapSecurityLevel1::app;
std::unique_ptr<SoapinProbe> SoapSecurityLevel1::probe;

TEST_F(SoapSecurityLevel1, OnlyTheApplicationPasswordLetsARequestIn)
{
    struct Case {
        const char *what;
        std::string authorization; // the header line, or none
        const char *refusal;       // the fault string, or none for a request let in
    } cases[] = {
        {"the right password", "Authorization: Basic c29tZW9uZTpvcGVuIHNlc2FtZQ==\r\n", nullptr},
        {"a wrong password", "Authorization: Basic c29tZW9uZTpvcGVuIHNheXMgbWU=\r\n", "Authentication failed"},
        {"an empty password", "Authorization: Basic c29tZW9uZTo=\r\n", "Authentication failed"},
        {"no credentials", "", "Cannot get the HTTP credentials of the request"},
    };
    const std::string request = soap_envelope(1, demo_body("TOUPPER", "let me in"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoapinSeen s = probe->post(request, 0, c.authorization);
        EXPECT_TRUE(s.run.ended);
        if (!c.refusal) {
            ASSERT_TRUE(s.called) << s.message;
            EXPECT_EQ(s.user, "someone");
            continue;
        }
        EXPECT_FALSE(s.called) << "a refused request never reaches the service";
        ASSERT_TRUE(s.failed);
        EXPECT_EQ(s.kind, "InnerError");
        EXPECT_EQ(s.code, 1004);
        EXPECT_EQ(s.message, c.refusal);
        EXPECT_EQ(s.engine_error, 401);
        EXPECT_EQ(s.realm, "Varnex Web Service");
        EXPECT_EQ(s.run.reply.rfind("HTTP/1.1 401 ", 0), 0u) << s.run.reply;
        EXPECT_NE(s.run.reply.find("WWW-Authenticate: Basic realm=\"Varnex Web Service\"\r\n"), std::string::npos)
            << s.run.reply;
        EXPECT_NE(s.run.reply.find(c.refusal), std::string::npos) << s.run.reply;
        EXPECT_EQ(s.run.reply.find("LET ME IN"), std::string::npos);
    }
}

} // namespace
