/*
 * callstate.cpp - the thread's call state, security state, client-context
 * words and the user return code; client-context records (vnx_pctx); the
 * process's joined identity and the identity that requests carry.
 *
 * Thread state is a thread_local record freed when the thread ends; the
 * joined identity is guarded by identity_mu().
 */
#include "callstate.h"

#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <cstring>
#include <unistd.h>

#include "board.h"
#include "tperr.h"

namespace vnxcs {

// Gives each thread one record, built on its first use, and hands out pointers into it through the
// C accessors, so callers read and change the state in place without a lock. Client contexts are
// switched by copying a record out of the thread's current one and back in. When a request is
// sent, fill_identity merges the thread's state with the process-wide identity into the message
// header. An appkey of -1 stands for "not set", which is why the records start with it rather than
// zero.
ThreadState::ThreadState()
{
    sec.appkey = -1;
    cs.appkey = -1;
    cur.appkey = -1;
}

ThreadState::~ThreadState()
{
    free(sec.block1.data);
    free(sec.block2.data);
    free(sec.token.data);
    free(sec.qbl32);
}

ThreadState &ts()
{
    static thread_local ThreadState state;
    return state;
}

namespace {
// Zero means not read yet; the fork handler puts it back, since a child inherits its parent's
// cached value.
std::atomic<int32_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
} // namespace

int32_t own_pid()
{
    int32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool armed = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
        (void)armed;
        pid = (int32_t)getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::mutex &identity_mu()
{
    // Allocated and never deleted, so threads still running during exit can lock it.
    static std::mutex *mu = new std::mutex;
    return *mu;
}

Identity &identity()
{
    static Identity *id = new Identity;
    return *id;
}

void fill_identity(vnx_msghdr *h)
{
    ThreadState &t = ts();
    vnx_reg_entry *reg = t.cur.reg;
    int32_t appkey;
    {
        // Held until the names are copied, because user and clt may point into the shared
        // identity.
        std::lock_guard<std::mutex> g(identity_mu());
        Identity &id = identity();
        if (!reg)
            reg = id.reg;
        const char *user = reg && reg->usrname[0] ? reg->usrname : t.cur.usrname[0] ? t.cur.usrname : id.usrname;
        const char *clt = reg && reg->cltname[0] ? reg->cltname : t.cur.cltname[0] ? t.cur.cltname : id.cltname;
        copy_name(h->usrname, sizeof h->usrname, user);
        copy_name(h->cltname, sizeof h->cltname, clt);
        // The first key that is not -1 wins: with -1 in sec, 7 in cur and 9 in the joined
        // identity, the request carries 7.
        appkey = t.sec.appkey != -1 ? t.sec.appkey : t.cur.appkey != -1 ? t.cur.appkey : id.appkey;
    }
    h->appkey = appkey;
    h->cltid.w[0] = reg ? reg->index : -1;
    h->cltid.w[1] = own_pid();
    h->cltid.w[2] = reg ? (int32_t)reg->logon_seq : 0;
    vnx_server_ctx *sc = vnx_server_context();
    if (sc->grpid > 0) {
        h->origin_grp = (int16_t)sc->grpid;
        h->origin_srv = (int16_t)sc->srvid;
        h->identity = sc->identity;
    } else {
        h->origin_grp = VNX_CLIENT_ORIGIN;
        h->origin_srv = 0;
        h->identity = 0;
    }
    // The mask stops a negative server id from overwriting the group bits; group 3, server 5 gives
    // 196613.
    h->cltid.w[3] = ((int32_t)h->origin_grp << 16) | (h->origin_srv & 0xFFFF);
}

} // namespace vnxcs

using vnxcs::ts;

void vnx_pctx_bind_reg(vnx_reg_entry *e) { ts().cur.reg = e; }

void vnx_pctx_unbind_reg(vnx_reg_entry *e)
{
    // A context that has since been bound to another entry keeps it.
    if (ts().cur.reg == e)
        ts().cur.reg = nullptr;
}

extern "C" {

vnx_callstate *vnx_callstate_get(void) { return &ts().cs; }

void vnx_callstate_reset(void)
{
    vnx_callstate &cs = ts().cs;
    memset(&cs, 0, sizeof cs);
    cs.appkey = -1;
}

long *vnx_tpurcode_addr(void) { return &ts().urcode; }

vnx_pctx *vnx_pctx_alloc(void)
{
    vnx_pctx *p = static_cast<vnx_pctx *>(calloc(1, sizeof(vnx_pctx)));
    if (!p) {
        vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        return nullptr;
    }
    p->appkey = -1;
    return p;
}

void vnx_pctx_free(vnx_pctx *p) { free(p); }

vnx_pctx *vnx_pctx_current(void) { return &ts().cur; }

int vnx_pctx_save(vnx_pctx *p)
{
    if (!p)
        return vnx_fail(VNX_TPEINVAL);
    *p = ts().cur;
    return 0;
}

int vnx_pctx_install(const vnx_pctx *p)
{
    if (!p)
        return vnx_fail(VNX_TPEINVAL);
    // Copies the reg pointer, not the entry, so the entry must outlive the saved context.
    ts().cur = *p;
    return 0;
}

int32_t *vnx_curclient_addr(void) { return &ts().curclient; }

vnx_client_bufs *vnx_client_bufs_get(void) { return &ts().bufs; }

vnx_secstate *vnx_secstate_get(void) { return &ts().sec; }

int vnx_secblock_reserve(vnx_secblock *b, long n)
{
    if (!b || n < 0)
        return vnx_fail(VNX_TPEINVAL);
    // Blocks never shrink: with cap 100, a request for 60 changes nothing and one for 150
    // reallocates to exactly 150.
    if (n <= b->cap)
        return 0;
    // Kept apart from b->data so that on failure the old block and its cap remain valid.
    void *p = realloc(b->data, (size_t)n);
    if (!p)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    b->data = static_cast<unsigned char *>(p);
    b->cap = n;
    return 0;
}

uint32_t *vnx_sec_thread_flags(void) { return &ts().secflags; }
int vnx_sec_hooks_off(void) { return ts().hooks_off; }
void vnx_sec_set_hooks_off(int off) { ts().hooks_off = off; }

long vnx_call_timeout(void) { return ts().call_timeout; }
void vnx_set_out_group(int grpid) { ts().out_group = grpid; }

} // extern "C"
