/*
 * native_atn.cpp - the built-in authentication plug-in (see native_atn.h).
 *
 * Checks passwords.  X.509 chains and signatures, JWT tokens and the
 * identity-provider certificates are refused: their slots stay empty and a
 * configured identity-provider certificate is not loaded, which the user
 * log says (1901).  No such credential is ever accepted.
 */
#include "native_atn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "credentials.h"
#include "vnxcntxt.h"
#include "vnxserver.h"

namespace {

// Takes what an accepted logon returned into CREDENTIAL.  0, or -1 when
// the logon gave no identity the request could be called with.
int take_identity(drosk_credential *c, int kind, void *identity, long length)
{
    if (kind == CRED_APPKEY && identity && length >= (long)sizeof(int32_t)) {
        memcpy(&c->appkey, identity, sizeof(int32_t));
        c->identity_kind = CRED_IDENTITY_APPKEY;
        free(identity);
        return 0;
    }
    if (kind == CRED_TOKEN && identity && length > 0) {
        c->identity = identity;
        c->identity_length = length;
        c->identity_kind = CRED_IDENTITY_TOKEN;
        return 0;
    }
    free(identity);
    return -1;
}

} // namespace

int drosk_pi_auth_passtext(const char *, drosk_credential *c)
{
    if (!c)
        return 1;
    c->identity_kind = CRED_IDENTITY_NONE;
    const bool has_password = c->password && c->password_length > 0;
    int kind = 0;
    void *identity = nullptr;
    long length = 0;
    // The level the gateway started with: the one its calls into the
    // platform are made under.
    switch (srv_security_level) {
    case 0:
        return 0;
    case 1:
        if (!has_password)
            return -1;
        return platform_authenticate(c->password, nullptr, nullptr, 0, &kind, &identity, &length) == 0 ? 0 : -1;
    case 2: {
        if (!has_password || !c->user || !*c->user)
            return -1;
        int r = platform_authenticate(nullptr, c->user, c->password, (long)c->password_length, &kind, &identity,
                                      &length);
        if (r != 0) {
            free(identity);
            return -1;
        }
        return take_identity(c, kind, identity, length);
    }
    default:
        return -1;
    }
}

extern "C" int _ws_pi_set_vtbl_P_AUTHEN_NATIVEATN(void **table)
{
    if (!table)
        return -1;
    for (int i = 0; i < AUTHEN_SLOTS; i++)
        table[i] = nullptr;
    table[AUTHEN_PASSTEXT] = reinterpret_cast<void *>(&drosk_pi_auth_passtext);
    return 0;
}

int auth_native_load_idp_certs(vnx_ctx *, const char *setting)
{
    if (!setting || !*setting)
        return 0;
    vnx_catlog(VNX_SET_DROSK, 1901, "Loading identity-provider certificates");
    return -1;
}
