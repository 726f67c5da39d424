/*
 * wsrm.cpp - WS-ReliableMessaging start-up and shut-down (see wsrm.h).
 *
 * Not built yet: an instance that does not enable reliable messaging
 * starts as before (there is nothing to set up); one that enables it fails
 * start-up with a clear message instead of dropping the delivery guarantees
 * its clients rely on.
 */
#include "wsrm.h"

#include "vnx_ordal.h"
#include "vnxserver.h"

int WSRM_init(void)
{
    if (!srv_instance || !(srv_instance->reliable_messaging & 1))
        return 0;
    vnx_catlog(VNX_SET_DROSK, 1901, "WS-ReliableMessaging");
    return -1;
}

void WSRM_cleanup(void)
{
}
