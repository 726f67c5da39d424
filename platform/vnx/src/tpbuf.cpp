/*
 * tpbuf.cpp - typed buffers of the run time: tpalloc, tprealloc, tpfree,
 * tptypes, the MBSTRING encoding tag and call information.
 *
 * Each buffer is a heap block of a hidden header (tpbuf.h) and the data
 * area.  The registry (tables from data area to header, sharded by the
 * pointer so that threads allocating and freeing at once seldom meet on
 * one lock) says which pointers are live buffers; every call looks a pointer up
 * there before it reads the header, so a stale, foreign or random pointer is
 * refused without touching its memory.  The registry also answers the
 * fielded-buffer libraries' extent hook, so that a fielded buffer that
 * claims more room than its typed buffer holds is refused.  The registry
 * lock is never held while another library is called.
 */
#include "tpbuf.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <vector>

#include "tperr.h"
#include "vnx_ordal.h"
#include "vnx_record.h"
#include "vnx_view.h"

namespace {

constexpr uint32_t BUF_MAGIC = 0x56425546u;  // "FUBV"
constexpr size_t HDR_ROOM = (sizeof(vnx_bufhdr) + 63) & ~(size_t)63;

// The live data areas of a shard and their headers: open addressing with
// linear probing, so that a look-up reads one array and a buffer costs no
// allocation of its own.  A removed entry's followers move back into its
// place, so that no probe ever runs over a stale entry.
class LiveTable {
public:
    vnx_bufhdr *find(const void *p) const
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = home(p);; i = (i + 1) & mask()) {
            if (slots_[i].key == p)
                return slots_[i].hdr;
            if (!slots_[i].key)
                return nullptr;
        }
    }
    void put(const void *p, vnx_bufhdr *hdr)
    {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        size_t i = home(p);
        while (slots_[i].key && slots_[i].key != p)
            i = (i + 1) & mask();
        if (!slots_[i].key)
            used_++;
        slots_[i] = Slot{p, hdr};
    }
    // The header P had, or NULL when it was no entry.
    vnx_bufhdr *take(const void *p)
    {
        if (slots_.empty())
            return nullptr;
        size_t i = home(p);
        while (slots_[i].key != p) {
            if (!slots_[i].key)
                return nullptr;
            i = (i + 1) & mask();
        }
        vnx_bufhdr *hdr = slots_[i].hdr;
        for (size_t j = (i + 1) & mask(); slots_[j].key; j = (j + 1) & mask())
            if (((j - home(slots_[j].key)) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        slots_[i] = Slot{};
        used_--;
        return hdr;
    }

private:
    struct Slot {
        const void *key = nullptr;
        vnx_bufhdr *hdr = nullptr;
    };
    size_t mask() const { return slots_.size() - 1; }
    // Data areas are 64-byte aligned; the shard took some of the low bits.
    size_t home(const void *p) const
    {
        uint64_t v = (reinterpret_cast<uintptr_t>(p) >> 6) * 0x9E3779B97F4A7C15ull;
        return (size_t)(v >> shift_);
    }
    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        size_t n = old.empty() ? 64 : old.size() * 2;
        slots_.assign(n, Slot{});
        shift_ = 64;
        for (size_t k = n; k > 1; k >>= 1)
            shift_--;
        used_ = 0;
        for (const Slot &s : old)
            if (s.key)
                put(s.key, s.hdr);
    }
    std::vector<Slot> slots_;  // empty or a power of two
    size_t used_ = 0;
    unsigned shift_ = 64;
};

// Look-ups (every fielded-buffer call asks for an extent) share a shard's
// lock; only allocation, resizing and release take it alone.
struct alignas(64) Shard {
    std::shared_mutex mu;
    LiveTable live;
};
constexpr size_t SHARDS = 64;
struct Registry {
    Shard shards[SHARDS];
};

Registry &registries()
{
    // Never destroyed: buffers may be freed by static destructors of other
    // libraries after this one's would have run.
    static Registry *r = new Registry;
    return *r;
}

// The shard of the data area P (data areas are 64-byte aligned blocks).
Shard &registry(const void *p)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(p) >> 6;
    v ^= v >> 7;
    v ^= v >> 13;
    return registries().shards[v % SHARDS];
}

struct TypeInfo {
    const char *name;
    int code;
};
const TypeInfo types[] = {
    {"CARRAY", VNX_BT_CARRAY},     {"QBL", VNX_BT_QBL},           {"QBL32", VNX_BT_QBL32},
    {"STRING", VNX_BT_STRING},     {"VIEW", VNX_BT_VIEW},         {"VIEW32", VNX_BT_VIEW32},
    {"X_C_TYPE", VNX_BT_X_C_TYPE}, {"X_COMMON", VNX_BT_X_COMMON}, {"XML", VNX_BT_XML},
    {"X_OCTET", VNX_BT_X_OCTET},   {"MBSTRING", VNX_BT_MBSTRING}, {"RECORD", VNX_BT_RECORD},
    {"TPINIT", VNX_BT_TPINIT},
};

const TypeInfo *type_of(const char *name)
{
    for (const TypeInfo &t : types)
        if (strcmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

bool is_view16(int code) { return code == VNX_BT_VIEW || code == VNX_BT_X_C_TYPE || code == VNX_BT_X_COMMON; }

int64_t extent_hook(const void *p)
{
    Shard &r = registry(p);
    std::shared_lock<std::shared_mutex> lock(r.mu);
    vnx_bufhdr *hdr = r.live.find(p);
    return hdr ? hdr->size : -1;
}

// Registers the hook at load time, before any buffer exists.
struct HookInstaller {
    HookInstaller() { qbl_set_extent_hook(extent_hook); }
} hook_installer;

// The smallest data area a buffer of CODE and SUBTYPE may have, or -1 with
// the error word set.
int64_t minimum_size(int code, const char *subtype)
{
    int32_t n;
    switch (code) {
    case VNX_BT_STRING:
        return 1;
    case VNX_BT_QBL:
        return qbl_needed(0, 0);
    case VNX_BT_QBL32:
        return qbl32_needed(0, 0);
    case VNX_BT_TPINIT:
        return sizeof(vnx_tpinit);
    case VNX_BT_VIEW:
    case VNX_BT_X_C_TYPE:
    case VNX_BT_X_COMMON:
    case VNX_BT_VIEW32:
    case VNX_BT_RECORD:
        if (!subtype || !*subtype || strlen(subtype) > VNX_SUBTYPE_MAX)
            return vnx_fail(VNX_TPEINVAL);
        n = code == VNX_BT_RECORD ? qbl32_rec_size(subtype)
            : code == VNX_BT_VIEW32 ? qbl32_view_size(subtype)
                                    : qbl_view_size(subtype);
        return n < 0 ? vnx_fail(VNX_TPEINVAL) : n;
    default:
        return 0;
    }
}

void record(vnx_bufhdr *hdr)
{
    char *data = vnx_buf_data(hdr);
    Shard &r = registry(data);
    std::lock_guard<std::shared_mutex> lock(r.mu);
    r.live.put(data, hdr);
}

} // namespace

vnx_bufhdr *vnx_buf_header(const void *data)
{
    if (!data)
        return nullptr;
    Shard &r = registry(data);
    std::shared_lock<std::shared_mutex> lock(r.mu);
    return r.live.find(data);
}

char *vnx_buf_data(vnx_bufhdr *hdr) { return reinterpret_cast<char *>(hdr) + HDR_ROOM; }

vnx_bufhdr *vnx_owned_buf_header(char *data) { return reinterpret_cast<vnx_bufhdr *>(data - HDR_ROOM); }

void vnx_buf_destroy(vnx_bufhdr *hdr)
{
    free(hdr->call_info);
    hdr->magic = 0;
    free(hdr);
}

extern "C" {

char *tpalloc(const char *type, const char *subtype, int64_t size)
{
    const TypeInfo *t = type ? type_of(type) : nullptr;
    if (!t || size < 0 || size > VNX_BUF_MAX) {
        vnx_fail(VNX_TPEINVAL);
        return nullptr;
    }
    int64_t least = minimum_size(t->code, subtype);
    if (least < 0)
        return nullptr;
    if (size < least)
        size = least;
    void *block = calloc(1, HDR_ROOM + (size_t)size);
    if (!block) {
        vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        return nullptr;
    }
    vnx_bufhdr *hdr = new (block) vnx_bufhdr();
    hdr->magic = BUF_MAGIC;
    hdr->code = t->code;
    strcpy(hdr->type, t->name);
    if (subtype && (is_view16(t->code) || t->code == VNX_BT_VIEW32 || t->code == VNX_BT_RECORD))
        strcpy(hdr->subtype, subtype);
    hdr->size = size;
    if (t->code == VNX_BT_MBSTRING) {
        const char *enc = vnx_getenv("TPMBENC");
        if (enc && strlen(enc) <= VNX_MBENC_MAX)
            strcpy(hdr->mbenc, enc);
    }
    char *data = vnx_buf_data(hdr);
    if (t->code == VNX_BT_QBL)
        qbl_init(data, (uint32_t)size);
    else if (t->code == VNX_BT_QBL32)
        qbl32_init(data, (uint32_t)size);
    record(hdr);
    return data;
}

char *tprealloc(char *buf, int64_t size)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr || size < 0 || size > VNX_BUF_MAX) {
        vnx_fail(VNX_TPEINVAL);
        return nullptr;
    }
    int64_t least = minimum_size(hdr->code, hdr->subtype);
    if (least < 0)
        return nullptr;
    if (hdr->code == VNX_BT_QBL || hdr->code == VNX_BT_QBL32) {
        // a fielded buffer keeps what it holds; a damaged one is not moved
        int32_t used = hdr->code == VNX_BT_QBL ? qbl_used(buf) : qbl32_used(buf);
        if (used < 0) {
            vnx_fail(VNX_TPEINVAL);
            return nullptr;
        }
        least = used;
    }
    if (size < least)
        size = least;
    // The old area stops being a live buffer before its block can move,
    // so that no look-up finds a header that realloc freed.
    {
        Shard &r = registry(buf);
        std::lock_guard<std::shared_mutex> lock(r.mu);
        r.live.take(buf);
    }
    void *block = realloc(hdr, HDR_ROOM + (size_t)size);
    if (!block) {
        record(hdr);
        vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        return nullptr;
    }
    vnx_bufhdr *nh = static_cast<vnx_bufhdr *>(block);
    char *data = vnx_buf_data(nh);
    if (size > nh->size)
        memset(data + nh->size, 0, (size_t)(size - nh->size));
    nh->size = size;
    record(nh);
    if (nh->moved)
        nh->moved(nh);
    if (nh->code == VNX_BT_QBL)
        qbl_resize(data, (uint32_t)size);
    else if (nh->code == VNX_BT_QBL32)
        qbl32_resize(data, (uint32_t)size);
    return data;
}

void tpfree(char *buf)
{
    if (!buf)
        return;
    vnx_bufhdr *hdr = nullptr;
    {
        Shard &r = registry(buf);
        std::lock_guard<std::shared_mutex> lock(r.mu);
        hdr = r.live.take(buf);
    }
    if (!hdr) {
        vnx_fail(VNX_TPEINVAL);
        vnx_userlog("tpfree: %p is no live typed buffer; left alone", (void *)buf);
        return;
    }
    if (hdr->release)
        hdr->release(hdr);
    else
        vnx_buf_destroy(hdr);
}

int64_t tptypes(const char *buf, char *type, char *subtype)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr)
        return vnx_fail(VNX_TPEINVAL);
    if (type)
        strcpy(type, hdr->type);
    if (subtype)
        strcpy(subtype, hdr->subtype);
    return hdr->size;
}

int vnx_buf_type(const char *buf)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    return hdr ? hdr->code : vnx_fail(VNX_TPEINVAL);
}

int vnx_set_mbenc(char *buf, const char *enc)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr || hdr->code != VNX_BT_MBSTRING || !enc || strlen(enc) > VNX_MBENC_MAX)
        return vnx_fail(VNX_TPEINVAL);
    strcpy(hdr->mbenc, enc);
    return 0;
}

int vnx_get_mbenc(const char *buf, char *enc)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr || hdr->code != VNX_BT_MBSTRING || !enc || !hdr->mbenc[0])
        return vnx_fail(VNX_TPEINVAL);
    strcpy(enc, hdr->mbenc);
    return 0;
}

int vnx_set_call_info(char *buf, const void *qbl32)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr)
        return vnx_fail(VNX_TPEINVAL);
    void *copy = nullptr;
    if (qbl32) {
        if (!qbl32_is_fielded(qbl32))
            return vnx_fail(VNX_TPEINVAL);
        int32_t used = qbl32_used(qbl32);
        copy = malloc((size_t)used);
        if (!copy)
            return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        memcpy(copy, qbl32, (size_t)used);
        qbl32_resize(copy, (uint32_t)used);
    }
    free(hdr->call_info);
    hdr->call_info = copy;
    return 0;
}

int vnx_get_call_info(const char *buf, void *out)
{
    vnx_bufhdr *hdr = vnx_buf_header(buf);
    if (!hdr || !hdr->call_info || !out)
        return vnx_fail(VNX_TPEINVAL);
    if (qbl32_copy(out, hdr->call_info) < 0)
        return vnx_fail(*qbl32_error_addr() == QBL_ENOSPACE ? VNX_TPEOK : VNX_TPEINVAL);
    return 0;
}

} // extern "C"
