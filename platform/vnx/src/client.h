/*
 * client.h - the calling side of the service bus, for the run time's own
 * modules: calls that may bypass the joined-client check (the logon made by
 * vnx_join) and the end of the process's connections.
 */
#ifndef VNX_CLIENT_H
#define VNX_CLIENT_H

#include "vnx_bus.h"

namespace vnxc {

// tpcall; INTERNAL skips the check that the process has joined.
int call(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags, bool internal);
// Closes every connection of the process; calls in flight fail with
// VNX_TPESYSTEM.
void close_all();

} // namespace vnxc

#endif
