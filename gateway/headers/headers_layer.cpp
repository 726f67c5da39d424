/*
 * headers_layer.cpp - what the core calls of the SOAP header protocols and
 * security layer, in one table (core/headers_ops.h), handed to the core at
 * start-up by headers_layer_register.
 */
#include "headers_ops.h"

#include "credentials.h"
#include "ctcookie.h"
#include "ctstore.h"
#include "native_atn.h"
#include "wsaddress.h"
#include "wsrm.h"
#include "wsrm_send.h"
#include "wspi.h"

namespace {

// Binds each operation the core can ask of this layer to the function that does it, so a call
// through a field goes straight to that function with no wrapper between. C++ wants designated
// initializers in the order the struct declares its fields, so a new entry belongs at the matching
// place, not simply at the end. A field left out still compiles and is a null pointer unless the
// struct gives it a default. The password, JWT and X.509 checks have no entry here:
// _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN puts them in the plug-in's own slot table.
const drosk_headers_ops headers_layer_ops = {
    .drosk_get_http_credentials = drosk_get_http_credentials,
    .drosk_get_wss_credentials = drosk_get_wss_credentials,
    .drosk_check_security_policy = drosk_check_security_policy,
    .drosk_authenticate = drosk_authenticate,
    .drosk_map_token_user = drosk_map_token_user,
    .drosk_free_credentials = drosk_free_credentials,
    .wsse_delete_security = wsse_delete_security,
    .wsse_add_reply_timestamp = wsse_add_reply_timestamp,
    .auth_native_load_idp_certs = auth_native_load_idp_certs,
    .auth_native_load_trusted_certs = auth_native_load_trusted_certs,
    .ctStoreInit = ctStoreInit,
    .ctGetMode = ctGetMode,
    .ctForcePexMode = ctForcePexMode,
    .ctCreateCookie = ctCreateCookie,
    .ctSetResponseCookies = ctSetResponseCookies,
    .ctStoreLock = ctStoreLock,
    .ctStoreUnlock = ctStoreUnlock,
    .ctStoreCreateAndAddEntry = ctStoreCreateAndAddEntry,
    .wsa_add_request_headers = wsa_add_request_headers,
    .wsa_send_reply = wsa_send_reply,
    .WSRM_init = WSRM_init,
    .WSRM_cleanup = WSRM_cleanup,
    .WSRM_afterparsebody = WSRM_afterparsebody,
    .WSRM_replygot = WSRM_replygot,
    .WSRM_vnxfailure = WSRM_vnxfailure,
    .WSRM_packheader = WSRM_packheader,
    .WSRM_sendok = WSRM_sendok,
    .WSRM_sendfail = WSRM_sendfail,
    .WSRM_releaseconn = WSRM_releaseconn,
    .ws_pi_find_interface = ws_pi_find_interface,
    .ws_pi_find_implementation = ws_pi_find_implementation,
    .ctCookieActive = ctCookieActive,
    .ctCookieNameKind = ctCookieNameKind,
    .ctCookieNameMatches = ctCookieNameMatches,
    .ctTokenToAppkey = ctTokenToAppkey,
    .ctSavePexCookie = ctSavePexCookie,
    .ctStoreSearchRequest = ctStoreSearchRequest,
};

} // namespace

int headers_layer_register(void)
{
    // The table has static storage, so its address stays good after this returns; the setter's
    // result goes to the caller unchanged.
    return headers_ops_set(&headers_layer_ops);
}
