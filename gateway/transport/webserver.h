/*
 * webserver.h - the transport interface, connections, listeners and the
 * network thread.
 *
 * So far only the process-wide network time-out exists, which the request
 * engine reads to tell an expired SCO; transport_init sets it from the
 * instance record at start-up, before any worker runs.
 */
#ifndef DROSK_WEBSERVER_H
#define DROSK_WEBSERVER_H

#include <stdint.h>

/* Network time-out in seconds: the age after which an SCO counts as expired,
 * the receive time-out, the outbound connect wait. */
inline int16_t net_timeout_seconds = 300;

#endif /* DROSK_WEBSERVER_H */
