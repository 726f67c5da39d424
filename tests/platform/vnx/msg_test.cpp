// Messages and their typed buffers as one unit, the data length a send
// carries, and the frames of the bus: every buffer type survives the trip,
// and damaged or hostile frames are refused without harm.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "msgint.h"
#include "vnx_bus.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"
#include "wire.h"

namespace {

// The buffer is allocated at exactly the text's length plus its NUL, so "one" takes 4 bytes. The
// caller owns it until it frees it or hands it to a message with vnx_msg_take_buffer.
char *string_buf(const char *text)
{
    char *b = tpalloc("STRING", nullptr, (long)strlen(text) + 1);
    strcpy(b, text);
    return b;
}

TEST(Messages, BufferAndMessageAreFreedTogether)
{
    // either way round; the sanitizer build reports a leak or a double free
    char *b = string_buf("one");
    vnx_msg *m = vnx_buf_msg(b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vnx_buf_msg(b), m) << "a buffer has one message";
    EXPECT_EQ(m->buf, b);
    // This one call ends the life of m as well, so m must not be touched or freed after it. The
    // block below goes the other way: freeing m2 also takes the buffer that came with it.
    tpfree(b);

    vnx_msg *m2 = vnx_msg_alloc(nullptr, "STRING", 32);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(vnx_buf_msg(m2->buf), m2);
    vnx_msg_free(m2);

    vnx_msg *m3 = vnx_msg_alloc(nullptr, "rpcrqst", 4096);
    ASSERT_NE(m3, nullptr);
    EXPECT_EQ(m3->buf, nullptr) << "a message type that is no buffer type carries no buffer yet";
    EXPECT_EQ(m3->capacity, 4096);
    vnx_msg_free(m3);

    // An array on the stack never came from tpalloc, so no message belongs to it. The lookup has
    // to answer with a null pointer and an error code instead of taking the bytes around the array
    // for its own bookkeeping.
    char notbuf[8];
    EXPECT_EQ(vnx_buf_msg(notbuf), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPEINVAL);
}

TEST(Messages, MessageFollowsItsBufferWhenItIsResized)
{
    char *b = tpalloc("QBL32", nullptr, 64);
    vnx_msg *m = vnx_buf_msg(b);
    // Growing from 64 bytes to 1 MiB may move the buffer, so b must not be used from here on. The
    // message has to be updated by the reallocation itself, since m->buf is the pointer that later
    // sends and the final vnx_msg_free go by.
    char *bigger = tprealloc(b, 1 << 20);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(m->buf, bigger);
    EXPECT_EQ(vnx_buf_msg(bigger), m);
    vnx_msg_free(m);
}

TEST(Messages, ReplyMadeFromARequestKeepsItsBufferAlive)
{
    // The request takes over the string, and making the reply moves that ownership on: both
    // messages then point at the same bytes, but the reply is the one that frees them. That is why
    // the request can take another buffer, or be freed, while the reply's text stays readable, and
    // why freeing both at the end releases each buffer once.
    vnx_msg *req = vnx_msg_new();
    ASSERT_EQ(vnx_msg_take_buffer(req, string_buf("request data")), 0);
    req->hdr.ci.cd = 42;
    vnx_msg *rep = vnx_reply_make(nullptr, req);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->buf, req->buf) << "the request still points at the data";
    EXPECT_EQ(rep->hdr.ci.cd, 42) << "and the reply has the route";
    EXPECT_EQ(rep->hdr.stamp, (uint32_t)VNX_STAMP_REPLY);
    // the request message is reused: the reply's buffer survives that
    ASSERT_EQ(vnx_msg_take_buffer(req, string_buf("next")), 0);
    EXPECT_STREQ(rep->buf, "request data");
    vnx_msg_free(req);
    EXPECT_STREQ(rep->buf, "request data");
    vnx_msg_free(rep);
}

TEST(Messages, AClearedMessageIsAsNewAndLetsGoOfWhatItHeld)
{
    // the sanitizer build reports a part that clearing left behind
    vnx_msg *fresh = vnx_msg_new();
    // Every kind of part a message can hold here is filled in, header fields, flags, context
    // buffer and signature included, so that a field the clearing forgets shows up in the byte
    // comparison with the untouched message.
    vnx_msg *m = vnx_msg_new();
    ASSERT_EQ(vnx_msg_take_buffer(m, string_buf("owned")), 0);
    strcpy(m->hdr.svcname, "SVC");
    m->hdr.urcode = 5;
    m->has_idpart = 1;
    m->idpart[0] = 0xAB;
    m->has_tran = 1;
    char ctx[256];
    qbl32_init(ctx, sizeof ctx);
    qbl32_add(ctx, QBL32_MKID(FLD_STRING, VNX_ECID_FIELD), "ecid-1", 0);
    ASSERT_EQ(vnx_msg_ctxbuf_set(m, ctx), 0);
    ASSERT_EQ(vnx_pkcs7_attach(m, 1, 0, 1), 0);
    vnxm::clear(m);
    EXPECT_EQ(m->buf, nullptr);
    EXPECT_EQ(m->ctxbuf, nullptr);
    EXPECT_EQ(m->pkcs7, nullptr);
    // Each message has a private block of its own, so this pointer differs even between two new
    // messages. It is swapped for the other one's just for the comparison and put back straight
    // after; otherwise both messages would share one block when they are freed. The comparison
    // covers the whole struct, padding bytes included.
    vnx_msg_priv *priv = m->priv;
    m->priv = fresh->priv;
    EXPECT_EQ(memcmp(m, fresh, sizeof *m), 0) << "every field as a new message has it";
    m->priv = priv;
    EXPECT_FALSE(m->priv->owns_buf);

    // A buffer the message only points at lives on with its owner.
    vnx_msg *owner = vnx_msg_new();
    ASSERT_EQ(vnx_msg_take_buffer(m, string_buf("lent")), 0);
    // After lending, the owner holds the buffer and m merely points at it. Clearing m must then
    // drop the pointer without freeing, and the lookup from the buffer must lead to the owner, not
    // to m.
    ASSERT_EQ(vnxm::lend(m, owner), 0);
    vnxm::clear(m);
    EXPECT_STREQ(owner->buf, "lent");
    EXPECT_EQ(vnx_buf_msg(owner->buf), owner);
    vnx_msg_free(owner);
    vnx_msg_free(m);
    vnx_msg_free(fresh);
}

TEST(Messages, DataLengthTakenFromTheBufferOrTheCaller)
{
    // The length depends on the type, on datalen and on the mark in from_buf. With the mark, a
    // string is measured up to and including its NUL ("abc" gives 4) and a CARRAY counts whole
    // (64). Without it the caller's number counts, but is capped at the buffer: 100 asked of an
    // 8-byte X_OCTET gives 8.
    struct Case {
        const char *what;
        const char *type;
        long size;
        const char *fill;
        long datalen;
        int from_buf;
        long want;
    } cases[] = {
        {"a string up to its NUL", "STRING", 64, "abc", 0, 1, 4},
        {"a string without NUL takes its size", "STRING", 3, "xyz", 0, 1, 3},
        {"a string cut by the caller", "STRING", 64, "abcdef", 3, 0, 3},
        {"bytes as many as the caller says", "CARRAY", 64, "abcdef", 5, 0, 5},
        {"bytes: no length means none", "CARRAY", 64, "abcdef", 0, 0, 0},
        {"bytes: the whole buffer when marked", "CARRAY", 64, "abcdef", 0, 1, 64},
        {"bytes never beyond the buffer", "X_OCTET", 8, "abcdef", 100, 0, 8},
    };
    for (const Case &c : cases) {
        char *b = tpalloc(c.type, nullptr, c.size);
        // The text is copied without its NUL and never past the buffer. "xyz" therefore fills its
        // 3 bytes with no terminator, while "abc" counts as 4 because the byte after it in the new
        // buffer is already zero.
        memcpy(b, c.fill, strlen(c.fill) < (size_t)c.size ? strlen(c.fill) : (size_t)c.size);
        vnx_msg *m = vnx_buf_msg(b);
        m->datalen = c.datalen;
        m->len_from_buf = c.from_buf;
        EXPECT_EQ(vnx_msg_data_length(m), c.want) << c.what;
        tpfree(b);
    }
    char *q = tpalloc("QBL32", nullptr, 4096);
    qbl32_add(q, QBL32_MKID(FLD_LONG, 5), "\x01\0\0\0", 0);
    vnx_msg *m = vnx_buf_msg(q);
    EXPECT_EQ(vnx_msg_data_length(m), qbl32_used(q)) << "a fielded buffer sends what it uses";
    // The no-data mark wins over whatever the buffer contains, even with the fielded data still in
    // place.
    m->nodata = 1;
    EXPECT_EQ(vnx_msg_data_length(m), 0);
    tpfree(q);
}

// Encodes M and decodes the frame into a new message.
vnx_msg *round_trip(vnx_msg *m, int *rc)
{
    // A frame is a FrameHead followed by the payload, and decode expects the payload alone, so the
    // head is cut off here. The new message is returned even when decoding fails; the caller reads
    // rc first and frees the message in either case.
    std::string f;
    EXPECT_EQ(vnxw::encode(vnxw::K_REQUEST, 0, m, f), 0);
    vnx_msg *out = vnx_msg_new();
    *rc = vnxw::decode(f.data() + sizeof(vnxw::FrameHead), f.size() - sizeof(vnxw::FrameHead), out, VNX_TPEITYPE);
    return out;
}

TEST(Frames, EveryKindOfBufferAndPartSurvivesTheTrip)
{
    qbl32_fid sf = QBL32_MKID(FLD_STRING, 9);
    struct Case {
        const char *what;
        const char *type;
        long datalen;
    } cases[] = {{"STRING", "STRING", 0}, {"CARRAY", "CARRAY", 300}, {"QBL32", "QBL32", 0}, {"QBL", "QBL", 0},
                 {"XML", "XML", 0}};
    for (const Case &c : cases) {
        char *b = tpalloc(c.type, nullptr, 1000);
        if (strcmp(c.type, "QBL32") == 0)
            qbl32_add(b, sf, "fielded", 0);
        else if (strcmp(c.type, "QBL") == 0)
            qbl_add(b, QBL_MKID(FLD_STRING, 9), "fielded16", 0);
        else
            memcpy(b, "payload-bytes", 14);
        vnx_msg *m = vnx_buf_msg(b);
        m->datalen = c.datalen;
        // Only the CARRAY case names a length, 300 of its 1000 bytes, because plain bytes have no
        // end of their own. The other cases give 0 and have the length taken from the content.
        m->len_from_buf = c.datalen == 0;
        strcpy(m->hdr.svcname, "SVC");
        m->hdr.urcode = 77;
        m->has_idpart = 1;
        memset(m->idpart, 0xAB, sizeof m->idpart);
        m->has_tran = 1;
        memset(m->tranpart, 0x11, sizeof m->tranpart);
        char ctx[256];
        qbl32_init(ctx, sizeof ctx);
        qbl32_add(ctx, QBL32_MKID(FLD_STRING, VNX_ECID_FIELD), "ecid-1", 0);
        vnx_msg_ctxbuf_set(m, ctx);
        vnx_pkcs7_attach(m, 1, 0, 1);
        int rc;
        vnx_msg *o = round_trip(m, &rc);
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_STREQ(o->hdr.svcname, "SVC") << c.what;
        EXPECT_EQ(o->hdr.urcode, 77) << c.what;
        ASSERT_NE(o->buf, nullptr) << c.what;
        EXPECT_EQ(vnx_buf_type(o->buf), vnx_buf_type(b)) << c.what;
        EXPECT_EQ(vnx_buf_msg(o->buf), o) << c.what;
        if (strcmp(c.type, "QBL32") == 0) {
            EXPECT_STREQ(qbl32_value_string(o->buf, sf, 0), "fielded");
            // A decoded buffer must be a full typed buffer and not just a block of bytes: it has
            // to stand a reallocation, keep its link to the message and accept another field.
            char *grown = tprealloc(o->buf, 4096);
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(o->buf, grown) << "the message follows its buffer";
            EXPECT_EQ(qbl32_add(grown, sf, "room to grow", 0), 0) << "the copy is a sound buffer";
        } else if (strcmp(c.type, "QBL") == 0) {
            // The length is passed in as the room in v, so it has to be set before the call.
            uint16_t l = 32;
            char v[32];
            EXPECT_EQ(qbl_get(o->buf, QBL_MKID(FLD_STRING, 9), 0, v, &l), 0);
            EXPECT_STREQ(v, "fielded16");
        } else {
            EXPECT_EQ(memcmp(o->buf, "payload-bytes", 14), 0) << c.what;
        }
        if (c.datalen) {
            EXPECT_EQ(o->datalen, c.datalen) << c.what;
        }
        EXPECT_EQ(o->has_idpart, 1);
        EXPECT_EQ(o->idpart[63], 0xAB);
        EXPECT_EQ(o->has_tran, 1);
        vnx_ecid e;
        ASSERT_EQ(vnx_ecid_from_ctxbuf(o->ctxbuf, &e), 0);
        EXPECT_STREQ(e.text, "ecid-1");
        EXPECT_EQ(vnx_pkcs7_verify(o, 0x400000), 1);
        vnx_msg_free(o);
        tpfree(b);
    }
}

TEST(Frames, DamagedFramesAreRefused)
{
    char *b = tpalloc("QBL32", nullptr, 256);
    qbl32_add(b, QBL32_MKID(FLD_STRING, 9), "x", 0);
    vnx_msg *m = vnx_buf_msg(b);
    std::string good;
    ASSERT_EQ(vnxw::encode(vnxw::K_REQUEST, 0, m, good), 0);
    std::string payload = good.substr(sizeof(vnxw::FrameHead));
    // The parts start right behind the message header, and the offsets used for the damage below
    // count from here. Each part has an 8-byte head before its data: the unknown one appended in
    // the last case carries number 0x63 and length 2, then "zz". Its string is built with an
    // explicit size of 10 because of the zero bytes inside.
    size_t parts = sizeof(vnx_msghdr);
    struct Case {
        const char *what;
        std::string bytes;
        int want;
    } cases[] = {
        {"shorter than a header", payload.substr(0, parts - 1), -1},
        {"a part longer than the frame", payload.substr(0, payload.size() - 3), -1},
        {"a fielded buffer whose bytes are damaged", payload, -1},
        {"a buffer of an unknown type", payload, -3},
        {"an unknown part is skipped", payload + std::string("\x63\0\0\0\x02\0\0\0zz", 10), 0},
    };
    // damage the fielded buffer's check word and rename the type
    cases[2].bytes[parts + 8 + sizeof(char[9]) + 17 + 64 + 2 + 20] ^= 0x5a;
    // The type name is the first data of the first part, hence the 8 bytes skipped. Lengths stay
    // as they were, so the name alone causes the refusal, which has its own result, -3, and sets
    // the error code.
    memcpy(&cases[3].bytes[parts + 8], "NOTYPE\0\0", 8);
    for (const Case &c : cases) {
        vnx_msg *o = vnx_msg_new();
        int rc = vnxw::decode(c.bytes.data(), c.bytes.size(), o, VNX_TPEITYPE);
        EXPECT_EQ(rc, c.want) << c.what;
        if (c.want == -3) {
            EXPECT_EQ(vnx_tperrno, VNX_TPEITYPE) << c.what;
        }
        vnx_msg_free(o);
    }
    tpfree(b);
}

TEST(Frames, ConnectionRefusesAFrameThatClaimsTooMuch)
{
    // Bytes are put straight into the input of a connection, so no socket is needed. The claimed
    // length is 16 short of 2^32, where 32-bit sums with a head size could wrap; it has to be
    // refused from the head alone, not waited for.
    vnxw::Conn c;
    vnxw::FrameHead h{vnxw::FRAME_MAGIC, vnxw::K_REQUEST, 0xFFFFFFF0u, 0};
    c.in.assign(reinterpret_cast<char *>(&h), sizeof h);
    vnxw::FrameHead got;
    const char *p;
    EXPECT_EQ(c.next_frame(got, p), -1);
    vnxw::Conn d;
    vnxw::FrameHead bad{0x12345678u, vnxw::K_REQUEST, 4, 0};
    d.in.assign(reinterpret_cast<char *>(&bad), sizeof bad);
    EXPECT_EQ(d.next_frame(got, p), -1) << "a foreign magic";
    vnxw::Conn e;
    // The head is valid and claims 100 bytes, of which 15 are there. The result must be 0, to read
    // on, and not -1, which stands for a broken stream.
    vnxw::FrameHead part{vnxw::FRAME_MAGIC, vnxw::K_REQUEST, 100, 0};
    e.in.assign(reinterpret_cast<char *>(&part), sizeof part);
    e.in += "only some bytes";
    EXPECT_EQ(e.next_frame(got, p), 0) << "an incomplete frame waits for the rest";
}

} // namespace
