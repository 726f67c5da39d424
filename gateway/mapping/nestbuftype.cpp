/*
 * nestbuftype.cpp - nested mappings and custom buffer types (see
 * nestbuftype.h).
 */
#include "nestbuftype.h"

#include <string>

namespace {

const char *cursor_type_name(int kind)
{
    static const char *const names[] = {"", "QBL", "QBL32", "X_C_TYPE", "X_COMMON", "VIEW", "VIEW32", "RECORD"};
    return (kind >= 1 && kind <= 7) ? names[kind] : "structured";
}

/* The custom-type implementation of DEF with operation SLOT, or the
 * catalog-1061 text. */
const char *find_custom(const cfg_buffer_def *def, DataMappingContext *ctx, int slot, ws_pi_impl **out)
{
    const char *name = def ? def->custom_type : nullptr;
    if (!name || !*name)
        return dm_error(ctx, 1061, def && def->type ? def->type : "");
    ws_pi_impl *impl = ws_pi_find_implementation(ctx->custom_type, name);
    if (!impl || !impl->ops || !impl->ops[slot])
        return dm_error(ctx, 1061, name);
    *out = impl;
    return nullptr;
}

} // namespace

const char *nestSoap2Buf(gdom_element *, dm_buffer *, int cursor_kind, DataMappingContext *ctx, SCO *, int, int,
                         int)
{
    std::string what = std::string("Mapping XML to ") + cursor_type_name(cursor_kind) + " buffers";
    return dm_error(ctx, 1090, what.c_str());
}

const char *nestBuf2Soap(const dm_buffer *, gdom_element *, int cursor_kind, DataMappingContext *ctx, SCO *, int,
                         int, int)
{
    std::string what = std::string("Mapping ") + cursor_type_name(cursor_kind) + " buffers to XML";
    return dm_error(ctx, 1090, what.c_str());
}

const char *custom_type_soap2buf(gdom_element *, dm_buffer *, const cfg_buffer_def *def, DataMappingContext *ctx,
                                 SCO *)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 0, &impl))
        return e;
    std::string what = std::string("Converting XML to the custom type ") + def->custom_type;
    return dm_error(ctx, 1090, what.c_str());
}

const char *custom_type_buf2soap(const dm_buffer *, gdom_element *, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, SCO *)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 1, &impl))
        return e;
    std::string what = std::string("Converting the custom type ") + def->custom_type + " to XML";
    return dm_error(ctx, 1090, what.c_str());
}
