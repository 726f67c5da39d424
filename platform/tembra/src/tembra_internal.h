/*
 * tembra_internal.h - what the modules of the configuration library share
 * among themselves: record helpers, the snapshot of a stored
 * configuration, the service-metadata parser and the message numbers.
 */
#ifndef TEMBRA_INTERNAL_H
#define TEMBRA_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tembra.h"

namespace tembra {

// Messages of the library (tools' catalog, set 63).
enum {
    MSG_PROBLEM = 3401,     // (file, line, what is wrong)
    MSG_TOO_MANY = 3402,    // more problems than are shown: (file, limit)
    MSG_CONFIG = 3403,      // cannot read the configuration: (path, reason)
    MSG_INSTANCE = 3404,    // no instance of that id: (id, path)
    MSG_METADATA = 3405,    // no metadata for an operation: (operation, name) - user log
    MSG_NOT_YET = 3406,     // a feature that is not available yet: (what)
    MSG_POLICY = 3407,      // a policy file cannot be used: (instance, path, reason)
    MSG_WSDL = 3408,        // a definition cannot be described: (definition, what)
    MSG_DESCRIBES = 3409    // what a WSDL describes, at debug level 3: (definition, what)
};

int32_t record_length(int section);
void init_head(void *record, int section, int index);
bool is_record(const void *place, int section, int32_t length, int index);

// Copies SRC into the fixed field DST; false when it does not fit.
template <size_t N>
bool put(char (&dst)[N], const std::string &src)
{
    if (src.size() >= N || src.find('\0') != std::string::npos)
        return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

// All records of a stored configuration, read in one go.
struct Snapshot {
    int32_t length[CFG_SECTIONS] = {};
    std::vector<std::vector<unsigned char>> records[CFG_SECTIONS];
    // Position of each record by its index, -1 when none.
    std::vector<int> by_index[CFG_SECTIONS];
    const void *record(int section, int index) const;
};

// Reads the configuration at PATH/OFFSET with the current record lengths.
// 0, or -1 with a reason in *ERROR.
int load_snapshot(const std::string &path, long offset, Snapshot *snap, std::string *error);

// The configuration named by VESKCONFIG/VESKOFFSET; false with a reason.
bool config_location(std::string *path, long *offset, std::string *error);

// One service description of a metadata file.
struct MetaBuffer {
    std::string type;           // "" when the description has no such buffer
    std::string subtype;
    std::string element, xsi_type, encoding, mapping, custom;
    std::string ns, prefix, form, type_ns, type_prefix;
    std::string schema;         // schema file declaring the element, as written
    int schema_line = 0;
    int schema_type = -1;       // -1: the type's default
    int max_length = 0;
};

struct MetaParam {
    std::string name, type, subtype, choice, xml_name, xmlns, xsd_type, type_ns;
    int access = CFG_ACCESS_INOUT;
    int field_id = 0, min_occurs = -1, max_occurs = -1, max_length = 0;
    int fraction_digits = 0, flags = 0, schema_type = 0, member_index = -1;
    bool array = false, header = false, attribute = false;
    std::vector<MetaParam> children;
    int line = 0;
};

struct MetaService {
    std::string file;
    std::string service, vnxservice;
    MetaBuffer buffers[3];      // request, reply, fault
    std::vector<MetaParam> params;
};

// Parses metadata file PATH; false with every problem (line, what) in
// *ERRORS (line 0: the file as a whole).
bool parse_metadata(const std::string &path, MetaService *out,
                    std::vector<std::pair<int, std::string>> *errors);
// The directories metadata files are looked for in (see tembra.h).
std::vector<std::string> metadata_dirs(const std::string &deploy_file);
// The first existing "<name>.mif" of DIRS, or "".
std::string find_metadata(const std::vector<std::string> &dirs, const std::string &name);

int datatype_of(const std::string &type);

// The schema file a buffer key names, resolved against the directory of
// the metadata file META ("" for an empty name).
std::string schema_path(const std::string &meta, const std::string &name);

// Checks an external schema file: it must compile, have NS as its target
// namespace and declare the global element ELEMENT.  "" when it does, else
// what is wrong (validate.cpp).
std::string check_external_schema(const std::string &path, const std::string &ns, const std::string &element);

// One operation, as the generator sees it: its record and its request,
// reply and fault buffer definitions (NULL: none).
struct GenOp {
    const cfg_operation *op = nullptr;
    const cfg_buffer_def *buf[3] = {nullptr, nullptr, nullptr};
};

// A binding of a definition with the endpoints that reach it and its
// operations, in configuration order.
struct GenBinding {
    const cfg_binding *binding = nullptr;
    std::vector<const cfg_endpoint *> endpoints;
    std::vector<GenOp> ops;
};

struct GenDefinition {
    std::string name, ns, wsname;
    std::vector<GenBinding> bindings;
};

// The bindings of definition NAME (NULL or "": the root's first inbound
// definition) that the root serves: for a gateway root its inbound
// bindings, for a generation root (cfg_prepare_generation) every binding
// of the definition.  false when the root has none of that definition.
bool definition_view(cfg_handle *h, const char *name, GenDefinition *out);
// The names of the definitions definition_view knows, in order.
std::vector<std::string> definition_names(cfg_handle *h);
// The handle's current operation and its three buffer definitions (each
// NULL when none), without touching the handle's cursors.
const cfg_operation *current_buffers(cfg_handle *h, const cfg_buffer_def *out[3]);
// Builds the generation root of definition DEFINITION (section-2 index)
// from SNAP and makes it the current root.  0, or -1 (metadata problems
// in the user log).
int install_generation_root(const Snapshot &snap, int definition);

} // namespace tembra

#endif
