// DIME requests through a running application, from outside: messages
// built by the tests' own encoder (dime.py) whose binary values, in
// records named by id, reach the service byte for byte whatever the
// chunking and come back as records of a DIME reply (read by the same
// script), and broken record headers, each refused with a fault that
// says what is wrong while the gateway goes on serving.
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "client_runtime.h"
#include "soap_client.h"

namespace {

using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::SoapConnection;
using vesk::test::xml_text;

// The namespace serves as an envelope record's type: requests built by envelope_record carry the
// 1.1 one, and a reply's envelope record is checked against the namespace of the version the
// request used.
const char SOAP11_NS[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char SOAP12_NS[] = "http://www.w3.org/2003/05/soap-envelope";

// Byte i has the value i, so the result covers NUL, quotes, CR, LF and everything above 0x7f, the
// values a text-minded path would damage. The NUL at index 0 is kept because std::string counts
// its length.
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
    // The loop variable must be unsigned: as a signed char, 0xff would be negative and %04x would
    // print it sign-extended instead of as 00ff.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e) {
            // Six characters of escape and the terminator take seven of the eight bytes.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// The message dime.py encodes from DESCRIPTION (its JSON form).
std::string dime_message(const std::string &description)
{
    vesk::test::ToolResult t = vesk::test::run_tool(vesk::test::find_program("python3"), {DIME_PY, "encode", description}, {}, "");
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function returning void.
    // After a failure the caller goes on with whatever the script printed.
    EXPECT_EQ(t.status, 0) << t.err;
    return t.out;
}

// One line of the script's decode output. mb is set on the record that begins the message, me on
// the one that ends it, and cf on one whose payload goes on in the next record.
struct Record {
    int mb = 0, me = 0, cf = 0, tnf = 0;
    std::string id, type, data;
};

// Reads two hex digits per byte: "41ff" gives 'A' and 0xff. Testing i + 1 against the size keeps
// an empty string from underflowing; a pair that is no number makes stoi throw.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The records of MESSAGE as dime.py reads them; empty when it cannot.
std::vector<Record> dime_records(const std::string &message)
{
    // A writable array, since mkstemp puts the real name over the X's. The message goes through a
    // file because its bytes may include NUL, which an argument cannot carry.
    char path[] = "/tmp/vesk-dime-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ(write(fd, message.data(), message.size()), (ssize_t)message.size());
    close(fd);
    vesk::test::ToolResult t = vesk::test::run_tool(vesk::test::find_program("python3"), {DIME_PY, "decode", path}, {}, "");
    unlink(path);
    EXPECT_EQ(t.status, 0) << t.err;
    std::vector<Record> records;
    std::istringstream lines(t.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        Record r;
        std::string data;
        // Fields are split at white space, so an empty one is printed as "-"; otherwise the fields
        // after it would move up by one. The data comes in hex for the same reason: its own spaces
        // and newlines would break the line apart.
        f >> r.mb >> r.me >> r.cf >> r.tnf >> r.id >> r.type >> data;
        if (r.id == "-")
            r.id.clear();
        if (r.type == "-")
            r.type.clear();
        r.data = unhex(data == "-" ? "" : data);
        records.push_back(r);
    }
    return records;
}

std::string dime_post(const std::string &path, const std::string &message)
{
    // The length counts the message's bytes, NULs included.
    // EachReplyOnAConnectionCarriesOnlyItsOwnRecords searches for the text "Connection: close" and
    // replaces it, so the spelling here must stay in step with that test.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/dime\r\nSOAPAction: \"\"\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
}

std::string echo(const std::string &op, const std::string &inbuf)
{
    // INBUF goes in as markup, unescaped, so it can be an element with a reference or one with
    // inline text. It has to use the prefix m, which is bound only here.
    return "<m:" + op + " xmlns:m=\"urn:vesk:demo\">" + inbuf + "</m:" + op + ">";
}

// The JSON record of the envelope (cut into CHUNKS when given).
std::string envelope_record(const std::string &envelope, const std::string &chunks = "")
{
    // CHUNKS is a JSON list of sizes pasted in as it stands. The result must begin with its brace:
    // the chunked-id row of the broken headers inserts a key right after it.
    return "{\"type\":" + json_text(SOAP11_NS) + ",\"data\":" + json_text(envelope) +
           (chunks.empty() ? "" : ",\"chunks\":" + chunks) + "}";
}

class DimeRequests : public vesk::test::SoapSuite {
protected:
    // The application is started once and shared by the tests of the suite, so each one also runs
    // against a gateway that has served the earlier ones.
    static void SetUpTestSuite() { start(); }

    HttpReply post(const std::string &request)
    {
        // A new connection for each request, so one the gateway closed after a fault cannot spoil
        // the next row.
        SoapConnection c(port());
        EXPECT_TRUE(c.ok());
        return c.exchange(request);
    }
};

TEST_F(DimeRequests, ABinaryValueTravelsAsARecordBothWaysWhateverTheChunking)
{
    const std::string bytes = all_bytes();
    // The chunk columns are JSON lists of sizes. For the value, 1 + 2 + 3 + 250 is 256, exactly
    // the length of all_bytes.
    struct Row {
        const char *what;
        const char *op;
        const char *envelope_chunks; // "" whole
        const char *bytes_chunks;
        int version;
    } rows[] = {
        {"whole records", "ECHO_CARRAY", "", "", 1},
        {"an X_OCTET value", "ECHO_X_OCTET", "", "", 1},
        {"a chunked envelope", "ECHO_CARRAY", "[5,100,1]", "", 1},
        {"chunked bytes of uneven sizes", "ECHO_CARRAY", "", "[1,2,3,250]", 1},
        {"SOAP 1.2", "ECHO_CARRAY", "", "", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The attribute that points to a record is named differently in the two SOAP versions; the
        // reply is read with the same name below.
        const std::string ref = row.version == 2 ? "ref" : "href";
        const std::string env = soap_envelope(row.version, echo(row.op, "<m:inbuf " + ref + "=\"uuid:in-1\"/>"));
        // An unrelated record placed before the value: a gateway that picked records by position
        // instead of by id would echo this text and fail the comparison.
        const std::string other = "{\"id\":\"uuid:other\",\"type\":\"text/plain\",\"data\":\"not this one\"}";
        std::string value = "{\"id\":\"uuid:in-1\",\"type\":\"application/octet-stream\",\"data\":" +
                            json_text(bytes) + (*row.bytes_chunks ? std::string(",\"chunks\":") + row.bytes_chunks : "") +
                            "}";
        HttpReply r = post(dime_post("/demo", dime_message("{\"records\":[" + envelope_record(env, row.envelope_chunks) +
                                                           "," + other + "," + value + "]}")));
        ASSERT_TRUE(r.complete) << r.head;
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/dime");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        std::vector<Record> records = dime_records(r.body);
        ASSERT_EQ(records.size(), 2u) << "the envelope and the value";
        const Record &envelope = records[0], &record = records[1];
        EXPECT_EQ(envelope.mb + envelope.me + envelope.cf, 1) << "the envelope begins the message";
        // In DIME, type format 2 says the type is an absolute URI, here the envelope namespace;
        // the value's record has 1, a media type.
        EXPECT_EQ(envelope.tnf, 2);
        EXPECT_EQ(envelope.type, row.version == 2 ? SOAP12_NS : SOAP11_NS);
        EXPECT_EQ(record.mb + record.cf, 0);
        EXPECT_EQ(record.me, 1) << "the value ends it";
        EXPECT_EQ(record.tnf, 1);
        EXPECT_EQ(record.type, "application/octet-stream");
        EXPECT_EQ(record.data, bytes);
        const std::string href = vesk::test::xml_attr(envelope.data, "outbuf", ref);
        // rfind from position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(href.rfind("uuid:", 0), 0u) << envelope.data;
        EXPECT_EQ(href, record.id) << "the value's href names its record";
    }
}

// One kept-alive connection: two DIME requests, then a plain one whose
// reply must carry nothing of theirs.
TEST_F(DimeRequests, EachReplyOnAConnectionCarriesOnlyItsOwnRecords)
{
    const std::string env = soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf href=\"a\"/>"));
    SoapConnection c(port());
    ASSERT_TRUE(c.ok());
    std::vector<std::string> ids;
    // Both requests use the id "a" on purpose: a record left over from the first would answer the
    // second with "one".
    for (const char *data : {"one", "two"}) {
        std::string request = dime_post("/demo", dime_message("{\"records\":[" + envelope_record(env) +
                                                               ",{\"id\":\"a\",\"data\":\"" + data + "\"}]}"));
        // 17 is the length of "Connection: close". The change is confined to the headers, so
        // Content-Length stays right.
        request.replace(request.find("Connection: close"), 17, "Connection: keep-alive");
        HttpReply r = c.exchange(request);
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<Record> records = dime_records(r.body);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].data, data);
        ids.push_back(records[1].id);
    }
    EXPECT_NE(ids[0], ids[1]) << "every record gets a fresh id";
    // The value is inline base64 ("three") this time, so the reply must return to text/xml with
    // the value in the envelope and no records.
    HttpReply plain = c.exchange(vesk::test::soap_post(
        "/demo", 1, soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf>dGhyZWU=</m:inbuf>")), false));
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.header("Content-Type").rfind("text/xml", 0), 0u) << plain.head;
    EXPECT_EQ(xml_text(plain.body, "Envelope/Body/ECHO_CARRAYResponse/outbuf"), "dGhyZWU=") << plain.body;
}

TEST_F(DimeRequests, RequestsRefusedAfterTheirRecordsAreReadGetTheirFault)
{
    // Each message is well-formed DIME and has a record "r", so only the named cause is left to
    // refuse it: in the last two rows the href does resolve. The fault column is a part of the
    // faultstring, not all of it.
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
    // In flags, 4 begins the message, 2 ends it and 1 marks a chunk: 6 is begin and end, 3 an end
    // inside a chunk, 5 a chunked beginning. The length 4294967295 is the largest 32-bit value;
    // rounded up to DIME's four-byte padding in 32 bits it would become 0 and seem to fit.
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
        // A complete reply is required first, so a connection dropped on a broken header fails
        // here and is not mistaken for a refusal.
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_NE(xml_text(r.body, "Envelope/Body/Fault/faultstring").find(row.fault), std::string::npos) << r.body;
    }
    // The same envelope with a sound record "r", sent after all the refusals: it shows that the
    // rows above failed for their headers and not for the envelope they share.
    HttpReply after = post(dime_post("/demo", dime_message("{\"records\":[" + first +
                                                           ",{\"id\":\"r\",\"data\":\"ok\"}]}")));
    EXPECT_EQ(after.status, 200) << "the gateway goes on serving: " << after.body;
    std::vector<Record> records = dime_records(after.body);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].data, "ok");
}

} // namespace
