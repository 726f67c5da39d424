/*
 * view.cpp - the cursor over 16-bit view structures (kinds 3 to 5:
 * X_C_TYPE, X_COMMON, VIEW; they differ only in the buffer type Open
 * allocates).  See dmcontext.h and view_cursor.h.
 */
#include "view_cursor.h"

namespace {

struct view16 {
    static constexpr const char *source = "view.cpp";
    static constexpr const char *no_type_text = "field not present";
    static const char *type_name(int kind)
    {
        return kind == DMC_X_C_TYPE ? "X_C_TYPE" : kind == DMC_X_COMMON ? "X_COMMON" : "VIEW";
    }
    static int view_load() { return qbl_view_load(); }
    static int view_find(const char *name) { return qbl_view_find(name); }
    static int32_t view_size(const char *name) { return qbl_view_size(name); }
    static int view_init(void *buf, const char *name) { return qbl_view_init(buf, name); }
    static const qbl_viewdef_t *view_def(int index) { return qbl_view_def(index); }
    static int view_member(int view, const char *name) { return qbl_view_member(view, name); }
    static const char *strerror(int e) { return qbl_strerror(e); }
    static int *error_addr() { return qbl_error_addr(); }
};

using cursor = view_cursor<view16>;

} // namespace

const dmc_ops dmc_view_ops = {cursor::open,     cursor::get,   cursor::next, cursor::occur, cursor::get_type,
                              nullptr,          cursor::count, cursor::add,  cursor::close, 0};
