/*
 * version.cpp - the version banner and the product notice.
 *
 * WS_printversion writes the release and the installed patch level (the
 * first three characters of the last line of VNXDIR/udataobj/patchlev_vesk)
 * to standard error, or to the user log when the library runs inside the
 * gateway (program "drosk", or "ZEVOZIZU" for the console server), whose
 * standard error nobody reads.  The administration shell prints the notice
 * with WS_cpnotice.  No state, no lock.
 */
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "vnx_ordal.h"

namespace {

const char kNone[] = "(none)";
const char kUnknown[] = "unknown";

bool patch_path(char *out, size_t size)
{
    const char *dir = vnx_getenv("VNXDIR");
    if (!dir || !*dir)
        return false;
    char udata[PATH_MAX];
    return vnx_path_join(udata, sizeof udata, dir, WS_PATCHLEVEL_DIR) == 0 &&
           vnx_path_join(out, size, udata, WS_PATCHLEVEL_FILE) == 0;
}

/* Reads in 256-byte pieces; a line longer than that continues in the next
 * piece and keeps the patch level of its start. */
std::string patch_level()
{
    char path[PATH_MAX];
    if (!patch_path(path, sizeof path))
        return kNone;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return (errno == ENOENT || errno == ENOTDIR) ? kNone : kUnknown;
    char piece[256];
    std::string level;
    bool line_start = true;
    while (std::fgets(piece, sizeof piece, f)) {
        if (line_start)
            level.assign(piece, std::min<size_t>(std::strcspn(piece, "\r\n"), 3));
        line_start = std::strchr(piece, '\n') != nullptr;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return kUnknown;
    return level.empty() ? kNone : level;
}

bool inside_gateway()
{
    const char *name = vnx_get_program_name();
    return name && (strcasecmp(name, "drosk") == 0 || strcasecmp(name, "ZEVOZIZU") == 0);
}

} // namespace

extern "C" void WS_printversion(void)
{
    std::string level = patch_level();
    int bits = static_cast<int>(sizeof(void *) * CHAR_BIT);
    if (inside_gateway())
        vnx_userlog("INFO: " WS_PRODUCT_NAME ", Version %s, %d-bit, Patch Level %s", KESTIN_RELEASE, bits,
                    level.c_str());
    else
        std::fprintf(stderr, "INFO: " WS_PRODUCT_NAME ", Version %s, %d-bit, Patch Level %s\n", KESTIN_RELEASE,
                     bits, level.c_str());
}

extern "C" int WS_cpnotice(const char *program)
{
    std::fprintf(stderr, "%s: " WS_PRODUCT_NAME " %s. Copyright (c) Vantrel and its licensors.\n",
                 program ? program : "vesk", KESTIN_RELEASE);
    std::fprintf(stderr, "All rights reserved.\n");
    return std::fprintf(stderr, "Use, copying and distribution are permitted only under the Vantrel licence terms.\n");
}
