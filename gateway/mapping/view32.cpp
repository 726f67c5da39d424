/*
 * view32.cpp - the cursor over 32-bit view structures (kind 6, VIEW32),
 * whose members may be embedded 32-bit views: GetSubtype names the view
 * of such a member.  See dmcontext.h and view_cursor.h.
 */
#include "view_cursor.h"

namespace {

struct view32lib {
    static constexpr const char *source = "view32.cpp";
    static constexpr const char *no_type_text = "Could not determine field type";
    static const char *type_name(int) { return "VIEW32"; }
    static int view_load() { return qbl32_view_load(); }
    static int view_find(const char *name) { return qbl32_view_find(name); }
    static int32_t view_size(const char *name) { return qbl32_view_size(name); }
    static int view_init(void *buf, const char *name) { return qbl32_view_init(buf, name); }
    static const qbl_viewdef_t *view_def(int index) { return qbl32_view_def(index); }
    static int view_member(int view, const char *name) { return qbl32_view_member(view, name); }
    static const char *strerror(int e) { return qbl32_strerror(e); }
    static int *error_addr() { return qbl32_error_addr(); }
};

using cursor = view_cursor<view32lib>;

/* The first name of the member's entry: an embedded view's view name. */
const char *get_subtype(dmContext *c, const char *name, char **subtype, DataMappingContext *dm)
{
    int i = c->viewdef && name ? view32lib::view_member(c->view, name) : -1;
    if (i < 0)
        return dm_error_literal(dm, "Could not determine field subtype");
    const qbl_viewmbr_t *m = cursor::member(c, i);
    *subtype = dmc_strdup(m->type == FLD_VIEW32 ? m->vname : m->name);
    return nullptr;
}

} // namespace

const dmc_ops dmc_view32_ops = {cursor::open, cursor::get,   cursor::next, cursor::occur, cursor::get_type,
                                get_subtype,  cursor::count, cursor::add,  cursor::close, 0};
