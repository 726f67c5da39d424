/*
 * tranint.h - the run time's own use of the transaction table (vnx_tran.h):
 * the service bus puts the calling thread's transaction on its requests and
 * reports the calls of a transaction that failed.
 */
#ifndef VNX_TRANINT_H
#define VNX_TRANINT_H

#include "vnx_bus.h"

namespace vnxtr {

// Gives MSG the transaction part of the thread's client transaction, or
// none (also with VNX_TPNOTRAN in FLAGS).
void stamp_call(vnx_msg *msg, long flags);
// A call that carried transaction XID to a server of group GRPID failed:
// the transaction becomes abort-only when that group takes part in it, or
// whatever group it was when the call TIMED_OUT (its work may go on).
void call_failed(const unsigned char *xid, int grpid, bool timed_out);

} // namespace vnxtr

#endif
