/*
 * schema.h - the XML Schema types of web-service operations, derived from
 * their buffer and parameter definitions: what the WSDL writer (wsdl.cpp)
 * embeds or refers to, what the schema download serves and what schema
 * validation (validate.cpp) checks generated namespaces with.
 *
 * A TypeSet collects the declarations of the operations it is given, one
 * schema per target namespace, and the external schema files that buffer
 * definitions name.  It is built, read and dropped by one caller; no
 * state is shared between TypeSets.
 */
#ifndef TEMBRA_SCHEMA_H
#define TEMBRA_SCHEMA_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tembra_internal.h"

namespace tembra {

// How binary buffers and fields travel (the mapping policy).
enum class Binary {
    Pack,   // base64 (or hex) text in the element
    Raw,    // the text, or an href/ref attribute naming a MIME attachment
    Mtom    // base64 marked for XOP/MTOM optimisation (xmime:expectedContentTypes)
};

// The generator's layouts (the toolkit flavours map onto these).
enum class Flavour {
    Anonymous,  // types declared where they are used
    Named,      // every structured or restricted type a named global type
    Documented  // anonymous types and a wsdl:documentation per operation
};

struct GenOptions {
    int version = 1;        // 1 SOAP 1.1, 2 SOAP 1.2
    int style = 2;          // 1 rpc, 2 document
    Binary binary = Binary::Pack;
    Flavour flavour = Flavour::Anonymous;
    bool wrapper = true;    // the inbuf/outbuf element around the buffer
};

// How the document describes one binding.
struct Described {
    const GenBinding *gb = nullptr;
    int version = 1, style = 2, use = 2;    // as the binding record codes them
};

// A message part: an element part (document style, faults) or a type part.
struct Part {
    std::string name;
    bool element = true;
    std::string qname;
};

struct OpMessages {
    bool described = false;
    std::string why;                // when not described
    std::vector<Part> in, out, fault;
    bool one_way = false;
    bool has_fault = false;
};

// One schema document for the download or a file beside a WSDL.
struct SchemaFile {
    std::string name;               // "Demo.xsd", "Demo_2.xsd", "orders.xsd"
    std::string ns;
    std::string text;               // the whole document
    std::string path;               // external: the file it comes from
};

class TypeSet {
public:
    explicit TypeSet(const std::string &main_ns);

    // Declares what operation O of the described binding D needs and gives
    // the parts of its messages.
    OpMessages describe(const Described &d, const GenOp &o, const GenOptions &opt);

    // The first problem (two different declarations of one name, an
    // external namespace with two files, an unreadable schema file).
    const std::string &error() const { return error_; }

    // Namespace prefixes in use: (prefix, URI), in order of assignment.
    const std::vector<std::pair<std::string, std::string>> &prefixes() const { return prefixes_; }
    bool uses_xmime() const { return xmime_; }

    // The generated schemas as xsd:schema elements, each line indented by
    // INDENT levels.  LOCATIONS, when given, names the file of each
    // imported namespace (schemaLocation); else imports name only the
    // namespace (siblings in wsdl:types).
    std::vector<std::string> schema_elements(int indent, const std::map<std::string, std::string> *locations) const;
    // The external schema files in use: namespace and path, in order.
    const std::vector<std::pair<std::string, std::string>> &externals() const { return externals_; }
    // The generated namespaces, the definition's own first.
    std::vector<std::string> namespaces() const;
    // The files of a download or of a WSDL's -r output: the generated
    // schemas named after DEFINITION, then the external files by their
    // base names.  false with error() when an external file is unreadable.
    bool files(const std::string &definition, std::vector<SchemaFile> *out);

    // Prefix of NS (assigned on first use).
    std::string prefix(const std::string &ns);
    std::string qname(const std::string &ns, const std::string &local);

    struct Schema {
        std::string ns;
        std::vector<std::string> order;             // declaration keys in order
        std::map<std::string, std::string> decls;   // key -> text
        std::set<std::string> imports;
    };

private:
    struct Type;
    struct Ctx;

    std::string main_ns_;
    std::vector<Schema> schemas_;
    std::vector<std::pair<std::string, std::string>> prefixes_;
    std::vector<std::pair<std::string, std::string>> externals_;
    std::string error_;
    bool xmime_ = false;
    int next_prefix_ = 1;
    std::string what_;              // the operation being described (for messages)

    Schema &schema(const std::string &ns);
    void need_import(const std::string &from, const std::string &ns);
    bool declare(const std::string &ns, const std::string &key, const std::string &text);
    std::string unique_type(const std::string &ns, const std::string &base, const std::string &kind,
                            const std::string &attrs, const std::string &body);

    Type finish(Type t, const Ctx &c, const std::string &hint);
    Type named(Type t, const std::string &ns, const std::string &hint);
    Type simple(const std::string &base, const std::string &facets);
    Type binary(int schema_type, int max_length, const Ctx &c);
    Type open_content(bool many);
    Type scalar(const cfg_param *p, const Ctx &c, const std::string &hint);
    Type param_type(const cfg_param *p, const Ctx &c, const std::string &hint);
    Type level_type(const cfg_param *first, const Ctx &c, const std::string &hint);
    std::string level_items(const cfg_param *first, const Ctx &c, const std::string &hint, std::string *attrs);
    Type buffer_type(const cfg_buffer_def *b, const Ctx &c, const std::string &hint);
    Type wrapped(const cfg_buffer_def *b, const char *wrapper, const Ctx &c, const std::string &hint);
    std::string element_decl(const std::string &name, const Type &t, const std::string &attrs) const;
    std::vector<Part> rpc_parts(const cfg_buffer_def *b, const char *wrapper, const Ctx &c, const std::string &hint);
    bool external(const cfg_schema_info &info);
};

// Text helpers shared with the WSDL writer.
std::string xml_escape(const std::string &s);
std::string indent_lines(const std::string &fragment, int levels);
// Whether buffer definition B is the type "NULL" (no data).
bool is_null_buffer(const cfg_buffer_def *b);
// The namespace of an operation's types ("" for a null-namespace one).
std::string op_namespace(const cfg_operation *op);
// The typedef namespace of the operation's definition, in which the
// gateway writes fault details: "<scheme>:pack.<definition>_typedef.vesk11".
std::string typedef_namespace(const cfg_operation *op);

// The schema files of definition DEFINITION of the handle's root, each
// binding described as it is configured (the schema download's view).
// false with the reason in *ERROR.
bool definition_schemas(cfg_handle *h, const std::string &definition, bool wrapper,
                        std::vector<SchemaFile> *out, std::string *error);

// The generator's process-wide switch (cfg_set_generator_switch): no
// buffer wrapper.  Set once by a tool before it generates.
bool generator_no_wrapper();

} // namespace tembra

#endif
