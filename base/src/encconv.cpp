/*
 * encconv.cpp - converts a byte string between two named encodings.
 *
 * The gateway's character-set handler, the message mapping and the DOM
 * conversion library call WS_multienc_conv; iconv does the converting, this
 * unit owns the "keepSame" naming rule, the growth of the output block (a
 * heap block of mempool, grown with WS_realloc_any) and what is logged.
 *
 * Each call opens and closes its own conversion descriptor, so there is no
 * shared state and no lock.
 */
#include "encconv.h"

#include <cerrno>
#include <iconv.h>
#include <strings.h>

#include "vnx_ordal.h"

namespace {

const char kKeepSame[] = "keepSame";

struct iconv_handle {
    iconv_t cd;
    ~iconv_handle() { iconv_close(cd); }
};

/* The output block and how much of it is in use.  The block is always two
 * bytes longer than the capacity, so a NUL fits after whatever iconv
 * produced. */
struct conv_output {
    char **out;
    size_t capacity = 0;
    size_t produced = 0;
};

/* Adds EXTRA bytes of room.  On failure (arithmetic overflow or no memory)
 * the block is released, *out is NULL and the failure is logged. */
bool grow(conv_output &o, size_t extra)
{
    size_t capacity = 0, block = 0;
    void *bigger = nullptr;
    if (!__builtin_add_overflow(o.capacity, extra, &capacity) && !__builtin_add_overflow(capacity, 2, &block))
        bigger = WS_realloc_any(*o.out, block);
    if (!bigger) {
        vnx_catlog(VNX_SET_DROSK, 300, WS_ENCCONV_SOURCE, static_cast<int>(WS_ENCCONV_GROW_POINT));
        WS_free(*o.out);
        *o.out = nullptr;
        return false;
    }
    *o.out = static_cast<char *>(bigger);
    o.capacity = capacity;
    return true;
}

/* One iconv call into the free room; IN NULL asks for the closing shift
 * sequence.  iconv's result, with errno as iconv left it. */
size_t convert(iconv_t cd, char **in, size_t *left, conv_output &o)
{
    char *dst = *o.out + o.produced;
    size_t room = o.capacity - o.produced;
    size_t r = iconv(cd, in, left, &dst, &room);
    int saved = errno;
    o.produced = o.capacity - room;
    (*o.out)[o.produced] = '\0';
    errno = saved;
    return r;
}

} // namespace

extern "C" int64_t WS_multienc_conv(const char *to, const char *from, const char *in, size_t len, char **out)
{
    if (!to || !*to || !from || !*from || !in || len == 0 || !out)
        return -1;
    if (strcasecmp(to, kKeepSame) == 0)
        to = from;
    else if (strcasecmp(from, kKeepSame) == 0)
        from = to;

    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        vnx_catlog(VNX_SET_DROSK, 189, from, to);
        return -1;
    }
    iconv_handle handle{cd};
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    conv_output o{out};
    char *src = const_cast<char *>(in);
    size_t left = len;
    while (left > 0) {
        size_t extra = 0;
        if (__builtin_mul_overflow(left, static_cast<size_t>(4), &extra))
            extra = SIZE_MAX;
        if (!grow(o, extra))
            return -1;
        if (convert(cd, &src, &left, o) == static_cast<size_t>(-1) && errno != E2BIG)
            return -1; /* invalid or incomplete input; the block stays the caller's */
    }
    /* A stateful target (ISO-2022-JP, UTF-7) ends in a shift state; without
     * its closing sequence the output does not decode. */
    while (convert(cd, nullptr, nullptr, o) == static_cast<size_t>(-1)) {
        if (errno != E2BIG || !grow(o, 16))
            return -1;
    }
    if (o.produced == 0) {
        WS_free(*out);
        *out = nullptr;
        return 0;
    }
    return static_cast<int64_t>(o.produced);
}
