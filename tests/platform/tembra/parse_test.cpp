// The deployment parser: a good deployment gives its records; each broken
// one fails with a message that names the file, the line and the problem,
// and gives no records.
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>

#include "tembra.h"
#include "ulog_reader.h"

namespace {

using testing::HasSubstr;
using vesk::test::TempDir;

const char *const kDeployHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Deployment xmlns=\"" CFG_DEPLOY_NS "\">\n";

// A deployment importing a.wsdf, with one instance using the binding's
// endpoint; INSTANCE replaces the instance's inner part.
std::string deployment(const std::string &instance = "", const std::string &id = "gw",
                       const std::string &extra = "")
{
    std::string inner = instance.empty()
                            ? "\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"D:B\">\n"
                              "\t\t\t\t\t<Endpoint use=\"E\"></Endpoint>\n\t\t\t\t</Binding>\n\t\t\t</Inbound>\n"
                            : instance;
    return std::string(kDeployHead) + "\t<WSDF>\n\t\t<Import location=\"a.wsdf\"></Import>\n\t</WSDF>\n" +
           "\t<WSGateway>\n\t\t<GWInstance id=\"" + id + "\">\n" + inner + "\t\t</GWInstance>\n" + extra +
           "\t</WSGateway>\n</Deployment>\n";
}

// Builds the definition that deployment() refers to as D:B with endpoint E, so the default name,
// binding id and endpoint id must stay in step with the default instance there.
std::string wsdf(const std::string &bindings = "", const std::string &name = "D")
{
    std::string b = bindings.empty()
                        ? "\t<WSBinding id=\"B\">\n\t\t<Servicegroup id=\"G\">\n"
                          "\t\t\t<Service name=\"OP\">\n\t\t\t</Service>\n\t\t</Servicegroup>\n"
                          "\t\t<SOAP version=\"1.1\" style=\"document\" use=\"literal\">\n"
                          "\t\t\t<AccessingPoints>\n"
                          "\t\t\t\t<Endpoint address=\"http://127.0.0.1:9000/x\" id=\"E\"></Endpoint>\n"
                          "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n"
                        : bindings;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Definition xmlns=\"" CFG_WSDF_NS "\" name=\"" + name +
           "\" wsdlNamespace=\"urn:x\">\n" + b + "</Definition>\n";
}

// After a parse that returned 0 the records in req belong to the test, which releases them with
// cfg_request_free. After a failure the record pointers are expected to be null and nothing is
// freed.
struct Parsed {
    int rc;
    std::string err;
    cfg_request req;
};

Parsed parse(const std::string &path)
{
    Parsed p;
    // Zeroing first means that the null record pointers checked after a failure cannot be confused
    // with leftover stack contents.
    memset(&p.req, 0, sizeof p.req);
    // Messages are read from stderr, so the capture must enclose the call. GoogleTest allows one
    // stderr capture at a time, hence each start is paired with its get before parse() returns.
    testing::internal::CaptureStderr();
    p.rc = cfg_parse_deployment(&p.req, path.c_str(), nullptr);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(ParseDeployment, AGoodDeploymentGivesItsRecords)
{
    TempDir dir;
    dir.write("a.wsdf", wsdf());
    Parsed p = parse(dir.write("d.xml", deployment()));
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.err, "");
    // Six sections get one record each from the small deployment and the last three get none. The
    // order is that of the section numbers, which also index _wssection for the table name in a
    // failure message.
    const int expected[CFG_SECTIONS] = {1, 1, 1, 1, 1, 1, 0, 0, 0};
    for (int s = 0; s < CFG_SECTIONS; s++)
        EXPECT_EQ(p.req.count[s], expected[s]) << _wssection[s].table;
    // Records are kept per section as untyped arrays, so the cast must match the section used as
    // the index. The pointer is to the first record, which is the only one here.
    const cfg_deploy_record *d = static_cast<const cfg_deploy_record *>(p.req.records[CFG_SEC_DEPLOY]);
    EXPECT_EQ(std::string(d->file), dir.path() + "/d.xml");
    const cfg_instance_record *in = static_cast<const cfg_instance_record *>(p.req.records[CFG_SEC_INSTANCE]);
    EXPECT_STREQ(in->id, "gw");
    // Slots hold the index of a record in another section, not a pointer: the single inbound
    // endpoint is record 0.
    EXPECT_EQ(in->inbound[0], 0);
    // Unused slots hold -1, not 0 (which is a valid index).
    EXPECT_EQ(in->inbound[1], -1);
    EXPECT_EQ(in->outbound_used[0], -1);
    // Looking at the last slot shows that the -1 filling reaches the end of the array and not just
    // its first entries.
    EXPECT_EQ(in->http[CFG_HTTP_SLOTS - 1], -1);
    const cfg_endpoint_record *e = static_cast<const cfg_endpoint_record *>(p.req.records[CFG_SEC_ENDPOINT]);
    EXPECT_STREQ(e->host, "127.0.0.1");
    EXPECT_EQ(e->port, 9000);
    EXPECT_STREQ(e->path, "/x");
    // The head of a record carries a mark computed from its section number, so the endpoint record
    // must hold the endpoint section's value.
    EXPECT_EQ(e->head.mark, CFG_REC_MARK(CFG_SEC_ENDPOINT));
    cfg_request_free(&p.req);
}

TEST(ParseDeployment, WhiteSpaceAndEmptyAttributesDoNotCount)
{
    TempDir dir;
    // Blank lines and indentation of any kind, and an empty wsname and
    // soapAction, which mean "not set".
    dir.write("a.wsdf",
              "<Definition xmlns=\"" CFG_WSDF_NS "\"\n   name=\"D\"  wsname=\"\" wsdlNamespace=\"urn:x\">\n\n"
              "  <WSBinding id=\"B\"><Servicegroup id=\"G\"><Service name=\"OP\" soapAction=\"\"/>"
              "</Servicegroup><SOAP><AccessingPoints>\n     <Endpoint address=\"https://h/p\" id=\"E\">"
              "\n  <Realm>  r  </Realm>\n </Endpoint></AccessingPoints></SOAP></WSBinding></Definition>");
    // The default deployment still refers to D:B and E, so a return of 0 also shows that those
    // names are found in this differently laid out definition.
    Parsed p = parse(dir.write("d.xml", deployment()));
    ASSERT_EQ(p.rc, 0) << p.err;
    auto *def = static_cast<const cfg_definition_record *>(p.req.records[CFG_SEC_DEFINITION]);
    EXPECT_STREQ(def->wsname, "");
    auto *e = static_cast<const cfg_endpoint_record *>(p.req.records[CFG_SEC_ENDPOINT]);
    // Blanks around element text are trimmed: the two on either side of r in the Realm element are
    // gone.
    EXPECT_STREQ(e->realm, "r");
    EXPECT_EQ(e->port, 443);
    EXPECT_EQ(e->tls, 1);
    auto *b = static_cast<const cfg_binding_record *>(p.req.records[CFG_SEC_BINDING]);
    // The SOAP element above has no attributes at all, so these three codes are the defaults the
    // parser fills in.
    EXPECT_EQ(b->soap_version, 1);
    EXPECT_EQ(b->style, 2);
    EXPECT_EQ(b->use, 2);
    cfg_request_free(&p.req);
}

// Each case writes its own set of files, keyed by name, and then parses d.xml. The problem is
// matched as a part of the message, so the wording around it may change freely.
struct BrokenCase {
    const char *what;
    std::map<std::string, std::string> files;   // d.xml is the deployment
    const char *file;                            // the file the message names
    int line;                                    // 0: not checked
    const char *problem;
};

std::string escape_regex(const std::string &s)
{
    // Each character with a meaning in a regular expression gets a backslash in front, $& standing
    // for the matched character. Thus d.xml becomes d\.xml and its dot matches only a dot. The
    // pattern is static so that it is compiled once.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

TEST(ParseDeployment, BrokenDeploymentsNameTheProblem)
{
    const std::string two_bindings =
        "\t<WSBinding id=\"B\">\n\t\t<SOAP>\n\t\t\t<AccessingPoints>\n"
        "\t\t\t\t<Endpoint address=\"http://h:1/x\" id=\"E\"></Endpoint>\n"
        "\t\t\t\t<Endpoint address=\"http://h:1/y\" id=\"E\"></Endpoint>\n"
        "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n";
    const BrokenCase cases[] = {
        {"not well-formed XML", {{"d.xml", deployment().substr(0, 200)}, {"a.wsdf", wsdf()}}, "d.xml", 0,
         "not well-formed"},
        {"an unknown definition", {{"d.xml", deployment("\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"X:B\">\n"
                                                         "\t\t\t\t\t<Endpoint use=\"E\"></Endpoint>\n"
                                                         "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n")},
                                    {"a.wsdf", wsdf()}}, "d.xml", 10, "names no imported definition 'X'"},
        {"an unknown binding", {{"d.xml", deployment("\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"D:Z\">\n"
                                                      "\t\t\t\t\t<Endpoint use=\"E\"></Endpoint>\n"
                                                      "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n")},
                                 {"a.wsdf", wsdf()}}, "d.xml", 10, "has no binding 'Z'"},
        {"an unknown endpoint", {{"d.xml", deployment("\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"D:B\">\n"
                                                       "\t\t\t\t\t<Endpoint use=\"NOPE\"></Endpoint>\n"
                                                       "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n")},
                                  {"a.wsdf", wsdf()}}, "d.xml", 10, "has no endpoint 'NOPE'"},
        {"a malformed binding reference", {{"d.xml", deployment("\t\t\t<Inbound>\n\t\t\t\t<Binding ref=\"DB\">\n"
                                                                 "\t\t\t\t</Binding>\n\t\t\t</Inbound>\n")},
                                            {"a.wsdf", wsdf()}}, "d.xml", 9, "not DEFINITION:BINDING"},
        {"a duplicate instance id", {{"d.xml", deployment("", "gw", "\t\t<GWInstance id=\"gw\">\n\t\t</GWInstance>\n")},
                                      {"a.wsdf", wsdf()}}, "d.xml", 14, "'gw' is used twice"},
        {"a duplicate endpoint id", {{"d.xml", deployment()}, {"a.wsdf", wsdf(two_bindings)}}, "a.wsdf", 7,
         "endpoint 'E' is defined twice"},
        {"a duplicate binding id",
         {{"d.xml", deployment()}, {"a.wsdf", wsdf(std::string("\t<WSBinding id=\"B\">\n\t</WSBinding>\n") +
                                                   "\t<WSBinding id=\"B\">\n\t</WSBinding>\n")}},
         "a.wsdf", 5, "binding 'B' is defined twice"},
        {"an instance id of 13 characters", {{"d.xml", deployment("", "ABCDEFGHIJKLM")}, {"a.wsdf", wsdf()}},
         "d.xml", 7, "longer than 12"},
        {"a missing definition file", {{"d.xml", deployment()}}, "d.xml", 4, "'a.wsdf' cannot be read"},
        {"a raw < in an attribute", {{"d.xml", deployment("", "a<b")}, {"a.wsdf", wsdf()}}, "d.xml", 7,
         "not well-formed"},
        {"a raw & in an attribute", {{"d.xml", deployment("", "a&b")}, {"a.wsdf", wsdf()}}, "d.xml", 7,
         "not well-formed"},
        {"a quote inside an attribute", {{"d.xml", deployment("", "a\"b")}, {"a.wsdf", wsdf()}}, "d.xml", 7,
         "not well-formed"},
        {"an unknown element", {{"d.xml", deployment("\t\t\t<Inbund/>\n")}, {"a.wsdf", wsdf()}}, "d.xml", 8,
         "unexpected element <Inbund>"},
        {"an unknown attribute",
         {{"d.xml", deployment("\t\t\t<TLogName name=\"x\"/>\n")}, {"a.wsdf", wsdf()}}, "d.xml", 8,
         "unknown attribute 'name'"},
        {"a property value that is no number",
         {{"d.xml", deployment("\t\t\t<Properties>\n\t\t\t\t<Property name=\"timeout\" value=\"soon\"/>\n"
                               "\t\t\t</Properties>\n")},
          {"a.wsdf", wsdf()}}, "d.xml", 9, "'timeout' must be a number"},
        {"a property given twice",
         {{"d.xml", deployment("\t\t\t<Properties>\n\t\t\t\t<Property name=\"p\" value=\"1\"/>\n"
                               "\t\t\t\t<Property name=\"p\" value=\"2\"/>\n\t\t\t</Properties>\n")},
          {"a.wsdf", wsdf()}}, "d.xml", 10, "'p' is given twice"},
        {"a service group without id",
         {{"d.xml", deployment()},
          {"a.wsdf", wsdf("\t<WSBinding id=\"B\">\n\t\t<Servicegroup>\n\t\t</Servicegroup>\n\t</WSBinding>\n")}},
         "a.wsdf", 4, "needs the attribute 'id'"},
        {"a bad TLS version",
         {{"d.xml", deployment()},
          {"a.wsdf", wsdf("\t<WSBinding id=\"B\">\n\t\t<SOAP>\n\t\t\t<AccessingPoints>\n"
                          "\t\t\t\t<Endpoint address=\"https://h/x\" id=\"E\" tlsversion=\"SSLv3\"/>\n"
                          "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n")}},
         "a.wsdf", 6, "'SSLv3' is not TLSv1.0"},
        {"an endpoint address that is no URL",
         {{"d.xml", deployment()},
          {"a.wsdf", wsdf("\t<WSBinding id=\"B\">\n\t\t<SOAP>\n\t\t\t<AccessingPoints>\n"
                          "\t\t\t\t<Endpoint address=\"ftp://h:99999/x\" id=\"E\"/>\n"
                          "\t\t\t</AccessingPoints>\n\t\t</SOAP>\n\t</WSBinding>\n")}},
         "a.wsdf", 6, "is not an http:// or https:// address"},
        {"a definition of another namespace",
         {{"d.xml", deployment()}, {"a.wsdf", "<Definition xmlns=\"urn:other\" name=\"D\"/>"}}, "a.wsdf", 1,
         "the root element must be <Definition"},
        {"a document type declaration",
         {{"d.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE Deployment [<!ENTITY x \"y\">]>\n"
                    "<Deployment xmlns=\"" CFG_DEPLOY_NS "\"/>\n"}},
         "d.xml", 0, "document type declaration"},
        {"a definition name used twice",
         {{"d.xml", std::string(kDeployHead) + "\t<WSDF>\n\t\t<Import location=\"a.wsdf\"></Import>\n"
                    "\t\t<Import location=\"b.wsdf\"></Import>\n\t</WSDF>\n</Deployment>\n"},
          {"a.wsdf", wsdf()}, {"b.wsdf", wsdf()}},
         "b.wsdf", 2, "'D' is already used"},
        {"inbound HTTP services without an address",
         {{"d.xml", deployment("\t\t\t<Inbound>\n\t\t\t\t<HTTP>\n\t\t\t\t\t<Service name=\"s\">\n"
                               "\t\t\t\t\t</Service>\n\t\t\t\t</HTTP>\n\t\t\t</Inbound>\n")},
          {"a.wsdf", wsdf()}}, "d.xml", 10, "no Network address"},
    };
    for (const BrokenCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps files of the previous one away; the case of the
        // missing definition depends on a.wsdf really being absent.
        TempDir dir;
        for (const auto &f : c.files)
            dir.write(f.first, f.second);
        // The path is put together by hand because the files are written from a map, and every
        // case has a d.xml in it.
        Parsed p = parse(dir.path() + "/d.xml");
        EXPECT_EQ(p.rc, -1);
        // All sections are checked, including those whose elements were read without trouble
        // before the error, so a failed parse must not hand over a part of its records.
        for (int s = 0; s < CFG_SECTIONS; s++)
            EXPECT_EQ(p.req.records[s], nullptr);
        EXPECT_THAT(p.err, HasSubstr("VESKTOOL_CAT:3401:"));
        // The message must hold the full path, so a bare file name or the name of the importing
        // file would not pass. For a broken a.wsdf the path ends in a.wsdf although d.xml was
        // given to the parser.
        EXPECT_THAT(p.err, HasSubstr(dir.path() + "/" + c.file));
        EXPECT_THAT(p.err, HasSubstr(c.problem));
        if (c.line) {
            // "file, line N: what" with the catalog text, "file N what" without.
            std::regex line(escape_regex(c.file) + R"([, ]+(line )?)" + std::to_string(c.line) + R"([: ])");
            EXPECT_TRUE(std::regex_search(p.err, line)) << p.err;
        }
    }
}

TEST(ParseDeployment, TheLogMustNotShareTheConfigurationFile)
{
    TempDir dir;
    dir.write("a.wsdf", wsdf());
    // Nothing is written to this path, so the refusal must come from comparing the two locations
    // and cannot depend on the file being there.
    std::string config = dir.path() + "/config.dev";
    setenv("VESKCONFIG", config.c_str(), 1);
    // No cfg_request_free follows this parse because it fails and so leaves no records; the same p
    // can then take the next result.
    Parsed p = parse(dir.write("d.xml", deployment("\t\t\t<TLogDevice location=\"" + config + "\"/>\n")));
    EXPECT_EQ(p.rc, -1);
    EXPECT_THAT(p.err, HasSubstr("transaction log on the configuration's own file"));
    // A log of its own is fine.
    p = parse(dir.write("d.xml", deployment("\t\t\t<TLogDevice location=\"" + dir.path() + "/tlog\"/>\n")));
    EXPECT_EQ(p.rc, 0) << p.err;
    cfg_request_free(&p.req);
    // The environment belongs to the whole process, and a value left set would reach the tests
    // that run after this one.
    unsetenv("VESKCONFIG");
}

TEST(ParseDeployment, MetadataFilesOfTheOperationsAreChecked)
{
    TempDir dir;
    dir.write("a.wsdf", wsdf());
    std::string d = dir.write("d.xml", deployment());
    // The metadata file is named after the service OP of the default binding and lies beside the
    // other files. Tests that write no such file still parse well, so its absence is no error.
    // This one has two faults, an unknown type and an open parenthesis, and both must be reported
    // by the same parse.
    dir.write("OP.mif", "service=OP\nvnxservice=OP\ninbuf=QBL32\nparam=a\ntype=nosuchtype\n(\n");
    Parsed p = parse(d);
    EXPECT_EQ(p.rc, -1);
    EXPECT_THAT(p.err, HasSubstr(dir.path() + "/OP.mif"));
    // The parser must carry on after the unknown type, since the open parenthesis can only be
    // noticed at the end of the file.
    EXPECT_THAT(p.err, HasSubstr("unknown parameter type 'nosuchtype'"));
    EXPECT_THAT(p.err, HasSubstr("'(' is not closed"));

    // The file is now well formed and fails only because vnxservice names another service than the
    // operation it was found for.
    dir.write("OP.mif", "service=OP\nvnxservice=OTHER\ninbuf=STRING\n");
    p = parse(d);
    EXPECT_EQ(p.rc, -1);
    EXPECT_THAT(p.err, HasSubstr("describes platform service 'OTHER'"));

    // What the JSON sample converter writes is valid as it stands.
    dir.write("OP.mif", "service=OP\nvnxservice=OP\nexport=y\nservicetype=service\nservicemode=webservice\n"
                        "inbuf=QBL32\noutbuf=QBL32\nparam=name\naccess=inout\ntype=string\n\n"
                        "param=items\naccess=inout\nisarray=Y\ntype=qbl32\n(\n    param=id\n"
                        "    access=inout\n    type=long\n)\n");
    p = parse(d);
    EXPECT_EQ(p.rc, 0) << p.err;
    cfg_request_free(&p.req);
}

} // namespace
