/*
 * view_cursor.h - the cursor over C-structure buffers described by view
 * definitions, written once for the 16-bit views (view.cpp: X_C_TYPE,
 * X_COMMON, VIEW) and the 32-bit views (view32.cpp: VIEW32); L is a
 * traits structure naming the definition calls of the library.
 *
 * Counters and lengths are data in the structure and so may be damaged:
 * a counter is taken within 0 .. the member's array size, a stored length
 * above the element size is refused, so no access leaves the member.
 * Next steps over members whose counter holds 0.
 */
#ifndef DROSK_VIEW_CURSOR_H
#define DROSK_VIEW_CURSOR_H

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dmcontext_ops.h"
#include "vnx_ordal.h"

/* Reads and edits a C structure in place, taking the offsets, sizes and counter positions from its
   view definition. A successful open leaves the view index and definition in the context, and the
   lookups by name and the walk rely on both. Named calls turn a name into a member index first,
   then share the same counter and bounds logic. The walk keeps its position in the context between
   calls, in the member, occurrence and last offset fields. Methods that can fail return null for
   success or an error text. */
template <class L>
struct view_cursor {
    static const char *lib_error() { return L::strerror(*L::error_addr()); }

    static const qbl_viewmbr_t *member(const dmContext *c, int i) { return &c->viewdef->members[i]; }

    /* A 16-bit or 32-bit counter or length entry I at OFFSET. */
    static int64_t word(const dmContext *c, int32_t offset, int32_t i)
    {
        /* The index is widened before the multiplication so that the product is computed in 64
           bits. The bytes are then copied out with memcpy, since the offset need not be aligned
           for an integer. */
        const char *p = c->buffer + offset + static_cast<int64_t>(i) * c->viewdef->counter_width;
        /* The 16-bit value is read as signed: stored bytes FF FF give -1, which occurrences turns
           into 0. */
        if (c->viewdef->counter_width == 2) {
            int16_t v;
            memcpy(&v, p, sizeof v);
            return v;
        }
        int32_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }

    static void set_word(dmContext *c, int32_t offset, int32_t i, int32_t value)
    {
        char *p = c->buffer + offset + static_cast<int64_t>(i) * c->viewdef->counter_width;
        if (c->viewdef->counter_width == 2) {
            int16_t v = static_cast<int16_t>(value);
            memcpy(p, &v, sizeof v);
        } else {
            memcpy(p, &value, sizeof value);
        }
    }

    /* Without a counter the full array size counts as present. With one and an array size of 5, a
       stored 3 gives 3, 9 gives 5 and -1 gives 0. */
    static int32_t occurrences(const dmContext *c, const qbl_viewmbr_t *m)
    {
        if (!m->has_count)
            return m->count;
        int64_t n = word(c, m->count_offset, 0);
        return n < 0 ? 0 : n > m->count ? m->count : static_cast<int32_t>(n);
    }

    static const char *find_member(dmContext *c, const char *name, int *index, DataMappingContext *dm)
    {
        *index = name ? L::view_member(c->view, name) : -1;
        return *index < 0 ? dm_error(dm, 1047, name ? name : "") : nullptr;
    }

    /* The name a member is known by: its own, else its embedded view's. */
    static const char *member_name(const qbl_viewmbr_t *m) { return m->name[0] ? m->name : m->vname; }

    /* An unknown view leaves viewdef null, the state get_type tests for before it looks up a
       member. */
    static const char *find_view(dmContext *c, DataMappingContext *dm)
    {
        c->view = L::view_find(c->subtype);
        c->viewdef = c->view >= 0 ? L::view_def(c->view) : nullptr;
        return c->viewdef ? nullptr : dm_error(dm, 1046, c->subtype, lib_error());
    }

    /* Either adopts the buffer already in the context, leaving owned at 0, or allocates one and
       sets owned to 1 only once every step has succeeded. */
    static const char *open(dmContext *c, DataMappingContext *dm)
    {
        c->owned = 0;
        if (c->buffer) {
            L::view_load();
            if (const char *err = find_view(c, dm))
                return err;
            /* A negative result means tptypes has no size for this buffer, so the size recorded in
               the context is compared instead. */
            int64_t have = tptypes(c->buffer, nullptr, nullptr);
            if (have < 0)
                have = c->size;
            if (have > 0 && have < c->viewdef->size)
                return dm_error(dm, 1044, c->subtype, "the buffer is smaller than the view");
            return nullptr;
        }
        L::view_load();
        int32_t size = L::view_size(c->subtype);
        if (size < 0)
            return dm_error(dm, 1044, c->subtype, lib_error());
        c->buffer = tpalloc(L::type_name(c->kind), c->subtype, size);
        if (!c->buffer)
            return dm_memory_error(dm, L::source, __LINE__);
        /* Any byte that view_init does not set then reads as 0. */
        memset(c->buffer, 0, static_cast<size_t>(size));
        c->size = size;
        const char *err = nullptr;
        if (L::view_init(c->buffer, c->subtype) < 0)
            err = dm_error(dm, 1045, c->subtype, lib_error());
        else
            err = find_view(c, dm);
        /* The pointer is cleared along with the free, so the context never keeps a dangling
           buffer. */
        if (err) {
            tpfree(c->buffer);
            c->buffer = nullptr;
            return err;
        }
        c->owned = 1;
        return nullptr;
    }

    /* The value returned points into the structure itself, so a later add to the same occurrence
       changes what it shows. */
    static const char *get_member(dmContext *c, int i, int32_t occ, char **value, int32_t *length,
                                  DataMappingContext *dm)
    {
        const qbl_viewmbr_t *m = member(c, i);
        int32_t n = occurrences(c, m);
        if (occ < 0 || occ >= n)
            return dm_error(dm, 1055, member_name(m), n);
        int32_t len = m->size;
        /* Lengths are stored one per occurrence, hence the index occ. A member without them
           reports its whole element size, padding included. */
        if (m->has_length) {
            int64_t stored = word(c, m->length_offset, occ);
            if (stored < 0 || stored > m->size)
                return dm_error(dm, 1035, member_name(m), m->size);
            len = static_cast<int32_t>(stored);
        }
        *value = c->buffer + m->offset + static_cast<int64_t>(occ) * m->size;
        *length = len;
        return nullptr;
    }

    static const char *get(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                           DataMappingContext *dm)
    {
        int i = 0;
        if (const char *err = find_member(c, name, &i, dm))
            return err;
        return get_member(c, i, occ, value, length, dm);
    }

    /* The member with the smallest offset above ABOVE (the first in the
     * table on a tie), or -1. */
    static int member_after(const dmContext *c, int32_t above)
    {
        /* Walks in offset order whatever the table order: offsets 8, 0, 4 are visited as entries
           1, 2, 0, and then -1 ends the walk. */
        int best = -1;
        for (int i = 0; i < c->viewdef->nmembers; i++) {
            int32_t off = member(c, i)->offset;
            if (off > above && (best < 0 || off < member(c, best)->offset))
                best = i;
        }
        return best;
    }

    /* The end is also reported as null, with more set to 0 and name left untouched. As member is
       then -1, another call starts again from the first member. */
    static const char *next(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm)
    {
        if (c->member < 0) {
            c->member = member_after(c, -1);
            c->occ = 0;
            c->more = 1;
        }
        /* A loop, not a single step, because several members in a row may have no occurrences.
           With two present, occ 2 moves on to the next offset and restarts at 0. */
        while (c->member >= 0 && c->occ >= occurrences(c, member(c, c->member))) {
            c->last_offset = member(c, c->member)->offset;
            c->member = member_after(c, c->last_offset);
            c->occ = 0;
        }
        if (c->member < 0) {
            c->more = 0;
            c->last_offset = -1;
            return nullptr;
        }
        char *v = nullptr;
        int32_t len = 0;
        if (const char *err = get_member(c, c->member, c->occ, &v, &len, dm))
            return err;
        char *n = dmc_strdup(member_name(member(c, c->member)));
        if (!n)
            return dm_memory_error(dm, L::source, __LINE__);
        *name = n;
        /* A caller wanting only names passes a null value; length is then not written either. */
        if (value) {
            *value = v;
            *length = len;
        }
        /* Advanced only after success, so a call that failed leaves the position on the same
           occurrence. */
        c->occ++;
        return nullptr;
    }

    static const char *occur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm)
    {
        int i = 0;
        if (const char *err = find_member(c, name, &i, dm))
            return err;
        *count = occurrences(c, member(c, i));
        return nullptr;
    }

    static const char *get_type(dmContext *c, const char *name, int *type, DataMappingContext *dm)
    {
        int i = c->viewdef && name ? L::view_member(c->view, name) : -1;
        if (i < 0)
            return dm_error_literal(dm, L::no_type_text);
        *type = member(c, i)->type;
        return nullptr;
    }

    static int count(dmContext *) { return -1; }

    /* The environment is read once per instantiation, under call_once, so later changes to the
       variable have no effect. An unset variable means off. */
    static int no_null_switch()
    {
        static int on = -1;
        static std::once_flag once;
        std::call_once(once, [] {
            const char *v = vnx_getenv("TM_VIEW_STRING_NO_NULL");
            on = v && vnx_yes_no(v) == 1;
        });
        return on;
    }

    /* All checks come before the first write, so a refused value leaves the structure unchanged. */
    static const char *add(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                           DataMappingContext *dm)
    {
        int i = 0;
        if (const char *err = find_member(c, name, &i, dm))
            return err;
        const qbl_viewmbr_t *m = member(c, i);
        if (occ < 0 || occ > m->count - 1)
            return dm_error(dm, 1055, member_name(m), m->count);
        if (length < 0)
            return dm_error(dm, 1029, member_name(m), m->size);
        if (length > m->size) {
            /* Covers text whose terminator alone does not fit: for size 8, length 9 with eight
               characters and a zero byte. With the switch on, eight bytes are stored unterminated. */
            bool exact_text = length == m->size + 1 && value &&
                              strnlen(static_cast<const char *>(value), static_cast<size_t>(length)) ==
                                  static_cast<size_t>(m->size);
            if (!exact_text || !no_null_switch())
                return dm_error(dm, 1029, member_name(m), m->size);
            length = m->size;
        }
        /* The counter is only raised: with 2 stored, writing occurrence 4 makes it 5, exposing 2
           and 3 with whatever they hold, while writing occurrence 0 leaves it at 2. */
        if (m->has_count && word(c, m->count_offset, 0) < occ + 1)
            set_word(c, m->count_offset, 0, occ + 1);
        if (m->has_length)
            set_word(c, m->length_offset, occ, length);
        char *elem = c->buffer + m->offset + static_cast<int64_t>(occ) * m->size;
        if (length > 0)
            memcpy(elem, value, static_cast<size_t>(length));
        /* Clears what an earlier, longer value left behind: size 10 with length 4 zeroes six
           bytes. Length 0 blanks the whole element without reading value. */
        memset(elem + length, 0, static_cast<size_t>(m->size - length));
        return nullptr;
    }

    /* Releases nothing; the buffer and the owned flag stay as they are in the context. */
    static const char *close(dmContext *, DataMappingContext *) { return nullptr; }
};

#endif /* DROSK_VIEW_CURSOR_H */
