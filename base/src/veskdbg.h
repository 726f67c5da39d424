/*
 * veskdbg.h - the records behind the VESKDBG developer trace.
 *
 * _vesk_setdebug and _vesk_debug (kestin.h) keep their settings in the
 * slot-44 record of the calling thread's platform context; programs that
 * only need the slot to exist install DROSKP_new_ctx / DROSKP_del_ctx.
 * The layouts are here for this library and its tests; callers outside
 * treat the records as opaque.
 */
#ifndef KESTIN_VESKDBG_H
#define KESTIN_VESKDBG_H

#include "kestin.h"
#include "vnx_ordal.h"

/* The line limit of one trace line, without its terminator. */
enum { WS_DEBUG_LINE_MAX = 511 };

struct DROSKP_ctx {
    void *owner;             /* the context record that owns the slot */
    vnx_mutex_t mutex;       /* created with the record, for the record's users */
    int32_t high_level;      /* highest debug level */
    int32_t low_level;       /* lowest debug level */
    vnx_regex_t *filter;     /* lines must match it when set */
};

struct DROSKT_ctx {
    void *owner;
};

struct DROSKC_ctx {
    void *owner;
};

#endif /* KESTIN_VESKDBG_H */
