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

/* Records of outbound web services are laid out from an outside schema:
 * companion members hold the counts, lengths, nil marks and layout
 * indicators of their member. */
bool outbound(const DataMappingContext *dm)
{
    return dm && dm->operation && dm->operation->direction == 2 && configured(dm);
}

/* The child of GROUP named NAME with SUFFIX ("%s-num"), or -1. */
int companion(const dmContext *c, int group, const char *name, const char *suffix)
{
    char wanted[320];
    snprintf(wanted, sizeof wanted, suffix, name);
    return group >= 0 ? qbl32_rec_member_find(c->rec, group, wanted, 0) : -1;
}

/* The first sibling after MEMBER named WANTED, or -1. */
int sibling_named(const dmContext *c, int member, const char *wanted)
{
    const qbl_rec_def *def = def_of(c);
    for (int i = def->members[member].next; i >= 0; i = def->members[i].next)
        if (strcasecmp(name_of(c, i), wanted) == 0)
            return i;
    return -1;
}

/* The nil indicator of MEMBER ("attr-nil-%s-value" after it), or -1;
 * WANTED receives its name. */
int nil_indicator(const dmContext *c, int member, const char *name, char *wanted, size_t size)
{
    snprintf(wanted, size, "attr-nil-%.255s-value", name);
    return sibling_named(c, member, wanted);
}

/* Reads member I at OFFSET as a whole number (through its text form). */
bool read_number(const dmContext *c, int i, uint32_t offset, int32_t *out)
{
    const RecordMember *m = &def_of(c)->members[i];
    char text[64] = {0};
    if ((uint64_t)offset + (uint64_t)m->size > (uint64_t)c->size ||
        qbl32_rec_get(c->rec, i, offset, c->buffer, text, FLD_STRING, sizeof text - 1) < 0)
        return false;
    *out = static_cast<int32_t>(strtol(text, nullptr, 10));
    return true;
}

bool write_number(dmContext *c, int i, uint32_t offset, int32_t value)
{
    const RecordMember *m = &def_of(c)->members[i];
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return (uint64_t)offset + (uint64_t)m->size <= (uint64_t)c->size &&
           qbl32_rec_set(c->rec, i, offset, c->buffer, text, FLD_STRING, 0) == 0;
}

/* The member of the configured parameter, else the current member, when
 * NAME is its name or its alias. */
const char *select_member(dmContext *c, const char *name, int *index, DataMappingContext *dm,
                          const cfg_param **param = nullptr)
{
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

/* The occurrences of member I for P: its own, or, in the outbound layout
 * of a parameter that repeats, those of its "%s-buffer" child. */
int32_t capacity(const dmContext *c, int i, const cfg_param *p, const char *name, bool out)
{
    const RecordMember *m = &def_of(c)->members[i];
    if (!out || !p || m->type != REC_T_GROUP || (p->min_occurs == p->max_occurs && p->min_occurs != 0))
        return m->occurs;
    int b = companion(c, i, name, "%s-buffer");
    return b >= 0 ? def_of(c)->members[b].occurs : m->occurs;
}

/* Where occurrence K of P's value lies: the member that holds it and its
 * offset, and for a text of the outbound layout whose length is held
 * apart, the member and offset of that length. */
struct Spot {
    int member = -1;
    uint32_t offset = 0;
    int length = -1;
    uint32_t length_offset = 0;
};

const char *fits(const dmContext *c, int i, uint64_t at, const char *name, int32_t n, DataMappingContext *dm)
{
    if (at + (uint64_t)def_of(c)->members[i].size > (uint64_t)c->size)
        return dm_error(dm, 1055, name, n);
    return nullptr;
}

const char *locate(const dmContext *c, int i, const cfg_param *p, int32_t k, const char *name, bool out,
                   Spot *s, DataMappingContext *dm)
{
    const qbl_rec_def *def = def_of(c);
    const RecordMember *m = &def->members[i];
    const int32_t n = capacity(c, i, p, name, out);
    if (n <= 0 || k < 0 || k >= n)
        return dm_error(dm, 1055, name, n);
    const uint64_t base = c->rec_base;
    uint64_t at = base + (uint64_t)k * (uint64_t)m->size + (uint64_t)m->offset;
    s->member = i;
    if (out && m->type == REC_T_GROUP) {
        int holder = companion(c, i, name, "%s-buffer");
        if (holder >= 0) {
            const RecordMember *b = &def->members[holder];
            at = base + (uint64_t)m->offset + (uint64_t)b->offset + (uint64_t)k * (uint64_t)b->size;
            s->member = holder;
        } else {
            holder = i;
        }
        // A text keeps its length apart where the holder is a group; an
        // elementary "%s-buffer" holds the text itself.
        if (p && param_code(p) == CFG_DT_STRING && def->members[holder].type == REC_T_GROUP) {
            int len = companion(c, holder, name, "%s-length");
            int data = companion(c, holder, name, "%s-data");
            if (len < 0 || data < 0)
                return dm_error(dm, 1047, name);
            s->length = len;
            s->length_offset = (uint32_t)(at + (uint64_t)def->members[len].offset);
            if (const char *err = fits(c, len, s->length_offset, name, n, dm))
                return err;
            at += (uint64_t)def->members[data].offset;
            s->member = data;
        }
    }
    if (const char *err = fits(c, s->member, at, name, n, dm))
        return err;
    s->offset = (uint32_t)at;
    return nullptr;
}

/* Whether the nil indicator of member I holds "1". */
bool nil_marked(const dmContext *c, int i, const char *name)
{
    char wanted[320];
    int ind = nil_indicator(c, i, name, wanted, sizeof wanted);
    if (ind < 0)
        return false;
    uint64_t at = (uint64_t)c->rec_base + (uint64_t)def_of(c)->members[ind].offset;
    char text[8] = {0};
    return at + (uint64_t)def_of(c)->members[ind].size <= (uint64_t)c->size &&
           qbl32_rec_get(c->rec, ind, (uint32_t)at, c->buffer, text, FLD_STRING, sizeof text - 1) >= 0 &&
           text[0] == '1';
}

const char *get(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                DataMappingContext *dm)
{
    int i = 0;
    const cfg_param *p = nullptr;
    if (const char *err = select_member(c, name, &i, dm, &p))
        return err;
    const RecordMember *m = &def_of(c)->members[i];
    const bool out = outbound(dm);
    *value = nullptr;
    *length = 0;
    if (out && p && (p->flags & CFG_PF_NILLABLE) && nil_marked(c, i, name)) {
        c->nil |= 1;
        return nullptr;
    }
    // A group holds no value, unless the outbound layout keeps a text or
    // the occurrences of a repeated value in it.
    if (m->type == REC_T_GROUP &&
        !(out && p && param_code(p) != CFG_DT_GROUP &&
          (param_code(p) == CFG_DT_STRING || p->min_occurs != p->max_occurs)))
        return nullptr;
    Spot s;
    if (const char *err = locate(c, i, p, occ, name, out, &s, dm))
        return err;
    const RecordMember *d = &def_of(c)->members[s.member];
    const int ctype = conversion_type(d, p);
    int32_t held = -1;
    if (s.length >= 0 && !read_number(c, s.length, s.length_offset, &held))
        return dm_error(dm, 1034, name);
    /* Room for the widest text form of a number and the text's NUL. */
    uint32_t area_size = static_cast<uint32_t>(d->size) * 2 + 48;
    char *area = static_cast<char *>(calloc(1, area_size));
    if (!area)
        return dm_memory_error(dm, "record.cpp", __LINE__);
    int32_t len = qbl32_rec_get(c->rec, s.member, s.offset, c->buffer, area, ctype, area_size);
    if (len < 0) {
        free(area);
        return dm_error(dm, 1034, name);
    }
    if (d->type == REC_T_VTEXT && ctype == FLD_STRING)
        len++;
    // The bytes past the held length are not part of the value.
    if (held >= 0 && held < d->size && held < len) {
        memset(area + held, 0, static_cast<size_t>(len - held));
        len = ctype == FLD_STRING ? held + 1 : held;
    }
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
    const cfg_param *p = nullptr;
    if (const char *err = select_member(c, name, &i, dm, &p))
        return err;
    const qbl_rec_def *def = def_of(c);
    const RecordMember *m = &def->members[i];
    *count = m->occurs;
    if (!outbound(dm) || !p || (p->min_occurs == p->max_occurs && p->min_occurs != 0) || m->type != REC_T_GROUP)
        return nullptr;
    // A counter ahead of the repeated part holds how many are filled.
    int num = companion(c, i, name, "%s-num");
    int b = companion(c, i, name, "%s-buffer");
    if (num < 0 || b < 0 || def->members[num].offset > def->members[b].offset)
        return nullptr;
    int32_t n = 0;
    if (!read_number(c, num, c->rec_base + (uint32_t)m->offset + (uint32_t)def->members[num].offset, &n))
        return dm_error(dm, 1034, name_of(c, num));
    *count = n < 0 ? 0 : n;
    return nullptr;
}

const char *field_type(dmContext *c, const char *name, int *type, DataMappingContext *dm)
{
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

/* The offset of MEMBER's parent occurrence, from the cursor's group
 * occurrence (GROUP) outward through groups of one occurrence; false when
 * the parent is no such enclosing group. */
bool parent_base(const dmContext *c, int group, int member, uint32_t *base)
{
    const qbl_rec_def *def = def_of(c);
    uint64_t at = c->rec_base;
    for (int g = group; g >= 0; g = def->members[g].parent) {
        if (g == def->members[member].parent) {
            *base = (uint32_t)at;
            return true;
        }
        if (def->members[g].occurs != 1 || at < (uint64_t)def->members[g].offset)
            return false;
        at -= (uint64_t)def->members[g].offset;
    }
    return false;
}

/* Records which layout of a REDEFINES set member I fills, in the set's
 * "%s-enum" indicator: 1 for the base, 2 for its first alternative, and
 * so on.  Nothing when the set has no indicator. */
const char *mark_layout(dmContext *c, int i, DataMappingContext *dm)
{
    const qbl_rec_def *def = def_of(c);
    const RecordMember *m = &def->members[i];
    if (!(m->flags & (REC_F_REDEFINES | REC_F_ALTERNATIVE)) || m->parent < 0)
        return nullptr;
    const char *owner = name_of(c, m->parent);
    const int grand = def->members[m->parent].parent;
    if (grand >= 0 && companion(c, grand, name_of(c, grand), "%s-buffer") >= 0)
        owner = name_of(c, grand);
    char wanted[320];
    snprintf(wanted, sizeof wanted, "%s-enum", owner);
    int ind = -1;
    for (int f = m->forward; f >= 0 && ind < 0; f = def->members[f].forward)
        if (strcasecmp(name_of(c, f), wanted) == 0)
            ind = f;
    if (ind < 0)
        return nullptr;
    int position = 0;
    for (int j = def->members[m->parent].child; j >= 0 && j != i; j = def->members[j].next)
        position = (def->members[j].flags & REC_F_REDEFINES) ? 1 : position + ((def->members[j].flags & REC_F_ALTERNATIVE) != 0);
    uint32_t base = 0;
    if (!parent_base(c, m->parent, ind, &base) ||
        !write_number(c, ind, base + (uint32_t)def->members[ind].offset, (m->flags & REC_F_REDEFINES) ? 1 : position + 1))
        return dm_error(dm, 1049, wanted);
    return nullptr;
}

/* Writes VALUE into the member S names; a text whose length is held apart
 * gets that length too. */
const char *put(dmContext *c, int i, const Spot &s, const cfg_param *p, const char *name, const void *value,
                int32_t length, DataMappingContext *dm)
{
    const RecordMember *d = &def_of(c)->members[s.member];
    if (s.length >= 0) {
        const char *text = static_cast<const char *>(value);
        int32_t held = text ? static_cast<int32_t>(strnlen(text, static_cast<size_t>(length))) : 0;
        if (!write_number(c, s.length, s.length_offset, held))
            return dm_error(dm, 1049, name_of(c, s.length));
        length = held;
    }
    bool text = d->type == REC_T_TEXT || d->type == REC_T_NTEXT || d->type == REC_T_BYTES;
    if (length < 0 || (!text && length > d->size + 1))
        return dm_error(dm, 1029, name, d->size);
    if (d->type == REC_T_GROUP ||
        qbl32_rec_set(c->rec, s.member, s.offset, c->buffer, value ? value : "", conversion_type(d, p),
                      static_cast<uint32_t>(length)) < 0)
        return dm_error(dm, 1049, s.member == i ? name : name_of(c, s.member));
    return nullptr;
}

/* The outbound layout's Add: nil marks, counters, held lengths and the
 * layout indicator besides the value. */
const char *add_outbound(dmContext *c, int i, const cfg_param *p, const char *name, int32_t occ,
                         const void *value, int32_t length, DataMappingContext *dm)
{
    const qbl_rec_def *def = def_of(c);
    const RecordMember *m = &def->members[i];
    if ((p->flags & CFG_PF_NILLABLE) && (c->nil & 1)) {
        char wanted[320];
        int ind = nil_indicator(c, i, name, wanted, sizeof wanted);
        uint64_t at = ind >= 0 ? (uint64_t)c->rec_base + (uint64_t)def->members[ind].offset : 0;
        if (ind < 0 || at + (uint64_t)def->members[ind].size > (uint64_t)c->size ||
            qbl32_rec_set(c->rec, ind, (uint32_t)at, c->buffer, "1", FLD_STRING, 1) < 0)
            return dm_error(dm, 1049, wanted);
        return nullptr;
    }
    const int32_t n = capacity(c, i, p, name, true);
    if (n <= 0 || occ < 0 || occ >= n)
        return dm_error(dm, 1055, name, n);
    if (m->type == REC_T_GROUP && companion(c, i, name, "%s-buffer") >= 0) {
        int num = companion(c, i, name, "%s-num");
        if (num >= 0) {
            uint32_t at = c->rec_base + (uint32_t)m->offset + (uint32_t)def->members[num].offset;
            int32_t have = 0;
            if (!read_number(c, num, at, &have) || (have < occ + 1 && !write_number(c, num, at, occ + 1)))
                return dm_error(dm, 1049, name_of(c, num));
        }
    }
    if (param_code(p) != CFG_DT_GROUP) {
        Spot s;
        if (const char *err = locate(c, i, p, occ, name, true, &s, dm))
            return err;
        if (const char *err = put(c, i, s, p, name, value, length, dm))
            return err;
    }
    return mark_layout(c, i, dm);
}

const char *add(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                DataMappingContext *dm)
{
    int i = 0;
    const cfg_param *p = nullptr;
    if (const char *err = select_member(c, name, &i, dm, &p))
        return err;
    if (outbound(dm) && p)
        return add_outbound(c, i, p, name, occ, value, length, dm);
    Spot s;
    if (const char *err = locate(c, i, p, occ, name, false, &s, dm))
        return err;
    return put(c, i, s, p, name, value, length, dm);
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

/* The group of the configured parameter (or the current member), the
 * group whose occurrence OCC the cursor moves into (in the outbound layout
 * the "%s-buffer" after a "%s-num" child) and that occurrence's distance
 * from the base offset. */
const char *group_step(const dmContext *c, DataMappingContext *dm, int32_t occ, int *group, int *inner,
                       uint32_t *step)
{
    const cfg_param *p = configured(dm);
    const int i = p ? p->member_index : c->rec_member;
    const RecordMember *m = recordContextMember(c, i);
    const char *name = p && p->name ? p->name : (m ? name_of(c, i) : "");
    if (!m || m->type != REC_T_GROUP)
        return dm_error(dm, 1047, name);
    const RecordMember *unit = m;
    *inner = i;
    if (outbound(dm)) {
        int num = companion(c, i, name, "%s-num");
        int b = companion(c, i, name, "%s-buffer");
        if (num >= 0 && b >= 0 && def_of(c)->members[num].offset <= def_of(c)->members[b].offset) {
            unit = &def_of(c)->members[b];
            *inner = b;
        }
    }
    if (occ < 0 || occ >= unit->occurs)
        return dm_error(dm, 1055, name, unit->occurs);
    *group = i;
    *step = static_cast<uint32_t>(occ) * static_cast<uint32_t>(unit->size) + static_cast<uint32_t>(m->offset) +
            (unit != m ? static_cast<uint32_t>(unit->offset) : 0u);
    return nullptr;
}

} // namespace

int recordOutboundLayout(const DataMappingContext *dm)
{
    return outbound(dm) ? 1 : 0;
}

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
    int group = 0, inner = 0;
    uint32_t step = 0;
    if (group_step(c, dm, occ, &group, &inner, &step))
        return -1;
    c->rec_base += step;
    c->rec_group = inner;
    return 0;
}

int recordContextAscend(dmContext *c, DataMappingContext *dm, int32_t occ)
{
    int group = 0, inner = 0;
    uint32_t step = 0;
    if (group_step(c, dm, occ, &group, &inner, &step) || step > c->rec_base)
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
