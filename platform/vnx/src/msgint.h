/*
 * msgint.h - what the run time's modules know of a message beyond
 * vnx_bus.h: who owns its typed buffer.  A message owns its buffer when the
 * buffer's hidden header points back at it (then tpfree of the buffer
 * frees the message too); a request whose buffer a reply took over still
 * points at the buffer but no longer owns it.
 */
#ifndef VNX_MSGINT_H
#define VNX_MSGINT_H

#include "vnx_bus.h"

struct vnx_bufhdr;

struct vnx_msg_priv {
    bool owns_buf = false;
};

namespace vnxm {

// Makes BUF (a live typed buffer) MSG's own buffer: the buffer's earlier
// message gives it up, MSG's earlier buffer is freed when MSG owned it.
// 0 or -1 (VNX_TPEINVAL).
int adopt(vnx_msg *msg, char *buf);
// adopt of BUF whose hidden header H the caller has already looked up.
int adopt_with_header(vnx_msg *msg, char *buf, vnx_bufhdr *h);
// Lets go of MSG's buffer: freed when owned, forgotten when borrowed.
void drop_buffer(vnx_msg *msg);
// Frees what MSG holds and leaves it as vnx_msg_new makes one.
void clear(vnx_msg *msg);
// Moves FROM's buffer into TO, which owns it; FROM keeps pointing at it.
int lend(vnx_msg *from, vnx_msg *to);

} // namespace vnxm

#endif
