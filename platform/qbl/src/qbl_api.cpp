/*
 * qbl_api.cpp - the public calls of the QBL32 and QBL libraries: thin C
 * wrappers over the engine of qbl_buf.cpp that pick the flavour, narrow the
 * 16-bit lengths and keep C++ exceptions (out of memory) from crossing the C
 * interface.  Also the multibyte-string values, the value accessors and
 * qbl32_to_view.  No state of its own.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qbl_buf.h"
#include "qbl_view.h"
#include "vnx_qbl.h"
#include "vnx_view.h"

using namespace qbl;

namespace {

// R is deduced from the failed argument alone, which is why pointer wrappers pass (void *)nullptr:
// a bare nullptr would make the result type nullptr_t. The handlers record QBL_ESYSTEM for the
// flavour's library and fall through to return failed, so a C caller sees an exception as an
// ordinary failure.
template <class Fn, class R>
R guard(const Flavor &f, R failed, Fn fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        fail(f.lib, QBL_ESYSTEM, "out of memory");
    } catch (...) {
        fail(f.lib, QBL_ESYSTEM, "internal failure");
    }
    return failed;
}

// A 16-bit length out-parameter seen as a 32-bit one for the engine.
struct Len16 {
    uint16_t *p;
    uint32_t v;
    // With a null pointer v starts at 0, but ptr() then hands the engine null too, so the engine
    // applies its rules for a missing length instead of seeing a room of 0 bytes.
    explicit Len16(uint16_t *len) : p(len), v(len ? *len : 0) {}
    uint32_t *ptr() { return p ? &v : nullptr; }
    // The wrappers call this only after the engine has succeeded, so a failed call leaves the
    // caller's length as it was. The cast loses nothing then: a checked QBL buffer holds no value
    // longer than 0xFFFF bytes.
    void store()
    {
        if (p)
            *p = (uint16_t)v;
    }
};

// Backs the text that qbl32_value_string formats. The next formatting call on the same thread
// overwrites it, so a caller that needs two texts at once must copy the first.
thread_local char value_text[64];

} // namespace

extern "C" {

/* QBL32 --------------------------------------------------------------- */

uint32_t qbl32_needed(uint32_t nfields, uint32_t nbytes) { return g_needed(nfields, nbytes); }
int qbl32_init(void *buf, uint32_t size) { return g_init(F32, buf, size); }
// Runs the deep check and reduces it to 1 or 0. A 0 also leaves the reason in the library's error
// word, as for a failed call.
int qbl32_is_fielded(const void *buf) { return g_check(F32, buf, extent_of(buf)) == 0; }
// The byte count comes from the caller instead of extent_of. A header that claims more than extent
// fails, so pass the number of bytes really present.
int qbl32_check(const void *buf, uint32_t extent) { return g_check(F32, buf, extent); }
int32_t qbl32_sizeof(const void *buf) { return g_sizeof(F32, buf); }
int32_t qbl32_used(const void *buf) { return g_used(F32, buf); }
int32_t qbl32_unused(const void *buf)
{
    // A buffer that fails the check gives -1 here and must not enter the subtraction. Once it has
    // passed, used is at most size, so the difference cannot be negative.
    int32_t size = g_sizeof(F32, buf);
    return size < 0 ? -1 : size - g_used(F32, buf);
}
int qbl32_resize(void *buf, uint32_t size) { return g_resize(F32, buf, size); }
int qbl32_copy(void *dest, const void *src) { return g_copy(F32, dest, src); }

int qbl32_add(void *buf, qbl32_fid id, const void *value, uint32_t len)
{
    return guard(F32, -1, [&] { return g_put(F32, buf, id, value, len, Put::add); });
}
int qbl32_append(void *buf, qbl32_fid id, const void *value, uint32_t len)
{
    // Append writes at the end without looking for the ordered place. An id below the last one
    // then clears the ordered flag, and qbl32_index has to be called to restore the order.
    return guard(F32, -1, [&] { return g_put(F32, buf, id, value, len, Put::append); });
}
int qbl32_index(void *buf, int)
{
    return guard(F32, -1, [&] { return g_index(F32, buf); });
}
int qbl32_change(void *buf, qbl32_fid id, int32_t occ, const void *value, uint32_t len)
{
    return guard(F32, -1, [&] { return g_change(F32, buf, id, occ, value, len); });
}
int qbl32_get(const void *buf, qbl32_fid id, int32_t occ, void *out, uint32_t *len)
{
    return guard(F32, -1, [&] { return g_get(F32, buf, id, occ, out, len); });
}
void *qbl32_get_copy(const void *buf, qbl32_fid id, int32_t occ, uint32_t *len)
{
    // The block comes from malloc and belongs to the caller, who releases it with free. Here len
    // only receives the length; what it held before the call is not read as room.
    return guard(F32, (void *)nullptr, [&] { return g_get_copy(F32, buf, id, occ, len); });
}
int qbl32_next(const void *buf, qbl32_fid *id, int32_t *occ, void *value, uint32_t *len)
{
    // Start a walk with *id = 0 and pass the same id and occ back in on each call: 1 means an
    // entry was delivered, 0 the end, -1 a failure.
    return guard(F32, -1, [&] { return g_next(F32, buf, id, occ, value, len); });
}
int qbl32_occur(const void *buf, qbl32_fid id) { return g_occur(F32, buf, id); }
int qbl32_num(const void *buf) { return g_num(F32, buf); }
int32_t qbl32_len(const void *buf, qbl32_fid id, int32_t occ)
{
    return guard(F32, (int32_t)-1, [&] { return g_len(F32, buf, id, occ); });
}
// An occurrence of -1 tells g_delete to remove all occurrences of the id.
int qbl32_delete(void *buf, qbl32_fid id) { return g_delete(F32, buf, id, -1); }
int qbl32_delete_occ(void *buf, qbl32_fid id, int32_t occ)
{
    // g_delete takes a negative occurrence as "remove them all", so a bad index has to be refused
    // here or it would wipe out the whole field.
    if (occ < 0)
        return fail(Lib::q32, QBL_EINVAL, "occurrence %d", occ);
    return g_delete(F32, buf, id, occ);
}
int qbl32_merge(void *dest, const void *src)
{
    // With false, occurrence k of a source field replaces occurrence k in dest and is added only
    // if dest has none. With true, as in qbl32_concat, source entries are added behind those
    // already there.
    return guard(F32, -1, [&] { return g_merge(F32, dest, src, false); });
}
int qbl32_concat(void *dest, const void *src)
{
    return guard(F32, -1, [&] { return g_merge(F32, dest, src, true); });
}

// Reads the stored value in place and converts it. Failure also returns 0, so a result of 0 is
// ambiguous without the error word.
int32_t qbl32_value_long(const void *buf, qbl32_fid id, int32_t occ)
{
    const uint8_t *v;
    uint32_t len;
    if (g_raw(F32, buf, id, occ, &v, &len) < 0)
        return 0;
    union {
        int16_t s;
        int32_t l;
        uint32_t u;
        int64_t ll;
        uint64_t ull;
        float f;
        double d;
        char c;
    } x;
    // The copy frees the read from the alignment of the caller's buffer. The cap matters because
    // strings and other long values come this way too, before the type is looked at, and would
    // overrun the 8-byte union.
    memcpy(&x, v, len < sizeof x ? len : sizeof x);
    switch (QBL32_ID_TYPE(id)) {
    case FLD_SHORT:
        return x.s;
    case FLD_LONG:
    case FLD_INT:
        return x.l;
    case FLD_UINT:
    case FLD_ULONG:
        return (int32_t)x.u;
    case FLD_LLONG:
        return (int32_t)x.ll;
    case FLD_ULLONG:
        return (int32_t)x.ull;
    case FLD_FLOAT:
        return (int32_t)x.f;
    case FLD_DOUBLE:
    case FLD_LDOUBLE:
        return (int32_t)x.d;
    case FLD_CHAR:
    case FLD_UCHAR:
    case FLD_SCHAR:
    case FLD_BOOL:
        return (unsigned char)x.c;
    case FLD_STRING: {
        char *end;
        // strtoll sets errno on overflow but does not clear it on success, so a leftover value
        // would make a good number look bad.
        errno = 0;
        long long n = strtoll((const char *)v, &end, 10);
        // Requires at least one digit, nothing after the number and the 32-bit range: "42" passes,
        // while an empty string, "42x" and "3000000000" fail. The NUL that the buffer check
        // demands of a stored string stops strtoll inside the value.
        if (end == (const char *)v || *end || errno || n < INT32_MIN || n > INT32_MAX) {
            fail(Lib::q32, QBL_EVALUE, "field %u: \"%s\" is no 32-bit number", id, (const char *)v);
            return 0;
        }
        return (int32_t)n;
    }
    default:
        fail(Lib::q32, QBL_ETYPE, "field %u has no numeric value", id);
        return 0;
    }
}

const char *qbl32_value_string(const void *buf, qbl32_fid id, int32_t occ)
{
    const uint8_t *v;
    uint32_t len;
    if (g_raw(F32, buf, id, occ, &v, &len) < 0)
        return nullptr;
    int type = QBL32_ID_TYPE(id);
    // A string is returned as a pointer into the buffer itself, so it is valid only until the
    // buffer is edited or released. Other types are formatted into value_text.
    if (type == FLD_STRING)
        return (const char *)v;
    union {
        int16_t s;
        int32_t l;
        uint32_t u;
        int64_t ll;
        uint64_t ull;
        float f;
        double d;
        char c;
    } x;
    memcpy(&x, v, len < sizeof x ? len : sizeof x);
    switch (type) {
    case FLD_SHORT:
        snprintf(value_text, sizeof value_text, "%d", x.s);
        break;
    case FLD_LONG:
    case FLD_INT:
        snprintf(value_text, sizeof value_text, "%" PRId32, x.l);
        break;
    case FLD_UINT:
    case FLD_ULONG:
        snprintf(value_text, sizeof value_text, "%" PRIu32, x.u);
        break;
    case FLD_LLONG:
        snprintf(value_text, sizeof value_text, "%" PRId64, x.ll);
        break;
    case FLD_ULLONG:
        snprintf(value_text, sizeof value_text, "%" PRIu64, x.ull);
        break;
    case FLD_FLOAT:
        // Nine significant digits are enough to read the same float back, and seventeen do the
        // same for a double.
        snprintf(value_text, sizeof value_text, "%.9g", x.f);
        break;
    case FLD_DOUBLE:
    case FLD_LDOUBLE:
        snprintf(value_text, sizeof value_text, "%.17g", x.d);
        break;
    case FLD_CHAR:
    case FLD_UCHAR:
    case FLD_SCHAR:
    case FLD_BOOL:
        // A character becomes a text of one character; a stored zero byte therefore yields an
        // empty text.
        value_text[0] = x.c;
        value_text[1] = 0;
        break;
    default:
        fail(Lib::q32, QBL_ETYPE, "field %u has no text form", id);
        return nullptr;
    }
    return value_text;
}

// Packs a value as one length byte, the encoding name without its NUL, then the text bytes.
// "UTF-8" with 3 text bytes gives 1 + 5 + 3 = 9 bytes, the first of them 5.
int32_t qbl32_mbs_pack(const char *enc, const void *bytes, uint32_t count, void *out, uint32_t *outsize, int)
{
    if (!enc || !out || !outsize || (!bytes && count))
        return fail(Lib::q32, QBL_EINVAL, "missing argument");
    size_t elen = strlen(enc);
    if (elen > QBL_MBENC_MAX)
        return fail(Lib::q32, QBL_EINVAL, "encoding name of %zu characters", elen);
    // Summed in 64 bits, so a count close to the 32-bit limit cannot wrap to a small need and slip
    // past the room test.
    uint64_t need = 1 + (uint64_t)elen + count;
    if (need > F32.max_value)
        return fail(Lib::q32, QBL_EINVAL, "multibyte value of %llu bytes is too long", (unsigned long long)need);
    // *outsize is not updated on this failure; the needed size is given only in the error text.
    if (*outsize < need)
        return fail(Lib::q32, QBL_ENOSPACE, "%llu bytes needed, %u given", (unsigned long long)need, *outsize);
    uint8_t *o = (uint8_t *)out;
    o[0] = (uint8_t)elen;
    memcpy(o + 1, enc, elen);
    if (count)
        memmove(o + 1 + elen, bytes, count);
    *outsize = (uint32_t)need;
    return (int32_t)need;
}

int32_t qbl32_mbs_unpack(const void *value, uint32_t len, char *enc, void *out, uint32_t *outsize, int)
{
    const uint8_t *v = (const uint8_t *)value;
    if (!v || !enc || !outsize || (!out && *outsize))
        return fail(Lib::q32, QBL_EINVAL, "missing argument");
    // Reads the length byte only once len shows there is one, then requires the name to fit. This
    // keeps the subtraction for count below from wrapping: len 9 with a length byte of 5 leaves 3
    // text bytes.
    if (len < 1 || 1u + v[0] > len)
        return fail(Lib::q32, QBL_EINVAL, "not a packed multibyte value");
    uint32_t elen = v[0], count = len - 1 - elen;
    if (*outsize < count)
        return fail(Lib::q32, QBL_ENOSPACE, "%u bytes needed, %u given", count, *outsize);
    memcpy(enc, v + 1, elen);
    enc[elen] = 0;
    if (count)
        memcpy(out, v + 1 + elen, count);
    *outsize = count;
    return (int32_t)count;
}

int qbl32_to_view(const void *buf, const char *view, void *record)
{
    return guard(F32, -1, [&] { return view_from_fields(buf, view, record); });
}

/* QBL ----------------------------------------------------------------- */

uint32_t qbl_needed(uint32_t nfields, uint32_t nbytes) { return g_needed(nfields, nbytes); }
int qbl_init(void *buf, uint32_t size) { return g_init(F16, buf, size); }
int qbl_is_fielded(const void *buf) { return g_check(F16, buf, extent_of(buf)) == 0; }
int qbl_check(const void *buf, uint32_t extent) { return g_check(F16, buf, extent); }
int32_t qbl_sizeof(const void *buf) { return g_sizeof(F16, buf); }
int32_t qbl_used(const void *buf) { return g_used(F16, buf); }
int32_t qbl_unused(const void *buf)
{
    int32_t size = g_sizeof(F16, buf);
    return size < 0 ? -1 : size - g_used(F16, buf);
}
int qbl_resize(void *buf, uint32_t size) { return g_resize(F16, buf, size); }
int qbl_copy(void *dest, const void *src) { return g_copy(F16, dest, src); }

int qbl_add(void *buf, qbl_fid id, const void *value, uint16_t len)
{
    return guard(F16, -1, [&] { return g_put(F16, buf, id, value, len, Put::add); });
}
int qbl_append(void *buf, qbl_fid id, const void *value, uint16_t len)
{
    return guard(F16, -1, [&] { return g_put(F16, buf, id, value, len, Put::append); });
}
int qbl_index(void *buf, int)
{
    return guard(F16, -1, [&] { return g_index(F16, buf); });
}
int qbl_change(void *buf, qbl_fid id, int32_t occ, const void *value, uint16_t len)
{
    return guard(F16, -1, [&] { return g_change(F16, buf, id, occ, value, len); });
}
int qbl_get(const void *buf, qbl_fid id, int32_t occ, void *out, uint16_t *len)
{
    Len16 l(len);
    int rc = guard(F16, -1, [&] { return g_get(F16, buf, id, occ, out, l.ptr()); });
    if (rc == 0)
        l.store();
    return rc;
}
void *qbl_get_copy(const void *buf, qbl_fid id, int32_t occ, uint16_t *len)
{
    Len16 l(len);
    void *copy = guard(F16, (void *)nullptr, [&] { return g_get_copy(F16, buf, id, occ, l.ptr()); });
    if (copy)
        l.store();
    return copy;
}
int qbl_next(const void *buf, qbl_fid *id, int32_t *occ, void *value, uint16_t *len)
{
    // The engine has the same test, but *id is read here first to widen it, so null has to be
    // caught before that.
    if (!id)
        return fail(Lib::q16, QBL_EINVAL, "no position given");
    uint32_t id32 = *id;
    Len16 l(len);
    int rc = guard(F16, -1, [&] { return g_next(F16, buf, &id32, occ, value, l.ptr()); });
    // Only 1 means a new position. At the end (0) or on failure the caller's id and length keep
    // their old values; occ needs no narrowing and goes to the engine directly.
    if (rc == 1) {
        *id = (qbl_fid)id32;
        l.store();
    }
    return rc;
}
int qbl_occur(const void *buf, qbl_fid id) { return g_occur(F16, buf, id); }
int qbl_num(const void *buf) { return g_num(F16, buf); }
int32_t qbl_len(const void *buf, qbl_fid id, int32_t occ)
{
    return guard(F16, (int32_t)-1, [&] { return g_len(F16, buf, id, occ); });
}
int qbl_delete(void *buf, qbl_fid id) { return g_delete(F16, buf, id, -1); }
int qbl_delete_occ(void *buf, qbl_fid id, int32_t occ)
{
    // Same guard as in qbl32_delete_occ: a negative number would make g_delete remove the whole
    // field.
    if (occ < 0)
        return fail(Lib::q16, QBL_EINVAL, "occurrence %d", occ);
    return g_delete(F16, buf, id, occ);
}
int qbl_merge(void *dest, const void *src)
{
    return guard(F16, -1, [&] { return g_merge(F16, dest, src, false); });
}
int qbl_concat(void *dest, const void *src)
{
    return guard(F16, -1, [&] { return g_merge(F16, dest, src, true); });
}

} // extern "C"
