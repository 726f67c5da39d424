/*
 * keypass.cpp - the passwords of private key files (cfg_get_key_password,
 * see tembra.h).
 *
 * The file is read at every call, so an operator's change takes effect at
 * the next key load.  A file that others than its owner may read is
 * refused as a whole: a password there is no secret any more.  Every copy
 * of the file's bytes is wiped before it is given back.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "tembra.h"
#include "vnx_ordal.h"

namespace {

void wipe(std::string *s)
{
    volatile char *p = s->data();
    for (size_t i = 0; i < s->size(); i++)
        p[i] = 0;
    s->clear();
}

} // namespace

int cfg_get_key_password(vnx_ctx *, const char *key, char **buffer, int *length)
{
    if (length)
        *length = -1;
    const char *path = vnx_getenv("VESK_KEYPASS_FILE");
    if (!key || !*key || !buffer || !*buffer || !length || !path || !*path)
        return -1;
    FILE *f = fopen(path, "re");
    if (!f) {
        vnx_userlog("ERROR: cannot open the key password file %s (error %d)", path, errno);
        return -1;
    }
    struct stat sb;
    if (fstat(fileno(f), &sb) != 0 || (sb.st_mode & 077) != 0) {
        vnx_userlog("ERROR: the key password file %s may be read by others than its owner: not used", path);
        fclose(f);
        return -1;
    }
    std::string text;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    memset(chunk, 0, sizeof chunk);
    fclose(f);
    const std::string want = std::string(key) + ":";
    int result = -1;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        if (stop - start >= want.size() && text.compare(start, want.size(), want) == 0) {
            const size_t from = start + want.size();
            const size_t len = stop - from;
            char *out = *buffer;
            if (len >= 256) {
                out = static_cast<char *>(malloc(len + 1));
                if (!out)
                    break;
                *buffer = out;
            }
            memcpy(out, text.data() + from, len);
            out[len] = '\0';
            *length = (int)len;
            result = 0;
            break;
        }
        start = end + 1;
    }
    wipe(&text);
    return result;
}
