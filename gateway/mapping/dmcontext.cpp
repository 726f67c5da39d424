/*
 * dmcontext.cpp - the cursor's dispatcher and the grow-and-retry wrappers
 * (see dmcontext.h).
 */
#include "dmcontext.h"

#include <cstdlib>
#include <cstring>

#include "dmcontext_ops.h"

namespace {

// A null cursor is read as kind 0 and so ends, like an unknown kind, in the null table that each
// caller must test before using the cursor.
const dmc_ops *ops_of(const dmContext *c)
{
    switch (c ? c->kind : 0) {
    case DMC_QBL: return &dmc_qbl_ops;
    case DMC_QBL32: return &dmc_qbl32_ops;
    case DMC_X_C_TYPE:
    case DMC_X_COMMON:
    case DMC_VIEW: return &dmc_view_ops;
    case DMC_VIEW32: return &dmc_view32_ops;
    case DMC_RECORD: return &dmc_record_ops;
    default: return nullptr;
    }
}

const char *bad_kind(dmContext *c, DataMappingContext *dm)
{
    return dm_error(dm, 1090, c ? "A typed-buffer cursor of this kind" : "A typed-buffer cursor without a record");
}

// Both ids go, since kind 1 keeps its preset in fldid and the other kinds in fldid32. A leftover
// id would otherwise still be set at the next call on the cursor.
void clear_ids(dmContext *c)
{
    c->fldid = 0;
    c->fldid32 = 0;
}

/* An operation that works on the buffer: 1031 without one; CLEAR drops
 * the presets afterwards, whatever the outcome. */
template <class Op>
const char *on_buffer(dmContext *c, DataMappingContext *dm, bool clear, Op op)
{
    // A non-null table also proves that c is not null, so the buffer test below may dereference
    // it.
    const dmc_ops *ops = ops_of(c);
    if (!ops)
        return bad_kind(c, dm);
    // The operation is not called without a buffer, so a kind's functions need no check of their
    // own.
    const char *err = c->buffer ? op(ops) : dm_error(dm, 1031);
    if (clear)
        clear_ids(c);
    return err;
}

/* Doubles SIZE within the largest typed buffer; 0 when it cannot grow. */
int64_t doubled(int64_t size)
{
    if (size >= VNX_BUF_MAX)
        return 0;
    // Sizes under 1024, zero included, jump to 1024, because doubling zero would never grow. 8192
    // becomes 16384. A size above half the limit is cut to exactly the limit, and the following
    // call then returns 0, which ends the retries.
    int64_t n = size < 1024 ? 1024 : size * 2;
    return n > VNX_BUF_MAX ? VNX_BUF_MAX : n;
}

/* Grows a typed buffer for one more try; the old pointer stays valid when
 * it cannot. */
int grow_typed(char **buf, int64_t *size)
{
    int64_t n = doubled(*size);
    // The result is held in p first, so a failed resize does not overwrite the caller's only
    // pointer to the old buffer.
    char *p = n ? tprealloc(*buf, n) : nullptr;
    if (!p) {
        vnx_catlog(VNX_SET_DROSK, 301, "dmcontext.cpp", __LINE__);
        return -1;
    }
    *buf = p;
    *size = n;
    return 0;
}

// The malloc counterpart of grow_typed, under the same size limit. A failed realloc leaves the old
// block allocated, so *out stays the caller's to free.
int grow_heap(char **out, uint32_t *size)
{
    int64_t n = doubled(*size);
    char *p = n ? static_cast<char *>(realloc(*out, static_cast<size_t>(n))) : nullptr;
    if (!p) {
        vnx_catlog(VNX_SET_DROSK, 301, "dmcontext.cpp", __LINE__);
        return -1;
    }
    *out = p;
    *size = static_cast<uint32_t>(n);
    return 0;
}

int first_area(char **out, uint32_t *size)
{
    // An area the caller brings along is reused, and its *size must then be its true capacity.
    // Without an area the incoming *size is ignored.
    if (*out)
        return 0;
    *out = static_cast<char *>(malloc(DMC_BUFFER_START));
    if (!*out) {
        vnx_catlog(VNX_SET_DROSK, 301, "dmcontext.cpp", __LINE__);
        return -1;
    }
    *size = DMC_BUFFER_START;
    return 0;
}

/* Calls OP until it no longer reports "no space" in ERR, growing with GROW
 * between the tries. */
template <class Op, class Grow>
int retry(Op op, Grow grow, const int *err)
{
    // The loop ends because each growth enlarges the size until doubled returns 0 and the grow
    // step fails.
    for (;;) {
        int r = op();
        if (r >= 0)
            return r;
        // The error word is read through the pointer after each failed call and before growing, so
        // it belongs to this try. Any other error skips the growth and stays readable for the
        // caller.
        if (*err != QBL_ENOSPACE || grow() < 0)
            return -1;
    }
}

/* Runs OP into a malloc output area, allocated at the start size when
 * absent and grown while OP reports no space. */
template <class Op>
int32_t into_area(char **out, uint32_t *size, Op op)
{
    if (first_area(out, size) < 0)
        return -1;
    return retry(
        [&] {
            // Each try gets a fresh copy of the capacity. Whatever the call writes to room leaves
            // *size alone, which grow_heap doubles and the caller keeps as the size of the area.
            uint32_t room = *size;
            return op(&room);
        },
        [&] { return grow_heap(out, size); }, qbl32_error_addr());
}

} // namespace

char *dmc_strdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p)
        memcpy(p, text, n);
    return p;
}

// The returned text lives in the context, is cut to fit there, and lasts only until the next error
// is written.
const char *dm_error_literal(DataMappingContext *dm, const char *text)
{
    snprintf(dm->error_text, sizeof dm->error_text, "%s", text);
    return dm->error_text;
}

// Overwrites the cursor without freeing anything, so one that still owns a buffer must go through
// dmContextFree first. The indexes start at -1 because the zero fill would look like index 0. A
// buffer passed in is not owned.
void dmContextInit(dmContext *c, int kind, const char *subtype, char *buffer, int64_t size)
{
    memset(c, 0, sizeof *c);
    c->kind = kind;
    if (subtype)
        snprintf(c->subtype, sizeof c->subtype, "%s", subtype);
    c->buffer = buffer;
    c->size = size;
    c->view = -1;
    c->member = -1;
    c->rec = -1;
}

// Resets the walk before the kind's own open runs, so that function starts from a clean position
// and may set its own values over these.
const char *dmContextOpen(dmContext *c, DataMappingContext *dm)
{
    const dmc_ops *ops = ops_of(c);
    if (!ops)
        return bad_kind(c, dm);
    c->more = 1;
    clear_ids(c);
    c->occ = 0;
    c->occ32 = 0;
    c->member = -1;
    c->last_offset = -1;
    return ops->open(c, dm);
}

void dmContextSetFieldId(dmContext *c, uint32_t id)
{
    if (!c)
        return;
    if (c->kind == DMC_QBL)
        c->fldid = static_cast<qbl_fid>(id);
    else
        c->fldid32 = id;
}

const char *dmContextGet(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                         DataMappingContext *dm)
{
    return on_buffer(c, dm, true, [&](const dmc_ops *ops) { return ops->get(c, name, occ, value, length, dm); });
}

// The presets are kept because they hold the position of the walk. Get, Add, Occur or Count on the
// same cursor between two steps clears them and loses the place; dmContextPeekOccur does not.
const char *dmContextNext(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm)
{
    return on_buffer(c, dm, false, [&](const dmc_ops *ops) { return ops->next(c, name, value, length, dm); });
}

const char *dmContextOccur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm)
{
    const char *err = dmContextPeekOccur(c, name, count, dm);
    if (c)
        clear_ids(c);
    return err;
}

const char *dmContextPeekOccur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm)
{
    return on_buffer(c, dm, false, [&](const dmc_ops *ops) { return ops->occur(c, name, count, dm); });
}

const char *dmContextGetType(dmContext *c, const char *name, int *type, DataMappingContext *dm)
{
    const dmc_ops *ops = ops_of(c);
    return ops ? ops->get_type(c, name, type, dm) : bad_kind(c, dm);
}

const char *dmContextGetSubtype(dmContext *c, const char *name, char **subtype, DataMappingContext *dm)
{
    const dmc_ops *ops = ops_of(c);
    if (!ops)
        return bad_kind(c, dm);
    // get_subtype is an optional table entry, so it is tested before the call, unlike the others.
    if (!ops->get_subtype) {
        vnx_userlog("Invalid mode of call");
        return dm_error_literal(dm, "Invalid calling mode for dmContextGetSubtype");
    }
    return ops->get_subtype(c, name, subtype, dm);
}

int dmContextCount(dmContext *c)
{
    const dmc_ops *ops = ops_of(c);
    if (!ops)
        return -1;
    int n = c->buffer ? ops->count(c) : -1;
    clear_ids(c);
    return n;
}

const char *dmContextAdd(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                         DataMappingContext *dm)
{
    return on_buffer(c, dm, true, [&](const dmc_ops *ops) { return ops->add(c, name, occ, value, length, dm); });
}

const char *dmContextClose(dmContext *c, DataMappingContext *dm)
{
    return on_buffer(c, dm, true, [&](const dmc_ops *ops) { return ops->close(c, dm); });
}

const char *dmContextFree(dmContext *c, DataMappingContext *)
{
    if (!c)
        return nullptr;
    // Only a buffer that Open allocated is released; one from the caller is just forgotten. With
    // the pointer and the flag reset, a second call frees nothing.
    if (c->owned && c->buffer)
        tpfree(c->buffer);
    c->buffer = nullptr;
    c->owned = 0;
    c->size = 0;
    clear_ids(c);
    return nullptr;
}

int dmContextValueOwned(const dmContext *c)
{
    const dmc_ops *ops = ops_of(c);
    return ops ? ops->values_owned : 0;
}

// Growing may move the buffer, so the caller must go on with the updated *buf, and value must not
// point into the old one.
int dm_qbl_append(char **buf, int64_t *size, qbl_fid id, const void *value, uint16_t length)
{
    return retry([&] { return qbl_append(*buf, id, value, length); }, [&] { return grow_typed(buf, size); },
                 qbl_error_addr());
}

int dm_qbl_index(char **buf, int64_t *size)
{
    return retry([&] { return qbl_index(*buf, 0); }, [&] { return grow_typed(buf, size); }, qbl_error_addr());
}

int dm_qbl32_append(char **buf, int64_t *size, qbl32_fid id, const void *value, uint32_t length)
{
    return retry([&] { return qbl32_append(*buf, id, value, length); }, [&] { return grow_typed(buf, size); },
                 qbl32_error_addr());
}

int dm_qbl32_index(char **buf, int64_t *size)
{
    return retry([&] { return qbl32_index(*buf, 0); }, [&] { return grow_typed(buf, size); },
                 qbl32_error_addr());
}

// With the 8192-byte start, a result needing 20000 bytes is tried at 8192, 16384 and 32768, if the
// limit allows. On failure the area remains in *out for the caller to free.
int32_t dm_qbl32_mbs_build(const char *enc, const void *bytes, uint32_t count, char **out, uint32_t *outsize,
                           int flags)
{
    return into_area(out, outsize, [&](uint32_t *room) { return qbl32_mbs_pack(enc, bytes, count, *out, room, flags); });
}

int32_t dm_qbl32_mbs_split(const void *value, uint32_t length, char *enc, char **out, uint32_t *outsize,
                           int flags)
{
    return into_area(out, outsize,
                     [&](uint32_t *room) { return qbl32_mbs_unpack(value, length, enc, *out, room, flags); });
}
