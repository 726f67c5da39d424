/*
 * sections.cpp - the fixed data of the binary configuration: the section
 * table, the storage sizes the loader and the readers share, and the
 * name/code tables of buffer and schema types.
 *
 * The sizes here are the one place that says where record k of a section
 * lies (page (k / R) * P, byte (k % R) * L): the loader writes with them
 * and store.cpp reads with them.  Static data only; no locks.
 */
#include <cstddef>
#include <cstring>
#include <strings.h>

#include "tembra.h"
#include "tembra_internal.h"

static_assert(sizeof(cfg_request) == 240, "the request record is 240 bytes");
static_assert(offsetof(cfg_request, count) == 0, "counts first");
static_assert(offsetof(cfg_request, records) == 40, "record arrays at byte 40");
static_assert(offsetof(cfg_request, caller) == 230, "caller word at byte 230");
static_assert(offsetof(cfg_request, debug) == 232, "debug word at byte 232");
static_assert(sizeof(cfg_section_row) == 16, "section rows are 16 bytes");
static_assert(offsetof(cfg_section_row, length) == 12, "record length in the fourth word");
static_assert(sizeof(cfg_legacy_options) == 24, "legacy options are 24 bytes");

// Every record must fit the loader's write buffer.
static_assert(sizeof(cfg_deploy_record) <= CFG_RECORD_MAX, "deployment record too long");
static_assert(sizeof(cfg_instance_record) <= CFG_RECORD_MAX, "instance record too long");
static_assert(sizeof(cfg_definition_record) <= CFG_RECORD_MAX, "definition record too long");
static_assert(sizeof(cfg_binding_record) <= CFG_RECORD_MAX, "binding record too long");
static_assert(sizeof(cfg_endpoint_record) <= CFG_RECORD_MAX, "endpoint record too long");
static_assert(sizeof(cfg_operation_record) <= CFG_RECORD_MAX, "operation record too long");
static_assert(sizeof(cfg_policy_record) <= CFG_RECORD_MAX, "policy record too long");
static_assert(sizeof(cfg_plugin_record) <= CFG_RECORD_MAX, "plug-in record too long");
static_assert(sizeof(cfg_http_record) <= CFG_RECORD_MAX, "HTTP service record too long");

extern "C" {

cfg_section_row _wssection[CFG_SECTIONS] = {
    {"WSDEPLOY", 0, static_cast<int32_t>(sizeof(cfg_deploy_record))},
    {"WSINSTANCE", 0, static_cast<int32_t>(sizeof(cfg_instance_record))},
    {"WSDEFINITION", 0, static_cast<int32_t>(sizeof(cfg_definition_record))},
    {"WSBINDING", 0, static_cast<int32_t>(sizeof(cfg_binding_record))},
    {"WSENDPOINT", 0, static_cast<int32_t>(sizeof(cfg_endpoint_record))},
    {"WSOPERATION", 0, static_cast<int32_t>(sizeof(cfg_operation_record))},
    {"WSPOLICY", 0, static_cast<int32_t>(sizeof(cfg_policy_record))},
    {"WSPLUGIN", 0, static_cast<int32_t>(sizeof(cfg_plugin_record))},
    {"WSHTTP", 0, static_cast<int32_t>(sizeof(cfg_http_record))},
};

int cfg_section_sizes(int section, int32_t length, int32_t count, cfg_sizes *out)
{
    const int32_t page = 512;
    if (!out || section < 0 || section >= CFG_SECTIONS || length < 1 || count < 0)
        return -1;
    // A record longer than the write buffer could not be written whole.
    if (length > CFG_RECORD_MAX)
        return -1;
    int32_t p = (length + page - 1) / page;
    if (section == 0) {
        out->table_pages = p;
        out->per_chunk = 1;
        out->chunk_pages = p;
        return 0;
    }
    int32_t capacity = ((count + 20) / 10) * 10;
    if (length <= page) {
        out->chunk_pages = 1;
        out->per_chunk = page / length;
        out->table_pages = (capacity - 1) / out->per_chunk + 1;
    } else {
        out->chunk_pages = p;
        out->per_chunk = 1;
        out->table_pages = p * capacity;
    }
    return 0;
}

double cfg_device_estimate(const cfg_sizes sizes[CFG_SECTIONS])
{
    double total = 54;
    for (int i = 0; i < CFG_SECTIONS; i++)
        total += sizes[i].table_pages;
    return total * 1.2;
}

} // extern "C"

namespace {

const char *const k_buffer_types[] = {
    nullptr, "CARRAY", "QBL", "QBL32", "STRING", "VIEW", "VIEW32",
    "X_C_TYPE", "X_COMMON", "XML", "X_OCTET", "MBSTRING", "RECORD",
};

// Schema-type rows; 6 to 36 are the text-valued types, 18 string and 31
// decimal among them.
const char *const k_schema_types[] = {
    nullptr, "boolean", "base64Binary", "hexBinary", "float", "double",
    "anyURI", "date", "dateTime", "duration", "ENTITIES", "ENTITY", "gDay",
    "gMonth", "gMonthDay", "gYear", "gYearMonth", "ID", "string", "IDREF",
    "IDREFS", "language", "Name", "NCName", "NMTOKEN", "NMTOKENS",
    "normalizedString", "NOTATION", "QName", "time", "token", "decimal",
    "integer", "negativeInteger", "nonNegativeInteger", "nonPositiveInteger",
    "positiveInteger", "long", "unsignedLong", "int", "unsignedInt", "short",
    "unsignedShort", "byte", "unsignedByte",
};

} // namespace

extern "C" {

int cfg_buffer_type_code(const char *name)
{
    if (!name)
        return 0;
    for (int i = 1; i <= 12; i++)
        if (strcasecmp(name, k_buffer_types[i]) == 0)
            return i;
    return 0;
}

const char *cfg_buffer_type_name(int code)
{
    return code >= 1 && code <= 12 ? k_buffer_types[code] : nullptr;
}

int cfg_schema_type_code(const char *name)
{
    if (!name || !*name)
        return 0;
    const char *local = strchr(name, ':');
    local = local ? local + 1 : name;
    for (int i = 1; i <= 44; i++)
        if (strcmp(local, k_schema_types[i]) == 0)
            return i;
    return 0;
}

const char *cfg_schema_type_name(int code)
{
    return code >= 1 && code <= 44 ? k_schema_types[code] : nullptr;
}

} // extern "C"

namespace tembra {

int32_t record_length(int section)
{
    return _wssection[section].length;
}

void init_head(void *record, int section, int index)
{
    cfg_rec_head *h = static_cast<cfg_rec_head *>(record);
    h->mark = CFG_REC_MARK(section);
    h->length = record_length(section);
    h->index = index;
    h->reserved = 0;
}

bool is_record(const void *place, int section, int32_t length, int index)
{
    const cfg_rec_head *h = static_cast<const cfg_rec_head *>(place);
    return h->mark == CFG_REC_MARK(section) && h->length == length && h->index == index;
}

} // namespace tembra
