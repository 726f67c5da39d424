/*
 * wsmib.cpp - the management service (see wsmib.h).
 *
 * A GET of the sequence class (T_WS_SEQUENCE) in a fielded request is
 * answered with the first 64 sequences of the reliable-messaging table.
 * Every other management request is refused (catalog 1901): it is
 * answered at once with the platform error "no such entry", never with
 * success, so a management client neither waits nor takes an empty answer
 * for a result.  The environment carries no field or view tables of
 * management buffers: the answer names its fields by number.
 */
#include "wsmib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "drosktrace.h"
#include "vnx_ordal.h"
#include "vnx_qbl.h"
#include "vnx_rt.h"
#include "wsrm_table.h"

namespace {

vnx_mutex_t g_counters_lock;
bool g_lock_ready = false;
std::atomic<bool> g_logged{false};

// Fields of the framing and of the sequence class.
enum : uint32_t {
    ADM_CLASS = 6002,
    ADM_ERROR = 6006,
    ADM_OCCURS = 6011,
    ADM_OPERATION = 6012,
    ADM_WS_GATEWAY_ID = 30002101,
    ADM_WS_SEQ_ID = 30002116,
    ADM_WS_SEQ_STATUS = 30002117,
    ADM_WS_SEQ_DIRECTION = 30002118,
    ADM_WS_SEQ_ACKSTO = 30002119,
    ADM_WS_SEQ_MSGID = 30002120,
    ADM_WS_SEQ_MSGNUM = 30002121,
    ADM_WS_SEQ_LASTMSG = 30002122,
    ADM_WS_SEQ_PAIRID = 30002126
};
enum { SEQUENCE_ROWS = 64, SEQUENCE_REPLY_SIZE = 0x10000 };

qbl32_fid text_field(uint32_t number)
{
    return qbl32_make_id(FLD_STRING, number);
}

qbl32_fid long_field(uint32_t number)
{
    return qbl32_make_id(FLD_LONG, number);
}

// The string field NUMBER of BUF into OUT ("" when absent).
void text_of(const char *buf, uint32_t number, char *out, uint32_t size)
{
    uint32_t len = size;
    if (qbl32_get(buf, text_field(number), 0, out, &len) != 0)
        out[0] = '\0';
    out[size - 1] = '\0';
}

const char *state_text(int state)
{
    switch (state) {
    case WSRM_ACTIVE: return "Active";
    case WSRM_EXPIRED: return "Expired";
    case WSRM_TIMEOUT: return "Timeout";
    case WSRM_TERMINATED: return "Terminated";
    case WSRM_WAITCLEAN: return "Wait Clean";
    default: return "Unknown";
    }
}

char *copy_of(const char *text)
{
    return text ? strdup(text) : nullptr;
}

int add_text(char *buf, uint32_t number, const char *text)
{
    return qbl32_add(buf, text_field(number), text ? text : "NULL", 0);
}

int add_long(char *buf, uint32_t number, int64_t value)
{
    const int32_t v = (int32_t)value;
    return qbl32_add(buf, long_field(number), &v, sizeof v);
}

// The rows of the sequence class into REPLY: their number, or -1.
int sequence_rows(char *reply)
{
    int count = 0;
    wsmib_sequence_row *rows = wsmib_sequence_snapshot(&count);
    int added = 0, failed = 0;
    for (int i = 0; i < count && added < SEQUENCE_ROWS && !failed; i++, added++) {
        const wsmib_sequence_row &r = rows[i];
        failed = add_text(reply, ADM_WS_SEQ_ACKSTO, r.acks_to) || add_text(reply, ADM_WS_SEQ_MSGID, r.csid) ||
                 add_text(reply, ADM_WS_SEQ_ID, r.id) || add_text(reply, ADM_WS_SEQ_PAIRID, r.pair_id) ||
                 add_text(reply, ADM_WS_SEQ_DIRECTION, r.direction) ||
                 add_text(reply, ADM_WS_SEQ_STATUS, r.state) ||
                 add_long(reply, ADM_WS_SEQ_LASTMSG, (int64_t)r.last_number) ||
                 add_long(reply, ADM_WS_SEQ_MSGNUM, r.msg_count);
    }
    wsmib_sequence_snapshot_free(rows, count);
    return failed ? -1 : added;
}

// Answers a GET of the sequence class: true when the request was one (and
// is answered), false for any other request.
bool answer_sequences(const vnx_svcinfo *info, vnx_callstate *cs)
{
    if (!info || !info->data || !qbl32_is_fielded(info->data))
        return false;
    char cls[32], op[16], gateway[16];
    text_of(info->data, ADM_CLASS, cls, sizeof cls);
    text_of(info->data, ADM_OPERATION, op, sizeof op);
    if (strcmp(cls, "T_WS_SEQUENCE") != 0 || strcmp(op, "GET") != 0)
        return false;
    text_of(info->data, ADM_WS_GATEWAY_ID, gateway, sizeof gateway);
    char *reply = tpalloc("QBL32", nullptr, SEQUENCE_REPLY_SIZE);
    const int rows = reply && qbl32_add(reply, text_field(ADM_WS_GATEWAY_ID), gateway, 0) == 0 ? sequence_rows(reply)
                                                                                             : -1;
    const int32_t error = rows < 0 ? -1 : 0;
    if (rows >= 0 && (add_long(reply, ADM_OCCURS, rows) != 0 || add_long(reply, ADM_ERROR, error) != 0))
        vnx_catlog(VNX_SET_DROSK, 1);
    if (cs->ci_present && cs->reply_expected) {
        vnx_msg *r = reply ? vnx_buf_msg(reply) : nullptr;
        if (r) {
            if (cs->reqmsg)
                r->hdr = cs->reqmsg->hdr;
            r->hdr.ci = cs->ci;
            r->hdr.error = rows < 0 ? VNX_TPESVCFAIL : 0;
            r->hdr.urcode = 0;
            r->nodata = 0;
            r->len_from_buf = 1;
            vnx_msg_send_reply(nullptr, r, 0x400002);
        }
    }
    if (reply)
        tpfree(reply);
    return true;
}

} // namespace

wsmib_sequence_row *wsmib_sequence_snapshot(int *count)
{
    *count = 0;
    if (!wsrm_table.lock_made)
        return nullptr;
    if (vnx_mutex_lock(&wsrm_table.lock) != 0) {
        vnx_catlog(VNX_SET_DROSK, 63);
        return nullptr;
    }
    const int most = wsrm_table.count;
    auto *rows = most > 0 ? static_cast<wsmib_sequence_row *>(calloc((size_t)most, sizeof(wsmib_sequence_row)))
                          : nullptr;
    if (most > 0 && !rows)
        vnx_catlog(VNX_SET_DROSK, 1);
    int n = 0;
    for (int c = 0; rows && c < WSRM_CHAINS && n < most; c++) {
        for (wsrm_sequence *s = wsrm_table.chains[c]; s && n < most; s = s->next, n++) {
            wsmib_sequence_row &r = rows[n];
            // The counters are the sequence's: read under its lock.
            const bool locked = vnx_mutex_lock(&s->lock) == 0;
            if (!locked)
                vnx_catlog(VNX_SET_DROSK, 63);
            r.id = copy_of(s->id);
            r.csid = copy_of(s->csid);
            r.pair_id = s->paired ? copy_of(s->paired->id) : nullptr;
            r.acks_to = copy_of(s->acks_to);
            r.state = state_text(s->state.load());
            r.direction = s->direction == WSRM_OUTBOUND ? "OUTBOUND" : "INBOUD";
            if (locked) {
                r.next_number = s->next_number;
                r.last_number = s->last_number;
                r.msg_count = s->msg_count;
                vnx_mutex_unlock(&s->lock);
            }
        }
    }
    vnx_mutex_unlock(&wsrm_table.lock);
    *count = n;
    return rows;
}

void wsmib_sequence_snapshot_free(wsmib_sequence_row *rows, int count)
{
    for (int i = 0; rows && i < count; i++) {
        free(rows[i].id);
        free(rows[i].csid);
        free(rows[i].pair_id);
        free(rows[i].acks_to);
    }
    free(rows);
}

void droskmib(vnx_svcinfo *info)
{
    vnx_callstate *cs = vnx_callstate_get();
    if (answer_sequences(info, cs)) {
        vnx_service_jump();
        return;
    }
    if (!g_logged.exchange(true))
        vnx_catlog(VNX_SET_DROSK, 1901, "The management classes");
    if (cs->ci_present && cs->reply_expected) {
        vnx_msg *r = vnx_msg_new();
        if (r) {
            if (cs->reqmsg)
                r->hdr = cs->reqmsg->hdr;
            r->hdr.ci = cs->ci;
            r->hdr.error = VNX_TPENOENT;
            r->nodata = 1;
            vnx_msg_send_reply(nullptr, r, 0x400002);
            vnx_msg_free(r);
        }
    }
    vnx_service_jump();
}

int wsmib_setenv(void)
{
    if (!g_lock_ready) {
        if (vnx_mutex_init(nullptr, &g_counters_lock) != 0) {
            vnx_catlog(VNX_SET_DROSK, 45);
            return -1;
        }
        g_lock_ready = true;
    }
    timing_report_arm_header();
    return 0;
}

int wsmib_counters_destroy(void)
{
    if (g_lock_ready) {
        if (vnx_mutex_destroy(&g_counters_lock) != 0)
            vnx_catlog(VNX_SET_DROSK, 4);
        g_lock_ready = false;
    }
    return 0;
}

int wsmib_stats_delta(void *, char **qbl32)
{
    if (qbl32)
        *qbl32 = nullptr;
    return 0;
}
