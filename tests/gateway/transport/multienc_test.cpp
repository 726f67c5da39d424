// The character-set handler: how a payload's encoding is told, which names
// count as the same encoding, the conversion of requests into the server
// encoding (and the refusal of what cannot be converted), the reply's
// declaration and conversion, and the UTF-8-only check.
#include <algorithm>
#include <cstring>
#include <string>

#include "stdsoap2.h"

#include "http_fixture.h"
#include "transport/multienc.h"

namespace {

using vesk::test::HttpSco;

// Drives the character-set handler from name comparison and detection on plain buffers up to whole
// requests on a fixture SCO. The fixture tests follow one path: with_mode starts the module afresh
// for a server encoding and flags, receive brings in a POST, a multienc call converts or checks
// it, and engine_input shows what the engine would then read. Requests and replies are linked by
// the encoding name held in the SCO's "MultiEnc" property. A mode has to be set before a request
// is received, because setting it ends the current SCO.
const std::string BOM8 = "\xEF\xBB\xBF";

// A result of 0 means the two names count as one encoding, and -2 means they don't. Case is
// ignored, but spelling is not normalised in general: "utf-8" matches "UTF-8" while "UTF8" does
// not. UTF-16LE against UTF16 gives 0, yet UTF-16 against UTF-16LE gives -2, so neither a swap of
// arguments nor a change of hyphen can be assumed harmless. A null name matches nothing here and
// must not crash.
TEST(Encodings, CompatibleNamesFollowTheFamilyTable)
{
    struct Row {
        const char *a, *b;
        int result;
    } rows[] = {
        {"UTF-16LE", "UTF16", 0},     {"UTF-16", "UTF-16LE", -2},  {"utf-8", "UTF-8", 0},
        {"UTF-32BE", "UTF-32", 0},    {"ISO-8859-1", "latin1", -2}, {"UTF16-BE", "utf-16be", 0},
        {"UTF-16LE", "UTF-16BE", -2}, {"UTF-8", "UTF8", -2},        {"UTF-32LE", "UTF32-LE", 0},
        {nullptr, "UTF-8", -2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(encoding_compatible(r.a, r.b), r.result) << (r.a ? r.a : "null") << " / " << r.b;
}

// The mark and the declaration are reported separately, and the return value is the length of the
// mark alone, so a caller knows how many bytes to skip. FF FE 00 00 must be told as UTF-32LE
// before FF FE is taken for UTF-16LE, since the longer mark begins with the shorter one. A
// declared name counts only inside a finished XML declaration: without the closing quote or the
// "?>" the result is an empty name.
TEST(Encodings, TheMarkAndTheDeclarationAreRead)
{
    struct Row {
        const char *what;
        // The wide rows give std::string an explicit length, because their text holds zero bytes
        // at which a plain literal would be cut off.
        std::string text;
        const char *mark;
        const char *declared;
        int mark_length;
    } rows[] = {
        {"a UTF-8 mark", BOM8 + "<a/>", "UTF-8", "", 3},
        {"UTF-32BE", std::string("\0\0\xFE\xFF<", 5), "UTF-32BE", "", 4},
        {"UTF-32LE", std::string("\xFF\xFE\0\0<", 5), "UTF-32LE", "", 4},
        {"UTF-16BE", std::string("\xFE\xFF\0<", 4), "UTF-16BE", "", 2},
        {"UTF-16LE", std::string("\xFF\xFE<\0", 4), "UTF-16LE", "", 2},
        {"a declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "", "ISO-8859-1", 0},
        {"single quotes", "<?xml version='1.0' encoding='latin1' ?><a/>", "", "latin1", 0},
        {"blanks around the equals sign", "<?xml version=\"1.0\" encoding = \"UTF8\"?>", "", "UTF8", 0},
        {"a mark and a declaration", BOM8 + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "UTF-8", "UTF-8", 3},
        {"encoding= outside the declaration", "<?xml version=\"1.0\"?><a encoding=\"x\"/>", "", "", 0},
        {"no declaration at all", "<a encoding=\"x\"/>", "", "", 0},
        {"no closing quote", "<?xml version=\"1.0\" encoding=\"UTF-8?><a/>", "", "", 0},
        {"an unfinished declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"", "", "", 0},
    };
    for (const Row &r : rows) {
        // Both buffers are left uninitialised on purpose of the check: the rows expecting "" pass
        // only if the detector writes an empty string where it finds nothing.
        char mark[64], declared[64];
        int n = multienc_detect(r.text.data(), r.text.size(), mark, declared, sizeof mark);
        EXPECT_STREQ(mark, r.mark) << r.what;
        EXPECT_STREQ(declared, r.declared) << r.what;
        EXPECT_EQ(n, r.mark_length) << r.what;
    }
}

class Charset : public HttpSco {
protected:
    // Restarts the module under the given settings. The settings must be in place before
    // multienc_init, and the old SCO must be gone before multienc_cleanup. Tables call this for
    // each row, so no row inherits the previous row's SCO or error.
    void with_mode(const char *server, uint32_t flags)
    {
        end_sco(); // its module data goes while the module is known
        multienc_cleanup();
        setup.instance().encoding = server;
        setup.instance().flags = flags;
        ASSERT_EQ(multienc_init(), 0);
    }
    void TearDown() override
    {
        // Same order as in with_mode: the SCO first, then the module. The instance settings are
        // cleared afterwards so that they don't reach the base fixture's teardown.
        end_sco();
        multienc_cleanup();
        setup.instance().encoding = nullptr;
        setup.instance().flags = 0;
        HttpSco::TearDown();
    }
    // A POST of BODY received and parsed, not yet dispatched.
    void receive(const std::string &body, const std::string &extra = "")
    {
        make();
        // Content-Length counts bytes, not characters, so bodies holding marks or zero bytes are
        // sent whole.
        send_peer("POST /a HTTP/1.1\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // A failed assertion here leaves only this helper; the calling test carries on.
        ASSERT_EQ(drive([] { return true; }, true), EV_OK);
    }
    // What the engine would read from the SCO's read position on.
    std::string engine_input()
    {
        std::string out;
        char buf[4096];
        size_t n;
        // Reading through SCO_soap_recv rather than the chain itself shows the effect of a moved
        // read position, such as a skipped mark. The read consumes the input, so a test can take
        // it once per request.
        while ((n = SCO_soap_recv(sco->soap, buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
    // Cuts the received input into pieces of at most STEP bytes, as reads
    // of a slow client leave it, keeping the read position where it was.
    void cut_input(size_t step)
    {
        // The new chain is built completely from copies before the old one is freed, since the
        // pieces are copied out of the old chunks' data.
        InputChunk *head = nullptr, *tail = nullptr;
        for (InputChunk *c = sco->in_head; c; c = c->next) {
            const char *data = c->data + (c->offset > 0 ? c->offset : 0);
            for (int32_t at = 0; at < c->length; at += (int32_t)step) {
                auto *piece = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
                ASSERT_NE(piece, nullptr);
                memset(static_cast<void *>(piece), 0, sizeof *piece);
                // The last piece of a chunk takes what is left: 8 bytes with a step of 3 become
                // pieces of 3, 3 and 2.
                piece->length = std::min<int32_t>((int32_t)step, c->length - at);
                piece->data = static_cast<char *>(WS_malloc_any((size_t)piece->length));
                ASSERT_NE(piece->data, nullptr);
                memcpy(piece->data, data + at, (size_t)piece->length);
                piece->owns = 1;
                piece->prev = tail;
                (tail ? tail->next : head) = piece;
                tail = piece;
            }
        }
        // Taken before the old chain is freed and written back at the end, so the position
        // survives the rebuild.
        const size_t pos = sco->in_pos;
        SCO_free_input_chain(sco);
        sco->in_head = sco->in_tail = sco->in_cursor = head;
        size_t cum = 0;
        for (InputChunk *c = head; c; c = c->next) {
            sco->in_total += (size_t)c->length;
            sco->in_tail = c;
            // Moves the cursor past pieces that lie wholly before the read position. With pieces
            // of 3 bytes and a position of 7, the first two are passed, cum becomes 6, and the
            // cursor rests on the third with offset 1. The test on c->next keeps the cursor on the
            // last piece when everything has been read, with an offset equal to that piece's
            // length.
            if (cum + (size_t)c->length <= pos && c->next) {
                cum += (size_t)c->length;
                sco->in_cursor = c->next;
            } else if (cum <= pos && sco->in_cursor == c) {
                sco->in_cursor_off = (int32_t)(pos - cum);
            }
        }
        sco->in_pos = pos;
    }
    std::string recorded()
    {
        void *v = nullptr;
        SCO_get_property(holder, &v, "MultiEnc");
        // An SCO without the property reads as an empty name, which differs from every encoding
        // the tests expect.
        return v ? static_cast<multienc_ctx *>(v)->encoding : "";
    }
};

// The single byte E9 becomes the pair C3 A9, while the declaration keeps saying ISO-8859-1. After
// conversion the declaration therefore no longer describes the bytes, and the recorded name is
// what tells their encoding.
TEST_F(Charset, ARequestIsConvertedIntoTheServerEncoding)
{
    with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
    receive("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    EXPECT_EQ(engine_input(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>");
    EXPECT_EQ(recorded(), "UTF-8") << "the text held is in the server encoding now";
    EXPECT_EQ(sco->error, nullptr);
}

TEST_F(Charset, AUtf16MarkIsConvertedWithoutLookingAtTheDeclaration)
{
    with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
    std::string utf16 = "\xFF\xFE";
    // Each ASCII character becomes its own byte followed by a zero, which is UTF-16LE; with the
    // mark the body is 18 bytes.
    for (char c : std::string("<a>x</a>")) {
        utf16 += c;
        utf16 += '\0';
    }
    receive(utf16);
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    std::string in = engine_input();
    // The text is searched for rather than compared whole, so the test does not settle whether
    // anything precedes it. The absence of zero bytes shows that the conversion took place.
    EXPECT_NE(in.find("<a>x</a>"), std::string::npos) << in;
    EXPECT_EQ(in.find('\0'), std::string::npos);
}

// No conversion is needed here, yet the three mark bytes must still be skipped, so the engine
// starts at the declaration.
TEST_F(Charset, AUtf8MarkIsHiddenFromTheEngine)
{
    with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
    receive(BOM8 + "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>");
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    EXPECT_EQ(engine_input(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>");
}

// Three different failures end alike, as a SOAPError with code 140 and the event EV_SOAPErr: a
// mark contradicting the declaration, a name without a converter, and a byte E9 that does not fit
// 7-bit US-ASCII.
TEST_F(Charset, WhatCannotBeReadInTheServerEncodingIsRefused)
{
    struct Row {
        const char *what;
        std::string body;
    } rows[] = {
        {"a UTF-8 mark declaring ISO-8859-1", BOM8 + "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"},
        {"an encoding there is no converter for", "<?xml version=\"1.0\" encoding=\"NO-SUCH-CHARSET\"?><a/>"},
        {"bytes that are not the declared encoding", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>\xE9</a>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
        receive(r.body);
        EXPECT_LT(multienc_recv_convert(holder), 0);
        ASSERT_NE(sco->error, nullptr);
        EXPECT_EQ(sco->error->kind, SOAPError);
        EXPECT_EQ(sco->error->code, 140);
        EXPECT_EQ(sco->event, EV_SOAPErr);
    }
}

TEST_F(Charset, KeepSameConvertsNothingAndRecordsTheClientsEncoding)
{
    // "keepSame" stands where a server encoding would and turns conversion off. The client's
    // encoding is recorded instead, and the reply's prolog is then built from that record.
    with_mode("keepSame", CFG_IF_MULTI_ENCODING);
    receive("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    EXPECT_EQ(engine_input(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
    EXPECT_EQ(recorded(), "ISO-8859-1");
    EXPECT_EQ(multienc_reply_decl(holder), 0);
    EXPECT_STREQ(sco->soap->prolog, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
}

TEST_F(Charset, TheReplyIsWrittenInTheRecordedEncoding)
{
    with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
    receive("<a/>", "Content-Type: text/xml; charset=ISO-8859-1\r\n");
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    // The client's charset named the encoding; the text is UTF-8 now.
    EXPECT_EQ(recorded(), "UTF-8");
    void *v = nullptr;
    SCO_get_property(holder, &v, "MultiEnc");
    // Converting the request left UTF-8 in the record, which would give the reply nothing to
    // convert. Overwriting the name makes the send side see a different target encoding.
    snprintf(static_cast<multienc_ctx *>(v)->encoding, MULTIENC_NAME_MAX + 1, "ISO-8859-1");
    sco->state = ST_PackHTTP;
    std::string reply = "<r>\xC3\xA9</r>";
    ASSERT_EQ(http_out_append(sco, reply.data(), reply.size()), 0);
    EXPECT_EQ(multienc_send_convert(holder), 0);
    // C3 A9 shrinks to E9, so the reply goes from 9 bytes to 8, and out_len has to follow.
    EXPECT_EQ(std::string(sco->http_out, sco->out_len), "<r>\xE9</r>");
    EXPECT_STREQ(msg()->http_charset, "ISO-8859-1");
}

TEST_F(Charset, AReplyThatCannotBeConvertedKeepsTheServerEncodingAndSaysSo)
{
    with_mode("UTF-8", CFG_IF_MULTI_ENCODING);
    receive("<a/>");
    EXPECT_EQ(multienc_recv_convert(holder), 0);
    void *v = nullptr;
    SCO_get_property(holder, &v, "MultiEnc");
    snprintf(static_cast<multienc_ctx *>(v)->encoding, MULTIENC_NAME_MAX + 1, "NO-SUCH-CHARSET");
    sco->state = ST_PackHTTP;
    std::string reply = "<r>\xC3\xA9</r>";
    ASSERT_EQ(http_out_append(sco, reply.data(), reply.size()), 0);
    // The failure is reported, but the reply stays usable: the body is untouched and the charset
    // is set to UTF-8, so the label still matches the bytes.
    EXPECT_EQ(multienc_send_convert(holder), -1);
    EXPECT_EQ(std::string(sco->http_out, sco->out_len), reply);
    EXPECT_STREQ(msg()->http_charset, "UTF-8");
    EXPECT_STREQ(multienc_reply_charset(msg()->http_charset), "UTF-8");
}

// With the flag off the label is "utf-8" whatever charset the message carries; with it on, the
// message's charset is repeated as given, and an empty one falls back to "utf-8". No request is
// needed, as the answer depends on the mode and the argument.
TEST_F(Charset, TheReplyLabelNamesTheEncodingTheBodyIsWrittenIn)
{
    struct Row {
        const char *what;
        const char *server;
        uint32_t flags;
        const char *charset; // the message's HTTP charset when the reply goes out
        const char *label;
    } rows[] = {
        {"UTF-8 only: a request's other charset is never repeated", "UTF-8", 0, "utf-16", "utf-8"},
        {"UTF-8 only: no charset", "UTF-8", 0, nullptr, "utf-8"},
        {"multiple encodings: the encoding the reply was converted into", "UTF-8", CFG_IF_MULTI_ENCODING,
         "ISO-8859-1", "ISO-8859-1"},
        {"multiple encodings without a name", "UTF-8", CFG_IF_MULTI_ENCODING, "", "utf-8"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        with_mode(r.server, r.flags);
        EXPECT_STREQ(multienc_reply_charset(r.charset), r.label);
    }
}

// The answer follows the encoding the text is held in, not its declaration: a request declaring
// ISO-8859-1 gives 1 once converted to UTF-8, and one declaring UTF-8 gives 0 once converted to
// ISO-8859-1.
TEST_F(Charset, TheEngineReadsUtf8UnlessAnotherEncodingWasKept)
{
    struct Row {
        const char *what;
        const char *server;
        uint32_t flags;
        std::string body;
        int utf8;
    } rows[] = {
        {"UTF-8 only", "UTF-8", 0, "<a/>", 1},
        {"converted into a UTF-8 server encoding", "UTF-8", CFG_IF_MULTI_ENCODING,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 1},
        {"declared UTF-8 and left as it is", "UTF-8", CFG_IF_MULTI_ENCODING,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 1},
        {"kept in the client's ISO-8859-1", "keepSame", CFG_IF_MULTI_ENCODING,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 0},
        {"converted into an ISO-8859-1 server encoding", "ISO-8859-1", CFG_IF_MULTI_ENCODING,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        with_mode(r.server, r.flags);
        receive(r.body);
        // Without the flag no conversion is run, and the input must count as UTF-8 all the same.
        if (r.flags) {
            EXPECT_EQ(multienc_recv_convert(holder), 0);
        }
        EXPECT_EQ(multienc_input_is_utf8(holder), r.utf8);
    }
}

TEST_F(Charset, WithMultiEncodingOffOnlyUtf8Passes)
{
    struct Row {
        const char *what;
        std::string body;
        std::string extra;
        // Refusals over the body's mark or declaration are logged as 1070, and those over the HTTP
        // charset as 1071.
        int catalog; // 0: passes
    } rows[] = {
        {"a UTF8 declaration", "<?xml version=\"1.0\" encoding=\"utf8\"?><a/>", "", 0},
        {"no declaration", "<a/>", "", 0},
        {"a UTF-8 mark", BOM8 + "<a/>", "", 0},
        {"an ISO-8859-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "", 1070},
        {"a UTF-16 mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "", 1070},
        {"an ISO-8859-1 charset", "<a/>", "Content-Type: text/xml; charset=ISO-8859-1\r\n", 1071},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        with_mode("UTF-8", 0);
        // The log keeps its entries from row to row, so a refusal is checked as one more than
        // before. For passing rows the count is taken but not used.
        int before = log.count("DROSK_CAT", r.catalog ? r.catalog : 1070);
        receive(r.body, r.extra);
        int rc = multienc_check_utf8(holder);
        if (r.catalog == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sco->error, nullptr);
            // rfind from position 0 asks whether the input starts with "<a/>". That holds for the
            // bare body and for the marked one, whose mark must be skipped; a body with a
            // declaration starts with "<?xml" instead, so npos is expected.
            EXPECT_EQ(engine_input().rfind("<a/>", 0), r.body.rfind("<?xml", 0) == 0 ? std::string::npos : 0u);
        } else {
            EXPECT_EQ(rc, -1);
            ASSERT_NE(sco->error, nullptr);
            EXPECT_EQ(sco->error->code, 140);
            EXPECT_EQ(sco->event, EV_SOAPErr);
            EXPECT_EQ(log.count("DROSK_CAT", r.catalog), before + 1);
        }
    }
}

// The check must gather the start of the body over several pieces instead of looking at one alone.
// Its view ends at 1024 bytes: in the last row 37 bytes of declaration and 1020 blanks put the
// "?>" at offset 1057, so the declaration counts as unfinished and the request passes unchanged.
TEST_F(Charset, WithMultiEncodingOffTheCheckReadsTheStartOfTheBodyAcrossInputPieces)
{
    const std::string late_declaration = std::string(1020, ' ');
    struct Row {
        const char *what;
        std::string body;
        // A step below the mark's length forces a split: no piece of 2 bytes can hold the 3-byte
        // UTF-8 mark, so skipping it must carry the read position into a later piece.
        size_t step;
        int catalog; // 0: passes
        std::string rest; // what the engine reads next when it passes
    } rows[] = {
        {"a declaration cut into pieces", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 3, 1070, ""},
        {"a declaration one byte a piece", "<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", 1, 1070, ""},
        {"a UTF-8 mark cut in two", BOM8 + "<a/>", 2, 0, "<a/>"},
        {"a UTF-16 mark cut in two", std::string("\xFF\xFE<\0a\0/\0>\0", 10), 1, 1070, ""},
        {"a UTF-8 declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 7, 0,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"},
        {"a declaration whose end lies past the first 1024 bytes",
         "<?xml version=\"1.0\" encoding=\"latin1\"" + late_declaration + "?><a/>", 100, 0,
         "<?xml version=\"1.0\" encoding=\"latin1\"" + late_declaration + "?><a/>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        with_mode("UTF-8", 0);
        receive(r.body);
        // Cutting has to come after the request is parsed and before the check, since it
        // rearranges input already received.
        cut_input(r.step);
        int before = log.count("DROSK_CAT", 1070);
        int rc = multienc_check_utf8(holder);
        if (r.catalog == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sco->error, nullptr);
            EXPECT_EQ(engine_input(), r.rest);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(log.count("DROSK_CAT", r.catalog), before + 1);
        }
    }
}

} // namespace
