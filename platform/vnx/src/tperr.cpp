/*
 * tperr.cpp - the platform error word of the calling thread and the texts
 * of the platform error numbers.  The word lives in the thread context's
 * error-state slot, created on first use; nothing is shared between
 * threads.
 */
#include "tperr.h"

#include <cstdlib>

#include "vnx_ordal.h"
#include "vnx_rt.h"

namespace {

void *errstate_new(void *) { return calloc(1, sizeof(vnx_errstate)); }
void errstate_del(void *rec) { free(rec); }

// Used when the thread's context cannot give a record (it is being torn
// down, or the record could not be made).
thread_local vnx_errstate fallback;

struct ErrText {
    int err;
    const char *text;
};
const ErrText texts[] = {
    {VNX_TPEOK, "no error"},
    {VNX_TPEABORT, "the transaction was rolled back"},
    {VNX_TPEBLOCK, "the call would block"},
    {VNX_TPEINVAL, "invalid argument"},
    {VNX_TPELIMIT, "a limit was reached"},
    {VNX_TPENOENT, "no such entry"},
    {VNX_TPEOS, "operating-system error"},
    {VNX_TPEPERM, "permission denied"},
    {VNX_TPEPROTO, "protocol error"},
    {VNX_TPESVCERR, "service error"},
    {VNX_TPESVCFAIL, "service failed"},
    {VNX_TPESYSTEM, "system error"},
    {VNX_TPETIME, "time-out"},
    {VNX_TPETRAN, "transaction error"},
    {VNX_TPEITYPE, "input buffer type not accepted"},
    {VNX_TPEOTYPE, "output buffer type not accepted"},
    {VNX_TPEMATCH, "name bound to another routine"},
    {VNX_TPEADVERTISED, "already advertised with this routine"},
};

} // namespace

vnx_errstate *vnx_errstate_get()
{
    vnx_ctx *ctx = vnx_thread_ctx();
    void *rec = ctx ? vnx_ctx_slot(ctx, VNX_SLOT_ERRSTATE, errstate_new, errstate_del) : nullptr;
    return rec ? static_cast<vnx_errstate *>(rec) : &fallback;
}

int vnx_fail(int err, int detail)
{
    vnx_errstate *st = vnx_errstate_get();
    st->tperrno = err;
    st->detail = detail;
    return -1;
}

extern "C" {

int *vnx_tperrno_addr(void) { return &vnx_errstate_get()->tperrno; }
int *vnx_tperrdetail_addr(void) { return &vnx_errstate_get()->detail; }

const char *vnx_tperror_text(int err)
{
    for (const ErrText &t : texts)
        if (t.err == err)
            return t.text;
    return "unknown error";
}

// One function under both names the callers use.
const char *tpstrerror(int err) __attribute__((alias("vnx_tperror_text")));

} // extern "C"
