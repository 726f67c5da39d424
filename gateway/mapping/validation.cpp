/*
 * validation.cpp - payload validation and encoding detection (see
 * validation.h).
 */
#include "validation.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "drosktrace.h"
#include "kestin.h"
#include "scostore.h"

namespace {

// An empty slot means no check. The table starts out zeroed, so run_validation accepts everything
// until validation_init has run.
validation_fn validation_table[VALIDATION_SLOTS];

const char *const E_EMPTY = "SOAP Validation: Payload is empty";
const char *const E_INTERNAL = "SOAP Validation: Internal Error";


const char *mapping_name(int kind)
{
    return kind == 0 ? "Invalid" : kind == CFG_MAP_INTERNAL ? "Internal" : "External";
}

/* The schema information validation uses: the element's or the type's,
 * when it lies in an external namespace. */
const cfg_schema_info *external_schema(const cfg_buffer_def *def)
{
    if (def->element && *def->element && def->element_schema.xmlns_type == CFG_XMLNS_EXT)
        return &def->element_schema;
    if (def->xsi_type && *def->xsi_type && def->type_schema.xmlns_type == CFG_XMLNS_EXT)
        return &def->type_schema;
    return nullptr;
}

/* ---------------------------------------------------------------------
 * The sequence walk
 * ------------------------------------------------------------------- */

const char *element_name(const cfg_param *p)
{
    // The result is never NULL, so callers can compare and print it directly.
    return (p->xml_name && *p->xml_name) ? p->xml_name : (p->name ? p->name : "");
}

bool has(const char *s)
{
    return s && *s;
}

bool same(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

/* The group P belongs to ("" for none): its choice group, or its own
 * element name when the next parameter names it as choice group. */
std::string group_of(const cfg_param *p)
{
    // The first member of a choice carries no choice name itself; its followers name it. With
    // parameters A, B and C where B and C have choice A, the look at A's next parameter puts A
    // into group A as well. The comparison uses the parameter's name, not its XML name.
    if (has(p->choice))
        return p->choice;
    if (p->next && has(p->next->choice) && same(p->next->choice, p->name))
        return p->name;
    return "";
}

const char *child_name(const gdom_element *c)
{
    return gdom_local(c->name);
}

// State of one walk: child is the next element not yet consumed (NULL at the end), group the
// choice group now open (empty for none), and satisfied tells whether that group has had its
// member.
struct Walk {
    DataMappingContext *ctx;
    gdom_element *child = nullptr;
    std::string group;
    bool satisfied = false;
};

/* Counts the occurrences of the current child's name from the child on,
 * checks them against P's limits and moves past them. */
const char *count(Walk *w, const cfg_param *p)
{
    const std::string name = child_name(w->child);
    int n = 0;
    gdom_element *c = w->child;
    // Only adjacent children of the same name are counted; the same name further on, after another
    // element, is not part of this run.
    while (c && name == child_name(c)) {
        n++;
        c = gdom_next(c);
    }
    w->child = c;
    // A hidden parameter still consumes its children, but its limits are not applied.
    if (p->flags & CFG_PF_HIDDEN)
        return nullptr;
    // A limit of zero or less is no limit. With a maximum of 2, three children in a row give 1055.
    if (p->max_occurs > 0 && n > p->max_occurs)
        return dm_error(w->ctx, 1055, element_name(p), p->max_occurs);
    if (p->min_occurs > 0 && n < p->min_occurs)
        return dm_error(w->ctx, 1036, element_name(p), p->min_occurs);
    return nullptr;
}

/* A required member P of the open group does not match the child: one of
 * the following members may.  *AT becomes the member that matched. */
const char *search_group(Walk *w, const cfg_param **at)
{
    const std::string name = child_name(w->child);
    // The search runs past the end of the group on purpose: a name found outside it gives 1080 or
    // 1077, a name found nowhere gives 1099.
    for (const cfg_param *q = (*at)->next; q; q = q->next) {
        if (name != element_name(q))
            continue;
        std::string g = group_of(q);
        if (g.empty())
            return dm_error(w->ctx, 1080, w->group.c_str());
        if (g != w->group)
            return dm_error(w->ctx, 1077, name.c_str());
        if (w->satisfied)
            return dm_error(w->ctx, 1078, name.c_str());
        // Moving the caller's parameter to the match makes its loop go on behind it. If A, B and C
        // form a group and the child is C, the search from A ends at C and B is never asked for.
        w->satisfied = true;
        *at = q;
        return count(w, q);
    }
    return dm_error(w->ctx, 1099, name.c_str());
}

} // namespace

int validation_init(void)
{
    // Slots 0 and 1 share the schema check; slot 2 stays empty, so run_validation reports no error
    // for it.
    validation_table[0] = runSOAPValidation;
    validation_table[1] = runSOAPValidation;
    validation_table[2] = nullptr;
    return 0;
}

const char *run_validation(gdom_element *element, const cfg_buffer_def *def, int slot, SCO *sco, int is_response)
{
    // A slot outside the table or without a function counts as not subject to validation, which
    // callers see as NULL, the same as valid.
    if (slot < 0 || slot >= VALIDATION_SLOTS || !validation_table[slot])
        return nullptr;
    return validation_table[slot](element, def, sco, is_response);
}

const char *validation_noop(gdom_element *, const cfg_buffer_def *, SCO *, int)
{
    return nullptr;
}

const char *runSOAPValidation(gdom_element *element, const cfg_buffer_def *def, SCO *sco, int is_response)
{
    // Without the element, the definition or the soap context the check does not apply, and the
    // result is the same NULL as for a valid payload.
    if (!element || !def || !sco || !sco->soap)
        return nullptr;
    const cfg_instance *inst = dm_instance_of(static_cast<cfg_handle *>(sco->cfg_handle));
    const bool on = inst && (inst->flags & CFG_IF_SOAP_VALIDATION);
    // Traced before the decision to skip, so the log also shows why a payload was not checked.
    drosk_trace(200, "<%s> <%d>:<%s>:<%s>:<%s>:<%s>:validation-switch<%s>:datamapping-mode<%s>:encoded<%s>",
                "runSOAPValidation", 200, sco->service_name ? sco->service_name : "",
                sco->service_name ? sco->service_name : "",
                sco->direction == SCO_DIR_OUTBOUND ? "outbound" : "inbound", is_response ? "response" : "request",
                on ? "Enabled" : "Disabled", mapping_name(def->mapping), sco->encoded_flag ? "Encoded" : "Literal");
    // The schema check needs all of these: the instance switch on, a mapping that is not external,
    // a literal body, and an element or type from an external namespace.
    const cfg_schema_info *schema = external_schema(def);
    if (!on || def->mapping == CFG_MAP_EXTERNAL || sco->encoded_flag || !schema)
        return nullptr;
    // What is validated is the first child of the element, not the element itself.
    gdom_element *payload = gdom_first(element);
    if (!payload)
        return E_EMPTY;
    char *text = nullptr;
    size_t length = 0;
    if (gdom_to_bytes(payload, &text, &length) != 0)
        return E_INTERNAL;
    char message[128];
    message[0] = '\0';
    // The library works on text, so the subtree is serialized first; the text is released right
    // after the call, before either outcome returns.
    int rc = cfg_validate_body(static_cast<cfg_handle *>(sco->cfg_handle), text, schema, message, sizeof message);
    WS_free(text);
    if (rc == 0)
        return nullptr;
    // The message lives on the stack, so it is copied into soap memory before it is returned. An
    // empty message or a failed copy falls back to the constant text, so a failure never comes
    // back as NULL.
    const char *copy = soap_strdup(sco->soap, *message ? message : E_INTERNAL);
    return copy ? copy : E_INTERNAL;
}

const char *runSeqValidation(gdom_element *element, DataMappingContext *ctx, SCO *, int request,
                             const char *service, const char *sco_service, const char *direction,
                             int is_response)
{
    Walk w;
    w.ctx = ctx;
    // Two positions advance together: p over the configured parameters and w.child over the
    // elements. With A required, B optional and C required, the children A, C pass: A consumes its
    // run, B is skipped, C matches.
    w.child = gdom_first(element);
    if (!w.child)
        return dm_error(ctx, 1030, "buffer");
    for (const cfg_param *p = cfg_current_param(ctx->cfg, CFG_CURSOR_BODY); p; p = p->next) {
        drosk_trace(200, "<%s> <%d>:<%d>:<%s>:<%s>:<%s>:<%s>:name<%s>:type<%s>:minOccur<%d>:maxOccur<%d>",
                    "runSeqValidation", 200, request, service ? service : "", sco_service ? sco_service : "",
                    direction ? direction : "", is_response ? "response" : "request", element_name(p),
                    p->type ? p->type : "", p->min_occurs, p->max_occurs);
        const char *ename = element_name(p);
        std::string g = group_of(p);
        // Reached on entering a group, on leaving one and on passing from one to the next. The
        // check for a missing member must come before the state is reset for the new group.
        if (g != w.group) {
            // The open group ends here: it must have had its member.
            if (!w.group.empty() && !w.satisfied)
                return dm_error(ctx, p->next ? 1080 : 1081, w.group.c_str());
            w.group = g;
            w.satisfied = false;
        }
        const bool member = !g.empty();
        // The children are used up. A remaining parameter is acceptable when it is hidden,
        // optional, an attribute by its XML name, or in a group that already has its member; any
        // other gives 1039.
        if (!w.child) {
            if ((p->flags & CFG_PF_HIDDEN) || (member && w.satisfied) || p->min_occurs == 0 ||
                (p->xml_name && strstr(p->xml_name, "attribute")))
                continue;
            return dm_error(ctx, 1039, ename);
        }
        if (strcmp(child_name(w.child), ename) == 0) {
            // A choice allows one member: for a choice of A and B, the children A, B fail here at
            // B with 1079.
            if (member && w.satisfied)
                return dm_error(ctx, 1079, child_name(w.child));
            if (member)
                w.satisfied = true;
            // count moves w.child past the whole run, so the next parameter is compared with the
            // first element of another name.
            if (const char *e = count(&w, p))
                return e;
            continue;
        }
        // The other members of a group that has its member are passed over.
        if (member && w.satisfied)
            continue;
        if (p->min_occurs == 0) {
            // This optional parameter takes the child at hand whatever its name is, since count
            // goes by the child's own name; only the limits of the parameter apply.
            if (p->name && strcasecmp(p->name, "TA_WS_SOAP_FAULTCONTENT") == 0) {
                if (const char *e = count(&w, p))
                    return e;
                continue;
            }
            // An optional parameter that does not match is skipped in the hope of a later one; at
            // the last parameter nothing is left that could take the child.
            if (!p->next)
                return dm_error(ctx, 1037, child_name(w.child));
            continue;
        }
        if (!member) {
            if (p->flags & CFG_PF_HIDDEN)
                continue;
            return dm_error(ctx, 1037, child_name(w.child));
        }
        // The parameter is a required member of a group still without one. On success p stands on
        // the member that matched, and the loop continues after it.
        if (const char *e = search_group(&w, &p))
            return e;
    }
    return nullptr;
}

int detect_encoding(const char *payload, size_t length, char *name, size_t size)
{
    // The return value is 0 on every path; the outcome is only in name.
    if (!name || size == 0)
        return 0;
    name[0] = '\0';
    // Compared as unsigned bytes, because a signed char holding 0xEF would never equal 0xEF.
    const auto *b = reinterpret_cast<const unsigned char *>(payload);
    auto put = [&](const char *n) { snprintf(name, size, "%s", n); };
    if (!payload) {
        put("UTF-8");
        return 0;
    }
    if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        put("UTF-8");
        return 0;
    }
    if (length >= 4 && b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE && b[3] == 0xFF) {
        put("UTF-32BE");
        return 0;
    }
    // Must come before the UTF-16 test: FF FE 00 00 also begins with FF FE and would be taken for
    // UTF-16LE.
    if (length >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0x00 && b[3] == 0x00) {
        put("UTF-32LE");
        return 0;
    }
    if (length >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        put("UTF-16BE");
        return 0;
    }
    if (length >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        put("UTF-16LE");
        return 0;
    }
    // The default is stored first, so each early return below leaves UTF-8 in place.
    put("UTF-8");
    if (length < 4 || payload[0] != '<' || payload[1] != '?')
        return 0;
    // The declaration ends before the last byte; only its first 99 bytes
    // are examined.
    size_t end = 0;
    for (size_t i = 2; i + 1 < length; i++) {
        if (payload[i] == '?' && payload[i + 1] == '>') {
            end = i;
            break;
        }
    }
    if (end == 0)
        return 0;
    char decl[100];
    // The copy stops before the closing question mark and leaves room for the NUL that strstr and
    // strcspn rely on.
    size_t n = end < sizeof decl - 1 ? end : sizeof decl - 1;
    memcpy(decl, payload, n);
    decl[n] = '\0';
    const char *e = strstr(decl, "encoding=");
    if (!e)
        return 0;
    e += strlen("encoding=");
    if (*e != '"' && *e != '\'')
        return 0;
    e++;
    // For encoding="ISO-8859-1" the scan stops at the closing quote with k = 10. Reaching the NUL
    // means no closing quote was seen, and a partial name is not used.
    size_t k = strcspn(e, "\"'?");
    if (k == 0 || e[k] == '\0')
        return 0; // empty, or cut off by the examined length
    snprintf(name, size, "%.*s", (int)k, e);
    return 0;
}

const char *skip_bom(const char *payload, size_t length, size_t *rest)
{
    // The marks are tested in the same order as in detect_encoding, four bytes before two;
    // otherwise a UTF-32LE payload would keep two zero bytes in front. The result points into the
    // payload, nothing is copied.
    const auto *b = reinterpret_cast<const unsigned char *>(payload);
    size_t skip = 0;
    if (!payload)
        skip = 0;
    else if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        skip = 3;
    else if (length >= 4 && ((b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) ||
                             (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0)))
        skip = 4;
    else if (length >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE)))
        skip = 2;
    if (rest)
        *rest = length - skip;
    return payload ? payload + skip : payload;
}

const char *skip_xml_decl(const char *text, size_t length, size_t *rest)
{
    // Set before the first return, so text that is handed back unchanged comes with its full
    // length.
    if (rest)
        *rest = length;
    if (!text || length < 2 || text[0] != '<' || text[1] != '?')
        return text;
    size_t i = 2;
    while (i + 1 < length && !(text[i] == '?' && text[i + 1] == '>'))
        i++;
    if (i + 1 >= length)
        return text; // no end of the declaration: left as it is
    i += 2;
    // Bytes 1 to 32 count as blanks; a NUL or any other byte ends the skipping. For a 7-byte
    // declaration, a newline and a 4-byte element, i goes from 7 to 8 and rest becomes 4.
    while (i < length && text[i] >= 1 && text[i] <= 32)
        i++;
    if (rest)
        *rest = length - i;
    return text + i;
}
