/*
 * misc.cpp - random bytes from the operating system, temporary file names,
 * path helpers, the application directory and Base64.
 *
 * No state; every call works on its arguments only.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "ordal_internal.h"

namespace {

const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of k_b64: the index of a character in that table, or -1 for one outside it. '=' also
// gives -1, so the decoder tests for padding first.
int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool is_b64_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Fills the whole buffer or fails; on failure part of it may already be written.
bool read_urandom(unsigned char *p, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file counts as a failure too, otherwise the loop would never finish.
        if (r <= 0) {
            close(fd);
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    close(fd);
    return true;
}

} // namespace

extern "C" {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until n is used up. A NULL buf is accepted only with n 0.
int vnx_random_bytes(void *buf, size_t n)
{
    if (!buf && n)
        return -1;
    unsigned char *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // The kernel lacks the call: the device supplies the bytes still outstanding.
            if (errno == ENOSYS)
                return read_urandom(p, n) ? 0 : -1;
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// On success the file exists, empty and closed, and the caller has to remove it. On failure buf
// holds an empty string.
int vnx_temp_name(vnx_ctx *ctx, char buf[256])
{
    (void)ctx;
    if (!buf)
        return -1;
    buf[0] = '\0';
    std::string dir = ordal::env_string("TMPDIR");
    if (dir.empty())
        dir = "/tmp";
    char path[256];
    // The 10 bytes held back leave room for the six X's: the joined path has at most 245
    // characters, so 251 and the terminator fit both path and buf.
    if (vnx_path_join(path, sizeof path - 10, dir.c_str(), "vnx") != 0)
        return -1;
    strcat(path, "XXXXXX");
    // mkstemp creates the file (mode 0600), so the name cannot be taken by
    // someone else between our choice and the caller's use.
    int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    close(fd);
    strcpy(buf, path);
    return 0;
}

// Puts exactly one '/' between the parts: "/a//" and "//b" give "/a/b". If one part is empty, the
// other is taken unchanged. A result that does not fit is refused, not cut, and out is left empty.
// Since out is cleared before the parts are read, it must not overlap them.
int vnx_path_join(char *out, size_t size, const char *dir, const char *name)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (!dir || !name)
        return -1;
    std::string d(dir);
    std::string n(name);
    std::string r;
    if (d.empty()) {
        r = n;
    } else if (n.empty()) {
        r = d;
    } else {
        // Stops at one character so that the root "/" survives.
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        size_t skip = 0;
        while (skip < n.size() && n[skip] == '/')
            skip++;
        r = d;
        if (r.back() != '/')
            r += '/';
        r.append(n, skip, std::string::npos);
    }
    if (r.size() >= size)
        return -1;
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
}

int vnx_is_abs_path(const char *path)
{
    return path && path[0] == '/';
}

// The text belongs to the environment, so a caller who keeps it across a change of APPDIR needs a
// copy.
const char *vnx_appdir(void)
{
    const char *v = vnx_getenv("APPDIR");
    return v && *v ? v : ".";
}

// Returns the length without the terminator, or -1 with nothing written.
long vnx_base64_encode(const void *data, size_t n, char *out, size_t size)
{
    if ((!data && n) || !out)
        return -1;
    // Keeps the size computed next, plus its terminator, from wrapping around.
    if (n > (static_cast<size_t>(-1) / 4) * 3 - 3)
        return -1;
    // Every started group of 3 bytes takes 4 characters: 4 bytes need 8, so size must be at least
    // 9.
    size_t need = (n + 2) / 3 * 4;
    if (need + 1 > size)
        return -1;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        *o++ = k_b64[(v >> 18) & 63];
        *o++ = k_b64[(v >> 12) & 63];
        *o++ = k_b64[(v >> 6) & 63];
        *o++ = k_b64[v & 63];
    }
    // One or two bytes are left over. The single byte 0x4D gives v = 0x4D0000, whose top two 6-bit
    // groups are 19 and 16, hence "TQ==".
    if (i < n) {
        unsigned v = p[i] << 16;
        if (i + 1 < n)
            v |= p[i + 1] << 8;
        *o++ = k_b64[(v >> 18) & 63];
        *o++ = k_b64[(v >> 12) & 63];
        *o++ = i + 1 < n ? k_b64[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<long>(o - out);
}

// Works in two passes: the text is first stripped of white space and checked, then decoded, so bad
// input or a small buffer leaves out untouched. The result is binary and gets no terminator.
long vnx_base64_decode(const char *text, void *out, size_t size)
{
    if (!text || (!out && size))
        return -1;
    std::string s;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (is_b64_space(*p))
            continue;
        if (*p != '=' && b64_value(*p) < 0)
            return -1;
        s += static_cast<char>(*p);
    }
    // Padding ends the text: at most two '=', only after 2 or 3 data
    // characters of the last group.  Unpadded text is taken as long as its
    // last group carries at least one byte.
    size_t data = s.find('=');
    if (data == std::string::npos) {
        data = s.size();
        if (data % 4 == 1)
            return -1;
    } else {
        size_t pad = s.size() - data;
        if (s.find_first_not_of('=', data) != std::string::npos || pad > 2 || (data + pad) % 4 != 0)
            return -1;
    }
    // A last group of 2 or 3 characters carries 1 or 2 bytes: 6 characters need 3 + 1 = 4.
    size_t need = data / 4 * 3 + (data % 4 ? data % 4 - 1 : 0);
    if (need > size)
        return -1;
    unsigned char *o = static_cast<unsigned char *>(out);
    size_t len = 0;
    for (size_t i = 0; i < data; i += 4) {
        size_t chars = data - i < 4 ? data - i : 4;
        unsigned v = 0;
        // Missing characters count as zero bits, so the bytes of a short group sit at the same
        // shifts as in a full one: "TQ" gives 0x4D0000, of which only 0x4D is written.
        for (size_t k = 0; k < 4; k++)
            v = (v << 6) | (k < chars ? static_cast<unsigned>(b64_value(static_cast<unsigned char>(s[i + k]))) : 0u);
        o[len++] = static_cast<unsigned char>(v >> 16);
        if (chars > 2)
            o[len++] = static_cast<unsigned char>(v >> 8);
        if (chars > 3)
            o[len++] = static_cast<unsigned char>(v);
    }
    return static_cast<long>(len);
}

} // extern "C"
