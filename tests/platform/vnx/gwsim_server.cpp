/*
 * gwsim_server - a server that uses the platform the way the gateway does:
 * its own run routine, many client contexts with the context-switch hook,
 * non-blocking sends that may answer "would block", non-blocking reply and
 * service-request receives, and a reply sent long after its request came.
 *
 * A client calls GWSIM with a STRING "N [SERVICE [PREFIX]]": the server keeps
 * up to 1023 calls of SERVICE (ECHO) in flight, each from a client
 * context of its own (a fresh generation per call; PREFIX starts each
 * call's content, which SLOW reads as its delay), until N replies have
 * come back, checks that every reply reached the context that made its
 * call and carries that call's content, and answers the GWSIM call with
 *   "ok sent=N done=N wouldblock=W maxinflight=M mismatch=X failed=F"
 * ("fail ..." when something was wrong).  GWSTALE checks that a reply for a
 * context that was recreated meanwhile is refused by the hook.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnx_bus.h"

namespace {

constexpr int SLOTS = 1024;  // slot 0 is the server's own context

struct Slot {
    int gen = 0;
    int32_t id = 0;
    vnx_pctx *pctx = nullptr;
    vnx_reg_entry *reg = nullptr;
    bool inflight = false;
    long seq = 0;
    std::string expect;
};

Slot g_slots[SLOTS];
int g_current = 0;
bool g_stop = false;

// The context-switch hook: makes the context of ID current.
int switch_hook(int32_t id)
{
    int s = id & (SLOTS - 1);
    if (s < 0 || s >= SLOTS || !g_slots[s].pctx || g_slots[s].id != id)
        return -1;
    if (g_current != s) {
        if (g_slots[g_current].pctx)
            vnx_pctx_save(g_slots[g_current].pctx);
        vnx_pctx_install(g_slots[s].pctx);
        g_current = s;
    }
    *vnx_curclient_addr() = id;
    return 0;
}

// Creates the context of slot S with a new generation and makes it current.
bool ctx_create(int s)
{
    Slot &sl = g_slots[s];
    sl.gen = (sl.gen + 1) % 128;
    sl.id = (sl.gen << 10) + s;
    if (!sl.pctx && !(sl.pctx = vnx_pctx_alloc()))
        return false;
    if (switch_hook(sl.id) != 0)
        return false;
    if (s != 0) {
        sl.reg = vnx_reg_take(0, 1);
        if (!sl.reg)
            return false;
        snprintf(sl.reg->usrname, sizeof sl.reg->usrname, "user%d", s);
        vnx_pctx_save(sl.pctx);
    }
    return true;
}

void ctx_release(int s)
{
    Slot &sl = g_slots[s];
    switch_hook(sl.id);
    if (sl.reg)
        vnx_reg_return(sl.reg);
    sl.reg = nullptr;
    vnx_pctx_save(sl.pctx);
    switch_hook(g_slots[0].id);
}

struct Burst {
    bool active = false;
    vnx_callstate caller{};
    std::string svc = "ECHO";
    std::string prefix;  // put before each call's content (SLOW reads a delay there)
    long target = 0, sent = 0, done = 0, wouldblock = 0, maxinflight = 0, inflight = 0, mismatch = 0, failed = 0;
};

void reply_text(const vnx_callstate &caller, const std::string &text, int err)
{
    char *buf = tpalloc("STRING", nullptr, (long)text.size() + 1);
    if (!buf)
        return;
    memcpy(buf, text.c_str(), text.size() + 1);
    vnx_msg *m = vnx_buf_msg(buf);
    m->hdr.ci = caller.ci;
    m->hdr.error = err;
    vnx_msg_send_reply(nullptr, m, 0x400002);
    tpfree(buf);
}

// Sends calls from idle contexts until the queue is full or all are sent.
void send_more(Burst &b)
{
    for (int s = 1; s < SLOTS && b.sent < b.target; s++) {
        Slot &sl = g_slots[s];
        if (sl.inflight)
            continue;
        if (!ctx_create(s)) {
            b.failed++;
            b.sent++;
            continue;
        }
        sl.expect = b.prefix + "c" + std::to_string(sl.id) + "-k" + std::to_string(sl.seq++) + "-" + std::string((size_t)(s % 37), 'x');
        char *buf = tpalloc("STRING", nullptr, (long)sl.expect.size() + 1);
        memcpy(buf, sl.expect.c_str(), sl.expect.size() + 1);
        vnx_msg *m = vnx_buf_msg(buf);
        int rc = vnx_msg_send_request(nullptr, b.svc.c_str(), m, 3);
        int err = vnx_tperrno;
        tpfree(buf);
        if (rc == 0) {
            sl.inflight = true;
            b.sent++;
            if (++b.inflight > b.maxinflight)
                b.maxinflight = b.inflight;
            switch_hook(g_slots[0].id);
            continue;
        }
        ctx_release(s);
        if (err == VNX_TPEBLOCK) {
            b.wouldblock++;
            return;  // the queue is full: take replies first
        }
        b.failed++;
        b.sent++;
    }
    switch_hook(g_slots[0].id);
}

void take_replies(Burst &b, vnx_msg *rm)
{
    for (int k = 0; k < SLOTS; k++) {
        if (vnx_msg_recv_reply(nullptr, rm, 0x400083) != 0)
            return;
        int s = g_current;
        Slot &sl = g_slots[s];
        bool ok = s != 0 && sl.inflight && rm->hdr.error == 0 && rm->buf && !rm->nodata && sl.expect == rm->buf;
        if (!ok)
            b.mismatch++;
        if (s != 0 && sl.inflight) {
            sl.inflight = false;
            b.inflight--;
            b.done++;
            ctx_release(s);
        }
        switch_hook(g_slots[0].id);
    }
}

// A reply that comes for a context that was recreated meanwhile must be
// refused by the hook (the platform reports VNX_TPESYSTEM).
std::string stale_check(vnx_msg *rm)
{
    int s = 7;
    if (!ctx_create(s))
        return "fail create";
    char *buf = tpalloc("STRING", nullptr, 8);
    strcpy(buf, "300");
    int rc = vnx_msg_send_request(nullptr, "SLOW", vnx_buf_msg(buf), 3);
    tpfree(buf);
    if (rc != 0)
        return "fail send " + std::to_string(vnx_tperrno);
    ctx_release(s);
    ctx_create(s);  // the same slot, a new generation
    switch_hook(g_slots[0].id);
    int64_t until = vnx_monotonic_ms() + 10000;
    while (vnx_monotonic_ms() < until) {
        rc = vnx_msg_recv_reply(nullptr, rm, 0x400083);
        if (rc == 0)
            return "fail the stale reply was delivered";
        if (vnx_tperrno == VNX_TPESYSTEM) {
            ctx_release(s);
            return "ok stale refused";
        }
        vnx_sleep_ms(5);
    }
    return "fail no reply";
}

int gw_run(long)
{
    vnx_msg *req = vnx_msg_alloc(nullptr, "rpcrqst", 4096);
    vnx_msg *rm = nullptr;
    Burst b;
    while (!g_stop) {
        int rc = vnx_rq_recv(nullptr, &req, 0x80);
        if (rc == -1 && vnx_server_context()->end_mark)
            break;
        if (rc == 0 && req->hdr.msgtype == VNX_MT_ADMIN) {
            vnx_admin_msg_handle(req);
        } else if (rc == 0 && strcmp(req->hdr.svcname, "GWSIM") == 0) {
            if (b.active) {
                reply_text(*vnx_callstate_get(), "fail busy", VNX_TPESVCFAIL);
            } else {
                b = Burst{};
                b.active = true;
                b.caller = *vnx_callstate_get();
                char svc[128] = "ECHO", prefix[32] = "";
                long n = 0;
                if (req->buf && sscanf(req->buf, "%ld %127s %31s", &n, svc, prefix) >= 1)
                    b.target = n;
                b.svc = svc;
                if (prefix[0])
                    b.prefix = std::string(prefix) + " ";
            }
        } else if (rc == 0 && strcmp(req->hdr.svcname, "GWSTALE") == 0) {
            vnx_callstate caller = *vnx_callstate_get();
            vnx_msg_free(rm);
            rm = vnx_msg_alloc(nullptr, "rpcrqst", 100);
            std::string r = stale_check(rm);
            reply_text(caller, r, r.rfind("ok", 0) == 0 ? 0 : VNX_TPESVCFAIL);
        }
        if (!b.active) {
            vnx_sleep_ms(1);
            continue;
        }
        send_more(b);
        vnx_msg_free(rm);
        rm = vnx_msg_alloc(nullptr, "rpcrqst", 100);
        take_replies(b, rm);
        if (b.done + b.failed >= b.target && b.inflight == 0) {
            std::string text = std::string(b.mismatch || b.failed ? "fail" : "ok") + " sent=" + std::to_string(b.sent) +
                               " done=" + std::to_string(b.done) + " wouldblock=" + std::to_string(b.wouldblock) +
                               " maxinflight=" + std::to_string(b.maxinflight) + " mismatch=" + std::to_string(b.mismatch) +
                               " failed=" + std::to_string(b.failed);
            reply_text(b.caller, text, b.mismatch || b.failed ? VNX_TPESVCFAIL : 0);
            b.active = false;
        }
    }
    vnx_msg_free(rm);
    vnx_msg_free(req);
    return -1;
}

int gw_init(int, char **)
{
    vnx_ctxswitch_hook_set(switch_hook);
    if (!ctx_create(0))
        return -1;
    if (vnx_advertise("GWSIM", "GWSIM") < 0 || vnx_advertise("GWSTALE", "GWSIM") < 0)
        return -1;
    return 0;
}

int gw_done() { return 0; }

void GWSIM(vnx_svcinfo *) {}

vnx_service_row rows[] = {
    {nullptr, "GWSIM", GWSIM, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

vnx_server_args args = {&vnx_xa_switch, rows, 0, gw_init, gw_done, gw_run, {nullptr, nullptr}};

} // namespace

int main(int argc, char **argv)
{
    vnx_server_start_flag = 1;
    return vnx_server_start(argc, argv, &args);
}
