/*
 * textutil.h - character classes, prefix tests and a bounded copy that the
 * HTTP parser and reply writer, the platform bridge, the console's
 * percent-decoding, the mapping and the request statistics share.
 * Header-only and stateless.
 */
#ifndef DROSK_TEXTUTIL_H
#define DROSK_TEXTUTIL_H

#include <string.h>

/* The value of a hexadecimal digit, -1 for any other character. */
inline int text_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* A character of an HTTP token (a field name, a method): a visible ASCII
 * character other than the separators. */
inline bool text_is_token_char(unsigned char c)
{
    // Letters, digits and '-' (nearly every byte of a field name) first.
    unsigned char folded = c | 0x20;
    if ((folded >= 'a' && folded <= 'z') || (c >= '0' && c <= '9') || c == '-')
        return true;
    return c > 32 && c < 127 && !strchr("()<>@,;:\\\"/[]?={}", c);
}

/* S (null: no) begins with PREFIX. */
inline bool text_starts_with(const char *s, const char *prefix)
{
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The COUNT bytes at BYTES begin with WORD. */
inline bool text_starts_with_n(const char *bytes, long count, const char *word)
{
    const long n = (long)strlen(word);
    return count >= n && memcmp(bytes, word, (size_t)n) == 0;
}

/* TEXT into OUT of SIZE bytes (SIZE > 0), cut to fit and terminated: what
 * snprintf(OUT, SIZE, "%s", TEXT) writes, without the formatting machinery
 * that costs most of a short copy on the request path. */
inline void text_copy(char *out, size_t size, const char *text)
{
    const size_t n = strnlen(text, size - 1);
    memmove(out, text, n);
    out[n] = '\0';
}

#endif /* DROSK_TEXTUTIL_H */
