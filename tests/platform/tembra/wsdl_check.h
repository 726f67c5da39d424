/*
 * wsdl_check.h - reads a generated WSDL or schema document with Xerces-C
 * the way a client would, independently of the library that wrote it: the
 * document must be well-formed; its elements can be searched by namespace,
 * name and attributes; the xsd:schema elements of wsdl:types are taken out
 * as documents of their own (with the namespace declarations in scope) and
 * compiled, imports resolved by namespace or by file name.
 */
#ifndef VESK_TEST_WSDL_CHECK_H
#define VESK_TEST_WSDL_CHECK_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

extern const char *const kWsdlNs;
extern const char *const kXsdNs;
extern const char *const kSoap11BindingNs;
extern const char *const kSoap12BindingNs;

struct XElem {
    std::string ns, name;
    std::map<std::string, std::string> attrs;   // by qualified name
    std::string text;                           // own character content, trimmed
    int parent = -1;
    std::vector<int> kids;
};

using Attrs = std::map<std::string, std::string>;

struct XDoc {
    std::string error;                          // empty when well-formed
    std::vector<XElem> elems;                   // document order; 0 is the root
    // (targetNamespace, standalone text) of each xsd:schema in wsdl:types
    std::vector<std::pair<std::string, std::string>> schemas;

    // Elements {NS}NAME having every attribute of WITH.
    std::vector<const XElem *> find(const std::string &ns, const std::string &name, const Attrs &with = {}) const;
    // The same among the descendants of E.
    std::vector<const XElem *> below(const XElem &e, const std::string &ns, const std::string &name,
                                     const Attrs &with = {}) const;
    const XElem *parent(const XElem &e) const { return e.parent < 0 ? nullptr : &elems[e.parent]; }
    // A top-level xsd:element {of any schema} named NAME, or NULL.
    const XElem *global_element(const std::string &name) const;
};

XDoc parse_xml(const std::string &text);

// Compiles SCHEMAS (namespace, text) in order.  An import is resolved by
// its namespace among SCHEMAS, else by the file name of its schemaLocation
// in FILES (file name -> path).  "" when every schema compiles, else the
// first problem.
std::string compile_schemas(const std::vector<std::pair<std::string, std::string>> &schemas,
                            const std::map<std::string, std::string> &files = {});

} // namespace vesk::test

#endif
