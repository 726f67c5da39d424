/*
 * datamappinghandler.cpp - the data-mapping handler (see
 * datamappinghandler.h).
 *
 * Every failure records its error on the SCO (the first error wins) and
 * sets the event Fail; which answer follows is decided by the buffer kind
 * in use: a SOAP fault for the web client (the request of an inbound web
 * service, or any reply to one), an error buffer for the platform client.
 */
#include "datamappinghandler.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "conversion.h"
#include "dmfunc.h"
#include "drosktrace.h"
#include "faultmessage.h"
#include "handler.h"
#include "headermap.h"
#include "pipeline.h"
#include "REST.h"
#include "sco.h"
#include "textutil.h"
#include "validation.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"

namespace {

const char *const XSI_NS = "http://www.w3.org/2001/XMLSchema-instance";
const char *const SOAP12_RPC_NS = "http://www.w3.org/2003/05/soap-rpc";

enum {
    E_TPFAIL_NO_DATA = 1003,
    E_FAULT_RETURNED = 1005,
    E_BODY = 1006,
    E_TO_XML = 1007,
    E_MEMORY = 1008,
    E_CONFIG = 1012,
    E_MODULE = 1013
};

// Operation names are bounded where they become element names.
const size_t MAX_OPERATION_NAME = 1250;
// A name of 1000 characters plus "__content__data" (15) and the terminator takes 1016 bytes and
// fits the buffer of 1024. With "__xsitype__" (11) there is room for a type name of up to 12
// characters, so longer results still need the length checks in mangle_in.
const size_t MAX_MANGLE_NAME = 1000;
const size_t MANGLE_BUFFER = 1024;

// The environment is read once per process, on first use, and the workers share the result; a
// later change of the variable has no effect.
std::once_flag outbuf_ns_once;
bool outbuf_default_ns = false;

bool outbuf_ns_switch()
{
    std::call_once(outbuf_ns_once, [] { outbuf_default_ns = vnx_is_yes(vnx_getenv("OUTBUF_DEFAULT_NS")) != 0; });
    return outbuf_default_ns;
}

const char *service(const SCO *sco)
{
    return sco->service_name ? sco->service_name : "";
}

const char *direction_name(const SCO *sco)
{
    return sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound";
}

// The event is set on each call, even when an earlier error stays the recorded one. TEXT goes to
// the client-facing error only through the SCO; the fault and error-buffer builders are given the
// context, so callers also fill its error text where an answer follows.
void fail(SCO *sco, int code, const char *text)
{
    sco->event = EV_Fail;
    SCO_set_error(sco, InnerError, code, text, nullptr);
}

// A missing operation counts as not inbound, which makes soap2buffer look for a reply definition
// and buffer2soap for a request definition.
bool inbound_operation(const DataMappingContext *ctx)
{
    return ctx->operation && ctx->operation->direction == 1;
}

/* ---------------------------------------------------------------------
 * Common preparation
 * ------------------------------------------------------------------- */

/* The module data NAME of the SCO; NULL (event Fail, error recorded) when
 * the module is unknown or has no data. */
void *module_data(SCO_Holder *holder, SCO *sco, const char *name)
{
    void *value = nullptr;
    // An unknown module and a module without data are told apart: the first is a module error, the
    // second is reported as lack of memory.
    if (SCO_get_property(holder, &value, name) != 0) {
        vnx_catlog(VNX_SET_DROSK, 188, name);
        std::string text = std::string("SCO extension for module ") + name + " is not found";
        fail(sco, E_MODULE, text.c_str());
        return nullptr;
    }
    if (!value) {
        vnx_catlog(VNX_SET_DROSK, 300, "datamappinghandler.cpp", __LINE__);
        char text[256];
        vnx_cattext(text, sizeof text, VNX_SET_DROSK, 300, "datamappinghandler.cpp", __LINE__);
        fail(sco, E_MEMORY, text);
    }
    return value;
}

void copy_typedef_ns(DataMappingContext *ctx, const struct soap *soap)
{
    // Filled once and then kept for the life of the context, so the reply is written in the
    // namespace found while the request was handled.
    if (*ctx->typedef_ns)
        return;
    const struct Namespace *t = soap->local_namespaces ? soap->local_namespaces : soap->namespaces;
    for (int i = 0; t && t[i].id; i++) {
        if (strcmp(t[i].id, DROSK_TYPEDEF_PREFIX) == 0) {
            // In the engine's namespace table "out" holds the URI the peer really used when it
            // matched a pattern, so it is preferred to the table's own "ns".
            const char *uri = t[i].out ? t[i].out : t[i].ns;
            text_copy(ctx->typedef_ns, sizeof ctx->typedef_ns, uri ? uri : "");
            return;
        }
    }
}

/* Steps shared by both handlers; 0, or -1 with the event Fail. */
int prepare(SCO_Holder *holder, SCO *sco, bool to_buffer, DataMappingContext **out)
{
    struct soap *soap = sco->soap;
    if (!soap) {
        fail(sco, E_CONFIG, "SOAP engine context is not available");
        return -1;
    }
    // Both directions work on DOM trees with strings in UTF-8, so the flags must be in place
    // before any element is read or written.
    soap->imode |= SOAP_XML_DOM | SOAP_C_UTFSTRING;
    soap->omode |= SOAP_XML_DOM | SOAP_C_UTFSTRING;
    auto *ctx = static_cast<DataMappingContext *>(module_data(holder, sco, DATA_MAPPING_MODULE));
    if (!ctx)
        return -1;
    auto *encoding = static_cast<char *>(module_data(holder, sco, MULTIENC_MODULE));
    if (!encoding)
        return -1;
    // The encoding text and the configuration handle are stored before the default is set below:
    // dm_set_message_encoding does nothing without the text, and dm_instance_encoding may need the
    // handle to find the instance.
    ctx->message_encoding = encoding;
    ctx->cfg = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!ctx->cfg) {
        fail(sco, E_CONFIG, "Configuration handler is not available");
        return -1;
    }
    // An encoding already recorded is kept, so a reply goes out in the encoding of its request.
    if (!*encoding)
        dm_set_message_encoding(ctx, dm_instance_encoding(ctx));
    // The handle's current operation is the request's (a kept-alive
    // connection may carry another operation next).
    ctx->operation = cfg_current_operation(ctx->cfg);
    // Depends on the operation read just above. The flag steers the empty-body rule, the choice of
    // the External element and the namespaces of the reply.
    sco->rpc_flag = ctx->operation && ctx->operation->style == 1;
    copy_typedef_ns(ctx, soap);
    if (to_buffer) {
        // Reading the message's parts ends the engine's MIME mode; the
        // input mode keeps the message's form.
        const soap_mode in = soap->mode | soap->imode;
        // The order of the tests matters. An MTOM message can carry the DIME bit as well, as the
        // reply branch below sets it, so DIME is taken only when the MIME bit is off, and MTOM is
        // tested before plain MIME.
        if ((in & SOAP_ENC_DIME) && !(in & SOAP_ENC_MIME))
            ctx->attachment_mode = DM_ATT_DIME;
        else if ((in & SOAP_ENC_MIME) && (in & SOAP_ENC_MTOM))
            ctx->attachment_mode = DM_ATT_MTOM;
        else if (in & SOAP_ENC_MIME)
            ctx->attachment_mode = DM_ATT_SWA;
        else
            ctx->attachment_mode = DM_ATT_NONE;
    } else {
        // Still unknown when no message has been read for this SCO, as with the request of an
        // outbound call; such a message is sent without attachments.
        if (ctx->attachment_mode == DM_ATT_UNKNOWN)
            ctx->attachment_mode = DM_ATT_NONE;
        // The reply repeats the attachment form of the request. Input flags are set along with the
        // output flags so that the two modes agree.
        if (ctx->attachment_mode == DM_ATT_SWA) {
            soap->imode |= SOAP_ENC_MIME;
            soap->omode |= SOAP_ENC_MIME;
        } else if (ctx->attachment_mode == DM_ATT_MTOM) {
            soap->imode |= SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_MTOM;
            soap->omode |= SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_MTOM;
        } else if (ctx->attachment_mode == DM_ATT_DIME) {
            // The reply's binary values go as records of its own: the
            // engine's modes stay those of a plain message.
        } else if (ctx->attachment_mode != DM_ATT_NONE) {
            fail(sco, E_TO_XML, "Unknown Attachment Type");
            return -1;
        }
    }
    *out = ctx;
    return 0;
}

/* ---------------------------------------------------------------------
 * Answers
 * ------------------------------------------------------------------- */

/* The web client's fault or the platform client's error buffer, by the
 * buffer kind in use: 0 when one was built, else -1. */
int answer(DataMappingContext *ctx, SCO *sco, bool mapped_error_buffer)
{
    // CFG_BUF_REQUEST with a direction other than outbound means that a web client is waiting. The
    // result tells whether an answer was built, not whether the mapping worked: a handler can
    // return 0 while the event is Fail.
    if (ctx->buffer_kind == CFG_BUF_REQUEST && sco->direction != SCO_DIR_OUTBOUND)
        return fault_from_mapping_error(ctx, sco) ? 0 : -1;
    // With a mapped error buffer the error goes through fault_to_error_buffer; without it, as when
    // no definition or element could be chosen, a plain string buffer carries the text.
    if (mapped_error_buffer)
        return fault_to_error_buffer(ctx, sco) ? 0 : -1;
    return fault_text_to_string_buffer(ctx, sco) ? 0 : -1;
}

/* A mapping failure of soap2buffer: error CODE with the context's text. */
int fail_in(DataMappingContext *ctx, SCO *sco, int code, bool mapped_error_buffer)
{
    // The context's error text must be set before this call, since both the SCO's error and the
    // answer are taken from it.
    fail(sco, code, ctx->error_text);
    return answer(ctx, sco, mapped_error_buffer);
}

void set_request_buffer(SCO *sco, char *buf, int64_t length)
{
    // The SCO owns its request buffer. A replaced buffer is freed, but a pointer that is already
    // stored is not, because it may come back with only a new length.
    if (sco->request_buf && sco->request_buf != buf)
        tpfree(sco->request_buf);
    sco->request_buf = buf;
    sco->request_len = length;
}

/* ---------------------------------------------------------------------
 * soap2buffer: selecting what to map
 * ------------------------------------------------------------------- */

bool is_null_type(const cfg_buffer_def *def)
{
    return def->type && strcasecmp(def->type, "NULL") == 0;
}

/* The empty-body rule: whether an empty body (or mapped element) is
 * accepted for DEF. */
bool empty_accepted(const cfg_buffer_def *def, DataMappingContext *ctx, const SCO *sco, bool present)
{
    // For a NULL definition the two styles are opposite: RPC accepts an element that is present
    // but empty, document style accepts a body that is missing altogether.
    if (is_null_type(def))
        return present ? sco->rpc_flag : !sco->rpc_flag;
    if (def->code == VNX_BT_QBL32 && def->mapping == CFG_MAP_EXTERNAL && present) {
        // The cursor is entered only to learn whether the definition has body parameters. It is
        // left again only when entering succeeded, so the cursor state stays balanced; having no
        // parameter means that an empty body is valid.
        int rc = cfg_enter_param(ctx->cfg, CFG_CURSOR_BODY);
        if (rc == 0)
            cfg_leave_param(ctx->cfg, CFG_CURSOR_BODY);
        return rc == CFG_NO_PARAM;
    }
    return false;
}

/* An accepted empty body: no input buffer. */
int accept_empty(SCO *sco)
{
    // Any earlier buffer is freed, so the service is called without data instead of with stale
    // data.
    set_request_buffer(sco, nullptr, 0);
    sco->event = EV_OK;
    return 0;
}

int reject_empty(SCO *sco)
{
    // No fault or error buffer is built here; the caller gets -1 with the event Fail.
    fail(sco, E_BODY, "Fail to parse SOAP:Body");
    return -1;
}

/* The xsi:type name of DEF: its configured type name, else the XML
 * Schema name of its schema type. */
const char *xsi_type_name(const cfg_buffer_def *def)
{
    if (def->xsi_type && *def->xsi_type)
        return def->xsi_type;
    const char *n = cfg_schema_type_name(def->schema_type);
    return n ? n : "";
}

/* The element of the Internal mapping; NULL with the error text set. */
gdom_element *select_internal(gdom_element *body, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    // The expected nesting is Body, operation element, buffer element. E is the operation's first
    // child, or the operation element itself when it has no children. The caller has already made
    // sure that the body is not empty.
    gdom_element *first = gdom_first(body);
    gdom_element *e = gdom_first(first) ? gdom_first(first) : first;
    const bool literal = !sco->encoded_flag;
    // A literal message must be namespace-qualified, except for an operation whose namespace is
    // configured as "null".
    if (!dm_is_null_def(ctx->operation) && literal && !(e->nstr && *e->nstr)) {
        dm_error(ctx, 1069, e->name ? e->name : "");
        return nullptr;
    }
    const char *name = e->name ? e->name : "";
    // In a SOAP 1.2 encoded reply the result element holds the name of the sibling that carries
    // the value. A text of "outbuf" selects a sibling named "outbuf" or "ns1:outbuf", because the
    // text only has to occur within the name.
    if (sco->soap->version == 2 && !literal && strstr(name, "result")) {
        const char *ret = e->text;
        if (!ret || !*ret) {
            dm_error(ctx, 1064, "the element is empty");
            return nullptr;
        }
        for (gdom_element *s = gdom_next(e); s; s = gdom_next(s))
            if (s->name && strstr(s->name, ret))
                return s;
        dm_error(ctx, 1039, def->element ? def->element : "");
        return nullptr;
    }
    // The wrapper must be the last child: anything after it would be dropped silently, so it is
    // rejected instead.
    if (strstr(name, "inbuf") || strstr(name, "outbuf")) {
        if (gdom_next(e)) {
            dm_error(ctx, 1065, "there is the redundant element");
            return nullptr;
        }
        return e;
    }
    // No wrapper came, so the operation element itself is mapped. The cleared flag makes
    // build_internal leave the wrapper out of the reply too.
    ctx->buffer_wrapper = 0;
    return first;
}

/* The prefix and xsi:type checks of the Internal mapping; 0, or -1 with
 * the error text set. */
int check_prefix_and_type(gdom_element *e, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    // Recorded for encoded messages only, and only by the first element seen. The reply reads it
    // to decide on namespaces and xsi:type.
    if (sco->encoded_flag && ctx->prefix_state == DM_PREFIX_UNKNOWN)
        ctx->prefix_state = (e->name && strchr(e->name, ':')) ? DM_PREFIX_SET : DM_PREFIX_NONE;
    // With attachments, or for XML, the type is not compared and the prefix state stays as it is.
    if (ctx->attachment_mode != DM_ATT_NONE || def->code == VNX_BT_XML)
        return 0;
    struct soap_dom_attribute *a = gdom_attr(e, "xsi:type");
    if (!a || !a->text || !*a->text)
        return 0;
    // A prefix found above outranks the type attribute: in the state DM_PREFIX_SET the reply gets
    // a namespace but no xsi:type.
    if (ctx->prefix_state != DM_PREFIX_SET)
        ctx->prefix_state = DM_PREFIX_XSITYPE;
    // Only the local part is compared, so "xsd:string" agrees with a definition whose type name is
    // "string".
    const char *got = gdom_local(a->text);
    if (strcmp(got, xsi_type_name(def)) != 0) {
        dm_error(ctx, 1006, got, xsi_type_name(def));
        return -1;
    }
    return 0;
}

/* The received fault's element to map (outbound replies); NULL with the
 * error text set. */
gdom_element *select_fault(gdom_element *fault, DataMappingContext *ctx, SCO *sco)
{
    // The External mapping describes the whole fault, so no part of it is picked out.
    if (ctx->mapping_kind == CFG_MAP_EXTERNAL)
        return fault;
    const char *detail_name = sco->soap->version == 2 ? "Detail" : "detail";
    for (gdom_element *c = gdom_first(fault); c; c = gdom_next(c)) {
        if (strcmp(gdom_local(c->name), detail_name) != 0)
            continue;
        // Takes the first child of the first detail entry, two levels below the detail element. If
        // there is none the search ends, because only the first detail element counts.
        gdom_element *inner = gdom_first(gdom_first(c));
        if (inner)
            return inner;
        break;
    }
    dm_error(ctx, 1064, "receive the fault message.");
    return nullptr;
}

/* Converts E into the request buffer: the end of soap2buffer. */
int convert_in(gdom_element *e, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco, int request,
               int is_response)
{
    // Validation comes before xsitype_mangle_in, which renames elements, removes type attributes
    // and adds children; the schema has to see the message as it was received.
    if (const char *v = run_validation(e, def, 0, sco, is_response)) {
        // The validator's text is copied into the context because fail_in reports from there.
        snprintf(ctx->error_text, sizeof ctx->error_text, "%s", v);
        return fail_in(ctx, sco, E_BODY, true);
    }
    // Only outbound replies have their xsi:type information folded into element names, and this
    // must be done before the conversion looks the names up as fields.
    if (sco->direction == SCO_DIR_OUTBOUND)
        xsitype_mangle_in(sco, e);
    drosk_trace_catalog(200, 1616, request, service(sco), service(sco), direction_name(sco),
                        is_response ? "response" : "request");
    dm_buffer rec = {0, nullptr};
    // Any non-NULL result is an error. The conversion frees what it had allocated, so REC needs no
    // cleanup here.
    if (runSoap2BufConversion(e, &rec, ctx, sco, request, is_response))
        return fail_in(ctx, sco, E_BODY, true);
    drosk_trace_catalog(100, 1617, request, service(sco), service(sco), direction_name(sco),
                        is_response ? "response" : "request");
    // The header mappings work on the address of REC and may change it. The buffer is therefore
    // handed to the SCO only after them; an earlier hand-over could leave the SCO with an old
    // pointer or length.
    mapHeader2Buf(sco, request, ctx, &rec, is_response, def->code);
    if (sco->service_def && sco->service_def->raw_header && def->code == VNX_BT_QBL32)
        mapheader2fld(sco, &rec);
    set_request_buffer(sco, rec.buffer, rec.length);
    // For a received fault the event Fail set by soap2buffer must survive, although the conversion
    // itself succeeded.
    if (!ctx->fault_flag)
        sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Outbound : EV_OK;
    return 0;
}

/* ---------------------------------------------------------------------
 * buffer2soap
 * ------------------------------------------------------------------- */

dm_buffer failed_reply(const SCO *sco)
{
    dm_buffer r = {(int32_t)sco->failed_reply_len, sco->failed_reply_data};
    return r;
}

/* The reply to a failed platform call. */
int platform_failure(DataMappingContext *ctx, SCO *sco, int request)
{
    // The flag, the event and the buffer kind are set before the definition is looked up, so they
    // hold on each way out. Even a well-mapped fault keeps the event Fail.
    ctx->fault_flag = 1;
    sco->event = EV_Fail;
    ctx->buffer_kind = CFG_BUF_FAULT;
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, CFG_BUF_FAULT);
    if (!def)
        return 0; // the chart's own error reply follows
    // The fault definition has its own use and mapping, which replace those of the request for the
    // steps below.
    sco->encoded_flag = def->use == 1;
    ctx->mapping_kind = def->mapping;
    const SCO_error *e = sco->error;
    // Three cases follow: the service failed and returned data, which is mapped into the fault; it
    // failed without data; or the call failed for another reason, whose message goes into the
    // fault text.
    if (e->kind == VarnexError && e->code == VNX_TPESVCFAIL && sco->failed_reply_data && sco->failed_reply_len > 0) {
        drosk_trace_catalog(200, 1618, request, service(sco), service(sco), direction_name(sco), "response");
        // Gives the fault its general text. It has to come first, because fault_from_mapping_error
        // works from the context.
        dm_error(ctx, 1059);
        gdom_element *fault = fault_from_mapping_error(ctx, sco);
        if (!fault)
            return -1;
        dm_buffer rec = failed_reply(sco);
        const char *err;
        // Internal mapping puts the buffer under a detail element created here, named by SOAP
        // version. External mapping converts it straight into the fault element, whose parts the
        // definition describes.
        if (ctx->mapping_kind != CFG_MAP_EXTERNAL) {
            gdom_element *detail = sco->soap->version == 2
                                       ? gdom_add_child(fault, dm_envelope_ns(sco), "SOAP-ENV:Detail")
                                       : gdom_add_child(fault, nullptr, "detail");
            if (!detail) {
                fail(sco, E_MEMORY, "Failed to create new dom node");
                return -1;
            }
            err = error_buffer_to_fault_detail(&rec, detail, ctx, sco, request);
        } else {
            err = runBuf2SoapConversion(&rec, fault, ctx, sco, request, 1);
            if (!err && sco->direction == SCO_DIR_OUTBOUND)
                xsitype_mangle_out(fault);
            if (err) {
                fail(sco, E_TO_XML, "Fail to convert fault data to XML.");
                // Puts the general message in front of the conversion's own error text, which is
                // still in the context, so the second fault built below reports both.
                dm_prefix_error(ctx, 1067);
            }
        }
        drosk_trace_catalog(200, 1619, request, service(sco), service(sco), direction_name(sco), "response");
        // On success the fault with the mapped data becomes the reply. On failure that partly
        // filled tree is not used, and a new fault is built from the error text.
        if (!err) {
            sco->body_doc = fault;
            return 0;
        }
        return fault_from_mapping_error(ctx, sco) ? 0 : -1;
    }
    // Reached when the service failed but left no usable data, since the case with data has
    // returned above.
    if (e->kind == VarnexError && e->code == VNX_TPESVCFAIL) {
        fail(sco, E_TPFAIL_NO_DATA, "TPFAIL without any data.");
        dm_error(ctx, 1060);
        return fault_from_mapping_error(ctx, sco) ? 0 : -1;
    }
    dm_error(ctx, 1033, service(sco), e->message ? e->message : "");
    return fault_from_mapping_error(ctx, sco) ? 0 : -1;
}

/* A failure of buffer2soap: error 1007 with the text, then the answer of
 * the buffer kind in use. */
int fail_out(DataMappingContext *ctx, SCO *sco, int request)
{
    fail(sco, E_TO_XML, ctx->error_text);
    drosk_trace_catalog(200, 1621, request, service(sco), service(sco), direction_name(sco),
                        sco->direction == SCO_DIR_OUTBOUND ? "request" : "response");
    // Here CFG_BUF_REQUEST means a request to an outside web service, so the platform client gets
    // the error. This is the reverse of soap2buffer, where the same kind stands for a web client's
    // request.
    if (ctx->buffer_kind == CFG_BUF_REQUEST)
        return fault_to_error_buffer(ctx, sco) ? 0 : -1;
    return fault_from_mapping_error(ctx, sco) ? 0 : -1;
}

/* Gives E namespace NS.  An element with unqualified children needs a
 * prefix of its own: a default namespace would be inherited by them. */
void set_ns(gdom_element *e, const char *ns)
{
    if (!e || !ns || !*ns)
        return;
    // The copy belongs to the element's engine context, so the element does not depend on the
    // lifetime of the configuration or of the context's text.
    e->nstr = soap_strdup(e->soap, ns);
}

/* LATER when it names a namespace, else EARLIER. */
const char *or_later(const char *earlier, const char *later)
{
    return later && *later ? later : earlier;
}

void prefix_for_unqualified_children(gdom_element *e)
{
    if (!e || !e->nstr || !e->name || strchr(e->name, ':'))
        return;
    // One unqualified child is enough, and the search stops there. "GetRateResponse" becomes
    // "ns1:GetRateResponse" while its namespace stays the same; if the copy fails, the name is
    // left unchanged.
    for (gdom_element *c = gdom_first(e); c; c = gdom_next(c)) {
        if (!c->nstr) {
            std::string qualified = std::string("ns1:") + e->name;
            if (char *n = soap_strdup(e->soap, qualified.c_str()))
                e->name = n;
            return;
        }
    }
}

/* The Internal mapping's elements of the reply: the operation element and
 * the element the buffer is mapped into.  0, or -1 on no memory. */
int build_internal(gdom_element *body, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco,
                   gdom_element **op_out, gdom_element **mapped_out)
{
    const cfg_operation *op = ctx->operation;
    const bool inbound = inbound_operation(ctx);
    // The name is cut before the suffix is added, so "Response" is never lost: at most 1250 + 8 =
    // 1258 bytes.
    std::string name = op && op->name ? std::string(op->name).substr(0, MAX_OPERATION_NAME) : std::string();
    if (inbound)
        name += "Response";
    gdom_element *opel = gdom_add_child(body, nullptr, name.c_str());
    if (!opel)
        return -1;
    // Without the wrapper the buffer is mapped directly into the operation element, which matches
    // the request form accepted by select_internal.
    gdom_element *mapped = opel;
    gdom_element *result = nullptr;
    // The result element is created before "outbuf" and so comes first among the children, where
    // select_internal looks for it on the receiving side.
    if (sco->soap->version == 2 && sco->rpc_flag && inbound && ctx->buffer_wrapper) {
        // Its text is a QName: the element is prefixed, so that it does not
        // declare a default namespace that "outbuf" would be read in.
        if (!(result = gdom_add_child(opel, SOAP12_RPC_NS, "SOAP-RPC:result")))
            return -1;
    }
    if (ctx->buffer_wrapper && !(mapped = gdom_add_child(opel, nullptr, inbound ? "outbuf" : "inbuf")))
        return -1;
    if (!dm_is_null_def(op)) {
        // Each element is given its namespace once: the last that applies.
        const char *op_ns = *ctx->typedef_ns ? ctx->typedef_ns : nullptr;
        const char *mapped_ns = nullptr;
        // An encoded message whose request had no prefix leaves the mapped element without this
        // namespace.
        if (!sco->encoded_flag || ctx->prefix_state == DM_PREFIX_SET)
            mapped_ns = op_ns;
        // With the switch off, an inbound operation's own namespace replaces the typedef one on
        // the operation element. In document style the wrapper also takes the schema element's
        // namespace, or the operation's when that is empty; in RPC style it keeps what was chosen
        // above.
        if (!outbuf_ns_switch() && inbound) {
            op_ns = or_later(op_ns, op->ns);
            if (!sco->rpc_flag)
                mapped_ns = or_later(mapped_ns, def->element_schema.ns && *def->element_schema.ns
                                                    ? def->element_schema.ns
                                                    : op->ns);
        }
        set_ns(opel, op_ns);
        // When there is no wrapper both pointers name one element, and a second call could
        // overwrite the operation's namespace.
        if (mapped != opel)
            set_ns(mapped, mapped_ns);
    }
    // Done last because the text depends on the namespace the mapped element ended up with.
    if (result) {
        // The QName of the accessor, in the namespace outbuf is written in.
        bool qualified = mapped->nstr && *mapped->nstr;
        // The prefix used inside the text must be declared on the element itself, since the
        // serializer does not look for prefixes in text. An unqualified accessor is named without
        // one.
        if (qualified && gdom_set_attr(result, nullptr, "xmlns:SOAP-RPC-V", mapped->nstr) != 0)
            return -1;
        if (gdom_set_text(result, qualified ? "SOAP-RPC-V:outbuf" : "outbuf") != 0)
            return -1;
    }
    *op_out = opel;
    *mapped_out = mapped;
    return 0;
}

/* xsi:type on the mapped element of an encoded reply. */
int add_xsi_type(gdom_element *mapped, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    // The attribute is written only for an encoded message without attachments, and only when the
    // request showed xsi:type itself or its form is unknown.
    if (!sco->encoded_flag || ctx->attachment_mode != DM_ATT_NONE || ctx->prefix_state == DM_PREFIX_NONE ||
        ctx->prefix_state == DM_PREFIX_SET)
        return 0;
    char value[512];
    // A schema type named "string" gives "xsd:string"; other types get the typedef prefix instead.
    if (def->type_schema.xmlns_type == CFG_XMLNS_XSD)
        snprintf(value, sizeof value, "xsd:%s", xsi_type_name(def));
    else
        snprintf(value, sizeof value, "%s:%s", DROSK_TYPEDEF_PREFIX, xsi_type_name(def));
    return gdom_set_attr(mapped, XSI_NS, "xsi:type", value);
}

/* The External mapping's element, or the answer to a NULL definition:
 * 1 when the step is over (RESULT holds the handler's result). */
int build_external(gdom_element *body, DataMappingContext *ctx, SCO *sco,
                   gdom_element **mapped_out, int *result)
{
    const cfg_operation *op = ctx->operation;
    // In document style the parameters become children of the Body itself. RPC style puts them
    // under an element named after the operation, which also exists when the reply has no data.
    gdom_element *mapped = body;
    if (sco->rpc_flag) {
        mapped = gdom_add_child(body, (op && op->ns && *op->ns) ? op->ns : nullptr, op && op->name ? op->name : "");
        if (!mapped) {
            fail(sco, E_MEMORY, "Failed to create new dom node");
            *result = -1;
            return 1;
        }
    }
    *mapped_out = mapped;
    return 0;
}

/* A NULL definition: no buffer expected. */
int null_reply(gdom_element *body, gdom_element *mapped, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    // With no data the reply is the operation element if one was built; otherwise it is the first
    // child of the body, which is none for an empty document-style body.
    if (!sco->reply_data) {
        sco->body_doc = mapped != body ? mapped : gdom_first(body);
        sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Outbound : EV_OK;
        return 0;
    }
    // Data arrived although none is defined. The buffer's type is looked up so that the message
    // can name it, with "Unknown" standing in when the lookup fails.
    char type[VNX_TYPE_MAX + 1] = "";
    if (tptypes(sco->reply_data, type, nullptr) < 0)
        snprintf(type, sizeof type, "%s", "Unknown");
    dm_error(ctx, 1052, type, "void", def->element ? def->element : "");
    fail(sco, E_TO_XML, ctx->error_text);
    return fault_text_to_string_buffer(ctx, sco) ? 0 : -1;
}

/* ---------------------------------------------------------------------
 * xsi:type name forms
 * ------------------------------------------------------------------- */

bool field_exists(const char *name)
{
    // Fields are defined without namespace prefixes, so only the local part is looked up; an
    // identifier of 0 means that there is no such field.
    const char *local = gdom_local(name);
    return qbl32_field_id(local) != 0;
}

void mangle_in(gdom_element *e)
{
    // Children are handled before the element gets its own extra child below, so that added child
    // is not processed in turn.
    for (gdom_element *c = gdom_first(e); c; c = gdom_next(c))
        mangle_in(c);
    if (!e->name || strlen(e->name) > MAX_MANGLE_NAME)
        return;
    char candidate[MANGLE_BUFFER];
    if (struct soap_dom_attribute *a = gdom_attr_ns(e, XSI_NS, "type")) {
        // An element "ns:amount" with xsi:type "xsd:decimal" becomes
        // "ns:amount__xsitype__decimal", but only if a field "amount__xsitype__decimal" exists.
        // Without the field, both name and attribute stay as received.
        int n = snprintf(candidate, sizeof candidate, "%s__xsitype__%s", e->name, gdom_local(a->text));
        // A name that does not fit is left as it came.
        if (n > 0 && (size_t)n < sizeof candidate && field_exists(candidate)) {
            if (char *name = soap_strdup(e->soap, candidate)) {
                // The attribute is removed only once the new name is allocated, so the type is not
                // lost when memory runs out.
                gdom_remove_attr(e, a);
                e->name = name;
            }
        }
    }
    if (!e->text || !*e->text)
        return;
    // Built from the current name, which may already include the type added above. An element that
    // has text, and for which such a field exists, gets a child holding that text, so the value
    // can be stored beside the fields of its children.
    int n = snprintf(candidate, sizeof candidate, "%s__content__data", e->name);
    if (n <= 0 || (size_t)n >= sizeof candidate || !field_exists(candidate))
        return;
    gdom_element *content = gdom_new_element(e->soap, e->nstr, candidate);
    if (content && gdom_set_text(content, e->text) == 0)
        gdom_attach(e, content, 1);
}

void mangle_out(gdom_element *e)
{
    for (gdom_element *c = gdom_first(e); c; c = gdom_next(c))
        mangle_out(c);
    if (!e->name || strlen(e->name) > MAX_MANGLE_NAME)
        return;
    // The name includes any prefix and must match the child's name exactly. The first such child
    // gives its text to the element and is taken out of the tree, so the value is not sent twice.
    std::string content = std::string(e->name) + "__content__data";
    for (gdom_element *c = gdom_first(e); c; c = gdom_next(c)) {
        if (c->name && content == c->name) {
            e->text = c->text;
            gdom_unlink(c);
            break;
        }
    }
    const char *mark = strstr(e->name, "__xsitype__");
    // A marker with nothing after it names no type, so the element keeps its name.
    if (!mark || !mark[strlen("__xsitype__")])
        return;
    std::string base(e->name, (size_t)(mark - e->name));
    std::string type = mark + strlen("__xsitype__");
    const char *colon = strchr(base.c_str(), ':');
    // The type takes over the element's prefix: "ns:amount__xsitype__decimal" gives the name
    // "ns:amount" and the type "ns:decimal". Without a colon the type is written bare.
    std::string value = colon ? std::string(base.c_str(), (size_t)(colon - base.c_str())) + ":" + type : type;
    char *name = soap_strdup(e->soap, base.c_str());
    // The element is renamed only after the attribute is in place; otherwise the old name still
    // carries the type.
    if (name && gdom_set_attr(e, XSI_NS, "xsi:type", value.c_str()) == 0)
        e->name = name;
}

} // namespace

int dm_is_null_def(const cfg_operation *op)
{
    // The namespace must be the literal text "null". For such an operation select_internal accepts
    // unqualified elements and build_internal writes unqualified ones.
    return op && op->direction == 1 && op->ns && strcmp(op->ns, "null") == 0;
}

void xsitype_mangle_in(SCO *, gdom_element *e)
{
    if (e)
        mangle_in(e);
}

void xsitype_mangle_out(gdom_element *e)
{
    if (e)
        mangle_out(e);
}

int init_data_mapping(void)
{
    DroskFnTrace fn("init_data_mapping");
    // Set only at the very end, so a call after a failed one runs through the steps again, while a
    // call after a successful one does nothing.
    static bool registered = false;
    if (registered)
        return 0;
    // The tables are prepared before the handlers are registered, so a handler cannot be reached
    // while its converters are still missing.
    if (converter_tables_init() != 0 || validation_init() != 0 || conversion_init() != 0)
        return -1;
    if (module_register_on_demand(DATA_MAPPING_MODULE, dm_ctx_new, dm_ctx_free) != 0)
        return -1;
    if (handler_register("soap2buffer", soap2buffer, handler_key{ST_XML2Vnx, HANDLER_DO, 0}) != 0 ||
        handler_register("buffer2soap", buffer2soap, handler_key{ST_Vnx2XML, HANDLER_DO, 0}) != 0 ||
        rest_init() != 0)
        return -1;
    registered = true;
    return 0;
}

int soap2buffer(SCO_Holder *holder)
{
    DroskFnTrace fn("soap2buffer");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    // Outbound REST calls do not use the SOAP mapping, so they branch off before any of its state
    // is prepared.
    if (sco->direction == SCO_DIR_OUTBOUND && sco->rest)
        return Rest2Vnx(holder);
    DataMappingContext *ctx = nullptr;
    if (prepare(holder, sco, true, &ctx) != 0)
        return -1;
    const int request = holder_index(holder);
    // Zero only for an inbound SCO in the XML-to-buffer state, that is, for a request from a web
    // client; any other case counts as a response.
    const int is_response = !(sco->direction == SCO_DIR_INBOUND && sco->state == ST_XML2Vnx);
    gdom_element *body = sco->body_doc;
    // The received tree is detached from the SCO so that an early return cannot leave the incoming
    // body in the place of the answer.
    sco->body_doc = nullptr;
    ctx->buffer_kind = inbound_operation(ctx) ? CFG_BUF_REQUEST : CFG_BUF_REPLY;
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    if (!def) {
        // The context's text is set as well as the SCO's error, because answer builds the client's
        // message from the context.
        dm_error(ctx, ctx->buffer_kind == CFG_BUF_REQUEST ? 1053 : 1054);
        fail(sco, E_CONFIG, "Buffer definition is not available");
        return answer(ctx, sco, false);
    }
    // Both values are taken from the definition before any element is chosen, since the selection
    // and the checks read them from the SCO and the context.
    sco->encoded_flag = def->use == 1;
    ctx->mapping_kind = def->mapping;
    gdom_element *first = gdom_first(body);
    if (!first) {
        if (empty_accepted(def, ctx, sco, body != nullptr))
            return accept_empty(sco);
        return reject_empty(sco);
    }
    // The error is recorded and the buffer kind changed before the fault is mapped. If that
    // mapping fails too, answer then sees CFG_BUF_FAULT and builds an error buffer.
    if (strcmp(gdom_local(first->name), "Fault") == 0) {
        ctx->fault_flag = 1;
        fail(sco, E_FAULT_RETURNED, "SOAP Fault returned");
        ctx->buffer_kind = CFG_BUF_FAULT;
        const cfg_buffer_def *fdef = cfg_get_buffer(ctx->cfg, CFG_BUF_FAULT);
        if (!fdef) {
            dm_error(ctx, 1064, "receive the fault message, but fail to get the fault configuration.");
            return fault_text_to_string_buffer(ctx, sco) ? 0 : -1;
        }
        sco->encoded_flag = fdef->use == 1;
        ctx->mapping_kind = fdef->mapping;
        gdom_element *e = select_fault(first, ctx, sco);
        if (!e)
            return fault_text_to_string_buffer(ctx, sco) ? 0 : -1;
        return convert_in(e, fdef, ctx, sco, request, is_response);
    }
    gdom_element *e = nullptr;
    if (ctx->mapping_kind == CFG_MAP_EXTERNAL) {
        // An RPC message is mapped from its operation element. In document style the parameters
        // lie directly under the Body, so the Body itself is mapped and must have a namespace.
        if (sco->rpc_flag) {
            e = first;
        } else {
            e = body;
            if (!(body->nstr && *body->nstr)) {
                dm_error(ctx, 1069, body->name ? body->name : "");
                return fail_in(ctx, sco, E_BODY, false);
            }
        }
        // The body has content, but the element to be mapped may still be empty; the same rule
        // decides, this time with the element counted as present.
        if (!gdom_first(e)) {
            if (empty_accepted(def, ctx, sco, true))
                return accept_empty(sco);
            return reject_empty(sco);
        }
        return convert_in(e, def, ctx, sco, request, is_response);
    }
    // A document-style message with content is refused here, because its definition expects no
    // buffer.
    if (is_null_type(def)) {
        // Nothing to map: only an RPC operation element without children.
        if (sco->rpc_flag && !gdom_first(first) && !gdom_next(first))
            return accept_empty(sco);
        return reject_empty(sco);
    }
    if (!(e = select_internal(body, def, ctx, sco)))
        return fail_in(ctx, sco, E_BODY, false);
    if (check_prefix_and_type(e, def, ctx, sco) != 0) {
        fail(sco, E_BODY, ctx->error_text);
        return fault_from_mapping_error(ctx, sco) ? 0 : -1;
    }
    return convert_in(e, def, ctx, sco, request, is_response);
}

int buffer2soap(SCO_Holder *holder)
{
    DroskFnTrace fn("buffer2soap");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->direction == SCO_DIR_OUTBOUND && sco->rest)
        return Vnx2Rest(holder);
    DataMappingContext *ctx = nullptr;
    if (prepare(holder, sco, false, &ctx) != 0)
        return -1;
    const int request = holder_index(holder);
    const int is_response = sco->direction != SCO_DIR_OUTBOUND;
    // The context outlives one message, so a flag left by a received fault is cleared before this
    // direction starts.
    ctx->fault_flag = 0;
    // An error already on the SCO means there is no normal reply to map, so the fault path is
    // taken before any reply definition is read.
    if (sco->error)
        return platform_failure(ctx, sco, request);
    // The reverse of soap2buffer: an inbound operation now sends its reply, any other one sends
    // its request.
    ctx->buffer_kind = inbound_operation(ctx) ? CFG_BUF_REPLY : CFG_BUF_REQUEST;
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    if (!def) {
        dm_error(ctx, ctx->buffer_kind == CFG_BUF_REQUEST ? 1053 : 1054);
        fail(sco, E_CONFIG, ctx->error_text);
        if (ctx->buffer_kind == CFG_BUF_REQUEST)
            return fault_text_to_string_buffer(ctx, sco) ? 0 : -1;
        return fault_from_mapping_error(ctx, sco) ? 0 : -1;
    }
    sco->encoded_flag = def->use == 1;
    ctx->mapping_kind = def->mapping;
    drosk_trace_catalog(200, 1620, request, service(sco), service(sco), direction_name(sco),
                        is_response ? "response" : "request");
    // The Body is only a parent to build under; at the end its content, not the element itself, is
    // handed on.
    gdom_element *body = gdom_new_element(sco->soap, dm_envelope_ns(sco), "SOAP-ENV:Body");
    if (!body) {
        vnx_catlog(VNX_SET_DROSK, 300, "datamappinghandler.cpp", __LINE__);
        fail(sco, E_MEMORY, "Failed to create new dom node");
        return -1;
    }
    gdom_element *opel = nullptr;
    gdom_element *mapped = nullptr;
    if (ctx->mapping_kind == CFG_MAP_EXTERNAL) {
        int result = 0;
        if (build_external(body, ctx, sco, &mapped, &result))
            return result;
        // Tested after the element is built, so that an RPC reply without data still carries its
        // operation element.
        if (is_null_type(def))
            return null_reply(body, mapped, def, ctx, sco);
    } else {
        if (build_internal(body, def, ctx, sco, &opel, &mapped) != 0) {
            vnx_catlog(VNX_SET_DROSK, 300, "datamappinghandler.cpp", __LINE__);
            fail(sco, E_MEMORY, "Failed to create new dom node");
            return -1;
        }
        if (is_null_type(def))
            return null_reply(body, opel, def, ctx, sco);
        if (add_xsi_type(mapped, def, ctx, sco) != 0) {
            dm_memory_error(ctx, "datamappinghandler.cpp", __LINE__);
            return fail_out(ctx, sco, request);
        }
    }
    dm_buffer rec = {(int32_t)sco->reply_len, sco->reply_data};
    // The converter fills the mapped element and leaves its text in the context on failure, where
    // fail_out picks it up.
    if (runBuf2SoapConversion(&rec, mapped, ctx, sco, request, is_response))
        return fail_out(ctx, sco, request);
    if (sco->direction == SCO_DIR_OUTBOUND)
        xsitype_mangle_out(mapped);
    // Has to follow the conversion, which adds the children being examined. For the External
    // mapping the operation element is NULL and nothing happens.
    prefix_for_unqualified_children(opel);
    // Header mapping reads the same buffer but fills the message header, so it comes once the body
    // content is complete.
    mapBuf2Header(sco, request, ctx, &rec, is_response, def->code);
    if (sco->service_def && sco->service_def->raw_header && def->code == VNX_BT_QBL32 &&
        mapfld2header(sco, ctx, &rec) != 0) {
        dm_error(ctx, 1034, "TA_WS_SOAP_HEADER");
        return fail_out(ctx, sco, request);
    }
    // Stored only after the last step that can fail, so a failed run does not publish a half-built
    // body.
    sco->body_doc = gdom_first(body);
    sco->event = sco->direction == SCO_DIR_OUTBOUND ? EV_Outbound : EV_OK;
    drosk_trace_catalog(100, 1622, request, service(sco), service(sco), direction_name(sco),
                        is_response ? "response" : "request");
    return 0;
}
