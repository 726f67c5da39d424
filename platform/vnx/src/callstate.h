/*
 * callstate.h - the per-thread state of the run time's bus (the call being
 * served, the security data, the current client context, the user return
 * code) and the process's joined identity.
 *
 * The thread state belongs to its thread and needs no lock.  The joined
 * identity is process-wide and guarded by its own mutex (identity_mu).
 */
#ifndef VNX_CALLSTATE_H
#define VNX_CALLSTATE_H

#include <cstring>
#include <mutex>

#include "vnx_bus.h"
#include "vnx_sec.h"

namespace vnxcs {

struct ThreadState {
    vnx_callstate cs{};
    vnx_secstate sec{};
    vnx_pctx cur{};
    vnx_client_bufs bufs{};
    int32_t curclient = -1;
    long urcode = 0;
    uint32_t secflags = 0;
    int hooks_off = 0;
    int jumped = 0;          // vnx_service_jump was called by the running routine
    int returned = 0;        // the running routine replied
    long call_timeout = 0;
    int out_group = 0;
    ThreadState();
    ~ThreadState();
};

ThreadState &ts();

struct Identity {
    bool joined = false;
    bool attached_tool = false;
    char usrname[32] = "";
    char cltname[32] = "";
    int32_t appkey = -1;
    vnx_reg_entry *reg = nullptr;
};
std::mutex &identity_mu();
Identity &identity();  // read and written under identity_mu()

// Copies the text SRC into the array DST of SIZE bytes, cut to fit and
// always ended by a NUL (what snprintf "%s" gives, without formatting).
inline void copy_name(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The process id, read once (and again in a child after fork).
int32_t own_pid();

// The identity a request made now by this thread carries: the current
// client context's registry entry, else the process's joined identity.
void fill_identity(vnx_msghdr *h);

} // namespace vnxcs

void vnx_pctx_bind_reg(vnx_reg_entry *e);
void vnx_pctx_unbind_reg(vnx_reg_entry *e);

#endif
