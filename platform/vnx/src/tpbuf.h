/*
 * tpbuf.h - the hidden header of typed buffers and the registry of live
 * buffers, for the modules of the run time that carry buffers in messages.
 * The public calls are in vnx_rt.h.
 *
 * Every typed buffer is one heap block: this header, padded to 64 bytes,
 * then the data area that callers see.  The registry maps each live data
 * area to its header; a header is reached only through the registry, never
 * by stepping back from a caller's pointer.  The registry's mutex protects
 * the map; a header's fields belong to the buffer's owner.
 */
#ifndef VNX_TPBUF_H
#define VNX_TPBUF_H

#include <cstdint>

#include "vnx_rt.h"

struct vnx_bufhdr {
    uint32_t magic;
    int32_t code;                        // VNX_BT_...
    char type[VNX_TYPE_MAX + 1];
    char subtype[VNX_SUBTYPE_MAX + 1];
    int64_t size;                        // bytes of the data area
    char mbenc[VNX_MBENC_MAX + 1];       // MBSTRING: the encoding tag
    void *call_info;                     // a compact QBL32 copy (malloc), or NULL
    void *msg;                           // the message whose data area this is, or NULL
    // Set by the message layer when the buffer lives in a message: tpfree
    // then hands the buffer back through it instead of freeing the block.
    void (*release)(vnx_bufhdr *hdr);
    // Set by the message layer too: tprealloc calls it with the moved
    // header, so that the message follows its buffer to the new address.
    void (*moved)(vnx_bufhdr *hdr);
};

// The header of the live typed buffer whose data area starts at DATA, or
// NULL.
vnx_bufhdr *vnx_buf_header(const void *data);
// The data area of a header.
char *vnx_buf_data(vnx_bufhdr *hdr);
// The header of DATA, a buffer known to be live without asking the
// registry: one the caller has just made with tpalloc, or one that a
// message owns.
vnx_bufhdr *vnx_owned_buf_header(char *data);
// Frees a buffer's memory and call information without looking at
// release (the message layer's own release ends here).
void vnx_buf_destroy(vnx_bufhdr *hdr);

#endif
