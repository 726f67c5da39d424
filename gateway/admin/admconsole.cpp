/*
 * admconsole.cpp - the console back end as the request pipeline sees it
 * (see admconsole.h).
 *
 * Holds the query and percent-decoding helpers and the realm.  The console
 * itself is refused: a console login fails and a dispatch fails as an
 * internal error, so an "/admin" request is answered 401 or 500 and never
 * served by a stand-in.
 */
#include "admconsole.h"

#include <cstring>
#include <mutex>

#include "textutil.h"
#include "vnxmisc.h"
#include "vnxserver.h"

namespace {

std::once_flag realm_once;
char realm_made[64];

} // namespace

void *adm_console_login(vnx_ctx *, const char *, size_t, const char *, size_t, int *status)
{
    vnx_userlog("The web administration console is not available in this build");
    if (status)
        *status = -1;
    return nullptr;
}

int adm_console_dispatch(struct soap *, InputChunk *, void *, const char *, size_t, int)
{
    vnx_userlog("The web administration console is not available in this build");
    return -1;
}

void adm_console_logout(vnx_ctx *, void *, int)
{
}

char *adm_query_key(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char *key = *cursor;
    char *eq = strchr(key, '=');
    char *amp = strchr(key, '&');
    if (!eq || (amp && amp < eq) || eq == key)
        return nullptr;
    *eq = '\0';
    *cursor = eq + 1;
    return key;
}

char *adm_query_val(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char *val = *cursor;
    char *amp = strchr(val, '&');
    if (amp) {
        *amp = '\0';
        *cursor = amp + 1;
    } else {
        *cursor = val + strlen(val);
    }
    return val;
}

long url_decode_string(char *out, size_t size, const char *text, size_t length)
{
    if (!out || size == 0 || (!text && length > 0))
        return -1;
    size_t o = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '%') {
            int hi = i + 2 < length ? text_hex_digit(text[i + 1]) : -1;
            int lo = i + 2 < length ? text_hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                out[0] = '\0';
                return -1;
            }
            c = (char)(hi * 16 + lo);
            i += 2;
        }
        if (o + 1 >= size) {
            out[0] = '\0';
            return -1;
        }
        out[o++] = c;
    }
    out[o] = '\0';
    return (long)o;
}

const char *adm_config_attach(void)
{
    if (srv_instance_id[0])
        return srv_instance_id;
    std::call_once(realm_once, [] {
        if (!unique_name("VESK", realm_made, sizeof realm_made))
            strcpy(realm_made, "VESK");
    });
    return realm_made;
}
