/*
 * proxy.cpp - the SOCKS 5 proxy client (see proxy.h).
 *
 * Refuses every outbound connection of an instance that names a proxy list
 * (catalog 1901 and "connection refused" for the caller) instead of
 * making a connection that silently bypasses its proxy.
 */
#include "proxy.h"

#include "vnx_ordal.h"
#include "webserver.h"

int proxy_connect(int *sock, const struct sockaddr *dest, socklen_t length)
{
    (void)sock;
    (void)dest;
    (void)length;
    vnx_catlog(VNX_SET_DROSK, 1901, "The SOCKS 5 proxy client");
    sock_set_last_error(SOCK_ECONNREFUSED);
    return -1;
}
