/*
 * qbl.cpp - the cursor over QBL buffers (kind 1): 16-bit ids and 16-bit
 * value lengths (see dmcontext.h).
 */
#include "fielded_cursor.h"

namespace {

// Supplies the types, limits and library calls of the 16-bit buffers to the fielded_cursor
// template, which turns them into the operations table at the end; it holds no data, and the walk
// position stays in the dmContext passed in.
struct qbl16 {
    using fid = qbl_fid;
    using len_t = uint16_t;
    static constexpr const char *type_name = "QBL";
    static constexpr const char *source = "qbl.cpp";
    // The largest length len_t can carry: 65535 still fits, while 65536 converted to uint16_t
    // would become 0.
    static constexpr uint64_t max_length = 0xFFFF;
    static constexpr int unknown_type_message = 1051;
    static fid preset(const dmContext *c) { return c->fldid; }
    static int32_t position(const dmContext *c) { return c->occ; }
    // Id and occurrence name one place together, so both are stored in the same call.
    static void set_position(dmContext *c, fid id, int32_t occ)
    {
        c->fldid = id;
        c->occ = occ;
    }
    static fid field_id(const char *name) { return qbl_field_id(name); }
    static const char *field_name(fid id) { return qbl_field_name(id); }
    static int field_type(fid id) { return qbl_field_type(id); }
    static void *get_copy(const void *b, fid id, int32_t occ, len_t *len) { return qbl_get_copy(b, id, occ, len); }
    static int next(const void *b, fid *id, int32_t *occ, void *v, len_t *len) { return qbl_next(b, id, occ, v, len); }
    static int occur(const void *b, fid id) { return qbl_occur(b, id); }
    static int num(const void *b) { return qbl_num(b); }
    // Buffer and size go by address, so callers must continue with what these hold afterwards, not
    // with earlier copies.
    static int append(char **b, int64_t *size, fid id, const void *v, len_t len)
    {
        return dm_qbl_append(b, size, id, v, len);
    }
    static int index(char **b, int64_t *size) { return dm_qbl_index(b, size); }
    static const char *strerror(int e) { return qbl_strerror(e); }
    static int *error_addr() { return qbl_error_addr(); }
};

} // namespace

const dmc_ops dmc_qbl_ops = fielded_cursor<qbl16>::table;
