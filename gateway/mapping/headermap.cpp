/*
 * headermap.cpp - the SOAP header mapping (see headermap.h).
 */
#include "headermap.h"

#include <cstring>
#include <string>

#include "droskH.h"
#include "drosktrace.h"
#include "kestin.h"
#include "nestbuftype.h"
#include "scostore.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"

namespace {

// The raw header's string field, by the number the platform reserves for
// it, so that it needs no field table.
const qbl32_fid TA_WS_SOAP_HEADER = QBL32_MKID(FLD_STRING, 30002322);
// Used when soap_header_field finds no number for the name, so structured headers still map
// without a field table entry.
const qbl32_fid TA_SOAP_HEADER_SHIPPED = QBL32_MKID(FLD_QBL32, 30002325);

const char *const SOAP_ENV_HEADER = "SOAP-ENV:Header";

// Start size of the fielded buffers the mapping makes; they grow by doubling.
enum { START_SIZE = 4096 };

const char *svc(const SCO *sco)
{
    return sco->service_name ? sco->service_name : "";
}

const char *dir(const SCO *sco)
{
    return sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound";
}

void trace_step(const char *fn, const SCO *sco, int request, int is_response, const char *what)
{
    drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:%s", fn, 200, request, svc(sco), svc(sco), dir(sco),
                is_response ? "response" : "request", what);
}

// A SCO without a service definition counts as call-information mode. In config mode the header
// fields share the body buffer with the body's own fields.
bool config_mode(const SCO *sco)
{
    return sco->service_def && sco->service_def->header_mode;
}

// A number found by name wins over the built-in one; 0 means the name is unknown. Both directions
// go through here, so a header is looked up under the number it was stored under.
qbl32_fid soap_header_field()
{
    qbl32_fid id = qbl32_field_id("TA_SOAP_HEADER");
    return id ? id : TA_SOAP_HEADER_SHIPPED;
}

const char *qbl32_error()
{
    return qbl32_strerror(*qbl32_error_addr());
}

/* A typed buffer freed at the end of its scope unless released. */
struct TypedBuffer {
    // grow_until takes the address of this pointer and stores the moved buffer in it, so the
    // destructor frees the latest block. The struct must not be copied: both copies would free the
    // same buffer.
    char *p = nullptr;
    ~TypedBuffer() { tpfree(p); }
};

/* Calls OP on *BUF while the fielded buffer has no space, doubling it
 * each time.  OP's result (0 or -1: the library's error word says why). */
template <class Op>
int grow_until(char **buf, Op op)
{
    // OP runs again from its start after every growth, so it has to be repeatable. Starting from
    // 4096 the sizes go 8192, 16384 and so on. The buffer may move, so older copies of the pointer
    // are stale afterwards.
    for (;;) {
        if (op(*buf) == 0)
            return 0;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            return -1;
        int64_t size = tptypes(*buf, nullptr, nullptr);
        // Above 1073741823 bytes the doubled size would no longer fit in 32 bits.
        if (size <= 0 || size > INT32_MAX / 2)
            return -1;
        char *bigger = tprealloc(*buf, size * 2);
        // Without this the error word would still say "no space", and a caller that logs it would
        // report the wrong cause.
        if (!bigger) {
            *qbl32_error_addr() = QBL_ESYSTEM;
            return -1;
        }
        *buf = bigger;
    }
}

/* The record's send slot, made when the message has no header record. */
int put_in_send_slot(SCO *sco, gdom_element *root)
{
    SOAP_ENV__Header *h = drosk_soap_header(sco->soap);
    if (!h)
        return -1;
    // A tree already in the slot is replaced, not extended.
    h->extra_elements = root;
    return 0;
}

bool has_header_params(DataMappingContext *ctx)
{
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    return def && def->header_params;
}

} // namespace

// Gathers the received entries under a temporary header element, lets nestSoap2Buf turn them into
// a fresh QBL32 buffer, and then merges that into the body (config mode) or nests it in the body's
// call information. The caller is not told of a failure; it is only logged.
void mapHeader2Buf(SCO *sco, int request, DataMappingContext *ctx, dm_buffer *buffer, int is_response, int code)
{
    DroskFnTrace fn("mapHeader2Buf");
    if (!sco || !ctx || !sco->soap)
        return;
    // The merge below needs a fielded body, so config mode refuses other body types before any
    // work is done.
    if (config_mode(sco) && code != VNX_BT_QBL32) {
        vnx_catlog(VNX_SET_DROSK, 1805, svc(sco));
        return;
    }
    SOAP_ENV__Header *h = sco->soap->header;
    if (!h || !has_header_params(ctx) || !buffer || !buffer->buffer)
        return;
    gdom_element *header = gdom_new_element(sco->soap, nullptr, SOAP_ENV_HEADER);
    if (!header) {
        vnx_catlog(VNX_SET_DROSK, 300, "headermap.cpp", __LINE__);
        return;
    }
    for (header_unknown_element *r = h->unknown_head; r; r = r->next)
        if (r->element)
            gdom_attach(header, r->element, 0);
    // Codes 2, 3 and 5 to 8 skip this and use the parameter selection as it stands.
    if (code <= 1 || code == 4 || code >= 9)
        cfg_select_params(ctx->cfg, ctx->buffer_kind);
    trace_step("mapHeader2Buf", sco, request, is_response, "Converting SOAP header to Varnex buffer");
    dm_buffer fields = {0, nullptr};
    // The 2 is the QBL32 cursor kind. On an error no buffer is handed out, so there is nothing to
    // free on this return.
    if (const char *err = nestSoap2Buf(header, &fields, 2, ctx, sco, request, is_response, DM_CURSOR_HEADER)) {
        vnx_catlog(VNX_SET_DROSK, 1806, err);
        return;
    }
    TypedBuffer held;
    held.p = fields.buffer;
    // An empty header whose first parameter is optional converts successfully without making a
    // buffer.
    if (!held.p)
        return;
    if (config_mode(sco)) {
        if (grow_until(&buffer->buffer, [&](char *b) { return qbl32_merge(b, held.p); }) != 0) {
            vnx_catlog(VNX_SET_DROSK, 1807);
            return;
        }
        // The merge may have enlarged the buffer, so the recorded length is taken afresh.
        buffer->length = (int32_t)tptypes(buffer->buffer, nullptr, nullptr);
        return;
    }
    TypedBuffer info;
    if (!(info.p = tpalloc("QBL32", nullptr, START_SIZE))) {
        vnx_catlog(VNX_SET_DROSK, 1808, vnx_tperror_text(vnx_tperrno));
        return;
    }
    const qbl32_fid id = soap_header_field();
    if (grow_until(&info.p, [&](char *b) { return qbl32_add(b, id, held.p, (uint32_t)fields.length); }) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1808, qbl32_error());
        return;
    }
    if (vnx_set_call_info(buffer->buffer, info.p) != 0)
        vnx_catlog(VNX_SET_DROSK, 1808, vnx_tperror_text(vnx_tperrno));
}

void mapheader2fld(SCO *sco, dm_buffer *buffer)
{
    DroskFnTrace fn("mapheader2fld");
    const SOAP_ENV__Header *h = sco && sco->soap ? sco->soap->header : nullptr;
    if (!h || !h->unknown_head || !buffer || !buffer->buffer)
        return;
    std::string text;
    for (const header_unknown_element *r = h->unknown_head; r; r = r->next) {
        char *entry = nullptr;
        size_t len = 0;
        // An entry that cannot be written is left out; the others still go.
        if (!r->element || gdom_to_bytes(r->element, &entry, &len) != 0) {
            vnx_catlog(VNX_SET_DROSK, 1806, "a header entry cannot be serialised");
            continue;
        }
        std::string one(entry, len);
        WS_free(entry);
        // Each serialised entry may start with its own XML declaration, and one in the middle of
        // the joined text could not be parsed later. For example <?xml version="1.0"?><a/> is
        // added as <a/>.
        size_t decl = one.find("?>");
        text += decl == std::string::npos ? one : one.substr(decl + 2);
    }
    // The whole text or nothing: the buffer grows until the field fits.
    if (grow_until(&buffer->buffer, [&](char *b) {
            // Occurrence 0 is replaced rather than a new one added, and the length includes the
            // terminating null. If no entry could be written, the field is still set, to an empty
            // string.
            return qbl32_change(b, TA_WS_SOAP_HEADER, 0, text.c_str(), (uint32_t)text.size() + 1);
        }) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1808, qbl32_error());
        return;
    }
    buffer->length = (int32_t)tptypes(buffer->buffer, nullptr, nullptr);
}

int mapBuf2Header(SCO *sco, int request, DataMappingContext *ctx, const dm_buffer *buffer, int is_response, int code)
{
    DroskFnTrace fn("mapBuf2Header");
    if (!sco || !ctx || !sco->soap || !buffer || !buffer->buffer)
        return -1;
    TypedBuffer info, fields;
    // A copy of the descriptor, so that pointing it at the extracted header fields leaves the
    // caller's buffer alone. In config mode it keeps pointing at the body.
    dm_buffer source = *buffer;
    const bool config = config_mode(sco);
    if (config) {
        if (code != VNX_BT_QBL32) {
            vnx_catlog(VNX_SET_DROSK, 1800, svc(sco));
            return -1;
        }
        if (!has_header_params(ctx))
            return 0;
    } else {
        // Most replies carry no call information: a fielded buffer on the
        // stack finds out, and takes what is small.
        alignas(8) char probe[START_SIZE];
        const char *ci = probe;
        int rc = qbl32_init(probe, sizeof probe) == 0 ? vnx_get_call_info(buffer->buffer, probe) : -1;
        int err = rc != 0 ? vnx_tperrno : 0; // a thread-local look-up each time
        if (rc != 0 && err != VNX_TPEINVAL && *qbl32_error_addr() == QBL_ENOSPACE) {
            // The stack probe is not a typed buffer and cannot be reallocated, so larger call
            // information starts again in an allocated buffer of 8192 bytes that grow_until can
            // enlarge.
            if (!(info.p = tpalloc("QBL32", nullptr, START_SIZE * 2)))
                return -1;
            rc = grow_until(&info.p, [&](char *b) { return vnx_get_call_info(buffer->buffer, b); });
            err = rc != 0 ? vnx_tperrno : 0;
            ci = info.p;
        }
        if (rc != 0) {
            if (err == VNX_TPEINVAL)
                trace_step("mapBuf2Header", sco, request, is_response, "No META header information");
            else
                vnx_catlog(VNX_SET_DROSK, 1801, qbl32_error());
            return -1;
        }
        if (!(fields.p = tpalloc("QBL32", nullptr, START_SIZE)))
            return -1;
        const qbl32_fid id = soap_header_field();
        if (grow_until(&fields.p, [&](char *b) {
                // The length goes in as the room available and may be overwritten by the call, so
                // it is set again from the current size on every try.
                uint32_t len = (uint32_t)tptypes(b, nullptr, nullptr);
                return qbl32_get(ci, id, 0, b, &len);
            }) != 0) {
            // With no header parameters configured nobody expects a header, so its absence is
            // traced and reported as success.
            if (!has_header_params(ctx)) {
                trace_step("mapBuf2Header", sco, request, is_response, "No SOAP header information");
                return 0;
            }
            vnx_catlog(VNX_SET_DROSK, 1802, qbl32_error());
            return -1;
        }
        source.buffer = fields.p;
        source.length = (int32_t)tptypes(fields.p, nullptr, nullptr);
    }
    gdom_element *header = gdom_new_element(sco->soap, nullptr, SOAP_ENV_HEADER);
    if (!header)
        return -1;
    cfg_select_params(ctx->cfg, ctx->buffer_kind);
    trace_step("mapBuf2Header", sco, request, is_response,
               config ? "Converting Varnex buffer to SOAP header config mode"
                      : "Converting Varnex buffer to SOAP header callinfo mode");
    if (const char *err = nestBuf2Soap(&source, header, 2, ctx, sco, request, is_response, DM_CURSOR_HEADER)) {
        vnx_catlog(VNX_SET_DROSK, config ? 1803 : 1804, err);
        return -1;
    }
    trace_step("mapBuf2Header", sco, request, is_response, "Done converting Varnex buffer to SOAP header");
    // The tree reaches the send slot only after the whole conversion succeeded, so a half-filled
    // header is not sent.
    return put_in_send_slot(sco, header);
}

int mapfld2header(SCO *sco, DataMappingContext *ctx, const dm_buffer *buffer)
{
    DroskFnTrace fn("mapfld2header");
    if (!sco || !ctx || !buffer || !buffer->buffer)
        return -1;
    uint32_t len = 0;
    char *text = static_cast<char *>(qbl32_get_copy(buffer->buffer, TA_WS_SOAP_HEADER, 0, &len));
    if (!text)
        return 0;
    // The raw text may hold several entries side by side, which is no well-formed document; one
    // wrapper gives the parser a single root. Thus <a/><b/> becomes <qblHead><a/><b/></qblHead>.
    // The strnlen keeps the stored terminating null out of the XML.
    std::string wrapped = "<qblHead>" + std::string(text, strnlen(text, len)) + "</qblHead>";
    free(text);
    gdom_element *root = gdom_new_root(sco->soap);
    // The root is handed to the context before parsing, so the tree is already on record if the
    // parse fails.
    if (!root || dm_keep_dom_node(ctx, root) != 0)
        return -1;
    if (gdom_from_bytes(root, wrapped.data(), wrapped.size()) != 0)
        return -1;
    return put_in_send_slot(sco, root);
}
