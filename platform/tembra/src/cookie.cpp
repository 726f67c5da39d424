/*
 * cookie.cpp - the gateway's cookies: parsing the cookie of the active
 * name out of a Cookie header, and the Set-Cookie text of a cookie.
 *
 * The active name is set once at start-up, before the workers run, and
 * only read afterwards.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tembra.h"

// Cookies are zero-filled heap objects that own their name, their value and a singly linked list
// of attribute nodes of the type below. Incoming headers go through one pair scanner, which serves
// both the parser that fills a cookie and the classifier that only reports which known name is
// present. Outgoing text is built from a cookie's name, value and attribute list. The parser
// depends on the process-wide active name; the classifier and the formatter do not.
struct cfg_cookie_attr {
    int kind;
    long number;
    cfg_cookie_attr *next;
};

namespace {

const char kSession[] = "VNXSESSION";
const char kAppkey[] = "VNXAPPKEY";
const char kPrefix[] = "VNXAM";

// Holds only addresses of the constants above, so the pointer stays valid for the whole run and
// must not be freed.
std::atomic<const char *> g_name{kAppkey};

// The next NAME=VALUE pair of a Cookie header from *P: false at its end.
bool next_pair(const char **p, std::string *name, std::string *value)
{
    // A pair without '=' becomes a name with an empty value, and one pair of enclosing quotes is
    // dropped: ' a="x y" ; b' gives a with x y, then b with nothing. The cursor stops on the ';',
    // which the next call skips.
    const char *s = *p;
    while (*s == ' ' || *s == ';' || *s == '\t')
        s++;
    if (!*s)
        return false;
    const char *end = strchr(s, ';');
    if (!end)
        end = s + strlen(s);
    std::string pair(s, (size_t)(end - s));
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
        pair.pop_back();
    size_t eq = pair.find('=');
    *name = eq == std::string::npos ? pair : pair.substr(0, eq);
    *value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (value->size() >= 2 && value->front() == '"' && value->back() == '"')
        *value = value->substr(1, value->size() - 2);
    *p = end;
    return true;
}

bool prefixed(const std::string &name)
{
    return name.compare(0, strlen(kPrefix), kPrefix) == 0;
}

} // namespace

extern "C" {

cfg_cookie *cfg_cookie_new(void)
{
    // Zero-filling matters: cfg_cookie_parse frees the old name and value before setting new ones.
    return static_cast<cfg_cookie *>(calloc(1, sizeof(cfg_cookie)));
}

void cfg_cookie_free(cfg_cookie *cookie)
{
    while (cookie) {
        cfg_cookie *next = cookie->next;
        for (cfg_cookie_attr *a = cookie->attrs; a;) {
            cfg_cookie_attr *n = a->next;
            free(a);
            a = n;
        }
        free(cookie->name);
        free(cookie->value);
        free(cookie);
        cookie = next;
    }
}

int cfg_cookie_parse(cfg_cookie *cookie, const char *value)
{
    if (!cookie || !value)
        return -1;
    const char *want = g_name.load();
    std::string name, v;
    const char *p = value;
    while (next_pair(&p, &name, &v)) {
        // The first match wins. With VNXSESSION active, a VNXAM-prefixed name counts too, so
        // "VNXAPPKEY=a; VNXAM1=b" yields VNXAM1.
        if (name == want || (strcmp(want, kSession) == 0 && prefixed(name))) {
            free(cookie->name);
            free(cookie->value);
            cookie->name = strdup(name.c_str());
            cookie->value = strdup(v.c_str());
            cookie->value_length = (int32_t)v.size();
            return cookie->name && cookie->value ? 0 : -1;
        }
    }
    return -1;
}

int cfg_cookie_check(cfg_cookie *cookie, int)
{
    return cookie && cookie->name && *cookie->name && cookie->value && *cookie->value ? 0 : -1;
}

cfg_cookie_attr *cfg_cookie_attr_new(int kind, long number, int)
{
    if (kind != CFG_COOKIE_MAX_AGE && kind != CFG_COOKIE_SECURE && kind != CFG_COOKIE_HTTP_ONLY)
        return nullptr;
    auto *a = static_cast<cfg_cookie_attr *>(calloc(1, sizeof(cfg_cookie_attr)));
    if (a) {
        a->kind = kind;
        a->number = number;
    }
    return a;
}

// On success the cookie owns the attribute and cfg_cookie_free releases it; with a null cookie the
// caller keeps it. Appending at the tail makes the output follow the order of the calls. A node
// already in a list must not be added again.
void cfg_cookie_add_attr(cfg_cookie *cookie, cfg_cookie_attr *attr)
{
    if (!cookie || !attr)
        return;
    cfg_cookie_attr **tail = &cookie->attrs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = attr;
}

int cfg_cookie_kind(const char *header)
{
    if (!header)
        return 0;
    std::string name, v;
    const char *p = header;
    int kind = 0;
    // Precedence is 2 over 3 over 1, wherever the names stand: "VNXAM1=b; VNXAPPKEY=a" stays 3.
    while (next_pair(&p, &name, &v)) {
        if (name == kAppkey)
            kind = kind ? kind : 1;
        else if (name == kSession)
            kind = 2;
        else if (prefixed(name) && kind != 2)
            kind = 3;
    }
    return kind;
}

int cfg_cookie_format(const cfg_cookie *cookie, char **out)
{
    if (!cookie || !out || !cookie->name || !cookie->value)
        return -1;
    // The value is copied by value_length, not up to its NUL, so code that sets value itself must
    // keep the two in step.
    std::string text = std::string(cookie->name) + "=" + std::string(cookie->value, (size_t)cookie->value_length) +
                       "; Path=/";
    for (const cfg_cookie_attr *a = cookie->attrs; a; a = a->next) {
        // A negative age is left out, while 0 is written and tells the browser to expire the
        // cookie at once.
        if (a->kind == CFG_COOKIE_MAX_AGE && a->number >= 0)
            text += "; Max-Age=" + std::to_string(a->number);
        else if (a->kind == CFG_COOKIE_SECURE)
            text += "; Secure";
        else if (a->kind == CFG_COOKIE_HTTP_ONLY)
            text += "; HttpOnly";
    }
    *out = strdup(text.c_str());
    // The length excludes the terminator; the caller frees the text.
    return *out ? (int)text.size() : -1;
}

const char *cfg_cookie_name_session(void)
{
    return kSession;
}

const char *cfg_cookie_name_appkey(void)
{
    return kAppkey;
}

const char *cfg_cookie_name_prefix(void)
{
    return kPrefix;
}

void cfg_cookie_set_name(const char *name)
{
    // Matching by content and storing our own constant lets the caller's buffer go away. Null or
    // an unknown name leaves the active name unchanged.
    if (name && strcmp(name, kSession) == 0)
        g_name.store(kSession);
    else if (name && strcmp(name, kAppkey) == 0)
        g_name.store(kAppkey);
}

const char *cfg_cookie_get_name(void)
{
    return g_name.load();
}

} // extern "C"
