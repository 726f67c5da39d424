/*
 * msg.cpp - platform messages (vnx_bus.h): allocation, the binding between
 * a message and its typed buffer, the message parts and the small header
 * helpers.
 *
 * A message and the typed buffer it owns form one unit: the buffer's hidden
 * header points at the message and its release hook frees the message when
 * the buffer is freed.  A message belongs to one caller at a time; nothing
 * here is shared, so nothing needs a lock (the buffer registry has its
 * own).
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "callstate.h"
#include "msgint.h"
#include "tpbuf.h"
#include "tperr.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"

namespace {

// Leaves m->buf alone, so a caller must first have let the buffer go or hold it only as borrowed.
// The message came from calloc and goes back through free, while priv came from new and needs
// delete.
void free_parts(vnx_msg *m)
{
    free(m->secbuf);
    free(m->ctxbuf);
    if (m->pkcs7)
        _e_sec_pkcs7_close(m->pkcs7);
    delete m->priv;
    free(m);
}

// tpfree of a buffer that a message owns frees that message as well.
void release_with_msg(vnx_bufhdr *hdr)
{
    vnx_msg *m = static_cast<vnx_msg *>(hdr->msg);
    // The header is unhooked before free_parts runs, so that vnx_buf_destroy gets a header without
    // a pointer to the message just freed.
    hdr->msg = nullptr;
    hdr->release = nullptr;
    hdr->moved = nullptr;
    if (m) {
        m->buf = nullptr;
        m->priv->owns_buf = false;
        free_parts(m);
    }
    vnx_buf_destroy(hdr);
}

// tprealloc moved a buffer that a message owns: the message follows it.
void moved_with_msg(vnx_bufhdr *hdr)
{
    if (vnx_msg *m = static_cast<vnx_msg *>(hdr->msg)) {
        m->buf = vnx_buf_data(hdr);
        // The capacity mirrors the size in the buffer's header, so it has to follow the move;
        // datalen stays as it was.
        m->capacity = (long)hdr->size;
    }
}

// What a new message holds beyond zeros.
void set_fresh(vnx_msg *m)
{
    m->nodata = 1;
    // A negative value makes vnx_rq_recv wait for the domain's blocking time; the zero left by
    // calloc would mean not waiting at all.
    m->hdr.waittime = -1;
    m->hdr.appkey = -1;
}

// Sets no error on NULL; vnx_msg_new and vnx_buf_msg add VNX_TPEOS themselves.
vnx_msg *new_msg()
{
    vnx_msg *m = static_cast<vnx_msg *>(calloc(1, sizeof(vnx_msg)));
    if (!m)
        return nullptr;
    m->priv = new (std::nothrow) vnx_msg_priv;
    if (!m->priv) {
        free(m);
        return nullptr;
    }
    set_fresh(m);
    return m;
}

// Replaces *dst by a copy cut to the used bytes. The old copy is freed only once the new one is
// complete, so a failure leaves *dst as it was, and src may even be *dst itself. A NULL src just
// empties *dst.
int copy_qbl32(char **dst, const char *src)
{
    if (!src) {
        free(*dst);
        *dst = nullptr;
        return 0;
    }
    if (!qbl32_is_fielded(src))
        return vnx_fail(VNX_TPEINVAL);
    int32_t used = qbl32_used(src);
    char *c = static_cast<char *>(malloc((size_t)used));
    if (!c)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    memcpy(c, src, (size_t)used);
    // The source may be larger than its used part, say 300 of 4096 bytes; the copy has room for
    // 300 only and is told so.
    qbl32_resize(c, (uint32_t)used);
    free(*dst);
    *dst = c;
    return 0;
}

} // namespace

namespace vnxm {

void drop_buffer(vnx_msg *m)
{
    if (!m->buf)
        return;
    char *b = m->buf;
    if (m->priv->owns_buf) {
        vnx_bufhdr *h = vnx_buf_header(b);
        if (h && h->msg == m) {
            // the message survives: unhook it before the buffer goes
            h->msg = nullptr;
            h->release = nullptr;
            h->moved = nullptr;
        }
        // Ownership is given up before tpfree, so m is left with no pointer to the freed buffer.
        m->buf = nullptr;
        m->priv->owns_buf = false;
        tpfree(b);
        return;
    }
    m->buf = nullptr;
}

int adopt_with_header(vnx_msg *m, char *buf, vnx_bufhdr *h)
{
    if (m->buf == buf && m->priv->owns_buf)
        return 0;
    // When m already borrows this very buffer there is nothing to let go; it simply becomes the
    // owner below.
    if (m->buf != buf)
        drop_buffer(m);
    vnx_msg *old = static_cast<vnx_msg *>(h->msg);
    if (old && old != m) {
        // the earlier message keeps pointing at the buffer without owning it
        old->priv->owns_buf = false;
    }
    h->msg = m;
    // From here on tpfree of the buffer frees m as well, and a move by tprealloc updates m.
    h->release = release_with_msg;
    h->moved = moved_with_msg;
    m->buf = buf;
    m->priv->owns_buf = true;
    m->capacity = (long)h->size;
    return 0;
}

int adopt(vnx_msg *m, char *buf)
{
    vnx_bufhdr *h = vnx_buf_header(buf);
    // Memory without a hidden header is refused before m is touched, so m keeps its earlier
    // buffer.
    if (!h)
        return vnx_fail(VNX_TPEINVAL);
    return adopt_with_header(m, buf, h);
}

void clear(vnx_msg *m)
{
    // This comes first because it reads priv->owns_buf, which is reset further down.
    drop_buffer(m);
    free(m->secbuf);
    free(m->ctxbuf);
    if (m->pkcs7)
        _e_sec_pkcs7_close(m->pkcs7);
    // The private part is a separate allocation; without saving its pointer the memset would lose
    // it.
    vnx_msg_priv *priv = m->priv;
    memset(static_cast<void *>(m), 0, sizeof *m);
    *priv = vnx_msg_priv{};
    m->priv = priv;
    set_fresh(m);
}

int lend(vnx_msg *from, vnx_msg *to)
{
    // Having nothing to lend counts as success and leaves to unchanged.
    if (!from->buf)
        return 0;
    char *b = from->buf;
    vnx_bufhdr *h = from->priv->owns_buf ? vnx_owned_buf_header(b) : vnx_buf_header(b);
    // A message that claims ownership must be the one its buffer's header names; otherwise the two
    // records disagree and nothing is moved.
    if (!h || (from->priv->owns_buf && h->msg != from))
        return vnx_fail(VNX_TPEINVAL);
    if (adopt_with_header(to, b, h) < 0)
        return -1;
    to->datalen = from->datalen;
    to->nodata = from->nodata;
    // From here freeing from leaves the buffer alone, while freeing to frees it. The pointer kept
    // in from is therefore good only as long as to keeps the buffer.
    from->buf = b;
    from->priv->owns_buf = false;
    return 0;
}

} // namespace vnxm

extern "C" {

vnx_msg *vnx_msg_new(void)
{
    vnx_msg *m = new_msg();
    if (!m)
        vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    return m;
}

// Makes a typed buffer only for the types listed below. Any other name, or NULL, gives a message
// that carries the name and the capacity but no buffer, with nodata still 1.
vnx_msg *vnx_msg_alloc(vnx_ctx *, const char *type, long size)
{
    if (size < 0) {
        vnx_fail(VNX_TPEINVAL);
        return nullptr;
    }
    vnx_msg *m = vnx_msg_new();
    if (!m)
        return nullptr;
    snprintf(m->type, sizeof m->type, "%s", type ? type : "");
    m->capacity = size;
    static const char *const buffer_types[] = {"CARRAY", "QBL", "QBL32", "STRING", "XML", "X_OCTET", "MBSTRING", "TPINIT"};
    for (const char *t : buffer_types) {
        if (!type || strcmp(type, t) != 0)
            continue;
        char *b = tpalloc(type, nullptr, size);
        if (!b) {
            // The message has no buffer yet, so freeing its parts is enough; the error is the one
            // tpalloc left.
            free_parts(m);
            return nullptr;
        }
        vnxm::adopt(m, b);
        m->nodata = 0;
        // The length is the size asked for, while adopt has just set the capacity from the
        // buffer's header.
        m->datalen = size;
        break;
    }
    return m;
}

void vnx_msg_free(vnx_msg *m)
{
    if (!m)
        return;
    if (m->buf && m->priv->owns_buf) {
        vnx_bufhdr *h = vnx_buf_header(m->buf);
        if (h && h->msg == m) {
            tpfree(m->buf);  // the release hook frees the message
            // The message no longer exists at this point, so falling through to free_parts would
            // free it twice.
            return;
        }
    }
    // A buffer that is only borrowed is left to the message that owns it.
    free_parts(m);
}

vnx_msg *vnx_buf_msg(char *buf)
{
    vnx_bufhdr *h = vnx_buf_header(buf);
    if (!h) {
        vnx_fail(VNX_TPEINVAL);
        return nullptr;
    }
    if (h->msg)
        return static_cast<vnx_msg *>(h->msg);
    vnx_msg *m = new_msg();
    if (!m) {
        vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        return nullptr;
    }
    strcpy(m->type, h->type);
    vnxm::adopt_with_header(m, buf, h);
    m->nodata = 0;
    // The caller fills the buffer directly, so vnx_msg_data_length must measure it: a STRING
    // buffer of 512 bytes holding "abc" counts 4, not 512.
    m->len_from_buf = 1;
    m->datalen = (long)h->size;
    return m;
}

int vnx_msg_take_buffer(vnx_msg *m, char *buf)
{
    if (!m)
        return vnx_fail(VNX_TPEINVAL);
    if (vnxm::adopt(m, buf) < 0)
        return -1;
    m->nodata = 0;
    return 0;
}

int vnx_msg_clear_tran(vnx_msg *m)
{
    if (!m)
        return vnx_fail(VNX_TPEINVAL);
    m->has_tran = 0;
    m->tran_flags = 0;
    memset(m->tranpart, 0, sizeof m->tranpart);
    return 0;
}

int vnx_msg_buffer_copy(vnx_msg *dest, const vnx_msg *src)
{
    if (!dest || !src)
        return vnx_fail(VNX_TPEINVAL);
    if (!src->buf) {
        vnxm::drop_buffer(dest);
        dest->nodata = 1;
        return 0;
    }
    char type[VNX_TYPE_MAX + 1], sub[VNX_SUBTYPE_MAX + 1];
    int64_t size = tptypes(src->buf, type, sub);
    if (size < 0)
        return -1;
    // The copy is built apart from dest, whose earlier buffer goes only in adopt; a failure up to
    // there leaves dest as it was.
    char *b = tpalloc(type, sub[0] ? sub : nullptr, size);
    if (!b)
        return -1;
    memcpy(b, src->buf, (size_t)size);
    if (strcmp(type, "QBL32") == 0)
        qbl32_resize(b, (uint32_t)size);
    else if (strcmp(type, "QBL") == 0)
        qbl_resize(b, (uint32_t)size);
    vnxm::adopt(dest, b);
    dest->nodata = src->nodata;
    dest->datalen = src->datalen;
    dest->len_from_buf = src->len_from_buf;
    return 0;
}

void vnx_msg_stamp(vnx_msg *m)
{
    if (m)
        m->hdr.stamp = VNX_STAMP_REPLY;
}

int vnx_msg_finish(vnx_msg *m)
{
    if (!m)
        return vnx_fail(VNX_TPEINVAL);
    m->hdr.flags &= ~(uint32_t)VNX_MSG_CLASS_MASK;
    m->hdr.error = 0;
    m->hdr.urcode = 0;
    m->hdr.stamp = VNX_STAMP_REPLY;
    vnxcs::fill_identity(&m->hdr);
    return 0;
}

long vnx_msg_data_length(const vnx_msg *m)
{
    if (!m)
        return vnx_fail(VNX_TPEINVAL);
    if (!m->buf || m->nodata)
        return 0;
    vnx_bufhdr *h = vnx_buf_header(m->buf);
    if (!h)
        return vnx_fail(VNX_TPEINVAL);
    long size = (long)h->size;
    bool from_buf = m->len_from_buf || m->datalen <= 0;
    switch (h->code) {
    // Fielded buffers know their own used length, so datalen is ignored for them.
    case VNX_BT_QBL:
        return qbl_used(m->buf);
    case VNX_BT_QBL32:
        return qbl32_used(m->buf);
    case VNX_BT_STRING:
    case VNX_BT_XML:
        // Counts up to and including the terminator: "abc" in 8 bytes gives 4. Eight bytes without
        // a terminator give 8, since there is none to add.
        if (from_buf)
            return (long)strnlen(m->buf, (size_t)size) + (strnlen(m->buf, (size_t)size) < (size_t)size ? 1 : 0);
        return m->datalen < size ? m->datalen : size;
    case VNX_BT_VIEW:
    case VNX_BT_VIEW32:
    case VNX_BT_X_C_TYPE:
    case VNX_BT_X_COMMON:
    case VNX_BT_RECORD:
    case VNX_BT_TPINIT:
        return size;
    default:
        if (m->len_from_buf)
            return size;
        // A length beyond the buffer is cut to it: datalen 100 with size 64 gives 64. Unlike for
        // strings, a length of 0 means empty here, not "measure it".
        return m->datalen <= 0 ? 0 : m->datalen < size ? m->datalen : size;
    }
}

char *vnx_msg_ctxbuf(vnx_msg *m) { return m ? m->ctxbuf : nullptr; }

int vnx_msg_ctxbuf_set(vnx_msg *m, const char *qbl32)
{
    return m ? copy_qbl32(&m->ctxbuf, qbl32) : vnx_fail(VNX_TPEINVAL);
}

int vnx_msg_ctxbuf_resize(vnx_msg *m, long size)
{
    if (!m || size <= 0 || size > 0x7FFFFFFF)
        return vnx_fail(VNX_TPEINVAL);
    if (!m->ctxbuf) {
        char *c = static_cast<char *>(malloc((size_t)size));
        if (!c)
            return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
        if (qbl32_init(c, (uint32_t)size) < 0) {
            free(c);
            return vnx_fail(VNX_TPEINVAL);
        }
        m->ctxbuf = c;
        return 0;
    }
    int32_t used = qbl32_used(m->ctxbuf);
    // Shrinking below the used bytes would cut off fields, so it is refused.
    if (used < 0 || size < used)
        return vnx_fail(VNX_TPEINVAL);
    // The result goes to a separate pointer because a failed realloc leaves the old buffer
    // allocated, and m must still own it.
    char *c = static_cast<char *>(realloc(m->ctxbuf, (size_t)size));
    if (!c)
        return vnx_fail(VNX_TPEOS, VNX_TPED_OS);
    m->ctxbuf = c;
    qbl32_resize(c, (uint32_t)size);
    return 0;
}

char *vnx_msg_secbuf(vnx_msg *m) { return m ? m->secbuf : nullptr; }

int vnx_msg_secbuf_set(vnx_msg *m, const char *qbl32)
{
    return m ? copy_qbl32(&m->secbuf, qbl32) : vnx_fail(VNX_TPEINVAL);
}

vnx_msg_origin vnx_msg_origin_get(const vnx_msg *m)
{
    vnx_msg_origin o{VNX_CLIENT_ORIGIN, 0};
    if (m) {
        o.grp = m->hdr.origin_grp;
        o.srv = m->hdr.origin_srv;
    }
    return o;
}

int vnx_clientid_to_text(const vnx_clientid *id, long flags, char *out)
{
    if (!id || !out)
        return vnx_fail(VNX_TPEINVAL);
    (void)flags;
    // The caller's area must hold 64 bytes. Words 3, 1200, 7, 0 give CLIENT:3:1200:7:0; the
    // longest result has 53 characters, so it is not cut.
    snprintf(out, 64, "CLIENT:%d:%d:%u:%d", id->w[0], id->w[1], (unsigned)id->w[2], id->w[3]);
    return 0;
}

int32_t vnx_reply_type(void) { return vnxcs::own_pid() + VNX_MT_REPLYBASE; }

} // extern "C"
