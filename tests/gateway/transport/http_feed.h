/*
 * http_feed.h - drives the HTTP parser as the Receive and ParseHTTP steps
 * do, without a socket: bytes are handed over in slices of a chosen size
 * (line mode takes at most 4096 at a time, count mode at most what is
 * wanted), the first bytes are sniffed, the 65,536-byte line limit is
 * applied, and every time the receive side would hand the message to the
 * parser the parse step runs.  Used by the parser tests and the fuzz
 * target, so both exercise exactly the code the do handlers run.
 */
#ifndef VESK_TEST_HTTP_FEED_H
#define VESK_TEST_HTTP_FEED_H

#include <algorithm>
#include <string>

#include "transport/http.h"

namespace vesk::test {

struct FeedResult {
    int outcome = HTTP_PARSE_MORE; // HTTP_PARSE_*; MORE: it wants more bytes
    int code = 0;
    std::string text;
    int sniffed = 0;               // the method word the first bytes gave
    int continues = 0;             // interim 100 replies asked for
    std::string header;            // the header pieces, joined
    std::string body;              // the body pieces, joined
    int body_length = 0;
    int body_pieces = 0;           // pieces of non-zero length
    std::string surplus;           // bytes kept for the next message
    bool no_data = false;
    int kind = 0, method = 0, status = 0, version = 0, keep_alive = 0;
    std::string path;
    std::string charset;
};

inline std::string join_pieces(const InputChunk *c, int *nonempty = nullptr)
{
    std::string out;
    for (; c; c = c->next) {
        out.append(c->data + c->offset, (size_t)c->length);
        if (nonempty && c->length > 0)
            (*nonempty)++;
    }
    return out;
}

// Feeds BYTES to a fresh message in slices of SLICE bytes; with CLOSE the
// peer closes after the last byte.  MAX_CONTENT bounds bodies.
inline FeedResult feed_message(const std::string &bytes, size_t slice, bool close,
                               int64_t max_content = 100 * 1024 * 1024)
{
    FeedResult r;
    auto *m = static_cast<HttpMessage *>(http_msg_new());
    if (!m) {
        r.outcome = HTTP_PARSE_FAIL;
        r.text = "no memory";
        return r;
    }
    http_parse_limits lim{max_content, 0};
    size_t pos = 0;
    bool classified = false;
    for (int guard = 0; guard < 10000000; guard++) {
        bool ready = false;
        if (pos < bytes.size()) {
            size_t k = std::min(slice, bytes.size() - pos);
            if (m->wanted < 0) {
                k = std::min<size_t>(k, HTTP_RECV_CHUNK);
            } else {
                long room = (long)m->wanted - m->received;
                k = std::min<size_t>(k, (size_t)std::max(room, 0L));
            }
            if (http_msg_take_bytes(m, bytes.data() + pos, (long)k) < 0) {
                r.outcome = HTTP_PARSE_FAIL;
                r.code = 500;
                r.text = "Memory allocation failed";
                break;
            }
            pos += k;
            if (m->wanted < 0 && !classified && m->recv_buf) {
                int code = http_msg_sniff(m);
                r.sniffed = code;
                if (code < 0) {
                    r.outcome = HTTP_PARSE_FAIL;
                    r.code = 400;
                    r.text = "Input is not supported HTTP packet";
                    break;
                }
                classified = code > 0;
            }
            ready = http_msg_ready(m);
            if (!ready && m->wanted < 0 && m->received > HTTP_MAX_LINE) {
                r.outcome = HTTP_PARSE_FAIL;
                r.code = 413;
                r.text = "No HTTP Header found";
                break;
            }
        } else if (close && !m->closed) {
            m->closed = 1;
            ready = true;
        } else {
            break; // the peer is silent: the message waits for more
        }
        if (!ready)
            continue;
        http_parse_result res;
        int o = http_parse_step(nullptr, m, &lim, &res);
        r.continues += res.send_continue;
        if (o == HTTP_PARSE_MORE)
            continue;
        r.outcome = o;
        r.code = res.code;
        r.text = res.text ? res.text : "";
        r.no_data = res.no_data != 0;
        break;
    }
    r.header = join_pieces(m->head_first);
    r.body = join_pieces(m->body_first, &r.body_pieces);
    r.body_length = m->body_length;
    // What follows the message, held or not yet received, is the next one's.
    if (m->surplus)
        r.surplus.assign(m->surplus, (size_t)m->surplus_length);
    if (r.outcome == HTTP_PARSE_DONE)
        r.surplus += bytes.substr(pos);
    r.kind = m->kind;
    r.method = m->method;
    r.status = m->status;
    r.version = m->version;
    r.keep_alive = m->keep_alive;
    r.path = m->path ? m->path : "";
    r.charset = m->http_charset ? m->http_charset : "";
    http_msg_free(m);
    return r;
}

} // namespace vesk::test

#endif
