/*
 * ctstore.h - the session cookie token store: issues and verifies the
 * session cookies that let a client skip authentication on later requests.
 *
 * Callers: server start-up (ctStoreInit), platform_authenticate at the
 * first access-manager token (ctGetMode, ctStoreInit, ctForcePexMode).
 * The mode is an atomic; the store's entries come with the store.
 */
#ifndef DROSK_CTSTORE_H
#define DROSK_CTSTORE_H

#include "vnx_ordal.h"

/* Modes: 0 off, 1 application-key cookies, 2 access-manager cookies. */
enum { CT_MODE_OFF = 0, CT_MODE_APPKEY = 1, CT_MODE_PEX = 2 };

int ctStoreInit(vnx_ctx *ctx, const char *instance_id);
int ctGetMode(void);
void ctForcePexMode(void);

#endif /* DROSK_CTSTORE_H */
