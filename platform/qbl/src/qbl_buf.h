/*
 * qbl_buf.h - the fielded-buffer engine shared by QBL and QBL32.
 *
 * Layout (all words little-endian 32-bit, read and written with memcpy so
 * that any byte address works):
 *   header  magic, size (capacity), used, count, flags, check word
 *   entries {id, len, value[len], zero padding to 8 bytes}, `count` of them,
 *           packed from byte 24 up to `used`
 * The check word mixes the other header words, so that a damaged header is
 * refused even when the entries still look plausible.  Flag 1 says that the
 * entries are in ascending id order (set by index, kept by add and change).
 *
 * The two libraries differ only in their Flavor: magic, which ids and types
 * are valid, how long a value may be, which error word they set.  Callers
 * of this header are the public wrappers (qbl_api.cpp), the text form
 * (qbl_text.cpp) and qbl32_to_view (qbl_view.cpp).
 */
#ifndef QBL_BUF_H
#define QBL_BUF_H

#include <cstdint>
#include <string>
#include <vector>

#include "qbl_err.h"

namespace qbl {

struct Flavor {
    Lib lib;
    uint32_t magic;
    const char *name;    // "QBL32" or "QBL", for error details
    uint32_t max_value;  // longest value
    uint32_t max_id;     // largest id value
};
extern const Flavor F32;
extern const Flavor F16;

constexpr uint32_t HDR_SIZE = 24;
constexpr uint32_t ENT_HDR = 8;
// Embedded buffers may nest; the depth is bounded so that a crafted buffer
// cannot exhaust the stack.
constexpr int MAX_DEPTH = 32;

// The type of ID in flavour F, or -1 with the error word set (QBL_EBADFLD,
// QBL_ETYPE for the pointer types).
int id_type(const Flavor &f, uint32_t id);
// Bytes a value of a fixed-width type takes, 0 for variable-length types.
uint32_t fixed_width(int type);

// One occurrence as seen by iteration.
struct Entry {
    uint32_t id;
    int32_t occ;
    const uint8_t *val;
    uint32_t len;
};
// All occurrences of a checked buffer in buffer order.  0 or -1.
int entries(const Flavor &f, const void *buf, std::vector<Entry> &out);

// Generic calls behind the public wrappers of both libraries.
uint32_t g_needed(uint32_t nfields, uint32_t nbytes);
int g_init(const Flavor &f, void *buf, uint32_t size);
int g_check(const Flavor &f, const void *buf, int64_t extent);
int32_t g_sizeof(const Flavor &f, const void *buf);
int32_t g_used(const Flavor &f, const void *buf);
int g_resize(const Flavor &f, void *buf, uint32_t size);
int g_copy(const Flavor &f, void *dest, const void *src);
enum class Put { add, append };
int g_put(const Flavor &f, void *buf, uint32_t id, const void *value, uint32_t len, Put how);
int g_index(const Flavor &f, void *buf);
int g_change(const Flavor &f, void *buf, uint32_t id, int32_t occ, const void *value, uint32_t len);
int g_get(const Flavor &f, const void *buf, uint32_t id, int32_t occ, void *out, uint32_t *len);
void *g_get_copy(const Flavor &f, const void *buf, uint32_t id, int32_t occ, uint32_t *len);
int g_next(const Flavor &f, const void *buf, uint32_t *id, int32_t *occ, void *value, uint32_t *len);
int g_occur(const Flavor &f, const void *buf, uint32_t id);
int g_num(const Flavor &f, const void *buf);
int32_t g_len(const Flavor &f, const void *buf, uint32_t id, int32_t occ);
int g_delete(const Flavor &f, void *buf, uint32_t id, int32_t occ /* -1 = all */);
int g_merge(const Flavor &f, void *dest, const void *src, bool concat);

// Stored bytes of an occurrence (for the text form and the view filler);
// 0 or -1.  The pointer stays valid while the buffer is unchanged.
int g_raw(const Flavor &f, const void *buf, uint32_t id, int32_t occ, const uint8_t **val,
          uint32_t *len);

} // namespace qbl

#endif
