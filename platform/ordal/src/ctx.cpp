/*
 * ctx.cpp - per-thread platform contexts with numbered slots, the engine's
 * per-thread state (slot 39) and the per-process context.
 *
 * A thread's context is a thread_local object created on the thread's first
 * call of vnx_thread_ctx; its destructor runs when the thread ends (also
 * through vnx_thread_exit) and, for the main thread, inside exit().  It
 * destroys the slot records from the highest slot down, so a record made
 * later (and possibly built on a lower one) goes first.  Only the owning
 * thread touches its context, so no lock is needed.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ordal_internal.h"

struct vnx_ctx {
    void *record[VNX_SLOT_MAX];
    vnx_slot_dtor dtor[VNX_SLOT_MAX];
    bool building[VNX_SLOT_MAX];
    bool dying;
};

namespace {

// 0: no context yet, 1: alive, 2: destroyed.  Trivially destructible, so it
// can still be read after the context object itself is gone.
thread_local int t_ctx_state = 0;

struct ThreadRoot {
    vnx_ctx ctx;
    ThreadRoot() : ctx()
    {
        t_ctx_state = 1;
    }
    ~ThreadRoot()
    {
        ctx.dying = true;
        for (int slot = VNX_SLOT_MAX - 1; slot >= 0; slot--) {
            void *rec = ctx.record[slot];
            vnx_slot_dtor dtor = ctx.dtor[slot];
            ctx.record[slot] = nullptr;
            if (rec && dtor)
                dtor(rec);
        }
        t_ctx_state = 2;
    }
    ThreadRoot(const ThreadRoot &) = delete;
    ThreadRoot &operator=(const ThreadRoot &) = delete;
};

vnx_ctx *own_ctx()
{
    if (t_ctx_state == 2)
        return nullptr;
    static thread_local ThreadRoot root;
    return &root.ctx;
}

// The context a slot call may use: the caller's own (NULL means it).
vnx_ctx *usable_ctx(vnx_ctx *ctx)
{
    vnx_ctx *own = own_ctx();
    if (!ctx)
        return own;
    return ctx == own ? ctx : nullptr;
}

void *engine_state_new(void *owner)
{
    (void)owner;
    return calloc(1, sizeof(vnx_engine_state));
}

void engine_state_del(void *record)
{
    free(record);
}

} // namespace

extern "C" {

vnx_ctx *vnx_thread_ctx(void)
{
    return own_ctx();
}

void *vnx_ctx_slot(vnx_ctx *ctx, int slot, vnx_slot_ctor ctor, vnx_slot_dtor dtor)
{
    if (slot < 0 || slot >= VNX_SLOT_MAX)
        return nullptr;
    vnx_ctx *c = usable_ctx(ctx);
    if (!c)
        return nullptr;
    if (c->record[slot])
        return c->record[slot];
    // No new records while the context is torn down (they would never be
    // destroyed), and none while this slot's constructor is still running.
    if (!ctor || c->dying || c->building[slot])
        return nullptr;
    c->building[slot] = true;
    void *rec = ctor(c);
    c->building[slot] = false;
    if (!rec)
        return nullptr;
    c->record[slot] = rec;
    c->dtor[slot] = dtor;
    return rec;
}

void *vnx_ctx_slot_peek(vnx_ctx *ctx, int slot)
{
    if (slot < 0 || slot >= VNX_SLOT_MAX)
        return nullptr;
    vnx_ctx *c = usable_ctx(ctx);
    return c ? c->record[slot] : nullptr;
}

vnx_engine_state *vnx_engine_state_get(void)
{
    return static_cast<vnx_engine_state *>(
        vnx_ctx_slot(nullptr, VNX_SLOT_ENGINE, engine_state_new, engine_state_del));
}

const vnx_proc_ctx *vnx_process_ctx(void)
{
    // A copy per thread, refreshed on every call: the machine and program
    // names may be set after start-up, and no reader sees a half-written copy.
    static thread_local vnx_proc_ctx pc;
    snprintf(pc.machine, sizeof pc.machine, "%s", vnx_machine_name());
    snprintf(pc.program, sizeof pc.program, "%s", vnx_get_program_name());
    pc.pid = static_cast<long>(getpid());
    return &pc;
}

} // extern "C"
