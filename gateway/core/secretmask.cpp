/*
 * secretmask.cpp - masks the credentials a message dump may show before
 * it reaches a trace (see secretmask.h).
 *
 * One pass over the text, writing the masked text over it: at each place
 * the recognisers below are asked, in turn, whether a secret starts there;
 * one that says so gives what to keep (the name, the tag, the key) and how
 * long the secret value after it is, and the value is replaced by its mask,
 * which is never longer than the value.  No state, no lock: callers mask
 * their own buffers.
 */
#include "secretmask.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// Header lines whose whole value is a credential, by name.
const char *const k_secret_headers[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
// Words that make a header, a JSON member or a query parameter secret
// wherever they stand in its name (any case).
const char *const k_secret_words[] = {"password", "passwd", "secret", "token", "nonce", "apikey", "api-key", "api_key"};
// XML elements whose content is a credential, by local name.
const char *const k_secret_elements[] = {"Password", "Nonce", "BinarySecurityToken", "SignatureValue", "Assertion"};

// A secret found at some place: KEEP bytes stay, the VALUE bytes after
// them become MASK (cut to VALUE).
struct Secret {
    size_t keep = 0;
    size_t value = 0;
    const char *mask = "***";
};

bool secret_name(const char *name, size_t n)
{
    for (const char *w : k_secret_words) {
        size_t k = strlen(w);
        for (size_t i = 0; i + k <= n; i++)
            if (strncasecmp(name + i, w, k) == 0)
                return true;
    }
    return false;
}

bool is_xml_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == ':';
}

bool is_param_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.';
}

// "Name: value" at the start of a line.
bool header(const char *p, const char *end, Secret *s)
{
    const char *q = p;
    while (q < end && (isalnum((unsigned char)*q) || *q == '-' || *q == '_'))
        q++;
    if (q == p || q == end || *q != ':')
        return false;
    size_t k = (size_t)(q - p);
    bool secret = secret_name(p, k);
    for (const char *h : k_secret_headers)
        secret = secret || (strlen(h) == k && strncasecmp(p, h, k) == 0);
    if (!secret)
        return false;
    const char *v = q + 1;
    while (v < end && *v != '\r' && *v != '\n')
        v++;
    s->keep = k + 1;
    s->value = (size_t)(v - (q + 1));
    s->mask = " ***";
    return true;
}

// Where the end tag of QNAME begins at or after P; END when it does not
// (a dump cut inside the value).
const char *find_end_tag(const char *p, const char *end, const char *qname, size_t qname_len)
{
    for (; p + 2 + qname_len <= end; p++) {
        if (p[0] != '<' || p[1] != '/' || memcmp(p + 2, qname, qname_len) != 0)
            continue;
        const char *t = p + 2 + qname_len;
        while (t < end && isspace((unsigned char)*t))
            t++;
        if (t < end && *t == '>')
            return p;
    }
    return end;
}

// The end of the start tag whose attributes begin at P ('>' excluded, a
// '>' inside a quoted value skipped); END when the tag is cut.
const char *start_tag_end(const char *p, const char *end)
{
    char quote = 0;
    for (; p < end; p++) {
        if (quote)
            quote = *p == quote ? 0 : quote;
        else if (*p == '"' || *p == '\'')
            quote = *p;
        else if (*p == '>')
            return p;
    }
    return end;
}

// "<prefix:Name attributes>content</prefix:Name>".
bool element(const char *p, const char *end, Secret *s)
{
    if (*p != '<')
        return false;
    const char *q = p + 1;
    while (q < end && is_xml_name_char(*q))
        q++;
    if (q == p + 1 || q == end || !(*q == '>' || *q == '/' || isspace((unsigned char)*q)))
        return false;
    const char *colon = static_cast<const char *>(memrchr(p + 1, ':', (size_t)(q - p - 1)));
    const char *local = colon ? colon + 1 : p + 1;
    size_t local_len = (size_t)(q - local);
    bool secret = false;
    for (const char *e : k_secret_elements)
        secret = secret || (strlen(e) == local_len && memcmp(local, e, local_len) == 0);
    const char *t = secret ? start_tag_end(q, end) : end;
    if (t == end || t[-1] == '/')
        return false; // no secret, a cut start tag, or an empty element
    const char *close = find_end_tag(t + 1, end, p + 1, (size_t)(q - p - 1));
    s->keep = (size_t)(t + 1 - p);
    s->value = (size_t)(close - (t + 1));
    return true;
}

// The end of the JSON string whose content begins at P (its closing quote,
// or END).
const char *json_string_end(const char *p, const char *end)
{
    for (; p < end; p++) {
        if (*p == '\\' && p + 1 < end)
            p++;
        else if (*p == '"')
            return p;
    }
    return end;
}

// "\"name\": \"value\"" of a JSON object.
bool json_member(const char *p, const char *end, Secret *s)
{
    if (*p != '"')
        return false;
    const char *name_end = json_string_end(p + 1, end);
    if (name_end == end || !secret_name(p + 1, (size_t)(name_end - p - 1)))
        return false;
    const char *v = name_end + 1;
    while (v < end && isspace((unsigned char)*v))
        v++;
    if (v == end || *v != ':')
        return false;
    v++;
    while (v < end && isspace((unsigned char)*v))
        v++;
    if (v == end || *v != '"')
        return false;
    s->keep = (size_t)(v + 1 - p);
    s->value = (size_t)(json_string_end(v + 1, end) - (v + 1));
    return true;
}

// "name=value" after '?', '&' or a line end (a query string, a form body).
bool parameter(const char *p, const char *end, Secret *s)
{
    const char *q = p;
    while (q < end && is_param_name_char(*q))
        q++;
    if (q == p || q == end || *q != '=' || !secret_name(p, (size_t)(q - p)))
        return false;
    const char *v = q + 1;
    while (v < end && !strchr("& \r\n#", *v))
        v++;
    s->keep = (size_t)(q + 1 - p);
    s->value = (size_t)(v - (q + 1));
    return true;
}

// Whether a secret starts at P; PREV is the byte before P as it was read.
bool find_secret(const char *p, const char *end, char prev, Secret *s)
{
    if (prev == '\n' && header(p, end, s))
        return true;
    if ((prev == '?' || prev == '&' || prev == '\n') && parameter(p, end, s))
        return true;
    return element(p, end, s) || json_member(p, end, s);
}

} // namespace

size_t drosk_mask_secrets(char *text, size_t length)
{
    if (!text)
        return 0;
    // O (written) never passes I (read); PREV is the last byte read, as it
    // was before masking wrote over it.
    size_t o = 0, i = 0;
    char prev = '\n';
    while (i < length) {
        Secret s;
        if (!find_secret(text + i, text + length, prev, &s)) {
            prev = text[i];
            text[o++] = text[i++];
            continue;
        }
        size_t span = s.keep + s.value;
        prev = text[i + span - 1];
        memmove(text + o, text + i, s.keep);
        o += s.keep;
        size_t m = strlen(s.mask) < s.value ? strlen(s.mask) : s.value;
        memcpy(text + o, s.mask, m);
        o += m;
        i += span;
    }
    return o;
}
