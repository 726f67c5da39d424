/*
 * datamapping_data.cpp - the per-SCO data of the message mapping and its
 * error text (see datamapping_data.h).
 */
#include "datamapping_data.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <strings.h>

#include "headers_ops.h"
#include "kestin.h"
#include "textutil.h"
#include "vnxmisc.h"
#include "vnxserver.h"

// The custom-type interface is looked up before anything is allocated, so the early return has
// nothing to free.
void *dm_ctx_new(void)
{
    ws_pi_interface *custom = headers_ops.ws_pi_find_interface(P_CUSTOM_TYPE);
    if (!custom)
        return nullptr;
    auto *ctx = static_cast<DataMappingContext *>(WS_malloc_any(sizeof(DataMappingContext)));
    if (!ctx)
        return nullptr;
    // Every request makes one: the error text, most of the record, is a
    // string read only up to its end, so only its first byte is cleared.
    constexpr size_t text_at = offsetof(DataMappingContext, error_text);
    constexpr size_t after_text = text_at + sizeof ctx->error_text;
    // Clears all fields before the error text plus its first byte, and the next call clears all
    // that follows it. A new field is therefore zeroed on either side of the text, while the
    // text's own later bytes stay indeterminate until a message is formatted.
    memset(ctx, 0, text_at + 1);
    memset(reinterpret_cast<char *>(ctx) + after_text, 0, sizeof *ctx - after_text);
    // Zero would be a wrong start for these: it stands for "no attachments" and "no prefix", which
    // the reply would take as already found in a request.
    ctx->attachment_mode = DM_ATT_UNKNOWN;
    ctx->prefix_state = DM_PREFIX_UNKNOWN;
    ctx->bracketed_cid = 1;
    ctx->buffer_wrapper = 1;
    ctx->custom_type = custom;
    return ctx;
}

void dm_ctx_free(void *p)
{
    auto *ctx = static_cast<DataMappingContext *>(p);
    if (!ctx)
        return;
    // Each record is unlinked before its tree and then the record itself are freed. The message
    // encoding is not freed here, since the context only borrows that text.
    while (dm_kept_tree *t = remove_list_head(&ctx->kept_head, &ctx->kept_tail)) {
        gdom_release(t->root);
        WS_free(t);
    }
    WS_free(ctx);
}

int dm_keep_dom_node(DataMappingContext *ctx, gdom_element *root)
{
    if (!ctx || !root)
        return -1;
    auto *t = static_cast<dm_kept_tree *>(WS_malloc_any(sizeof(dm_kept_tree)));
    if (!t) {
        vnx_catlog(VNX_SET_DROSK, 300, "datamapping_data.cpp", __LINE__);
        gdom_release(root);
        return -1;
    }
    memset(t, 0, sizeof *t);
    t->root = root;
    append_to_list(&ctx->kept_head, &ctx->kept_tail, t);
    return 0;
}

char *dm_error_v(DataMappingContext *ctx, int number, const vnx_arg *args, int nargs)
{
    vnx_catalog_format(ctx->error_text, sizeof ctx->error_text, VNX_SET_DROSK, number, args, nargs);
    return ctx->error_text;
}

char *dm_prefix_error(DataMappingContext *ctx, int number)
{
    char prefix[DM_ERROR_TEXT_SIZE];
    vnx_catalog_format(prefix, sizeof prefix, VNX_SET_DROSK, number, nullptr, 0);
    // Joined in a separate string because the old error text is both a source and the destination.
    std::string text = std::string(prefix) + " " + ctx->error_text;
    // Keeps one byte for the terminator. A prefix of 100 characters, the blank and a text of 4050
    // make 4151, of which the first 4095 stay.
    size_t n = text.size() < sizeof ctx->error_text - 1 ? text.size() : sizeof ctx->error_text - 1;
    memcpy(ctx->error_text, text.data(), n);
    ctx->error_text[n] = '\0';
    return ctx->error_text;
}

char *dm_memory_error(DataMappingContext *ctx, const char *file, int line)
{
    vnx_catlog(VNX_SET_DROSK, 300, file, line);
    return dm_error(ctx, 300, file, line);
}

const cfg_instance *dm_instance_of(cfg_handle *cfg)
{
    // The start-up record wins even when a handle is given.
    if (srv_instance)
        return srv_instance;
    return cfg ? cfg_get_instance(cfg) : nullptr;
}

const cfg_instance *dm_instance(const DataMappingContext *ctx)
{
    return dm_instance_of(ctx ? ctx->cfg : nullptr);
}

const char *dm_instance_encoding(const DataMappingContext *ctx)
{
    const cfg_instance *i = dm_instance(ctx);
    return (i && i->encoding && *i->encoding) ? i->encoding : "UTF-8";
}

const char *dm_message_encoding(const DataMappingContext *ctx)
{
    return (ctx && ctx->message_encoding) ? ctx->message_encoding : "";
}

void dm_set_message_encoding(DataMappingContext *ctx, const char *name)
{
    // A name that is the context's own text is left alone, as it would be copied onto itself.
    if (!ctx || !ctx->message_encoding || ctx->message_encoding == name)
        return;
    text_copy(ctx->message_encoding, DM_MULTIENC_TEXT_SIZE, name ? name : "");
}

int dm_encoding_differs(const DataMappingContext *ctx)
{
    // With no message encoding the answer is 0; "utf-8" against "UTF-8" also gives 0.
    const char *m = dm_message_encoding(ctx);
    return *m && strcasecmp(m, dm_instance_encoding(ctx)) != 0;
}
