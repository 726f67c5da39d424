// REST services of a booted gateway, driven with curl: query strings,
// JSON and XML bodies mapped into QBL32, VIEW32, VIEW and RECORD buffers
// that the demo's ECHO service sends back, so that each reply shows what
// the service received; exact 64-bit numbers, arrays, nested buffers and
// views, the error statuses of bad input, the customised status of a
// failed service, and templates from the metadata repository.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "demo_gateway.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::AppFixture;
using vesk::test::AppSpec;

// Builds the HTTP element that SetUpTestSuite puts into the deployment. The service name is the
// first part of the URL path and the HTTP method picks the entry, so "/q32" reaches three
// different definitions. Everything goes to ECHO except "reject", which needs a service that
// fails.
std::string services(int port)
{
    // An empty format leaves the content-type attribute out altogether. The "bare" service depends
    // on that: its QBL32 buffers have no format to go by and the requests end in 423, while
    // STRING, XML, CARRAY and MBSTRING services work without one.
    auto svc = [](const std::string &name, const std::string &format, const std::string &methods) {
        return "<Service name=\"" + name + "\"" + (format.empty() ? "" : " content-type=\"" + format + "\"") + ">" +
               methods + "</Service>";
    };
    // The extra text is pasted in right behind the closing quote of inputbuffer, so it must bring
    // its own leading blank, as " reposservice=..." does.
    auto method = [](const char *m, const char *service, const char *buffer, const char *extra = "") {
        return std::string("<Method name=\"") + m + "\" service=\"" + service + "\" inputbuffer=\"" + buffer + "\"" +
               extra + "/>";
    };
    // Within q32 only POST names a repository service. A single occurrence therefore comes back as
    // an array from POST but as a scalar from GET and PUT, and expected replies must be written
    // for the method used.
    return "<HTTP><Network http=\"127.0.0.1:" + std::to_string(port) + "\"/>" +
           svc("q32", "JSON",
               method("GET", "ECHO", "QBL32") + method("POST", "ECHO", "QBL32", " reposservice=\"RQ32\"") +
                   method("PUT", "ECHO", "QBL32")) +
           svc("q32x", "XML", method("GET", "ECHO", "QBL32") + method("POST", "ECHO", "QBL32")) +
           svc("arr", "JSON", method("POST", "ECHO", "QBL32", " jsonTopLevelArray=\"true\"")) +
           svc("v32", "JSON", method("POST", "ECHO", "VIEW32/shape") + method("GET", "ECHO", "VIEW32/shape")) +
           svc("v32x", "XML", method("POST", "ECHO", "VIEW32/shape")) +
           svc("v16", "JSON", method("POST", "ECHO", "VIEW/flat")) +
           svc("rec", "JSON", method("POST", "ECHO", "RECORD/order")) +
           svc("recx", "XML", method("POST", "ECHO", "RECORD/order")) +
           svc("str", "", method("GET", "ECHO", "STRING") + method("POST", "ECHO", "STRING")) +
           svc("xml", "", method("POST", "ECHO", "XML")) +
           svc("bin", "", method("GET", "ECHO", "CARRAY") + method("POST", "ECHO", "CARRAY")) +
           svc("mb", "", method("POST", "ECHO", "MBSTRING")) +
           svc("bare", "", method("GET", "ECHO", "QBL32") + method("POST", "ECHO", "QBL32")) +
           svc("reject", "JSON",
               method("POST", "REJECT", "QBL32", " enableRplyBuffer=\"true\"") +
                   method("PUT", "REJECT", "QBL32", " enableRplyBuffer=\"false\"")) +
           "</HTTP>";
}

// The status stays -1 when curl could not be started or printed no line end. When curl runs but
// gets no HTTP answer it prints 000, which becomes 0. Neither equals a status the tests expect.
struct Reply {
    int status = -1;
    std::string body;
};

// Makes one shell word of any text: inside single quotes only the single quote itself is special,
// so each is replaced by a closing quote, an escaped quote and an opening one. The body <a x='1'>
// thus reaches curl with its quotes intact.
std::string quoted(const std::string &s)
{
    return "'" + vesk::test::replace_all(s, "'", "'\\''") + "'";
}

// One gateway is booted for the whole suite and shared by its tests, hence the static members.
// Requests go through call(), directly or by way of post(), and structured replies are compared
// after squeezed().
class Rest : public ::testing::Test {
protected:
    // The order matters: the ports go into the copied configuration, gorsen loads that copy, and
    // only then are the servers booted. A failed ASSERT just leaves this function, with booted_
    // still false, which is what SetUp() and TearDownTestSuite() go by.
    static void SetUpTestSuite()
    {
        // Chosen first because the same number is written into the deployment by services() and
        // into each URL by call().
        port_ = vesk::test::loopback_free_port();
        // The demo configuration with the REST services in the demo
        // instance's inbound side, its SOAP endpoints on another free port.
        namespace fs = std::filesystem;
        // The rewritten configuration lives in a directory of its own, so the demo's files stay as
        // they are. It is held in a static member because the servers need it until the suite
        // ends.
        dep_dir_ = std::make_unique<vesk::test::TempDir>();
        std::string soap_port = std::to_string(vesk::test::loopback_free_port());
        // The copy is flat: each entry is written under its bare file name. The SOAP address is
        // replaced in all of them, the REST services go into deployment.xml alone.
        for (const auto &e : fs::directory_iterator(DEMO_CONFIG_DIR)) {
            std::string t = vesk::test::file_text(e.path().string());
            t = vesk::test::replace_all(t, "127.0.0.1:18700", "127.0.0.1:" + soap_port);
            // Putting the services in front of the closing tag keeps what the Inbound element
            // already holds. This counts on a single Inbound: a second one would receive the same
            // services on the same port.
            if (e.path().filename() == "deployment.xml")
                t = vesk::test::replace_all(t, "</Inbound>", services(port_) + "</Inbound>");
            dep_dir_->write(e.path().filename().string(), t);
        }
        // Must come before the system() call below, since gorsen inherits the environment of this
        // process. The variable remains set after the suite.
        setenv("VESKCONFIG", (dep_dir_->path() + "/config.dev").c_str(), 1);
        std::string gorsen = AppFixture::program("gorsen");
        // The directory goes into the shell command unquoted, so its path must hold no blanks or
        // shell characters. The output is thrown away; the exit status alone tells whether the
        // load worked.
        std::string cmd = "VNX_ULOG_DIR=" + dep_dir_->path() + " " + gorsen + " -y " + dep_dir_->path() +
                          "/deployment.xml >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << "the configuration did not load";

        // All three servers get the same environment, because gateway and service must agree on
        // the field, view and record definitions behind a buffer. VIEW32 and the 16-bit VIEW have
        // separate variables and files. The last entry names the field from which the status of a
        // failed service is taken.
        std::vector<std::string> env = {
            std::string("FLDTBLDIR32=") + REST_DEMO_DIR + ":" + QBL_UDATAOBJ,
            "FIELDTBLS32=rest.flds,wssoapflds",
            std::string("VIEWDIR32=") + REST_DEMO_DIR,
            "VIEWFILES32=rest.VV",
            std::string("VIEWDIR=") + REST_DEMO_DIR,
            "VIEWFILES=rest16.VV",
            std::string("RECORDDIR=") + REST_DEMO_DIR,
            "RECORDFILES=rest.R",
            "DROSK_HTTP_RESP_FIELD=HTTPSTAT",
        };
        AppSpec spec;
        // Serves the descriptions in rest.repos, among them RQ32, which the POST method of q32
        // refers to.
        spec.servers.push_back({"APP", 1, "vnxrepos", {"-f", std::string(REST_DEMO_DIR) + "/rest.repos"}, env, 0});
        spec.servers.push_back({"APP", 2, "vnxdemo", {}, env, 0});
        spec.servers.push_back({"APP", 3, "drosk", {"-i", "demo"}, env, 0});
        app_ = std::make_unique<AppFixture>(spec);
        std::string out;
        // Kept apart from app_, which exists even when the boot has failed; a shutdown is due only
        // after a successful one.
        booted_ = app_->boot(&out);
        ASSERT_TRUE(booted_) << out;
    }
    static void TearDownTestSuite()
    {
        if (app_ && booted_)
            app_->shutdown();
        // The servers' fixture goes before the configuration directory, so that the directory
        // outlasts whatever was started from it.
        app_.reset();
        dep_dir_.reset();
    }
    void SetUp() override { ASSERT_TRUE(booted_); }

    // curl with ARGS against PATH; the status and the body.
    static Reply call(const std::string &path, const std::vector<std::string> &args = {})
    {
        // With -w curl adds a line end and the status behind the body, so one pipe carries both:
        // {"A":1} answered with 200 is read as {"A":1}, a line end and 200. The limit of 60
        // seconds keeps a hanging gateway from blocking the run.
        std::string cmd = "curl -s --max-time 60 -o - -w '\\n%{http_code}'";
        for (const std::string &a : args)
            cmd += " " + quoted(a);
        cmd += " " + quoted("http://127.0.0.1:" + std::to_string(port_) + path);
        Reply r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char buf[4096];
        size_t n;
        std::string out;
        // Appended by count, not as a C string, so that binary replies keep all their bytes.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        // The last line end is the one curl added, so those in the body survive: from "a", "b" and
        // "200" on three lines the body is the first two. Searching from the front would cut such
        // a body short.
        size_t nl = out.rfind('\n');
        if (nl == std::string::npos)
            return r;
        r.status = atoi(out.c_str() + nl + 1);
        r.body = out.substr(0, nl);
        return r;
    }
    // Sends PUT as well, through the method argument. The body must not begin with "@", which curl
    // would take for the name of a file to send.
    static Reply post(const std::string &path, const std::string &type, const std::string &body,
                      const char *method = "POST")
    {
        std::vector<std::string> args = {"-X", method, "--data-binary", body};
        // An empty type adds no header here, but curl then sends its own default for data,
        // application/x-www-form-urlencoded.
        if (!type.empty()) {
            args.push_back("-H");
            args.push_back("Content-Type: " + type);
        }
        return call(path, args);
    }
    // The body without blanks and line ends, for comparing JSON and XML.
    static std::string squeezed(const std::string &s)
    {
        std::string out;
        // Blanks inside double quotes are data and stay. The state flips at each quote without
        // regard to a backslash, so replies with escaped quotes must not be compared this way. In
        // XML the text between tags is unquoted and loses its blanks too, as does the declaration,
        // which becomes <?xmlversion="1.0"encoding="UTF-8"?>.
        bool in_string = false;
        for (char c : s) {
            if (c == '"')
                in_string = !in_string;
            if (!in_string && (c == ' ' || c == '\n' || c == '\t' || c == '\r'))
                continue;
            out += c;
        }
        return out;
    }

    static int port_;
    // True only once boot() has succeeded.
    static bool booted_;
    static std::unique_ptr<vesk::test::TempDir> dep_dir_;
    static std::unique_ptr<AppFixture> app_;
};

int Rest::port_ = 0;
bool Rest::booted_ = false;
std::unique_ptr<vesk::test::TempDir> Rest::dep_dir_;
std::unique_ptr<AppFixture> Rest::app_;

// Replies list the fields in the buffer's order: by field id, each field's
// occurrences in turn.
struct Case {
    const char *what;
    const char *method;  // GET: the path carries the query
    const char *path;
    const char *type;
    // A C string, so a body cannot contain a zero byte.
    const char *body;
    int status;
    // An empty string is not the same as nullptr: it demands an empty body, as for the XML buffer
    // that is not well-formed.
    const char *reply;   // the squeezed reply body; nullptr: not compared
};

TEST_F(Rest, RequestsOfEachBufferTypeComeBackAsTheServiceGotThem)
{
    // Several values are chosen at the edge of a type. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so it returns intact only if it never passes through one;
    // 18446744073709551615 and 4294967295 are the largest unsigned 64-bit and 32-bit numbers. 10.0
    // is accepted for an integer field since nothing is lost. C comes before A and B in the first
    // reply because the order is that of the field ids, not of the query.
    const Case cases[] = {
        {"query into fielded fields", "GET", "/q32?A=1&B=a%20b+c&C=-3", "", "", 200,
         "{\"C\":-3,\"A\":1,\"B\":\"a b c\"}"},
        {"query key without value skipped", "GET", "/q32?A=1&B", "", "", 200, "{\"A\":1}"},
        {"one-character query adds nothing", "GET", "/q32?A", "", "", 200, "{}"},
        {"JSON arrays become occurrences", "POST", "/q32", "application/json", "{\"A\":[1,2,3],\"B\":\"x\"}", 200,
         "{\"A\":[1,2,3],\"B\":[\"x\"]}"},
        {"64-bit integers and doubles exactly", "POST", "/q32", "application/json",
         "{\"L\":9007199254740993,\"U\":18446744073709551615,\"D\":0.30000000000000004,\"UL\":4294967295}", 200,
         "{\"D\":0.30000000000000004,\"UL\":4294967295,\"L\":9007199254740993,\"U\":18446744073709551615}"},
        {"integral double into a 64-bit field", "POST", "/q32", "application/json", "{\"L\":10.0}", 200,
         "{\"L\":10}"},
        {"flags, characters and bytes", "POST", "/q32", "application/json",
         "{\"T\":true,\"CH\":\"xyz\",\"BIN\":\"AAEC\"}", 200, "{\"CH\":\"x\",\"BIN\":\"AAEC\",\"T\":true}"},
        {"nested QBL32", "PUT", "/q32", "application/json", "{\"N\":{\"A\":5,\"N\":{\"B\":\"deep\"}}}", 200,
         "{\"N\":{\"A\":5,\"N\":{\"B\":\"deep\"}}}"},
        {"embedded view in QBL32", "PUT", "/q32", "application/json",
         "{\"V\":{\"point\":{\"x\":3,\"y\":-4,\"label\":\"p\"}}}", 200,
         "{\"V\":{\"point\":{\"x\":3,\"y\":-4,\"label\":\"p\"}}}"},
        {"unknown members go to the catch-all fields", "PUT", "/q32", "application/json",
         "{\"X\":5,\"Y\":5.5,\"Z\":\"s\"}", 200, nullptr},
        {"top-level array of one field", "POST", "/arr", "application/json", "{\"A\":[7,8,9]}", 200, "[7,8,9]"},
        {"top-level array of one value", "POST", "/arr", "application/json", "{\"A\":7}", 200, "[7]"},
        {"top-level array of nothing", "POST", "/arr", "application/json", "{}", 200, "[]"},
        {"VIEW32 with counted array and embedded view", "POST", "/v32", "application/json",
         "{\"id\":9,\"nums\":[1,2],\"tag\":\"t\",\"corner\":{\"x\":1,\"y\":2,\"label\":\"c\"}}", 200,
         "{\"id\":9,\"nums\":[1,2],\"tag\":\"t\",\"corner\":{\"x\":1,\"y\":2,\"label\":\"c\"}}"},
        {"VIEW32 with an empty counted array", "POST", "/v32", "application/json", "{\"id\":1}", 200,
         "{\"id\":1,\"tag\":\"\",\"corner\":{\"x\":0,\"y\":0,\"label\":\"\"}}"},
        {"VIEW32 from a query", "GET", "/v32?id=4&tag=q", "", "", 200,
         "{\"id\":4,\"tag\":\"q\",\"corner\":{\"x\":0,\"y\":0,\"label\":\"\"}}"},
        {"16-bit VIEW", "POST", "/v16", "application/json", "{\"id\":2,\"nums\":[5],\"tag\":\"v\"}", 200,
         "{\"id\":2,\"nums\":5,\"tag\":\"v\"}"},
        {"RECORD with a repeated group", "POST", "/rec", "application/json",
         "{\"id\":1,\"name\":\"Ann\",\"lines\":[{\"item\":\"pen\",\"qty\":2},{\"item\":\"ink\",\"qty\":3}]}", 200,
         "{\"id\":1,\"name\":\"Ann\",\"lines\":[{\"item\":\"pen\",\"qty\":2},{\"item\":\"ink\",\"qty\":3}]}"},
        {"XML into QBL32, reply in XML", "POST", "/q32x", "application/xml", "<R><A>1</A><B>x</B></R>", 200,
         "<?xmlversion=\"1.0\"encoding=\"UTF-8\"?><root><A>1</A><B>x</B></root>"},
        {"XML embedded view", "POST", "/q32x", "application/xml",
         "<R><V><point><x>1</x><y>2</y><label>l</label></point></V></R>", 200,
         "<?xmlversion=\"1.0\"encoding=\"UTF-8\"?><root><V><point><x>1</x><y>2</y><label>l</label></point></V>"
         "</root>"},
        {"XML into VIEW32", "POST", "/v32x", "application/xml", "<s><id>3</id><tag>z</tag></s>", 200, nullptr},
        {"XML into RECORD groups", "POST", "/recx", "text/xml",
         "<o><id>5</id><lines><any><item>cup</item><qty>1</qty></any></lines></o>", 200, nullptr},
        {"STRING query keeps its first key", "GET", "/str?a=b", "", "", 200, "a"},
        {"STRING body", "POST", "/str", "text/plain", "  two  blanks ", 200, "  two  blanks "},
        {"XML buffer as it came", "POST", "/xml", "application/xml", "<a x='1'> b </a>", 200, "<a x='1'> b </a>"},
        {"XML buffer that is not well-formed", "POST", "/xml", "application/xml", "<a><b></a>", 500, ""},
        {"bytes from a base64 query", "GET", "/bin?QUJD", "", "", 200, "ABC"},
        {"bytes of a body", "POST", "/bin", "application/octet-stream", "x\001y", 200, "x\001y"},
        {"multibyte text", "POST", "/mb", "text/plain; charset=utf-8", "gr\xc3\xbc\xc3\x9f", 200,
         "gr\xc3\xbc\xc3\x9f"},
        {"XML text keeps its blanks", "POST", "/q32x", "application/xml", "<R><B>  x  y </B></R>", 200,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // GET rows go out without body or type, so those columns are not used for them.
        Reply r = std::string(c.method) == "GET" ? call(c.path) : post(c.path, c.type, c.body, c.method);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Structured replies are compared without their layout blanks, the
        // others byte for byte.
        if (c.reply) {
            // The check of the first character is needed because strchr() also finds the
            // terminating zero: without it an empty expected reply would count as structured, and
            // blanks in the real body would be overlooked. The row expecting <a x='1'> b </a> is
            // not structured, so its blanks must match.
            bool structured = (*c.reply && strchr("{[", c.reply[0])) || strncmp(c.reply, "<?xml", 5) == 0;
            EXPECT_EQ(structured ? squeezed(r.body) : r.body, c.reply);
        }
    }
    // The catch-all fields hold the names and values of unknown members.
    Reply any = post("/q32", "application/json", "{\"X\":5,\"Y\":5.5,\"Z\":\"s\"}", "PUT");
    // Each unknown member leaves its name in TA_JSON_NAME and its value in the field for its type:
    // 5 as a long, 5.5 as a double, "s" as a string. The names share one field and so form an
    // array, while each value is a single occurrence and stays a scalar.
    EXPECT_EQ(squeezed(any.body),
              "{\"TA_JSON_LONG\":5,\"TA_JSON_DOUBLE\":5.5,\"TA_JSON_NAME\":[\"X\",\"Y\",\"Z\"],\"TA_JSON_STRING\":\"s\"}");
    Reply blanks = post("/q32x", "application/xml", "<R><B>  x  y </B></R>");
    // Looks at the raw body, because squeezed() would remove the very blanks in question. The
    // table row for this request checks the status only.
    EXPECT_THAT(blanks.body, HasSubstr("<B>  x  y </B>"));
    Reply jblanks = post("/q32", "application/json", "{\"B\":\"  x \\n\"}", "PUT");
    EXPECT_THAT(jblanks.body, HasSubstr("\"  x \\n\""));
    Reply group = post("/recx", "text/xml", "<o><id>5</id><lines><any><item>cup</item><qty>1</qty></any></lines></o>");
    // The request calls the element of one occurrence "any"; the reply names it after the group,
    // which gives lines within lines.
    EXPECT_THAT(squeezed(group.body), HasSubstr("<lines><lines><item>cup</item><qty>1</qty></lines></lines>"));
}

TEST_F(Rest, BadInputGetsItsOwnStatusAndNeverANarrowedValue)
{
    // The status tells where the input failed: 425 in the query, 423 for a structured buffer
    // without a format, 420 in JSON, 421 for XML that is refused as a document, 422 for readable
    // XML that does not fit the fields. The numbers would look plausible if cut down: 70000 kept
    // to 16 bits is 4464, and 5000000000 kept to 32 bits is 705032704. 10.5 is refused where 10.0
    // passes, as its fraction would be lost.
    const Case cases[] = {
        {"unknown query key", "GET", "/q32?NOPE=1", "", "", 425, nullptr},
        {"query value that is no number", "GET", "/q32?A=abc", "", "", 425, nullptr},
        {"query value out of range", "GET", "/q32?C=70000", "", "", 425, nullptr},
        {"query string too long for its view member", "GET", "/v32?tag=muchtoolong", "", "", 425, nullptr},
        {"structured query without content type", "GET", "/bare?A=1", "", "", 423, nullptr},
        {"structured body without content type", "POST", "/bare", "", "{\"A\":1}", 423, nullptr},
        {"JSON string for a long field", "POST", "/q32", "application/json", "{\"A\":\"1\"}", 420, nullptr},
        {"70000 into a short", "POST", "/q32", "application/json", "{\"C\":70000}", 420, nullptr},
        {"5000000000 into a long", "POST", "/q32", "application/json", "{\"A\":5000000000}", 420, nullptr},
        {"10.5 into a 64-bit field", "POST", "/q32", "application/json", "{\"L\":10.5}", 420, nullptr},
        {"true into a long", "POST", "/q32", "application/json", "{\"A\":true}", 420, nullptr},
        {"bad base64", "POST", "/q32", "application/json", "{\"BIN\":\"@@@\"}", 420, nullptr},
        {"not JSON", "POST", "/q32", "application/json", "{\"A\":", 420, nullptr},
        {"leading zero", "POST", "/q32", "application/json", "{\"A\":007}", 420, nullptr},
        {"array longer than a view member", "POST", "/v32", "application/json", "{\"nums\":[1,2,3,4,5,6]}", 420,
         nullptr},
        {"array longer than a record group", "POST", "/rec", "application/json",
         "{\"lines\":[{\"qty\":1},{\"qty\":2},{\"qty\":3}]}", 420, nullptr},
        {"unknown view member", "POST", "/v32", "application/json", "{\"nope\":1}", 420, nullptr},
        {"XML not well-formed", "POST", "/q32x", "application/xml", "<R><A>1</R>", 421, nullptr},
        {"XML with a DOCTYPE", "POST", "/q32x", "application/xml",
         "<!DOCTYPE R [<!ENTITY x \"y\">]><R><B>&x;</B></R>", 421, nullptr},
        {"XML element that is no field", "POST", "/q32x", "application/xml", "<R><E><x/></E></R>", 422, nullptr},
        {"XML children under a string field", "POST", "/q32x", "application/xml", "<R><B><x>1</x></B></R>", 422,
         nullptr},
        {"XML number out of range", "POST", "/q32x", "application/xml", "<R><C>70000</C></R>", 422, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = std::string(c.method) == "GET" ? call(c.path) : post(c.path, c.type, c.body, c.method);
        // No row here gives a reply to compare; the body is printed only to explain a wrong
        // status.
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    // The gateway serves on after all of them.
    EXPECT_EQ(call("/q32?A=2").status, 200);
}

TEST_F(Rest, FailedServiceAnswersWithTheStatusItsErrorBufferNames)
{
    // enableRplyBuffer: the error buffer is the body, its HTTPSTAT the status.
    Reply r = post("/reject", "application/json", "{\"HTTPSTAT\":404,\"B\":\"gone\"}");
    EXPECT_EQ(r.status, 404);
    // HTTPSTAT has served as the status and is gone from the body; just the remaining field is
    // sent.
    EXPECT_EQ(squeezed(r.body), "{\"B\":\"gone\"}");
    // Without HTTPSTAT the failure is a server error, still with the buffer.
    r = post("/reject", "application/json", "{\"B\":\"x\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(squeezed(r.body), "{\"B\":\"x\"}");
    // Without enableRplyBuffer the error buffer stays out of the reply.
    r = post("/reject", "application/json", "{\"HTTPSTAT\":404,\"B\":\"secret\"}", "PUT");
    // The 404 in the buffer has no effect here: with enableRplyBuffer off, neither its content nor
    // its status field reaches the client.
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body, Not(HasSubstr("secret")));
}

TEST_F(Rest, RepositoryTemplateMakesAnArrayOfASingleOccurrence)
{
    // B is an array in the repository's description of RQ32 (the POST
    // method's), a scalar for the GET method, which has none.
    Reply with = post("/q32", "application/json", "{\"B\":\"one\"}");
    // The same rule shapes the table row that posts "B":"x" to /q32 and expects ["x"], so a change
    // to RQ32 affects both tests.
    EXPECT_EQ(squeezed(with.body), "{\"B\":[\"one\"]}");
    Reply without = call("/q32?B=one");
    EXPECT_EQ(squeezed(without.body), "{\"B\":\"one\"}");
}

} // namespace
