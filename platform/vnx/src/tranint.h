/*
 * tranint.h - the run time's own use of the transaction table (vnx_tran.h):
 * the service bus puts the calling thread's transaction on its requests.
 */
#ifndef VNX_TRANINT_H
#define VNX_TRANINT_H

#include "vnx_bus.h"

namespace vnxtr {

// Gives MSG the transaction part of the thread's client transaction, or
// none (also with VNX_TPNOTRAN in FLAGS).
void stamp_call(vnx_msg *msg, long flags);

} // namespace vnxtr

#endif
