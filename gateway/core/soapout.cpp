/*
 * soapout.cpp - the SOAP end of a reply: the body and the envelope built as
 * a DOM and serialised into the HTTP output, and the SOAP fault of a failed
 * request (PackSOAPBody, PackSOAPHeader and SOAPFault of the chart).
 *
 * The envelope is assembled in the engine's DOM mode: the engine builds
 * the Body and the Envelope with its header serializers as DOM nodes, the
 * body that the data mapping (or a fault) produced is linked in, and the
 * whole tree is then written as text through the SCO's send callback.
 * That callback drops everything while the engine's mode has the DOM bit,
 * so the bit must be off on both the current and the output mode before
 * the envelope is written out.
 *
 * The Envelope declares the rows of the engine's namespace table that the
 * reply uses, QName values included (xsi:type, fault codes name prefixes
 * that no element of the tree declares).  A fault reply that cannot be built either goes to Error (no
 * reply) instead of back to SOAPFault, which would build it again for
 * ever.
 *
 * The reply data of the platform is released once the body is built
 * (unless the instance keeps it for its custom status and headers); the
 * release clears its pointer, so a body built a second time (a fault after
 * a failed pack) cannot free it again.
 *
 * Runs on the worker that holds the SCO.
 */
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "reply.h"
#include "sco.h"
#include "tembra.h"
#include "vnxbridge.h"
#include "vnxserver.h"

namespace {

enum { SOAP_BUILD_ERROR = 140, NO_ENVELOPE_DOM = 3001, FAULT_TEXT_MAX = 4096 };

bool outbound_rest(const SCO *sco)
{
    return sco->direction == SCO_DIR_OUTBOUND && sco->rest;
}

// The caller of an outbound call is inside a transaction.
bool in_transaction(const SCO *sco)
{
    for (unsigned char b : sco->xid[0])
        if (b)
            return true;
    return false;
}

bool one_way(const SCO *sco)
{
    return sco->service_def && sco->service_def->pattern == 2;
}

bool instance_flag(uint32_t flag)
{
    return srv_instance && (srv_instance->flags & flag);
}

// Records error KIND/CODE with the text of CATALOG and sets Fail.
void build_failed(SCO *sco, int kind, int code, int catalog)
{
    char text[256];
    if (vnx_catalog_text_buf(VNX_SET_DROSK, catalog, text, sizeof text) != 0)
        snprintf(text, sizeof text, "SOAP message build failed (%d)", catalog);
    SCO_set_error(sco, kind, code, text, nullptr);
    sco->event = EV_Fail;
}

// A reply that is already the fault of a failed request and still cannot
// be built gets none: going back to SOAPFault would build the same reply
// again, for ever.  OBFail leads to Error, which ends the request.
void no_second_fault(SCO *sco, bool fault_reply)
{
    if (fault_reply && sco->event == EV_Fail)
        sco->event = EV_OBFail;
}

void dom_mode(struct soap *soap, bool on)
{
    if (on) {
        soap->mode |= SOAP_XML_DOM;
    } else {
        soap->mode &= ~SOAP_XML_DOM;
        soap->omode &= ~SOAP_XML_DOM;
    }
}

// The children of BODY become the chain DOC followed by what BODY held.
void link_first(struct soap_dom_element *body, struct soap_dom_element *doc)
{
    struct soap_dom_element *last = doc;
    for (struct soap_dom_element *e = doc; e; e = e->next) {
        e->prnt = body;
        last = e;
    }
    last->next = body->elts;
    body->elts = doc;
}

// Links BODY right after the first child of ENVELOPE (the Header), or as
// its first child.
void link_body(struct soap_dom_element *envelope, struct soap_dom_element *body)
{
    body->prnt = envelope;
    struct soap_dom_element *header = envelope->elts;
    if (!header) {
        body->next = nullptr;
        envelope->elts = body;
        return;
    }
    body->next = header->next;
    header->next = body;
}

const char *local_name(const char *name)
{
    const char *c = name ? strchr(name, ':') : nullptr;
    return c ? c + 1 : name ? name : "";
}

bool foreign_doc(const struct soap *soap, const struct soap_dom_element *doc)
{
    return doc && doc->soap != soap && !(doc->elts && doc->elts->soap == soap);
}

// The reply-buffer report to the platform's monitor, then the release of
// the reply data unless the instance keeps it.
void finish_reply_data(SCO_Holder *holder, SCO *sco)
{
    if (sco->direction != SCO_DIR_INBOUND)
        return;
    if (sco->reply_data)
        monitor_reply_buffer(holder, sco->reply_data, sco->reply_len);
    if (!instance_flag(CFG_IF_HTTP_HEADERS))
        drosk_release_vnx_output(sco);
}

// What the request's parse left in the engine that would mark the reply:
// a request that was no envelope leaves no SOAP version (its fault is a
// SOAP 1.1 one), and a header block's mustUnderstand would go onto the
// next element written.
void reply_state(struct soap *soap)
{
    if (soap->version != 1 && soap->version != 2)
        soap->version = 1;
    soap->mustUnderstand = 0;
    soap->null = 0;
    soap->position = 0;
}

int build_body(SCO *sco, struct soap *soap)
{
    reply_state(soap);
    dom_mode(soap, true);
    soap->ns = 1;
    soap->dom = nullptr;
    if (!sco->encoded_flag)
        soap->encodingStyle = nullptr;
    struct soap_dom_element *doc = sco->body_doc;
    const bool write = foreign_doc(soap, doc);
    if (soap_body_begin_out(soap) || (write && soap_out_xsd__anyType(soap, nullptr, -1, doc, nullptr)) ||
        soap_body_end_out(soap))
        return -1;
    struct soap_dom_element *body = soap->dom;
    if (!body)
        return -1;
    if (doc && !write)
        link_first(body, doc);
    return 0;
}

/* ---------------------------------------------------------------------
 * The envelope
 * ------------------------------------------------------------------- */

int add_urcode_header(SCO *sco, struct soap *soap)
{
    if (!drosk_soap_header(soap))
        return -1;
    enum { URCODE_TEXT = 21 };
    auto *text = static_cast<char *>(soap_malloc(soap, URCODE_TEXT));
    if (!text)
        return -1;
    snprintf(text, URCODE_TEXT, "%ld", (long)sco->user_rc);
    soap->header->tx__tpurcode = text;
    return 0;
}

// The length of the prefix of a QName-like TEXT ("xsd:string",
// "SOAP-ENV:Client"); 0 when TEXT is no such name (plain text, a URI).
size_t qname_prefix(const char *text)
{
    if (!text)
        return 0;
    const char *colon = strchr(text, ':');
    if (!colon || colon == text || colon[1] == '\0' || colon[1] == '/')
        return 0;
    for (const char *p = text; *p; p++) {
        const char c = *p;
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '_' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == ','))
            return 0;
    }
    return (size_t)(colon - text);
}

// The rows of the engine's namespace table that a reply names.
class UsedRows {
public:
    explicit UsedRows(const struct Namespace *table) : table_(table)
    {
        for (const struct Namespace *ns = table; ns && ns->id; ns++)
            rows_++;
        flags_ = rows_ <= INLINE_ROWS ? inline_ : (heap_ = new unsigned char[rows_]);
        memset(flags_, 0, rows_);
    }
    ~UsedRows() { delete[] heap_; }
    UsedRows(const UsedRows &) = delete;
    UsedRows &operator=(const UsedRows &) = delete;

    void mark(const char *text)
    {
        const size_t n = qname_prefix(text);
        if (n == 0)
            return;
        for (size_t i = 0; i < rows_; i++)
            if (table_[i].id[0] == text[0] && strncmp(table_[i].id, text, n) == 0 && table_[i].id[n] == '\0')
                flags_[i] = 1;
    }
    bool used(size_t row) const { return row < rows_ && flags_[row]; }

private:
    enum { INLINE_ROWS = 64 };
    const struct Namespace *table_;
    size_t rows_ = 0;
    unsigned char inline_[INLINE_ROWS];
    unsigned char *heap_ = nullptr;
    unsigned char *flags_ = nullptr;
};

// Every prefix the tree below ELT names: in element and attribute names,
// and in QName values (xsi:type, array types, fault codes), which no
// element declares for itself.
void collect_prefixes(const struct soap_dom_element *elt, UsedRows *used)
{
    for (; elt; elt = elt->next) {
        used->mark(elt->name);
        used->mark(elt->text);
        for (const struct soap_dom_attribute *a = elt->atts; a; a = a->next) {
            if (a->name && strncmp(a->name, "xmlns", 5) == 0)
                continue;
            used->mark(a->name);
            used->mark(a->text);
        }
        collect_prefixes(elt->elts, used);
    }
}

// The attributes of ELT from FIRST on change places with those before
// FIRST: [a..., b...] becomes [b..., a...].
void swap_attribute_runs(struct soap_dom_element *elt, struct soap_dom_attribute *first)
{
    struct soap_dom_attribute *head = elt->atts;
    if (!first || head == first)
        return;
    struct soap_dom_attribute *before = head;
    while (before->next != first)
        before = before->next;
    struct soap_dom_attribute *tail = first;
    while (tail->next)
        tail = tail->next;
    before->next = nullptr;
    tail->next = head;
    elt->atts = first;
}

// The Envelope declares the rows of the engine's namespace table that the
// reply uses, so a literal reply is not padded with a dozen unused
// declarations.  The xml prefix is bound by definition and some parsers
// refuse to see it declared again.  The declarations are made the way the
// engine makes those of a table it writes out, and take the place the
// engine gives them, as if they had come before every other attribute.
int declare_used_rows(struct soap *soap, struct soap_dom_element *envelope)
{
    const struct Namespace *table = soap->local_namespaces;
    if (!table)
        return 0;
    UsedRows used(table);
    collect_prefixes(envelope, &used); // the root: it has no siblings
    struct soap_dom_attribute *const old_head = envelope->atts;
    size_t old_count = 0;
    for (const struct soap_dom_attribute *a = old_head; a; a = a->next)
        old_count++;
    soap->dom = envelope;
    char name[sizeof soap->tmpbuf] = "xmlns:";
    for (size_t i = 0; table[i].id; i++) {
        if (!used.used(i))
            continue;
        const char *id = table[i].id;
        const char *uri = table[i].out ? table[i].out : table[i].ns;
        if (!*id || !uri || !*uri || strcmp(id, "xml") == 0)
            continue;
        const size_t n = strlen(id);
        if (n + 7 > sizeof name)
            return -1;
        memcpy(name + 6, id, n + 1);
        if (soap_attribute(soap, name, uri))
            return -1;
    }
    if (old_count == 0)
        return 0;
    // The engine puts a new attribute in front of those there are, or
    // behind them: the second run starts at the old head, or after the
    // old ones.
    struct soap_dom_attribute *second = old_head;
    if (envelope->atts == old_head) {
        second = old_head;
        for (size_t k = 0; k < old_count && second; k++)
            second = second->next;
    }
    swap_attribute_runs(envelope, second);
    return 0;
}

// Builds the envelope around the body PackSOAPBody left in the engine and
// writes it into the HTTP output (unless a multipart writer does).
// 0; -1 with the error recorded.
int build_envelope(SCO *sco, struct soap *soap)
{
    struct soap_dom_element *body = soap->dom;
    soap->dom = nullptr;
    reply_state(soap);
    // The engine would declare its whole namespace table on the Envelope;
    // the rows the reply uses are declared once the tree is whole.
    soap->ns = 1;
    dom_mode(soap, true);
    if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_envelope_end_out(soap)) {
        dom_mode(soap, false);
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1011);
        return -1;
    }
    struct soap_dom_element *envelope = soap->dom;
    if (!envelope) {
        dom_mode(soap, false);
        build_failed(sco, FatalError, NO_ENVELOPE_DOM, 1011);
        return -1;
    }
    if (body)
        link_body(envelope, body);
    const int declared = declare_used_rows(soap, envelope);
    soap->dom = envelope;
    dom_mode(soap, false);
    if (declared != 0) {
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1011);
        return -1;
    }
    // The records of a DIME request are not the reply's: the engine would
    // take them for records sent before the envelope.
    soap->dime.list = soap->dime.first = soap->dime.last = nullptr;
    if (drosk_need_mime(soap))
        return 0; // PackHTTP writes the parts around the envelope
    soap->omode |= SOAP_C_UTFSTRING;
    if (soap_begin_send(soap) || soap_out_xsd__anyType(soap, nullptr, -1, envelope, nullptr) ||
        soap_end_send(soap)) {
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1011);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * The fault
 * ------------------------------------------------------------------- */

bool engine_has_fault(const struct soap *soap)
{
    const struct SOAP_ENV__Fault *f = soap->fault;
    if (!f)
        return false;
    if (f->faultcode || f->faultstring)
        return true;
    return (f->SOAP_ENV__Code && f->SOAP_ENV__Code->SOAP_ENV__Value) ||
           (f->SOAP_ENV__Reason && f->SOAP_ENV__Reason->SOAP_ENV__Text);
}

const char *catalog_fault_text(struct soap *soap, int number, const char *a = nullptr, const char *b = nullptr)
{
    char text[FAULT_TEXT_MAX];
    if (a)
        vnx_cattext(text, sizeof text, VNX_SET_DROSK, number, a, b ? b : "");
    else
        vnx_cattext(text, sizeof text, VNX_SET_DROSK, number);
    return soap_strdup(soap, text);
}

void raise_engine_fault(SCO *sco, struct soap *soap)
{
    const SCO_error *e = sco->error;
    if (!e) {
        soap_sender_fault(soap, catalog_fault_text(soap, 1020), nullptr);
        return;
    }
    if (e->code == VNX_TPESVCFAIL) {
        soap_receiver_fault(soap, catalog_fault_text(soap, 1059), nullptr);
        return;
    }
    const char *svc = sco->service_name ? sco->service_name : "";
    soap_receiver_fault(soap, catalog_fault_text(soap, 1033, svc, e->message ? e->message : ""),
                        SCO_detail_as_xml(soap, e->detail));
}

// The engine writes no DOM node for the detail's XML text: it joins the
// detail element of FAULT as a node that is written as it stands.
int attach_detail(struct soap *soap, struct soap_dom_element *fault)
{
    const struct SOAP_ENV__Fault *f = soap->fault;
    const struct SOAP_ENV__Detail *d = f ? (soap->version == 2 ? f->SOAP_ENV__Detail : f->detail) : nullptr;
    if (!d || !d->__any || !*d->__any)
        return 0;
    for (struct soap_dom_element *e = fault->elts; e; e = e->next) {
        if (!e->name || strcasecmp(local_name(e->name), "detail") != 0)
            continue;
        struct soap_dom_element *node = soap_elt_new(soap, nullptr, nullptr);
        if (!node)
            return -1;
        node->code = d->__any;
        node->prnt = e;
        struct soap_dom_element **link = &e->elts;
        while (*link)
            link = &(*link)->next;
        *link = node;
        return 0;
    }
    return 0;
}

// The engine's fault as a DOM, which becomes the reply body.
int fault_as_dom(SCO *sco, struct soap *soap)
{
    soap->error = SOAP_OK;
    reply_state(soap);
    for (struct soap_attribute *a = soap->attributes; a; a = a->next)
        a->visible = 0;
    soap->ns = 1;
    soap_serializefault(soap);
    dom_mode(soap, true);
    soap->encodingStyle = nullptr;
    sco->encoded_flag = 0;
    sco->rpc_flag = 0;
    soap->dom = nullptr;
    int rc = soap_putfault(soap);
    dom_mode(soap, false);
    sco->body_doc = rc == SOAP_OK ? soap->dom : nullptr;
    soap->dom = nullptr;
    if (rc != SOAP_OK || !sco->body_doc)
        return -1;
    return attach_detail(soap, sco->body_doc);
}

struct soap_dom_element *child_named(const struct soap_dom_element *e, const char *local)
{
    for (struct soap_dom_element *c = e ? e->elts : nullptr; c; c = c->next)
        if (c->name && strcmp(local_name(c->name), local) == 0)
            return c;
    return nullptr;
}

// Whether the reply body DOC is a SOAP 1.2 fault whose code is Sender.
bool sender_fault(const struct soap_dom_element *doc)
{
    if (!doc || !doc->name || strcmp(local_name(doc->name), "Fault") != 0)
        return false;
    const struct soap_dom_element *value = child_named(child_named(doc, "Code"), "Value");
    return value && value->text && strcmp(local_name(value->text), "Sender") == 0;
}

void pack_header(SCO_Holder *holder, SCO *sco)
{
    struct soap *soap = sco->soap;
    if (!soap) {
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1011);
        return;
    }
    int r = in_SubDiagram(holder, ST_WSRMHandle3, ST_PackSOAPHeader);
    if (r == FSM_SLEEP || r == FSM_HIBERNATE)
        return;
    if (r < 0 && sco->event != EV_Fail && sco->event != EV_OBFail)
        sco->event = EV_Fail;
    if (sco->direction == SCO_DIR_OUTBOUND && sco->event != EV_Fail && sco->event != EV_OBFail) {
        // A caller inside a transaction would need its coordination
        // context on the request: it is not built, and the call must not
        // go out without it.
        if (in_transaction(sco)) {
            build_failed(sco, InnerError, 1011, 1420);
            return;
        }
    }
    if (instance_flag(CFG_IF_URCODE_HEADER) && add_urcode_header(sco, soap) != 0) {
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1011);
        return;
    }
    if (sco->event != EV_Default && sco->event != EV_OK)
        return;
    sco->event = EV_OK;
    // The status a fault keeps in the engine's error (401 from the
    // security policy) must outlive the engine's output calls.
    const int kept_error = soap->error;
    soap->error = SOAP_OK;
    if (build_envelope(sco, soap) != 0)
        return;
    soap->error = kept_error;
    // A SOAP 1.2 fault of the sender is a bad request (the SOAP 1.2 HTTP
    // binding), unless the fault keeps a status of its own.
    if (!(kept_error >= 201 && kept_error <= 599) && soap->version == 2 && sender_fault(sco->body_doc))
        soap->error = 400;
}

// Without a signing step, the tokens and the signature an outbound
// operation's security policy asks for cannot be put on the request: such
// a call is refused rather than sent without them.
bool outbound_security_asked(SCO *sco)
{
    auto *cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    const cfg_operation *op = sco->service_def;
    if (sco->direction != SCO_DIR_OUTBOUND || !cfg || !op || !op->policy_ref)
        return false;
    for (int kind : {3, 4, 11})
        if (cfg_get_policy(cfg, op->policy_ref, kind))
            return true;
    return false;
}

} // namespace

/* ---------------------------------------------------------------------
 * PackSOAPBody
 * ------------------------------------------------------------------- */

outbound_sign_fn drosk_outbound_sign = nullptr;

int in_PackSOAPBody(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_PackSOAPBody");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    sco->event = EV_OK;
    if (outbound_rest(sco))
        return 0;
    const bool fault_reply = sco->error != nullptr;
    struct soap *soap = sco->soap;
    const int kept_error = soap ? soap->error : 0;
    if (soap)
        soap->error = SOAP_OK;
    if (!soap || build_body(sco, soap) != 0) {
        if (soap)
            dom_mode(soap, false);
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1010);
        no_second_fault(sco, fault_reply);
        finish_reply_data(holder, sco);
        return 0;
    }
    dom_mode(soap, false);
    soap->error = kept_error;
    if (sco->direction == SCO_DIR_OUTBOUND &&
        (drosk_outbound_sign ? drosk_outbound_sign(holder) != 0 : outbound_security_asked(sco))) {
        build_failed(sco, SOAPError, SOAP_BUILD_ERROR, 1652);
        return 0;
    }
    finish_reply_data(holder, sco);
    return 0;
}

/* ---------------------------------------------------------------------
 * PackSOAPHeader
 * ------------------------------------------------------------------- */

int in_PackSOAPHeader(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_PackSOAPHeader");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (outbound_rest(sco)) {
        sco->event = EV_OK;
        return 0;
    }
    const bool fault_reply = sco->error != nullptr;
    pack_header(holder, sco);
    no_second_fault(sco, fault_reply);
    return 0;
}

/* ---------------------------------------------------------------------
 * SOAPFault
 * ------------------------------------------------------------------- */

int SOAPFault_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("SOAPFault_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    struct soap *soap = sco->soap;
    const int kept_error = soap ? soap->error : 0;
    if (sco->error && sco->error->kind == FatalError) {
        sco->event = EV_Fail;
        return 0;
    }
    if (one_way(sco)) {
        sco->fault_status = 500;
        if (!sco->error)
            SCO_set_error(sco, HTTPError, 500, "HTTP Error 500", nullptr);
        sco->event = EV_OneWay;
        return 0;
    }
    if (!soap) {
        SCO_set_error(sco, FatalError, NO_ENVELOPE_DOM, "SOAP engine context is not available", nullptr);
        sco->event = EV_Fail;
        return 0;
    }
    reply_state(soap);
    if (!engine_has_fault(soap))
        raise_engine_fault(sco, soap);
    // A tree of another context is its owner's to free (the mapping keeps
    // its trees until the SCO ends); only the pointer goes.
    soap->dom = nullptr;
    if (sco->body_doc) {
        soap->dom = sco->body_doc;
        soap->error = kept_error;
        sco->event = EV_OK;
        return 0;
    }
    if (fault_as_dom(sco, soap) != 0) {
        soap->error = kept_error;
        build_failed(sco, FatalError, NO_ENVELOPE_DOM, 1011);
        return 0;
    }
    soap->error = kept_error;
    sco->event = EV_OK;
    return 0;
}
