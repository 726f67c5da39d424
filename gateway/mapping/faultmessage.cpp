/*
 * faultmessage.cpp - SOAP faults and error buffers of the mapping (see
 * faultmessage.h).
 *
 * The fault string is a copy of the context's error text in engine memory,
 * so that a later error on the same SCO cannot change a fault not yet sent.
 */
#include "faultmessage.h"

#include <cstring>
#include <string>

#include "datamappinghandler.h"
#include "nestbuftype.h"
#include "scostore.h"
#include "vnx_rt.h"

namespace {

// dm_envelope_ns chooses between the two envelope namespaces by the engine's SOAP version.
const char *const SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/";
const char *const SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope";
const char *const XML_NS = "http://www.w3.org/XML/1998/namespace";

// Logs the failure and returns a null element, so callers can log and leave in a single return
// statement. They pass their own line number, which makes the log entry point to the failing step.
gdom_element *memory(const char *line_file, int line)
{
    vnx_catlog(VNX_SET_DROSK, 300, line_file, line);
    return nullptr;
}

/* A child with text, or NULL (catalog 300 in the user log). */
gdom_element *text_child(gdom_element *parent, const char *ns, const char *name, const char *text)
{
    // If setting the text fails, the child has already been added to the parent, so callers should
    // give up the whole tree and not go on with it.
    gdom_element *c = gdom_add_child(parent, ns, name);
    if (!c || gdom_set_text(c, text) != 0)
        return memory("faultmessage.cpp", __LINE__);
    return c;
}

// The SCO holds one request buffer and this hands it a new one, freeing the old one first. The
// comparison protects a buffer that is stored again from being freed while still in use.
void replace_request_buffer(SCO *sco, char *buf, int64_t length)
{
    if (sco->request_buf && sco->request_buf != buf)
        tpfree(sco->request_buf);
    sco->request_buf = buf;
    sco->request_len = length;
}

} // namespace

const char *dm_envelope_ns(const SCO *sco)
{
    // A missing SCO or engine counts as SOAP 1.1.
    return (sco && sco->soap && sco->soap->version == 2) ? SOAP12_ENV : SOAP11_ENV;
}

gdom_element *fault_from_mapping_error(DataMappingContext *ctx, SCO *sco)
{
    if (!ctx || !sco || !sco->soap)
        return nullptr;
    // An error while mapping the request is blamed on the sender; an error in any other buffer is
    // blamed on this side.
    const bool client = ctx->buffer_kind == CFG_BUF_REQUEST;
    const char *env = dm_envelope_ns(sco);
    gdom_element *fault = gdom_new_element(sco->soap, env, "SOAP-ENV:Fault");
    if (!fault)
        return memory("faultmessage.cpp", __LINE__);
    // In SOAP 1.1 the children of the fault carry no namespace, while in SOAP 1.2 they belong to
    // the envelope's namespace and the code and text are each nested one level deeper.
    if (sco->soap->version != 2) {
        if (!text_child(fault, nullptr, "faultcode", client ? "SOAP-ENV:Client" : "SOAP-ENV:Server") ||
            !text_child(fault, nullptr, "faultstring", ctx->error_text))
            return nullptr;
    } else {
        gdom_element *code = gdom_add_child(fault, env, "SOAP-ENV:Code");
        // A missing code element leaves reason null as well, so the single test on reason below
        // covers both allocations.
        gdom_element *reason = code ? gdom_add_child(fault, env, "SOAP-ENV:Reason") : nullptr;
        if (!reason || !text_child(code, env, "SOAP-ENV:Value", client ? "SOAP-ENV:Sender" : "SOAP-ENV:Receiver") ||
            gdom_set_attr(reason, XML_NS, "xml:lang", "en") != 0)
            return memory("faultmessage.cpp", __LINE__);
        gdom_element *text = text_child(reason, env, "SOAP-ENV:Text", ctx->error_text);
        if (!text || gdom_set_attr(text, XML_NS, "xml:lang", "en") != 0)
            return memory("faultmessage.cpp", __LINE__);
    }
    // Set only once the fault is complete; after a failure the SCO keeps the body document it had.
    sco->body_doc = fault;
    return fault;
}

char *fault_text_to_string_buffer(DataMappingContext *ctx, SCO *sco)
{
    if (!ctx || !sco)
        return nullptr;
    // The search is bounded by the size of the array, so the length stays within it even if the
    // text has no terminator.
    size_t len = strnlen(ctx->error_text, sizeof ctx->error_text);
    char *buf = tpalloc("STRING", nullptr, (int64_t)len + 1);
    if (!buf) {
        vnx_catlog(VNX_SET_DROSK, 300, "faultmessage.cpp", __LINE__);
        return nullptr;
    }
    memcpy(buf, ctx->error_text, len);
    buf[len] = '\0';
    // The stored length counts the terminating zero. The old buffer is released only now, so a
    // failed allocation leaves the SCO unchanged. The returned pointer is the SCO's request
    // buffer, not a second copy.
    replace_request_buffer(sco, buf, (int64_t)len + 1);
    return buf;
}

// Builds the input for the mapping in fault_to_error_buffer and, unlike fault_from_mapping_error,
// does not store it as the body document. The arguments are not checked here; the caller has done
// that.
gdom_element *soap11_fault_element(DataMappingContext *ctx, SCO *sco)
{
    gdom_element *fault = gdom_new_element(sco->soap, SOAP11_ENV, "Fault");
    if (!fault)
        return memory("faultmessage.cpp", __LINE__);
    if (!text_child(fault, SOAP11_ENV, "faultcode", "Client") ||
        !text_child(fault, SOAP11_ENV, "faultstring", ctx->error_text))
        return nullptr;
    return fault;
}

gdom_element *soap12_fault_element(DataMappingContext *ctx, SCO *sco)
{
    gdom_element *fault = gdom_new_element(sco->soap, SOAP12_ENV, "Fault");
    // Each step runs only if the one before succeeded, so the test on sub covers the fault, the
    // code, its value and the subcode together.
    gdom_element *code = fault ? gdom_add_child(fault, SOAP12_ENV, "Code") : nullptr;
    gdom_element *sub = code && text_child(code, SOAP12_ENV, "Value", "Sender")
                            ? gdom_add_child(code, SOAP12_ENV, "Subcode")
                            : nullptr;
    if (!sub || !text_child(sub, SOAP12_ENV, "Value", "Error Response Message"))
        return memory("faultmessage.cpp", __LINE__);
    gdom_element *reason = gdom_add_child(fault, SOAP12_ENV, "Reason");
    if (!reason || !text_child(reason, SOAP12_ENV, "Text", ctx->error_text))
        return memory("faultmessage.cpp", __LINE__);
    return fault;
}

char *fault_to_error_buffer(DataMappingContext *ctx, SCO *sco)
{
    if (!ctx || !sco || !sco->soap)
        return nullptr;
    // Internal mapping has no fault tree to convert, so the error text itself becomes the buffer.
    // The same plain text is the fallback for each failure below.
    if (ctx->mapping_kind == CFG_MAP_INTERNAL)
        return fault_text_to_string_buffer(ctx, sco);
    gdom_element *fault = sco->soap->version == 2 ? soap12_fault_element(ctx, sco) : soap11_fault_element(ctx, sco);
    if (!fault)
        return fault_text_to_string_buffer(ctx, sco);
    // Switches the context to the fault buffer before its definition is looked up, and it stays
    // switched when the function returns.
    ctx->buffer_kind = CFG_BUF_FAULT;
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, CFG_BUF_FAULT);
    if (!def || cfg_select_params(ctx->cfg, CFG_BUF_FAULT) != 0) {
        // No fault definition to map into: the client still learns why.
        dm_error(ctx, 1034, fault->name);
        return fault_text_to_string_buffer(ctx, sco);
    }
    if (sco->direction == SCO_DIR_OUTBOUND)
        xsitype_mangle_in(sco, fault);
    // The mapping overwrites the text on failure: keep the original for
    // the fallback.
    std::string text = ctx->error_text;
    dm_buffer out = {0, nullptr};
    int kind = def->code == VNX_BT_RECORD ? 7 : 2;
    // Success without a buffer is treated as a failure too. A partly filled buffer is freed here
    // because it has not yet been handed to the SCO.
    if (nestSoap2Buf(fault, &out, kind, ctx, sco, 0, 0, DM_CURSOR_BODY) != nullptr || !out.buffer) {
        if (out.buffer)
            tpfree(out.buffer);
        snprintf(ctx->error_text, sizeof ctx->error_text, "%s", text.c_str());
        return fault_text_to_string_buffer(ctx, sco);
    }
    replace_request_buffer(sco, out.buffer, out.length);
    return out.buffer;
}

const char *error_buffer_to_fault_detail(const dm_buffer *in, gdom_element *detail, DataMappingContext *ctx, SCO *sco,
                                         int request)
{
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    if (!def)
        return dm_error(ctx, 1066);
    // The conversion further down works with the mapping kind of this definition, so it is set in
    // the context first.
    ctx->mapping_kind = def->mapping;
    if (!in || !in->buffer || in->length == 0)
        return dm_error(ctx, 1060);
    const char *op = ctx->operation && ctx->operation->name ? ctx->operation->name : "";
    // An empty namespace is passed as null, so the elements are created without one.
    const char *ns = *ctx->typedef_ns ? ctx->typedef_ns : nullptr;
    // An operation named "getItem" gives "getItemFault"; without a name the element is just
    // "Fault".
    std::string fault_name = std::string(op) + "Fault";
    gdom_element *f = gdom_add_child(detail, ns, fault_name.c_str());
    gdom_element *inner = f ? gdom_add_child(f, ns, def->element ? def->element : "errbuf") : nullptr;
    if (!inner) {
        vnx_catlog(VNX_SET_DROSK, 300, "faultmessage.cpp", __LINE__);
        return dm_error(ctx, 300, "faultmessage.cpp", __LINE__);
    }
    // Returns null on success, as this function does too. After a failure the two wrapper elements
    // remain under detail.
    const char *err = runBuf2SoapConversion(in, inner, ctx, sco, request, 0);
    if (!err) {
        if (sco->direction == SCO_DIR_OUTBOUND)
            xsitype_mangle_out(inner);
        return nullptr;
    }
    return dm_prefix_error(ctx, 1067);
}
