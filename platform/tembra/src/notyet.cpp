/*
 * notyet.cpp - configuration-library calls whose work comes later: staged
 * reloads.  Each fails clearly (a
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

} // extern "C"
