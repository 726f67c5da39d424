/*
 * headermap.cpp - the SOAP header mapping (see headermap.h).
 */
#include "headermap.h"

#include "drosktrace.h"
#include "scostore.h"
#include "soapheader.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"

namespace {

const char *const NOT_BUILT = "Mapping SOAP header entries";

// Room for the call information a reply's buffer may carry: it is only
// looked at, so a fielded buffer on the stack takes it.
enum { CALL_INFO_ROOM = 4096 };

bool config_mode(const SCO *sco)
{
    return sco->service_def && sco->service_def->header_mode;
}

bool has_unconsumed(const SCO *sco)
{
    const SOAP_ENV__Header *h = sco->soap ? sco->soap->header : nullptr;
    return h && h->unknown_head;
}

bool has_header_params(const DataMappingContext *ctx)
{
    const cfg_buffer_def *def = cfg_get_buffer(ctx->cfg, ctx->buffer_kind);
    return def && def->header_params;
}

} // namespace

void mapHeader2Buf(SCO *sco, int, DataMappingContext *ctx, dm_buffer *, int, int code)
{
    DroskFnTrace fn("mapHeader2Buf");
    if (!sco || !ctx)
        return;
    if (config_mode(sco) && code != VNX_BT_QBL32) {
        vnx_catlog(VNX_SET_DROSK, 1805, sco->service_name ? sco->service_name : "");
        return;
    }
    if (!has_unconsumed(sco) || !has_header_params(ctx))
        return;
    vnx_catlog(VNX_SET_DROSK, 1806, dm_error(ctx, 1090, NOT_BUILT));
}

void mapheader2fld(SCO *sco, dm_buffer *)
{
    DroskFnTrace fn("mapheader2fld");
    if (!sco || !has_unconsumed(sco))
        return;
    vnx_catlog(VNX_SET_DROSK, 1806, "TA_WS_SOAP_HEADER");
}

int mapBuf2Header(SCO *sco, int, DataMappingContext *ctx, const dm_buffer *buffer, int, int code)
{
    DroskFnTrace fn("mapBuf2Header");
    if (!sco || !ctx)
        return -1;
    if (config_mode(sco)) {
        if (code != VNX_BT_QBL32) {
            vnx_catlog(VNX_SET_DROSK, 1800, sco->service_name ? sco->service_name : "");
            return -1;
        }
        if (!has_header_params(ctx))
            return 0;
        vnx_catlog(VNX_SET_DROSK, 1803, dm_error(ctx, 1090, NOT_BUILT));
        return -1;
    }
    // Call-info mode: the header fields travel in the buffer's call
    // information.  None there: nothing to write.
    if (!buffer || !buffer->buffer)
        return -1;
    alignas(8) char info[CALL_INFO_ROOM];
    if (qbl32_init(info, sizeof info) != 0)
        return -1;
    int rc = vnx_get_call_info(buffer->buffer, info);
    int err = vnx_tperrno;
    if (rc != 0) {
        if (err == VNX_TPEINVAL)
            drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:No META header information", "mapBuf2Header", 200,
                        0, sco->service_name ? sco->service_name : "", sco->service_name ? sco->service_name : "",
                        sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound", "response");
        return -1;
    }
    vnx_catlog(VNX_SET_DROSK, 1804, dm_error(ctx, 1090, NOT_BUILT));
    return -1;
}

int mapfld2header(SCO *, DataMappingContext *, const dm_buffer *)
{
    DroskFnTrace fn("mapfld2header");
    // Only a QBL32 body carries the raw header, and such bodies are not
    // mapped yet: there is never a raw header to write.
    return -1;
}
