/*
 * proxy.h - the SOCKS 5 proxy client of outbound connections: when the
 * instance names a proxy list, sock_connect hands the socket and the
 * destination to proxy_connect instead of connecting directly.
 *
 * Callers: sock_connect (workers making outbound connections), the
 * proxy's tests.  Stateless: every call uses its own socket and buffers.
 */
#ifndef DROSK_PROXY_H
#define DROSK_PROXY_H

#include <stdint.h>
#include <sys/socket.h>

/* 0 when *SOCK is connected to DEST through a proxy of the current
 * configuration's list (directly when it has none now); -1 with a socket
 * error set for the caller (the socket field may hold a new socket). */
int proxy_connect(int *sock, const struct sockaddr *dest, socklen_t length);
/* The same through the proxies of LIST ("," separated endpoints, port 1080
 * when an entry has none), every wait bounded by TIMEOUT_S seconds (300
 * when 0).  An empty list fails. */
int proxy_connect_via(int *sock, const struct sockaddr *dest, socklen_t length, const char *list, int timeout_s);

/* The steps, each bounded by DEADLINE (monotonic milliseconds). */
long socks_send_all(int sock, const unsigned char *buffer, long length, long minimum, int64_t deadline);
long socks_recv_all(int sock, unsigned char *buffer, long length, long minimum, int64_t deadline);
int socks5_negotiate_method(int sock, int64_t deadline);
/* Reads a whole reply; REPLY gets its first four bytes (VER, REP, RSV,
 * ATYP).  0 or -1. */
int socks_read_reply(int sock, unsigned char *reply, int64_t deadline);
/* 1 when CODE means success; 0 with the socket error and the message set. */
int socks_reply_ok(int version, int code);

#endif /* DROSK_PROXY_H */
