/*
 * qbl32.cpp - the cursor over QBL32 buffers (kind 2): 32-bit ids and 32-bit
 * value lengths (see dmcontext.h).
 */
#include "fielded_cursor.h"

namespace {

// Supplies the 32-bit library calls and limits to the same fielded_cursor template, keeping the
// walk position in fldid32 and occ32, apart from the fldid and occ pair of the 16-bit cursor.
struct qbl32lib {
    using fid = qbl32_fid;
    using len_t = uint32_t;
    static constexpr const char *type_name = "QBL32";
    static constexpr const char *source = "qbl32.cpp";
    // Half the range of len_t, because cursor operations pass lengths as int32_t: 2147483647 fits,
    // while 2147483648 would no longer be a positive length there.
    static constexpr uint64_t max_length = 0x7FFFFFFF;
    static constexpr int unknown_type_message = 1050;
    static fid preset(const dmContext *c) { return c->fldid32; }
    static int32_t position(const dmContext *c) { return c->occ32; }
    static void set_position(dmContext *c, fid id, int32_t occ)
    {
        c->fldid32 = id;
        c->occ32 = occ;
    }
    static fid field_id(const char *name) { return qbl32_field_id(name); }
    static const char *field_name(fid id) { return qbl32_field_name(id); }
    static int field_type(fid id) { return qbl32_field_type(id); }
    static void *get_copy(const void *b, fid id, int32_t occ, len_t *len) { return qbl32_get_copy(b, id, occ, len); }
    // Id and occurrence are passed as pointers, unlike in get_copy, so the library call can move
    // the position itself.
    static int next(const void *b, fid *id, int32_t *occ, void *v, len_t *len) { return qbl32_next(b, id, occ, v, len); }
    static int occur(const void *b, fid id) { return qbl32_occur(b, id); }
    static int num(const void *b) { return qbl32_num(b); }
    static int append(char **b, int64_t *size, fid id, const void *v, len_t len)
    {
        return dm_qbl32_append(b, size, id, v, len);
    }
    static int index(char **b, int64_t *size) { return dm_qbl32_index(b, size); }
    static const char *strerror(int e) { return qbl32_strerror(e); }
    static int *error_addr() { return qbl32_error_addr(); }
};

} // namespace

// Naming the table instantiates the template for this struct, so a member whose signature stops
// matching its use there fails at compile time.
const dmc_ops dmc_qbl32_ops = fielded_cursor<qbl32lib>::table;
