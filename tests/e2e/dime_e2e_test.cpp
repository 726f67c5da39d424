// DIME requests through a running application, from outside: messages
// built by the tests' own encoder (dime.py) whose binary values, in
// records named by id, reach the service byte for byte whatever the
// chunking, and broken record headers, each refused with a fault that
// says what is wrong while the gateway goes on serving.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_runtime.h"
#include "soap_client.h"

namespace {

using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

const char SOAP11_NS[] = "http://schemas.xmlsoap.org/soap/envelope/";

std::string all_bytes()
{
    std::string b;
    for (int i = 0; i < 256; i++)
        b += (char)i;
    return b;
}

// TEXT as a JSON string whose characters are its bytes.
std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// The message dime.py encodes from DESCRIPTION (its JSON form).
std::string dime_message(const std::string &description)
{
    vesk::test::ToolResult t = vesk::test::run_tool(vesk::test::find_program("python3"), {DIME_PY, "encode", description}, {}, "");
    EXPECT_EQ(t.status, 0) << t.err;
    return t.out;
}

std::string dime_post(const std::string &path, const std::string &message)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/dime\r\nSOAPAction: \"\"\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
}

std::string echo(const std::string &op, const std::string &inbuf)
{
    return "<m:" + op + " xmlns:m=\"urn:vesk:demo\">" + inbuf + "</m:" + op + ">";
}

// The JSON record of the envelope (cut into CHUNKS when given).
std::string envelope_record(const std::string &envelope, const std::string &chunks = "")
{
    return "{\"type\":" + json_text(SOAP11_NS) + ",\"data\":" + json_text(envelope) +
           (chunks.empty() ? "" : ",\"chunks\":" + chunks) + "}";
}

class DimeRequests : public vesk::test::SoapSuite {
protected:
    static void SetUpTestSuite() { start(); }

    HttpReply post(const std::string &request)
    {
        SoapConnection c(port());
        EXPECT_TRUE(c.ok());
        return c.exchange(request);
    }
};

TEST_F(DimeRequests, AValueTakesTheBytesOfTheRecordItsHrefNamesWhateverTheChunking)
{
    const std::string bytes = all_bytes();
    struct Row {
        const char *what;
        const char *op;
        const char *envelope_chunks; // "" whole
        const char *bytes_chunks;
    } rows[] = {
        {"whole records", "ECHO_CARRAY", "", ""},
        {"an X_OCTET value", "ECHO_X_OCTET", "", ""},
        {"a chunked envelope", "ECHO_CARRAY", "[5,100,1]", ""},
        {"chunked bytes of uneven sizes", "ECHO_CARRAY", "", "[1,2,3,250]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string env = soap_envelope(1, echo(row.op, "<m:inbuf href=\"uuid:in-1\"/>"));
        const std::string other = "{\"id\":\"uuid:other\",\"type\":\"text/plain\",\"data\":\"not this one\"}";
        std::string value = "{\"id\":\"uuid:in-1\",\"type\":\"application/octet-stream\",\"data\":" +
                            json_text(bytes) + (*row.bytes_chunks ? std::string(",\"chunks\":") + row.bytes_chunks : "") +
                            "}";
        HttpReply r = post(dime_post("/demo", dime_message("{\"records\":[" + envelope_record(env, row.envelope_chunks) +
                                                           "," + other + "," + value + "]}")));
        ASSERT_TRUE(r.complete) << r.head;
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(xml_text(r.body, "Envelope/Body/" + std::string(row.op) + "Response/outbuf"), base64(bytes))
            << r.body;
    }
}

TEST_F(DimeRequests, RequestsRefusedAfterTheirRecordsAreReadGetTheirFault)
{
    struct Row {
        const char *what;
        std::string envelope;
        const char *fault;
    } rows[] = {
        {"an href to no record", soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf href=\"uuid:missing\"/>")),
         "Attachment uuid:missing is not in the message"},
        {"an operation the service does not offer", soap_envelope(1, echo("NO_SUCH_OP", "<m:inbuf href=\"r\"/>")),
         "NO_SUCH_OP"},
        {"a mandatory header block nobody reads",
         soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf href=\"r\"/>"),
                       "<x:Odd xmlns:x=\"urn:odd\" SOAP-ENV:mustUnderstand=\"1\"/>"),
         "Odd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpReply r = post(dime_post("/demo", dime_message("{\"records\":[" + envelope_record(row.envelope) +
                                                           ",{\"id\":\"r\",\"data\":\"x\"}]}")));
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_NE(xml_text(r.body, "Envelope/Body/Fault/faultstring").find(row.fault), std::string::npos) << r.body;
    }
}

TEST_F(DimeRequests, BrokenRecordHeadersAreRefusedSayingWhatIsWrong)
{
    const std::string env = soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf href=\"r\"/>"));
    const std::string first = envelope_record(env);
    struct Row {
        const char *what;
        std::string records; // after the envelope's record, or in its place
        const char *fault;
    } rows[] = {
        {"a second version", "{\"version\":2,\"type\":\"t\",\"data\":\"<a/>\"}", "is not of DIME version 1"},
        {"no message begin", "{\"flags\":2,\"type\":\"t\",\"data\":\"<a/>\"}", "does not begin the message"},
        {"a second message begin", first + ",{\"id\":\"r\",\"data\":\"x\",\"flags\":6}", "begins a second message"},
        {"no message end", first + ",{\"id\":\"r\",\"data\":\"x\",\"flags\":0}", "ends inside the record header"},
        {"a data length past the end", first + ",{\"id\":\"r\",\"data\":\"x\",\"data_length\":1000000}",
         "runs past the message's end"},
        {"a data length that wraps", first + ",{\"id\":\"r\",\"data\":\"x\",\"data_length\":4294967295}",
         "runs past the message's end"},
        {"a cut record", first + ",{\"id\":\"r\",\"data\":\"abcdefgh\",\"cut\":3}", "runs past the message's end"},
        {"bytes after the end", first + ",{\"id\":\"r\",\"data\":\"x\",\"flags\":2},{\"id\":\"s\",\"data\":\"y\",\"flags\":0}",
         "bytes follow the DIME record that ends the message"},
        {"an end inside a chunk", first + ",{\"id\":\"r\",\"data\":\"x\",\"flags\":3}", "inside a chunked payload"},
        {"a reserved type format", first + ",{\"id\":\"r\",\"data\":\"x\",\"tnf\":9}", "reserved type format"},
        {"a chunk that names an id", std::string(first).insert(1, "\"flags\":5,") + ",{\"id\":\"r\",\"data\":\"x\"}",
         "goes on with a chunked payload but names an id or a type"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpReply r = post(dime_post("/demo", dime_message("{\"records\":[" + row.records + "]}")));
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_NE(xml_text(r.body, "Envelope/Body/Fault/faultstring").find(row.fault), std::string::npos) << r.body;
    }
    HttpReply after = post(dime_post("/demo", dime_message("{\"records\":[" + first +
                                                           ",{\"id\":\"r\",\"data\":\"ok\"}]}")));
    EXPECT_EQ(after.status, 200) << "the gateway goes on serving: " << after.body;
    EXPECT_EQ(xml_text(after.body, "Envelope/Body/ECHO_CARRAYResponse/outbuf"), base64("ok"));
}

} // namespace
