/*
 * datamapping_data.h - the per-SCO data of the message mapping
 * (DataMappingContext): the configuration in use, the buffer kind and
 * mapping kind of the definition being mapped, the message encoding, the
 * attachment and prefix state that the reply reuses from the request, and
 * the DOM trees the mapping made that must live as long as the SCO; and
 * the error text every mapping function of the layer fails with.
 *
 * Callers: the module registry (dm_ctx_new, dm_ctx_free, once per SCO)
 * and every mapping function, on the worker that holds the SCO.  The
 * context belongs to its SCO alone: no locks.
 */
#ifndef DROSK_DATAMAPPING_DATA_H
#define DROSK_DATAMAPPING_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "gdom.h"
#include "tembra.h"
#include "vnx_ordal.h"
#include "wspi_records.h"

struct SCO;

enum {
    DM_ERROR_TEXT_SIZE = 4096,
    DM_REPLY_ENCODING_SIZE = 56,
    DM_TYPEDEF_NS_SIZE = 516,
    /* The per-SCO encoding text of the character-set module "MultiEnc". */
    DM_MULTIENC_TEXT_SIZE = 33
};

/* Attachment modes. */
/* DIME: the records of a DIME message, referred to as with attachments. */
enum { DM_ATT_UNKNOWN = -1, DM_ATT_NONE = 0, DM_ATT_SWA = 1, DM_ATT_MTOM = 2, DM_ATT_DIME = 3 };
/* Prefix states of the received body element. */
enum { DM_PREFIX_UNKNOWN = -1, DM_PREFIX_NONE = 0, DM_PREFIX_SET = 1, DM_PREFIX_XSITYPE = 2 };

/* A DOM tree kept until the SCO ends. */
typedef struct dm_kept_tree {
    struct dm_kept_tree *prev;
    struct dm_kept_tree *next;
    gdom_element *root;
} dm_kept_tree;

typedef struct DataMappingContext {
    cfg_handle *cfg;
    int32_t buffer_kind;                  /* CFG_BUF_REQUEST, _REPLY or _FAULT */
    char error_text[DM_ERROR_TEXT_SIZE];
    char *message_encoding;               /* MultiEnc's text of this SCO */
    char reply_encoding[DM_REPLY_ENCODING_SIZE];
    const cfg_operation *operation;
    int32_t mapping_kind;                 /* 0 invalid, CFG_MAP_INTERNAL, CFG_MAP_EXTERNAL */
    int32_t attachment_mode;              /* DM_ATT_* */
    int32_t bracketed_cid;
    char typedef_ns[DM_TYPEDEF_NS_SIZE];
    ws_pi_interface *custom_type;
    int32_t prefix_state;                 /* DM_PREFIX_* */
    int32_t fault_flag;
    /* Whether the reply carries the buffer wrapper element: 1 until a
     * request arrives without one. */
    int32_t buffer_wrapper;
    dm_kept_tree *kept_head;
    dm_kept_tree *kept_tail;
} DataMappingContext;

/* The module registry's constructor and destructor: NULL (no data for the
 * SCO) when the custom-type interface is not registered or memory runs out. */
void *dm_ctx_new(void);
void dm_ctx_free(void *ctx);
/* Keeps ROOT (from gdom_new_root) until the context is freed; 0, or -1
 * (catalog 300 in the user log) with ROOT released. */
int dm_keep_dom_node(DataMappingContext *ctx, gdom_element *root);

/* Formats catalog message NUMBER of the gateway's set as the context's
 * error text (the whole line: tag, number, level and text) and returns it. */
char *dm_error_v(DataMappingContext *ctx, int number, const vnx_arg *args, int nargs);
template <class... A>
inline char *dm_error(DataMappingContext *ctx, int number, const A &...args)
{
    vnx_arg list[sizeof...(A) + 1] = {vnx_detail::to_arg(args)...};
    return dm_error_v(ctx, number, list, static_cast<int>(sizeof...(A)));
}
/* Puts catalog message NUMBER in front of the context's error text,
 * within the text's size, and returns it. */
char *dm_prefix_error(DataMappingContext *ctx, int number);
/* Catalog 300 (memory) with FILE and LINE: to the user log and as the
 * error text. */
char *dm_memory_error(DataMappingContext *ctx, const char *file, int line);

/* The gateway instance's record (the start-up one, else the handle's). */
const cfg_instance *dm_instance(const DataMappingContext *ctx);
const cfg_instance *dm_instance_of(cfg_handle *cfg);
/* The instance encoding; an instance without one works in UTF-8. */
const char *dm_instance_encoding(const DataMappingContext *ctx);
/* The message encoding, "" when none is recorded. */
const char *dm_message_encoding(const DataMappingContext *ctx);
/* Sets the message encoding (cut to the module's text). */
void dm_set_message_encoding(DataMappingContext *ctx, const char *name);
/* 1 when the message encoding is set and differs (ignoring case) from the
 * instance encoding. */
int dm_encoding_differs(const DataMappingContext *ctx);

#endif /* DROSK_DATAMAPPING_DATA_H */
