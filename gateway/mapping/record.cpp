/*
 * record.cpp - the cursor over RECORD buffers (see record.h).
 */
#include "record.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dmcontext_ops.h"

namespace {

const qbl_rec_def *def_of(const dmContext *c)
{
    return c->rec >= 0 ? qbl32_rec_def(c->rec) : nullptr;
}

const char *lib_error()
{
    return qbl32_strerror(*qbl32_error_addr());
}

const char *name_of(const dmContext *c, int i)
{
    return qbl32_rec_member_name(c->rec, i);
}

/* The configured parameter that picks the member: the body parameter an
 * operation's mapping stands on.  REST mappings have none. */
const cfg_param *configured(const DataMappingContext *dm)
{
    return dm && dm->operation && dm->cfg ? cfg_current_param(dm->cfg, 0) : nullptr;
}

/* The parameter code: texts, decimal texts and groups. */
int param_code(const cfg_param *p)
{
    if (p->param_code)
        return p->param_code;
    switch (p->datatype) {
    case CFG_DT_STRING:
    case CFG_DT_DECIMAL:
    case CFG_DT_GROUP:
        return p->datatype;
    default:
        return 0;
    }
}

int conversion_type(const RecordMember *m, const cfg_param *p)
{
    if (p && param_code(p) == CFG_DT_DECIMAL)
        return FLD_STRING;
    return m->ctype >= 0 ? m->ctype : cfg_rec_ctype(m->type);
}

/* Records of outbound web services are laid out from an outside schema,
 * with companion members for counts, lengths and nil marks; that layout is
 * not mapped. */
const char *outbound_layout(DataMappingContext *dm)
{
    if (dm && dm->operation && dm->operation->direction == 2 && configured(dm))
        return dm_error(dm, 1090, "RECORD buffers of outbound web services");
    return nullptr;
}

/* The member of the configured parameter, else the current member, when
 * NAME is its name or its alias. */
const char *select_member(dmContext *c, const char *name, int *index, DataMappingContext *dm,
                          const cfg_param **param = nullptr)
{
    if (const char *err = outbound_layout(dm))
        return err;
    const cfg_param *p = configured(dm);
    int i = p ? p->member_index : c->rec_member;
    const qbl_rec_def *def = def_of(c);
    const char *n = def && i >= (p ? 0 : 1) && i < def->nmembers ? name_of(c, i) : nullptr;
    const char *alias = n ? qbl32_rec_member_alias(c->rec, i) : nullptr;
    if (!n || !name || (strcasecmp(name, n) != 0 && !(alias && *alias && strcasecmp(name, alias) == 0)))
        return dm_error(dm, 1047, name ? name : "");
    *index = i;
    if (param)
        *param = p;
    return nullptr;
}

/* Where occurrence OCC of member I lies, checked against the buffer. */
const char *place(const dmContext *c, int i, int32_t occ, const char *name, uint32_t *offset,
                  DataMappingContext *dm)
{
    const RecordMember *m = &def_of(c)->members[i];
    if (occ < 0 || occ >= m->occurs)
        return dm_error(dm, 1055, name, m->occurs);
    uint64_t at = (uint64_t)c->rec_base + (uint64_t)occ * (uint64_t)m->size + (uint64_t)m->offset;
    if (at + (uint64_t)m->size > (uint64_t)c->size)
        return dm_error(dm, 1055, name, m->occurs);
    *offset = (uint32_t)at;
    return nullptr;
}

const char *open(dmContext *c, DataMappingContext *dm)
{
    c->owned = 0;
    c->rec_member = 0;
    c->rec_group = 0;
    c->rec_base = 0;
    c->rec_occ = 0;
    c->nil = 0;
    qbl32_rec_load();
    c->rec = qbl32_rec_find(c->subtype);
    const qbl_rec_def *def = def_of(c);
    if (!def)
        return dm_error(dm, 1046, c->subtype, lib_error());
    if (c->buffer) {
        int64_t have = tptypes(c->buffer, nullptr, nullptr);
        if (have < 0)
            have = c->size;
        if (have < def->size)
            return dm_error(dm, 1044, c->subtype, "the buffer is smaller than the record");
        c->size = have;
        return nullptr;
    }
    c->buffer = tpalloc("RECORD", def->name, def->size);
    if (!c->buffer)
        return dm_memory_error(dm, "record.cpp", __LINE__);
    c->size = def->size;
    if (qbl32_rec_init(c->buffer, c->rec, QBL_REC_DEFAULTS) < 0) {
        const char *err = dm_error(dm, 1045, c->subtype, lib_error());
        tpfree(c->buffer);
        c->buffer = nullptr;
        return err;
    }
    c->owned = 1;
    return nullptr;
}

const char *get(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                DataMappingContext *dm)
{
    int i = 0;
    const cfg_param *p = nullptr;
    if (const char *err = select_member(c, name, &i, dm, &p))
        return err;
    const RecordMember *m = &def_of(c)->members[i];
    if (m->type == REC_T_GROUP) {
        *value = nullptr;
        *length = 0;
        return nullptr;
    }
    uint32_t offset = 0;
    if (const char *err = place(c, i, occ, name, &offset, dm))
        return err;
    const int ctype = conversion_type(m, p);
    /* Room for the widest text form of a number and the text's NUL. */
    uint32_t area_size = static_cast<uint32_t>(m->size) * 2 + 48;
    char *area = static_cast<char *>(calloc(1, area_size));
    if (!area)
        return dm_memory_error(dm, "record.cpp", __LINE__);
    int32_t len = qbl32_rec_get(c->rec, i, offset, c->buffer, area, ctype, area_size);
    if (len < 0) {
        free(area);
        return dm_error(dm, 1034, name);
    }
    if (m->type == REC_T_VTEXT && ctype == FLD_STRING)
        len++;
    *value = area;
    *length = len;
    return nullptr;
}

/* Steps over unchosen alternatives and picks the layout of a base. */
int settle(dmContext *c, int i)
{
    const qbl_rec_def *def = def_of(c);
    while (i >= 0 && (def->members[i].flags & REC_F_ALTERNATIVE))
        i = def->members[i].next;
    if (i >= 0 && (def->members[i].flags & REC_F_REDEFINES))
        i = recordContextChooseLayout(c, i);
    return i;
}

void walk_end(dmContext *c)
{
    c->more = 0;
    c->rec_member = 0;
    c->rec_occ = 0;
}

const char *next(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm)
{
    const qbl_rec_def *def = def_of(c);
    if (c->rec_member == 0) {
        c->rec_member = settle(c, def->members[c->rec_group].child);
        c->rec_occ = 0;
    } else if (c->rec_occ >= def->members[c->rec_member].occurs - 1) {
        c->rec_member = settle(c, def->members[c->rec_member].next);
        c->rec_occ = 0;
    } else {
        c->rec_occ++;
    }
    if (c->rec_member <= 0) {
        walk_end(c);
        return nullptr;
    }
    c->more = 1;
    const char *n = name_of(c, c->rec_member);
    char *v = nullptr;
    int32_t len = 0;
    if (value && def->members[c->rec_member].type != REC_T_GROUP) {
        if (const char *err = get(c, n, c->rec_occ, &v, &len, dm))
            return err;
    }
    char *copy = dmc_strdup(n);
    if (!copy) {
        free(v);
        return dm_memory_error(dm, "record.cpp", __LINE__);
    }
    *name = copy;
    if (value) {
        *value = v;
        *length = len;
    }
    return nullptr;
}

const char *occur(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm)
{
    int i = 0;
    if (const char *err = select_member(c, name, &i, dm))
        return err;
    *count = def_of(c)->members[i].occurs;
    return nullptr;
}

const char *field_type(dmContext *c, const char *name, int *type, DataMappingContext *dm)
{
    if (const char *err = outbound_layout(dm))
        return err;
    const cfg_param *p = configured(dm);
    int i = p ? p->member_index : c->rec_member;
    const RecordMember *m = recordContextMember(c, i);
    const char *n = m && i >= (p ? 0 : 1) ? name_of(c, i) : nullptr;
    if (!n || !name || strcasecmp(n, name) != 0)
        return p ? dm_error(dm, 1047, name ? name : "") : dm_error_literal(dm, "Could not determine field type");
    *type = m->type == REC_T_GROUP ? cfg_rec_field_type(m->type) : conversion_type(m, p);
    return nullptr;
}

int count(dmContext *)
{
    return -1;
}

const char *add(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                DataMappingContext *dm)
{
    int i = 0;
    const cfg_param *p = nullptr;
    if (const char *err = select_member(c, name, &i, dm, &p))
        return err;
    const RecordMember *m = &def_of(c)->members[i];
    uint32_t offset = 0;
    if (const char *err = place(c, i, occ, name, &offset, dm))
        return err;
    bool text = m->type == REC_T_TEXT || m->type == REC_T_NTEXT || m->type == REC_T_BYTES;
    if (length < 0 || (!text && length > m->size + 1))
        return dm_error(dm, 1029, name, m->size);
    if (m->type == REC_T_GROUP)
        return dm_error(dm, 1049, name);
    if (qbl32_rec_set(c->rec, i, offset, c->buffer, value, conversion_type(m, p), static_cast<uint32_t>(length)) < 0)
        return dm_error(dm, 1049, name);
    return nullptr;
}

const char *close(dmContext *, DataMappingContext *)
{
    return nullptr;
}

/* 1 true, 0 false; a condition that does not prepare counts as false. */
int holds(const dmContext *c, int i)
{
    const qbl_rec_def *def = def_of(c);
    const char *text = def->strings + def->members[i].cond;
    qbl_rec_cond *cond = qbl32_rec_cond_compile(c->rec, i, text);
    if (!cond) {
        vnx_catlog(VNX_SET_DROSK, 1829, text, def->name, name_of(c, i));
        return 0;
    }
    int r = qbl32_rec_cond_eval(cond, c->buffer, c->rec_base);
    qbl32_rec_cond_free(cond);
    return r == 1;
}

} // namespace

const dmc_ops dmc_record_ops = {open, get, next, occur, field_type, nullptr, count, add, close, 1};

namespace {

/* The layout in use among base MEMBER and its alternatives; -1 when no
 * condition holds and none may stand without one. */
int choose(const dmContext *c, int member)
{
    const qbl_rec_def *def = def_of(c);
    int unconditional_alt = -1;
    for (int i = member; i >= 0; i = def->members[i].next) {
        if (i != member && !(def->members[i].flags & REC_F_ALTERNATIVE))
            break;
        if (!def->strings[def->members[i].cond]) {
            if (i != member)
                unconditional_alt = i;
            continue;
        }
        if (holds(c, i))
            return i;
    }
    if (!def->strings[def->members[member].cond])
        return member;
    if (unconditional_alt >= 0)
        return unconditional_alt;
    vnx_catlog(VNX_SET_DROSK, 1830, name_of(c, member), def->name);
    return -1;
}

/* The group of the configured parameter (or the current member) and the
 * distance of its occurrence OCC from the base offset. */
const char *group_step(const dmContext *c, DataMappingContext *dm, int32_t occ, int *group, uint32_t *step)
{
    if (const char *err = outbound_layout(dm))
        return err;
    const cfg_param *p = configured(dm);
    const int i = p ? p->member_index : c->rec_member;
    const RecordMember *m = recordContextMember(c, i);
    const char *name = p && p->name ? p->name : (m ? name_of(c, i) : "");
    if (!m || m->type != REC_T_GROUP)
        return dm_error(dm, 1047, name);
    if (occ < 0 || occ >= m->occurs)
        return dm_error(dm, 1055, name, m->occurs);
    *group = i;
    *step = static_cast<uint32_t>(occ) * static_cast<uint32_t>(m->size) + static_cast<uint32_t>(m->offset);
    return nullptr;
}

} // namespace

int recordContextChooseLayout(const dmContext *c, int member)
{
    const qbl_rec_def *def = def_of(c);
    if (!def || member <= 0 || member >= def->nmembers || !(def->members[member].flags & REC_F_REDEFINES))
        return -1;
    int chosen = choose(c, member);
    return chosen >= 0 ? chosen : member;
}

int recordContextDescend(dmContext *c, DataMappingContext *dm, int32_t occ)
{
    int group = 0;
    uint32_t step = 0;
    if (group_step(c, dm, occ, &group, &step))
        return -1;
    c->rec_base += step;
    c->rec_group = group;
    return 0;
}

int recordContextAscend(dmContext *c, DataMappingContext *dm, int32_t occ)
{
    int group = 0;
    uint32_t step = 0;
    if (group_step(c, dm, occ, &group, &step) || step > c->rec_base)
        return -1;
    c->rec_base -= step;
    c->rec_group = def_of(c)->members[group].parent;
    if (c->rec_group < 0)
        c->rec_group = 0;
    return 0;
}

int recordContextResolveParam(dmContext *c, DataMappingContext *dm, int selector)
{
    const qbl_rec_def *def = def_of(c);
    const cfg_param *p = dm && dm->cfg ? cfg_current_param(dm->cfg, selector) : nullptr;
    if (!def || !p)
        return -1;
    const int m = p->member_index;
    if (m <= 0 || m >= def->nmembers)
        return 1;
    const int flags = def->members[m].flags;
    int target = -1;
    if (flags & REC_F_ALTERNATIVE) {
        // The parameters follow the definition: the layout in use was
        // mapped at its base, so the mapping goes on after the set.
        target = def->members[m].next;
        while (target >= 0 && (def->members[target].flags & REC_F_ALTERNATIVE))
            target = def->members[target].next;
        if (target < 0) {
            while (cfg_next_param(dm->cfg, selector) == 0) {
            }
            return -1;
        }
    } else if (flags & REC_F_REDEFINES) {
        target = choose(c, m);
        if (target < 0)
            return -1;
    } else {
        return 1;
    }
    for (;;) {
        if (p->member_index == target || (p->name && strcasecmp(p->name, name_of(c, target)) == 0))
            return 1;
        if (cfg_next_param(dm->cfg, selector) != 0)
            return -1;
        if (!(p = cfg_current_param(dm->cfg, selector))) {
            dm_error(dm, 1004, "param");
            return -1;
        }
    }
}

int recordContextEnter(dmContext *c)
{
    const RecordMember *m = recordContextMember(c, c->rec_member);
    if (!m || m->type != REC_T_GROUP || c->rec_occ < 0 || c->rec_occ >= m->occurs)
        return -1;
    c->rec_base += static_cast<uint32_t>(m->size) * static_cast<uint32_t>(c->rec_occ) +
                   static_cast<uint32_t>(m->offset);
    c->rec_group = c->rec_member;
    c->rec_member = 0;
    c->rec_occ = 0;
    return 0;
}

const char *recordContextFindMember(dmContext *c, const char *name, DataMappingContext *dm)
{
    const qbl_rec_def *def = def_of(c);
    if (def && name) {
        for (int i = def->members[c->rec_group].child; i >= 0; i = def->members[i].next) {
            if (strcasecmp(name_of(c, i), name) == 0) {
                c->rec_member = i;
                return nullptr;
            }
        }
    }
    return dm_error(dm, 1047, name ? name : "");
}

const char *recordContextMemberName(dmContext *c, int index, char *out, size_t size, DataMappingContext *dm)
{
    const char *n = recordContextMember(c, index) ? name_of(c, index) : nullptr;
    if (!n) {
        char text[64];
        snprintf(text, sizeof text, "Internal Error: invalid index %d", index);
        return dm_error_literal(dm, text);
    }
    snprintf(out, size, "%s", n);
    return nullptr;
}

const RecordMember *recordContextMember(const dmContext *c, int index)
{
    const qbl_rec_def *def = c ? def_of(c) : nullptr;
    return def && index >= 0 && index < def->nmembers ? &def->members[index] : nullptr;
}
