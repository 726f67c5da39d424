/*
 * notyet.cpp - configuration-library calls whose work comes later: staged
 * reloads, the SAML key store and cookie objects.  Each fails clearly (a
 * user-log line, an error result) instead of pretending to succeed.
 */
#include <cstdio>

#include "tembra.h"
#include "tembra_internal.h"

namespace {

int not_yet(const char *what)
{
    vnx_catlog(VNX_SET_TOOLS, tembra::MSG_NOT_YET, what);
    return -1;
}

} // namespace

extern "C" {

int cfg_stage_reload(const char *instance_id, int slots, void **new_listeners)
{
    (void)instance_id;
    (void)slots;
    if (new_listeners)
        *new_listeners = nullptr;
    return not_yet("configuration reload");
}

int cfg_commit_reload(const char *instance_id, int slots, int *status)
{
    (void)instance_id;
    (void)slots;
    if (status)
        *status = -1;
    return not_yet("configuration reload");
}

void *cfg_saml_open_store(vnx_ctx *ctx)
{
    (void)ctx;
    not_yet("the SAML key store");
    return nullptr;
}

cfg_cookie *cfg_cookie_new(void)
{
    not_yet("session cookies");
    return nullptr;
}

void cfg_cookie_free(cfg_cookie *cookie)
{
    (void)cookie; // no cookie object can exist yet
}

int cfg_cookie_parse(cfg_cookie *cookie, const char *value)
{
    (void)cookie;
    (void)value;
    return not_yet("session cookies");
}

int cfg_cookie_check(cfg_cookie *cookie, int mode)
{
    (void)cookie;
    (void)mode;
    return not_yet("session cookies");
}

} // extern "C"
