// Binary values as MIME attachments through a running application, from
// outside over raw sockets: SOAP with attachments and MTOM requests whose
// CARRAY and X_OCTET values reach the service byte for byte, and their
// multipart replies (the root part, the parts' content ids, the reference
// forms of each SOAP version, a Content-Length that counts the body), and
// the faults of references to parts that are missing or cannot be read.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap_client.h"

namespace {

using vesk::test::HttpReply;
using vesk::test::soap_envelope;
using vesk::test::SoapConnection;
using vesk::test::xml_attr;
using vesk::test::xml_text;

// The namespace is what identifies the Include element in a request; the xop prefix is only a
// local name for it.
const char XOP[] = "http://www.w3.org/2004/08/xop/include";
// Used in the body and in the Content-Type header, which must agree. It must not follow a line
// break and two dashes inside any part's bytes, or that part would end early.
const char BOUNDARY[] = "bound-of-the-test";

// Gives 265 bytes: each value from 0 to 255 once, then nine that look like multipart framing. The
// count of 9 is needed because the literal starts with a NUL and would otherwise be taken as
// empty.
std::string all_bytes()
{
    std::string b;
    for (int i = 0; i < 256; i++)
        b += (char)i;
    return b + std::string("\0\r\n\r\n--\r\n", 9); // a header end and a dash line inside the bytes
}

// The lower-case keys let tests look up "content-id" however the reply spells it. The body may
// hold any bytes, NUL included.
struct Part {
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// The parts of a multipart BODY with BOUNDARY; empty when it is not whole.
std::vector<Part> split_parts(const std::string &body, const std::string &boundary)
{
    std::vector<Part> parts;
    const std::string delim = "--" + boundary;
    // The first delimiter needs no line break in front of it, and anything before it is skipped.
    size_t p = body.find(delim);
    while (p != std::string::npos) {
        p += delim.size();
        // Two dashes after the delimiter close the message. This is the only way out that returns
        // the parts collected, so a body cut short yields none.
        if (body.compare(p, 2, "--") == 0)
            return parts;
        // Anything but a line break here means a longer boundary that merely begins with this one,
        // or a damaged line.
        if (body.compare(p, 2, "\r\n") != 0)
            return {};
        size_t head_end = body.find("\r\n\r\n", p);
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of the part's body.
        size_t next = body.find("\r\n" + delim, p);
        // A blank line found only after the next delimiter belongs to a later part, so this part's
        // headers never ended.
        if (head_end == std::string::npos || next == std::string::npos || head_end > next)
            return {};
        Part part;
        std::string head = body.substr(p + 2, head_end - p - 2);
        for (size_t l = 0; l < head.size();) {
            size_t e = head.find("\r\n", l);
            // The last header line has no line break left in head, so it runs to the end.
            std::string line = head.substr(l, e == std::string::npos ? std::string::npos : e - l);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // The cast matters because tolower is undefined for negative values other than
                // EOF.
                for (char &c : name)
                    c = (char)tolower((unsigned char)c);
                // "Content-Type: text/xml" is stored as content-type with the value text/xml. A
                // repeated header keeps its last value.
                part.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            l = e == std::string::npos ? head.size() : e + 2;
        }
        // Skips the four bytes of the blank line. With head_end at 40 and next at 47, the body is
        // the 3 bytes from 44.
        part.body = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(part);
        // Steps over the line break to the dashes, the position the loop expects at its top.
        p = next + 2;
    }
    // Reached only when the body holds no delimiter at all, since within the loop p is always a
    // position that was found.
    return {};
}

// The value of parameter NAME of a header value such as a Content-Type.
std::string parameter(const std::string &value, const std::string &name)
{
    // The '=' is part of the search, so asking for "start" does not stop at "start-info".
    size_t p = value.find(name + "=");
    if (p == std::string::npos)
        return "";
    p += name.size() + 1;
    // A quoted value runs to its closing quote and may contain semicolons: start="<root.part>"
    // gives <root.part> with its brackets. An unquoted one ends at the next semicolon or at the
    // end of the header.
    if (value[p] == '"')
        return value.substr(p + 1, value.find('"', p + 1) - p - 1);
    size_t e = value.find(';', p);
    return value.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The encoding is only a label written to the part's header. The bytes are sent as they stand, so
// a base64 part must be given already encoded, or deliberately wrong.
struct Attachment {
    std::string content_id; // as the header carries it
    std::string bytes;
    std::string encoding = "binary";
};

// A multipart/related POST of ENVELOPE with ATTACHMENTS to PATH.
std::string multipart_post(const std::string &path, int version, bool mtom, const std::string &envelope,
                           const std::vector<Attachment> &attachments, bool keep_alive = false)
{
    const std::string soap_type = version == 2 ? "application/soap+xml" : "text/xml";
    // The root part comes first and holds the envelope. With MTOM its own type is
    // application/xop+xml, and the SOAP type moves into the type parameter.
    std::string body = std::string("--") + BOUNDARY + "\r\nContent-Type: " +
                       (mtom ? "application/xop+xml; charset=UTF-8; type=\"" + soap_type + "\"" : soap_type +
                                                                                                   "; charset=UTF-8") +
                       "\r\nContent-Transfer-Encoding: 8bit\r\nContent-ID: <root.part>\r\n\r\n" + envelope + "\r\n";
    // The bytes are joined as std::string, so NULs survive. The line break after them belongs to
    // the next delimiter and is not part of the value.
    for (const Attachment &a : attachments)
        body += std::string("--") + BOUNDARY + "\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: " +
                a.encoding + "\r\nContent-ID: " + a.content_id + "\r\n\r\n" + a.bytes + "\r\n";
    body += std::string("--") + BOUNDARY + "--\r\n";
    // The start parameter repeats the root part's content id, brackets included. For MTOM the SOAP
    // type goes into start-info, because type now names the XOP form.
    std::string type = std::string("multipart/related; type=\"") + (mtom ? "application/xop+xml" : soap_type) +
                       "\"; boundary=\"" + BOUNDARY + "\"; start=\"<root.part>\"";
    if (mtom)
        type += "; start-info=\"" + soap_type + "\"";
    // The length is taken once the body is complete and counts bytes, so binary parts are covered
    // in full.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nSOAPAction: \"\"\r\nConnection: " + (keep_alive ? "keep-alive" : "close") + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// inbuf is inserted as markup without escaping, so callers pass a whole element and not a bare
// value.
std::string echo(const std::string &op, const std::string &inbuf)
{
    return "<m:" + op + " xmlns:m=\"urn:vesk:demo\">" + inbuf + "</m:" + op + ">";
}

class MimeAttachments : public vesk::test::SoapSuite {
protected:
    // Runs once before the first test of the suite, so all its tests talk to the same application.
    static void SetUpTestSuite() { start(); }

    HttpReply post(const std::string &request)
    {
        SoapConnection c(port());
        // Not fatal, because gtest's ASSERT macros can only be used in functions that return void.
        EXPECT_TRUE(c.ok());
        return c.exchange(request);
    }
};

// The reply's parts, after checking what every multipart reply must hold.
std::vector<Part> reply_parts(const HttpReply &r, int version, bool mtom)
{
    const std::string type = r.header("Content-Type");
    // rfind with position 0 looks at the start only, which makes it a prefix test.
    EXPECT_EQ(type.rfind("multipart/related;", 0), 0u) << r.head;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << "the length counts the whole body";
    const std::string soap_type = version == 2 ? "application/soap+xml" : "text/xml";
    EXPECT_EQ(parameter(type, "type"), mtom ? "application/xop+xml" : soap_type) << type;
    // Split with the boundary the reply itself declares, not with the one the request used.
    std::vector<Part> parts = split_parts(r.body, parameter(type, "boundary"));
    EXPECT_GE(parts.size(), 2u) << r.body;
    // The check above does not stop the function, so parts[0] needs this guard.
    if (parts.empty())
        return parts;
    const Part &root = parts[0];
    // at() throws when the header is absent, which gtest reports as a failure. Both sides are
    // compared with whatever brackets they carry.
    EXPECT_EQ(root.headers.at("content-id"), parameter(type, "start")) << "the root part is the start";
    // Lowered as a whole because media types and charset names are case-insensitive, so UTF-8 and
    // utf-8 both pass.
    std::string root_type = root.headers.at("content-type");
    for (char &c : root_type)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(root_type, mtom ? "application/xop+xml; charset=utf-8; type=\"" + soap_type + "\""
                              : soap_type + "; charset=utf-8");
    EXPECT_EQ(root.headers.at("content-transfer-encoding"), "binary");
    return parts;
}

// Compares the header value exactly, brackets included, so a caller decides which form it accepts.
// The result points into the given vector and is valid only as long as that vector is.
const Part *part_by_id(const std::vector<Part> &parts, const std::string &content_id)
{
    for (const Part &p : parts)
        if (p.headers.count("content-id") && p.headers.at("content-id") == content_id)
            return &p;
    return nullptr;
}

TEST_F(MimeAttachments, SoapWithAttachmentsCarriesEveryByteBothWays)
{
    const std::string bytes = all_bytes();
    for (int version : {1, 2}) {
        for (const char *op : {"ECHO_CARRAY", "ECHO_X_OCTET"}) {
            SCOPED_TRACE(std::string(op) + (version == 2 ? " (SOAP 1.2)" : " (SOAP 1.1)"));
            // SOAP 1.1 refers to a part by href and SOAP 1.2 by ref; the reply is read with the
            // same attribute name.
            const std::string ref = version == 2 ? "ref" : "href";
            std::string env = soap_envelope(version, echo(op, "<m:inbuf " + ref + "=\"cid:in.1@test\"/>"));
            // The header carries the id in angle brackets while the cid: reference leaves them
            // out, and the two must still meet.
            HttpReply r = post(multipart_post("/demo", version, false, env, {{"<in.1@test>", bytes}}));
            ASSERT_EQ(r.status, 200) << r.head << r.body;
            std::vector<Part> parts = reply_parts(r, version, false);
            // The root and one attachment; fatal because the root is read next.
            ASSERT_EQ(parts.size(), 2u);
            const std::string outbuf = std::string(op) + "Response/outbuf";
            std::string reference = xml_attr(parts[0].body, "outbuf", ref);
            ASSERT_EQ(reference.rfind("cid:", 0), 0u) << parts[0].body;
            // substr(4) removes "cid:", so a reference of cid:abc looks for a part headed <abc>.
            const Part *att = part_by_id(parts, "<" + reference.substr(4) + ">");
            ASSERT_NE(att, nullptr) << "a bracketed content id names the part: " << r.body;
            EXPECT_EQ(att->body, bytes);
            EXPECT_EQ(att->headers.at("content-type"), "application/octet-stream");
        }
    }
}

TEST_F(MimeAttachments, MtomRequestsGetMtomRepliesWithTheClientsFormOfContentIds)
{
    const std::string bytes = all_bytes();
    // The same value is sent with both ways of writing a content id, and the reply must follow the
    // client's choice.
    struct Row {
        const char *what;
        int version;
        const char *content_id; // of the request's part
        bool bracketed;         // the reply's
    } rows[] = {
        {"bracketed content ids, SOAP 1.2", 2, "<in.2@test>", true},
        {"bare content ids, SOAP 1.1", 1, "in.2@test", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // With MTOM the reference is an Include element inside the value, and it uses href in both
        // SOAP versions.
        std::string inc = std::string("<xop:Include xmlns:xop=\"") + XOP + "\" href=\"cid:in.2@test\"/>";
        std::string env = soap_envelope(row.version, echo("ECHO_CARRAY", "<m:inbuf>" + inc + "</m:inbuf>"));
        HttpReply r = post(multipart_post("/demo", row.version, true, env, {{row.content_id, bytes}}));
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        std::vector<Part> parts = reply_parts(r, row.version, true);
        ASSERT_EQ(parts.size(), 2u);
        std::string reference = xml_attr(parts[0].body, "Include", "href");
        ASSERT_EQ(reference.rfind("cid:CARRAY=", 0), 0u) << parts[0].body;
        // Only "cid:" is cut off; the id that names the part still starts with "CARRAY=".
        const std::string id = reference.substr(4);
        const Part *att = part_by_id(parts, row.bracketed ? "<" + id + ">" : id);
        ASSERT_NE(att, nullptr) << r.body;
        EXPECT_EQ(att->body, bytes);
    }
}

TEST_F(MimeAttachments, ReferencesToPartsThatCannotBeReadAreRefusedNamingThePart)
{
    // A row with a fault expects it as part of the fault string; a row without one expects the
    // value echoed back. "aGVsbG8=" is decoded to hello before the service sees it, and cid:a%40b
    // finds the part <a@b> once %40 is read as '@'. "@@@@" uses a character outside the base64
    // alphabet. The last row's AAAA is valid base64, but with MTOM an inline value is refused.
    struct Row {
        const char *what;
        bool mtom;
        std::string inbuf;
        Attachment part;
        int status;
        std::string fault; // a part of the fault string; empty: served
        std::string echoed;
    } rows[] = {
        {"a reference to a part that is not there", false, "<m:inbuf href=\"cid:nothere\"/>", {"<other>", "x"}, 500,
         "Attachment cid:nothere is not in the message", ""},
        {"a part in base64 is decoded", false, "<m:inbuf href=\"cid:b64\"/>", {"<b64>", "aGVsbG8=", "base64"}, 200,
         "", "hello"},
        {"a part in base64 that is not", false, "<m:inbuf href=\"cid:b64\"/>", {"<b64>", "@@@@", "base64"}, 500,
         "Cannot decode the base64 attachment cid:b64", ""},
        {"a quoted-printable part", false, "<m:inbuf href=\"cid:qp\"/>", {"<qp>", "a=3Db", "quoted-printable"}, 500,
         "Attachment cid:qp has a transfer encoding that cannot be read", ""},
        {"a percent-encoded reference", false, "<m:inbuf href=\"cid:a%40b\"/>", {"<a@b>", "pct"}, 200, "", "pct"},
        {"a reference by location", false, "<m:inbuf href=\"file.bin\"/>", {"<loc>", "x"}, 500,
         "Attachment file.bin is not in the message", ""},
        {"an MTOM value without its include", true, "<m:inbuf>AAAA</m:inbuf>", {"<x>", "x"}, 500,
         "cannot be sent as MTOM", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Sent as SOAP 1.1 throughout, because the faultstring element read below exists only in
        // that version's faults.
        std::string env = soap_envelope(1, echo("ECHO_CARRAY", row.inbuf));
        HttpReply r = post(multipart_post("/demo", 1, row.mtom, env, {row.part}));
        // Checked first and fatally, so that a reply cut short is not judged by its status or
        // body.
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, row.status) << r.head << r.body;
        if (row.fault.empty()) {
            std::vector<Part> parts = reply_parts(r, 1, row.mtom);
            // Fatal, because the next line reads the second part.
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[1].body, row.echoed);
        } else {
            EXPECT_NE(xml_text(r.body, "Envelope/Body/Fault/faultstring").find(row.fault), std::string::npos)
                << r.body;
        }
    }
}

TEST_F(MimeAttachments, ATextParameterReferringToAPartIsRefusedNamingWhatIsMissing)
{
    std::string env = soap_envelope(1, echo("ECHO_STRING", "<m:inbuf href=\"cid:t\"/>"));
    // The part exists and its id matches, so the refusal comes from the parameter being text and
    // not from a dangling reference.
    HttpReply r = post(multipart_post("/demo", 1, false, env, {{"<t>", "text in a part"}}));
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, 500) << r.body;
    std::string fault = xml_text(r.body, "Envelope/Body/Fault/faultstring");
    // The element has no text of its own, but calling it empty would hide the real cause; the
    // fault must name the reference instead.
    EXPECT_EQ(fault.find("is empty"), std::string::npos) << fault;
    EXPECT_NE(fault.find("cid:t"), std::string::npos) << fault;
}

TEST_F(MimeAttachments, APlainRequestAfterAMultipartOneOnItsConnectionGetsAPlainReply)
{
    // Held for both requests, unlike post(), which opens a connection for each. State kept from
    // the first request could only show up this way.
    SoapConnection c(port());
    ASSERT_TRUE(c.ok());
    std::string inc = std::string("<xop:Include xmlns:xop=\"") + XOP + "\" href=\"cid:k\"/>";
    // The final true asks for keep-alive, without which the server could close the connection
    // after this reply.
    HttpReply first = c.exchange(multipart_post(
        "/demo", 1, true, soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf>" + inc + "</m:inbuf>")), {{"<k>", "abc"}},
        true));
    ASSERT_EQ(first.status, 200) << first.head << first.body;
    // If the connection were not kept, the second exchange would fail for a reason this test is
    // not about.
    ASSERT_TRUE(first.keeps_alive()) << first.head;
    EXPECT_EQ(reply_parts(first, 1, true).size(), 2u);
    // The same operation with its value inline as base64, so the multipart reply before it is the
    // only thing that could make this one multipart.
    HttpReply second = c.exchange(vesk::test::soap_post(
        "/demo", 1, soap_envelope(1, echo("ECHO_CARRAY", "<m:inbuf>" + vesk::test::base64_encode("xyz") + "</m:inbuf>")),
        false));
    ASSERT_EQ(second.status, 200) << second.head << second.body;
    EXPECT_EQ(second.header("Content-Type").rfind("text/xml", 0), 0u) << second.head;
    std::string bytes;
    // The reply carries the value as base64 text, "eHl6" for these three bytes, so it is decoded
    // before the comparison.
    ASSERT_TRUE(vesk::test::base64_decode(xml_text(second.body, "Envelope/Body/ECHO_CARRAYResponse/outbuf"), &bytes))
        << second.body;
    EXPECT_EQ(bytes, "xyz");
}

} // namespace
