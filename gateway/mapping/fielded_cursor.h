/*
 * fielded_cursor.h - the cursor over fielded buffers, written once for
 * the 16-bit (qbl.cpp) and the 32-bit library (qbl32.cpp); L is a traits
 * structure naming the library's calls, id type and length type.
 */
#ifndef DROSK_FIELDED_CURSOR_H
#define DROSK_FIELDED_CURSOR_H

#include <cstdlib>

#include "dmcontext_ops.h"

/* Walks and fills a fielded buffer through static methods that hold no state: buffer, size,
   ownership flag and position live in the dmContext, and the library is reached through L alone.
   The open step allocates a buffer where none exists and marks it owned; add then appends fields,
   and close indexes an owned buffer, so close has to follow the last add. Repeated next calls step
   through the fields until more is cleared. The fallible steps return null on success and an error
   text otherwise, and table offers them to callers as function pointers. */
template <class L>
struct fielded_cursor {
    using fid = typename L::fid;
    using len_t = typename L::len_t;

    static const char *lib_error() { return L::strerror(*L::error_addr()); }

    /* The preset id, else the id of NAME. */
    static const char *field_id(dmContext *c, const char *name, fid *id, DataMappingContext *dm)
    {
        *id = L::preset(c);
        /* A non-zero preset wins over NAME, which is looked up only when the preset is 0; an id
           still 0 afterwards gives message 1041. */
        if (!*id && name)
            *id = L::field_id(name);
        return *id ? nullptr : dm_error(dm, 1041, name ? name : "", lib_error());
    }

    static const char *open(dmContext *c, DataMappingContext *dm)
    {
        if (c->buffer)
            return nullptr;
        c->buffer = tpalloc(L::type_name, nullptr, DMC_BUFFER_START);
        if (!c->buffer)
            return dm_memory_error(dm, L::source, __LINE__);
        c->size = DMC_BUFFER_START;
        c->owned = 1;
        return nullptr;
    }

    static const char *get(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                           DataMappingContext *dm)
    {
        fid id;
        if (const char *err = field_id(c, name, &id, dm))
            return err;
        len_t len = 0;
        /* The value handed out is a copy made by the library, not a pointer into the buffer. */
        void *copy = L::get_copy(c->buffer, id, occ, &len);
        if (!copy)
            return dm_memory_error(dm, L::source, __LINE__);
        *value = static_cast<char *>(copy);
        *length = static_cast<int32_t>(len);
        return nullptr;
    }

    static const char *next(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm)
    {
        fid id = L::preset(c);
        int32_t occ = id ? L::position(c) : 0;
        int r = L::next(c->buffer, &id, &occ, nullptr, nullptr);
        if (r < 0)
            return dm_error(dm, 1072, lib_error());
        /* The end of the buffer is no error: null is returned with name, value and length
           untouched, so the caller must test more before reading them. */
        if (r == 0) {
            c->more = 0;
            return nullptr;
        }
        const char *fname = L::field_name(id);
        if (!fname)
            return dm_error(dm, 1072, lib_error());
        char *copy = nullptr;
        len_t len = 0;
        /* A null VALUE asks for the name alone, and then LENGTH is not written either. */
        if (value) {
            copy = static_cast<char *>(L::get_copy(c->buffer, id, occ, &len));
            if (!copy)
                return dm_error(dm, 1072, lib_error());
        }
        char *n = dmc_strdup(fname);
        if (!n) {
            free(copy);
            return dm_memory_error(dm, L::source, __LINE__);
        }
        *name = n;
        if (value) {
            *value = copy;
            *length = static_cast<int32_t>(len);
        }
        /* The position moves only after both copies exist, so a failed call does not skip a field. */
        L::set_position(c, id, occ);
        return nullptr;
    }

    static const char *occur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm)
    {
        fid id;
        if (const char *err = field_id(c, name, &id, dm))
            return err;
        int n = L::occur(c->buffer, id);
        if (n < 0)
            return dm_error(dm, 1043, name ? name : "", lib_error());
        *count = n;
        return nullptr;
    }

    static const char *get_type(dmContext *, const char *name, int *type, DataMappingContext *dm)
    {
        /* The preset id plays no part here; an unknown or null name leaves id 0, which becomes
           type -1 and ends in the same error. */
        fid id = name ? L::field_id(name) : 0;
        int t = id ? L::field_type(id) : -1;
        if (t < 0)
            return dm_error(dm, L::unknown_type_message, name ? name : "");
        *type = t;
        return nullptr;
    }

    static int count(dmContext *c) { return L::num(c->buffer); }

    static const char *add(dmContext *c, const char *name, int32_t, const void *value, int32_t length,
                           DataMappingContext *dm)
    {
        fid id;
        if (const char *err = field_id(c, name, &id, dm))
            return err;
        /* The check comes before the cast to len_t, which could cut the length short: with a
           16-bit type 65536 would become 0. */
        if (length < 0 || static_cast<uint64_t>(length) > L::max_length)
            return dm_error(dm, 1029, name ? name : "", static_cast<int>(L::max_length));
        /* Buffer and size go in by address, so that the context follows when the call replaces or
           grows the buffer. */
        if (L::append(&c->buffer, &c->size, id, value, static_cast<len_t>(length)) < 0)
            return dm_error(dm, 1038, name ? name : "", lib_error());
        return nullptr;
    }

    static const char *close(dmContext *c, DataMappingContext *dm)
    {
        if (!c->owned || L::index(&c->buffer, &c->size) >= 0)
            return nullptr;
        const char *err = dm_error(dm, 1040, lib_error());
        /* A buffer that could not be indexed is dropped, and pointer and flag are cleared with it
           so that nothing uses or frees it again. */
        tpfree(c->buffer);
        c->buffer = nullptr;
        c->owned = 0;
        return err;
    }

    /* The initialiser is positional, so its order must match the members of dmc_ops. */
    static constexpr dmc_ops table = {open, get, next, occur, get_type, nullptr, count, add, close, 1};
};

#endif /* DROSK_FIELDED_CURSOR_H */
