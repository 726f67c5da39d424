/*
 * REST_request.cpp - the request converters of the REST mapping: a JSON
 * tree or an XML tree into a structured typed buffer through the cursor
 * (see REST.h).
 *
 * Names map to fields or members; each name's values become its
 * occurrences 0, 1, ... in the order they come.  A value that does not
 * fit its field (a number out of range, a fraction for an integer, text
 * for a number, more occurrences than a view member or a record group
 * has) fails the conversion; nothing is narrowed or cut.
 */
#include "REST_mapping.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "dmfunc.h"
#include "record.h"
#include "restjson.h"
#include "sco.h"

namespace {

/* Catch-all fields of a fielded buffer for JSON members that name no field. */
const qbl32_fid ANY_NAME = QBL32_MKID(FLD_STRING, 30002156);
const qbl32_fid ANY_STRING = QBL32_MKID(FLD_STRING, 30002157);
const qbl32_fid ANY_BOOL = QBL32_MKID(FLD_STRING, 30002158);
const qbl32_fid ANY_LONG = QBL32_MKID(FLD_LONG, 30002159);
const qbl32_fid ANY_DOUBLE = QBL32_MKID(FLD_DOUBLE, 30002160);
const qbl32_fid ANY_OBJECT = QBL32_MKID(FLD_QBL32, 30002161);

// Next occurrence number for a name. Each object or element level makes its own map, so a name
// used again inside an embedded buffer starts again at 0.
typedef std::unordered_map<std::string, int32_t> Counters;

/* One value ready for dmContextAdd. */
struct Value {
    char small[REST_VALUE_MAX + 8];
    // Points into small, at the caller's text or at decoded bytes. Because it may point into
    // small, a Value must not be copied: the copy's data would still refer to the original.
    const void *data = nullptr;
    uint32_t length = 0;
    char *heap = nullptr;   /* freed with free */
    ~Value() { free(heap); }
};

// Formats the message into rc->dm->error_text, logs it and returns that same buffer. Throughout
// these converters a null return means success. The buffer is shared, so the next dm_error
// overwrites an earlier message; callers that want to quote one copy it to a std::string first.
const char *fail(rest_conv *rc, int number, const char *a, const char *b = nullptr)
{
    if (b)
        dm_error(rc->dm, number, a ? a : "", b);
    else
        dm_error(rc->dm, number, a ? a : "");
    vnx_userlog("%s", rc->dm->error_text);
    return rc->dm->error_text;
}

// Same contract as fail, for messages whose second argument is the numeric field type instead of a
// text.
const char *fail_type(rest_conv *rc, int number, const char *key, int type)
{
    dm_error(rc->dm, number, key, type);
    vnx_userlog("%s", rc->dm->error_text);
    return rc->dm->error_text;
}

bool char_kind(int t)
{
    return t == FLD_CHAR || t == FLD_BOOL || t == FLD_UCHAR || t == FLD_SCHAR;
}

bool numeric(int t)
{
    switch (t) {
    case FLD_SHORT: case FLD_LONG: case FLD_FLOAT: case FLD_DOUBLE: case FLD_INT: case FLD_UINT:
    case FLD_ULONG: case FLD_LLONG: case FLD_ULLONG: case FLD_LDOUBLE:
        return true;
    default:
        return false;
    }
}

/* The first UTF-8 character of TEXT as one UTF-16 unit; false beyond it. */
bool wide_char(const char *text, uint16_t *out)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    // A single byte stands for itself, but the terminator of an empty text gives false.
    if (s[0] < 0x80) {
        *out = s[0];
        return s[0] != 0;
    }
    // Two bytes: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. If the text ends early, its terminator
    // fails the continuation test, so nothing behind it is read.
    if ((s[0] & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80) {
        *out = static_cast<uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
        // Refuses overlong forms: C0 80 would decode to 0, which belongs in one byte.
        return *out >= 0x80;
    }
    // Three bytes: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Overlong forms and the surrogate
    // range D800 to DFFF are refused, and a four-byte character falls through to false because one
    // unit cannot hold it.
    if ((s[0] & 0xF0) == 0xE0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
        *out = static_cast<uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
        return *out >= 0x800 && (*out < 0xD800 || *out > 0xDFFF);
    }
    return false;
}

// Fills VAL from a text according to the field's type, without touching the cursor. FLD_MBSTRING
// has no case here: both callers divert it to rest_text_to_mbstring first. FROM_JSON selects the
// stricter JSON rule for numbers and the message for an unsupported type.
const char *text_value(rest_conv *rc, const char *key, int type, const char *text, int from_json, Value *val)
{
    if (numeric(type)) {
        // JSON has a number type of its own, so the string "12" is refused for a numeric field.
        // XML has nothing but text, so there "12" is parsed.
        if (from_json)
            return fail_type(rc, 1583, key, type);
        if (rest_number_value(text, type, val->small, &val->length) < 0)
            return fail(rc, 1494, key, "the text is no number of the field's type and range");
        val->data = val->small;
        return nullptr;
    }
    if (char_kind(type)) {
        val->small[0] = text[0];
        val->data = val->small;
        val->length = 1;
        return nullptr;
    }
    switch (type) {
    case FLD_WCHAR: {
        uint16_t w;
        if (!wide_char(text, &w))
            return fail(rc, 1494, key, "the text is no single character");
        memcpy(val->small, &w, sizeof w);
        val->data = val->small;
        val->length = sizeof w;
        return nullptr;
    }
    case FLD_CARRAY: {
        int32_t n = 0;
        unsigned char *bytes = dm_base64_decode(text, &n, rc->sco);
        if (!bytes)
            return fail(rc, 1494, key, "the text is no base64");
        // Stored in data and not in heap, so the destructor does not free it; the decoder was
        // given rc->sco.
        val->data = bytes;
        val->length = static_cast<uint32_t>(n);
        return nullptr;
    }
    case FLD_STRING:
        // No copy is made: TEXT must stay valid until the value has been added. The length counts
        // the terminator, so "abc" has length 4.
        val->data = text;
        val->length = static_cast<uint32_t>(strlen(text) + 1);
        return nullptr;
    default:
        return fail_type(rc, from_json ? 1560 : 1555, key, type);
    }
}

const char *add(rest_conv *rc, dmContext *c, const char *name, int32_t occ, const void *data, uint32_t length,
                int number)
{
    if (const char *err = dmContextAdd(c, name, occ, data, static_cast<int32_t>(length), rc->dm)) {
        // The returned message may lie in rc->dm->error_text, which fail is about to overwrite
        // while quoting it; hence the copy.
        std::string text = err;
        return fail(rc, number, text.c_str());
    }
    return nullptr;
}

/* Positions a RECORD cursor on KEY before its type is looked up. */
const char *field_type(rest_conv *rc, dmContext *c, const char *key, int *type)
{
    // A failed positioning and a failed type lookup look the same to the callers: both mean that
    // the name is unknown here, with the reason in error_text.
    if (c->kind == DMC_RECORD && recordContextFindMember(c, key, rc->dm))
        return rc->dm->error_text;
    return dmContextGetType(c, key, type, rc->dm);
}

// State of one JSON object being converted. It is passed by reference so that arrays, even nested
// ones, and repeated names go on counting in the same map.
struct JsonCall {
    rest_conv *rc;
    dmContext *c;
    Counters counters;
};

const char *json_item(JsonCall &jc, const char *key, cJSON *item);

const char *json_members(rest_conv *rc, dmContext *c, cJSON *object)
{
    // New counters for this object. A name that occurs twice in it continues its count:
    // {"A":1,"A":2} gives occurrences 0 and 1 of A.
    JsonCall jc{rc, c, {}};
    for (cJSON *m = object->child; m; m = m->next) {
        if (const char *err = json_item(jc, m->string ? m->string : "", m))
            return err;
    }
    return nullptr;
}

/* A scalar under KEY whose field is unknown: kept in the catch-all fields
 * of a fielded buffer; refused elsewhere. */
const char *json_unknown_scalar(JsonCall &jc, const char *key, cJSON *item, int32_t occ, const char **field,
                                int *type)
{
    rest_conv *rc = jc.rc;
    // Saves the reason left by the failed field_type call before another message replaces it.
    std::string why = rc->dm->error_text;
    if (jc.c->kind != DMC_QBL32 && jc.c->kind != DMC_QBL)
        return fail(rc, 1582, key, why.c_str());
    vnx_catlog(VNX_SET_DROSK, 1582, key, why.c_str());
    // The name is stored under the occurrence number that the value itself will be added with.
    if (const char *err = add(rc, jc.c, qbl32_field_name(ANY_NAME), occ, key, strlen(key) + 1, 1562))
        return err;
    qbl32_fid id = ANY_STRING;
    if (cJSON_IsBool(item))
        id = ANY_BOOL;
    else if (cJSON_IsNumber(item)) {
        int32_t v32;
        uint32_t n;
        // A trial conversion whose result is dropped; it just tells whether the number fits
        // FLD_LONG. So 5 goes to ANY_LONG, while 2.5 and 3000000000 go to ANY_DOUBLE.
        id = rest_number_value(rest_json_number_text(item), FLD_LONG, &v32, &n) == 0 ? ANY_LONG : ANY_DOUBLE;
    }
    *field = qbl32_field_name(id);
    *type = qbl32_field_type(id);
    return nullptr;
}

// Handles everything except non-empty arrays and objects, which json_item sends elsewhere. KEY is
// used in messages and FIELD for storing; they differ once an unknown name has been redirected to
// a catch-all field.
const char *json_scalar(JsonCall &jc, const char *key, cJSON *item, int32_t occ)
{
    rest_conv *rc = jc.rc;
    int type = -1;
    const char *field = key;
    Value val;
    if (field_type(rc, jc.c, key, &type)) {
        if (const char *err = json_unknown_scalar(jc, key, item, occ, &field, &type))
            return err;
        if (!field)
            return fail(rc, 1582, key, "the catch-all fields are not in the field tables");
    }
    // Adds nothing, yet json_item still counts the occurrence: in ["a",null,"b"] the "b" is added
    // as occurrence 2. The name lookup comes first, so a null under an unknown name still fails
    // where there are no catch-all fields.
    if (cJSON_IsNull(item) || (cJSON_IsObject(item) && !item->child)) {
        vnx_catlog(VNX_SET_DROSK, 1561, key);
        return nullptr;
    }
    // Just empty arrays get here. For a QBL32 field one becomes an empty embedded buffer; for
    // other types it adds no value and is no error.
    if (cJSON_IsArray(item)) {
        if (type != FLD_QBL32)
            return nullptr;
        char *empty = tpalloc("QBL32", nullptr, 0);
        if (!empty)
            return fail(rc, 1462, key);
        const char *err = add(rc, jc.c, field, occ, empty, 0, 1562);
        tpfree(empty);
        return err;
    }
    if (cJSON_IsBool(item)) {
        if (!char_kind(type))
            return fail(rc, cJSON_IsTrue(item) ? 1495 : 1496, key);
        val.small[0] = cJSON_IsTrue(item) ? 'T' : 'F';
        return add(rc, jc.c, field, occ, val.small, 1, 1562);
    }
    if (cJSON_IsNumber(item)) {
        // A number is not turned into text: 5 for a FLD_STRING field fails.
        if (!numeric(type) && !char_kind(type))
            return fail_type(rc, 1560, key, type);
        if (rest_number_value(rest_json_number_text(item), type, val.small, &val.length) < 0)
            return fail_type(rc, 1560, key, type);
        return add(rc, jc.c, field, occ, val.small, val.length, 1562);
    }
    const char *text = item->valuestring ? item->valuestring : "";
    // rest_text_to_mbstring gets the cursor and the occurrence and does the adding itself, so no
    // add follows.
    if (type == FLD_MBSTRING)
        return rest_text_to_mbstring(rc, field, text, occ, jc.c) == 0 ? nullptr : rc->dm->error_text;
    if (const char *err = text_value(rc, key, type, text, 1, &val))
        return err;
    return add(rc, jc.c, field, occ, val.data, val.length, 1562);
}

/* The embedded-view record a QBL32 field of type 11 takes. */
void view_record(char rec[QBL_VIEWREC_SIZE], const char *view, const char *data)
{
    memset(rec, 0, QBL_VIEWREC_SIZE);
    snprintf(rec + QBL_VIEWREC_NAME, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME, "%s", view);
    // Copies the pointer, not the structure it points at. The structure must therefore outlive the
    // use of the record.
    memcpy(rec + QBL_VIEWREC_DATA, &data, sizeof data);
}

/* Builds an embedded QBL32 buffer or VIEW32 structure (VIEW names it)
 * with FILL, then adds it to C as occurrence OCC of FIELD: a fielded
 * buffer by value, a view by value on a VIEW32 cursor, else as the
 * embedded-view record that points at it. */
template <class Fill>
const char *add_built(rest_conv *rc, dmContext *c, const char *field, int32_t occ, const char *view, Fill fill,
                      int number)
{
    // The steps are open, fill, close, add, and each runs only if those before it succeeded. As in
    // finish_top, the cursor is closed before its buffer and size are read.
    dmContext inner;
    dmContextInit(&inner, view ? DMC_VIEW32 : DMC_QBL32, view, nullptr, 0);
    const char *err = dmContextOpen(&inner, rc->dm);
    if (!err)
        err = fill(&inner);
    if (!err)
        err = dmContextClose(&inner, rc->dm);
    if (!err && !view) {
        // The length is the used part of the buffer, not its allocated size.
        err = add(rc, c, field, occ, inner.buffer, static_cast<uint32_t>(qbl32_used(inner.buffer)), number);
    } else if (!err && c->kind == DMC_VIEW32) {
        err = add(rc, c, field, occ, inner.buffer, static_cast<uint32_t>(inner.size), number);
    } else if (!err) {
        char rec[QBL_VIEWREC_SIZE];
        view_record(rec, view, inner.buffer);
        err = add(rc, c, field, occ, rec, QBL_VIEWREC_SIZE, number);
    }
    // Runs on success and failure alike, and not before add has returned, since the value passed
    // to it is or points at inner.buffer.
    dmContextFree(&inner, rc->dm);
    return err;
}

const char *json_object(JsonCall &jc, const char *key, cJSON *item, int32_t occ)
{
    rest_conv *rc = jc.rc;
    dmContext *c = jc.c;
    int type = -1;
    const char *field = key;
    if (field_type(rc, c, key, &type)) {
        std::string why = rc->dm->error_text;
        // Unlike an unknown scalar, which fails the conversion, an unknown object is logged and
        // skipped on a view or record cursor. A fielded buffer keeps its name and embeds it under
        // ANY_OBJECT.
        if (c->kind != DMC_QBL32 && c->kind != DMC_QBL) {
            vnx_catlog(VNX_SET_DROSK, 1831, key);
            return nullptr;
        }
        vnx_catlog(VNX_SET_DROSK, 1581, key, why.c_str());
        if (const char *err = add(rc, c, qbl32_field_name(ANY_NAME), occ, key, strlen(key) + 1, 1562))
            return err;
        field = qbl32_field_name(ANY_OBJECT);
        type = FLD_QBL32;
        if (!field)
            return fail(rc, 1581, key, "the catch-all fields are not in the field tables");
    }
    if (type == FLD_QBL32)
        return add_built(rc, c, field, occ, nullptr, [&](dmContext *in) { return json_members(rc, in, item); }, 1562);
    if (type == FLD_VIEW32) {
        char *sub = nullptr;
        cJSON *members = item;
        std::string view;
        // A view member already knows its view, so the object holds the members directly.
        if (c->kind == DMC_VIEW32) {
            if (const char *err = dmContextGetSubtype(c, key, &sub, rc->dm))
                return err;
            view = sub ? sub : "";
            free(sub);
        } else {
            // A fielded buffer's field does not tell the view, so the object must have exactly one
            // member, named after the view and itself an object: {"F":{"V":{"x":1}}} gives view V
            // with member x.
            if (!item->child || item->child->next || !item->child->string || !cJSON_IsObject(item->child))
                return fail(rc, 1552, key);
            view = item->child->string;
            members = item->child;
        }
        return add_built(rc, c, field, occ, view.c_str(),
                         [&](dmContext *in) { return json_members(rc, in, members); }, 1562);
    }
    if (type == QBL_REC_GROUP_FIELD_TYPE && c->kind == DMC_RECORD) {
        // A group is filled in place, so there is no add. Working on a copy of the cursor leaves
        // the position of C as it was for the members that follow; the third object under KEY
        // enters occurrence 2.
        dmContext inner = *c;
        inner.rec_occ = occ;
        if (recordContextEnter(&inner) != 0)
            return fail(rc, 1055, key, "the group's occurrences");
        return json_members(rc, &inner, item);
    }
    return nullptr;
}

const char *json_item(JsonCall &jc, const char *key, cJSON *item)
{
    // Arrays are flattened, because the elements recurse under the same key and counters:
    // [[1,2],[3]] becomes occurrences 0, 1 and 2.
    if (cJSON_IsArray(item) && item->child) {
        for (cJSON *e = item->child; e; e = e->next) {
            if (const char *err = json_item(jc, key, e))
                return err;
        }
        return nullptr;
    }
    // Starts at 0 for a new name. The reference stays valid when the map grows, since
    // unordered_map does not move its elements.
    int32_t &occ = jc.counters[key];
    const char *err = cJSON_IsObject(item) && item->child ? json_object(jc, key, item, occ)
                                                          : json_scalar(jc, key, item, occ);
    occ++;
    return err;
}

/* XML: leaves are values, other elements embedded buffers or groups. */
const char *xml_elements(rest_conv *rc, dmContext *c, gdom_element *first);

const char *xml_leaf(rest_conv *rc, dmContext *c, const char *name, gdom_element *e, int32_t occ)
{
    int type = -1;
    // XML has no catch-all fields: an unknown element name fails the conversion for every kind of
    // buffer.
    if (field_type(rc, c, name, &type)) {
        std::string why = rc->dm->error_text;
        return fail(rc, 1554, name, why.c_str());
    }
    return rest_add_text(rc, c, name, type, gdom_text(e), occ);
}

// Called for an element with at least one child, so first is not null. For a QBL32 field the
// children are the fields themselves; views and groups need one more element level in between.
const char *xml_complex(rest_conv *rc, dmContext *c, const char *name, gdom_element *e, int32_t occ)
{
    int type = -1;
    if (field_type(rc, c, name, &type)) {
        std::string why = rc->dm->error_text;
        return fail(rc, 1554, name, why.c_str());
    }
    gdom_element *first = gdom_first(e);
    if (type == FLD_QBL32)
        return add_built(rc, c, name, occ, nullptr, [&](dmContext *in) { return xml_elements(rc, in, first); }, 1556);
    if (type == FLD_VIEW32) {
        // The level between the field and its members must itself have children:
        // <F><V><x>1</x></V></F> is accepted, <F><V/></F> is not.
        if (!gdom_first(first))
            return fail(rc, 1552, name);
        // The view name is taken from the document even on a VIEW32 cursor, where the JSON side
        // asks the cursor instead.
        std::string view = gdom_local(first->name);
        return add_built(rc, c, name, occ, view.c_str(),
                         [&](dmContext *in) { return xml_elements(rc, in, gdom_first(first)); }, 1556);
    }
    if (type == QBL_REC_GROUP_FIELD_TYPE && c->kind == DMC_RECORD) {
        // Groups also have the inner element here, though its name is not used; in JSON the
        // group's members stand directly in the object.
        if (!gdom_first(first))
            return fail(rc, 1552, name);
        dmContext inner = *c;
        inner.rec_occ = occ;
        if (recordContextEnter(&inner) != 0)
            return fail(rc, 1055, name, "the group's occurrences");
        return xml_elements(rc, &inner, gdom_first(first));
    }
    return fail(rc, 1553, name);
}

const char *xml_elements(rest_conv *rc, dmContext *c, gdom_element *first)
{
    // Repeated elements need not be adjacent: in A, B, A the second A becomes occurrence 1.
    Counters counters;
    for (gdom_element *e = first; e; e = gdom_next(e)) {
        const char *name = gdom_local(e->name);
        int32_t &occ = counters[name];
        const char *err = gdom_first(e) ? xml_complex(rc, c, name, e, occ) : xml_leaf(rc, c, name, e, occ);
        if (err)
            return err;
        occ++;
    }
    return nullptr;
}

/* Opens the cursor of a top-level conversion. */
const char *open_top(rest_conv *rc, dmContext *c, int kind, const char *subtype, int number)
{
    // The subtype is passed on just for kinds from DMC_X_C_TYPE upwards, so this depends on the
    // numeric order of the DMC_ constants.
    dmContextInit(c, kind, kind >= DMC_X_C_TYPE ? subtype : nullptr, nullptr, 0);
    if (const char *err = dmContextOpen(c, rc->dm)) {
        std::string text = err;
        return fail(rc, number, text.c_str());
    }
    return nullptr;
}

// Ends a conversion either way. With ERR set, or if closing fails, the cursor is freed and OUT
// stays untouched; otherwise the buffer passes to OUT and the cursor is deliberately not freed.
const char *finish_top(rest_conv *rc, dmContext *c, const char *err, dm_buffer *out)
{
    if (!err)
        err = dmContextClose(c, rc->dm);
    if (err) {
        dmContextFree(c, rc->dm);
        return err;
    }
    out->buffer = c->buffer;
    out->length = static_cast<int32_t>(c->size);
    return nullptr;
}

} // namespace

// Adds one XML text as occurrence OCC. The caller supplies the type, so no lookup is made here.
const char *rest_add_text(rest_conv *rc, dmContext *c, const char *name, int type, const char *text, int32_t occ)
{
    if (type == FLD_MBSTRING)
        return rest_text_to_mbstring(rc, name, text, occ, c) == 0 ? nullptr : rc->dm->error_text;
    Value val;
    if (const char *err = text_value(rc, name, type, text, 0, &val))
        return err;
    return add(rc, c, name, occ, val.data, val.length, 1556);
}

const char *convertJSON2Vnx(rest_conv *rc, int kind, const char *subtype, cJSON *tree, dm_buffer *out)
{
    if (!tree)
        return fail(rc, 1558, "");
    dmContext c;
    if (const char *err = open_top(rc, &c, kind, subtype, 1557))
        return err;
    const char *err = nullptr;
    // A document that is just null is accepted and gives a buffer with nothing added; an array or
    // a scalar is refused. The error still goes through finish_top so that the opened cursor is
    // freed.
    if (cJSON_IsObject(tree))
        err = json_members(rc, &c, tree);
    else if (!cJSON_IsNull(tree))
        err = fail(rc, 1558, "the document is no object");
    return finish_top(rc, &c, err, out);
}

const char *convertXML2Vnx(rest_conv *rc, int kind, const char *subtype, gdom_element *root, dm_buffer *out)
{
    if (!root)
        return fail(rc, 1551, "");
    dmContext c;
    if (const char *err = open_top(rc, &c, kind, subtype, 1550))
        return err;
    // The document element names the request, not a field: its children
    // are the fields.
    const char *err = xml_elements(rc, &c, gdom_first(root));
    // A root without child elements is no error: the loop in xml_elements does not run and the
    // buffer is returned with nothing added.
    return finish_top(rc, &c, err, out);
}
