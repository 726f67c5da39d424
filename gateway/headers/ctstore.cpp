/*
 * ctstore.cpp - the session cookie token store (see ctstore.h).
 *
 * The store stays off (mode 0), which is what a configuration without
 * session cookies gives; no cookie is ever issued or accepted, so nothing
 * is let through on the strength of one.
 */
#include "ctstore.h"

#include <atomic>

namespace {
std::atomic<int> g_mode{CT_MODE_OFF};
}

int ctStoreInit(vnx_ctx *, const char *)
{
    return 0;
}

int ctGetMode(void)
{
    return g_mode.load();
}

void ctForcePexMode(void)
{
    g_mode.store(CT_MODE_PEX);
}
