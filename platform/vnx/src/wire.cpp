/*
 * wire.cpp - frame encoding and decoding, and the non-blocking Unix-domain
 * connections of the service bus (wire.h).  Stateless apart from each
 * Conn, which its owner guards.
 */
#include "wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "msgint.h"
#include "tpbuf.h"
#include "tperr.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"

namespace vnxw {
namespace {

// These values travel in the frames, so changing one changes the format; decode skips tags it does
// not know.
enum Tag : uint32_t { T_BUF = 1, T_CALLINFO = 2, T_IDPART = 3, T_TRAN = 4, T_SECBUF = 5, T_CTXBUF = 6, T_PKCS7 = 7 };

// The fixed prefix of a T_BUF part, ahead of the data. It is copied as raw bytes, so encode zeroes
// the whole struct first.
struct BufPart {
    char type[VNX_TYPE_MAX + 1];
    char subtype[VNX_SUBTYPE_MAX + 1];
    char mbenc[VNX_MBENC_MAX + 1];
    uint8_t pad[2];
};

void put32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

// Parts follow one another without padding, so a tag or length may sit at an odd address; Reader
// therefore copies values out with memcpy.
void put_part(std::string &out, uint32_t tag, const void *p, size_t n)
{
    put32(out, tag);
    put32(out, (uint32_t)n);
    out.append(static_cast<const char *>(p), n);
}

// Appends a fielded buffer of either kind, recording its capacity as what
// it uses, so that the receiver can check it against the bytes it got.
bool put_fielded(std::string &out, uint32_t tag, const char *buf, bool is32)
{
    int32_t used = is32 ? qbl32_used(buf) : qbl_used(buf);
    if (used < 0)
        return false;
    put32(out, tag);
    put32(out, (uint32_t)used);
    // Kept as an offset, not a pointer, because the append may move the string's memory.
    size_t at = out.size();
    out.append(buf, (size_t)used);
    // the copy in OUT may sit at any address: the libraries read with memcpy
    return (is32 ? qbl32_resize(&out[at], (uint32_t)used) : qbl_resize(&out[at], (uint32_t)used)) == 0;
}

bool is_fielded(int code) { return code == VNX_BT_QBL || code == VNX_BT_QBL32; }

// Received arrays may lack a NUL. Overwriting the last byte bounds later string calls, at the cost
// of one character in an array that was full.
void terminate(char *s, size_t n) { s[n - 1] = '\0'; }

struct Reader {
    const char *p;
    size_t n;
    // On failure neither the position nor the remaining count changes.
    bool get32(uint32_t &v)
    {
        if (n < 4)
            return false;
        memcpy(&v, p, 4);
        p += 4;
        n -= 4;
        return true;
    }
};

// Makes the typed buffer of a T_BUF part.  0, or -1 with the error word.
int make_buffer(const char *p, size_t n, char **out, vnx_bufhdr **out_hdr, int itype_err)
{
    if (n < sizeof(BufPart))
        return vnx_fail(VNX_TPEPROTO);
    BufPart bp;
    memcpy(&bp, p, sizeof bp);
    terminate(bp.type, sizeof bp.type);
    terminate(bp.subtype, sizeof bp.subtype);
    terminate(bp.mbenc, sizeof bp.mbenc);
    const char *data = p + sizeof bp;
    size_t len = n - sizeof bp;
    // Fielded data is checked before anything is allocated or copied. A failure gives
    // VNX_TPEPROTO, which decode treats as a malformed payload.
    bool q32 = strcmp(bp.type, "QBL32") == 0, q16 = strcmp(bp.type, "QBL") == 0;
    if ((q32 && qbl32_check(data, (uint32_t)len) < 0) || (q16 && qbl_check(data, (uint32_t)len) < 0))
        return vnx_fail(VNX_TPEPROTO);
    bool text = strcmp(bp.type, "STRING") == 0;
    char *buf = tpalloc(bp.type, bp.subtype[0] ? bp.subtype : nullptr, (int64_t)len + (text ? 1 : 0));
    if (!buf) {
        int e = vnx_tperrno;
        // tpalloc's VNX_TPEINVAL is replaced by the error the caller chose for an unknown type;
        // other errors keep their number and detail.
        return vnx_fail(e == VNX_TPEINVAL ? itype_err : e, *vnx_tperrdetail_addr());
    }
    vnx_bufhdr *hdr = vnx_owned_buf_header(buf);
    int64_t size = hdr->size;
    // The allocated size may differ from the length received, so the smaller of the two bounds the
    // copy.
    memcpy(buf, data, len < (size_t)size ? len : (size_t)size);
    // The sender recorded the used bytes as the capacity. With 200 bytes received into a 1024-byte
    // buffer, this raises the capacity from 200 to 1024 so that the receiver can add fields.
    if (q32)
        qbl32_resize(buf, (uint32_t)size);
    else if (q16)
        qbl_resize(buf, (uint32_t)size);
    if (bp.mbenc[0])
        vnx_set_mbenc(buf, bp.mbenc);
    *out = buf;
    *out_hdr = hdr;
    return 0;
}

// A malloc copy of a checked QBL32 part, or NULL.
char *qbl32_part(const char *p, size_t n)
{
    if (qbl32_check(p, (uint32_t)n) < 0)
        return nullptr;
    char *c = static_cast<char *>(malloc(n));
    if (c)
        memcpy(c, p, n);
    return c;
}

} // namespace

int encode(uint32_t kind, uint32_t flags, const vnx_msg *msg, std::string &out)
{
    // OUT may already hold frames waiting to be sent. Each failure below cuts it back to this
    // length, so that no half-built frame reaches the stream.
    size_t start = out.size();
    // The length is written as 0 and patched at the end, once the parts are known.
    FrameHead fh{FRAME_MAGIC, kind, 0, flags};
    out.append(reinterpret_cast<const char *>(&fh), sizeof fh);
    out.append(reinterpret_cast<const char *>(&msg->hdr), sizeof msg->hdr);
    if (msg->buf && !msg->nodata) {
        vnx_bufhdr *bh = vnx_buf_header(msg->buf);
        if (!bh) {
            out.resize(start);
            return vnx_fail(VNX_TPEINVAL);
        }
        // Checked before the copy, so an oversized buffer does not first swell OUT.
        long n = vnx_msg_data_length(msg);
        if (n < 0 || (uint64_t)n > MAX_PAYLOAD) {
            out.resize(start);
            return vnx_fail(VNX_TPELIMIT);
        }
        BufPart bp{};
        memcpy(bp.type, bh->type, sizeof bp.type);
        memcpy(bp.subtype, bh->subtype, sizeof bp.subtype);
        memcpy(bp.mbenc, bh->mbenc, sizeof bp.mbenc);
        if (is_fielded(bh->code)) {
            bool is32 = bh->code == VNX_BT_QBL32;
            // Only the used part of a fielded buffer is sent. The copy's capacity is lowered to
            // match: a buffer using 300 of 4096 bytes arrives as 300 bytes that say 300, and the
            // caller's own buffer is left unchanged.
            int32_t used = is32 ? qbl32_used(msg->buf) : qbl_used(msg->buf);
            if (used < 0) {
                out.resize(start);
                return vnx_fail(VNX_TPEINVAL);
            }
            put32(out, T_BUF);
            put32(out, (uint32_t)(sizeof bp + (size_t)used));
            out.append(reinterpret_cast<const char *>(&bp), sizeof bp);
            size_t at = out.size();
            out.append(msg->buf, (size_t)used);
            if (is32)
                qbl32_resize(&out[at], (uint32_t)used);
            else
                qbl_resize(&out[at], (uint32_t)used);
        } else {
            put32(out, T_BUF);
            put32(out, (uint32_t)(sizeof bp + (size_t)n));
            out.append(reinterpret_cast<const char *>(&bp), sizeof bp);
            out.append(msg->buf, (size_t)n);
        }
        if (bh->call_info && !put_fielded(out, T_CALLINFO, static_cast<const char *>(bh->call_info), true)) {
            out.resize(start);
            return vnx_fail(VNX_TPEINVAL);
        }
    }
    if (msg->has_idpart)
        put_part(out, T_IDPART, msg->idpart, sizeof msg->idpart);
    // 40 bytes of transaction part and 4 of flags make 44, the exact length decode accepts for
    // T_TRAN.
    if (msg->has_tran) {
        char t[44];
        memcpy(t, msg->tranpart, 40);
        memcpy(t + 40, &msg->tran_flags, 4);
        put_part(out, T_TRAN, t, sizeof t);
    }
    if ((msg->secbuf && !put_fielded(out, T_SECBUF, msg->secbuf, true)) ||
        (msg->ctxbuf && !put_fielded(out, T_CTXBUF, msg->ctxbuf, true))) {
        out.resize(start);
        return vnx_fail(VNX_TPEINVAL);
    }
    if (msg->pkcs7)
        put_part(out, T_PKCS7, msg->pkcs7, sizeof(vnx_pkcs7));
    // The head is not counted. With start 100, a 16-byte head and OUT now 316 bytes long, the
    // length is 200. This second limit check is needed because the other parts add to a buffer
    // that passed on its own.
    uint64_t len = out.size() - start - sizeof fh;
    if (len > MAX_PAYLOAD) {
        out.resize(start);
        return vnx_fail(VNX_TPELIMIT);
    }
    uint32_t l32 = (uint32_t)len;
    // Written by offset with memcpy, since the frame may start at an unaligned place and OUT may
    // have moved since the head was appended.
    memcpy(&out[start + offsetof(FrameHead, len)], &l32, 4);
    return 0;
}

int decode(const char *payload, size_t n, vnx_msg *msg, int itype_err)
{
    if (n < sizeof(vnx_msghdr))
        return -1;
    memcpy(&msg->hdr, payload, sizeof msg->hdr);
    terminate(msg->hdr.svcname, sizeof msg->hdr.svcname);
    terminate(msg->hdr.usrname, sizeof msg->hdr.usrname);
    terminate(msg->hdr.cltname, sizeof msg->hdr.cltname);
    // Everything left from the message's earlier use is released or reset before parsing, so a
    // part absent from the payload is also absent from the message. A failed decode therefore does
    // not bring the old contents back.
    msg->has_idpart = 0;
    msg->has_tran = 0;
    free(msg->secbuf);
    msg->secbuf = nullptr;
    free(msg->ctxbuf);
    msg->ctxbuf = nullptr;
    if (msg->pkcs7)
        _e_sec_pkcs7_close(msg->pkcs7);
    msg->pkcs7 = nullptr;
    vnxm::drop_buffer(msg);
    msg->nodata = 1;
    msg->datalen = 0;
    msg->len_from_buf = 0;

    Reader r{payload + sizeof(vnx_msghdr), n - sizeof(vnx_msghdr)};
    // The new buffer stays outside the message until the whole payload has been read, so a
    // malformed later part can be answered with a plain tpfree.
    char *newbuf = nullptr;
    vnx_bufhdr *newhdr = nullptr;
    const char *ci = nullptr;
    size_t cilen = 0;
    int buf_err = 0, buf_detail = 0;
    long buflen = 0;
    while (r.n > 0) {
        uint32_t tag, len;
        // The length is compared with what is left before the position moves: 10 bytes left and a
        // length of 12 end the decode with -1.
        if (!r.get32(tag) || !r.get32(len) || len > r.n) {
            if (newbuf)
                tpfree(newbuf);
            return -1;
        }
        const char *p = r.p;
        r.p += len;
        r.n -= len;
        switch (tag) {
        case T_BUF:
            // The first buffer part decides, even if it failed; later ones are skipped.
            if (newbuf || buf_err) {
                break;
            }
            if (make_buffer(p, len, &newbuf, &newhdr, itype_err) < 0) {
                // Remembered instead of returned, so that the parts behind the buffer, such as the
                // transaction, are still read. Only a protocol error ends the decode at once, and
                // make_buffer has then left nothing to free.
                buf_err = vnx_tperrno;
                buf_detail = *vnx_tperrdetail_addr();
                if (buf_err == VNX_TPEPROTO) {
                    return -1;
                }
            } else {
                // The bytes that were sent, without the prefix; the allocated buffer may be
                // larger.
                buflen = (long)(len - sizeof(BufPart));
            }
            break;
        case T_CALLINFO:
            // Points into the payload and is applied after the loop, because the buffer it belongs
            // to may not exist yet.
            ci = p;
            cilen = len;
            break;
        case T_IDPART:
            // A part of another length is ignored and has_idpart stays 0.
            if (len == sizeof msg->idpart) {
                memcpy(msg->idpart, p, len);
                msg->has_idpart = 1;
            }
            break;
        case T_TRAN:
            if (len == 44) {
                memcpy(msg->tranpart, p, 40);
                memcpy(&msg->tran_flags, p + 40, 4);
                msg->has_tran = 1;
            }
            break;
        case T_SECBUF:
            // A repeated part is ignored; replacing the pointer would leak the first copy.
            if (!msg->secbuf)
                msg->secbuf = qbl32_part(p, len);
            break;
        case T_CTXBUF:
            if (!msg->ctxbuf)
                msg->ctxbuf = qbl32_part(p, len);
            break;
        case T_PKCS7:
            if (len == sizeof(vnx_pkcs7) && !msg->pkcs7) {
                msg->pkcs7 = malloc(sizeof(vnx_pkcs7));
                if (msg->pkcs7)
                    memcpy(msg->pkcs7, p, len);
            }
            break;
        default:
            break;  // parts of a later version are skipped
        }
    }
    if (buf_err) {
        // Sets the error word again, since calls made for later parts may have changed it.
        vnx_fail(buf_err, buf_detail);
        return -3;
    }
    if (newbuf) {
        // Call information that fails its check is left out and the buffer is still delivered.
        if (ci && qbl32_check(ci, (uint32_t)cilen) == 0)
            vnx_set_call_info(newbuf, ci);
        vnxm::adopt_with_header(msg, newbuf, newhdr);
        msg->nodata = 0;
        msg->datalen = buflen;
    }
    return 0;
}

Conn::~Conn() { close_fd(); }

void Conn::close_fd()
{
    if (fd >= 0)
        ::close(fd);
    // Marks the socket as closed, so the destructor does not close a descriptor number that may
    // have been given out again.
    fd = -1;
}

int Conn::read_some()
{
    if (fd < 0)
        return -1;
    // Consumed input is dropped here and not in next_frame, so a payload pointer stays valid until
    // the next read_some. Leftovers are moved only after more than 1 MiB has been consumed, which
    // avoids shifting the string for each small frame.
    if (in_off > 0 && in_off == in.size()) {
        in.clear();
        in_off = 0;
    } else if (in_off > (1u << 20)) {
        in.erase(0, in_off);
        in_off = 0;
    }
    char chunk[65536];
    // At most 64 reads of 64 KiB, or 4 MiB, per call, so one busy peer cannot hold the caller.
    // More input may still be waiting when 0 is returned.
    for (int rounds = 0; rounds < 64; rounds++) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            in.append(chunk, (size_t)n);
            // A short read means the socket was most likely drained, which saves a further call
            // that would end in EAGAIN.
            if ((size_t)n < sizeof chunk)
                return 0;
            continue;
        }
        // The peer closed its end. Bytes received earlier in this call are still in the input
        // buffer.
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return 0;
}

int Conn::next_frame(FrameHead &head, const char *&payload)
{
    size_t avail = in.size() - in_off;
    if (avail < sizeof(FrameHead))
        return 0;
    memcpy(&head, in.data() + in_off, sizeof head);
    // Tested before waiting for the payload, so a senseless length is rejected instead of making
    // the connection collect input for it.
    if (head.magic != FRAME_MAGIC || head.len > MAX_PAYLOAD)
        return -1;
    // Nothing is consumed until the frame is whole. For a length of 100, 90 available bytes give
    // 0; with 116 the payload starts 16 bytes in and in_off advances by 116.
    if (avail < sizeof head + head.len)
        return 0;
    payload = in.data() + in_off + sizeof head;
    in_off += sizeof head + head.len;
    return 1;
}

int Conn::flush()
{
    while (fd >= 0 && out_off < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that could end the process.
        ssize_t n = ::send(fd, out.data() + out_off, out.size() - out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return -1;
        }
        out_off += (size_t)n;
    }
    // frames written whole now count in the server's queue
    size_t done = 0;
    // The ends are in rising order because queue_message appends them as the output grows. With
    // ends 100, 250 and 400 and out_off 300, two frames are counted and 400 remains.
    while (done < counted_ends.size() && counted_ends[done] <= out_off)
        done++;
    if (done && queued)
        __atomic_fetch_add(queued, (int32_t)done, __ATOMIC_RELAXED);
    counted_ends.erase(counted_ends.begin(), counted_ends.begin() + (long)done);
    if (out_off == out.size()) {
        out.clear();
        out_off = 0;
        counted_ends.clear();
    } else if (out_off > (1u << 20)) {
        out.erase(0, out_off);
        // The ends are offsets into the string just shortened, so they move with it. Those left
        // are greater than out_off, so the subtraction cannot wrap.
        for (size_t &e : counted_ends)
            e -= out_off;
        out_off = 0;
    }
    return fd >= 0 ? 0 : -1;
}

int Conn::queue_message(uint32_t kind, uint32_t flags, const vnx_msg *msg, bool counted)
{
    if (encode(kind, flags, msg, out) < 0)
        return -1;
    // The end is taken after encoding, when the output's size is the frame's last byte plus one.
    // Nothing is sent here; flush writes the frame and then counts it.
    if (counted)
        counted_ends.push_back(out.size());
    return 0;
}

int unix_connect(const char *path)
{
    struct sockaddr_un a{};
    // An equal length is refused too, because the path needs room for its NUL.
    if (strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    // non-blocking from the start: a server whose backlog is full answers
    // EAGAIN at once instead of keeping the caller waiting
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        // Saved because close may change errno. EAGAIN gets its own result so that the caller can
        // tell a full backlog from a failure.
        int e = errno;
        ::close(fd);
        errno = e;
        return e == EAGAIN ? -2 : -1;
    }
    return fd;
}

int unix_listen(const char *path)
{
    struct sockaddr_un a{};
    if (strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // the caller made sure that no live server owns the path
    unlink(path);
    // The socket file is created with access for its owner alone. The mask applies to the whole
    // process, so it is put back straight after bind.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    // When these 512 places are taken, unix_connect gets EAGAIN and returns -2.
    if (rc < 0 || listen(fd, 512) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool peer_is_same_user(int fd)
{
    // The kernel supplies the peer's credentials, so they do not depend on anything the peer
    // sends. If they cannot be read, the answer is false.
    struct ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0)
        return false;
    return cr.uid == geteuid();
}

} // namespace vnxw
