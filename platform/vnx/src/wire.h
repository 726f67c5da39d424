/*
 * wire.h - frames of the service bus and the connections that carry them.
 *
 * A frame is a 16-byte head {magic, kind, payload length, flags} and the
 * payload: the message header (vnx_msghdr, as the same build lays it out)
 * and tagged parts {tag, length, bytes}: the typed buffer (type, subtype,
 * encoding tag, data), its call information, the identity part, the
 * transaction part, the security and context buffers and the envelope.
 * Both ends run the same build on the same machine, so the header travels
 * as its bytes; every length and every fielded buffer is checked before it
 * is trusted.
 *
 * A Conn is one non-blocking stream socket with an input and an output
 * buffer; it belongs to one owner (the client bus or the server frame),
 * whose lock guards it.
 */
#ifndef VNX_WIRE_H
#define VNX_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vnx_bus.h"

namespace vnxw {

constexpr uint32_t FRAME_MAGIC = 0x31465856u;  // "VXF1"
enum Kind : uint32_t { K_REQUEST = 1, K_REPLY = 2, K_ADMIN = 3 };
enum : uint32_t { F_COUNTED = 1 };  // the frame counts in the server's queue
struct FrameHead {
    uint32_t magic;
    uint32_t kind;
    uint32_t len;
    uint32_t flags;
};
// The largest payload: the largest typed buffer and room for the parts.
constexpr uint64_t MAX_PAYLOAD = (uint64_t)VNX_BUF_MAX + (1u << 20);

// Appends MSG as a frame of KIND to OUT.  0, or -1 with the error word
// (VNX_TPEINVAL for a buffer that is no typed buffer, VNX_TPELIMIT for a
// message too large).
int encode(uint32_t kind, uint32_t flags, const vnx_msg *msg, std::string &out);

// Decodes a payload into MSG: header and parts; a new typed buffer (the
// message's previous one is released as vnx_rq_recv describes).  0; -1 for
// a malformed payload (nothing usable); -3 when the header is sound but the
// buffer could not be made (the error word says why; ITYPE_ERR is the
// error for a type the receiver does not know).
int decode(const char *payload, size_t n, vnx_msg *msg, int itype_err);

struct Conn {
    int fd = -1;
    std::string in;
    size_t in_off = 0;
    std::string out;
    size_t out_off = 0;
    // End offsets (in `out`) of counted frames not yet fully written, and
    // the queue word they are counted into once written.
    std::vector<size_t> counted_ends;
    int32_t *queued = nullptr;
    bool dead = false;

    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn();
    void close_fd();
    // Reads what is there.  0, or -1 when the peer is gone or the socket failed.
    int read_some();
    // The next whole frame: 1 (HEAD and PAYLOAD set; the frame is consumed),
    // 0 none yet, -1 a malformed frame (the connection must be dropped).
    int next_frame(FrameHead &head, const char *&payload);
    // Writes what it can.  0, or -1 on failure.
    int flush();
    bool want_write() const { return out_off < out.size(); }
    // Counted frames queued here that the server has not been told about.
    int32_t unflushed_counted() const { return (int32_t)counted_ends.size(); }
    // Encodes MSG as a frame of KIND straight onto the output (see encode:
    // 0, or -1 with the error word and the output as it was); COUNTED adds
    // it to `queued` once it is written.
    int queue_message(uint32_t kind, uint32_t flags, const vnx_msg *msg, bool counted);
};

// A non-blocking client socket connected to PATH; -2 when the server's
// backlog is full (try again), -1 otherwise (errno set).
int unix_connect(const char *path);
// A non-blocking listening socket bound to PATH (a stale socket file of a
// dead owner is replaced), or -1 (errno set).
int unix_listen(const char *path);
// True when the peer of FD runs under this process's user.
bool peer_is_same_user(int fd);

} // namespace vnxw

#endif
