/*
 * http_framing.cpp - the framing of the gateway's own HTTP replies: the
 * status line and header block written into an SCO's HTTP output, the
 * header lines added to a reply, the SOAP engine callbacks that hand HTTP
 * framing to this module, and the masking of secrets in traced headers
 * (see http.h).
 *
 * Header lines added to a reply are checked here, once, for everybody:
 * a name that is not a token or a value with CR, LF or NUL would let data
 * from a platform reply split the response, so such a pair is dropped.
 *
 * Runs on the worker that holds the SCO.
 */
#include "http.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "stdsoap2.h"

#include "secretmask.h"
#include "handler.h"
#include "kestin.h"
#include "multienc.h"
#include "scostore.h"
#include "textutil.h"

namespace {

bool is_token(const char *s)
{
    if (!s || !*s)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (!text_is_token_char(*p))
            return false;
    return true;
}

bool has_line_break(const char *s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

const char *content_type_of(const SCO *sco)
{
    if (sco->rest) {
        if (sco->rest->content_type == REST_CT_JSON)
            return "application/json";
        if (sco->rest->content_type == REST_CT_XML)
            return "application/xml";
        return "text/plain";
    }
    if (sco->soap && sco->soap->version == 2)
        return "application/soap+xml";
    return "text/xml";
}

// A header block built in a fixed buffer: pieces are appended while they
// fit; one that does not marks the block as too long.
class HeadBuffer {
public:
    void add(const char *text) { add(text, strlen(text)); }
    void add(const char *text, size_t n)
    {
        if (n > sizeof bytes_ - len_) {
            overflow_ = true;
            return;
        }
        memcpy(bytes_ + len_, text, n);
        len_ += n;
    }
    void add_number(unsigned long long v)
    {
        char digits[24];
        size_t k = sizeof digits;
        do {
            digits[--k] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        add(digits + k, sizeof digits - k);
    }
    // The block, or nullptr when a piece did not fit.
    const char *bytes() const { return overflow_ ? nullptr : bytes_; }
    size_t length() const { return len_; }

private:
    char bytes_[1023];
    size_t len_ = 0;
    bool overflow_ = false;
};

int engine_fresponse(struct soap *soap, int status, ULONG64 count)
{
    auto *sco = static_cast<SCO *>(soap ? soap->user : nullptr);
    if (!sco)
        return SOAP_EOM;
    // The engine's own codes: success and a fault.
    if (status == SOAP_OK)
        status = 200;
    else if (status == SOAP_FAULT || status < 100 || status > 599)
        status = 500;
    return http_response_header(sco, status, count) == 0 ? SOAP_OK : SOAP_EOM;
}

// The engine meets HTTP header text only for a request without a body
// (GET or DELETE), which this module has parsed already: the bytes are
// dropped and the request marked, so the engine's GET or DELETE callback
// tells the SCO that no SOAP message follows.
int engine_fparse(struct soap *soap)
{
    auto *sco = static_cast<SCO *>(soap ? soap->user : nullptr);
    soap->bufidx = soap->buflen;
    if (sco && sco->http_method == 1) {
        soap->status = SOAP_GET;
        return SOAP_OK;
    }
    if (sco && sco->http_method == 4) {
        soap->status = SOAP_DEL;
        return SOAP_OK;
    }
    return SOAP_NO_DATA;
}

} // namespace

HttpMessage *http_message_of_sco(SCO *sco)
{
    if (!sco || !sco->props)
        return nullptr;
    auto *p = static_cast<property_entry *>(hash_find(sco->props, "HTTP"));
    return p ? static_cast<HttpMessage *>(p->value) : nullptr;
}

int http_out_append(SCO *sco, const char *bytes, size_t n)
{
    if (!sco || (!bytes && n > 0))
        return -1;
    size_t len = sco->http_out ? sco->out_len : 0;
    if (n > (size_t)0x7FFFFFFF || len > (size_t)0x7FFFFFFF - n)
        return -1;
    if (!sco->http_out || len + n + 1 > sco->out_cap) {
        size_t cap = sco->out_cap ? sco->out_cap : 1024;
        while (cap < len + n + 1)
            cap *= 2;
        void *p = sco->http_out ? WS_realloc_any(sco->http_out, cap) : WS_malloc_any(cap);
        if (!p)
            return -1;
        sco->http_out = static_cast<char *>(p);
        sco->out_cap = cap;
    }
    if (n)
        memcpy(sco->http_out + len, bytes, n);
    sco->out_len = len + n;
    sco->http_out[sco->out_len] = '\0';
    return 0;
}

int http_response_header(SCO *sco, int status, uint64_t length)
{
    if (!sco)
        return -1;
    if (status < 100 || status > 599)
        status = 500;
    HttpMessage *m = http_message_of_sco(sco);
    const bool keep = sco->soap && sco->soap->keep_alive;
    HeadBuffer head;
    head.add("HTTP/1.1 ");
    head.add_number((unsigned)status);
    head.add(" ");
    head.add(http_reason_phrase(status));
    head.add("\r\n");
    const struct soap *soap = sco->soap;
    if (length > 0 && soap && ((soap->mode | soap->omode) & SOAP_ENC_MIME) && soap->mime.boundary && !sco->rest) {
        // The root part names its own charset.
        const bool mtom = (soap->mode | soap->omode) & SOAP_ENC_MTOM;
        head.add("Content-Type: multipart/related; type=\"");
        head.add(mtom ? "application/xop+xml" : content_type_of(sco));
        head.add("\"; boundary=\"");
        head.add(soap->mime.boundary);
        head.add("\"; start=\"");
        head.add(soap->mime.start ? soap->mime.start : "");
        if (mtom) {
            head.add("\"; start-info=\"");
            head.add(content_type_of(sco));
        }
        head.add("\"\r\n");
    } else if (length > 0 && m && m->dime_first && http_dime_reply_due(sco)) {
        head.add("Content-Type: application/dime\r\n");
    } else if (length > 0) {
        const char *cs = multienc_reply_charset(m ? m->http_charset : nullptr);
        // A charset that would break the header line is not repeated.
        if (has_line_break(cs) || strlen(cs) > 64)
            cs = "utf-8";
        head.add("Content-Type: ");
        head.add(content_type_of(sco));
        head.add("; charset=");
        head.add(cs);
        head.add("\r\n");
    }
    head.add("Content-Length: ");
    head.add_number((unsigned long long)length);
    head.add("\r\nConnection: ");
    head.add(keep ? "keep-alive\r\n" : "close\r\n");
    if (!head.bytes() || http_out_append(sco, head.bytes(), head.length()) != 0)
        return -1;
    if (m && m->reply_headers && http_out_append(sco, m->reply_headers, (size_t)m->reply_headers_length) != 0)
        return -1;
    return http_out_append(sco, "\r\n", 2);
}

void http_install_engine_callbacks(struct soap *soap)
{
    if (!soap)
        return;
    soap->fresponse = engine_fresponse;
    soap->fparse = engine_fparse;
}

int http_add_reply_header(SCO *sco, const char *name, const char *value)
{
    if (!is_token(name) || !value || has_line_break(value))
        return -1;
    HttpMessage *m = http_message_of_sco(sco);
    if (!m)
        return -1;
    size_t add = strlen(name) + 2 + strlen(value) + 2;
    size_t have = (size_t)m->reply_headers_length;
    if (have + add > (size_t)HTTP_MAX_HEADER)
        return -1;
    auto *p = static_cast<char *>(m->reply_headers ? WS_realloc_any(m->reply_headers, have + add + 1)
                                                   : WS_malloc_any(add + 1));
    if (!p)
        return -1;
    snprintf(p + have, add + 1, "%s: %s\r\n", name, value);
    m->reply_headers = p;
    m->reply_headers_length = (int32_t)(have + add);
    return 0;
}

void http_clear_reply_headers(SCO *sco)
{
    HttpMessage *m = http_message_of_sco(sco);
    if (!m)
        return;
    WS_free(m->reply_headers);
    m->reply_headers = nullptr;
    m->reply_headers_length = 0;
}

char *http_mask_secrets(const char *text, size_t length)
{
    if (!text)
        return nullptr;
    auto *out = static_cast<char *>(WS_malloc_any(length + 1));
    if (!out)
        return nullptr;
    memcpy(out, text, length);
    out[drosk_mask_secrets(out, length)] = '\0';
    return out;
}
