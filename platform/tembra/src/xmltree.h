/*
 * xmltree.h - a small element tree with line numbers, read with Xerces-C,
 * for the deployment and web-service definition files.
 *
 * The files are operator-written: every element keeps the line it starts
 * on, so that each problem can be reported where it is.  Text between
 * elements is trimmed of white space.  Document type declarations are
 * refused and entity expansion is limited, so that a file cannot make the
 * parser read other files or grow without bound.
 */
#ifndef TEMBRA_XMLTREE_H
#define TEMBRA_XMLTREE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tembra {

struct XmlNode {
    std::string name;       // local name
    std::string ns;         // namespace URI
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;       // trimmed character content
    int line = 0;
    std::vector<std::unique_ptr<XmlNode>> kids;

    // The attribute's value, or "" when it is absent (empty means unset).
    const std::string &attr(const char *key) const;
    bool has_attr(const char *key) const;
};

// Parses PATH.  The root, or NULL with the reason and its line in *ERROR
// and *LINE (0 when the file could not be read at all).
std::unique_ptr<XmlNode> parse_xml_file(const std::string &path, std::string *error, int *line);

// Initialises Xerces-C once per process (never terminated: other modules
// of the process may use it too).  false when it cannot be.
bool init_xerces();

} // namespace tembra

#endif
