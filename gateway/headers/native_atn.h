/*
 * native_atn.h - the built-in authentication plug-in NATIVEATN: password
 * credentials checked by the platform (the application password, or a
 * logon of the user), and the loading of its certificates.
 *
 * Callers: the authentication dispatch (through the operation table that
 * _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN fills), server start-up (the trusted
 * identity-provider certificates).  The operations run on any worker; a
 * logon is handed to the platform thread and waited for.
 */
#ifndef DROSK_NATIVE_ATN_H
#define DROSK_NATIVE_ATN_H

#include "vnx_ordal.h"

struct drosk_credential;

/* Slots of a P_AUTHEN operation table. */
enum { AUTHEN_PASSTEXT = 0, AUTHEN_PASSDIGEST = 1, AUTHEN_X509 = 2, AUTHEN_JWT = 3, AUTHEN_SLOTS = 4 };

/* A P_AUTHEN operation: (platform service of the request, credential) ->
 * 0 accepted, anything else refused. */
typedef int (*drosk_authen_fn)(const char *service, struct drosk_credential *credential);

/* Accepts a password-text credential by the platform's security level
 * (as the gateway read it at start-up):
 * level 0 checks nothing; level 1 takes the password as the application
 * password; level 2 logs the user on, and the platform identity it gives
 * (application key or identity token) is left in the credential. */
int drosk_pi_auth_passtext(const char *service, struct drosk_credential *credential);

/* Fills TABLE (AUTHEN_SLOTS entries) with the built-in's operations: 0, -1
 * for a null table.  Only the password check is built; the other slots
 * stay empty, so those credentials find no implementation and are
 * refused. */
extern "C" int _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN(void **table);

/* Loads the trusted identity-provider certificates of SETTING.  0 or -1. */
int auth_native_load_idp_certs(vnx_ctx *ctx, const char *setting);

#endif /* DROSK_NATIVE_ATN_H */
