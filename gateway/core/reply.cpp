/*
 * reply.cpp - PackHTTP, Send and its sub-chart, Delete, Error and
 * HTTPFault (see reply.h and pipeline.h).
 *
 * Sending is bounded: a reply that has not gone out within the network
 * time-out is given up (NetError 2001).  While a client's socket takes no
 * more, its SCO waits in the network thread's watch, so clients that read
 * slowly or not at all hold no worker.  The headers traced at level
 * 10 have their credentials and cookies masked.  Bytes a kept-alive
 * client sent after its request (the next, pipelined one) stay on the SCO
 * across Delete, so that the connection's next request starts with them.
 *
 * Runs on the worker that holds the SCO; the custom-status setting is
 * read once under a once-flag and only read afterwards.
 */
#include "reply.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <sys/socket.h>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "handler.h"
#include "headers_ops.h"
#include "pipeline.h"
#include "sco.h"
#include "textutil.h"
#include "tembra.h"
#include "scodata.h"
#include "transport_ops.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnx_sec.h"
#include "vnxbridge.h"
#include "vnxmisc.h"
#include "vnxserver.h"

namespace {

const char ANON_2004[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
const char ANON_2005[] = "http://www.w3.org/2005/08/addressing/anonymous";

// Call-information fields of a platform reply: the names and the values
// of HTTP headers to add (the same occurrence pairs them).
const qbl32_fid FIELD_HEADER_NAMES = 197774313;
const qbl32_fid FIELD_HEADER_VALUES = 197774314;

enum { SEND_POLL_MS = 10, CALLINFO_FIRST = 4096, FIELD_FIRST = 256 };

void close_conn(SCO *sco)
{
    transport_ops.conn_close_delete(&sco->conn);
}

const char *wsa_to(const SCO *sco)
{
    const struct soap *soap = sco->soap;
    return soap && soap->header ? soap->header->wsa__To : nullptr;
}

bool addressed_reply(const SCO *sco)
{
    const char *to = wsa_to(sco);
    return to && *to && strcmp(to, ANON_2004) != 0 && strcmp(to, ANON_2005) != 0;
}

bool one_way(const SCO *sco)
{
    return sco->service_def && sco->service_def->pattern == 2;
}

void not_built(SCO *sco, const char *what)
{
    char text[160];
    snprintf(text, sizeof text, "%s is not available in this build.", what);
    SCO_set_error(sco, InnerError, 1000, text, nullptr);
    sco->event = EV_Fail;
}

// Writes the multipart reply into the HTTP output: the engine picks a
// boundary that none of the parts holds and writes the root part's header
// as it begins, the envelope the body step left in the engine follows, and
// the engine's end of the message writes the attachments and the closing
// boundary.  0, or -1 with the engine's error set.
int write_multipart(struct soap *soap)
{
    struct soap_dom_element *envelope = soap->dom;
    if (!envelope)
        return -1;
    soap->mode &= ~SOAP_XML_DOM;
    soap->omode = (soap->omode & ~SOAP_XML_DOM) | SOAP_C_UTFSTRING | SOAP_DOM_ASIS;
    // The request's boundary and root id are not the reply's.
    soap->mime.boundary = nullptr;
    soap->mime.start = nullptr;
    if (soap_begin_send(soap) || soap_out_xsd__anyType(soap, nullptr, -1, envelope, nullptr) ||
        soap_end_send(soap))
        return -1;
    return 0;
}

// The custom-status setting: the field and whether it stays in the buffer.
struct RespField {
    bool enabled = false;
    bool keep = false;
    qbl32_fid id = 0;
};

std::once_flag resp_once;
std::mutex resp_mutex;
RespField resp_field;

RespField read_resp_field()
{
    RespField f;
    const char *v = vnx_getenv("DROSK_HTTP_RESP_FIELD");
    if (!v || !*v)
        return f;
    std::string text(v);
    if (text.size() > 255) {
        vnx_userlog("WARN: environment variable DROSK_HTTP_RESP_FIELD is too long, the max length is %d", 255);
        text.resize(255);
    }
    std::string name = text;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        name = text.substr(0, colon);
        f.keep = strcasecmp(text.c_str() + colon + 1, "keep") == 0;
    }
    f.id = qbl32_field_id(name.c_str());
    if (f.id == 0) {
        vnx_userlog("WARN: Incorrect QBL32 Field %s. Customized HTTP Status Code is disabled. Please check the "
                    "DROSK_HTTP_RESP_FIELD setting.",
                    name.c_str());
        return f;
    }
    if (qbl32_field_type(f.id) != FLD_LONG) {
        vnx_userlog("WARN: Incorrect QBL32 type of %s, it must be FLD_LONG. Customized HTTP Status Code is "
                    "disabled. Please check the DROSK_HTTP_RESP_FIELD setting.",
                    name.c_str());
        return f;
    }
    f.enabled = true;
    return f;
}

RespField current_resp_field()
{
    std::call_once(resp_once, [] {
        RespField f = read_resp_field();
        std::lock_guard<std::mutex> g(resp_mutex);
        resp_field = f;
    });
    std::lock_guard<std::mutex> g(resp_mutex);
    return resp_field;
}

bool is_qbl32(const char *buf)
{
    return buf && vnx_buf_type(buf) == VNX_BT_QBL32;
}

// Occurrence OCC of string field ID of BUF as a heap text (256 bytes,
// doubled while too small); NULL when there is none or it cannot be read
// (logged with CATALOG unless it is simply absent).
char *string_field(const char *buf, qbl32_fid id, int occ, int catalog)
{
    uint32_t room = FIELD_FIRST;
    for (int i = 0; i < 16; i++) {
        auto *p = static_cast<char *>(WS_malloc_any(room));
        if (!p)
            return nullptr;
        uint32_t len = room;
        if (qbl32_get(buf, id, occ, p, &len) == 0) {
            p[room - 1] = '\0';
            // A NUL inside the text would cut it short where a header
            // is made of it: such a value is refused, not shortened.
            if (len > 0 && strnlen(p, room) + 1 != len) {
                vnx_catlog(VNX_SET_DROSK, catalog, "the text holds a NUL");
                WS_free(p);
                return nullptr;
            }
            return p;
        }
        WS_free(p);
        int err = *qbl32_error_addr();
        if (err != QBL_ENOSPACE) {
            vnx_catlog(VNX_SET_DROSK, catalog, qbl32_strerror(err));
            return nullptr;
        }
        room *= 2;
    }
    return nullptr;
}

// The HTTP headers a platform reply asks for through its call information.
void add_callinfo_headers(SCO *sco, const char *buf)
{
    int64_t size = CALLINFO_FIRST;
    char *info = tpalloc("QBL32", nullptr, size);
    if (!info)
        return;
    for (;;) {
        if (vnx_get_call_info(buf, info) == 0)
            break;
        if (*qbl32_error_addr() == QBL_ENOSPACE && *vnx_tperrno_addr() == 0 && size < (1 << 24)) {
            size *= 2;
            char *bigger = tprealloc(info, size);
            if (!bigger) {
                tpfree(info);
                return;
            }
            info = bigger;
            continue;
        }
        int e = *vnx_tperrno_addr();
        if (e != VNX_TPEINVAL)
            vnx_catlog(VNX_SET_DROSK, 1721, e);
        tpfree(info);
        return;
    }
    int names = qbl32_occur(info, FIELD_HEADER_NAMES);
    for (int i = 0; i < names; i++) {
        char *name = string_field(info, FIELD_HEADER_NAMES, i, 1722);
        char *value = name ? string_field(info, FIELD_HEADER_VALUES, i, 1723) : nullptr;
        if (name && value && transport_ops.http_add_reply_header(sco, name, value) != 0)
            vnx_userlog("WARN: HTTP header %s from the platform reply is not valid and is dropped", name);
        WS_free(name);
        WS_free(value);
    }
    tpfree(info);
}

int response_status(const SCO *sco)
{
    const struct soap *soap = sco->soap;
    int e = soap ? soap->error : 0;
    if (e >= 201 && e <= 599)
        return e;
    if (e != 0)
        return 500;
    if ((soap && soap->fault) || sco->error)
        return 500;
    return 200;
}

void trace_sending(SCO_Holder *holder, SCO *sco)
{
    if (drosk_trace_level() < 10)
        return;
    char *head = sco->http_out ? transport_ops.http_mask_secrets(sco->http_out, sco->out_len) : nullptr;
    TRACE_FSM(holder, 10, (int)(sco->out_len + 128), "Sending HTTP Header: %s", head ? head : "");
    WS_free(head);
    TRACE_FSM(holder, 10, (int)(sco->soap_text_len + 128), "Sending SOAP Message: %.*s", (int)sco->soap_text_len,
              sco->soap_text ? sco->soap_text : "");
}

enum { SEND_DONE = 0, SEND_FAILED = -1, SEND_WAIT = 1 };

// Sends what is left of the reply (header and body, in one system call
// where the transport can) from where the last call stopped.  SEND_WAIT
// when the socket takes nothing now and the SCO can wait for it in the
// network thread's watch; a connection that cannot is polled here.  The
// deadline covers the whole reply, so a peer that reads a byte now and
// then cannot keep it longer than a peer that reads nothing.
int send_reply(SCO *sco)
{
    Connection *conn = sco->conn;
    const size_t head = sco->http_out ? sco->out_len : 0;
    const size_t body = sco->soap_text ? sco->soap_text_len : 0;
    while (sco->sent < head + body) {
        struct iovec pieces[2];
        int n = 0;
        if (sco->sent < head)
            pieces[n++] = {sco->http_out + sco->sent, head - sco->sent};
        size_t from = sco->sent > head ? sco->sent - head : 0;
        if (body > from)
            pieces[n++] = {sco->soap_text + from, body - from};
        long k = transport_ops.conn_sendv(conn, pieces, n);
        if (k < 0)
            return SEND_FAILED;
        if (k > 0) {
            sco->sent += (size_t)k;
            continue;
        }
        if (vnx_monotonic_ms() >= sco->send_deadline_ms)
            return SEND_FAILED;
        if (transport_ops.net_watch_usable(conn))
            return SEND_WAIT;
        conn->transport->poll(conn, POLL_WRITE, SEND_POLL_MS);
    }
    return SEND_DONE;
}

void release_typed_buffers(SCO *sco)
{
    if (sco->request_buf) {
        tpfree(sco->request_buf);
        sco->request_buf = nullptr;
        sco->request_len = 0;
    }
    if (sco->direction != SCO_DIR_OUTBOUND)
        drosk_release_vnx_output(sco);
    if (sco->failed_reply_data) {
        tpfree(sco->failed_reply_data);
        sco->failed_reply_data = nullptr;
        sco->failed_reply_len = 0;
    }
}

// Everything of the ended request goes; the SCO keeps its connection, its
// listener and the bytes of the next request, and starts a new one.
bool recycle(SCO *sco)
{
    char *pipelined = sco->http_in;
    size_t pipelined_len = sco->in_len;
    sco->http_in = nullptr;
    sco->in_len = sco->in_len_copy = 0;
    SCO_cleanup_for_next(sco);
    sco->http_in = pipelined;
    sco->in_len = sco->in_len_copy = pipelined_len;
    sco->session = WS_MSessionBegin();
    if (!sco->session) {
        vnx_catlog(VNX_SET_DROSK, 154);
        return false;
    }
    if (!sco->props)
        sco->props = module_data_table_new();
    if (!sco->props) {
        vnx_catlog(VNX_SET_DROSK, 186);
        return false;
    }
    sco->service_def = nullptr;
    sco->rest = nullptr;
    sco->endpoint = nullptr;
    sco->tx_context = nullptr;
    sco->body_doc = nullptr;
    sco->parse_mark = 0;
    sco->encoded_flag = sco->rpc_flag = 0;
    sco->rm_word = 0;
    sco->user_identified = 0;
    sco->user_name[0] = '\0';
    sco->rights = 0;
    sco->ecid = nullptr;
    sco->token = nullptr;
    sco->token_kind = 0;
    sco->cookie = nullptr;
    sco->user_rc = 0;
    sco->explicit_next = 0;
    sco->fault_status = 0;
    sco->net_wait = 0;
    sco->sent = 0;
    sco->send_deadline_ms = 0;
    ws_time now;
    cached_clock(&now);
    sco->created_sec = now.sec;
    sco->created_ms = now.ms;
    sco->requests_served++;
    return true;
}


/* ---------------------------------------------------------------------
 * The outbound request
 * ------------------------------------------------------------------- */

enum { OUT_CONNECT_WAIT_MS = 10, OUT_DEST_MAX = 1024 };

// The serialised message (or a canned reply) moves aside as the SOAP
// text; the HTTP output takes the header.
void output_to_soap_text(SCO *sco)
{
    WS_free(sco->soap_text);
    sco->soap_text = sco->http_out;
    sco->soap_text_len = sco->http_out ? sco->out_len : 0;
    sco->soap_text_cap = sco->http_out ? sco->out_cap : 0;
    sco->http_out = nullptr;
    sco->out_len = sco->out_cap = 0;
}

// Header text that could end its line early is never sent.
bool header_safe(const char *text)
{
    return text && !strpbrk(text, "\r\n");
}

void net_fail(SCO *sco, int code, const char *text)
{
    SCO_set_error(sco, NetError, code, text, nullptr);
    sco->event = EV_Fail;
}

// The mapped HTTP Basic credentials of the caller, as a header value
// (engine memory), or NULL with the SCO failed.  Credentials go only to
// the configured endpoint's scheme and host: a URL the caller chose
// elsewhere gets none.
const char *basic_credentials(SCO *sco, const cfg_endpoint *ep, const char *url)
{
    if (!outbound_same_origin(ep->endpoint, url)) {
        vnx_userlog("WARN: the endpoint %s the call names is not the configured one: no credentials are sent", url);
        return "";
    }
    static std::atomic<bool> plain_warned{false};
    if (strncasecmp(url, "http://", 7) == 0 && !plain_warned.exchange(true))
        vnx_userlog("WARN: mapped credentials go to %s over plain http", url);
    // The ids are printed from their 32-bit platform type, so the mapping
    // sees the same text on every system.
    long uid = 0, gid = 0;
    if (vnx_client_ids(sco->caller_appkey, &uid, &gid) != 0)
        uid = gid = 0;
    char user[24], group[24];
    snprintf(user, sizeof user, "%" PRId32, (int32_t)uid);
    snprintf(group, sizeof group, "%" PRId32, (int32_t)gid);
    outbound_credentials cred;
    memset(&cred, 0, sizeof cred);
    if (!drosk_outbound_credmap || drosk_outbound_credmap(ep->endpoint, ep->credmap_text, user, group, &cred) != 0) {
        char text[256];
        if (vnx_catalog_text_buf(VNX_SET_DROSK, 1202, text, sizeof text) != 0)
            snprintf(text, sizeof text, "HTTP Basic credential mapping failed");
        vnx_catlog(VNX_SET_DROSK, 1202);
        SCO_set_error(sco, InnerError, 1004, text, nullptr);
        sco->event = EV_Fail;
        if (sco->soap)
            sco->soap->dom = nullptr;
        return nullptr;
    }
    struct soap *soap = sco->soap;
    char pair[sizeof cred.user + sizeof cred.password + 2];
    int n = snprintf(pair, sizeof pair, "%s:%s", cred.user, cred.password);
    soap->userid = soap_strdup(soap, cred.user);
    soap->passwd = soap_strdup(soap, cred.password);
    soap->authrealm = soap_strdup(soap, ep->credmap_text);
    const char *b64 = soap_s2base64(soap, reinterpret_cast<const unsigned char *>(pair), nullptr, n);
    memset(pair, 0, sizeof pair);
    memset(&cred, 0, sizeof cred);
    return b64 ? soap_strdup(soap, (std::string("Basic ") + b64).c_str()) : nullptr;
}

// The output buffer could not take what was written: the SCO fails.
int output_failed(SCO *sco)
{
    SCO_set_error(sco, FatalError, SCO_ERR_NO_MEMORY, "Output buffer allocation failed", nullptr);
    sco->event = EV_Fail;
    return 0;
}

// The host of an outbound URL (HOST, HOST_LEN) and the request target
// after it: "/" when the URL names no path, a query kept behind "/".
std::string request_target(const char *url, const char **host, size_t *host_len)
{
    const char *rest = strstr(url, "://");
    rest = rest ? rest + 3 : url;
    size_t n = strcspn(rest, "/?");
    *host = rest;
    *host_len = n;
    std::string target = rest[n] ? std::string(rest + n) : std::string("/");
    if (target[0] == '?')
        target.insert(0, "/");
    return target;
}

// The caller's execution context goes with its outbound request.
void append_ecid(std::string &head, const SCO *sco)
{
    if (sco->ecid && header_safe(sco->ecid))
        head.append("ECID-Context: ").append(sco->ecid).append("\r\n");
}

bool has_security_header(const struct soap *soap)
{
    return soap && soap->header && soap->header->wsse__Security;
}

// The request of an outbound REST call: a GET or DELETE carries the mapped
// buffer as the URL's query string and has no body; a POST or PUT sends it
// as the body in the service's format.
int pack_outbound_rest(SCO *sco, const char *url)
{
    const RestCallRecord *rec = sco->rest;
    bool query = rec->method_code == CFG_HTTP_GET || rec->method_code == CFG_HTTP_DELETE;
    const char *method = rec->method_code == CFG_HTTP_GET      ? "GET"
                         : rec->method_code == CFG_HTTP_DELETE ? "DELETE"
                         : rec->method_code == CFG_HTTP_PUT    ? "PUT"
                                                               : "POST";
    const char *host = nullptr;
    size_t host_len = 0;
    std::string target = request_target(url, &host, &host_len);
    std::string head;
    head.reserve(256);
    if (query && sco->soap_text && sco->soap_text_len) {
        std::string q(sco->soap_text, sco->soap_text_len);
        if (!header_safe(q.c_str())) {
            SCO_set_error(sco, InnerError, 1003, "Error generating query string", nullptr);
            sco->event = EV_Fail;
            return 0;
        }
        target.append(target.find('?') == std::string::npos ? "?" : "&").append(q);
    }
    if (query)
        sco->soap_text_len = 0;
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host, host_len);
    const char *type = rec->content_type == REST_CT_JSON  ? "application/json"
                       : rec->content_type == REST_CT_XML ? "application/xml"
                                                          : "text/plain";
    if (!query) {
        head.append("\r\nContent-Type: ").append(type);
        if (*rec->encoding)
            head.append("; charset=").append(rec->encoding);
    }
    head.append("\r\nAccept: ").append(type);
    head.append("\r\nContent-Length: ").append(std::to_string(sco->soap_text_len));
    head.append("\r\nConnection: keep-alive\r\n");
    append_ecid(head, sco);
    head.append("\r\n");
    if (transport_ops.http_out_append(sco, head.data(), head.size()) != 0) {
        return output_failed(sco);
    }
    sco->event = EV_OK;
    return 0;
}

// The request line and header block of an outbound SOAP request, in front
// of the serialised envelope.
int pack_outbound(SCO *sco)
{
    struct soap *soap = sco->soap;
    const auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
    if ((!soap && !sco->rest) || !ep) {
        not_built(sco, "Outbound requests without an endpoint");
        return 0;
    }
    output_to_soap_text(sco);
    char *url = outbound_endpoint(sco);
    if (!url || !header_safe(url)) {
        net_fail(sco, 2004, "protocol is not supported");
        return 0;
    }
    sco->out_url = url;
    if (sco->rest)
        return pack_outbound_rest(sco, url);
    const char *auth = nullptr;
    if (!has_security_header(soap) && ep->credmap_text && *ep->credmap_text) {
        auth = basic_credentials(sco, ep, url);
        if (!auth)
            return 0;
    }
    const char *host = nullptr;
    size_t host_len = 0;
    const std::string path = request_target(url, &host, &host_len);
    const cfg_operation *op = sco->service_def;
    const char *action = op && op->soap_action && header_safe(op->soap_action) ? op->soap_action : "";
    std::string head;
    head.reserve(256);
    head.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host, host_len);
    if (soap->version == 2) {
        head.append("\r\nContent-Type: application/soap+xml; charset=utf-8");
        if (*action)
            head.append("; action=\"").append(action).append("\"");
    } else {
        head.append("\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"").append(action).append("\"");
    }
    head.append("\r\nContent-Length: ").append(std::to_string(sco->soap_text_len));
    head.append("\r\nConnection: keep-alive\r\n");
    append_ecid(head, sco);
    if (auth && *auth)
        head.append("Authorization: ").append(auth).append("\r\n");
    head.append("\r\n");
    if (transport_ops.http_out_append(sco, head.data(), head.size()) != 0) {
        return output_failed(sco);
    }
    soap->error = SOAP_OK;
    soap->dom = nullptr;
    sco->event = EV_OK;
    return 0;
}

// The caller's own buffer comes back as the reply; nothing is sent.
void out_shortcut(SCO *sco)
{
    vnx_msg *req = sco->reply_data ? vnx_buf_msg(sco->reply_data) : nullptr;
    vnx_msg *r = req ? vnx_reply_msg_new(vnx_thread_ctx(), req) : nullptr;
    if (!r || !r->buf) {
        vnx_msg_free(r);
        not_built(sco, "The outbound short-cut without a request buffer");
        return;
    }
    sco->request_buf = r->buf;
    sco->request_len = sco->reply_len;
    sco->event = EV_Fail;
}

// Connects the outbound SCO to its destination, or keeps the connection
// it has there.
int connect_outbound(SCO *sco)
{
    const auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
    const char *url = sco->out_url ? sco->out_url : outbound_endpoint(sco);
    char dest[OUT_DEST_MAX];
    memset(dest, 0, sizeof dest);
    if (!url || !*url) {
        net_fail(sco, 2004, "protocol is not supported");
        return 0;
    }
    if (outbound_url_scheme(url, ep ? ep->security : 0, dest, sizeof dest) != 0) {
        bool known = strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
        if (known) {
            vnx_catlog(VNX_SET_DROSK, 170);
            SCO_set_error(sco, InnerError, 1008, "The destination URL is too long", nullptr);
            sco->event = EV_Fail;
        } else {
            vnx_catlog(VNX_SET_DROSK, 171, url);
            net_fail(sco, 2004, "protocol is not supported");
        }
        return 0;
    }
    if (sco->dest_url && strcasecmp(sco->dest_url, dest) == 0 && sco->conn) {
        if (sco->conn->status != CONN_CONNECTING) {
            if (transport_ops.sock_peer_alive(transport_ops.conn_get_fd(sco->conn)) == 0) {
                sco->event = EV_OK;
                return 0;
            }
            close_conn(sco);
        }
    } else {
        sco->dest_url = WS_MSessionStrDup(sco->session, dest);
        if (!sco->dest_url) {
            vnx_catlog(VNX_SET_DROSK, 170);
            SCO_set_error(sco, InnerError, 1008, "The destination URL cannot be stored", nullptr);
            sco->event = EV_Fail;
            return 0;
        }
        close_conn(sco);
    }
    if (!sco->conn) {
        TransportClass *t = transport_ops.transport_of_kind(strncasecmp(dest, "https://", 8) == 0 ? CONN_KIND_TLS : CONN_KIND_PLAIN);
        sco->conn = t && t->conn_new ? t->conn_new() : nullptr;
        if (!sco->conn) {
            net_fail(sco, 2003, "Fail to establish connection");
            return 0;
        }
    }
    Connection *c = sco->conn;
    if (!c->transport || c->transport->connect(c, sco->dest_url, OUT_CONNECT_WAIT_MS) != 0 || c->status == -1) {
        close_conn(sco);
        net_fail(sco, 2003, "Fail to establish connection");
        return 0;
    }
    if (c->status == CONN_CONNECTING) {
        if (SCO_is_expired(sco) != 0) {
            close_conn(sco);
            net_fail(sco, 2000, "Time Out: Establish connection");
            return 0;
        }
        // The worker is not held while the connect goes on: the SCO waits
        // for the socket in the network thread's watch.
        sco->net_wait = POLL_WRITE;
        sco->net_deadline_ms = vnx_monotonic_ms() + OUT_CONNECT_WAIT_MS * 10;
        sco->event = EV_SLEEP;
        return 0;
    }
    sco->event = EV_OK;
    return 0;
}

} // namespace


/* ---------------------------------------------------------------------
 * Helpers
 * ------------------------------------------------------------------- */

outbound_credmap_fn drosk_outbound_credmap = nullptr;

int drosk_need_mime(struct soap *soap)
{
    // Adding an attachment sets the output mode; the engine's current mode
    // follows it only once it begins to send.
    return soap && ((soap->mode | soap->omode) & SOAP_ENC_MIME) ? -1 : 0;
}

int match_content_ref(const char *reference, const struct soap_multipart *att)
{
    if (!reference || !att || reference[0] == '#')
        return -1;
    const size_t n = strlen(reference);
    std::string decoded;
    try {
        decoded.reserve(n);
    } catch (const std::bad_alloc &) {
        return -100;
    }
    for (size_t i = 0; i < n; i++) {
        if (reference[i] == '%' && i + 2 < n && text_hex_digit(reference[i + 1]) >= 0 &&
            text_hex_digit(reference[i + 2]) >= 0) {
            decoded += (char)(text_hex_digit(reference[i + 1]) * 16 + text_hex_digit(reference[i + 2]));
            i += 2;
        } else {
            decoded += reference[i];
        }
    }
    if (decoded.compare(0, 4, "cid:") == 0) {
        if (!att->id)
            return -1;
        const char *id = decoded.c_str() + 4;
        const size_t idn = decoded.size() - 4;
        const size_t attn = strlen(att->id);
        if (attn == idn + 2 && att->id[0] == '<' && att->id[attn - 1] == '>' && memcmp(att->id + 1, id, idn) == 0)
            return 0;
        return strcmp(att->id, id) == 0 ? 1 : -1;
    }
    return att->location && decoded == att->location ? 2 : -1;
}

void drosk_release_vnx_output(SCO *sco)
{
    if (!sco || !sco->reply_data)
        return;
    if (sco->failed_reply_data == sco->reply_data) {
        sco->failed_reply_data = nullptr;
        sco->failed_reply_len = 0;
    }
    tpfree(sco->reply_data);
    sco->reply_data = nullptr;
    sco->reply_len = 0;
}

int reply_keep_alive_allowed(const SCO *sco)
{
    // A fault in the engine ends the connection at Delete, so its reply
    // must not promise to keep it.
    if (!sco || sco->error || (sco->soap && sco->soap->fault) || one_way(sco) || addressed_reply(sco))
        return -1;
    const bool tls = sco->conn && sco->conn->kind == CONN_KIND_TLS;
    if (sco->requests_served >= (tls ? KEEPALIVE_MAX_TLS : KEEPALIVE_MAX_PLAIN))
        return -1;
    return 0;
}

void reply_reload_resp_field(void)
{
    current_resp_field(); // the once-flag has fired and cannot overwrite this
    RespField f = read_resp_field();
    std::lock_guard<std::mutex> g(resp_mutex);
    resp_field = f;
}

void apply_custom_http_status(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !srv_instance || !(srv_instance->flags & CFG_IF_HTTP_HEADERS))
        return;
    const bool failed = sco->error && sco->failed_reply_data;
    char *buf = failed ? sco->failed_reply_data : sco->reply_data;
    if (!buf)
        return;
    if (failed && !sco->rest)
        reply_custom_status(sco, buf);
    add_callinfo_headers(sco, buf);
}

int reply_custom_status(SCO *sco, char *buf)
{
    RespField f = current_resp_field();
    if (!f.enabled || !sco->soap || !is_qbl32(buf))
        return 0;
    int32_t status = 0;
    uint32_t len = sizeof status;
    if (qbl32_get(buf, f.id, 0, &status, &len) != 0)
        return 0;
    sco->soap->error = status;
    drosk_trace(200, "Using customized HTTP Status Code(%d)", status);
    if (!f.keep) {
        qbl32_delete(buf, f.id);
        drosk_trace(200, "Removed customized HTTP Status Code from error buffer");
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * The outbound call's endpoint
 * ------------------------------------------------------------------- */

namespace {

void outbound_inner_fail(SCO *sco, int code, const char *text)
{
    SCO_set_error(sco, InnerError, code, text, nullptr);
    sco->event = EV_Fail;
}

} // namespace

// A cached connection of the service, when one is alive: it gives the SCO
// its destination (the text kept with it).
void outbound_take_cached(SCO *sco)
{
    Connection *c = transport_ops.http_conn_cache_take(sco->service_name);
    if (!c)
        return;
    if (transport_ops.sock_peer_alive(transport_ops.conn_get_fd(c)) != 0 || !c->error_text) {
        transport_ops.conn_close_delete(&c);
        return;
    }
    sco->dest_url = WS_MSessionStrDup(sco->session, c->error_text);
    WS_free(c->error_text);
    c->error_text = nullptr;
    if (!sco->dest_url) {
        transport_ops.conn_close_delete(&c);
        return;
    }
    transport_ops.conn_close_delete(&sco->conn);
    sco->conn = c;
}

void outbound_rest_service(SCO *sco, cfg_handle *h)
{
    cfg_http_service *def = cfg_find_http_service(cfg_get_http_services(h), sco->service_name);
    if (!def || def->kind != 2 || !def->endpoint) {
        outbound_inner_fail(sco, 1000, "No web service found");
        return;
    }
    auto *rec = static_cast<RestCallRecord *>(WS_MSessionAllocAny(sco->session, sizeof(RestCallRecord)));
    if (!rec) {
        outbound_inner_fail(sco, 1008, "Out of memory");
        return;
    }
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    sco->endpoint = const_cast<cfg_endpoint *>(def->endpoint);
    sco->rest = rec;
    snprintf(rec->resource, sizeof rec->resource, "%s", def->name ? def->name : "");
    if (def->encoding && *def->encoding)
        snprintf(rec->encoding, sizeof rec->encoding, "%s", def->encoding);
    const char *type = def->buffer_type ? def->buffer_type : "";
    rec->input_type = buffer_type_code(type);
    const char *slash = strchr(type, '/');
    if (rec->input_type >= BT_VIEW && rec->input_type <= BT_X_COMMON && !slash) {
        outbound_inner_fail(sco, 1000, "Incorrect VIEW32 HTTP service configuration");
        return;
    }
    if (rec->input_type == BT_RECORD && !slash) {
        outbound_inner_fail(sco, 1000, "Incorrect RECORD HTTP service configuration");
        return;
    }
    if (slash)
        snprintf(rec->subtype, sizeof rec->subtype, "%s", slash + 1);
    rec->method_code = def->method_code;
    sco->http_method = def->method_code;
    rec->content_type = !def->format || !*def->format ? REST_CT_NONE
                        : strcmp(def->format, "JSON") == 0 ? REST_CT_JSON
                                                           : REST_CT_XML;
    outbound_take_cached(sco);
    sco->event = EV_OK;
}

/* ---------------------------------------------------------------------
 * PackHTTP
 * ------------------------------------------------------------------- */

int PackHTTP_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("PackHTTP_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    struct soap *soap = sco->soap;
    if (sco->direction == SCO_DIR_INBOUND && sco->rest && sco->reply_data)
        monitor_reply_buffer(holder, sco->reply_data, sco->reply_len);
    if (sco->direction == SCO_DIR_OUTBOUND)
        return pack_outbound(sco);
    if (soap) {
        bool plain = !sco->conn || sco->conn->kind != CONN_KIND_TLS;
        if (reply_keep_alive_allowed(sco) != 0) {
            soap->keep_alive = 0;
            soap->omode &= ~SOAP_IO_KEEPALIVE;
        } else if (plain && !soap->keep_alive) {
            soap->omode &= ~SOAP_IO_KEEPALIVE;
        }
    }
    if (sco->parse_mark && !sco->rest) {
        sco->event = EV_OK;
        return 0;
    }
    if (drosk_need_mime(soap)) {
        WS_free(sco->http_out);
        sco->http_out = nullptr;
        sco->out_len = sco->out_cap = 0;
        if (write_multipart(soap) != 0) {
            char text[256];
            if (vnx_catalog_text_buf(VNX_SET_DROSK, 1013, text, sizeof text) != 0)
                snprintf(text, sizeof text, "Cannot write the multipart message");
            vnx_catlog(VNX_SET_DROSK, 1013);
            SCO_set_error(sco, SOAPError, 140, text, nullptr);
            sco->event = EV_Fail;
            return 0;
        }
    }
    output_to_soap_text(sco);
    if (transport_ops.http_dime_reply(sco) != 0)
        return output_failed(sco);
    if (soap)
        soap->length = sco->soap_text_len;
    // A reply addressed elsewhere goes there; the requester learns that it
    // was taken (202), or that it was not.
    const bool addressed = addressed_reply(sco);
    if (addressed) {
        const int sent = headers_ops.wsa_send_reply(holder);
        soap->header = nullptr;
        sco->soap_text_len = 0;
        if (sent != 0) {
            SCO_set_error(sco, NetError, 2001, "Fail to send via network, no more retry", nullptr);
            sco->event = EV_Fail;
            return 0;
        }
    }
    transport_ops.http_clear_reply_headers(sco);
    apply_custom_http_status(holder);
    int status = addressed ? 202 : response_status(sco);
    // A refused login asks the client for its credentials again.
    if (status == 401 && soap && soap->authrealm) {
        char challenge[160];
        snprintf(challenge, sizeof challenge, "Basic realm=\"%s\"", soap->authrealm);
        transport_ops.http_add_reply_header(sco, "WWW-Authenticate", challenge);
    }
    if (sco->ecid && transport_ops.http_add_reply_header(sco, "ECID-Context", sco->ecid) != 0)
        vnx_userlog("WARN: the ECID of the request is not a valid header value and is not sent");
    if (sco->cookie) {
        headers_ops.ctSetResponseCookies(nullptr, sco);
        if (headers_ops.ctStoreLock(nullptr, "PackHTTP_do") == 0) {
            headers_ops.ctStoreCreateAndAddEntry(nullptr, sco, 1);
            headers_ops.ctStoreUnlock(nullptr);
        }
    }
    if (transport_ops.http_response_header(sco, status, sco->soap_text_len) != 0) {
        if (soap)
            soap->error = SOAP_EOM;
        return output_failed(sco);
    }
    if (soap) {
        soap->error = SOAP_OK;
        soap->dom = nullptr;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Send and its sub-chart
 * ------------------------------------------------------------------- */

int in_Send(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_Send");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->event != EV_WAKEUP)
        trace_sending(holder, sco);
    if (sco->direction == SCO_DIR_OUTBOUND && fsm_out_shortcut) {
        out_shortcut(sco);
        return 0;
    }
    int r = in_SubDiagram(holder, ST_Connecting, ST_Send);
    if (r == FSM_SLEEP || r == FSM_HIBERNATE)
        return 0;
    switch (sco->event) {
    case EV_Default:
    case EV_OK:
        sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Outbound : EV_OK;
        break;
    case EV_NoRetry:
        SCO_set_error(sco, NetError, 2001, "Fail to send via network, no more retry", nullptr);
        sco->event = EV_Fail;
        break;
    default:
        break;
    }
    if (r < 0 && sco->event != EV_Fail && sco->event != EV_OBFail)
        sco->event = EV_Fail;
    return 0;
}

int Connecting_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("Connecting_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->direction == SCO_DIR_OUTBOUND)
        return connect_outbound(sco);
    if (sco->dest_url || addressed_reply(sco)) {
        not_built(sco, "Addressed replies");
        return 0;
    }
    if (!sco->conn) {
        SCO_set_error(sco, NetError, 2003, "Connection is down", nullptr);
        sco->event = EV_Fail;
        return 0;
    }
    sco->event = EV_OK;
    return 0;
}

namespace {

// Bytes of an answer wait on the connection: the peer answered before it
// took the whole request, and that answer stands.
bool answer_bytes_arrived(const Connection *c)
{
    const int fd = transport_ops.conn_get_fd(const_cast<Connection *>(c));
    char byte;
    ssize_t n;
    do {
        n = fd < 0 ? -1 : ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// A send that fails on a connection that had carried an earlier request is
// the peer's idle close crossing this request: it goes again, once, on a
// fresh connection (which never qualifies, so a second failure stands).
// True when it does.
bool resend_on_fresh_connection(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction != SCO_DIR_OUTBOUND || !sco->conn || sco->conn->requests < 1 ||
        answer_bytes_arrived(sco->conn))
        return false;
    drosk_trace(1, "SCO[%d] the reused connection failed the send: the request goes again on a fresh one",
                holder_index(holder));
    close_conn(sco);
    sco->state = -1;
    sco->explicit_next = ST_Connecting;
    sco->event = EV_OK;
    return true;
}

} // namespace

int SendToNet_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("SendToNet_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (!sco->conn || !sco->conn->transport) {
        SCO_set_error(sco, NetError, 2003, "Connection is down", nullptr);
        sco->event = EV_Fail;
        return 0;
    }
    if (sco->send_deadline_ms == 0)
        sco->send_deadline_ms = vnx_monotonic_ms() + (int64_t)net_timeout_seconds * 1000;
    int r = send_reply(sco);
    if (r == SEND_WAIT) {
        // The socket is full (or a TLS session must read before it can
        // write on): the SCO waits for it without a worker.
        sco->net_wait = sco->conn->status == CONN_RECV_WOULDBLOCK ? POLL_READ : POLL_WRITE;
        sco->net_deadline_ms = sco->send_deadline_ms;
        sco->event = EV_SLEEP;
        return 0;
    }
    sco->sent = 0;
    sco->send_deadline_ms = 0;
    drosk_trace_catalog(100, 1614, holder_index(holder));
    if (r != SEND_DONE && resend_on_fresh_connection(holder, sco))
        return 0;
    if (r != SEND_DONE) {
        SCO_set_error(sco, NetError, 2001, "Send not complete", nullptr);
        sco->event = EV_Fail;
        // An outbound call goes on to receive the answer after all; with
        // the connection gone that receive fails at once instead of
        // waiting for an answer to a request that never went out whole.
        if (sco->direction == SCO_DIR_OUTBOUND)
            close_conn(sco);
        return 0;
    }
    if (sco->direction == SCO_DIR_OUTBOUND)
        sco->conn->requests++;
    sco->event = EV_OK;
    return 0;
}

int SendOver_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("SendOver_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->direction == SCO_DIR_OUTBOUND)
        sco->event = isWSARequest(sco) ? EV_WSA : EV_Outbound;
    else
        sco->event = EV_Inbound;
    return 0;
}

/* ---------------------------------------------------------------------
 * Delete and the error states
 * ------------------------------------------------------------------- */

int Delete_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("Delete_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    SCO_free_input_chain(sco);
    headers_ops.WSRM_releaseconn(holder);
    const struct soap *soap = sco->soap;
    const bool may_keep = soap && soap->keep_alive && !soap->fault && !sco->error && !addressed_reply(sco);
    if (sco->direction == SCO_DIR_OUTBOUND) {
        bool cached = false;
        if (sco->dest_url && sco->conn && !sco->conn->error_text && may_keep && sco->service_name) {
            sco->conn->error_text = WS_strdup(sco->dest_url);
            cached = sco->conn->error_text && transport_ops.http_conn_cache_put(sco->service_name, sco->conn) == 0;
            if (cached)
                sco->conn = nullptr;
        }
        if (!cached)
            close_conn(sco);
    }
    release_typed_buffers(sco);
    if (sco->cfg_handle) {
        cfg_release(static_cast<cfg_handle *>(sco->cfg_handle));
        sco->cfg_handle = nullptr;
    }
    cfg_cookie_free(static_cast<cfg_cookie *>(sco->cookie));
    sco->cookie = nullptr;
    sco->http_method = 0;
    sco->parse_word = -1;
    const bool keep = may_keep && sco->direction != SCO_DIR_OUTBOUND && sco->conn && sco->conn->transport &&
                      sco->conn->transport->check(sco->conn) == 0;
    if (keep && recycle(sco)) {
        sco->event = EV_Reload;
        return 0;
    }
    close_conn(sco);
    SCO_cleanup(sco);
    sco->event = EV_OK;
    return 0;
}

int Error_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("Error_do");
    SCO *sco = holder_get_sco(holder);
    if (sco)
        sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Outbound : EV_OK;
    return 0;
}

int HTTPFault_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("HTTPFault_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->error && sco->error->kind == FatalError) {
        sco->event = EV_Fail;
        return 0;
    }
    int status = 500;
    if (sco->error && sco->error->kind == HTTPError)
        status = sco->error->code;
    else if (sco->fault_status >= 400)
        status = sco->fault_status;
    if (sco->soap) {
        sco->soap->mode &= ~SOAP_XML_DOM;
        sco->soap->keep_alive = 0; // an error reply ends the connection
    }
    sco->out_len = 0;
    sco->soap_text_len = 0;
    if (transport_ops.http_response_header(sco, status, 0) != 0) {
        return output_failed(sco);
    }
    sco->event = EV_Default;
    return 0;
}
