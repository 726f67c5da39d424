/*
 * http_dispatch.cpp - HTTPDispatch: the header analysis of a complete
 * message and its routing to the REST, GET and SOAP roads, or, for the
 * response of an outbound call, to the step its status calls for (see
 * http.h).
 *
 * What the pipeline needs from the header fields is copied into the SOAP
 * engine where the engine has a field for it; where the engine's buffers
 * are shorter than what a request may carry (the path, the endpoint) the
 * full text stays on the message and the engine gets a bounded copy.
 * Every refusal closes the connection after its reply, except where the
 * reply itself is left to HTTPFault on the open connection.
 *
 * Runs on the worker that holds the SCO; the listeners' path tables and
 * the REST endpoint copies are only read here.
 */
#include "http.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <strings.h>

#include "stdsoap2.h"

#include "FSM.h"
#include "drosktrace.h"
#include "handler.h"
#include "headers_ops.h"
#include "kestin.h"
#include "sco.h"
#include "tembra.h"
#include "textutil.h"
#include "transactions_ops.h"
#include "vnxmisc.h"
#include "vnxserver.h"
#include "webserver.h"

namespace {

const char ONE_WAY_STATUS_TEXT[] = "HTTP Response is %d";

void close_conn(SCO *sco)
{
    conn_close_delete(&sco->conn);
}

const char *catalog_text(int number, const char *fallback)
{
    const char *t = vnx_catalog_text(VNX_SET_DROSK, number);
    return t ? t : fallback;
}

// The common failure: the canned reply to a client, the connection closed,
// the error recorded (none when KIND < 0).
void dispatch_fail(SCO *sco, const HttpMessage *m, int reply, int kind, int code, const char *text)
{
    sco->event = EV_Fail;
    if (m && m->kind == HTTP_KIND_REQUEST && sco->conn && reply > 0)
        send_http_status(sco->conn, reply);
    close_conn(sco);
    if (kind >= 0)
        SCO_set_error(sco, kind, code, text, nullptr);
}

bool is_rest(const SCO *sco)
{
    if (sco->direction == SCO_DIR_OUTBOUND)
        return sco->rest != nullptr;
    auto *paths = static_cast<hash_table *>(sco->listener);
    if (!paths)
        return false;
    return (rest_http_endpoint && hash_find(paths, rest_http_endpoint)) ||
           (rest_https_endpoint && hash_find(paths, rest_https_endpoint));
}

// Copies TEXT (N bytes) into the engine buffer DST of SIZE bytes, cut to fit.
void engine_copy(char *dst, size_t size, const char *text, size_t n)
{
    if (n >= size)
        n = size - 1;
    memcpy(dst, text, n);
    dst[n] = '\0';
}

bool set_endpoint(HttpMessage *m, const char *text, size_t n)
{
    if (n > HTTP_MAX_ENDPOINT)
        n = HTTP_MAX_ENDPOINT;
    char *e = http_msg_endpoint_block(m, n);
    if (!e)
        return false;
    memcpy(e, text, n);
    e[n] = '\0';
    m->endpoint = e;
    return true;
}

// The path part of a request target: "/..." as it is; else from the first
// "/" after "://" (or the first "/"); else the whole target.
const char *path_part(const char *target)
{
    if (target[0] == '/')
        return target;
    const char *scheme = strstr(target, "://");
    const char *from = scheme ? scheme + 3 : target;
    const char *slash = strchr(from, '/');
    return slash ? slash : target;
}

// Basic credentials into the engine.  -1 when the value does not decode:
// such a request is refused rather than routed without its identity.
int take_basic_credentials(SCO *sco, HttpMessage *m, const char *value)
{
    struct soap *soap = sco->soap;
    int n = 0;
    const char *decoded = soap_base642s(soap, value, nullptr, 0, &n);
    if (!decoded) {
        soap->error = SOAP_OK;
        return -1;
    }
    const char *colon = static_cast<const char *>(memchr(decoded, ':', (size_t)n));
    if (!colon)
        return 0;
    size_t ulen = (size_t)(colon - decoded);
    char *user = static_cast<char *>(soap_malloc(soap, ulen + 1));
    if (!user)
        return -1;
    memcpy(user, decoded, ulen);
    user[ulen] = '\0';
    soap->userid = user;
    size_t plen = (size_t)n - ulen - 1;
    m->password_length = (int32_t)plen;
    soap->passwd = nullptr;
    if (plen > 0) {
        char *pw = static_cast<char *>(soap_malloc(soap, plen + 1));
        if (!pw)
            return -1;
        memcpy(pw, colon + 1, plen);
        pw[plen] = '\0';
        soap->passwd = pw;
    }
    return 0;
}

// The session cookie of the request.  A cookie of the gateway's name that
// checks and names a live session identifies the caller; any other cookie
// is the client's own business and is left alone, and one that does not
// check identifies nobody (the request is then authenticated as usual).
int take_cookie(SCO_Holder *holder, SCO *sco, const char *value)
{
    if (!value || !headers_ops.ctCookieActive(value))
        return 0;
    cfg_cookie *rec = cfg_cookie_new();
    if (!rec) {
        vnx_userlog_text("ERROR: Failed to allocate memory to handle Cookie.");
        return -1;
    }
    sco->cookie = rec;
    int kind = 0;
    bool ok = cfg_cookie_parse(rec, value) == 0 && cfg_cookie_check(rec, 1) == 0;
    if (ok) {
        kind = headers_ops.ctCookieNameKind(rec);
        if (kind == 1) {
            ok = headers_ops.ctTokenToAppkey(nullptr, rec, &sco->rights) == 0;
            sco->user_identified = ok ? 1 : 0;
        } else if (kind == 2) {
            ok = headers_ops.ctSavePexCookie(nullptr, sco) == 0;
        } else {
            ok = false;
        }
    }
    if (ok) {
        sco->token_kind = kind;
        if (!headers_ops.ctCookieNameMatches(rec) && !headers_ops.ctStoreSearchRequest(nullptr, sco, 0))
            ok = false;
    }
    if (!ok) {
        cfg_cookie_free(rec);
        sco->cookie = nullptr;
        sco->token_kind = 0;
        sco->rights = 0;
        sco->user_identified = 0;
    }
    (void)holder;
    return 0;
}

// Whether the comma-separated list VALUE holds TOKEN (any case).
bool has_token(const char *value, const char *token)
{
    size_t n = strlen(token);
    for (const char *p = value; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *end = p;
        while (*end && *end != ',')
            end++;
        const char *last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            last--;
        if ((size_t)(last - p) == n && strncasecmp(p, token, n) == 0)
            return true;
        p = end;
    }
    return false;
}

void take_content_type(SCO *sco, HttpMessage *m, const char *ctype)
{
    struct soap *soap = sco->soap;
    // The header parse has read the charset already when the engine was
    // there; the field is the same.
    const char *cs = m->http_charset || m->charset_read ? nullptr : soap_http_header_attribute(soap, ctype, "charset");
    if (cs && *cs)
        m->http_charset = WS_strdup(cs);
    if (strstr(ctype, "application/dime")) {
        soap->imode |= SOAP_ENC_DIME;
        soap->mode |= SOAP_ENC_DIME;
        return;
    }
    if (!strstr(ctype, "multipart/related") && !strstr(ctype, "multipart/form-data"))
        return;
    const char *b = soap_http_header_attribute(soap, ctype, "boundary");
    soap->mime.boundary = b ? soap_strdup(soap, b) : nullptr;
    const char *st = soap_http_header_attribute(soap, ctype, "start");
    soap->mime.start = st ? soap_strdup(soap, st) : nullptr;
    const char *type = soap_http_header_attribute(soap, ctype, "type");
    if (type && strcmp(type, "application/xop+xml") == 0) {
        soap->imode |= SOAP_ENC_MTOM;
        soap->mode |= SOAP_ENC_MTOM;
    }
    soap->imode |= SOAP_ENC_MIME;
    soap->mode |= SOAP_ENC_MIME;
}

} // namespace

int http_analyse_headers(SCO_Holder *holder, HttpMessage *m)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || !m)
        return -1;
    struct soap *soap = sco->soap;
    if (soap)
        soap->length = m->content_length > 0 ? (ULONG64)m->content_length : 0;

    if (const char *host = m->known[HTTP_H_HOST]) {
        const char *scheme = sco->conn && sco->conn->transport && sco->conn->transport->name
                                 ? sco->conn->transport->name()
                                 : "http";
        size_t hn = strlen(host);
        if (hn > HTTP_MAX_HOST)
            hn = HTTP_MAX_HOST;
        // "SCHEME://HOST", cut to the buffer as snprintf would cut it.
        char e[HTTP_MAX_ENDPOINT + 1];
        size_t k = 0;
        for (const auto &[part, n] : {std::pair<const char *, size_t>{scheme, strlen(scheme)}, {"://", 3}, {host, hn}}) {
            size_t take = n < sizeof e - 1 - k ? n : sizeof e - 1 - k;
            memcpy(e + k, part, take);
            k += take;
        }
        e[k] = '\0';
        if (!set_endpoint(m, e, k))
            return -1;
    }
    // Records of the connection's last reply are gone with its engine memory.
    m->dime_first = m->dime_last = nullptr;
    if (soap) {
        // A kept-alive connection's last message may have been multipart.
        const soap_mode parts = SOAP_ENC_MIME | SOAP_ENC_MTOM | SOAP_ENC_DIME;
        soap->imode &= ~parts;
        soap->mode &= ~parts;
        soap->omode &= ~parts;
    }
    if (const char *ctype = m->known[HTTP_H_CONTENT_TYPE]; ctype && soap)
        take_content_type(sco, m, ctype);

    // An HTTP/1.1 request stays unless it says close; an HTTP/1.0 one (or
    // one without a version) only when it asks to.  The field is a list.
    if (m->kind == HTTP_KIND_REQUEST)
        m->keep_alive = m->version == HTTP_V_11 ? 1 : 0;
    if (const char *c = m->known[HTTP_H_CONNECTION]) {
        if (has_token(c, "close"))
            m->keep_alive = 0;
        else if (has_token(c, "keep-alive"))
            m->keep_alive = 1;
    }
    if (soap)
        soap->keep_alive = m->keep_alive;

    if (const char *t = m->known[HTTP_H_CSRF_TOKEN])
        snprintf(m->csrf_token, sizeof m->csrf_token, "%s", t);

    const char *auth = m->known[HTTP_H_AUTHORIZATION];
    if (auth && soap && strncmp(auth, "Basic ", 6) == 0 && take_basic_credentials(sco, m, auth + 6) != 0)
        return -1;

    if (take_cookie(holder, sco, m->known[HTTP_H_COOKIE]) != 0)
        return -1;

    if (const char *action = m->known[HTTP_H_SOAPACTION]; action && action[0] == '"' && soap) {
        size_t n = strlen(action);
        size_t inner = n >= 2 && action[n - 1] == '"' ? n - 2 : n - 1;
        char *a = static_cast<char *>(soap_malloc(soap, inner + 1));
        if (!a)
            return -1;
        memcpy(a, action + 1, inner);
        a[inner] = '\0';
        soap->action = a;
    }
    if (const char *loc = m->known[HTTP_H_LOCATION]; loc && !set_endpoint(m, loc, strlen(loc)))
        return -1;

    if (m->path) {
        const char *p = path_part(m->path);
        m->norm_path = p;
        if (soap)
            engine_copy(soap->path, sizeof soap->path, p, strlen(p));
        size_t have = m->endpoint ? strlen(m->endpoint) : 0;
        if (!m->endpoint && !set_endpoint(m, "", 0))
            return -1;
        size_t room = HTTP_MAX_ENDPOINT - have;
        size_t pn = strlen(p);
        size_t take = pn < room ? pn : room;
        if (!http_msg_endpoint_block(m, have + take))
            return -1;
        memcpy(m->endpoint + have, p, take);
        m->endpoint[have + take] = '\0';
    }
    if (soap) {
        if (m->endpoint)
            engine_copy(soap->endpoint, sizeof soap->endpoint, m->endpoint, strlen(m->endpoint));
        soap->http_version = m->version == HTTP_V_10 ? "1.0" : "1.1";
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * The roads
 * ------------------------------------------------------------------- */

namespace {

int method_matches(const char *text, int method)
{
    const char *word = method == HTTP_M_GET      ? "GET"
                       : method == HTTP_M_POST   ? "POST"
                       : method == HTTP_M_DELETE ? "DELETE"
                       : method == HTTP_M_PUT    ? "PUT"
                                                 : nullptr;
    return word && text && strncmp(text, word, strlen(word)) == 0;
}

// The REST road of an inbound request (the record is made here) or of an
// outbound call's response (its record came with the call).
void rest_road(SCO_Holder *holder, SCO *sco, HttpMessage *m)
{
    const bool inbound = sco->direction != SCO_DIR_OUTBOUND;
    if (inbound) {
        if (m->method == HTTP_M_OPTIONS) {
            if (sco->conn)
                http_send_text(sco->conn, HTTP_CORS_REPLY, strlen(HTTP_CORS_REPLY));
            close_conn(sco);
            sco->event = EV_OK;
            return;
        }
        auto *rec = static_cast<RestCallRecord *>(WS_MSessionAllocAny(sco->session, sizeof(RestCallRecord)));
        if (!rec) {
            vnx_catlog(VNX_SET_DROSK, 300, "http", __LINE__);
            dispatch_fail(sco, m, 500, InnerError, 1008, catalog_text(1007, "Out of memory"));
            return;
        }
        memset(static_cast<void *>(rec), 0, sizeof *rec);
        const char *p = m->norm_path ? m->norm_path : (m->path ? m->path : "");
        const char *res = *p ? p + 1 : p;
        size_t rn = strcspn(res, "?");
        if (rn >= sizeof rec->resource) {
            // Longer than any configured resource name can be.
            dispatch_fail(sco, m, 404, -1, 0, nullptr);
            return;
        }
        memcpy(rec->resource, res, rn);
        rec->resource[rn] = '\0';
        sco->rest = rec;
        auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
        cfg_http_service *def = cfg ? cfg_find_http_service(cfg_get_http_services(cfg), rec->resource) : nullptr;
        if (!def) {
            if (text_starts_with(rec->resource, "vesk-marvo-callback")) {
                transactions_ops.wstx_rest_callback(holder);
                close_conn(sco);
                sco->event = EV_OK;
                return;
            }
            dispatch_fail(sco, m, 404, -1, 0, nullptr);
            return;
        }
        const cfg_http_method *entry = nullptr;
        for (const cfg_http_method &e : def->methods)
            if (!entry && method_matches(e.method, m->method))
                entry = &e;
        if (!entry) {
            vnx_catlog(VNX_SET_DROSK, 1490, def->name ? def->name : "");
            dispatch_fail(sco, m, 404, -1, 0, nullptr);
            return;
        }
        sco->service_name = WS_MSessionStrDup(sco->session, entry->service ? entry->service : "");
        if (def->encoding && *def->encoding) {
            if (strlen(def->encoding) >= sizeof rec->encoding) {
                dispatch_fail(sco, m, 500, InnerError, 1001, "REST service encoding name too long");
                return;
            }
            strcpy(rec->encoding, def->encoding);
        }
        const char *type = entry->input_buffer ? entry->input_buffer : "";
        rec->input_type = buffer_type_code(type);
        rec->jsonTopLevelArray = entry->json_top_level_array;
        rec->enableRplyBuffer = entry->enable_rply_buffer;
        const char *slash = strchr(type, '/');
        const bool needs_subtype = rec->input_type == BT_VIEW || rec->input_type == BT_VIEW32 ||
                                   rec->input_type == BT_X_C_TYPE || rec->input_type == BT_X_COMMON ||
                                   rec->input_type == BT_RECORD;
        if ((needs_subtype && !slash) || (slash && strlen(slash + 1) >= sizeof rec->subtype)) {
            // One reply only: HTTPFault answers with the recorded status.
            sco->event = EV_Fail;
            SCO_set_error(sco, HTTPError, 404, nullptr, nullptr);
            return;
        }
        if (slash)
            strcpy(rec->subtype, slash + 1);
    }
    RestCallRecord *rec = sco->rest;
    if (const char *ct = m->known[HTTP_H_CONTENT_TYPE]) {
        if (text_starts_with(ct, "application/json"))
            rec->content_type = REST_CT_JSON;
        else if (text_starts_with(ct, "application/xml") || text_starts_with(ct, "text/xml"))
            rec->content_type = REST_CT_XML;
        else
            rec->content_type = REST_CT_NONE;
    } else if (inbound) {
        auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
        cfg_http_service *def = cfg ? cfg_find_http_service(cfg_get_http_services(cfg), rec->resource) : nullptr;
        const char *f = def && def->format ? def->format : "";
        rec->content_type = strcmp(f, "JSON") == 0 ? REST_CT_JSON : strcmp(f, "XML") == 0 ? REST_CT_XML : REST_CT_NONE;
    } else {
        rec->content_type = REST_CT_NONE;
    }
    sco->event = EV_Rest;
}

// Looks up the SOAP endpoint of the request's path in the listener's path
// table.  false when the request failed.
bool find_endpoint(SCO_Holder *holder, SCO *sco, HttpMessage *m)
{
    const char *p = m->norm_path ? m->norm_path : "";
    char *copy = WS_MSessionStrDup(sco->session, p);
    if (!copy) {
        vnx_catlog(VNX_SET_DROSK, 300, "http", __LINE__);
        dispatch_fail(sco, m, 500, InnerError, 1008, catalog_text(1007, "Out of memory"));
        return false;
    }
    char *cut = strstr(copy, "/wsa_Msg_ID=");
    if (cut)
        *(cut == copy ? cut + 1 : cut) = '\0';
    auto *paths = static_cast<hash_table *>(sco->listener);
    sco->endpoint = hash_find(paths, copy);
    if (!sco->endpoint) {
        dispatch_fail(sco, m, 404, InnerError, 1000, catalog_text(1002, "No service is configured for this path"));
        return false;
    }
    // The reliable-messaging policy is looked up only where it can apply.
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (cfg && srv_instance && (srv_instance->reliable_messaging & 1))
        sco->rm_policy = cfg_get_policy(cfg, sco->endpoint, CFG_POLICY_RM);
    TRACE_FSM(holder, 100, (int)(strlen(copy) + strlen(m->path ? m->path : "") + 64),
              "Finding endpoint, soap->path is %s, request_uri is %s", copy, m->path ? m->path : "");
    return true;
}

void response_road(SCO *sco, HttpMessage *m)
{
    char text[64];
    snprintf(text, sizeof text, ONE_WAY_STATUS_TEXT, m->status);
    const bool ok_status = m->status >= 200 && m->status <= 299;
    if (m->body_length == 0) {
        if (isWSARequest(sco) && !(sco->service_def && sco->service_def->pattern == 2)) {
            sco->event = ok_status ? EV_WSA : EV_HTTPErr;
            return;
        }
        if (!ok_status) {
            int kind = InnerError, code = 1005;
            if (m->status == 401 || m->status == 407)
                code = 1004;
            else if (m->status == 404)
                code = 1000;
            else if (m->status == 408)
                kind = NetError, code = 2000;
            SCO_set_error(sco, kind, code, text, nullptr);
            sco->event = EV_Fail;
            close_conn(sco);
            return;
        }
        sco->event = EV_NoSOAP;
        return;
    }
    if (m->status == 401 || m->status == 407) {
        SCO_set_error(sco, InnerError, 1004, text, nullptr);
        sco->event = EV_Fail;
        close_conn(sco);
        return;
    }
    sco->event = EV_HTTPOK;
}

} // namespace

int http_dispatch(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("http_dispatch");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    HttpMessage *m = http_message_of(holder);
    if (!m) {
        vnx_catlog(VNX_SET_DROSK, 188, "HTTP");
        dispatch_fail(sco, nullptr, 500, HTTPError, 500, "Internal Error");
        return 0;
    }
    // The engine reads only when the message gave it something: a body, or
    // the header of a GET or DELETE.  A message without either (a bodyless
    // response, an OPTIONS request) has nothing for it to fail on.
    int received = SOAP_OK;
    if (sco->soap && sco->in_head && sco->in_pos < sco->in_total) {
        http_install_engine_callbacks(sco->soap);
        received = SCO_engine_begin_recv(sco->soap);
    } else {
        SCO_engine_clear_leftovers(sco->soap);
    }
    size_t path_length = m->path ? strlen(m->path) : 0;
    if (path_length > HTTP_MAX_PATH) {
        vnx_catlog(VNX_SET_DROSK, 1491, (int)path_length);
        dispatch_fail(sco, m, 414, InnerError, 1001, "Internal Error");
        return 0;
    }
    const bool rest = is_rest(sco);
    const bool admin = text_starts_with(m->path, "/admin/");
    // A DIME message is taken apart before the engine reads it; its faults
    // come from there.
    const char *ctype = m->known[HTTP_H_CONTENT_TYPE];
    const bool dime = ctype && strstr(ctype, "application/dime");
    if (received != SOAP_OK && received != SOAP_STOP && !rest && !admin && !dime) {
        dispatch_fail(sco, m, 400, InnerError, 1001, catalog_text(1001, "The request message cannot be read"));
        return 0;
    }
    if (sco->soap)
        sco->soap->error = SOAP_OK; // the result is kept above; REST and the console read on their own
    if (http_analyse_headers(holder, m) != 0) {
        dispatch_fail(sco, m, 400, -1, 0, nullptr);
        return 0;
    }
    drosk_trace_catalog(100, 1628, holder_index(holder));
    if (rest) {
        rest_road(holder, sco, m);
        return 0;
    }
    if ((m->kind == HTTP_KIND_REQUEST && m->method == HTTP_M_GET) || admin) {
        sco->event = EV_Get;
        return 0;
    }
    if (!sco->endpoint && sco->listener && m->kind == HTTP_KIND_REQUEST && !find_endpoint(holder, sco, m))
        return 0;
    auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
    // A WS-Addressing reply endpoint of the gateway, alone or also a service.
    if (ep && (ep->type == CFG_EPT_CALLBACK || ep->type == (CFG_EPT_CALLBACK | CFG_EPT_SERVICE))) {
        sco->event = EV_WSAResp;
        return 0;
    }
    if (m->kind == HTTP_KIND_REQUEST) {
        if (m->method == HTTP_M_POST) {
            sco->event = EV_Post;
            return 0;
        }
        dispatch_fail(sco, m, 400, HTTPError, 400, "Input is not supported HTTP request");
        return 0;
    }
    if (m->kind == HTTP_KIND_RESPONSE && m->status > 0) {
        response_road(sco, m);
        return 0;
    }
    sco->event = EV_HTTPErr;
    return 0;
}
