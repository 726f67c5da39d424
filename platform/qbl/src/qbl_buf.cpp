/*
 * qbl_buf.cpp - the fielded-buffer engine behind QBL and QBL32: checking a
 * buffer before use, finding occurrences, and the in-place edits (insert,
 * replace, remove) that every public call is made of.
 *
 * Every call first checks the whole entry chain of the buffer (O(entries)),
 * because the buffer may have crossed a process boundary or been damaged;
 * embedded buffers are checked in depth when they are read or stored.  An
 * edit computes its room before it moves a byte, so a call that fails
 * leaves the buffer as it was.  No state is kept between calls.
 */
#include "qbl_buf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qbl_view.h"
#include "vnx_view.h"

namespace qbl {

// The magic is compared as a word in host byte order, so a buffer written on a machine of the
// other byte order is refused with QBL_ENOTFLD instead of being misread.
const Flavor F32 = {Lib::q32, 0x32334251u /* "QB32" */, "QBL32", 0x3FFFFFFFu, 0xFFFFFFFFu};
// Both limits are 0xFFFF, so ids and value lengths in a checked QBL buffer fit the 16-bit types of
// the public calls.
const Flavor F16 = {Lib::q16, 0x36314251u /* "QB16" */, "QBL", 0xFFFFu, 0xFFFFu};

namespace {

// Set while the ids never decrease from one entry to the next; equal ids may follow each other.
// insert_pos relies on it, and buffer_ok refuses a buffer that carries the flag without the order.
enum : uint32_t { FLAG_SORTED = 1 };

// The words at the start of a buffer. Both size and used count the header itself, so an empty
// buffer has used equal to HDR_SIZE and the free room is size - used.
struct Hdr {
    uint32_t magic, size, used, count, flags, check;
};

// Goes through memcpy because the caller's buffer may have any alignment, where reading through a
// uint32_t pointer would be undefined.
uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// N must lie between 1 and 31, since 0 or 32 would shift a 32-bit word by its full width, which is
// undefined. The callers use 5 to 23.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
// Covers the header words except check itself. Each word is rotated by a different amount, so
// swapping two of them normally shows, and a change to just one of them always changes the result.
// Entry bytes are not covered; buffer_ok walks those.
uint32_t check_word(const Hdr &h)
{
    return h.magic ^ rotl(h.size, 5) ^ rotl(h.used, 11) ^ rotl(h.count, 17) ^ rotl(h.flags, 23) ^
           0x5A3C96E1u;
}

void read_hdr(const void *buf, Hdr &h) { memcpy(&h, buf, sizeof h); }
// The only way a header should reach a buffer: it refreshes the check word first, also in the
// caller's h. A header field changed without it makes the next buffer_ok report a damaged header.
void write_hdr(void *buf, Hdr &h)
{
    h.check = check_word(h);
    memcpy(buf, &h, sizeof h);
}

// Rounds up to a multiple of 8: 0 stays 0, 5 becomes 8, 8 stays 8 and 9 becomes 16.
uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }
// Room an entry of LEN value bytes takes; 0 when it overflows.
uint64_t ent_size(uint32_t len) { return ENT_HDR + (uint64_t)pad8(len); }

// A buffer that passed the check.
struct Buf {
    uint8_t *p;
    // A working copy of the header. Edits change this copy, and the buffer's own header stays out
    // of date until commit.
    Hdr h;
    // Id of the last entry, or 0 for an empty buffer. insert_at compares against it to see whether
    // an entry put at the end breaks the order.
    uint32_t last_id;
};

bool sorted(const Buf &b) { return b.h.flags & FLAG_SORTED; }

// Only extracts the type bits; whether the id is valid is for id_type or buffer_ok to decide.
int type_of(const Flavor &f, uint32_t id)
{
    if (f.lib == Lib::q16)
        return QBL_ID_TYPE(id);
    return QBL32_ID_TYPE(id);
}

// Checks one stored value; a reason in WHY when it is unsound.
bool value_ok(const Flavor &, int type, const uint8_t *v, uint32_t len, bool deep, int depth,
              std::string &why);

// Checks the buffer at BUF that lies in EXTENT bytes (-1 unknown).
bool buffer_ok(const Flavor &f, const void *buf, int64_t extent, bool deep, int depth, Buf &b,
               std::string &why, int &err)
{
    // Damage is the default verdict; only a missing buffer and a foreign or too short one set
    // another code.
    err = QBL_ECORRUPT;
    if (!buf) {
        err = QBL_EINVAL;
        why = "no buffer";
        return false;
    }
    if (extent >= 0 && extent < (int64_t)HDR_SIZE) {
        err = QBL_ENOTFLD;
        why = "too small for a fielded buffer";
        return false;
    }
    // With an unknown extent nothing has bounded this read, so the caller must supply at least a
    // whole header's worth of memory.
    read_hdr(buf, b.h);
    b.p = (uint8_t *)buf;
    if (b.h.magic != f.magic) {
        err = QBL_ENOTFLD;
        why = std::string("no ") + f.name + " buffer header";
        return false;
    }
    // These tests come before the walk because the walk trusts used as its limit. Unknown flag
    // bits are refused as well.
    if (b.h.check != check_word(b.h) || b.h.size < HDR_SIZE || b.h.used < HDR_SIZE ||
        b.h.used > b.h.size || (b.h.flags & ~FLAG_SORTED)) {
        why = "damaged header";
        return false;
    }
    // Without a known extent, the header's own size is the only bound there is.
    if (extent >= 0 && b.h.size > extent) {
        why = "header claims " + std::to_string(b.h.size) + " bytes in a buffer of " +
              std::to_string(extent);
        return false;
    }
    uint32_t off = HDR_SIZE, n = 0, last = 0;
    while (off < b.h.used) {
        if (b.h.used - off < ENT_HDR) {
            why = "entry header cut at byte " + std::to_string(off);
            return false;
        }
        uint32_t id = rd32(b.p + off), len = rd32(b.p + off + 4);
        // The id range is tested before the type is taken from it; -1 marks an id that is 0 or
        // beyond the flavour's limit.
        int type = id == 0 || id > f.max_id ? -1 : type_of(f, id);
        bool id_ok = type >= 0 && (f.lib == Lib::q16 ? QBL_ID_NUMBER(id) : QBL32_ID_NUMBER(id)) != 0;
        if (!id_ok || (f.lib == Lib::q32 && (type == 8 || type == 9 || type > QBL_MAXTYPE))) {
            why = "bad field id " + std::to_string(id) + " at byte " + std::to_string(off);
            return false;
        }
        // The whole padded entry must fit in what is left, not just its value. That keeps off from
        // ever passing used, so the next subtraction cannot wrap.
        if (len > f.max_value || ent_size(len) > b.h.used - off) {
            why = "value length " + std::to_string(len) + " runs past the buffer at byte " +
                  std::to_string(off);
            return false;
        }
        // For embedded buffers value_ok calls back into buffer_ok one level deeper. Each level
        // puts its own field id in front of the reason, so the final text reads as a path to the
        // bad value.
        if (!value_ok(f, type, b.p + off + ENT_HDR, len, deep, depth, why)) {
            why = "field " + std::to_string(id) + ": " + why;
            return false;
        }
        // Only a falling id breaks the order: 3, 5, 5, 9 passes, 3, 9, 5 does not.
        if ((b.h.flags & FLAG_SORTED) && n > 0 && id < last) {
            why = "entries out of the order the header promises";
            return false;
        }
        last = id;
        off += (uint32_t)ent_size(len);
        n++;
    }
    // The bounds tests above already make the walk end exactly at used, so a mismatch here comes
    // from the count.
    if (off != b.h.used || n != b.h.count) {
        why = "count or used size does not match the entries";
        return false;
    }
    b.last_id = last;
    return true;
}

bool value_ok(const Flavor &, int type, const uint8_t *v, uint32_t len, bool deep, int depth,
              std::string &why)
{
    // A nonzero width means the stored length must match it exactly; the accessors rely on that
    // when they read a value by its type.
    uint32_t w = fixed_width(type);
    if (w) {
        if (len != w) {
            why = "length " + std::to_string(len) + " for a type of width " + std::to_string(w);
            return false;
        }
        return true;
    }
    switch (type) {
    case FLD_STRING:
        // Only the last byte is tested. It is enough to let readers treat the value as a C string
        // without running past it.
        if (len < 1 || v[len - 1] != 0) {
            why = "string without its NUL";
            return false;
        }
        return true;
    case FLD_CARRAY:
        return true;
    case FLD_MBSTRING:
        if (len < 1 || 1u + v[0] > len) {
            why = "multibyte value shorter than its encoding name";
            return false;
        }
        return true;
    case FLD_VIEW32:
        // The name field has a fixed size and must hold a NUL inside it. The length test also lets
        // decode subtract the name field from the stored length without wrapping.
        if (len < QBL_VIEWREC_DATA - QBL_VIEWREC_NAME || !memchr(v, 0, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME)) {
            why = "embedded view without its name";
            return false;
        }
        return true;
    case FLD_QBL32:
    case FLD_QBL: {
        if (len < HDR_SIZE) {
            why = "embedded buffer shorter than a header";
            return false;
        }
        // Ordinary calls stop here and see the embedded buffer as opaque bytes, which keeps
        // opening a buffer proportional to its own entries.
        if (!deep)
            return true;
        // Bounds the recursion, since each embedded buffer may hold another.
        if (depth >= MAX_DEPTH) {
            why = "embedded buffers nested too deeply";
            return false;
        }
        const Flavor &sf = type == FLD_QBL32 ? F32 : F16;
        Buf sb;
        int err;
        if (!buffer_ok(sf, v, len, true, depth + 1, sb, why, err))
            return false;
        // An embedded buffer carries no free room: size, used and the stored length are one
        // number. encode produces this form by setting size to used.
        if (sb.h.size != len || sb.h.used != len) {
            why = "embedded buffer is not stored compact";
            return false;
        }
        return true;
    }
    default:
        why = "unsupported type " + std::to_string(type);
        return false;
    }
}

// Opens BUF for a call: a checked buffer or -1 with the error word set.
int open(const Flavor &f, const void *buf, Buf &b, bool deep = false)
{
    // Most calls come here with deep false. A failure is reported under the caller's own library,
    // so b may be used only when 0 is returned.
    std::string why;
    int err;
    if (!buffer_ok(f, buf, extent_of(buf), deep, 0, b, why, err))
        return fail_str(f.lib, err, why);
    return 0;
}

// Offset of occurrence OCC of ID, or 0 when absent (no entry starts at 0).
uint32_t find(const Buf &b, uint32_t id, int32_t occ)
{
    int32_t seen = 0;
    for (uint32_t off = HDR_SIZE; off < b.h.used; off += (uint32_t)ent_size(rd32(b.p + off + 4))) {
        // seen advances only on entries with this id, as && skips the rest. With ids 4, 7, 4 and
        // occ 1, the first 4 raises seen to 1 and the third entry matches. A negative occ never
        // matches.
        if (rd32(b.p + off) == id && seen++ == occ)
            return off;
    }
    return 0;
}

int32_t count_of(const Buf &b, uint32_t id)
{
    int32_t n = 0;
    for (uint32_t off = HDR_SIZE; off < b.h.used; off += (uint32_t)ent_size(rd32(b.p + off + 4)))
        n += rd32(b.p + off) == id;
    return n;
}

// Where a new occurrence of ID goes: after the last entry whose id is not
// above ID in an ordered buffer, else at the end.
uint32_t insert_pos(const Buf &b, uint32_t id)
{
    if (!sorted(b))
        return b.h.used;
    uint32_t off = HDR_SIZE;
    // Stepping past equal ids puts the new entry behind its existing occurrences, so their numbers
    // do not change. Adding 5 to 3, 5, 5, 9 lands just before the 9.
    while (off < b.h.used && rd32(b.p + off) <= id)
        off += (uint32_t)ent_size(rd32(b.p + off + 4));
    return off;
}

// The sum is done in 64 bits and cannot wrap. With size 256 and used 200, 56 more bytes fit and 64
// do not.
bool room_for(const Buf &b, uint64_t extra) { return b.h.used + extra <= b.h.size; }

// Inserts a stored value at OFF; the caller checked the room.
void insert_at(Buf &b, uint32_t off, uint32_t id, const std::string &val)
{
    uint32_t need = (uint32_t)ent_size((uint32_t)val.size());
    // Opens the gap before anything is written; ranges that overlap need memmove. At the end of
    // the buffer it moves 0 bytes.
    memmove(b.p + off + need, b.p + off, b.h.used - off);
    wr32(b.p + off, id);
    wr32(b.p + off + 4, (uint32_t)val.size());
    memcpy(b.p + off + ENT_HDR, val.data(), val.size());
    // Clears the padding, so old bytes of the buffer do not remain between entries.
    memset(b.p + off + ENT_HDR + val.size(), 0, need - ENT_HDR - val.size());
    // Only an insertion at the end can break the order, because other positions come from
    // insert_pos. Appending 3 behind a last id of 9 clears the flag; appending 9 again keeps it.
    if (off == b.h.used && sorted(b) && b.h.count > 0 && id < b.last_id)
        b.h.flags &= ~FLAG_SORTED;
    if (off == b.h.used)
        b.last_id = id;
    b.h.used += need;
    b.h.count++;
}

// Replaces the value of the entry at OFF; the caller checked the room.
void replace_at(Buf &b, uint32_t off, const std::string &val)
{
    // The old size must be read before the new length overwrites it. Going from 5 value bytes to
    // 12 changes the padded value from 8 to 16, so the tail moves up by 8; a shorter value moves
    // it down.
    uint32_t oldsz = (uint32_t)ent_size(rd32(b.p + off + 4));
    uint32_t newsz = (uint32_t)ent_size((uint32_t)val.size());
    uint32_t tail = off + oldsz;
    memmove(b.p + off + newsz, b.p + tail, b.h.used - tail);
    wr32(b.p + off + 4, (uint32_t)val.size());
    memcpy(b.p + off + ENT_HDR, val.data(), val.size());
    memset(b.p + off + ENT_HDR + val.size(), 0, newsz - ENT_HDR - val.size());
    b.h.used = b.h.used - oldsz + newsz;
}

// Closes the gap and keeps the order of the rest, so an ordered buffer stays ordered. last_id is
// not refreshed, so b must not be used for an insertion afterwards.
void remove_at(Buf &b, uint32_t off)
{
    uint32_t sz = (uint32_t)ent_size(rd32(b.p + off + 4));
    memmove(b.p + off, b.p + off + sz, b.h.used - off - sz);
    b.h.used -= sz;
    b.h.count--;
}

// Ends an edit by writing the changed header copy back. Until then the moved entries and the
// stored header disagree, and a skipped commit would make the next call reject the buffer.
void commit(Buf &b)
{
    // The clearing is cut to the free room, so a completely full buffer is not written past its
    // end.
    memset(b.p + b.h.used, 0, std::min<uint32_t>(b.h.size - b.h.used, 8));
    write_hdr(b.p, b.h);
}

// The value stored for an empty occurrence of TYPE.
std::string empty_value(int type)
{
    uint32_t w = fixed_width(type);
    if (w)
        return std::string(w, '\0');
    switch (type) {
    case FLD_STRING:
    case FLD_MBSTRING:
        // For a string this is the empty text with its NUL; for a multibyte value it is a length
        // byte of 0, meaning no encoding name and no text.
        return std::string(1, '\0');
    case FLD_VIEW32:
        return std::string(QBL_VIEWREC_DATA - QBL_VIEWREC_NAME, '\0');
    case FLD_QBL32:
    case FLD_QBL: {
        std::string s(HDR_SIZE, '\0');
        // An empty buffer with size equal to used, which is the compact form value_ok demands of
        // an embedded one.
        Hdr h = {type == FLD_QBL32 ? F32.magic : F16.magic, HDR_SIZE, HDR_SIZE, 0, FLAG_SORTED, 0};
        write_hdr(s.data(), h);
        return s;
    }
    default:
        return std::string();
    }
}

// Turns a caller's value into its stored form.  0 or -1.
int encode(const Flavor &f, uint32_t id, int type, const void *value, uint32_t len, std::string &out)
{
    // Fixed-width types ignore len and read exactly w bytes, so the caller's value must really be
    // that wide. The result is a copy, so a value that points into the buffer being edited is read
    // before the entries move.
    uint32_t w = fixed_width(type);
    if (w) {
        if (!value)
            return fail(f.lib, QBL_EINVAL, "no value for field %u", id);
        out.assign((const char *)value, w);
        return 0;
    }
    switch (type) {
    case FLD_STRING: {
        if (!value)
            return fail(f.lib, QBL_EINVAL, "no value for field %u", id);
        // A len of 0 means the whole C string; otherwise len is an upper limit. "hello" with len 3
        // is stored as "hel" plus a NUL, 4 bytes.
        size_t n = len ? strnlen((const char *)value, len) : strlen((const char *)value);
        if (n + 1 > f.max_value)
            return fail(f.lib, QBL_EINVAL, "string of %zu bytes is too long", n);
        out.assign((const char *)value, n);
        out.push_back('\0');
        return 0;
    }
    case FLD_CARRAY:
        if (len > f.max_value)
            return fail(f.lib, QBL_EINVAL, "value of %u bytes is too long", len);
        // Null is accepted for a byte array of length 0, which is stored as an entry with no value
        // bytes.
        if (!value && len)
            return fail(f.lib, QBL_EINVAL, "no value for field %u", id);
        out.assign(len ? (const char *)value : "", len);
        return 0;
    case FLD_MBSTRING: {
        const uint8_t *v = (const uint8_t *)value;
        if (!v || len < 1 || 1u + v[0] > len || len > f.max_value)
            return fail(f.lib, QBL_EINVAL, "field %u: not a packed multibyte value", id);
        out.assign((const char *)v, len);
        return 0;
    }
    case FLD_QBL32:
    case FLD_QBL: {
        const Flavor &sf = type == FLD_QBL32 ? F32 : F16;
        Buf sb;
        std::string why;
        int err;
        // Checked in depth, starting at level 1 because the value will sit one level below the
        // buffer that receives it. Its own size comes from its header, so len plays no part.
        if (!buffer_ok(sf, value, extent_of(value), true, 1, sb, why, err))
            return fail(f.lib, err == QBL_EINVAL ? QBL_EINVAL : QBL_ENOTFLD,
                        "field %u: embedded value is no sound %s buffer: %s", id, sf.name, why.c_str());
        // Copies only the part in use and drops the free room. The header is then rewritten with
        // size = used, which also needs a new check word.
        out.assign((const char *)value, sb.h.used);
        Hdr h = sb.h;
        h.size = h.used;
        write_hdr(out.data(), h);
        return 0;
    }
    case FLD_VIEW32: {
        if (!value)
            return fail(f.lib, QBL_EINVAL, "no embedded-view record for field %u", id);
        const uint8_t *rec = (const uint8_t *)value;
        const char *name = (const char *)rec + QBL_VIEWREC_NAME;
        if (!memchr(name, 0, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME))
            return fail(f.lib, QBL_EINVAL, "field %u: view name not terminated", id);
        const void *data;
        // The record holds a pointer to the view data, not the data; memcpy fetches it whatever
        // the record's alignment.
        memcpy(&data, rec + QBL_VIEWREC_DATA, sizeof data);
        int view = view_index(Lib::q32, name);
        if (view < 0)
            return fail(f.lib, QBL_ENOVIEW, "field %u: unknown view \"%s\"", id, name);
        const qbl_viewdef_t *def = qbl32_view_def(view);
        if (!data)
            return fail(f.lib, QBL_EINVAL, "field %u: embedded-view record without data", id);
        // The data is checked against its view definition before it is copied. A failure is
        // reported by the QBL32 side, so its code and text are carried over to the library of this
        // call.
        if (qbl32_view_check(data, def->size, view) < 0)
            return fail(f.lib, *qbl32_error_addr(), "field %u: %s", id, qbl32_error_detail());
        // The stored form is the name field filled with zeros, directly followed by the data. The
        // pointer is left out, as it would mean nothing to another process.
        out.assign(QBL_VIEWREC_DATA - QBL_VIEWREC_NAME, '\0');
        memcpy(out.data(), name, strlen(name));
        out.append((const char *)data, def->size);
        return 0;
    }
    default:
        return fail(f.lib, QBL_ETYPE, "type %d cannot be stored", type);
    }
}

// Copies a stored value to a caller's OUT; LEN in: room, out: length.
int decode(const Flavor &f, uint32_t id, int type, const uint8_t *v, uint32_t vlen, void *out, uint32_t *len)
{
    uint32_t w = fixed_width(type);
    if (type == FLD_QBL32 || type == FLD_QBL) {
        const Flavor &sf = type == FLD_QBL32 ? F32 : F16;
        Buf sb;
        std::string why;
        int err;
        // Opening the outer buffer skipped the inside of embedded ones, so the depth check happens
        // here, before the value is handed out.
        if (!buffer_ok(sf, v, vlen, true, 1, sb, why, err))
            return fail(f.lib, QBL_ECORRUPT, "field %u: embedded buffer: %s", id, why.c_str());
        if (!out) {
            if (len)
                *len = vlen;
            return 0;
        }
        if (!len)
            return fail(f.lib, QBL_EINVAL, "field %u: no room given for an embedded buffer", id);
        if (*len < vlen)
            return fail(f.lib, QBL_ENOSPACE, "field %u needs %u bytes, %u given", id, vlen, *len);
        // *len becomes the size of the new buffer below, so it must not exceed what the memory
        // behind out is known to hold.
        int64_t ext = extent_of(out);
        if (ext >= 0 && ext < *len)
            return fail(f.lib, QBL_EINVAL, "field %u: room of %u bytes in a buffer of %lld", id, *len,
                        (long long)ext);
        memcpy(out, v, vlen);
        Hdr h = sb.h;
        // The copy gets the caller's whole room as its size, so fields can be added to it at once.
        // A stored value of 100 bytes read into a room of 256 gives a buffer of size 256, while
        // *len reports 100.
        h.size = *len;
        write_hdr(out, h);
        *len = vlen;
        return 0;
    }
    if (type == FLD_VIEW32) {
        uint32_t dlen = vlen - (QBL_VIEWREC_DATA - QBL_VIEWREC_NAME);
        // The length of an embedded view is that of its data alone, without the name field stored
        // in front of it.
        if (!out) {
            if (len)
                *len = dlen;
            return 0;
        }
        if (!len)
            return fail(f.lib, QBL_EINVAL, "field %u: no room given for the view data", id);
        uint8_t *rec = (uint8_t *)out;
        void *data;
        // For a view, out is a record whose data pointer the caller has set beforehand; the data
        // goes there and len is the room at that place.
        memcpy(&data, rec + QBL_VIEWREC_DATA, sizeof data);
        if (!data && dlen)
            return fail(f.lib, QBL_EINVAL, "field %u: embedded-view record without data area", id);
        if (*len < dlen)
            return fail(f.lib, QBL_ENOSPACE, "field %u needs %u bytes of view data, %u given", id, dlen, *len);
        // Clears only up to the data pointer, which has to survive for the caller.
        memset(rec, 0, QBL_VIEWREC_DATA);
        memcpy(rec + QBL_VIEWREC_NAME, v, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME);
        if (dlen)
            memcpy(data, v + (QBL_VIEWREC_DATA - QBL_VIEWREC_NAME), dlen);
        *len = dlen;
        return 0;
    }
    // A null out asks for the length alone. This is the way to learn the needed room, since a
    // QBL_ENOSPACE failure leaves *len unchanged.
    if (!out) {
        if (len)
            *len = vlen;
        return 0;
    }
    // A fixed-width value may be fetched without a length, since its type tells the size. For a
    // variable one the room must be stated.
    if (!len && !w)
        return fail(f.lib, QBL_EINVAL, "field %u: no room given for a variable-length value", id);
    if (len && *len < vlen)
        return fail(f.lib, QBL_ENOSPACE, "field %u needs %u bytes, %u given", id, vlen, *len);
    memcpy(out, v, vlen);
    if (len)
        *len = vlen;
    return 0;
}

} // namespace

// 0 stands for both variable-length and unknown types, so callers test for a nonzero width first
// and sort out the rest in a switch.
uint32_t fixed_width(int type)
{
    switch (type) {
    case FLD_CHAR:
    case FLD_BOOL:
    case FLD_UCHAR:
    case FLD_SCHAR:
        return 1;
    case FLD_SHORT:
    case FLD_WCHAR:
        return 2;
    case FLD_LONG:
    case FLD_FLOAT:
    case FLD_INT:
    case FLD_UINT:
    case FLD_ULONG:
        return 4;
    case FLD_DOUBLE:
    case FLD_LLONG:
    case FLD_ULLONG:
    case FLD_LDOUBLE:
        return 8;
    default:
        return 0;
    }
}

// Returns the type, or -1 with the error set, for ids that come from a caller. Ids found in a
// buffer get the same tests in buffer_ok, but there they count as damage.
int id_type(const Flavor &f, uint32_t id)
{
    if (id == 0 || id > f.max_id)
        return fail(f.lib, QBL_EBADFLD, "field id %u is not a %s id", id, f.name);
    int type = type_of(f, id);
    uint32_t number = f.lib == Lib::q16 ? QBL_ID_NUMBER(id) : QBL32_ID_NUMBER(id);
    if (number == 0)
        return fail(f.lib, QBL_EBADFLD, "field id %u has field number 0", id);
    if (type == 8 || type == 9)
        return fail(f.lib, QBL_ETYPE, "field id %u has pointer type %d, which a buffer cannot hold", id, type);
    if (type > QBL_MAXTYPE)
        return fail(f.lib, QBL_EBADFLD, "field id %u has unknown type %d", id, type);
    return type;
}

// Lists the entries in stored order with their occurrence numbers. The value pointers lead into
// buf and go stale with the next edit; on failure out is left untouched.
int entries(const Flavor &f, const void *buf, std::vector<Entry> &out)
{
    Buf b;
    if (open(f, buf, b) < 0)
        return -1;
    out.clear();
    // Holds the last occurrence number given out for each id. A first sighting is entered with 0,
    // and a later one raises it, so ids 4, 7, 4 get 0, 0, 1. The search is linear in the number of
    // different ids.
    std::vector<std::pair<uint32_t, int32_t>> seen;
    for (uint32_t off = HDR_SIZE; off < b.h.used;) {
        uint32_t id = rd32(b.p + off), len = rd32(b.p + off + 4);
        int32_t occ = 0;
        for (auto &s : seen) {
            if (s.first == id) {
                occ = ++s.second;
                break;
            }
        }
        if (occ == 0)
            seen.emplace_back(id, 0);
        out.push_back({id, occ, b.p + off + ENT_HDR, len});
        off += (uint32_t)ent_size(len);
    }
    return 0;
}

// Allows 7 bytes of padding per field, the worst case: a 1-byte value takes 8. A total above
// 0x7FFFFFFF returns 0, so 0 must be taken as a failure.
uint32_t g_needed(uint32_t nfields, uint32_t nbytes)
{
    uint64_t n = HDR_SIZE + (uint64_t)nfields * (ENT_HDR + 7) + nbytes;
    return n > 0x7FFFFFFFu ? 0 : (uint32_t)pad8((uint32_t)n);
}

// Does not look at the old contents, so it also resets a damaged buffer. Only the header is
// written.
int g_init(const Flavor &f, void *buf, uint32_t size)
{
    if (!buf)
        return fail(f.lib, QBL_EINVAL, "no buffer");
    if (size < HDR_SIZE)
        return fail(f.lib, QBL_ENOSPACE, "%u bytes cannot hold a %s header", size, f.name);
    // Sizes are handed out as int32_t with -1 for failure, so they have to stay in its positive
    // range.
    if (size > 0x7FFFFFFFu)
        return fail(f.lib, QBL_EINVAL, "size %u is too large", size);
    int64_t ext = extent_of(buf);
    if (ext >= 0 && ext < size)
        return fail(f.lib, QBL_EINVAL, "size %u in a buffer of %lld bytes", size, (long long)ext);
    // An empty buffer starts as ordered and remains so until an append puts a lower id at the end.
    Hdr h = {f.magic, size, HDR_SIZE, 0, FLAG_SORTED, 0};
    write_hdr(buf, h);
    return 0;
}

int g_check(const Flavor &f, const void *buf, int64_t extent)
{
    Buf b;
    std::string why;
    int err;
    if (!buffer_ok(f, buf, extent, true, 0, b, why, err))
        return fail_str(f.lib, err, why);
    return 0;
}

int32_t g_sizeof(const Flavor &f, const void *buf)
{
    Buf b;
    return open(f, buf, b) < 0 ? -1 : (int32_t)b.h.size;
}

int32_t g_used(const Flavor &f, const void *buf)
{
    Buf b;
    return open(f, buf, b) < 0 ? -1 : (int32_t)b.h.used;
}

int g_resize(const Flavor &f, void *buf, uint32_t size)
{
    Buf b;
    std::string why;
    int err;
    // The memory may just have been grown, so the old extent check does not
    // apply; the new size is checked against the extent instead.
    if (!buffer_ok(f, buf, -1, false, 0, b, why, err))
        return fail_str(f.lib, err, why);
    // Shrinking stops at the bytes in use; entries are never dropped or moved. Only the header
    // changes, and the memory itself remains the caller's business.
    if (size < b.h.used)
        return fail(f.lib, QBL_ENOSPACE, "%u bytes cannot hold the %u in use", size, b.h.used);
    if (size > 0x7FFFFFFFu)
        return fail(f.lib, QBL_EINVAL, "size %u is too large", size);
    int64_t ext = extent_of(buf);
    if (ext >= 0 && ext < size)
        return fail(f.lib, QBL_EINVAL, "size %u in a buffer of %lld bytes", size, (long long)ext);
    b.h.size = size;
    write_hdr(buf, b.h);
    return 0;
}

// Both buffers must already be initialised. dest loses its entries but keeps its own size.
int g_copy(const Flavor &f, void *dest, const void *src)
{
    Buf d, s;
    if (open(f, dest, d) < 0 || open(f, src, s) < 0)
        return -1;
    if (s.h.used > d.h.size)
        return fail(f.lib, QBL_ENOSPACE, "%u bytes to copy into %u", s.h.used, d.h.size);
    memmove(dest, src, s.h.used);
    // The copied header still states the source's size. It has to be set back to that of dest
    // before commit, or dest would claim memory it may not have.
    s.h.size = d.h.size;
    s.p = (uint8_t *)dest;
    commit(s);
    return 0;
}

int g_put(const Flavor &f, void *buf, uint32_t id, const void *value, uint32_t len, Put how)
{
    Buf b;
    int type = id_type(f, id);
    if (type < 0 || open(f, buf, b) < 0)
        return -1;
    std::string val;
    if (encode(f, id, type, value, len, val) < 0)
        return -1;
    // The test comes before the first byte moves, so a full buffer is refused unchanged.
    if (!room_for(b, ent_size((uint32_t)val.size())))
        return fail(f.lib, QBL_ENOSPACE, "%llu more bytes needed, %u free",
                    (unsigned long long)ent_size((uint32_t)val.size()), b.h.size - b.h.used);
    // Put::add looks for the ordered place, Put::append takes the end; insert_at drops the ordered
    // flag if the appended id is lower than the last.
    insert_at(b, how == Put::add ? insert_pos(b, id) : b.h.used, id, val);
    commit(b);
    return 0;
}

int g_index(const Flavor &f, void *buf)
{
    Buf b;
    if (open(f, buf, b) < 0)
        return -1;
    if (sorted(b))
        return 0;
    struct Ref {
        uint32_t id, off, size;
    };
    std::vector<Ref> refs;
    for (uint32_t off = HDR_SIZE; off < b.h.used;) {
        uint32_t sz = (uint32_t)ent_size(rd32(b.p + off + 4));
        refs.push_back({rd32(b.p + off), off, sz});
        off += sz;
    }
    // The sort must be stable: entries with equal ids keep their relative order, and with it their
    // occurrence numbers. Ids 7, 3, 7, 5 become 3, 5, 7, 7 with the first 7 still occurrence 0.
    std::stable_sort(refs.begin(), refs.end(), [](const Ref &a, const Ref &c) { return a.id < c.id; });
    // Entries differ in size and are collected in a second block, as writing them in place would
    // overwrite some not yet copied. The buffer is untouched until that block is complete.
    std::vector<uint8_t> tmp(b.h.used - HDR_SIZE);
    uint32_t at = 0;
    for (const Ref &r : refs) {
        memcpy(tmp.data() + at, b.p + r.off, r.size);
        at += r.size;
    }
    memcpy(b.p + HDR_SIZE, tmp.data(), tmp.size());
    b.h.flags |= FLAG_SORTED;
    commit(b);
    return 0;
}

int g_change(const Flavor &f, void *buf, uint32_t id, int32_t occ, const void *value, uint32_t len)
{
    if (occ < -1)
        return fail(f.lib, QBL_EINVAL, "occurrence %d", occ);
    // An occurrence of -1 adds a new one instead of replacing any.
    if (occ == -1)
        return g_put(f, buf, id, value, len, Put::add);
    Buf b;
    int type = id_type(f, id);
    if (type < 0 || open(f, buf, b) < 0)
        return -1;
    std::string val;
    if (encode(f, id, type, value, len, val) < 0)
        return -1;
    if (uint32_t off = find(b, id, occ)) {
        uint64_t oldsz = ent_size(rd32(b.p + off + 4)), newsz = ent_size((uint32_t)val.size());
        // Sizes are compared first because the unsigned difference would wrap for a shorter value.
        // A value that stays within the same padding needs no room at all.
        if (newsz > oldsz && !room_for(b, newsz - oldsz))
            return fail(f.lib, QBL_ENOSPACE, "%llu more bytes needed", (unsigned long long)(newsz - oldsz));
        replace_at(b, off, val);
        commit(b);
        return 0;
    }
    // The occurrence was not found, so have is at most occ and the gap occ - have cannot be
    // negative.
    int32_t have = count_of(b, id);
    std::string empty = empty_value(type);
    // Room for the fillers and the value is settled in one test, so a huge occurrence number fails
    // here instead of filling the buffer. With 1 present and occ 3, it counts 2 empty values plus
    // the new one.
    uint64_t need = (uint64_t)(occ - have) * ent_size((uint32_t)empty.size()) + ent_size((uint32_t)val.size());
    if (!room_for(b, need))
        return fail(f.lib, QBL_ENOSPACE, "%llu more bytes needed, %u free", (unsigned long long)need,
                    b.h.size - b.h.used);
    // Fills the missing numbers so that the value really becomes occurrence occ. Each insertion
    // goes behind the earlier ones of the same id.
    for (int32_t k = have; k < occ; k++)
        insert_at(b, insert_pos(b, id), id, empty);
    insert_at(b, insert_pos(b, id), id, val);
    commit(b);
    return 0;
}

// Gives a pointer into the buffer without copying. It is valid until the next edit and has no
// promised alignment.
int g_raw(const Flavor &f, const void *buf, uint32_t id, int32_t occ, const uint8_t **val, uint32_t *len)
{
    Buf b;
    if (id_type(f, id) < 0 || open(f, buf, b) < 0)
        return -1;
    uint32_t off = occ >= 0 ? find(b, id, occ) : 0;
    if (!off)
        return fail(f.lib, QBL_ENOENT, "field %u has no occurrence %d", id, occ);
    *val = b.p + off + ENT_HDR;
    *len = rd32(b.p + off + 4);
    return 0;
}

int g_get(const Flavor &f, const void *buf, uint32_t id, int32_t occ, void *out, uint32_t *len)
{
    const uint8_t *v;
    uint32_t vlen;
    if (g_raw(f, buf, id, occ, &v, &vlen) < 0)
        return -1;
    return decode(f, id, type_of(f, id), v, vlen, out, len);
}

void *g_get_copy(const Flavor &f, const void *buf, uint32_t id, int32_t occ, uint32_t *len)
{
    const uint8_t *v;
    uint32_t vlen;
    if (g_raw(f, buf, id, occ, &v, &vlen) < 0)
        return nullptr;
    int type = type_of(f, id);
    if (type == FLD_VIEW32) {
        uint32_t dlen = vlen - (QBL_VIEWREC_DATA - QBL_VIEWREC_NAME);
        // Record and data share one block, so the caller releases both with a single free. The
        // record's pointer is set to the space right behind it before decode fills them.
        uint8_t *blk = (uint8_t *)malloc(QBL_VIEWREC_SIZE + dlen);
        if (!blk) {
            fail(f.lib, QBL_ESYSTEM, "no memory for %u bytes", QBL_VIEWREC_SIZE + dlen);
            return nullptr;
        }
        void *data = blk + QBL_VIEWREC_SIZE;
        memset(blk, 0, QBL_VIEWREC_SIZE);
        memcpy(blk + QBL_VIEWREC_DATA, &data, sizeof data);
        uint32_t room = dlen;
        decode(f, id, type, v, vlen, blk, &room);
        if (len)
            *len = dlen;
        return blk;
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty value still
    // gets 1 byte.
    void *copy = malloc(vlen ? vlen : 1);
    if (!copy) {
        fail(f.lib, QBL_ESYSTEM, "no memory for %u bytes", vlen);
        return nullptr;
    }
    // The room is exactly the stored length, so an embedded buffer comes back without free space
    // and must be enlarged before fields are added.
    uint32_t room = vlen;
    if (decode(f, id, type, v, vlen, copy, &room) < 0) {
        free(copy);
        return nullptr;
    }
    if (len)
        *len = vlen;
    return copy;
}

int g_next(const Flavor &f, const void *buf, uint32_t *id, int32_t *occ, void *value, uint32_t *len)
{
    Buf b;
    if (!id || !occ)
        return fail(f.lib, QBL_EINVAL, "no position given");
    if (open(f, buf, b) < 0)
        return -1;
    uint32_t off;
    // An id of 0 starts the walk, and *occ is then not read. Otherwise the old position is looked
    // up again, so an entry removed between two calls ends the walk with QBL_ENOENT.
    if (*id == 0) {
        off = HDR_SIZE;
    } else {
        uint32_t at = *occ >= 0 ? find(b, *id, *occ) : 0;
        if (!at)
            return fail(f.lib, QBL_ENOENT, "position field %u occurrence %d is not in the buffer", *id, *occ);
        off = at + (uint32_t)ent_size(rd32(b.p + at + 4));
    }
    if (off >= b.h.used)
        return 0;
    uint32_t nid = rd32(b.p + off);
    int32_t nocc = 0;
    // Counts the entries of the same id in front of this one, which gives its occurrence number in
    // ordered and unordered buffers alike.
    for (uint32_t o = HDR_SIZE; o < off; o += (uint32_t)ent_size(rd32(b.p + o + 4)))
        nocc += rd32(b.p + o) == nid;
    // The position is stored only after this succeeds. If the value did not fit, the caller can
    // repeat the call with more room and get the same entry.
    if (decode(f, nid, type_of(f, nid), b.p + off + ENT_HDR, rd32(b.p + off + 4), value, len) < 0)
        return -1;
    *id = nid;
    *occ = nocc;
    return 1;
}

int g_occur(const Flavor &f, const void *buf, uint32_t id)
{
    Buf b;
    if (id_type(f, id) < 0 || open(f, buf, b) < 0)
        return -1;
    return count_of(b, id);
}

int g_num(const Flavor &f, const void *buf)
{
    Buf b;
    return open(f, buf, b) < 0 ? -1 : (int)b.h.count;
}

int32_t g_len(const Flavor &f, const void *buf, uint32_t id, int32_t occ)
{
    uint32_t len = 0;
    // A null out makes decode report the length without copying. An embedded buffer is still
    // checked in depth on the way.
    if (g_get(f, buf, id, occ, nullptr, &len) < 0)
        return -1;
    return (int32_t)len;
}

int g_delete(const Flavor &f, void *buf, uint32_t id, int32_t occ)
{
    Buf b;
    if (id_type(f, id) < 0 || open(f, buf, b) < 0)
        return -1;
    if (occ >= 0) {
        uint32_t off = find(b, id, occ);
        if (!off)
            return fail(f.lib, QBL_ENOENT, "field %u has no occurrence %d", id, occ);
        // Later occurrences move down by one: after removing 0 of three, the former 1 and 2 are 0
        // and 1.
        remove_at(b, off);
        commit(b);
        return 0;
    }
    int removed = 0;
    for (uint32_t off = HDR_SIZE; off < b.h.used;) {
        if (rd32(b.p + off) == id) {
            // off stays where it is, because the next entry has just slid into this place;
            // advancing would skip it.
            remove_at(b, off);
            removed++;
        } else {
            off += (uint32_t)ent_size(rd32(b.p + off + 4));
        }
    }
    // Nothing was moved in this case, so the buffer needs no commit.
    if (!removed)
        return fail(f.lib, QBL_ENOENT, "field %u is not in the buffer", id);
    commit(b);
    return 0;
}

int g_merge(const Flavor &f, void *dest, const void *src, bool concat)
{
    // dest is written only at the very end, so the source offsets hold during the whole loop even
    // if both arguments are the same buffer.
    Buf d, s;
    if (open(f, dest, d) < 0 || open(f, src, s) < 0)
        return -1;
    // Work on a copy so that a failure half-way leaves DEST as it was.
    std::vector<uint8_t> work(d.h.size);
    memcpy(work.data(), dest, d.h.used);
    Buf w = d;
    w.p = work.data();
    std::vector<std::pair<uint32_t, int32_t>> seen;
    for (uint32_t off = HDR_SIZE; off < s.h.used; off += (uint32_t)ent_size(rd32(s.p + off + 4))) {
        uint32_t id = rd32(s.p + off), len = rd32(s.p + off + 4);
        std::string val((const char *)s.p + off + ENT_HDR, len);
        // Numbers the source occurrences as entries() does, so the second entry of an id in src
        // meets the second one in dest.
        int32_t occ = 0;
        for (auto &e : seen) {
            if (e.first == id) {
                occ = ++e.second;
                break;
            }
        }
        if (occ == 0)
            seen.emplace_back(id, 0);
        // Concat never replaces, so it skips the lookup; 0 is no valid entry offset. If dest has
        // occurrences 0 and 1 of a field and src has one, a merge replaces 0 and keeps 1, while a
        // concat ends with three.
        uint32_t at = concat ? 0 : find(w, id, occ);
        if (at) {
            uint64_t oldsz = ent_size(rd32(w.p + at + 4)), newsz = ent_size(len);
            if (newsz > oldsz && !room_for(w, newsz - oldsz))
                return fail(f.lib, QBL_ENOSPACE, "merge needs more room than %u bytes", w.h.size);
            replace_at(w, at, val);
            continue;
        }
        int32_t have = concat ? occ : count_of(w, id);
        std::string empty = empty_value(type_of(f, id));
        uint64_t need = (uint64_t)(occ - have) * ent_size((uint32_t)empty.size()) + ent_size(len);
        if (!room_for(w, need))
            return fail(f.lib, QBL_ENOSPACE, "merge needs more room than %u bytes", w.h.size);
        for (int32_t k = have; k < occ; k++)
            insert_at(w, insert_pos(w, id), id, empty);
        // Concat writes at the end and may thereby clear the ordered flag in w, which then passes
        // to dest with the header.
        insert_at(w, concat ? w.h.used : insert_pos(w, id), id, val);
    }
    // From here on nothing can fail. The bytes go over first, and commit then replaces the
    // outdated header that came along with them.
    memcpy(dest, work.data(), w.h.used);
    d.h = w.h;
    commit(d);
    return 0;
}

} // namespace qbl
