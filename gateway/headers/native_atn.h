/*
 * native_atn.h - the built-in authentication plug-in NATIVEATN: its
 * certificate loaders.
 *
 * Callers: server start-up (the trusted identity-provider certificates).
 */
#ifndef DROSK_NATIVE_ATN_H
#define DROSK_NATIVE_ATN_H

#include "vnx_ordal.h"

/* Loads the trusted identity-provider certificates of SETTING.  0 or -1. */
int auth_native_load_idp_certs(vnx_ctx *ctx, const char *setting);

#endif /* DROSK_NATIVE_ATN_H */
