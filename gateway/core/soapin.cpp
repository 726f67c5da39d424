/*
 * soapin.cpp - the SOAP end of an arriving message: the envelope and its
 * header blocks, the body read into a DOM, the operation look-up, the
 * WS-Security policy step and the call of the platform service through the
 * pending-call ring (ParseSOAPHeader, ParseSOAPBody and CallVnxService of
 * the chart, with their sub-states).
 *
 * The engine parses the message in its DOM mode, so the envelope as read
 * stays in the engine's memory: the body document is the engine's Body
 * element, which the data mapping converts.  The header blocks fill the
 * engine's header record; blocks no module knows are kept as DOM for the
 * mapping.  The same states read the reply of an outbound call.
 *
 * Failures are the request's first error on its SCO: syntax errors of the
 * envelope, header and body as SOAPError 110 (a not-understood mandatory
 * block 140), configuration as InnerError 1000, security as InnerError
 * 1004 with HTTP status 401.  Runs on the worker that holds the SCO; the
 * platform call itself is made by the platform thread while the SCO is
 * parked on the ring.
 */
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "headers_ops.h"
#include "mapping_ops.h"
#include "kestin.h"
#include "reception.h"
#include "sco.h"
#include "tembra.h"
#include "textutil.h"
#include "transactions_ops.h"
#include "scodata.h"
#include "transport_ops.h"
#include "vnxcntxt.h"
#include "vnxserver.h"
#include "xmlguard.h"

namespace {

enum {
    SOAP_PARSE_ERROR = 110,
    SOAP_NOT_UNDERSTOOD = 140,
    CONFIG_ERROR = 1000,
    SECURITY_ERROR = 1004,
    RING_ERROR = 1013,
    HTTP_UNAUTHORIZED = 401
};

const char *const SOAP11_ENCODING = "http://schemas.xmlsoap.org/soap/encoding/";
const char *const SOAP12_ENCODING = "http://www.w3.org/2003/05/soap-encoding";
const char *const AUTH_REALM = "Varnex Web Service";

// Credential found-flags of the WS-Security gathering.
enum { FOUND_TEXT = 1, FOUND_DIGEST = 2, FOUND_X509 = 4, FOUND_SAML = 16 };

// Records error KIND/CODE with the text of CATALOG formatted with ARGS.
template <class... A>
void record(SCO *sco, int kind, int code, int catalog, const A &...args)
{
    char text[1024];
    if (vnx_cattext(text, sizeof text, VNX_SET_DROSK, catalog, args...) < 0)
        snprintf(text, sizeof text, "The request cannot be processed (%d)", catalog);
    SCO_set_error(sco, kind, code, text, nullptr);
}

template <class... A>
void fail(SCO *sco, int kind, int code, int catalog, const A &...args)
{
    record(sco, kind, code, catalog, args...);
    sco->event = EV_Fail;
}

bool outbound_rest(const SCO *sco)
{
    return sco->direction == SCO_DIR_OUTBOUND && sco->rest;
}

bool parked(int r)
{
    return r == FSM_SLEEP || r == FSM_HIBERNATE;
}

const char *local_name(const char *tag)
{
    const char *colon = tag ? strchr(tag, ':') : nullptr;
    return colon ? colon + 1 : (tag ? tag : "");
}

const char *or_text(const char *text, const char *otherwise)
{
    return text && *text ? text : otherwise;
}

// A sub-chart that could not run at all (the engine logged why) fails its
// super state rather than passing on whatever event was left.
void subchart_failed(SCO *sco, int r, int catalog)
{
    if (r < 0 && sco->event != EV_Fail && sco->event != EV_OBFail)
        fail(sco, InnerError, CONFIG_ERROR, catalog);
}

/* ---------------------------------------------------------------------
 * The message as the engine is about to read it
 * ------------------------------------------------------------------- */

// The unread input from the engine's position on, read where it lies when
// it is one piece, else joined into a heap block of its own.
class UnreadInput {
public:
    explicit UnreadInput(SCO *sco)
    {
        const size_t from = transport_ops.multienc_engine_position(sco);
        size_t cum = 0;
        const InputChunk *c = sco->in_head;
        while (c && cum + (size_t)c->length <= from) {
            cum += (size_t)c->length;
            c = c->next;
        }
        const InputChunk *later = c ? c->next : nullptr;
        while (later && later->length == 0)
            later = later->next;
        if (!c) {
            text_ = "";
        } else if (!later) {
            text_ = c->data + (c->offset > 0 ? c->offset : 0) + (from - cum);
            n_ = (size_t)c->length - (from - cum);
        } else {
            joined_ = transport_ops.multienc_join_input(sco, from, (size_t)-1, &n_);
            text_ = joined_;
        }
        if (!text_) {
            vnx_catlog(VNX_SET_DROSK, 300, "FSM", __LINE__);
            fail(sco, FatalError, SCO_ERR_NO_MEMORY, 1007);
        }
    }
    ~UnreadInput() { WS_free(joined_); }
    UnreadInput(const UnreadInput &) = delete;
    UnreadInput &operator=(const UnreadInput &) = delete;

    bool ok() const { return text_ != nullptr; }
    const char *text() const { return text_; }
    size_t length() const { return n_; }

private:
    const char *text_ = nullptr;
    size_t n_ = 0;
    char *joined_ = nullptr;
};

// The version a fault goes out in when the envelope was never read: SOAP
// 1.2 travels as application/soap+xml, SOAP 1.1 as text/xml.
int version_by_media_type(SCO_Holder *holder)
{
    const HttpMessage *m = transport_ops.http_message_of(holder);
    const char *type = m ? transport_ops.http_header(m, "Content-Type") : nullptr;
    return type && strncasecmp(type, "application/soap+xml", 20) == 0 ? 2 : 1;
}

// The XML the engine reads of a message, in *XML and *LENGTH: the rest of
// the root part of a multipart message (the engine has read its headers
// when the SOAP parsing begins), else all of it (a DIME message is its
// first record by then); attachments are not XML.  0, or -1 with the
// reason.
int envelope_span(const struct soap *soap, const char **xml, size_t *length, char *reason, size_t size)
{
    if (soap->imode & SOAP_ENC_MIME) {
        if (xml_mime_root(*xml, *length, soap->mime.boundary, length) != 0) {
            snprintf(reason, size, "the multipart message holds no root part that can be read");
            return -1;
        }
    }
    return 0;
}

// Whether WORD (N bytes, N > 0) occurs in TEXT (LENGTH bytes): its first
// byte found by memchr, which outruns memmem on short texts.
bool contains(const char *text, size_t length, const char *word, size_t n)
{
    const char *end = text + length;
    for (const char *p = text; (size_t)(end - p) >= n; p++) {
        p = static_cast<const char *>(memchr(p, word[0], (size_t)(end - p) - n + 1));
        if (!p)
            return false;
        if (memcmp(p + 1, word + 1, n - 1) == 0)
            return true;
    }
    return false;
}

// A signature (and a SAML assertion) is checked over the message as it
// arrived, after the engine has read it: keep the envelope of a message
// that may carry one.
// The engine may hold the first character it looked at: it is put back.
int keep_signed_input(SCO *sco, const char *xml, size_t length)
{
    sco->signed_input = nullptr;
    if (!contains(xml, length, "Signature", 9) && !contains(xml, length, "Assertion", 9))
        return 0;
    const char ahead = sco->soap->ahead > 0 && sco->soap->ahead < 128 ? (char)sco->soap->ahead : '\0';
    const size_t n = length + (ahead ? 1 : 0);
    auto *copy = static_cast<char *>(WS_MSessionAllocAny(sco->session, n + 1));
    if (!copy) {
        vnx_catlog(VNX_SET_DROSK, 300, "FSM", __LINE__);
        fail(sco, FatalError, SCO_ERR_NO_MEMORY, 1007);
        return -1;
    }
    if (ahead)
        copy[0] = ahead;
    memcpy(copy + (ahead ? 1 : 0), xml, length);
    copy[n] = '\0';
    sco->signed_input = copy;
    sco->signed_input_length = n;
    return 0;
}

// The sender's fault for a message the engine is not given (logged: such
// a message is an attack more often than a mistake).  -1.
int refuse_message(SCO_Holder *holder, SCO *sco, const char *reason)
{
    vnx_catlog(VNX_SET_DROSK, 1140, reason);
    if (sco->soap->version == 0) {
        sco->soap->version = (short)version_by_media_type(holder);
        if (sco->soap->version == 2)
            drosk_set_namespace(holder, 2);
    }
    fail(sco, SOAPError, SOAP_PARSE_ERROR, 1140, reason);
    return -1;
}

// Refuses, before the engine reads a byte of it, a message that would
// cost the engine more than its length or that breaks the rules of XML
// the engine lets by.  A DIME message is taken apart first.  0, or -1
// with the sender's fault recorded.
int guard_message(SCO_Holder *holder, SCO *sco)
{
    char reason[256] = "";
    if ((sco->soap->imode & SOAP_ENC_DIME) && transport_ops.http_take_dime(sco, reason, sizeof reason) != 0)
        return refuse_message(holder, sco, reason);
    UnreadInput in(sco);
    if (!in.ok())
        return -1;
    const char *xml = in.text();
    size_t length = in.length();
    if (envelope_span(sco->soap, &xml, &length, reason, sizeof reason) == 0 &&
        xml_guard_check(xml, length, transport_ops.multienc_input_is_utf8(holder), reason, sizeof reason) == 0)
        return keep_signed_input(sco, xml, length);
    return refuse_message(holder, sco, reason);
}

/* ---------------------------------------------------------------------
 * Header blocks
 * ------------------------------------------------------------------- */

// How one known header block is read into the header record.
typedef bool (*block_reader)(struct soap *soap, const char *tag, SOAP_ENV__Header *h);

template <class T, T *(*Read)(struct soap *, const char *, T *, const char *)>
bool read_into(struct soap *soap, const char *tag, T **slot)
{
    T *p = Read(soap, tag, nullptr, "");
    if (!p)
        return false;
    *slot = p;
    return true;
}

bool read_text(struct soap *soap, const char *tag, char **slot)
{
    char *text = nullptr;
    if (!soap_in_string(soap, tag, &text, "xsd:string"))
        return false;
    *slot = text;
    return true;
}

bool rd_sequence(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsrm__SequenceType, soap_in_wsrm__SequenceType>(s, t, &h->wsrm__Sequence);
}
bool rd_ack(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<_wsrm__SequenceAcknowledgement, soap_in__wsrm__SequenceAcknowledgement>(
        s, t, &h->wsrm__SequenceAcknowledgement);
}
bool rd_ack_requested(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsrm__AckRequestedType, soap_in_wsrm__AckRequestedType>(s, t, &h->wsrm__AckRequested);
}
bool rd_security(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    _wsse__Security *b = soap_in__wsse__Security(s, t, nullptr, "");
    if (!b)
        return false;
    drosk_wsse_append_security(h, b);
    return true;
}
bool rd_message_id(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_text(s, t, &h->wsa__MessageID);
}
bool rd_relates_to(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsa__Relationship, soap_in_wsa__Relationship>(s, t, &h->wsa__RelatesTo);
}
bool rd_from(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsa__EndpointReferenceType, soap_in_wsa__EndpointReferenceType>(s, t, &h->wsa__From);
}
bool rd_reply_to(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsa__EndpointReferenceType, soap_in_wsa__EndpointReferenceType>(s, t, &h->wsa__ReplyTo);
}
bool rd_fault_to(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wsa__EndpointReferenceType, soap_in_wsa__EndpointReferenceType>(s, t, &h->wsa__FaultTo);
}
bool rd_to(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_text(s, t, &h->wsa__To);
}
bool rd_action(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_text(s, t, &h->wsa__Action);
}
bool rd_coordination(struct soap *s, const char *t, SOAP_ENV__Header *h)
{
    return read_into<wscoor__CoordinationContextType, soap_in_wscoor__CoordinationContextType>(
        s, t, &h->wscoor__CoordinationContext);
}

bool has_message_id(const SOAP_ENV__Header *h) { return h->wsa__MessageID; }
bool has_from(const SOAP_ENV__Header *h) { return h->wsa__From; }
bool has_reply_to(const SOAP_ENV__Header *h) { return h->wsa__ReplyTo; }
bool has_fault_to(const SOAP_ENV__Header *h) { return h->wsa__FaultTo; }
bool has_to(const SOAP_ENV__Header *h) { return h->wsa__To; }
bool has_action(const SOAP_ENV__Header *h) { return h->wsa__Action; }
bool has_coordination(const SOAP_ENV__Header *h) { return h->wscoor__CoordinationContext; }

// The blocks the header step knows, first match wins.  A block that may
// occur once names its presence test and the reason a second one gives.
struct KnownBlock {
    const char *tag;
    const char *local;            /* also matched in any namespace, or NULL */
    block_reader read;
    bool (*present)(const SOAP_ENV__Header *h);
    const char *duplicate;
};

const KnownBlock known_blocks[] = {
    {"wsrm:Sequence", nullptr, rd_sequence, nullptr, nullptr},
    {"wsrm:SequenceAcknowledgement", nullptr, rd_ack, nullptr, nullptr},
    {"wsrm:AckRequested", nullptr, rd_ack_requested, nullptr, nullptr},
    {"wsse:Security", nullptr, rd_security, nullptr, nullptr},
    {"wsa:MessageID", "MessageID", rd_message_id, has_message_id, "duplicate wsa:MessageID"},
    {"wsa:RelatesTo", "RelatesTo", rd_relates_to, nullptr, nullptr},
    {"wsa:From", "From", rd_from, has_from, "duplicate wsa:From"},
    {"wsa:ReplyTo", "ReplyTo", rd_reply_to, has_reply_to, "duplicate wsa:ReplyTo"},
    {"wsa:FaultTo", "FaultTo", rd_fault_to, has_fault_to, "duplicate wsa:FaultTo"},
    {"wsa:To", "To", rd_to, has_to, "duplicate wsa:To"},
    {"wsa:Action", "Action", rd_action, has_action, "duplicate wsa:Action"},
    {"wscoor:CoordinationContext", "CoordinationContext", rd_coordination, has_coordination,
     "duplicate wscoor:CoordinationContext"},
};

// The known block the engine stands on, and the tag it matched by.
const KnownBlock *match_block(struct soap *soap, const char **matched)
{
    for (const KnownBlock &b : known_blocks) {
        if (soap_match_tag(soap, soap->tag, b.tag) == SOAP_OK) {
            *matched = b.tag;
            return &b;
        }
        if (b.local && soap_match_tag(soap, soap->tag, b.local) == SOAP_OK) {
            *matched = b.local;
            return &b;
        }
    }
    return nullptr;
}

// Outcome of one block.
enum { BLOCK_READ = 0, BLOCK_ENDS_LOOP = 1, BLOCK_FAILED = 2 };

// A block no module knows: refused when it must be understood here, else
// kept whole as DOM for the mapping.
int unknown_block(SCO *sco, struct soap *soap, SOAP_ENV__Header *h)
{
    if (soap->mustUnderstand && !soap->other) {
        soap->error = SOAP_MUSTUNDERSTAND;
        fail(sco, SOAPError, SOAP_NOT_UNDERSTOOD, 1016, soap->tag);
        return BLOCK_FAILED;
    }
    auto *record_cell =
        static_cast<header_unknown_element *>(WS_MSessionAllocAny(sco->session, sizeof(header_unknown_element)));
    if (!record_cell) {
        soap->error = SOAP_EOM;
        vnx_catlog(VNX_SET_DROSK, 300, "FSM", __LINE__);
        fail(sco, FatalError, SCO_ERR_NO_MEMORY, 1007);
        return BLOCK_FAILED;
    }
    memset(static_cast<void *>(record_cell), 0, sizeof *record_cell);
    // The engine passes over a block addressed to another node; the gateway
    // keeps it, and its mark must not reach the next element written.
    soap->other = 0;
    soap->mustUnderstand = 0;
    record_cell->element = soap_in_xsd__anyType(soap, nullptr, nullptr, nullptr);
    if (!record_cell->element)
        return BLOCK_ENDS_LOOP;
    drosk_header_append_unknown(h, record_cell);
    return BLOCK_READ;
}

/* ---------------------------------------------------------------------
 * The body
 * ------------------------------------------------------------------- */

// Closes the body, the envelope and the receive.  0 or -1.
int close_message(struct soap *soap)
{
    if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
        return -1;
    return 0;
}

// The network input is released as soon as the body is read, whatever the
// outcome.  The HTTP input buffer is left: on a kept-alive connection it
// holds the bytes of the next, pipelined request.
void release_input(SCO *sco)
{
    SCO_free_input_chain(sco);
}

bool protocol_message(const char *name)
{
    return strcmp(name, "CreateSequence") == 0 || strcmp(name, "TerminateSequence") == 0 ||
           transactions_ops.wsat_is_protocol_action(name);
}

// Selects the operation NAME of an inbound message.  0, or -1 with the
// error recorded.  *RESPONSE tells whether the message answers a request.
int select_operation(SCO_Holder *holder, SCO *sco, const char *name, bool *response)
{
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!cfg) {
        fail(sco, InnerError, CONFIG_ERROR, 1024, name);
        return -1;
    }
    const auto *endpoint = static_cast<const cfg_endpoint *>(sco->endpoint);
    if (cfg_select_operation(cfg, endpoint, name) != 0) {
        if (protocol_message(name))
            return 0; // the reliable-messaging and transaction steps take it
        fail(sco, InnerError, CONFIG_ERROR, 1024, name);
        return -1;
    }
    if (sco->service_def) {
        cfg_get_buffer(cfg, CFG_BUF_REPLY);
        *response = true;
        return 0;
    }
    const cfg_operation *op = cfg_current_operation(cfg);
    if (!op) {
        fail(sco, InnerError, CONFIG_ERROR, 1024, name);
        return -1;
    }
    sco->service_def = op;
    const cfg_buffer_def *def = cfg_get_buffer(cfg, CFG_BUF_REQUEST);
    sco->service_name = op->service ? WS_MSessionStrDup(sco->session, op->service) : nullptr;
    if (op->service && !sco->service_name) {
        vnx_catlog(VNX_SET_DROSK, 300, "FSM", __LINE__);
        fail(sco, FatalError, SCO_ERR_NO_MEMORY, 1007);
        return -1;
    }
    drosk_trace_catalog(100, 1613, def && def->type ? def->type : "NULL", holder_index(holder));
    return 0;
}

const char *attribute_value(const struct soap_dom_element *e, const char *local);

// The Body element of the DOM the engine has read.
struct soap_dom_element *body_of(struct soap_dom_element *dom)
{
    if (dom && dom->name && strcmp(local_name(dom->name), "Body") == 0)
        return dom;
    return dom ? dom->prnt : nullptr;
}

// A document/literal Body holds one operation element; further elements
// are only the independent values (with an id) that references of an
// encoded message point at.  0, or -1 with the sender's fault recorded.
int one_operation(SCO *sco, struct soap_dom_element *body)
{
    struct soap_dom_element *first = mapping_ops.gdom_first(body);
    for (struct soap_dom_element *e = mapping_ops.gdom_next(first); e; e = mapping_ops.gdom_next(e)) {
        if (!attribute_value(e, "id")) {
            fail(sco, SOAPError, SOAP_PARSE_ERROR, 1142, local_name(e->name), local_name(first->name));
            return -1;
        }
    }
    return 0;
}

// Reads every body element as DOM; the engine's DOM then stands on the
// body.  0 or -1, with the error recorded when it is the request's fault.
int read_body_dom(SCO *sco, struct soap *soap)
{
    // The engine stands just behind the start tag of the first element.
    std::vector<xml_leading_blank> runs;
    {
        UnreadInput in(sco);
        if (!in.ok())
            return -1;
        runs = xml_leading_blanks(in.text(), in.length(), 1);
    }
    soap->mode |= SOAP_DOM_TREE;
    while (soap_in_xsd__anyType(soap, nullptr, nullptr, nullptr)) {
    }
    int rc = -1;
    if (soap->error == SOAP_NO_TAG) {
        sco->body_doc = soap->dom;
        soap->error = SOAP_OK;
        // xsd:string is whiteSpace="preserve": the blanks that open a text
        // belong to it.
        struct soap_dom_element *body = body_of(soap->dom);
        rc = mapping_ops.gdom_restore_leading_blanks(mapping_ops.gdom_first(body), body, runs);
    }
    if (rc != 0 || one_operation(sco, body_of(soap->dom)) != 0)
        return -1;
    return close_message(soap);
}

/* ---------------------------------------------------------------------
 * The service look-up
 * ------------------------------------------------------------------- */

const char *attribute_value(const struct soap_dom_element *e, const char *local)
{
    for (const struct soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        if (a->name && strcmp(local_name(a->name), local) == 0)
            return a->text;
    return nullptr;
}

// The encodingStyle the message declares on the envelope, the body or the
// body's first element, the outermost first; NULL when none does.
const char *declared_encoding(const struct soap_dom_element *body)
{
    const struct soap_dom_element *first = body ? body->elts : nullptr;
    while (first && !first->name)
        first = first->next;
    const struct soap_dom_element *places[] = {body ? body->prnt : nullptr, body, first};
    for (const struct soap_dom_element *e : places)
        if (const char *v = attribute_value(e, "encodingStyle"))
            return v;
    return nullptr;
}

bool soap_encoded(const struct soap *soap, const struct soap_dom_element *body)
{
    const char *style = declared_encoding(body);
    if (!style)
        return false;
    return strcmp(style, soap->version == 2 ? SOAP12_ENCODING : SOAP11_ENCODING) == 0;
}

/* ---------------------------------------------------------------------
 * The security policy
 * ------------------------------------------------------------------- */

// The credentials of one request and the first refusal of the step.
struct PolicyStep {
    drosk_credential *wss = nullptr;
    int wss_count = 0;
    drosk_credential *http = nullptr;
    int flags = 0;
    int refusal = 0; /* catalog number of the first failure */
    ~PolicyStep()
    {
        headers_ops.drosk_free_credentials(wss, wss_count);
        headers_ops.drosk_free_credentials(http, http ? 1 : 0);
    }
};

bool has_http_user(const struct soap *soap)
{
    return soap->userid && *soap->userid;
}

void gather_and_check(SCO_Holder *holder, PolicyStep *p)
{
    int r = headers_ops.drosk_get_wss_credentials(holder, &p->wss, &p->wss_count, &p->flags);
    if (r == -1 || r == -2) {
        p->refusal = 1202;
        return;
    }
    if (r == -3) {
        p->refusal = 1201;
        return;
    }
    int violation = headers_ops.drosk_check_security_policy(holder, p->flags);
    if (violation != 0) {
        p->refusal = violation > 0 ? violation : 1215;
        return;
    }
    drosk_trace_catalog(200, 1609);
}

void authenticate(SCO_Holder *holder, const struct soap *soap, PolicyStep *p)
{
    if (p->wss_count > 0 && headers_ops.drosk_authenticate(holder, p->wss, p->wss_count) != 0) {
        p->refusal = 1019;
        return;
    }
    // An accepted password, as text or as a digest, named the caller.
    if (p->flags & (FOUND_TEXT | FOUND_DIGEST))
        return;
    // A token or an assertion identifies a caller who sent no HTTP user.
    const bool token_caller = !has_http_user(soap) && (p->flags & (FOUND_X509 | FOUND_SAML));
    if (headers_ops.drosk_get_http_credentials(holder, &p->http) != 0) {
        if (!token_caller)
            p->refusal = 1018;
        return;
    }
    if (headers_ops.drosk_authenticate(holder, p->http, 1) != 0 && !token_caller) {
        p->refusal = 1019;
        return;
    }
    drosk_trace_catalog(200, 1610);
}

// A verified X.509 token or a covered SAML assertion names the caller
// when no password did: its identity becomes a platform user, whose rights
// the service is called with.  A caller that cannot be mapped is refused,
// never let in unmapped.
void map_token_identity(SCO *sco, const struct soap *soap, PolicyStep *p, uint32_t level)
{
    if (has_http_user(soap) || (p->flags & (FOUND_TEXT | FOUND_DIGEST)) || !(p->flags & (FOUND_X509 | FOUND_SAML)))
        return;
    const bool saml = (p->flags & FOUND_SAML) != 0;
    if (!(level & 0xE)) {
        // The domain maps no token to a user, yet the platform calls
        // services only as a user it authenticated: nobody to call as.
        if (srv_security_level == 2)
            p->refusal = saml ? 1216 : 1211;
        return;
    }
    const drosk_credential *c = nullptr;
    for (int i = 0; i < p->wss_count && !c; i++)
        if (p->wss[i].kind == CRED_X509 || p->wss[i].kind == CRED_SAML)
            c = &p->wss[i];
    if (!c || headers_ops.drosk_map_token_user(sco, c, saml) != 0) {
        p->refusal = saml ? 1216 : 1211;
        return;
    }
    const long rights = user_rights(sco->user_name);
    if (rights == -1) {
        vnx_catlog(VNX_SET_DROSK, 1212, sco->user_name);
        sco->user_name[0] = '\0';
        p->refusal = saml ? 1216 : 1212;
        return;
    }
    sco->rights = (int32_t)rights;
    sco->user_identified = 1;
}

void unauthorized(SCO *sco, int catalog)
{
    SCO_set_unauthorized(sco, catalog);
    sco->event = EV_Fail;
}

} // namespace

void SCO_set_unauthorized(SCO *sco, int catalog)
{
    record(sco, InnerError, SECURITY_ERROR, catalog, "");
    if (struct soap *soap = sco->soap) {
        soap->error = HTTP_UNAUTHORIZED;
        soap->authrealm = AUTH_REALM;
    }
    sco->body_doc = nullptr;
}

namespace {

int policy_check(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction == SCO_DIR_OUTBOUND || !rest_auth_required(holder)) {
        drosk_trace_catalog(200, 1608);
        sco->event = EV_OK;
        return 0;
    }
    struct soap *soap = sco->soap;
    const uint32_t level = security_level();
    {
        PolicyStep p;
        gather_and_check(holder, &p);
        if (!p.refusal)
            authenticate(holder, soap, &p);
        if (!p.refusal)
            map_token_identity(sco, soap, &p, level);
        if (p.refusal)
            unauthorized(sco, p.refusal);
        else
            sco->event = EV_OK;
    }
    headers_ops.wsse_delete_security(soap);
    return 0;
}

/* ---------------------------------------------------------------------
 * Reliable messaging around the body and the reply
 * ------------------------------------------------------------------- */

// The reply carries a wsu:Timestamp of 60 seconds when a binding of its
// operation's policy asks for one.
void reply_timestamp(SCO *sco)
{
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!cfg || !sco->service_def || sco->error)
        return;
    for (int kind : {7, 8, 52}) {
        const auto *b = static_cast<const cfg_pol_binding *>(cfg_get_policy(cfg, sco->service_def, kind));
        if (b && b->timestamp) {
            if (headers_ops.wsse_add_reply_timestamp(sco->soap, 60) != 0)
                fail(sco, FatalError, SCO_ERR_NO_MEMORY, 1007);
            return;
        }
    }
}

void rm_after_body(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction == SCO_DIR_OUTBOUND)
        return;
    sco->rm_word = 0;
    headers_ops.WSRM_afterparsebody(holder);
}

void rm_reply_got(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction == SCO_DIR_OUTBOUND)
        return;
    if (sco->rest) {
        sco->event = EV_RestCall;
        return;
    }
    if (!sco->service_def) {
        SCO_set_error(sco, InnerError, CONFIG_ERROR, "Service definition not available", nullptr);
        sco->event = EV_Fail;
        return;
    }
    sco->event = sco->service_def->pattern == 2 ? EV_OneWay : EV_ReqRep;
    headers_ops.WSRM_replygot(holder);
}

void rm_pack_header(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction == SCO_DIR_OUTBOUND) {
        // A request whose headers cannot be written is still sent: the
        // failure is in the log.
        if (isWSARequest(sco))
            headers_ops.wsa_add_request_headers(holder);
        return;
    }
    headers_ops.WSRM_packheader(holder);
    reply_timestamp(sco);
}

/* ---------------------------------------------------------------------
 * The platform call
 * ------------------------------------------------------------------- */

// The SOAP context stops building DOM output: a one-way call answers with
// an empty reply.
void leave_dom_output(struct soap *soap)
{
    if (!soap)
        return;
    soap->mode &= ~SOAP_XML_DOM;
    soap->omode &= ~SOAP_XML_DOM;
    soap->header = nullptr;
    soap->dom = nullptr;
}

// The whole work of a sub-state that only passes the message on.
int set_event(SCO_Holder *holder, const char *name, int event)
{
    DroskFnTrace fn_trace(name);
    if (SCO *sco = holder_get_sco(holder))
        sco->event = event;
    return 0;
}

} // namespace

/* ---------------------------------------------------------------------
 * ParseSOAPHeader and its sub-states
 * ------------------------------------------------------------------- */

int in_ParseSOAPHeader(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_ParseSOAPHeader");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (outbound_rest(sco)) {
        sco->event = EV_OK;
        return 0;
    }
    struct soap *soap = sco->soap;
    if (!soap) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1003);
        return 0;
    }
    if (sco->resume == -1) {
        if (guard_message(holder, sco) != 0)
            return 0;
        // The engine also takes XML that is no envelope (version 0): not
        // a SOAP message, whatever its body would say.
        if (soap_envelope_begin_in(soap) != SOAP_OK || soap->version == 0) {
            if (soap->version == 0)
                soap->version = 1; // the fault goes out as SOAP 1.1
            fail(sco, SOAPError, SOAP_PARSE_ERROR, 1003);
            return 0;
        }
        soap->part = SOAP_IN_HEADER;
    }
    int r = in_SubDiagram(holder, ST_ParseHeaderRoot, ST_ParseSOAPHeader);
    if (parked(r))
        return 0;
    soap->part = SOAP_END_HEADER;
    subchart_failed(sco, r, 1014);
    return 0;
}

int ParseHeaderRoot_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("ParseHeaderRoot_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    struct soap *soap = sco->soap;
    drosk_trace_catalog(100, 1612, holder_index(holder));
    if (soap_element_begin_in(soap, "SOAP-ENV:Header", 0, nullptr) != SOAP_OK) {
        if (soap->error == SOAP_TAG_MISMATCH) {
            soap->error = SOAP_OK;
            sco->event = EV_None;
            return 0;
        }
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1014);
        return 0;
    }
    if (!soap->body) {
        sco->event = EV_None;
        return 0;
    }
    // Each message gets a header record of its own: an outbound SCO still
    // holds the one of the request it sent.
    SOAP_ENV__Header *h = soap_new_SOAP_ENV__Header(soap);
    if (!h) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1015);
        return 0;
    }
    soap_default_SOAP_ENV__Header(soap, h);
    soap->header = h;
    sco->event = EV_OK;
    return 0;
}

int ParseHeaderElement_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("ParseHeaderElement_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    struct soap *soap = sco->soap;
    SOAP_ENV__Header *h = soap->header;
    const char *reason = "not welformed";
    bool duplicate = false;
    while (soap_peek_element(soap) == SOAP_OK) {
        const char *matched = nullptr;
        const KnownBlock *b = match_block(soap, &matched);
        if (!b) {
            int outcome = unknown_block(sco, soap, h);
            if (outcome == BLOCK_FAILED)
                return 0;
            if (outcome == BLOCK_ENDS_LOOP)
                break;
            continue;
        }
        if (b->present && b->present(h)) {
            reason = b->duplicate;
            duplicate = true;
        }
        if (!b->read(soap, matched, h))
            break;
    }
    const int e = soap->error;
    soap->mustUnderstand = 0; // set by the last element peeked at, never the reply's
    if (e == SOAP_NO_TAG) {
        soap->error = SOAP_OK;
        if (soap_element_end_in(soap, "SOAP-ENV:Header") != SOAP_OK) {
            reason = "";
            duplicate = true;
        }
    } else {
        // A block that could not be read leaves the parser somewhere inside
        // the header: nothing after it can be trusted.
        if (e == SOAP_SYNTAX_ERROR || e == SOAP_NAMESPACE)
            reason = "the namespace used is invalid";
        duplicate = true;
    }
    if (duplicate) {
        soap->error = SOAP_OK;
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1017, reason);
        return 0;
    }
    sco->event = EV_None;
    return 0;
}

int WSSEElementCheck_do(SCO_Holder *h) { return set_event(h, "WSSEElementCheck_do", EV_Default); }

int CheckHeaderSign_do(SCO_Holder *h) { return set_event(h, "CheckHeaderSign_do", EV_Default); }

int DecryptHeader_do(SCO_Holder *h) { return set_event(h, "DecryptHeader_do", EV_Default); }

int CheckTimeStamp_do(SCO_Holder *h) { return set_event(h, "CheckTimeStamp_do", EV_Default); }

int Auth_do(SCO_Holder *h) { return set_event(h, "Auth_do", EV_OK); }

/* ---------------------------------------------------------------------
 * ParseSOAPBody and its sub-states
 * ------------------------------------------------------------------- */

int in_ParseSOAPBody(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_ParseSOAPBody");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (outbound_rest(sco)) {
        sco->event = EV_OK;
        return 0;
    }
    struct soap *soap = sco->soap;
    if (!soap) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1021);
        return 0;
    }
    if (sco->resume == -1)
        soap->part = SOAP_IN_BODY;
    int r = in_SubDiagram(holder, ST_ParseBodyRoot, ST_ParseSOAPBody);
    if (parked(r))
        return 0;
    soap->part = SOAP_END_BODY;
    subchart_failed(sco, r, 1022);
    if (sco->event == EV_InfraMsg)
        sco->event = EV_Seq;
    // The fault of a refused request is built afresh: the request's own
    // body must not become its reply.
    if (sco->event == EV_Fail || sco->event == EV_OBFail)
        sco->body_doc = nullptr;
    return 0;
}

int ParseBodyRoot_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("ParseBodyRoot_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (soap_body_begin_in(sco->soap) != SOAP_OK) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1021);
        return 0;
    }
    sco->event = EV_OK;
    return 0;
}

int ParseBodyElement_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("ParseBodyElement_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    struct soap *soap = sco->soap;
    if (soap_peek_element(soap) != SOAP_OK) {
        if (soap->error == SOAP_NO_TAG && (soap->error = SOAP_OK, close_message(soap) == 0))
            sco->event = EV_OK;
        else
            fail(sco, SOAPError, SOAP_PARSE_ERROR, 1022);
        release_input(sco);
        return 0;
    }
    // The engine's tag is overwritten by the reads below.
    char name[SOAP_TAGLEN];
    text_copy(name, sizeof name, local_name(soap->tag));
    bool response = true;
    if (sco->direction == SCO_DIR_INBOUND) {
        response = false;
        if (select_operation(holder, sco, name, &response) != 0) {
            release_input(sco);
            return 0;
        }
    }
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    const char *definition = cfg ? cfg_current_definition_name(cfg) : nullptr;
    drosk_trace_catalog(100, 1606, holder_index(holder), or_text(definition, "unknown"),
                        or_text(sco->service_name, "NULL_SVCNAME"),
                        sco->direction == SCO_DIR_INBOUND ? "inbound" : "outbound",
                        response ? "response" : "request");
    drosk_setup_soap_namespace(soap, nullptr, nullptr);
    if (read_body_dom(sco, soap) == 0)
        sco->event = EV_OK;
    else if (!sco->error)
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1022);
    else
        sco->event = EV_Fail;
    release_input(sco);
    return 0;
}

int WSSEPolicyCheck_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("WSSEPolicyCheck_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->state != ST_WSSEPolicyCheck1)
        return 0; // on the reply side the chart takes the default road
    return policy_check(holder, sco);
}

int WSRMHandle_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("WSRMHandle_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    const bool inbound = sco->direction != SCO_DIR_OUTBOUND;
    switch (sco->state) {
    case ST_WSRMHandle1:
        rm_after_body(holder, sco);
        break;
    case ST_WSRMHdl2:
        rm_reply_got(holder, sco);
        break;
    case ST_WSRMHdl6:
        if (inbound)
            headers_ops.WSRM_vnxfailure(holder);
        break;
    case ST_WSRMHandle3:
        rm_pack_header(holder, sco);
        break;
    case ST_WSRMHandle4:
        if (inbound)
            headers_ops.WSRM_sendok(holder);
        break;
    case ST_WSRMHandle5:
        if (inbound)
            headers_ops.WSRM_sendfail(holder);
        break;
    default:
        break;
    }
    return 0;
}

int CreateAck_do(SCO_Holder *h) { return set_event(h, "CreateAck_do", EV_Default); }

int CheckBodySign_do(SCO_Holder *h) { return set_event(h, "CheckBodySign_do", EV_Default); }

int DecryptBody_do(SCO_Holder *h) { return set_event(h, "DecryptBody_do", EV_Default); }

int FindService_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("FindService_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (!sco->service_name) {
        fail(sco, InnerError, CONFIG_ERROR, 1004, "service");
        return 0;
    }
    struct soap *soap = sco->soap;
    // The engine's DOM may have been left on a child of the body.
    struct soap_dom_element *body = sco->body_doc;
    if (body && strcmp(local_name(body->name), "Body") != 0 && body->prnt)
        sco->body_doc = body = body->prnt;
    int mr = mapping_ops.gdomt_mradt_resolve(body);
    // What stays unresolved would be mapped as empty values.
    if (mr == MRADT_CYCLE) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1091);
        return 0;
    }
    if (mr == MRADT_TOO_LARGE) {
        fail(sco, SOAPError, SOAP_PARSE_ERROR, 1092, (int)MRADT_MAX_COPIED);
        return 0;
    }
    if (mr == MRADT_NO_MEMORY) {
        fail(sco, InnerError, CONFIG_ERROR, 1093);
        return 0;
    }
    if (sco->direction == SCO_DIR_INBOUND)
        sco->encoded_flag = sco->rpc_flag = soap_encoded(soap, body) ? 1 : 0;
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    const char *definition = cfg ? cfg_current_definition_name(cfg) : nullptr;
    drosk_trace_catalog(200, 1607, or_text(definition, "unknown"), sco->service_name,
                        sco->direction == SCO_DIR_INBOUND ? "inbound" : "outbound",
                        sco->direction == SCO_DIR_INBOUND ? "request" : "response",
                        sco->rpc_flag ? "RPC" : "DOC", sco->encoded_flag ? "ENCODED" : "LITERAL");
    for (struct soap_attribute *a = soap->attributes; a; a = a->next)
        a->visible = 0;
    sco->event = EV_OK;
    return 0;
}

/* ---------------------------------------------------------------------
 * CallVnxService and its sub-states
 * ------------------------------------------------------------------- */

int in_CallVnxSvc(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_CallVnxSvc");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    int r = in_SubDiagram(holder, ST_SendInput, ST_CallVnxService);
    drosk_trace(200, "in_CallVnxSvc after subdiagram");
    if (parked(r)) {
        if (sco->soap)
            sco->soap->dom = nullptr;
        return 0;
    }
    switch (sco->event) {
    case EV_Default:
    case EV_Fail:
        sco->event = sco->rest ? EV_RestRtrn : EV_Fail;
        return 0;
    case EV_RestCall:
        sco->event = EV_RestRtrn;
        break;
    case EV_OneWay:
        leave_dom_output(sco->soap);
        sco->event = EV_NoRtrn;
        return 0;
    case EV_ReqRep:
        sco->event = EV_Rtrn;
        break;
    default:
        return 0;
    }
    if (!sco->cookie)
        headers_ops.ctCreateCookie(nullptr, sco);
    return 0;
}

int SendInput_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("SendInput_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    // From here the platform thread owns the call; it takes the holder's
    // lock before it touches the SCO, which this worker holds until the
    // chart has parked it.
    if (pcall_submit(holder) != 0) {
        fail(sco, InnerError, RING_ERROR, 1032);
        return 0;
    }
    sco->event = EV_HIBERNATE;
    return 0;
}

int WaitReply_do(SCO_Holder *h) { return set_event(h, "WaitReply_do", EV_OK); }

int GotReply_do(SCO_Holder *h) { return set_event(h, "GotReply_do", EV_OK); }

int VnxFailure_do(SCO_Holder *h) { return set_event(h, "VnxFailure_do", EV_Fail); }
