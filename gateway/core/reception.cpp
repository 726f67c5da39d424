/*
 * reception.cpp - Created, doGet and ParseRest (see reception.h and
 * pipeline.h).
 *
 * Every answer of the GET road is a complete HTTP message in the SCO's
 * HTTP output, and the SCO is marked so that PackHTTP adds nothing to it:
 * a download with its own header, or a canned refusal that closes the
 * connection.  Query values are checked against their short lists before
 * anything is copied; the definition id is kept in its own session copy,
 * whatever its length.
 */
#include "reception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "stdsoap2.h"

#include "FSM.h"
#include "admin_ops.h"
#include "drosktrace.h"
#include "handler.h"
#include "headers_ops.h"
#include "pipeline.h"
#include "sco.h"
#include "tembra.h"
#include "transactions_ops.h"
#include "scodata.h"
#include "transport_ops.h"
#include "vnxserver.h"

namespace {

void close_conn(SCO *sco)
{
    transport_ops.conn_close_delete(&sco->conn);
}

// The HTTP output becomes a copy of TEXT; the connection is not kept.
void canned_answer(SCO *sco, const char *text)
{
    // Resetting the length first drops whatever an earlier step had written, so a refusal replaces
    // a half-built answer instead of following it. A failed append sets it back to 0, which leaves
    // an empty output and not a cut message.
    sco->out_len = 0;
    if (transport_ops.http_out_append(sco, text, strlen(text)) != 0)
        sco->out_len = 0;
    if (sco->soap)
        sco->soap->keep_alive = 0;
}

// A code for which the transport has no canned text is answered with the canned 500.
void canned_code(SCO *sco, int code)
{
    const char *t = transport_ops.http_canned_reply(code);
    canned_answer(sco, t ? t : transport_ops.http_canned_reply(500));
}

// N has to be the exact body length, as it goes into both the header and the append. If either
// step fails, canned_code starts the output again from zero, so a 200 header is not left in front
// of a missing body.
void answer_200(SCO *sco, const char *text, size_t n)
{
    sco->out_len = 0;
    if (sco->soap)
        sco->soap->length = n;
    if (transport_ops.http_response_header(sco, 200, n) != 0 || transport_ops.http_out_append(sco, text, n) != 0)
        canned_code(sco, 500);
}

// Prefers the normalised path. With neither facts nor a soap context the result is an empty
// string, which matches no route in in_doGet and ends as the 400 of wsdl().
const char *request_path(SCO *sco, const http_facts *m)
{
    if (m && m->norm_path)
        return m->norm_path;
    return sco->soap ? sco->soap->path : "";
}

// LIST must end with a null pointer. The comparison is exact and case-sensitive: "RPC" is refused
// where "rpc" is listed.
bool one_of(const char *v, const char *const *list)
{
    for (; *list; list++)
        if (strcmp(v, *list) == 0)
            return true;
    return false;
}

// The first body piece of the input chain (after LENGTH header bytes).
InputChunk *body_piece(SCO *sco, size_t header_length)
{
    // Counts the bytes of the pieces before C. With a header of 300 bytes and pieces of 300 and
    // 50, the first is passed over at 0 and the second is returned at 300. Empty pieces are
    // skipped, and a request without a body gives null.
    size_t cum = 0;
    for (InputChunk *c = sco->in_head; c; c = c->next) {
        if (cum >= header_length && c->length > 0)
            return c;
        cum += (size_t)c->length;
    }
    return nullptr;
}

// The console hand-off.  The SCO is marked first, so that PackHTTP builds
// nothing more whatever the console did.
void console(SCO_Holder *holder, SCO *sco, const http_facts *m, cfg_handle *cfg)
{
    // Has to be read before the mark is set on the next line, because the dispatch call still
    // needs the earlier state.
    const bool was_clear = !sco->parse_mark;
    sco->parse_mark = 1;
    struct soap *soap = sco->soap;
    const char *user = soap && soap->userid ? soap->userid : "";
    const char *pw = soap && soap->passwd ? soap->passwd : "";
    size_t pwlen = m ? (size_t)m->password_length : strlen(pw);
    int status = 0;
    void *token = admin_ops.adm_console_login(nullptr, user, strlen(user), pw, pwlen, &status);
    if (status != 0) {
        if (sco->conn)
            transport_ops.send_http_401(sco->conn);
        return;
    }
    // From here on the login token is held, and each result branch below must give it back exactly
    // once through adm_console_logout. Results other than -1, -2 and -3 leave the HTTP output as
    // the console left it.
    InputChunk *body = body_piece(sco, m ? (size_t)m->header_length : 0);
    const char *data = body ? body->data + body->offset : nullptr;
    size_t length = m ? (size_t)m->body_length : 0;
    int r = admin_ops.adm_console_dispatch(soap, sco->in_head, cfg, data, length, was_clear ? 1 : 0);
    if (r == -1) {
        admin_ops.adm_console_logout(nullptr, token, 3);
        canned_code(sco, 500);
    } else if (r == -2) {
        admin_ops.adm_console_logout(nullptr, token, 0);
        // The canned 302 with its Location filled in.
        const char *t = transport_ops.http_canned_reply(302);
        const char *hole = strstr(t, "%s");
        char text[256];
        // The template is passed as data, not as the format: the first part prints the characters
        // before the placeholder, and hole + 2 steps over its two characters.
        snprintf(text, sizeof text, "%.*s%s%s", (int)(hole - t), t, "/admin/index.html", hole + 2);
        canned_answer(sco, text);
    } else if (r == -3) {
        admin_ops.adm_console_logout(nullptr, token, 0);
        canned_code(sco, 400);
    } else {
        admin_ops.adm_console_logout(nullptr, token, 0);
    }
    (void)holder;
}

void schema(SCO *sco, const char *path, cfg_handle *cfg)
{
    // Relies on the caller having matched the five-character prefix.
    const char *name = path + 5; // after "/xsd/"
    size_t n = strlen(name);
    if (n == 0) {
        canned_code(sco, 404);
        return;
    }
    auto *decoded = static_cast<char *>(WS_MSessionAllocAny(sco->session, n + 1));
    if (!decoded) {
        canned_code(sco, 500);
        return;
    }
    long length = admin_ops.url_decode_string(decoded, n + 1, name, n);
    if (length < 0) {
        canned_code(sco, 400);
        return;
    }
    // An encoded NUL would cut the name short: no schema has such a name.
    if ((size_t)length != strlen(decoded)) {
        // For example "a%00b" decodes to three bytes while strlen sees one.
        canned_code(sco, 404);
        return;
    }
    char *text = nullptr;
    int r = cfg_get_schema(cfg, &text, decoded);
    if (r == 0 && text)
        answer_200(sco, text, strlen(text));
    else
        canned_code(sco, r == CFG_SCHEMA_UNKNOWN ? 404 : 500);
    // The text belongs to this function and may be released only after answer_200 has appended it.
    // It can still be null here, which free accepts.
    free(text);
}

void wsdl(SCO *sco, const char *path, cfg_handle *cfg)
{
    // Only a path without a query must be "/wsdl" itself.
    const char *q = strchr(path, '?');
    // So "/wsdlx" is refused, but "/wsdlx?toolkit=axis" goes on to the query check.
    if (strncmp(path, "/wsdl", 5) != 0 || (!q && path[5] != '\0')) {
        canned_code(sco, 400);
        return;
    }
    wsdl_query_options o;
    // The parser works on a writable string, so it gets a session copy and not the request path.
    // Without a query it gets null and leaves the defaults.
    char *query = q ? WS_MSessionStrDup(sco->session, q + 1) : nullptr;
    if (q && !query) {
        canned_code(sco, 500);
        return;
    }
    if (parse_wsdl_query(query, &o) != 0) {
        canned_code(sco, 400);
        return;
    }
    const char *id = o.id ? o.id : cfg_first_inbound_definition_name(cfg);
    char *text = nullptr;
    int word = 0;
    int r = cfg_generate_wsdl(&text, &word, cfg, o.version, o.style, o.mappolicy, o.toolkit, id, 3,
                              fsm_wsdl_no_buf_wrapper);
    if (r == 0 && text)
        answer_200(sco, text, strlen(text));
    else
        canned_code(sco, 500);
    free(text);
}

} // namespace

int parse_wsdl_query(char *query, wsdl_query_options *o)
{
    static const char *const versions[] = {"1.1", "1.2", nullptr};
    static const char *const styles[] = {"rpc", "doc", nullptr};
    static const char *const policies[] = {"pack", "raw", "mtom", nullptr};
    static const char *const toolkits[] = {"rir", "axis", nullptr};
    // Defaults come first, so an option the query does not name keeps its value. A null query
    // succeeds with 1.1, doc, pack, rir and no id.
    snprintf(o->version, sizeof o->version, "1.1");
    snprintf(o->style, sizeof o->style, "doc");
    snprintf(o->mappolicy, sizeof o->mappolicy, "pack");
    snprintf(o->toolkit, sizeof o->toolkit, "rir");
    o->id = nullptr;
    char *cursor = query;
    // A remainder of a single character ends the loop without an error.
    while (cursor && strlen(cursor) > 1) {
        char *key = admin_ops.adm_query_key(&cursor);
        char *val = key ? admin_ops.adm_query_val(&cursor) : nullptr;
        if (!key || !val)
            return 400;
        struct {
            const char *key;
            const char *const *accepted;
            char *field;
        } const options[] = {{"SOAPversion", versions, o->version},
                             {"encstyle", styles, o->style},
                             {"mappolicy", policies, o->mappolicy},
                             {"toolkit", toolkits, o->toolkit}};
        bool known = false;
        for (const auto &opt : options) {
            if (strcmp(key, opt.key) != 0)
                continue;
            if (!one_of(val, opt.accepted))
                return 400;
            // The limit of 6 holds five characters and the terminator. The longest accepted values
            // have four; one longer than five would be cut here.
            snprintf(opt.field, 6, "%s", val);
            known = true;
        }
        if (!known && strcmp(key, "id") == 0) {
            // An empty id counts as not given, so wsdl() falls back to the first inbound
            // definition. If an option is repeated, the last one wins.
            o->id = *val ? val : nullptr;
            known = true;
        }
        if (!known)
            return 400;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Created
 * ------------------------------------------------------------------- */

int Created_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("Created_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (FSM_SCO_setup(holder) != 0) {
        SCO_set_error(sco, InnerError, 1009, "SCO initialization failed.", nullptr);
        if (sco->conn) {
            // The order matters: closing a TCP socket that still has unread input can reset it and
            // lose the 503.
            transport_ops.drain_request(sco->conn);
            transport_ops.send_http_status(sco->conn, 503);
            close_conn(sco);
        }
        sco->event = EV_Fail;
        return -1;
    }
    // Any direction other than inbound takes the outbound road.
    sco->event = sco->direction == SCO_DIR_INBOUND ? EV_Inbound : EV_Outbound;
    return 0;
}

/* ---------------------------------------------------------------------
 * doGet
 * ------------------------------------------------------------------- */

int in_doGet(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_doGet");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    drosk_trace_catalog(100, 1611, holder_index(holder));
    HttpMessage *msg = transport_ops.http_message_of(holder);
    http_facts facts;
    // M points into the local FACTS or is null, so it must not be kept beyond this call. The
    // helpers below accept null.
    const http_facts *m = msg && transport_ops.http_message_facts(msg, &facts) == 0 ? &facts : nullptr;
    if (!sco->cfg_handle)
        sco->cfg_handle = cfg_acquire();
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!cfg) {
        vnx_catlog(VNX_SET_DROSK, 200);
        canned_code(sco, 500);
    } else {
        cfg_set_lock(cfg, fsm_config_mutex());
        const char *path = request_path(sco, m);
        // Without a configured admin URL, "/admin" falls through to wsdl() and is answered with
        // 400.
        if (srv_admin_url && *srv_admin_url && strncmp(path, "/admin", 6) == 0)
            console(holder, sco, m, cfg);
        else if (strncmp(path, "/xsd/", 5) == 0)
            schema(sco, path, cfg);
        else
            wsdl(sco, path, cfg);
    }
    // The answer is complete as it stands.
    sco->parse_mark = 1;
    // Clearing the pointer after the release matters, since a state that finds it set uses it
    // without acquiring a handle.
    if (sco->cfg_handle) {
        cfg_release(static_cast<cfg_handle *>(sco->cfg_handle));
        sco->cfg_handle = nullptr;
    }
    // Refusals end with the same event, because the status is already in the answer.
    sco->event = EV_Default;
    return 0;
}

/* ---------------------------------------------------------------------
 * ParseRest
 * ------------------------------------------------------------------- */

int rest_auth_required(SCO_Holder *holder)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->direction == SCO_DIR_OUTBOUND)
        return 0;
    // A cookie alone is not enough: it spares the login only with an identified user or a non-zero
    // token.
    if (!sco->cookie)
        return 1;
    if (sco->user_identified)
        return 0;
    return !sco->token ? 1 : 0;
}

int ParseRest_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("ParseRest_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    void *v = nullptr;
    if (SCO_get_property(holder, &v, "HTTP") != 0 || !v) {
        vnx_catlog(VNX_SET_DROSK, SCO_get_property(holder, &v, "HTTP") != 0 ? 1724 : 1725);
        sco->event = EV_Fail;
        return 0;
    }
    auto *m = static_cast<HttpMessage *>(v);
    bool ok = true;
    const char *auth = transport_ops.http_header(m, "Authorization");
    // A bearer token is checked even when a cookie would make a login unnecessary, and its refusal
    // is final. The offset 7 skips the scheme and its blank.
    if (auth && strncasecmp(auth, "Bearer ", 7) == 0) {
        ok = transactions_ops.checkMarvoAuth(holder, auth + 7) == 0;
    } else if (rest_auth_required(holder)) {
        drosk_credential *list = nullptr;
        ok = headers_ops.drosk_get_http_credentials(holder, &list) == 0 && headers_ops.drosk_authenticate(holder, list, 1) == 0;
        headers_ops.drosk_free_credentials(list, list ? 1 : 0);
    }
    if (!ok && sco->conn)
        transport_ops.send_http_401(sco->conn);
    // Clears any error the steps above left in the soap context; the event alone carries the
    // result.
    if (sco->soap)
        sco->soap->error = SOAP_OK;
    sco->event = ok ? EV_OK : EV_Fail;
    return 0;
}
