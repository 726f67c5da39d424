/*
 * proxy.h - the SOCKS 5 proxy client of outbound connections: when the
 * instance names a proxy list, sock_connect hands the socket and the
 * destination to proxy_connect instead of connecting directly.
 *
 * Callers: sock_connect (workers making outbound connections).  Stateless.
 */
#ifndef DROSK_PROXY_H
#define DROSK_PROXY_H

#include <sys/socket.h>

/* 0 when *SOCK is connected to DEST through a proxy; -1 with a socket
 * error set for the caller (the socket field may hold a new socket). */
int proxy_connect(int *sock, const struct sockaddr *dest, socklen_t length);

#endif /* DROSK_PROXY_H */
