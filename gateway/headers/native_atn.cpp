/*
 * native_atn.cpp - the built-in authentication plug-in (see native_atn.h).
 *
 * Not built yet: a configured identity-provider certificate cannot be
 * loaded, which is said in the user log; no SAML assertion is accepted
 * without it (the SAML checks come with the plug-in).
 */
#include "native_atn.h"

int auth_native_load_idp_certs(vnx_ctx *, const char *setting)
{
    if (!setting || !*setting)
        return 0;
    vnx_catlog(VNX_SET_DROSK, 1901, "Loading identity-provider certificates");
    return -1;
}
