/*
 * nestbuftype.cpp - nested mappings and custom buffer types (see
 * nestbuftype.h).
 */
#include "nestbuftype.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "g2x_dom_conv.h"
#include "kestin.h"
#include "scostore.h"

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

namespace {

// The parser is set up once, on first use, for every worker.
int conversion_ready()
{
    static std::once_flag once;
    static int rc = -1;
    static const g2x_engine engine = {gdom_new_root, gdom_from_bytes, gdom_to_bytes, gdom_release};
    std::call_once(once, [] {
        g2x_set_engine(&engine);
        rc = g2x_initialize();
    });
    return rc;
}

void fill_info(custom_type_info *info, const cfg_buffer_def *def, DataMappingContext *ctx, SCO *sco)
{
    memset(info, 0, sizeof *info);
    snprintf(info->type_name, sizeof info->type_name, "%s", def->type ? def->type : "");
    info->style = (ctx->fault_flag || !sco->encoded_flag) ? 1 : 0;
    info->schema = &def->element_schema;
    info->encoding = WS_MSessionStrDup(sco->session, dm_message_encoding(ctx));
    info->soap = sco->soap;
}

const soap_mode ATTACHMENT_MODES = SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_MTOM;

void set_attachment_modes(struct soap *soap, bool on)
{
    for (soap_mode *m : {&soap->mode, &soap->imode, &soap->omode})
        *m = on ? (*m | ATTACHMENT_MODES) : (*m & ~ATTACHMENT_MODES);
}

} // namespace

const char *custom_type_soap2buf(gdom_element *element, dm_buffer *out, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, SCO *sco)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 0, &impl))
        return e;
    const char *ename = def->element ? def->element : "";
    XERCES_CPP_NAMESPACE::DOMDocument *doc = nullptr;
    if (conversion_ready() != 0 ||
        g2x_mgdt_to_xdt(element, &doc, dm_instance_encoding(ctx), dm_message_encoding(ctx)) != 0 || !doc)
        return dm_error(ctx, 1062, ename);
    custom_type_info info;
    fill_info(&info, def, ctx, sco);
    custom_type_buffer buf = {nullptr, 0};
    int ok = reinterpret_cast<custom_type_to_buffer>(impl->ops[0])(doc, &buf, &info);
    g2x_release_xdoc(doc);
    if (!ok)
        return dm_error(ctx, 1063, def->custom_type);
    out->buffer = buf.buffer;
    out->length = (int32_t)buf.length;
    return nullptr;
}

const char *custom_type_buf2soap(const dm_buffer *in, gdom_element *body, const cfg_buffer_def *def,
                                 DataMappingContext *ctx, SCO *sco)
{
    ws_pi_impl *impl = nullptr;
    if (const char *e = find_custom(def, ctx, 1, &impl))
        return e;
    struct soap *soap = sco->soap;
    custom_type_info info;
    fill_info(&info, def, ctx, sco);
    const custom_type_buffer buf = {in->buffer, in->length};
    // The plug-in may add attachments; without any the reply stays plain.
    const struct soap_multipart *before = soap->mime.first;
    soap_set_mime(soap, nullptr, nullptr);
    XERCES_CPP_NAMESPACE::DOMDocument *doc = nullptr;
    int rc = reinterpret_cast<custom_type_to_xml>(impl->ops[1])(&doc, &buf, &info);
    const bool attached = soap->mime.first && soap->mime.first != before;
    set_attachment_modes(soap, attached || before);
    if (rc != 0 || !doc) {
        g2x_release_xdoc(doc);
        return dm_error(ctx, 1063, def->custom_type);
    }
    char encoding[33] = "";
    gdom_element *tree = nullptr;
    rc = conversion_ready() == 0 ? g2x_mxdt_to_gdt(doc, &tree, G2X_MODE_REPLACE, encoding, sizeof encoding,
                                                   dm_instance_encoding(ctx))
                                 : -2;
    g2x_release_xdoc(doc);
    if (rc != 0 || !tree)
        return dm_error(ctx, 1062, def->element ? def->element : "");
    if (dm_keep_dom_node(ctx, tree) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    if (*encoding)
        dm_set_message_encoding(ctx, encoding);
    if (tree->name && *tree->name)
        gdom_attach(body, tree, 0);
    else if (gdom_set_text(body, gdom_text(tree)) != 0)
        return dm_memory_error(ctx, "nestbuftype.cpp", __LINE__);
    return nullptr;
}
