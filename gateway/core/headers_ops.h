/*
 * headers_ops.h - what the core calls of the SOAP header protocols and
 * security layer (gateway/headers): credentials and their authentication,
 * the session cookie store, WS-Addressing around a request and its reply,
 * the reliable-messaging steps around the platform call and the send, and
 * the start and stop of that layer's stores; and what the layers below it
 * call of it: the plug-in registry's look-ups (the message mapping) and
 * the session cookie checks (the HTTP module).  See layer_ops.h for how
 * the table is filled.
 */
#ifndef DROSK_HEADERS_OPS_H
#define DROSK_HEADERS_OPS_H

#include <stdint.h>

#include "credential.h"
#include "layer_ops.h"
#include "vnx_ordal.h"

struct SCO;
struct SCO_Holder;
struct cfg_cookie;
struct soap;
struct ws_pi_impl;
struct ws_pi_interface;

// clang-format off
#define HEADERS_OPS(X) \
    X(int, drosk_get_http_credentials, (struct SCO_Holder *, struct drosk_credential **), -1) \
    X(int, drosk_get_wss_credentials, (struct SCO_Holder *, struct drosk_credential **, int *, int *), -1) \
    X(int, drosk_check_security_policy, (struct SCO_Holder *, int), -1) \
    X(int, drosk_authenticate, (struct SCO_Holder *, struct drosk_credential *, int), -1) \
    X(int, drosk_map_token_user, (struct SCO *, const struct drosk_credential *, int), -1) \
    X(void, drosk_free_credentials, (struct drosk_credential *, int), ) \
    X(void, wsse_delete_security, (struct soap *), ) \
    X(int, wsse_add_reply_timestamp, (struct soap *, int), -1) \
    X(int, auth_native_load_idp_certs, (vnx_ctx *, const char *), -1) \
    X(int, auth_native_load_trusted_certs, (void), -1) \
    X(int, ctStoreInit, (vnx_ctx *, const char *), -1) \
    X(int, ctGetMode, (void), -1) \
    X(void, ctForcePexMode, (void), ) \
    X(int, ctCreateCookie, (vnx_ctx *, struct SCO *), -1) \
    X(int, ctSetResponseCookies, (vnx_ctx *, struct SCO *), -1) \
    X(int, ctStoreLock, (vnx_ctx *, const char *), -1) \
    X(int, ctStoreUnlock, (vnx_ctx *), -1) \
    X(int, ctStoreCreateAndAddEntry, (vnx_ctx *, struct SCO *, int), -1) \
    X(int, wsa_add_request_headers, (struct SCO_Holder *), -1) \
    X(int, wsa_send_reply, (struct SCO_Holder *), -1) \
    X(int, WSRM_init, (void), -1) \
    X(void, WSRM_cleanup, (void), ) \
    X(void, WSRM_afterparsebody, (struct SCO_Holder *), ) \
    X(void, WSRM_replygot, (struct SCO_Holder *), ) \
    X(void, WSRM_vnxfailure, (struct SCO_Holder *), ) \
    X(void, WSRM_packheader, (struct SCO_Holder *), ) \
    X(void, WSRM_sendok, (struct SCO_Holder *), ) \
    X(void, WSRM_sendfail, (struct SCO_Holder *), ) \
    X(void, WSRM_releaseconn, (struct SCO_Holder *), ) \
    /* the plug-in registry's look-ups, for the message mapping's custom types */ \
    X(struct ws_pi_interface *, ws_pi_find_interface, (const char *), nullptr) \
    X(struct ws_pi_impl *, ws_pi_find_implementation, (struct ws_pi_interface *, const char *), nullptr) \
    /* the session cookie checks of the HTTP header analysis (0: no cookie taken) */ \
    X(int, ctCookieActive, (const char *), 0) \
    X(int, ctCookieNameKind, (const struct cfg_cookie *), 0) \
    X(int, ctCookieNameMatches, (const struct cfg_cookie *), 0) \
    X(int, ctTokenToAppkey, (vnx_ctx *, const struct cfg_cookie *, int32_t *), -1) \
    X(int, ctSavePexCookie, (vnx_ctx *, struct SCO *), -1) \
    X(void *, ctStoreSearchRequest, (vnx_ctx *, struct SCO *, int), nullptr)
// clang-format on

typedef struct drosk_headers_ops {
    HEADERS_OPS(LAYER_OPS_SLOT)
} drosk_headers_ops;

extern drosk_headers_ops headers_ops;

/* Takes every non-null slot of OPS into the table: 0, or -1 for no table. */
int headers_ops_set(const drosk_headers_ops *ops);

#endif /* DROSK_HEADERS_OPS_H */
