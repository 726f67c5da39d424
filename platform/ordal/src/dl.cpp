/*
 * dl.cpp - dynamic loading of shared libraries (the TLS library, plug-ins).
 *
 * Results: 0, VNX_DL_NOTFOUND (-5000) when the library file or the symbol
 * does not exist, VNX_DL_FAILED (-5001) for every other failure, whose
 * reason (the loader's text) goes to the user log as a message of the
 * engine's catalog.  The loader's error text is per thread, so no lock.
 */
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>

#include "ordal_internal.h"

namespace {

enum { MSG_DLOPEN = 7001, MSG_DLSYM = 7002, MSG_DLCLOSE = 7003 };

// True when the loader's text says that PATH itself (not one of the
// libraries it needs) could not be found.
bool names_missing_file(const char *path, const char *err)
{
    std::string prefix = std::string(path) + ":";
    return strncmp(err, prefix.c_str(), prefix.size()) == 0 && strstr(err, "No such file or directory");
}

} // namespace

extern "C" {

int vnx_dlopen(const char *path, void **handle)
{
    if (handle)
        *handle = nullptr;
    if (!path || !*path || !handle) {
        vnx_catlog(VNX_SET_ENGINE, MSG_DLOPEN, path ? path : "(null)", "invalid argument");
        return VNX_DL_FAILED;
    }
    struct stat st;
    if (strchr(path, '/') && stat(path, &st) != 0 && errno == ENOENT)
        return VNX_DL_NOTFOUND;
    dlerror();
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h) {
        *handle = h;
        return 0;
    }
    const char *err = dlerror();
    if (!err)
        err = "unknown loader error";
    if (!strchr(path, '/') && names_missing_file(path, err))
        return VNX_DL_NOTFOUND;
    vnx_catlog(VNX_SET_ENGINE, MSG_DLOPEN, path, err);
    return VNX_DL_FAILED;
}

int vnx_dlsym(void *handle, const char *name, void **address)
{
    if (address)
        *address = nullptr;
    if (!handle || !name || !*name || !address) {
        vnx_catlog(VNX_SET_ENGINE, MSG_DLSYM, name ? name : "(null)", "invalid argument");
        return VNX_DL_FAILED;
    }
    dlerror();
    void *p = dlsym(handle, name);
    const char *err = dlerror();
    if (err) {
        if (strstr(err, "undefined symbol"))
            return VNX_DL_NOTFOUND;
        vnx_catlog(VNX_SET_ENGINE, MSG_DLSYM, name, err);
        return VNX_DL_FAILED;
    }
    if (!p)
        return VNX_DL_NOTFOUND; // a symbol whose value is NULL is of no use to a caller
    *address = p;
    return 0;
}

int vnx_dlclose(void *handle)
{
    if (!handle)
        return -1;
    if (dlclose(handle) == 0)
        return 0;
    const char *err = dlerror();
    vnx_catlog(VNX_SET_ENGINE, MSG_DLCLOSE, err ? err : "unknown loader error");
    return -1;
}

} // extern "C"
