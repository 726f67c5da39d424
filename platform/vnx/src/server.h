/*
 * server.h - the serving side of the service bus for the server frame:
 * opening and closing the request queue, the shutdown request and the
 * failure reply.
 */
#ifndef VNX_SERVER_INT_H
#define VNX_SERVER_INT_H

#include "vnx_bus.h"

namespace vnxs {

// Opens the request queue at PATH for board slot INDEX.  0 or -1 (logged).
int queue_open(const char *path, int index);
// Stops taking requests, writes out the replies still queued (for at most
// a second) and closes every connection and the queue.
void queue_close();
// Asks the server to shut down: the next receive calls DONE and ends.
void request_shutdown();
bool shutdown_requested();
void set_done_callback(int (*done)(void));
// ON: the calling thread runs the frame's own loop, and the replies it
// sends while more received requests wait are held until the last of them,
// a receive that must wait, or any other wait of the thread (flush_held).
// OFF writes what is held.
void hold_replies(bool on);
// Writes the replies the calling thread holds back.
void flush_held();
// Answers the request REQ with platform error ERR (10 when 0) and no data,
// taking the route from the thread's call state.  0 or -1.
int reply_failure(vnx_msg *req, int err);
// The dispatch-table row of FUNCINDEX or named FUNCNAME, or NULL.
const vnx_service_row *row_by_index(int funcindex);
const vnx_service_row *row_by_name(const char *funcname);
const vnx_service_row *row_by_func(vnx_service_fn fn);

} // namespace vnxs

#endif
