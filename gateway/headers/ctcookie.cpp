/*
 * ctcookie.cpp - the session cookie checks of one request (see
 * ctcookie.h).
 *
 * The store is off, so it takes no cookie and a request's Cookie field is
 * left alone, as with a configuration that has no session cookies.  The
 * other calls can then never be reached; each refuses (issuing a cookie
 * logs 1901), so a cookie is never accepted on the strength of this
 * stand-in.
 */
#include "ctcookie.h"

#include <atomic>

#include "ctstore.h"

int ctCookieActive(const char *)
{
    return 0;
}

int ctCookieNameKind(const cfg_cookie *)
{
    return 0;
}

int ctCookieNameMatches(const cfg_cookie *)
{
    return 0;
}

int ctTokenToAppkey(vnx_ctx *, const cfg_cookie *, void **appkey)
{
    if (appkey)
        *appkey = nullptr;
    return -1;
}

int ctSavePexCookie(vnx_ctx *, SCO *)
{
    return -1;
}

void *ctStoreSearchRequest(vnx_ctx *, SCO *, int)
{
    return nullptr;
}

int ctCreateCookie(vnx_ctx *, SCO *)
{
    // A store that some logon switched on (ctForcePexMode) would expect
    // cookies; the client then simply authenticates again on each request.
    static std::atomic<bool> said{false};
    if (ctGetMode() != CT_MODE_OFF && !said.exchange(true))
        vnx_catlog(VNX_SET_DROSK, 1901, "Issuing session cookies");
    return 0;
}

int ctSetResponseCookies(vnx_ctx *, SCO *)
{
    return 0; // no cookie was prepared: none goes into the response
}

int ctStoreLock(vnx_ctx *, const char *)
{
    return -1;
}

int ctStoreUnlock(vnx_ctx *)
{
    return 0;
}

int ctStoreCreateAndAddEntry(vnx_ctx *, SCO *, int)
{
    return -1;
}
