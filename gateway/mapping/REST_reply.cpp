/*
 * REST_reply.cpp - the reply converters of the REST mapping: a structured
 * typed buffer, walked with the cursor, into a JSON tree, an XML tree or
 * a query string (see REST.h).
 *
 * 64-bit and unsigned long values go out as raw number text, so that
 * they keep every digit; a double is written with the fewest digits that
 * read back as the same double.  Query strings are percent-encoded.
 */
#include "REST_mapping.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record.h"
#include "restjson.h"
#include "sco.h"

namespace {

/* One item of a walk; frees what the cursor handed out. */
struct Item {
    // The destructor asks this cursor who owns the value, so the cursor must outlive the item.
    const dmContext *c;
    char *name = nullptr;
    char *value = nullptr;
    int32_t length = 0;
    explicit Item(const dmContext *cursor) : c(cursor) {}
    ~Item()
    {
        free(name);
        // The name is freed unconditionally, the value only when the cursor reports it as owned;
        // otherwise it belongs elsewhere. Each walk declares its item inside the loop, so this
        // runs before the next dmContextNext changes the cursor.
        if (dmContextValueOwned(c))
            free(value);
    }
};

// Returns the context's own error text, which the next dm_error replaces. A caller that quotes an
// earlier error therefore passes it through a temporary std::string, so that the text is not
// overwritten while it is being read.
const char *fail(rest_conv *rc, int number, const char *a = "", const char *b = nullptr)
{
    if (b)
        dm_error(rc->dm, number, a, b);
    else
        dm_error(rc->dm, number, a);
    vnx_userlog("%s", rc->dm->error_text);
    return rc->dm->error_text;
}

// Copies the bytes instead of casting the pointer, because a value inside a typed buffer need not
// be aligned for T. The caller must choose a T no wider than the stored value.
template <class T>
T load(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

std::string shortest(double d)
{
    char buf[40];
    rest_double_text(d, buf, sizeof buf);
    return buf;
}

// Encodes one 16-bit unit in one to three bytes. For example 0xE9 takes the two-byte branch and
// gives C3 A9, and 0x20AC takes the last branch and gives E2 82 AC.
std::string utf8_of(uint16_t w)
{
    std::string s;
    if (w < 0x80) {
        s += static_cast<char>(w);
    } else if (w < 0x800) {
        s += static_cast<char>(0xC0 | (w >> 6));
        s += static_cast<char>(0x80 | (w & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (w >> 12));
        s += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (w & 0x3F));
    }
    return s;
}

/* The text of a scalar value for XML and query strings; false for a type
 * that is no scalar. */
bool scalar_text(rest_conv *rc, dmContext *c, int type, const Item &it, std::string *out, const char **err)
{
    const char *v = it.value;
    char buf[64];
    *err = nullptr;
    // Three outcomes: false for a type that is no scalar, true with *err set when a conversion
    // failed, and true with *out filled. Callers must test *err after a true result. The integer
    // cases break to the shared copy of buf at the end; the others return directly.
    switch (type) {
    case FLD_SHORT: snprintf(buf, sizeof buf, "%d", load<int16_t>(v)); break;
    case FLD_LONG:
    // FLD_LONG is stored in 32 bits here, whatever the size of the platform's long; reading a
    // native long could run into the bytes that follow.
    case FLD_INT: snprintf(buf, sizeof buf, "%" PRId32, load<int32_t>(v)); break;
    case FLD_UINT:
    case FLD_ULONG: snprintf(buf, sizeof buf, "%" PRIu32, load<uint32_t>(v)); break;
    case FLD_LLONG: snprintf(buf, sizeof buf, "%" PRId64, load<int64_t>(v)); break;
    case FLD_ULLONG: snprintf(buf, sizeof buf, "%" PRIu64, load<uint64_t>(v)); break;
    case FLD_FLOAT: *out = shortest(load<float>(v)); return true;
    case FLD_DOUBLE:
    case FLD_LDOUBLE: *out = shortest(load<double>(v)); return true;
    case FLD_CHAR:
    case FLD_BOOL:
    case FLD_UCHAR:
    // A NUL character gives empty text rather than a string holding one NUL byte.
    case FLD_SCHAR: out->assign(v, v[0] ? 1 : 0); return true;
    case FLD_WCHAR: *out = utf8_of(load<uint16_t>(v)); return true;
    // The length bounds the scan, so a value without a NUL is not read past its end, and a NUL
    // counted in the length is not copied.
    case FLD_STRING: out->assign(v, strnlen(v, static_cast<size_t>(it.length))); return true;
    case FLD_CARRAY: {
        // The encoded text is allocated in engine memory and is not freed here. An empty value
        // skips the encoder, so a null result can only mean that memory ran out. The three bytes
        // "abc" become "YWJj".
        const char *b64 = it.length > 0 ? soap_s2base64(rc->sco->soap, reinterpret_cast<const unsigned char *>(v),
                                                         nullptr, it.length)
                                         : "";
        if (!b64) {
            *err = dm_memory_error(rc->dm, "REST_reply.cpp", __LINE__);
            return true;
        }
        *out = b64;
        return true;
    }
    case FLD_MBSTRING: {
        char *text = nullptr;
        if (rest_mbstring_to_text(rc, v, it.length, &text, c) != 0) {
            *err = rc->dm->error_text;
            return true;
        }
        *out = text ? text : "";
        return true;
    }
    default: return false;
    }
    *out = buf;
    return true;
}

/* A cursor over an embedded value of field type TYPE: the inner buffer, an
 * embedded view (VIEW set to its name) or the entered group. */
const char *inner_cursor(rest_conv *rc, dmContext *c, int type, const Item &it, dmContext *inner,
                         std::string *view)
{
    // Nested buffers and views get a fresh cursor that dmContextOpen starts at the end; a record
    // group takes the last branch and continues on a copy of the outer cursor.
    if (type == FLD_QBL32 || type == FLD_QBL) {
        dmContextInit(inner, type == FLD_QBL32 ? DMC_QBL32 : DMC_QBL, nullptr, it.value, it.length);
    } else if (type == FLD_VIEW32) {
        // An embedded view comes in two shapes. Inside another view the value is the structure
        // itself, and its type name must be asked for; elsewhere the value is a small record that
        // holds the name and a pointer to the data. The name is read with a bound because it may
        // fill its space without a NUL.
        char *data = it.value;
        if (c->kind == DMC_VIEW32) {
            char *sub = nullptr;
            if (const char *err = dmContextGetSubtype(c, it.name, &sub, rc->dm))
                return err;
            *view = sub ? sub : "";
            free(sub);
        } else {
            *view = std::string(it.value + QBL_VIEWREC_NAME, strnlen(it.value + QBL_VIEWREC_NAME, QBL_VIEWNAME_MAX));
            memcpy(&data, it.value + QBL_VIEWREC_DATA, sizeof data);
        }
        // The name passed is the caller's string, which stays alive while the caller walks the
        // inner cursor.
        dmContextInit(inner, DMC_VIEW32, view->c_str(), data, it.length);
    } else {
        *inner = *c;
        // Entering works on the copy, so the outer cursor keeps its place and the walk goes on
        // after the group.
        if (recordContextEnter(inner) != 0)
            return fail(rc, 1055, it.name, "the group's occurrences");
        // This path returns without dmContextOpen, so the flag is set by hand.
        inner->more = 1;
        return nullptr;
    }
    return dmContextOpen(inner, rc->dm);
}

bool embedded(int type, const dmContext *c)
{
    // The group type number counts only when a record is being walked. This test also protects
    // inner_cursor, whose last branch takes whatever is no buffer or view for a group.
    return type == FLD_QBL32 || type == FLD_QBL || type == FLD_VIEW32 ||
           (type == QBL_REC_GROUP_FIELD_TYPE && c->kind == DMC_RECORD);
}

// Declared ahead because json_value and json_of_cursor call each other, one level of nesting per
// round.
cJSON *json_of_cursor(rest_conv *rc, dmContext *c, const cJSON *tmpl, const char **err);

cJSON *json_value(rest_conv *rc, dmContext *c, int type, const Item &it, const cJSON *tmpl, const char **err)
{
    const char *v = it.value;
    char buf[32];
    switch (type) {
    case FLD_SHORT: return cJSON_CreateNumber(load<int16_t>(v));
    case FLD_INT: return cJSON_CreateNumber(load<int32_t>(v));
    case FLD_UINT: return cJSON_CreateNumber(load<uint32_t>(v));
    case FLD_FLOAT: return rest_json_double(load<float>(v));
    case FLD_DOUBLE:
    case FLD_LDOUBLE: return rest_json_double(load<double>(v));
    case FLD_LONG: return rest_json_int32(load<int32_t>(v));
    // Only a leading T or t is true; any other character gives false. XML and query strings carry
    // the character itself instead.
    case FLD_BOOL: return cJSON_CreateBool(v[0] == 'T' || v[0] == 't');
    case FLD_ULONG: snprintf(buf, sizeof buf, "%" PRIu32, load<uint32_t>(v)); return rest_json_raw_number(buf);
    // A cJSON number is a double, exact only up to 2^53: 9007199254740993 would come out as
    // 9007199254740992. The raw text keeps the last digit.
    case FLD_LLONG: snprintf(buf, sizeof buf, "%" PRId64, load<int64_t>(v)); return rest_json_raw_number(buf);
    case FLD_ULLONG: snprintf(buf, sizeof buf, "%" PRIu64, load<uint64_t>(v)); return rest_json_raw_number(buf);
    default: break;
    }
    std::string text;
    if (scalar_text(rc, c, type, it, &text, err))
        return *err ? nullptr : cJSON_CreateString(text.c_str());
    if (!embedded(type, c)) {
        dm_error(rc->dm, 1571, it.name, type);
        vnx_userlog("%s", rc->dm->error_text);
        *err = rc->dm->error_text;
        return nullptr;
    }
    dmContext inner;
    std::string view;
    if ((*err = inner_cursor(rc, c, type, it, &inner, &view)))
        return nullptr;
    const cJSON *t = tmpl;
    cJSON *obj = json_of_cursor(rc, &inner, t, err);
    // The wrapper names the view's type, which a field does not fix: field F holding view V with x
    // = 1 gives {"F":{"V":{"x":1}}}. A view that is a member of another view is not wrapped.
    if (obj && type == FLD_VIEW32 && c->kind != DMC_VIEW32) {
        cJSON *wrap = cJSON_CreateObject();
        cJSON_AddItemToObject(wrap, view.c_str(), obj);
        obj = wrap;
    }
    return obj;
}

cJSON *json_of_cursor(rest_conv *rc, dmContext *c, const cJSON *tmpl, const char **err)
{
    cJSON *root = cJSON_CreateObject();
    for (;;) {
        Item it(c);
        // The end of the data is no error: it is signalled by the cursor's more flag, tested only
        // after this call has succeeded.
        if ((*err = dmContextNext(c, &it.name, &it.value, &it.length, rc->dm))) {
            fail(rc, 1572, "", std::string(*err).c_str());
            break;
        }
        if (!c->more)
            return root;
        // This lookup ignores case, so a template member matches a field spelled in another case.
        // The array lookup below is case-sensitive, so that reply members differing only in case
        // stay apart.
        const cJSON *t = tmpl ? cJSON_GetObjectItem(tmpl, it.name) : nullptr;
        const cJSON *flag = t ? cJSON_GetObjectItem(t, "@isarray") : nullptr;
        int32_t count = 0;
        int type = -1;
        if ((*err = dmContextPeekOccur(c, it.name, &count, rc->dm)) ||
            (*err = dmContextGetType(c, it.name, &type, rc->dm)))
            break;
        cJSON *value = json_value(rc, c, type, it, t, err);
        if (!value)
            break;
        // Without the template flag a single occurrence of 5 is written as 5, and a client would
        // see the shape change when a second one appears; with the flag it is [5] from the start.
        if (cJSON_IsTrue(flag) || count >= 2) {
            cJSON *array = cJSON_GetObjectItemCaseSensitive(root, it.name);
            if (!array) {
                array = cJSON_CreateArray();
                cJSON_AddItemToObject(root, it.name, array);
            }
            cJSON_AddItemToArray(array, value);
        } else {
            cJSON_AddItemToObject(root, it.name, value);
        }
    }
    // Deleting the root frees every value already attached, so a failed walk returns no partial
    // tree. A null value without an error text falls back to the context's text, so *err is set on
    // each failure.
    cJSON_Delete(root);
    if (!*err)
        *err = rc->dm->error_text;
    return nullptr;
}

// On failure the elements added so far stay under the parent; convertVnx2XML releases the whole
// tree from its root.
const char *xml_of_cursor(rest_conv *rc, dmContext *c, gdom_element *parent)
{
    for (;;) {
        Item it(c);
        if (const char *err = dmContextNext(c, &it.name, &it.value, &it.length, rc->dm))
            return fail(rc, 1567, std::string(err).c_str());
        if (!c->more)
            return nullptr;
        int type = -1;
        if (const char *err = dmContextGetType(c, it.name, &type, rc->dm))
            return err;
        // Each occurrence gets its own element, so a repeated field becomes siblings of the same
        // name, with no array around them.
        gdom_element *e = gdom_add_child(parent, nullptr, it.name);
        if (!e)
            return dm_memory_error(rc->dm, "REST_reply.cpp", __LINE__);
        std::string text;
        const char *err = nullptr;
        if (scalar_text(rc, c, type, it, &text, &err)) {
            if (err)
                return err;
            if (gdom_set_text(e, text.c_str()) != 0)
                return dm_memory_error(rc->dm, "REST_reply.cpp", __LINE__);
            continue;
        }
        if (!embedded(type, c)) {
            dm_error(rc->dm, 1566, it.name, type);
            vnx_userlog("%s", rc->dm->error_text);
            return rc->dm->error_text;
        }
        dmContext inner;
        std::string view;
        if ((err = inner_cursor(rc, c, type, it, &inner, &view)))
            return err;
        // A nested buffer's fields go straight into the field's element. A view gets one more
        // level named after its type, also inside another view, unlike in JSON. A group gets a
        // second level with its own name: G holds an inner G that holds the fields.
        gdom_element *holder = e;
        if (type == FLD_VIEW32)
            holder = gdom_add_child(e, nullptr, view.c_str());
        else if (type == QBL_REC_GROUP_FIELD_TYPE)
            holder = gdom_add_child(e, nullptr, it.name);
        if (!holder)
            return dm_memory_error(rc->dm, "REST_reply.cpp", __LINE__);
        if ((err = xml_of_cursor(rc, &inner, holder)))
            return err;
    }
}

const char *open_on(rest_conv *rc, dmContext *c, int kind, const char *subtype, const dm_buffer *in, int number)
{
    // Only kinds from DMC_X_C_TYPE upwards receive the subtype, so the order of the kind constants
    // matters here.
    dmContextInit(c, kind, kind >= DMC_X_C_TYPE ? subtype : nullptr, in->buffer, in->length);
    if (const char *err = dmContextOpen(c, rc->dm))
        return fail(rc, number, std::string(err).c_str());
    return nullptr;
}

} // namespace

cJSON *convertVnx2JSON(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in, const cJSON *tmpl,
                       int top_level_array)
{
    dmContext c;
    if (open_on(rc, &c, kind, subtype, in, 1568))
        return nullptr;
    const char *err = nullptr;
    cJSON *root = json_of_cursor(rc, &c, tmpl, &err);
    if (!root || !top_level_array)
        return root;
    // The bare value of a reply that holds one field (an array of it).
    if (!root->child) {
        // An empty reply becomes [], so the client still receives an array.
        cJSON_Delete(root);
        return cJSON_CreateArray();
    }
    if (root->child->next)
        return root;
    // The member is detached before its parent is deleted, or it would be freed along with it.
    // {"A":[1,2]} becomes [1,2] and {"A":5} becomes [5], while {"A":1,"B":2} has already been
    // returned unchanged.
    cJSON *only = cJSON_DetachItemViaPointer(root, root->child);
    cJSON_Delete(root);
    if (cJSON_IsArray(only))
        return only;
    cJSON *array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, only);
    return array;
}

gdom_element *convertVnx2XML(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in)
{
    dmContext c;
    if (open_on(rc, &c, kind, subtype, in, 1563))
        return nullptr;
    gdom_element *root = gdom_new_root(rc->sco->soap);
    if (!root) {
        fail(rc, 1492);
        return nullptr;
    }
    const char *name = subtype && *subtype ? subtype : "root";
    // The name is copied into engine memory, so the tree does not depend on the caller's subtype
    // string.
    root->name = soap_strdup(root->soap, name);
    // xml_of_cursor returns null on success, so a non-null result is the error case.
    if (!root->name || xml_of_cursor(rc, &c, root)) {
        gdom_release(root);
        return nullptr;
    }
    return root;
}

char *convertVnx2QueryString(rest_conv *rc, int kind, const char *subtype, const dm_buffer *in)
{
    dmContext c;
    if (open_on(rc, &c, kind, subtype, in, 1715))
        return nullptr;
    std::string q;
    for (;;) {
        Item it(&c);
        if (const char *err = dmContextNext(&c, &it.name, &it.value, &it.length, rc->dm)) {
            fail(rc, 1714, "", std::string(err).c_str());
            return nullptr;
        }
        if (!c.more)
            break;
        int type = -1;
        if (dmContextGetType(&c, it.name, &type, rc->dm))
            return nullptr;
        std::string text;
        const char *err = nullptr;
        // A query string is flat, so one nested value fails the whole conversion. Repeated fields
        // simply repeat the key, as in a=1&a=2.
        if (!scalar_text(rc, &c, type, it, &text, &err)) {
            fail(rc, 1717, it.name);
            return nullptr;
        }
        if (err)
            return nullptr;
        if (!q.empty())
            q += '&';
        q += url_percent_encode(it.name) + "=" + url_percent_encode(text);
    }
    // A buffer without fields still yields an allocated empty string, so null always means
    // failure.
    char *out = static_cast<char *>(WS_malloc_any(q.size() + 1));
    if (!out) {
        dm_memory_error(rc->dm, "REST_reply.cpp", __LINE__);
        return nullptr;
    }
    memcpy(out, q.c_str(), q.size() + 1);
    return out;
}

std::string url_percent_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes are taken as unsigned; a negative char would give a negative index into the hex
    // table. A blank becomes %20, not "+", and the byte 0xE9 becomes %E9.
    for (unsigned char b : text) {
        bool safe = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_' || b == '~';
        if (safe) {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}
