/*
 * pipeline.cpp - the static state actions of the Main State Chart (see
 * pipeline.h).
 *
 * Holds the actions that only trace or pass the event on, and the
 * reliable-messaging rows around a send.  The head of the pipeline is in
 * reception.cpp, the HTTP end of the reply (PackHTTP, Send, Delete and the
 * error states) in reply.cpp.  The outbound road's own states are here:
 * finding the endpoint of a platform client's call, handing the finished
 * call back to the platform thread (with an error buffer when it failed)
 * and its end.  The REST conversions refuse: each records InnerError 1000
 * naming itself and fails the step, so the chart leads the request to its
 * error road and it ends instead of passing as a success.
 */
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "droskH.h"

#include "FSM.h"
#include "drosktrace.h"
#include "sco.h"
#include "tembra.h"
#include "reply.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "vnxmisc.h"
#include "vnxserver.h"

namespace {

void set_event(SCO_Holder *holder, int event)
{
    if (SCO *sco = holder_get_sco(holder))
        sco->event = event;
}

} // namespace

int pipeline_not_available(SCO_Holder *holder, const char *name)
{
    DroskFnTrace fn_trace(name);
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    char text[128];
    snprintf(text, sizeof text, "State action %s is not available in this build.", name);
    SCO_set_error(sco, InnerError, 1000, text, nullptr);
    sco->event = EV_Fail;
    return -1;
}

namespace {

int not_available(SCO_Holder *holder, const char *name) { return pipeline_not_available(holder, name); }

// An action whose whole work is to trace and leave the event as it is.
int trace_only(const char *name)
{
    DroskFnTrace fn_trace(name);
    return 0;
}

// An action that only traces and sets OK.
int default_ok(SCO_Holder *holder, const char *name)
{
    DroskFnTrace fn_trace(name);
    set_event(holder, EV_OK);
    return 0;
}

// An action that only traces and sets Default.
int default_event(SCO_Holder *holder, const char *name)
{
    DroskFnTrace fn_trace(name);
    set_event(holder, EV_Default);
    return 0;
}

} // namespace

/* ---------------------------------------------------------------------
 * Reception and dispatch
 * ------------------------------------------------------------------- */

int Receive_do(SCO_Holder *) { return trace_only("Receive_do"); }
int ParseHTTP_do(SCO_Holder *) { return trace_only("ParseHTTP_do"); }
int CheckURL_do(SCO_Holder *h) { return default_event(h, "CheckURL_do"); }
int GetWSDL_do(SCO_Holder *h) { return default_event(h, "GetWSDL_do"); }
int PackWSDL_do(SCO_Holder *h) { return default_event(h, "PackWSDL_do"); }
int ReloadConf_do(SCO_Holder *h) { return default_event(h, "ReloadConf_do"); }
int Rest2Vnx_do(SCO_Holder *h) { return not_available(h, "Rest2Vnx_do"); }
int Vnx2Rest_do(SCO_Holder *h) { return not_available(h, "Vnx2Rest_do"); }

/* ---------------------------------------------------------------------
 * SOAP parsing, security policy, service lookup, the platform call
 * ------------------------------------------------------------------- */

int WSCOORCheck_refused(SCO_Holder *h) { return not_available(h, "WSCOORCheck_do"); }
int XML2Vnx_do(SCO_Holder *) { return trace_only("XML2Vnx_do"); }

int XML2Vnx_exit(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("XML2Vnx_exit");
    SCO *sco = holder_get_sco(holder);
    if (sco && sco->direction == SCO_DIR_OUTBOUND && sco->event == EV_OK)
        sco->event = EV_Outbound;
    return 0;
}

/* ---------------------------------------------------------------------
 * Replies, sending and the end of a request
 * ------------------------------------------------------------------- */

int Vnx2XML_do(SCO_Holder *) { return trace_only("Vnx2XML_do"); }
int Vnx2XML_exit(SCO_Holder *) { return trace_only("Vnx2XML_exit"); }
int BuildBodyRoot_do(SCO_Holder *h) { return default_event(h, "BuildBodyRoot_do"); }
int BuildBodyElement_do(SCO_Holder *h) { return default_event(h, "BuildBodyElement_do"); }
int ComposeBodySignature_do(SCO_Holder *h) { return default_event(h, "ComposeBodySignature_do"); }
int EncryptBody_do(SCO_Holder *h) { return default_event(h, "EncryptBody_do"); }
int BuildHeaderRoot_do(SCO_Holder *h) { return default_event(h, "BuildHeaderRoot_do"); }
int AddTimeStamp_do(SCO_Holder *h) { return default_event(h, "AddTimeStamp_do"); }
int BldHdrElmnt_do(SCO_Holder *h) { return default_event(h, "BldHdrElmnt_do"); }
int ComposeHeaderSignature_do(SCO_Holder *h) { return default_event(h, "ComposeHeaderSignature_do"); }
int EncryptHeader_do(SCO_Holder *h) { return default_event(h, "EncryptHeader_do"); }


/* ---------------------------------------------------------------------
 * The outbound road
 * ------------------------------------------------------------------- */

namespace {

// Call-information field of a client's request that names another
// endpoint for this one call.
const qbl32_fid FIELD_ENDPOINT_OVERRIDE = 197774325;
enum { OUT_CALLINFO_FIRST = 4096, OUT_URL_FIRST = 1024, OUT_ERROR_SLACK = 256 };

void inner_fail(SCO *sco, int code, const char *text)
{
    SCO_set_error(sco, InnerError, code, text, nullptr);
    sco->event = EV_Fail;
}

int soap_service(SCO_Holder *holder, SCO *sco, cfg_handle *h)
{
    const cfg_endpoint *ep = cfg_current_outbound(h, 0);
    const cfg_operation *op = cfg_current_operation(h);
    if (!ep || !op || !op->binding) {
        inner_fail(sco, 1000, "No web service found");
        return 0;
    }
    sco->endpoint = const_cast<cfg_endpoint *>(ep);
    sco->service_def = op;
    outbound_take_cached(sco);
    const cfg_binding *b = op->binding;
    if (!sco->soap || drosk_set_namespace(holder, b->soap_version) != 0) {
        inner_fail(sco, 1000, "Cannot set up the SOAP namespaces");
        return 0;
    }
    sco->soap->version = b->soap_version == 2 ? 2 : 1;
    drosk_setup_soap_namespace(sco->soap, b->ns, "pack");
    sco->rpc_flag = b->style != 2;
    sco->encoded_flag = b->use != 2;
    sco->event = EV_OK;
    return 0;
}

// The call information of the client's request, or NULL.
char *call_info_of(const char *buf)
{
    if (!buf)
        return nullptr;
    int64_t size = OUT_CALLINFO_FIRST;
    char *info = tpalloc("QBL32", nullptr, size);
    for (int round = 0; info && round < 12; round++) {
        if (vnx_get_call_info(buf, info) == 0)
            return info;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            break;
        size *= 2;
        char *bigger = tprealloc(info, size);
        if (!bigger)
            break;
        info = bigger;
    }
    if (info)
        tpfree(info);
    return nullptr;
}

// Adds the text field NAME to *BUF, growing it while it has no room; a
// name the field table does not know is left out.  0 or -1.
int add_text(char **buf, const char *name, const char *text)
{
    qbl32_fid id = qbl32_field_id(name);
    if (id == 0)
        return 0;
    for (int round = 0; round < 2; round++) {
        if (qbl32_add(*buf, id, text, 0) == 0)
            return 0;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            return -1;
        int64_t size = (int64_t)qbl32_sizeof(*buf) + (int64_t)strlen(text) + OUT_ERROR_SLACK;
        char *bigger = tprealloc(*buf, size);
        if (!bigger)
            return -1;
        *buf = bigger;
    }
    return -1;
}

// The error buffer of a failed outbound call, sized from its text.
char *error_buffer(const SCO *sco)
{
    const SCO_error *e = sco->error;
    const char *text = e->message && *e->message ? e->message : "Error";
    const int64_t size = (int64_t)strlen(text) * 2 + OUT_ERROR_SLACK;
    char *buf = tpalloc("QBL32", nullptr, size);
    if (!buf)
        return nullptr;
    int rc = 0;
    if (sco->rest) {
        char code[16];
        snprintf(code, sizeof code, "%d", e->code);
        rc = add_text(&buf, "TA_HTTP_STATUSCODE", code);
        if (rc == 0)
            rc = add_text(&buf, "TA_HTTP_ERRORBODY", text);
    } else if (sco->soap && sco->soap->version == 2) {
        qbl32_fid reason = qbl32_field_id("TA_WS_SOAP12_FAULTREASON");
        char *inner = reason ? tpalloc("QBL32", nullptr, size) : nullptr;
        if (inner && add_text(&inner, "TA_WS_SOAP12_FAULTTEXT", text) == 0) {
            int32_t used = qbl32_sizeof(inner);
            char *bigger = tprealloc(buf, (int64_t)qbl32_sizeof(buf) + used + OUT_ERROR_SLACK);
            if (bigger)
                buf = bigger;
            rc = bigger ? qbl32_add(buf, reason, inner, 0) : -1;
        }
        if (inner)
            tpfree(inner);
    } else {
        rc = add_text(&buf, "TA_WS_SOAP11_FAULTSTRING", text);
    }
    if (rc != 0)
        vnx_catlog(VNX_SET_DROSK, 1033, sco->service_name ? sco->service_name : "", text);
    return buf;
}

} // namespace

int outbound_url_scheme(const char *url, int security, char *out, size_t size)
{
    if (!url || !out || size == 0)
        return -1;
    const bool tls = strncasecmp(url, "https://", 8) == 0;
    if (!tls && strncasecmp(url, "http://", 7) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1737, url);
        return -1;
    }
    const char *host = url + (tls ? 8 : 7);
    size_t n = (size_t)(host - url) + strcspn(host, "/");
    const char *suffix = "";
    if (tls)
        suffix = security == 9 ? ";TLSv1.1" : security == 10 ? ";TLSv1.2" : security == 769 ? ";TLSv1.0" : "";
    if (n + strlen(suffix) + 1 > size) {
        vnx_catlog(VNX_SET_DROSK, 1738, url);
        return -1;
    }
    memcpy(out, url, n);
    snprintf(out + n, size - n, "%s", suffix);
    return 0;
}

int outbound_same_origin(const char *configured, const char *url)
{
    if (!configured || !url)
        return 0;
    char a[1024], b[1024];
    if (outbound_url_scheme(configured, 0, a, sizeof a) != 0 || outbound_url_scheme(url, 0, b, sizeof b) != 0)
        return 0;
    return strcasecmp(a, b) == 0 ? 1 : 0;
}

char *outbound_endpoint(SCO *sco)
{
    const auto *ep = static_cast<const cfg_endpoint *>(sco->endpoint);
    const char *configured = ep && ep->endpoint ? ep->endpoint : "";
    char *info = call_info_of(sco->reply_data);
    if (!info || qbl32_occur(info, FIELD_ENDPOINT_OVERRIDE) < 1) {
        if (info)
            tpfree(info);
        return WS_MSessionStrDup(sco->session, configured);
    }
    char *found = nullptr;
    for (uint32_t room = OUT_URL_FIRST; room <= (1u << 20) && !found; room *= 2) {
        auto *p = static_cast<char *>(WS_MSessionAllocAny(sco->session, room));
        if (!p)
            break;
        uint32_t len = room;
        if (qbl32_get(info, FIELD_ENDPOINT_OVERRIDE, 0, p, &len) == 0) {
            p[room - 1] = '\0';
            found = p;
        } else if (*qbl32_error_addr() != QBL_ENOSPACE) {
            break;
        }
    }
    tpfree(info);
    return found && *found ? found : WS_MSessionStrDup(sco->session, configured);
}

int DeVarnexQ_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("DeVarnexQ_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (!sco->service_name || !*sco->service_name) {
        sco->event = EV_None;
        return 0;
    }
    if (!sco->cfg_handle)
        sco->cfg_handle = cfg_acquire();
    auto *h = static_cast<cfg_handle *>(sco->cfg_handle);
    if (!h) {
        inner_fail(sco, 1000, "Cannot attach to config");
        return 0;
    }
    if (cfg_select_outbound_service(h, sco->service_name) == 0)
        return soap_service(holder, sco, h);
    outbound_rest_service(sco, h);
    return 0;
}

int in_EnVarnexQ(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("in_EnVarnexQ");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (sco->direction != SCO_DIR_OUTBOUND) {
        sco->event = EV_OK;
        return 0;
    }
    if (!sco->request_buf && sco->error && sco->event != EV_WAKEUP) {
        sco->request_buf = error_buffer(sco);
        sco->request_len = 0;
    }
    int r = in_SubDiagram(holder, ST_PutToCallingQ, ST_EnVarnexQ);
    if (r == FSM_SLEEP || r == FSM_HIBERNATE)
        return 0;
    sco->event = EV_OK;
    return 0;
}

int PutToCallingQ_do(SCO_Holder *holder)
{
    DroskFnTrace fn_trace("PutToCallingQ_do");
    SCO *sco = holder_get_sco(holder);
    if (!sco)
        return -1;
    if (pcall_submit(holder) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1032);
        inner_fail(sco, 1013, "The reply cannot be handed to the platform thread");
        return 0;
    }
    sco->event = EV_HIBERNATE;
    return 0;
}

int WaitDeletion_do(SCO_Holder *h) { return default_ok(h, "WaitDeletion_do"); }
int ReadyDeletion_do(SCO_Holder *h) { return default_ok(h, "ReadyDeletion_do"); }
