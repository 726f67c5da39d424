/*
 * http_dime.cpp - a DIME message taken apart before the engine reads it
 * (see http.h).
 *
 * The engine parses the envelope as a plain XML message: the SCO's input
 * becomes the data of the first record (its chunks joined), and every
 * later record is listed as the engine lists the DIME records it received,
 * with its id, type and data in engine memory.  Every length of a record
 * header is checked against the bytes that are there before anything is
 * copied, so a header that lies is refused, never followed.
 *
 * A reply with binary values to such a request goes out as DIME as well:
 * the serialised envelope is the first record (its type the envelope's
 * namespace), each value a record of its own that the value's href names.
 *
 * Runs on the worker that holds the SCO.
 */
#include "http.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "stdsoap2.h"

#include "kestin.h"
#include "multienc.h"
#include "sco.h"
#include "scostore.h"

namespace {

// More records than this in one message are refused: each costs a list
// entry in engine memory, and no client needs so many.
const size_t DIME_MAX_RECORDS = 1024;
const size_t DIME_HEADER = 12;

enum { TNF_UNCHANGED = 0, TNF_MEDIA_TYPE = 1, TNF_URI = 2, TNF_NONE = 4 };
enum { DIME_MB = 0x04, DIME_ME = 0x02, DIME_CF = 0x01, DIME_VERSION_1 = 0x08 };

uint32_t big_endian(const unsigned char *p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

size_t padded(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

struct Record {
    std::string id, type, data;
};

// The records of the N bytes at TEXT, chunked payloads joined; false
// with the reason when the bytes are no well-formed DIME message.
bool split_records(const unsigned char *text, size_t n, std::vector<Record> *out, char *reason, size_t size)
{
    bool chunked = false; // the previous record's payload goes on
    for (size_t p = 0;;) {
        if (n - p < DIME_HEADER) {
            snprintf(reason, size, "the DIME message ends inside the record header at byte %zu", p);
            return false;
        }
        const unsigned char *h = text + p;
        const int version = h[0] >> 3;
        const bool mb = h[0] & DIME_MB, me = h[0] & DIME_ME, cf = h[0] & DIME_CF;
        const int tnf = h[1] >> 4;
        const size_t options = big_endian(h + 2, 2), id = big_endian(h + 4, 2), type = big_endian(h + 6, 2);
        const size_t data = big_endian(h + 8, 4);
        const char *wrong = nullptr;
        if (version != 1)
            wrong = "is not of DIME version 1";
        else if (mb != (p == 0))
            wrong = p == 0 ? "does not begin the message" : "begins a second message";
        else if (me && cf)
            wrong = "ends the message inside a chunked payload";
        else if (tnf > TNF_NONE)
            wrong = "has a reserved type format";
        else if (chunked && (tnf != TNF_UNCHANGED || id || type))
            wrong = "goes on with a chunked payload but names an id or a type";
        else if (!chunked && tnf == TNF_UNCHANGED)
            wrong = "keeps the type of a record that has none";
        if (wrong) {
            snprintf(reason, size, "the DIME record at byte %zu %s", p, wrong);
            return false;
        }
        const size_t head = DIME_HEADER + padded(options) + padded(id) + padded(type);
        if (n - p - DIME_HEADER < head - DIME_HEADER || n - p - head < padded(data)) {
            snprintf(reason, size, "the DIME record at byte %zu runs past the message's end", p);
            return false;
        }
        if (!chunked) {
            if (out->size() == DIME_MAX_RECORDS) {
                snprintf(reason, size, "the DIME message has more than %zu records", DIME_MAX_RECORDS);
                return false;
            }
            const char *at = reinterpret_cast<const char *>(h) + DIME_HEADER + padded(options);
            out->push_back({std::string(at, id), std::string(at + padded(id), type), std::string()});
        }
        out->back().data.append(reinterpret_cast<const char *>(h) + head, data);
        chunked = cf;
        p += head + padded(data);
        if (me) {
            if (p != n) {
                snprintf(reason, size, "bytes follow the DIME record that ends the message");
                return false;
            }
            return true;
        }
    }
}

// TEXT as a terminated copy in engine memory.
char *engine_copy(struct soap *soap, const std::string &text)
{
    auto *p = static_cast<char *>(soap_malloc(soap, text.size() + 1));
    if (p) {
        memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }
    return p;
}

// The engine's list of received records, from the second record on: as
// the engine leaves its own, in the queue that the end of the reading
// turns into the list.
bool list_records(struct soap *soap, const std::vector<Record> &records)
{
    soap->dime.list = soap->dime.first = soap->dime.last = nullptr;
    struct soap_multipart **tail = &soap->dime.first;
    for (size_t i = 1; i < records.size(); i++) {
        auto *part = static_cast<struct soap_multipart *>(soap_malloc(soap, sizeof(struct soap_multipart)));
        if (!part)
            return false;
        memset(part, 0, sizeof *part);
        char *data = engine_copy(soap, records[i].data);
        part->id = records[i].id.empty() ? nullptr : engine_copy(soap, records[i].id);
        part->type = records[i].type.empty() ? nullptr : engine_copy(soap, records[i].type);
        if (!data || (!records[i].id.empty() && !part->id) || (!records[i].type.empty() && !part->type))
            return false;
        part->ptr = data;
        part->size = records[i].data.size();
        part->encoding = SOAP_MIME_BINARY;
        *tail = part;
        tail = &part->next;
        soap->dime.last = part;
    }
    soap->dime.list = soap->dime.first;
    return true;
}

// The SCO's input goes on with TEXT, which the engine reads next; what
// came before stays where the HTTP message's fields point into it.
bool append_input(SCO *sco, const std::string &text)
{
    auto *piece = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
    auto *data = static_cast<char *>(WS_malloc_any(text.size() + 1));
    if (!piece || !data || text.size() > 0x7FFFFFFF || !sco->in_tail) {
        WS_free(piece);
        WS_free(data);
        return false;
    }
    memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    memset(piece, 0, sizeof *piece);
    piece->data = data;
    piece->length = (int32_t)text.size();
    piece->owns = 1;
    piece->prev = sco->in_tail;
    sco->in_tail->next = piece;
    sco->in_tail = piece;
    sco->in_pos = sco->in_total;
    sco->in_total += text.size();
    sco->in_cursor = piece;
    sco->in_cursor_off = 0;
    return true;
}

void put_big_endian(std::string *out, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        *out += (char)(v >> (8 * i) & 0xff);
}

void put_padded(std::string *out, const char *bytes, size_t n)
{
    out->append(bytes, n);
    out->append(padded(n) - n, '\0');
}

// One record of a message being written; false when a length does not
// fit its field.
bool put_record(std::string *out, int flags, int tnf, const char *id, const char *type, const char *data, size_t n)
{
    const size_t idn = id ? strlen(id) : 0, typen = type ? strlen(type) : 0;
    if (idn > 0xffff || typen > 0xffff || n > 0xffffffffu)
        return false;
    *out += (char)(DIME_VERSION_1 | flags);
    *out += (char)(tnf << 4);
    put_big_endian(out, 0, 2);
    put_big_endian(out, (uint32_t)idn, 2);
    put_big_endian(out, (uint32_t)typen, 2);
    put_big_endian(out, (uint32_t)n, 4);
    put_padded(out, id, idn);
    put_padded(out, type, typen);
    put_padded(out, data, n);
    return true;
}

} // namespace

int http_add_dime_record(SCO *sco, const char *id, const char *type, const char *bytes, size_t n)
{
    HttpMessage *m = http_message_of_sco(sco);
    struct soap *soap = sco ? sco->soap : nullptr;
    if (!m || !soap)
        return -1;
    auto *part = static_cast<struct soap_multipart *>(soap_malloc(soap, sizeof(struct soap_multipart)));
    if (!part)
        return -1;
    memset(part, 0, sizeof *part);
    part->id = id;
    part->type = type;
    part->ptr = bytes;
    part->size = n;
    part->encoding = SOAP_MIME_BINARY;
    if (m->dime_last)
        m->dime_last->next = part;
    else
        m->dime_first = part;
    m->dime_last = part;
    return 0;
}

int http_dime_reply_due(const SCO *sco)
{
    const HttpMessage *m = http_message_of_sco(const_cast<SCO *>(sco));
    return m && m->dime_first && sco->soap && !sco->error && !sco->soap->fault && !sco->rest;
}

int http_dime_reply(SCO *sco)
{
    if (!sco || !http_dime_reply_due(sco))
        return 0;
    const HttpMessage *m = http_message_of_sco(sco);
    const char *envelope_ns = sco->soap->version == 2 ? "http://www.w3.org/2003/05/soap-envelope"
                                                      : "http://schemas.xmlsoap.org/soap/envelope/";
    std::string out;
    try {
        bool ok = put_record(&out, DIME_MB, TNF_URI, nullptr, envelope_ns, sco->soap_text, sco->soap_text_len);
        for (const struct soap_multipart *p = m->dime_first; p && ok; p = p->next)
            ok = put_record(&out, p->next ? 0 : DIME_ME, TNF_MEDIA_TYPE, p->id, p->type, p->ptr, p->size);
        if (!ok)
            return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    auto *text = static_cast<char *>(WS_malloc_any(out.size() + 1));
    if (!text)
        return -1;
    memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    WS_free(sco->soap_text);
    sco->soap_text = text;
    sco->soap_text_len = out.size();
    sco->soap_text_cap = out.size() + 1;
    return 0;
}

int http_take_dime(SCO *sco, char *reason, size_t size)
{
    struct soap *soap = sco ? sco->soap : nullptr;
    if (!soap)
        return -1;
    // The engine does not read the message as DIME: it would answer in
    // DIME records of its own making.
    soap->mode &= ~SOAP_ENC_DIME;
    const HttpMessage *m = http_message_of_sco(sco);
    if (!m || m->header_length < 0) {
        snprintf(reason, size, "the DIME message has no HTTP message");
        return -1;
    }
    size_t n = 0;
    char *joined = multienc_join_input(sco, (size_t)m->header_length, (size_t)-1, &n);
    if (!joined) {
        snprintf(reason, size, "no memory for the DIME message");
        return -1;
    }
    std::vector<Record> records;
    const bool ok = split_records(reinterpret_cast<const unsigned char *>(joined), n, &records, reason, size);
    WS_free(joined);
    if (!ok)
        return -1;
    if (!list_records(soap, records) || !append_input(sco, records[0].data)) {
        snprintf(reason, size, "no memory for the DIME message");
        return -1;
    }
    // The engine reads a plain message from here on; the input mode keeps
    // the message's form for the mapping and the reply.
    soap->bufidx = soap->buflen = 0;
    soap->ahead = 0;
    soap->dime.flags = 0;
    soap->dime.size = soap->dime.chunksize = soap->dime.buflen = 0;
    return 0;
}
