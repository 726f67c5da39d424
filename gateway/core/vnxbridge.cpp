/*
 * vnxbridge.cpp - the platform bridge (see vnxbridge.h).
 *
 * Holds service advertising, the receive path as the main loop needs it
 * (administrative and system messages, the conversational and request
 * checks), failure replies and failure accounting, the decoration of
 * platform messages with the request's HTTP data and the monitoring
 * points, and the two ends of an outbound call: the request of a platform
 * client becomes an outbound SCO (its call context saved until the reply),
 * and the finished SCO's buffer goes back to that client.
 *
 * The context buffers made here are malloc blocks, as the platform's own
 * are: the platform copies what it is given and frees what it holds.
 *
 * Platform main thread only.  The two failure counters of the receive path
 * and the kept request message are that thread's.
 */
#include "vnxbridge.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "drosktrace.h"
#include "handler.h"
#include "mapping_ops.h"
#include "sco.h"
#include "statistic.h"
#include "tembra.h"
#include "textutil.h"
#include "transactions_ops.h"
#include "transport_ops.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"
#include "vnx_tran.h"
#include "vnxcntxt.h"
#include "workers.h"
#include "FSM.h"

namespace {

int g_alloc_failures = 0;
int g_os_failures = 0;

bool transactions_configured()
{
    return srv_instance && srv_instance->tlog_name && *srv_instance->tlog_name && srv_instance->tlog_device &&
           *srv_instance->tlog_device;
}

void set_error_if_none(int err)
{
    if (vnx_tperrno == 0)
        vnx_tperrno = err;
}

const vnx_service_row *row_by_routine(vnx_service_fn fn)
{
    for (const vnx_service_row *r = drosk_dispatch_table; fn && (r->funcname || r->func); r++)
        if (r->func == fn)
            return r;
    return nullptr;
}

const vnx_service_row *row_by_name(const char *name)
{
    for (const vnx_service_row *r = drosk_dispatch_table; name && (r->funcname || r->func); r++)
        if (r->funcname && strcmp(r->funcname, name) == 0)
            return r;
    return nullptr;
}

// Advertises NAME bound to DROSK for start-up: 0, or -1 after logging
// NUMBER (an entry already there and active is no failure).
int advertise_one(const char *name, int number)
{
    vnx_tperrno = 0;
    if (drosk_advertise(vnx_thread_ctx(), name, DROSK) != 0)
        return 0;
    if (vnx_tperrno == VNX_TPEADVERTISED) {
        vnx_tperrno = 0;
        return 0;
    }
    vnx_catlog(VNX_SET_DROSK, number, name);
    return -1;
}

void templates_of(cfg_http_service *e)
{
    if (e->kind == 2) {
        e->input_template = e->reply_template = nullptr;
        mapping_ops.metadata_json_templates(e->name, e, &e->input_template, &e->reply_template);
        return;
    }
    for (cfg_http_method &m : e->methods) {
        if (!m.method || !*m.method)
            continue;
        m.input_template = m.reply_template = nullptr;
        mapping_ops.metadata_json_templates(m.reposservice, e, &m.input_template, &m.reply_template);
    }
}

int advertise_configured()
{
    cfg_handle *h = srv_cfg_handle ? srv_cfg_handle : cfg_acquire();
    if (!h)
        return -1;
    int rc = 0;
    for (const cfg_service_name *s = cfg_get_services(h); rc == 0 && s; s = s->next)
        rc = advertise_one(s->name, 401);
    cfg_http_service *table = cfg_get_http_services(h);
    for (cfg_http_service *e = table; rc == 0 && e; e = e->next)
        if (e->kind == 2)
            rc = advertise_one(e->name, 400);
    for (cfg_http_service *e = table; rc == 0 && e; e = e->next)
        templates_of(e);
    if (h != srv_cfg_handle)
        cfg_release(h);
    return rc;
}

// Another running server owns the management service name: another gateway
// with the same id.  0 when none does, -1 otherwise (logged).
int check_unique_id(const char *mib)
{
    int max = vnx_bb_svc_max();
    std::vector<vnx_svc_entry> entries;
    try {
        entries.resize((size_t)(max > 0 ? max : 0) + 1);
    } catch (...) {
        vnx_catlog(VNX_SET_ENGINE, 3000);
        return -1;
    }
    if (vnx_bb_lock() < 0)
        return -1;
    int n = vnx_bb_services(mib, entries.data(), (int)entries.size());
    vnx_server_ctx *sc = vnx_server_context();
    bool foreign = false;
    for (int i = 0; i < n && i < (int)entries.size(); i++)
        if (entries[(size_t)i].grpid != sc->grpid || entries[(size_t)i].srvid != sc->srvid)
            foreign = true;
    vnx_bb_unlock();
    if (foreign) {
        vnx_catlog(VNX_SET_DROSK, 47, srv_instance_id);
        return -1;
    }
    return 0;
}

} // namespace

/* ---------------------------------------------------------------------
 * Advertising
 * ------------------------------------------------------------------- */

void DROSK(vnx_svcinfo *)
{
}

void mib_service_name(char *out, size_t size)
{
    char name[VNX_SVCNAME_MAX + 1];
    snprintf(name, sizeof name, ".wm%s", srv_instance_id);
    snprintf(out, size, "%s", name);
}

int advertise_services(int mode)
{
    char mib[VNX_SVCNAME_MAX + 1];
    mib_service_name(mib, sizeof mib);
    if (check_unique_id(mib) != 0)
        return -1;
    if (mode == 1) {
        if (!transactions_configured())
            return 0;
        vnx_ctx *ctx = vnx_thread_ctx();
        if (!drosk_advertise(ctx, "..TMS", DROSK) || !drosk_advertise(ctx, "TMS", DROSK)) {
            vnx_catlog(VNX_SET_DROSK, 1345);
            return -1;
        }
        return 0;
    }
    if (vnx_advertise(mib, "_droskmib") < 0 && vnx_tperrno != VNX_TPEADVERTISED) {
        vnx_catlog(VNX_SET_DROSK, 43);
        return -1;
    }
    vnx_tperrno = 0;
    return advertise_configured();
}

int drosk_advertise(vnx_ctx *ctx, const char *name, vnx_service_fn routine)
{
    if (!name || !*name || !routine) {
        vnx_tperrno = VNX_TPEINVAL;
        return 0;
    }
    vnx_server_ctx *sc = vnx_server_context();
    if (!sc->attached || sc->cannot_change) {
        vnx_tperrno = VNX_TPEPROTO;
        return 0;
    }
    // A name that does not fit is refused, never cut: two configured names
    // that share their first characters would otherwise become one
    // service, and the configuration's own text would be changed.
    if (strlen(name) > VNX_SVCNAME_MAX) {
        vnx_tperrno = VNX_TPEINVAL;
        return 0;
    }
    const vnx_service_row *row = row_by_routine(routine);
    if (!row)
        row = row_by_name("DROSK");
    int funcindex = row ? row->index : 0;
    if (vnx_bb_lock() < 0) {
        vnx_tperrno = VNX_TPESYSTEM;
        return 0;
    }
    if (vnx_bb_svc_count() >= vnx_bb_svc_max()) {
        vnx_bb_unlock();
        vnx_tperrno = VNX_TPELIMIT;
        return 0;
    }
    vnx_svc_entry *e = vnx_bb_own_service(name);
    if (!e) {
        vnx_bb_unlock();
        return gwoffer_service(ctx, name, "DROSK", routine);
    }
    if (e->funcindex != funcindex) {
        vnx_bb_unlock();
        vnx_tperrno = VNX_TPEMATCH;
        return 0;
    }
    if (!(e->flags & VNX_SVC_SUSPENDED)) {
        vnx_bb_unlock();
        vnx_tperrno = VNX_TPEADVERTISED;
        return 0;
    }
    int32_t id = e->entry_id;
    vnx_bb_unlock();
    vnx_tperrno = 0;
    return vnx_bb_svc_resume(id) == 0 ? id : 0;
}

int gwoffer_service(vnx_ctx *, const char *name, const char *funcname, vnx_service_fn routine)
{
    vnx_server_ctx *sc = vnx_server_context();
    if (!sc->attached || !name || !*name || strlen(name) > VNX_SVCNAME_MAX ||
        (funcname && strlen(funcname) > VNX_SVCNAME_MAX)) {
        set_error_if_none(VNX_TPESYSTEM);
        return 0;
    }
    const vnx_service_row *row = nullptr;
    if (funcname) {
        row = routine ? row_by_routine(routine) : nullptr;
        if (!row)
            row = row_by_name(funcname);
    } else {
        row = row_by_routine(routine);
        funcname = row ? row->funcname : nullptr;
    }
    if (!row || !funcname) {
        set_error_if_none(VNX_TPENOENT);
        return 0;
    }
    vnx_svc_entry e{};
    e.funcindex = row->index;
    snprintf(e.funcname, sizeof e.funcname, "%s", funcname);
    snprintf(e.name, sizeof e.name, "%s", name);
    if (vnx_svc_entry_defaults(&e) < 0 || vnx_svc_entry_complete(&e) < 0)
        return 0;
    if (transactions_configured())
        e.flags |= VNX_SVC_TLOG;
    e.kind = VNX_SVC_KIND_GATEWAY;
    vnx_tperrno = 0;
    return vnx_bb_svc_insert(&e);
}

int advertise_on_request(vnx_ctx *ctx, vnx_msg *msg)
{
    if (!msg)
        return 0;
    // The two names are read within the data the request carries: a text
    // without its end is refused, never read past.
    const char *data = msg->nodata ? nullptr : msg->buf;
    long len = data ? vnx_msg_data_length(msg) : 0;
    const char *svc = data;
    const char *svc_end = data ? static_cast<const char *>(memchr(data, '\0', (size_t)len)) : nullptr;
    const char *fn = svc_end ? svc_end + 1 : nullptr;
    const char *fn_end = fn && fn < data + len ? static_cast<const char *>(memchr(fn, '\0', (size_t)(data + len - fn)))
                                               : nullptr;
    vnx_msg *reply = vnx_reply_make(ctx, msg);
    if (!reply) {
        vnx_catlog(VNX_SET_PLATFORM, vnx_tperrno == VNX_TPEOS ? 2018 : 2019);
        return 0;
    }
    int err = 0;
    int32_t id = 0;
    if (!svc_end || !fn_end || svc_end - svc > VNX_SVCNAME_MAX || fn_end - fn > VNX_SVCNAME_MAX) {
        err = VNX_TPEINVAL;
    } else {
        cfg_handle *h = cfg_acquire();
        bool offered = false;
        for (const cfg_service_name *s = h ? cfg_get_services(h) : nullptr; s && !offered; s = s->next)
            offered = strcmp(s->name, svc) == 0;
        cfg_release(h);
        if (!offered) {
            vnx_catlog(VNX_SET_DROSK, 420, svc);
            err = VNX_TPENOENT;
        } else if (*fn && strcmp(fn, svc) != 0 && strcmp(fn, "DROSK") != 0) {
            vnx_catlog(VNX_SET_DROSK, 421, fn, svc);
            err = VNX_TPEINVAL;
        } else {
            vnx_tperrno = 0;
            id = drosk_advertise(ctx, svc, DROSK);
            err = id ? 0 : vnx_tperrno;
        }
    }
    char *area = tpalloc("CARRAY", nullptr, 24);
    if (area) {
        int32_t words[3] = {0, err, id};
        memcpy(area, words, sizeof words);
        vnx_msg_take_buffer(reply, area);
        reply->datalen = 20;
        reply->len_from_buf = 0;
    } else {
        reply->nodata = 1;
    }
    reply->hdr.flags &= ~(uint32_t)VNX_MSG_CLASS_MASK;
    reply->hdr.error = err;
    if (reply->hdr.reply_expected && !(msg->hdr.flags & VNX_MSG_CONV) &&
        vnx_msg_send_reply(ctx, reply, 0x40002a) < 0)
        vnx_catlog(VNX_SET_PLATFORM, 426);
    vnx_msg_free(reply);
    return 0;
}

/* ---------------------------------------------------------------------
 * Platform requests
 * ------------------------------------------------------------------- */

namespace {

// Failure end of a refused request: the client gets ERR, the service
// entry counts the failure.
int refuse_request(vnx_ctx *ctx, vnx_msg *m, const char *name, int err, int result)
{
    vnx_tperrno = err;
    if (err == VNX_TPEOS)
        *vnx_tperrdetail_addr() = VNX_TPED_OS;
    send_failure_reply(ctx, m);
    account_failed_request(name);
    return result;
}

// The platform's own check when the board's security is off; otherwise
// the gateway's (service, protection, authorization and audit).
int check_request(vnx_ctx *ctx, vnx_msg **msg)
{
    vnx_msg *m = *msg;
    if (!(vnx_bb_flags() & VNX_BB_SECURITY_OFF))
        return _drosk_tmrcvrq(ctx, msg, &m->hdr) == 0 ? 0 : -1;
    if (vnx_rq_check(m->hdr.svcname, &m->hdr.cltid) == 0)
        return 0;
    return refuse_request(ctx, m, m->hdr.svcname, VNX_TPESYSTEM, -1);
}

int conversational_check(vnx_ctx *ctx, vnx_msg *m)
{
    vnx_server_ctx *sc = vnx_server_context();
    bool conv = (m->hdr.flags & VNX_MSG_CONV) != 0;
    if (sc->conv_mode == 1 && !conv) {
        vnx_catlog(VNX_SET_PLATFORM, 1052);
    } else if (sc->conv_mode == 2 && conv) {
        vnx_catlog(VNX_SET_PLATFORM, 1053);
    } else {
        if (!conv)
            vnx_callstate_get()->msgtype = m->hdr.msgtype;
        return 0;
    }
    vnx_tperrno = VNX_TPEPROTO;
    send_failure_reply(ctx, m);
    return -1;
}

} // namespace

int is_mib_service(const char *name)
{
    return name && strlen(name) > 3 && strncmp(name, ".wm", 3) == 0;
}

int receive_platform_request(vnx_ctx *ctx, vnx_msg **msg, long, long rflags)
{
    if (!msg)
        return -1;
    if (!*msg) {
        *msg = vnx_msg_alloc(ctx, "rpcrqst", 4096);
        if (!*msg)
            return ++g_alloc_failures > 21 ? -2 : -1;
    }
    g_alloc_failures = 0;
    vnx_server_ctx *sc = vnx_server_context();
    // Administrative and system messages are handled here and the receive
    // goes on, a bounded number of times per call: the loop never waits.
    for (int round = 0; round < 64; round++) {
        vnx_msg *m = *msg;
        if (m->pkcs7) {
            _e_sec_pkcs7_close(m->pkcs7);
            m->pkcs7 = nullptr;
        }
        m->hdr.waittime = 0;
        bool tx = transactions_ops.wstx_enabled() != 0;
        int lock = tx ? transactions_ops.wstx_platform_lock(ctx) : 0;
        if (tx && lock < 0)
            return -1;
        int rc = vnx_rq_recv(ctx, msg, 0x80);
        if (lock == 1)
            transactions_ops.wstx_platform_unlock(ctx);
        m = *msg;
        if (rc == -3) {
            send_failure_reply(ctx, m);
            vnx_catlog(VNX_SET_PLATFORM, 5010);
            return -1;
        }
        if (rc < 0) {
            if (vnx_tperrno == VNX_TPEOS && *vnx_tperrdetail_addr() == VNX_TPED_OS && ++g_os_failures > 20)
                return -2;
            return -1;
        }
        g_os_failures = 0;
        if (sc->special_mode != 4) {
            if (m->hdr.msgtype & VNX_MT_ADMIN) {
                vnx_admin_msg_handle(m);
                continue;
            }
            if (m->hdr.msgtype == vnx_reply_type())
                continue;
        }
        if (m->hdr.msgtype == vnx_reply_type() + (int32_t)VNX_MSG_SYSTEM)
            continue;
        if (m->hdr.flags < VNX_MSG_SYSTEM) {
            if (conversational_check(ctx, m) != 0)
                return -1;
            if (check_request(ctx, msg) != 0)
                return -1;
            m = *msg;
            if (!(vnx_bb_flags() & VNX_BB_NOTRANJOIN) && vnx_tranctx_get()->mode && m->has_tran &&
                _tmgadd(ctx, msg, &m->hdr, m->tranpart) != 0)
                return -1;
            return 0;
        }
        if (rflags & 2) {
            int r = vnx_sysmsg_complete(m);
            if (r != 0 && r != -1 && r != 4)
                return -1;
        }
        if ((m->hdr.flags & VNX_MSG_CLASS_MASK) == VNX_MSG_ADVCLASS) {
            if (advertise_on_request(ctx, m) != 0)
                return -1;
        } else if (vnx_sysmsg_handle(m) < 0) {
            return -1;
        }
    }
    return -1;
}

int send_failure_reply(vnx_ctx *ctx, vnx_msg *msg)
{
    if (!msg || (msg->hdr.flags & VNX_MSG_CONV))
        return 0;
    if (msg->internal && !msg->hdr.reply_expected)
        return 0;
    vnx_callstate *cs = vnx_callstate_get();
    if (!cs->ci_present || !msg->hdr.reply_expected)
        return 0;
    if (vnx_tperrno == 0)
        vnx_tperrno = VNX_TPESVCERR;
    vnx_msg *r = vnx_msg_new();
    if (!r)
        return -1;
    r->hdr = msg->hdr;
    r->hdr.ci = cs->ci;
    r->hdr.error = vnx_tperrno;
    r->hdr.urcode = msg->hdr.urcode;
    r->nodata = 1;
    int rc = vnx_msg_send_reply(ctx, r, 0x400002);
    vnx_msg_free(r);
    return rc;
}

void account_failed_request(const char *name)
{
    if (!name)
        return;
    bool lock = vnx_bb_lock_required() && vnx_bb_lock() == 0;
    vnx_svc_entry *e = vnx_bb_own_service(name);
    int32_t id = e ? e->entry_id : 0;
    if (lock)
        vnx_bb_unlock_unchanged();
    if (!id)
        return;
    vnx_callstate_get()->cursvc = id;
    vnx_svc_account(id, 1);
}

namespace {

// The board entry of a request's service: by the header's index when it
// names this server's entry of that name, else by name.
vnx_svc_entry *service_of(const vnx_msg *msg)
{
    vnx_svc_entry *e = vnx_bb_own_service_at(msg->hdr.svcindex);
    if (e && strncmp(e->name, msg->hdr.svcname, VNX_SVCNAME_MAX) == 0)
        return e;
    return vnx_bb_own_service(msg->hdr.svcname);
}

// Marks this server busy with the request's call (or idle, BUSY false).
void mark_busy(const vnx_msg *msg, bool busy)
{
    bool lock = vnx_bb_lock_required() && vnx_bb_lock() == 0;
    if (vnx_srv_entry *me = vnx_bb_own_server()) {
        me->busy = busy ? 1 : 0;
        if (busy && msg) {
            vnx_srv_callinfo &ci = me->callinfo;
            ci.tstamp[0] = msg->hdr.tstamp[0];
            ci.tstamp[1] = msg->hdr.tstamp[1];
            memcpy(ci.cltid, msg->hdr.cltid.w, sizeof ci.cltid);
            ci.flags = msg->hdr.flags;
            snprintf(ci.svcname, sizeof ci.svcname, "%.127s", msg->hdr.svcname);
        }
    }
    if (lock)
        vnx_bb_unlock_unchanged();
}

// Ends an SCO made for a call that could not be handed over: everything
// it holds goes with its session, the holder is free again.
void drop_outbound(SCO_Holder *h)
{
    holder_lock(h);
    SCO_fail_and_release(h);
}

} // namespace

namespace {

enum { SEC_FIELD_BLOCK1 = 102, SEC_FIELD_BLOCK2 = 103, SEC_FIELD_TOKEN = 104 };
enum { AUDIT_NO_SIGNATURE = 21, AUDIT_NOT_ENCRYPTED = 22, PKCS7_VERIFY = 0x400000 };

// Occurrence 0 of the carray field ID of BUF into BLOCK (emptied when the
// field is absent).  0, or -1 with the platform error set.
int take_block(const char *buf, int id, vnx_secblock *block)
{
    block->len = 0;
    const qbl32_fid fid = QBL32_MKID(FLD_CARRAY, id);
    const int32_t n = buf ? qbl32_len(buf, fid, 0) : -1;
    if (n <= 0)
        return 0;
    if (vnx_secblock_reserve(block, n) != 0) {
        vnx_tperrno = VNX_TPEOS;
        *vnx_tperrdetail_addr() = VNX_TPED_OS;
        return -1;
    }
    uint32_t len = (uint32_t)n;
    if (qbl32_get(buf, fid, 0, block->data, &len) != 0) {
        vnx_tperrno = VNX_TPESYSTEM;
        return -1;
    }
    block->len = (long)len;
    return 0;
}

// A refused request reported to the platform's audit.
void audit_postop(vnx_ctx *, const void *token, long token_len, const char *name, int reason, const char *data,
                  long len)
{
    if (vnx_bb_flags() & VNX_BB_SECURITY_OFF)
        return;
    if (_e_sec_audit_postop(token, token_len, reason, name, data, len, 3) != 0)
        vnx_catlog(VNX_SET_DROSK, 409, name);
}

} // namespace

int get_security_tokens(vnx_ctx *, const char *, vnx_msg *msg)
{
    vnx_secstate *sec = vnx_secstate_get();
    const char *buf = msg ? vnx_msg_secbuf(msg) : nullptr;
    if (!buf) {
        sec->block1.len = sec->block2.len = sec->token.len = 0;
        sec->qbl32_used = 0;
        return 0;
    }
    if (take_block(buf, SEC_FIELD_BLOCK1, &sec->block1) != 0 || take_block(buf, SEC_FIELD_BLOCK2, &sec->block2) != 0 ||
        take_block(buf, SEC_FIELD_TOKEN, &sec->token) != 0)
        return -1;
    const int32_t size = qbl32_sizeof(buf);
    if (size <= 0)
        return -1;
    if (!sec->qbl32 || qbl32_sizeof(sec->qbl32) < size) {
        char *b = static_cast<char *>(realloc(sec->qbl32, (size_t)size));
        if (!b) {
            vnx_tperrno = VNX_TPEOS;
            *vnx_tperrdetail_addr() = VNX_TPED_OS;
            return -1;
        }
        sec->qbl32 = b;
        if (qbl32_init(b, (uint32_t)size) != 0)
            return -1;
    }
    if (qbl32_copy(sec->qbl32, buf) != 0)
        return -1;
    sec->qbl32_used = qbl32_used(sec->qbl32);
    return 0;
}

namespace {

// The shared-table lock: the transaction layer's when it keeps the
// platform's tables, else the platform's own.  1 taken now, 2 held
// already (not to be released), -1.
int table_lock(vnx_ctx *ctx)
{
    if (transactions_ops.wstx_enabled())
        return transactions_ops.wstx_platform_lock(ctx);
    return vnx_table_lock() == 0 ? 1 : -1;
}

void table_unlock(vnx_ctx *ctx, int taken)
{
    if (taken != 1)
        return;
    if (transactions_ops.wstx_enabled())
        transactions_ops.wstx_platform_unlock(ctx);
    else
        vnx_table_unlock();
}

void table_sync(vnx_ctx *ctx)
{
    if (transactions_ops.wstx_enabled())
        transactions_ops.wstx_platform_sync(ctx);
    else
        vnx_tm_sync();
}

// Finds or adds this server's group in the entry: 0 to go on with the
// registration, or the result itself (*final set).  Lock held; released here on a state conflict.
int join_group(vnx_ctx *ctx, vnx_tran_entry *e, const vnx_msg *m, int *taken, bool *final)
{
    vnx_server_ctx *sc = vnx_server_context();
    for (int i = 0; i < e->ngroups; i++) {
        vnx_tran_group &g = e->groups[i];
        if (g.grpid != sc->grpid)
            continue;
        if ((g.state & 0xf) == VNX_GS_ACTIVE) {
            g.newmark = 1;
            return 0;
        }
        table_unlock(ctx, *taken);
        *taken = 0;
        if ((g.state & 0xf) != VNX_GS_ROLLEDBACK)
            vnx_userlog("ERROR: Service request found state %s for group %s", vnx_tran_group_state_name(g.state),
                        vnx_group_name(sc->grpid));
        *final = true;
        // No conversation of this server is ever marked in the platform's
        // conversation table, so a conversational request goes on.
        const bool conv = (m->hdr.flags & VNX_MSG_CONV) != 0;
        const uint32_t flags = m->tran_flags;
        return conv && !((flags & 0x400000) && (flags & 4)) ? 0 : -1;
    }
    if (e->ngroups >= VNX_TRAN_MAXGROUPS) {
        vnx_userlog("ERROR: Service request problem: %s", "TMGMAXGROUPS");
        return -1;
    }
    vnx_tran_group &g = e->groups[e->ngroups++];
    g = vnx_tran_group{};
    g.grpid = (int16_t)sc->grpid;
    g.state = VNX_GS_ACTIVE;
    g.newmark = 1;
    return 0;
}

// Joins this server's group to the request's transaction, the lock held:
// 0 or -1.
int join_transaction(vnx_ctx *ctx, const vnx_msg *m, const unsigned char *tranpart, int *taken)
{
    vnx_tranctx *t = vnx_tranctx_get();
    if (!t->mode || !tranpart)
        return 0;
    table_sync(ctx);
    t->flags |= m->tran_flags;
    memcpy(t->xid, tranpart, VNX_XID_SIZE);
    if (t->flags & VNX_TF_LATER_PHASE) {
        vnx_tran_attach();
        return 0;
    }
    if (t->flags & VNX_TF_JOIN) {
        t->flags |= VNX_TF_WORKING;
        t->joined = 1;
    }
    vnx_server_ctx *sc = vnx_server_context();
    vnx_tran_entry *e = vnx_tran_attach();
    if (!e) {
        int32_t origin;
        memcpy(&origin, tranpart, sizeof origin);
        // This server began it and has forgotten it: nothing to join.
        if (origin == sc->identity)
            return -1;
        e = vnx_tran_entry_new(VNX_TS_ACTIVE, 0x1100, sc->grpid);
    }
    if (!e) {
        vnx_userlog("ERROR: Service request problem: %s", "_tmgadd");
        return -1;
    }
    bool final = false;
    int rc = join_group(ctx, e, m, taken, &final);
    if (final || rc != 0)
        return rc;
    if (e->reg[0] != 0 || e->reg[1] != 1)
        return -1;
    if (vnx_tran_group_add(sc->grpid) != 0) {
        e->reg[1] = 2;
        return -1;
    }
    t->flags |= VNX_TF_WORKING;
    return 0;
}

} // namespace

int _tmgadd(vnx_ctx *ctx, vnx_msg **msg, vnx_msghdr *hdr, const unsigned char *tranpart)
{
    vnx_msg *m = *msg;
    int taken = table_lock(ctx);
    vnx_tranctx *t = vnx_tranctx_get();
    t->joined = 0;
    t->flags &= ~(uint32_t)VNX_TF_WORKING;
    int rc = taken < 0 ? -1 : join_transaction(ctx, m, tranpart, &taken);
    if (rc != 0 || taken > 0)
        table_sync(ctx);
    table_unlock(ctx, taken);
    if (rc == 0)
        return 0;
    // The client is answered at once: left unanswered it would wait out its
    // block time for a request that is never served.
    return refuse_request(ctx, m, hdr->svcname, VNX_TPETRAN, -1);
}

int _drosk_tmrcvrq(vnx_ctx *ctx, vnx_msg **msg, vnx_msghdr *hdr)
{
    vnx_msg *m = *msg;
    char name[VNX_SVCNAME_MAX + 1];
    snprintf(name, sizeof name, "%.127s", hdr->svcname);
    vnx_svc_entry *e = service_of(m);
    if (!e && strcmp(name, "ADJUNCTBB") == 0)
        e = vnx_bb_own_service("..ADJUNCTBB");
    if (!e) {
        vnx_catlog(VNX_SET_DROSK, 410, name);
        return refuse_request(ctx, m, name, VNX_TPENOENT, -1);
    }
    vnx_callstate_get()->cursvc = e->entry_id;
    // Under security the caller must also be a live registered client.
    if (vnx_rq_check(e->name, &hdr->cltid) != 0)
        return refuse_request(ctx, m, name, vnx_tperrno ? vnx_tperrno : VNX_TPEPERM, -1);
    int sign = 0, encrypt = 0;
    vnx_svc_security(name, &sign, &encrypt);
    if (get_security_tokens(ctx, "_drosk_tmrcvrq", m) != 0)
        return refuse_request(ctx, m, name, vnx_tperrno ? vnx_tperrno : VNX_TPESYSTEM, -1);
    vnx_secstate *sec = vnx_secstate_get();
    char *data = m->nodata ? nullptr : m->buf;
    long len = data ? vnx_msg_data_length(m) : 0;
    auto unprotected = [&](int catalog, int reason) {
        if (catalog == 411)
            vnx_catlog(VNX_SET_DROSK, 411, name, sign ? "Y" : "N", encrypt ? "Y" : "N");
        else if (catalog)
            vnx_catlog(VNX_SET_DROSK, catalog, name);
        if (reason)
            audit_postop(ctx, sec->token.data, sec->token.len, name, reason, data, len);
        return refuse_request(ctx, m, name, VNX_TPESYSTEM, -1);
    };
    if (sign || encrypt) {
        if (!vnx_pkcs7_present(m)) {
            if (encrypt)
                audit_postop(ctx, sec->token.data, sec->token.len, name, AUDIT_NOT_ENCRYPTED, data, len);
            return unprotected(411, sign ? AUDIT_NO_SIGNATURE : 0);
        }
        if (!sign && !vnx_pkcs7_encrypted(m))
            return unprotected(412, AUDIT_NOT_ENCRYPTED);
        if (sign) {
            const int verified = vnx_pkcs7_verify(m, PKCS7_VERIFY);
            if (verified < 0)
                return unprotected(413, 0);
            if (verified == 0)
                return unprotected(415, AUDIT_NO_SIGNATURE);
            if (encrypt && !vnx_pkcs7_encrypted(m))
                return unprotected(414, AUDIT_NOT_ENCRYPTED);
        }
    }
    int rc = _e_sec_authorize_preop(ctx, sec->block1.data, sec->block1.len, name, &data, &len, 0);
    int err = rc == VNX_SEC_PERM ? VNX_TPEPERM : VNX_TPESYSTEM;
    if (data) {
        // The pre-operation may have put the data into a buffer of its own.
        vnx_msg *carrier = vnx_buf_msg(data);
        if (!carrier) {
            vnx_catlog(VNX_SET_DROSK, 300, "vnxmisc", 838);
            rc = -1;
            err = VNX_TPEOS;
        } else {
            *msg = m = carrier;
        }
    }
    vnx_callstate *cs = vnx_callstate_get();
    if (rc == 0) {
        snprintf(cs->postop_svc, sizeof cs->postop_svc, "%s", name);
        cs->postop_pending = 1;
        if (data && len >= 0)
            m->datalen = len;
        if (_e_sec_audit_preop(ctx, sec->block2.data, sec->block2.len, name, data, len, 0) == 0)
            return client_ctx_set_security(ctx) == 0 ? 0 : refuse_request(ctx, m, name, VNX_TPESYSTEM, -1);
        vnx_catlog(VNX_SET_DROSK, 418, name);
        err = VNX_TPESYSTEM;
    } else if (rc != VNX_SEC_PERM && err != VNX_TPEOS) {
        vnx_catlog(VNX_SET_DROSK, 417, "vnxmisc", 867);
    }
    char *none = nullptr;
    long zero = 0;
    _e_sec_authorize_postop(ctx, sec->block1.data, sec->block1.len, name, &none, &zero, VNX_OUTCOME_REFUSED);
    cs->postop_pending = 0;
    cs->postop_svc[0] = '\0';
    if (_e_sec_audit_postop(sec->block2.data, sec->block2.len, VNX_OUTCOME_REFUSED, name, nullptr, 0, 3) != 0)
        vnx_catlog(VNX_SET_DROSK, 419, name);
    const int result = client_ctx_set_security(ctx) == 0 ? -1 : -2;
    return refuse_request(ctx, m, name, err, result);
}

int caller_token_span(const unsigned char *token, long len, long *offset, long *length)
{
    if (!token || len <= 2)
        return 0;
    long prefix = 0;
    if (token[0] & 0x4)
        prefix = 32 + token[1];
    else if (token[0] & 0x3)
        prefix = token[1];
    else if (token[0] & 0x80)
        return 0;
    const long n = len - 2 - prefix;
    if (n < 1)
        return 0;
    *offset = 2 + prefix;
    *length = n;
    return 1;
}

namespace {

// The caller's token, when the thread holds one, goes with its outbound
// call (kind 2): a copy in the SCO's session.  0, or -1 for no memory.
int take_caller_token(SCO *sco)
{
    // Without the board's security the token block is not this request's.
    if (vnx_bb_flags() & VNX_BB_SECURITY_OFF)
        return 0;
    const vnx_secstate *sec = vnx_secstate_get();
    long offset = 0, n = 0;
    if (!caller_token_span(sec->token.data, sec->token.len, &offset, &n))
        return 0;
    auto *token = static_cast<sco_token *>(WS_MSessionAllocAny(sco->session, sizeof(sco_token)));
    char *data = static_cast<char *>(WS_MSessionAllocAny(sco->session, (size_t)n + 1));
    if (!token || !data)
        return -1;
    memcpy(data, sec->token.data + offset, (size_t)n);
    data[n] = '\0';
    token->data = data;
    token->length = (int32_t)n;
    sco->token = token;
    sco->token_kind = 2;
    return 0;
}

} // namespace

int dispatch_outbound_request(vnx_ctx *ctx, vnx_msg *msg)
{
    if (!msg) {
        vnx_catlog(VNX_SET_DROSK, 423);
        return -1;
    }
    if (msg->hdr.flags & VNX_MSG_CONV) {
        vnx_catlog(VNX_SET_DROSK, 402);
        return -1;
    }
    vnx_svc_entry *svc = service_of(msg);
    if (!svc) {
        vnx_tperrno = VNX_TPENOENT;
        vnx_catlog(VNX_SET_DROSK, 424, msg->hdr.svcname);
        return -1;
    }
    mark_busy(msg, true);
    vnx_callstate_get()->cursvc = svc->entry_id;
    // The reply message takes over the request's buffer, which is the
    // outbound call's input until the client is answered: the next receive
    // gets a buffer of its own and cannot overwrite it.
    vnx_msg *reply = vnx_reply_make(ctx, msg);
    if (!reply) {
        vnx_catlog(VNX_SET_DROSK, 425);
        return -1;
    }
    reply->hdr.stamp = VNX_STAMP_REPLY;
    auto fail = [&](int catalog, int err, SCO_Holder *h) {
        if (h)
            drop_outbound(h);
        vnx_msg_free(reply);
        if (catalog)
            vnx_catlog(VNX_SET_DROSK, catalog);
        if (err)
            vnx_tperrno = err;
        if (callctx_count() == 0)
            mark_busy(nullptr, false);
        return -1;
    };
    SCO_Holder *h = SCO_holder_alloc();
    SCO *sco = h ? holder_get_sco(h) : nullptr;
    if (!sco)
        return fail(427, VNX_TPELIMIT, nullptr);
    // A free holder holds a connection only when it is still the holder's
    // own (every release after a failure closes it): it goes on with the
    // holder's next call.
    Connection *kept = sco->conn;
    if (SCO_init(sco) != 0) {
        transport_ops.conn_close_delete(&kept);
        SCO_holder_release(h);
        return fail(427, VNX_TPELIMIT, nullptr);
    }
    sco->conn = kept;
    sco->direction = SCO_DIR_OUTBOUND;
    sco->service_name = WS_MSessionStrDup(sco->session, msg->hdr.svcname);
    if (!sco->service_name)
        return fail(427, VNX_TPEOS, h);
    long len = reply->nodata || !reply->buf ? 0 : vnx_msg_data_length(reply);
    if (len > 0) {
        sco->reply_data = reply->buf;
        sco->reply_len = len;
    }
    if (msg->has_tran)
        memcpy(sco->xid, msg->tranpart, sizeof sco->xid);
    // The caller's execution context goes on with the outbound request; the
    // copy lives in the SCO's session, so every end of the SCO frees it.
    vnx_ecid ecid;
    if (msg->ctxbuf && vnx_ecid_from_ctxbuf(msg->ctxbuf, &ecid) == 0) {
        char text[sizeof ecid.text];
        if (vnx_ecid_to_text(&ecid, text, sizeof text) == 0)
            sco->ecid = WS_MSessionStrDup(sco->session, text);
    }
    sco->caller_appkey = msg->hdr.appkey;
    if (take_caller_token(sco) != 0)
        return fail(427, VNX_TPEOS, h);
    monitor_outbound_start(ctx, h, msg);
    sco->event = EV_WAKEUP;
    int slot = callctx_take_slot(ctx);
    if (slot < 0)
        return fail(428, VNX_TPELIMIT, h);
    if (callctx_save(ctx, slot, holder_index(h), reply) != 0) {
        callctx_save(ctx, slot, -1, nullptr);
        return fail(428, VNX_TPELIMIT, h);
    }
    if (worker_spawn(h) == 0)
        return 0;
    holder_lock(h);
    if (storage_append_2(h) == 0)
        return 0;
    holder_unlock(h);
    // The saved context owns the reply message: releasing it frees the
    // reply once, and the request buffer with it.
    int previous = -1;
    int found = callctx_find(ctx, holder_index(h), &previous);
    if (found >= 0)
        callctx_release(ctx, found, previous);
    reply = nullptr;
    return fail(429, VNX_TPESYSTEM, h);
}

int outbound_reply_error(const SCO_error *e, int current)
{
    if (!e)
        return current;
    switch (e->code) {
    case 1000:
        return VNX_TPENOENT;
    case 1001:
    case 1002:
    case 1003:
        return VNX_TPESVCERR;
    case 1004:
        return VNX_TPEPERM;
    case 1005:
        return VNX_TPESVCFAIL;
    case 1006:
        return VNX_TPEITYPE;
    case 1007:
        return VNX_TPEOTYPE;
    case 1008:
        return VNX_TPEOS;
    case 1011:
        return VNX_TPETRAN;
    case 2000:
        return VNX_TPETIME;
    default:
        // 1009, 1010 and every code the table does not name.
        return VNX_TPESYSTEM;
    }
}

int update_service_counters(vnx_ctx *)
{
    if (vnx_bb_sync_pending() > 0 && vnx_bb_sync() != 0)
        return -1;
    vnx_callstate *cs = vnx_callstate_get();
    // The board's look-up leaves the thread's error word set even when it
    // finds the entry; the reply's error must not depend on it.
    const int saved = vnx_tperrno;
    vnx_svc_entry e{};
    bool known = cs->cursvc && vnx_bb_service_by_id(cs->cursvc, &e) == 0;
    vnx_tperrno = saved;
    bool lock = vnx_bb_lock_required();
    if (lock && vnx_bb_lock() != 0)
        return -1;
    if (vnx_srv_entry *me = vnx_bb_own_server()) {
        // the board's own accounting adds to these without the lock
        __atomic_fetch_add(&me->requests, 1u, __ATOMIC_RELAXED);
        if (known) {
            __atomic_fetch_add(&me->load, (uint32_t)(e.load > 0 ? e.load : 0), __ATOMIC_RELAXED);
            snprintf(me->last_service, sizeof me->last_service, "%s", e.name);
        }
        if (callctx_count() == 0)
            me->busy = 0;
    }
    if (lock)
        vnx_bb_unlock_unchanged();
    int rc = known && vnx_svc_account(cs->cursvc, 0) != 0 ? -1 : 1;
    vnx_tperrno = saved;
    return rc;
}

namespace {

// The SCO goes back to the workers, resuming in ReadyDeletion.
void resume_ready_deletion(SCO_Holder *holder, SCO *sco)
{
    if (sco->request_buf) {
        tpfree(sco->request_buf);
        sco->request_buf = nullptr;
        sco->request_len = 0;
    }
    sco->state = ST_EnVarnexQ;
    sco->resume = ST_ReadyDeletion;
    sco->event = EV_WAKEUP;
    if (SCO_storage->append_2(holder) != 0)
        SCO_fail_and_release(holder);
}

} // namespace

namespace {

// What the security post-operations leave of a reply: no data at all, or
// the length they report (-1: unchanged).
struct Postops {
    bool no_data = false;
    long len = -1;
};

// The security post-operations of a call whose pre-operations passed, run
// on the reply that goes to the client.  A refusal or a failure sets the
// platform error the client gets (unless the call has its own) and leaves
// the reply without data.
Postops reply_postops(vnx_ctx *ctx, SCO *sco, vnx_msg *dispatched)
{
    Postops out;
    vnx_callstate_get()->postop_pending = 0;
    if (get_security_tokens(ctx, "_drosk_snd_rply", dispatched) != 0)
        return out;
    const vnx_secstate *sec = vnx_secstate_get();
    const char *name = sco->service_name ? sco->service_name : "";
    int outcome = !sco->error                   ? VNX_OUTCOME_OK
                  : vnx_tperrno == VNX_TPEPERM ? VNX_OUTCOME_PERM
                                               : VNX_OUTCOME_ERROR;
    char *data = sco->request_buf;
    long len = data && sco->request_len > 0 ? sco->request_len : 0;
    const int rc = _e_sec_authorize_postop(ctx, sec->block1.data, sec->block1.len, name, &data, &len, outcome);
    if (rc != 0) {
        out.no_data = true;
        if (outcome == VNX_OUTCOME_OK)
            outcome = VNX_OUTCOME_PERM;
        if (!sco->error && (rc == VNX_SEC_REFUSED || rc == VNX_SEC_PERM)) {
            vnx_tperrno = VNX_TPEPERM;
        } else if (!sco->error) {
            vnx_tperrno = VNX_TPESYSTEM;
            vnx_catlog(VNX_SET_DROSK, 403, "vnxserver", 2429);
        }
    } else {
        out.len = len;
    }
    if (_e_sec_audit_postop(sec->block2.data, sec->block2.len, outcome, name, out.no_data ? nullptr : data,
                            out.no_data ? 0 : len, 3) != 0) {
        vnx_catlog(VNX_SET_DROSK, 404, name);
        if (!sco->error) {
            vnx_tperrno = VNX_TPESYSTEM;
            vnx_catlog(VNX_SET_DROSK, 403, "vnxserver", 2465);
            out.no_data = true;
        }
    }
    return out;
}

} // namespace

int drosk_snd_rply(vnx_ctx *ctx, pcall_slot *slot)
{
    if (!slot || !slot->object)
        return -1;
    SCO_Holder *holder = slot->object;
    SCO *sco = holder_get_sco(holder);
    if (!sco) {
        holder_unlock(holder);
        return -1;
    }
    const cfg_operation *op = sco->service_def;
    vnx_tperrno = 0;
    int previous = -1;
    int index = callctx_find(ctx, holder_index(holder), &previous);
    if (index < 0) {
        resume_ready_deletion(holder, sco);
        return -1;
    }
    callctx_restore(ctx, index);
    const callctx_entry &saved = callctx_get_table()->entries[index];
    const Postops post = saved.postop_pending ? reply_postops(ctx, sco, saved.reply) : Postops{};
    // The client's request buffer belongs to the saved reply message,
    // which goes now: the SCO forgets it first.
    sco->reply_data = nullptr;
    sco->reply_len = 0;
    callctx_release(ctx, index, previous);
    update_service_counters(ctx);
    timing_report(op, holder);

    vnx_msg *reply = sco->request_buf ? vnx_buf_msg(sco->request_buf) : nullptr;
    bool made = false;
    if (!reply) {
        if (sco->request_buf)
            vnx_catlog(VNX_SET_DROSK, 406);
        reply = vnx_msg_new();
        made = true;
        if (reply)
            reply->nodata = 1;
    }
    int rc = -1;
    if (reply) {
        vnx_callstate *cs = vnx_callstate_get();
        vnx_reply_reset(reply);
        snprintf(reply->hdr.svcname, sizeof reply->hdr.svcname, "%s", sco->service_name ? sco->service_name : "");
        reply->hdr.ci = cs->ci;
        reply->hdr.cltid = cs->cltid;
        reply->hdr.reply_expected = 1;
        reply->hdr.error = outbound_reply_error(sco->error, made && !sco->error ? VNX_TPESVCERR : vnx_tperrno);
        reply->hdr.urcode = 0;
        reply->hdr.token = 0;
        if (!made) {
            reply->nodata = post.no_data ? 1 : 0;
            reply->datalen = post.no_data ? 0 : sco->request_len;
            if (!post.no_data && post.len >= 0 && sco->request_len > 0 && post.len < sco->request_len)
                reply->datalen = post.len;
            reply->len_from_buf = !post.no_data && sco->request_len < 1;
        }
        copy_http_headers_to_message(ctx, holder, reply);
        monitor_outbound_reply(ctx, holder, reply);
        rc = 0;
        if (cs->ci_present && vnx_msg_send_reply(ctx, reply, 0x400002) != 0) {
            vnx_catlog(VNX_SET_DROSK, 407);
            rc = 0;
        }
        if (made)
            vnx_msg_free(reply);
    }
    vnx_callstate_reset();
    resume_ready_deletion(holder, sco);
    return rc;
}

/* ---------------------------------------------------------------------
 * Decoration
 * ------------------------------------------------------------------- */

namespace {

const char HTTP_PROPERTY[] = "HTTP";
const char *const CREDENTIAL_HEADERS[] = {"Authorization", "Proxy-Authorization", "Cookie"};

// A new empty QBL32 buffer (malloc) for NFIELDS fields and NBYTES bytes.
char *new_fields(uint32_t nfields, uint32_t nbytes)
{
    uint32_t size = qbl32_needed(nfields, nbytes);
    auto *buf = static_cast<char *>(size ? malloc(size) : nullptr);
    if (buf && qbl32_init(buf, size) != 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}

struct FieldsFree {
    void operator()(char *p) const { free(p); }
};
using Fields = std::unique_ptr<char, FieldsFree>;

// The "HTTP" message of the SCO; NULL after logging NOT_FOUND or EMPTY.
HttpMessage *http_of(SCO_Holder *holder, int not_found, int empty)
{
    void *v = nullptr;
    if (SCO_get_property(holder, &v, HTTP_PROPERTY) != 0) {
        vnx_catlog(VNX_SET_DROSK, not_found, HTTP_PROPERTY);
        return nullptr;
    }
    if (!v)
        vnx_catlog(VNX_SET_DROSK, empty, HTTP_PROPERTY);
    return static_cast<HttpMessage *>(v);
}


// One name and value pair as the next occurrence of the header fields.
// 0, or the catalog number of the part that failed.
int add_pair(char **buf, int occ, const char *name, const char *value, int name_catalog, int value_catalog)
{
    if (http_fields_add(buf, CTX_FIELD_HEADER_NAME, occ, name) != 0)
        return name_catalog;
    if (http_fields_add(buf, CTX_FIELD_HEADER_VALUE, occ, value) != 0)
        return value_catalog;
    return 0;
}

// Indexes BUF and merges it into the message's context buffer.
int index_and_merge(vnx_ctx *ctx, vnx_msg *msg, char *buf)
{
    qbl32_index(buf, 0);
    return merge_context_fields(ctx, msg, buf);
}

struct HeaderCopy {
    char **buf;
    int occ;
    int failed;
};

} // namespace

int http_field_is_safe(const char *name, const char *value, long length)
{
    if (!name || !*name || !value)
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (!text_is_token_char(*p))
            return 0;
    size_t n = strlen(value);
    if (length >= 0 && (size_t)length != n)
        return 0; // a NUL inside the value
    return strpbrk(value, "\r\n") == nullptr;
}

int http_field_is_credential(const char *name)
{
    for (const char *c : CREDENTIAL_HEADERS)
        if (name && strcasecmp(name, c) == 0)
            return 1;
    return 0;
}

int http_fields_add(char **buf, int32_t field, int occ, const char *value)
{
    if (!buf || !*buf || !value)
        return -1;
    const uint32_t step = qbl32_needed(10, 256) - qbl32_needed(0, 0);
    for (;;) {
        if (qbl32_change(*buf, (qbl32_fid)field, occ, value, 0) == 0)
            return 0;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            return -1;
        int32_t size = qbl32_sizeof(*buf);
        if (size < 0 || (uint32_t)size > 0x7FFFFFFFu - step)
            return -1;
        uint32_t bigger = (uint32_t)size + step;
        auto *p = static_cast<char *>(realloc(*buf, bigger));
        if (!p)
            return -1;
        *buf = p;
        if (qbl32_resize(p, bigger) != 0)
            return -1;
    }
}

int merge_context_fields(vnx_ctx *, vnx_msg *msg, const char *buf)
{
    if (!msg || !buf)
        return -1;
    char *have = vnx_msg_ctxbuf(msg);
    if (!have)
        return vnx_msg_ctxbuf_set(msg, buf) == 0 ? 0 : -1;
    // Each round grows the context buffer by at least all BUF holds, so a
    // second shortage means something else is wrong.
    for (int round = 0; round < 2; round++) {
        if (qbl32_concat(vnx_msg_ctxbuf(msg), buf) == 0)
            return 0;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            break;
        int32_t used = qbl32_used(vnx_msg_ctxbuf(msg));
        int32_t more = qbl32_used(buf);
        int32_t nfields = qbl32_num(vnx_msg_ctxbuf(msg));
        int32_t nmore = qbl32_num(buf);
        uint32_t need = (used < 0 || more < 0 || nfields < 0 || nmore < 0)
                            ? 0
                            : qbl32_needed((uint32_t)(nfields + nmore), (uint32_t)used + (uint32_t)more);
        if (need == 0 || vnx_msg_ctxbuf_resize(msg, (long)need) != 0) {
            vnx_catlog(VNX_SET_DROSK, 1734);
            return -1;
        }
    }
    vnx_catlog(VNX_SET_DROSK, 1735, qbl32_strerror(*qbl32_error_addr()));
    return -1;
}

int copy_ecid_to_message(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    HttpMessage *http = http_of(holder, 1724, 1725);
    if (!http || !msg)
        return -1;
    const char *header = transport_ops.http_header(http, "ECID-Context");
    if (!header)
        return 0;
    vnx_ecid ecid;
    char text[sizeof ecid.text];
    if (!http_field_is_safe("ECID-Context", header, -1) || vnx_ecid_from_text(header, &ecid) != 0 ||
        vnx_ecid_to_text(&ecid, text, sizeof text) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1726);
        return -1;
    }
    if (vnx_msg_ctxbuf(msg)) {
        // A full context buffer is grown once by what the id needs.
        int rc = qbl32_change(vnx_msg_ctxbuf(msg), CTX_FIELD_ECID, 0, text, 0);
        if (rc != 0 && *qbl32_error_addr() == QBL_ENOSPACE) {
            long size = (long)qbl32_sizeof(vnx_msg_ctxbuf(msg)) + (long)qbl32_needed(1, (uint32_t)sizeof text);
            if (vnx_msg_ctxbuf_resize(msg, size) == 0)
                rc = qbl32_change(vnx_msg_ctxbuf(msg), CTX_FIELD_ECID, 0, text, 0);
            else
                *qbl32_error_addr() = QBL_ENOSPACE;
        }
        if (rc != 0) {
            vnx_catlog(VNX_SET_DROSK, 1727, qbl32_strerror(*qbl32_error_addr()));
            return -1;
        }
        return 0;
    }
    Fields buf(new_fields(20, 2048));
    if (!buf)
        return -1;
    if (qbl32_append(buf.get(), CTX_FIELD_ECID, text, 0) != 0) {
        vnx_catlog(VNX_SET_DROSK, 1728, qbl32_strerror(*qbl32_error_addr()));
        return -1;
    }
    qbl32_index(buf.get(), 0);
    return vnx_msg_ctxbuf_set(msg, buf.get()) == 0 ? 0 : -1;
}

int copy_request_line_to_message(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco = holder_get_sco(holder);
    if (!sco || sco->direction != SCO_DIR_INBOUND || !srv_instance || !(srv_instance->flags & CFG_IF_REQUEST_LINE))
        return 0;
    HttpMessage *http = http_of(holder, 1729, 1730);
    if (!http || !msg)
        return -1;
    http_facts facts;
    if (transport_ops.http_message_facts(http, &facts) != 0)
        return -1;
    if (!facts.request_line) {
        vnx_userlog("ERROR: Request line is not found");
        return -1;
    }
    Fields buf(new_fields(40, 4096));
    if (!buf) {
        vnx_catlog(VNX_SET_DROSK, 1731);
        return -1;
    }
    const TransportClass *t = sco->conn ? sco->conn->transport : nullptr;
    const char *protocol = t && t->name ? t->name() : "http";
    char *p = buf.release();
    int rc = add_pair(&p, 0, "Request-Line", facts.request_line, 1, 1);
    if (rc != 0)
        vnx_userlog("ERROR: internal error while appending Request-Line");
    else if ((rc = add_pair(&p, 1, "URL-Protocol", protocol, 1, 1)) != 0)
        vnx_userlog("ERROR: internal error while appending URL-Protocol");
    buf.reset(p);
    if (rc != 0)
        return -1;
    return index_and_merge(ctx, msg, buf.get());
}

int copy_http_headers_to_message(vnx_ctx *ctx, SCO_Holder *holder, vnx_msg *msg)
{
    if (!srv_instance || !(srv_instance->flags & CFG_IF_HTTP_HEADERS))
        return 0;
    HttpMessage *http = http_of(holder, 1729, 1730);
    if (!http || !msg)
        return -1;
    http_facts facts;
    if (transport_ops.http_message_facts(http, &facts) != 0)
        return -1;
    Fields buf(new_fields(40, 4096));
    if (!buf) {
        vnx_catlog(VNX_SET_DROSK, 1731);
        return -1;
    }
    char *p = buf.release();
    HeaderCopy copy{&p, 0, 0};
    // A header without a value, one that could not be sent on as a header
    // and the caller's credentials are left out; the others all go.
    hash_walk(facts.headers,
              [](const char *name, void *value, void *arg) -> int {
                  auto *c = static_cast<HeaderCopy *>(arg);
                  const char *v = static_cast<const char *>(value);
                  if (!v || !*v || http_field_is_credential(name) || !http_field_is_safe(name, v, -1))
                      return 0;
                  c->failed = add_pair(c->buf, c->occ, name, v, 1732, 1733);
                  if (c->failed)
                      return -1;
                  c->occ++;
                  return 0;
              },
              &copy);
    buf.reset(p);
    if (copy.failed) {
        vnx_catlog(VNX_SET_DROSK, copy.failed);
        return -1;
    }
    return index_and_merge(ctx, msg, buf.get());
}

/* ---------------------------------------------------------------------
 * Monitoring points
 * ------------------------------------------------------------------- */

namespace {

vnx_monitor_hooks *hooks()
{
    return vnx_service_ctx()->monitor;
}

const char *msg_data(const vnx_msg *msg)
{
    return msg->nodata ? nullptr : msg->buf;
}

long msg_length(const vnx_msg *msg)
{
    return msg->nodata || !msg->buf ? 0 : msg->datalen;
}

// The common steps: 0 when monitoring is off (nothing to report), -1 for
// a missing part (logged when it is the statistics record), 1 with the
// SCO and its statistics record.
int monitored(SCO_Holder *holder, vnx_msg *msg, SCO **sco, statistic_record **stat)
{
    if (ws_monitoring_off())
        return 0;
    *sco = holder && msg ? holder_get_sco(holder) : nullptr;
    if (!*sco)
        return -1;
    void *v = nullptr;
    if (SCO_get_property(holder, &v, STATISTIC_MODULE) != 0 || !v) {
        vnx_catlog(VNX_SET_DROSK, 188, STATISTIC_MODULE);
        return -1;
    }
    *stat = static_cast<statistic_record *>(v);
    return 1;
}

void point(const char *name, SCO_Holder *holder, const char *svc, const SCO *sco)
{
    vnx_monitor_hooks *h = hooks();
    if (h && h->point)
        h->point(name, holder_index(holder), svc, sco->created_sec);
}

// The point "droskin"; as monitored().
int droskin(SCO_Holder *holder, vnx_msg *msg, SCO **sco)
{
    statistic_record *stat;
    int rc = monitored(holder, msg, sco, &stat);
    if (rc > 0)
        point("droskin", holder, stat->name, *sco);
    return rc;
}

} // namespace

int monitor_request_point(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco;
    return droskin(holder, msg, &sco) < 0 ? -1 : 0;
}

int monitor_request_in(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco;
    int rc = droskin(holder, msg, &sco);
    if (rc <= 0)
        return rc;
    vnx_monitor_hooks *h = hooks();
    if (h && h->request)
        h->request(vnx_tperrno, holder_index(holder), sco->service_name ? sco->service_name : "", msg_data(msg),
                   msg_length(msg), 3);
    return 0;
}

int monitor_request_reply(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco;
    int rc = droskin(holder, msg, &sco);
    if (rc <= 0)
        return rc;
    vnx_monitor_hooks *h = hooks();
    if (h && h->reply)
        h->reply(msg->hdr.error, holder_index(holder), msg_data(msg), msg_length(msg), 0);
    return 0;
}

int monitor_outbound_start(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco;
    statistic_record *stat;
    int rc = monitored(holder, msg, &sco, &stat);
    vnx_monitor_hooks *h = hooks();
    if (rc <= 0 || !h || !h->svc_start)
        return rc < 0 ? -1 : 0;
    monitor_start_record r;
    memset(&r, 0, sizeof r);
    snprintf(r.service, sizeof r.service, "%s", sco->service_name ? sco->service_name : "");
    r.token = msg->hdr.token;
    r.data = msg_data(msg);
    r.length = msg_length(msg);
    r.client = msg->hdr.identity;
    h->svc_start(msg, &r, 0, holder_index(holder));
    return 0;
}

int monitor_outbound_reply(vnx_ctx *, SCO_Holder *holder, vnx_msg *msg)
{
    SCO *sco;
    statistic_record *stat;
    int rc = monitored(holder, msg, &sco, &stat);
    if (rc <= 0)
        return rc;
    const cfg_operation *op = sco->service_def;
    point("droskout", holder, op && op->name ? op->name : "", sco);
    vnx_monitor_hooks *h = hooks();
    if (!h || !h->svc_end)
        return 0;
    // The hook reads the outcome from the thread's error word.
    const int saved = vnx_tperrno;
    vnx_tperrno = msg->hdr.error;
    h->svc_end(msg->hdr.error ? 1 : 2, 0, msg_data(msg), msg_length(msg), 0, holder_index(holder));
    vnx_tperrno = saved;
    return 0;
}

void monitor_reply_buffer(SCO_Holder *holder, const char *data, long length)
{
    if (ws_monitoring_off())
        return;
    vnx_monitor_hooks *h = hooks();
    if (h && h->reply)
        h->reply(0, holder_index(holder), data, length, 0x20000);
}
