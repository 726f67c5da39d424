/*
 * metadata.cpp - service metadata files ("<name>.mif"): the buffer and
 * parameter definitions of a service.
 *
 * The format is the one the JSON sample converter writes, one "key=value"
 * a line, extended with keys of our own.  Blank lines separate parameters,
 * "(" and ")" on a line of their own open and close the nested parameters
 * of the parameter before, leading blanks are ignored, '#' starts a
 * comment line.  A file the converter wrote is therefore a valid file.
 *
 * Service keys (the converter's and the repository's):
 *   service, vnxservice, export, servicetype, servicemode, description,
 *   inbuf / outbuf / errbuf     buffer type of request, reply and fault
 *                               ("STRING", ..., "QBL32", "NULL", or a
 *                               custom type name)
 *   inview / outview / errview, inrecord / outrecord / errrecord
 *                               the view or record name of that buffer
 * Buffer keys of ours, each with the prefix in, out or err:
 *   <p>element      the element name (default inbuf, outbuf, errbuf)
 *   <p>schematype   XML Schema type of an inline buffer (default string
 *                   for STRING, MBSTRING and XML, base64Binary for CARRAY
 *                   and X_OCTET; hexBinary is the other binary form)
 *   <p>maxlen       maximum length (0: none)
 *   <p>encoding     encoding name
 *   <p>mapping      internal or external
 *   <p>xsitype      type name written as xsi:type
 *   <p>ns, <p>prefix, <p>form   the element's namespace, prefix and form
 *   <p>typens, <p>typeprefix    the type's namespace and prefix
 *   <p>schema       the schema file that declares <p>element in <p>ns (an
 *                   external namespace): a path, relative ones from the
 *                   metadata file's directory; the WSDL refers to that
 *                   element and schema validation checks payloads with it
 * Parameter keys (the converter's and the repository's):
 *   param (starts a parameter), access (in, out, inout; err ours), type,
 *   subtype, isarray (Y), count (maximum occurrences), requiredcount
 *   (minimum), size (maximum length), fldnum, paramalias (element name),
 *   hidden (Y), fldindex, vfbname, vflag, vnull (accepted, not used)
 * Parameter keys of ours:
 *   nillable (Y), choice (the first member of its choice group),
 *   schematype, xsdtype (xsi:type name), typens, fractiondigits, ns,
 *   attribute (Y), header (Y: a SOAP header parameter), member (RECORD
 *   member index)
 *
 * Stateless; called while a root is built and by the parser's checks.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "tembra_internal.h"

namespace tembra {
namespace {

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool number(const std::string &v, int *out)
{
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = atoi(v.c_str());
    return true;
}

bool yes(const std::string &v)
{
    return strcasecmp(v.c_str(), "y") == 0 || strcasecmp(v.c_str(), "yes") == 0;
}

struct Parser {
    std::string file;
    std::vector<std::pair<int, std::string>> *errors;
    int line = 0;

    void error(const std::string &what) { errors->emplace_back(line, what); }

    bool buffer_key(MetaService *svc, const std::string &key, const std::string &value)
    {
        static const char *const prefixes[3] = {"in", "out", "err"};
        for (int b = 0; b < 3; b++) {
            std::string p = prefixes[b];
            if (key.compare(0, p.size(), p) != 0)
                continue;
            std::string k = key.substr(p.size());
            MetaBuffer &mb = svc->buffers[b];
            if (k == "buf")
                mb.type = value;
            else if (k == "view" || k == "record")
                mb.subtype = value;
            else if (k == "element")
                mb.element = value;
            else if (k == "schematype") {
                mb.schema_type = cfg_schema_type_code(value.c_str());
                if (!mb.schema_type)
                    error("unknown schema type '" + value + "'");
            } else if (k == "maxlen") {
                if (!number(value, &mb.max_length))
                    error(key + " must be a number, not '" + value + "'");
            } else if (k == "encoding")
                mb.encoding = value;
            else if (k == "mapping") {
                if (value != "internal" && value != "external")
                    error(key + " must be internal or external, not '" + value + "'");
                mb.mapping = value;
            } else if (k == "xsitype")
                mb.xsi_type = value;
            else if (k == "ns")
                mb.ns = value;
            else if (k == "prefix")
                mb.prefix = value;
            else if (k == "form")
                mb.form = value;
            else if (k == "typens")
                mb.type_ns = value;
            else if (k == "typeprefix")
                mb.type_prefix = value;
            else if (k == "customtype")
                mb.custom = value;
            else if (k == "schema") {
                mb.schema = value;
                mb.schema_line = line;
            }
            else
                continue;
            return true;
        }
        return false;
    }

    bool param_key(MetaParam *p, const std::string &key, const std::string &value)
    {
        int n = 0;
        if (key == "access") {
            if (value == "in")
                p->access = CFG_ACCESS_IN;
            else if (value == "out")
                p->access = CFG_ACCESS_OUT;
            else if (value == "inout")
                p->access = CFG_ACCESS_INOUT;
            else if (value == "err")
                p->access = CFG_ACCESS_ERR;
            else
                error("access must be in, out, inout or err, not '" + value + "'");
        } else if (key == "type") {
            p->type = value;
            if (datatype_of(value) < 0)
                error("unknown parameter type '" + value + "'");
        } else if (key == "subtype") {
            p->subtype = value;
        } else if (key == "isarray") {
            p->array = yes(value);
        } else if (key == "count" || key == "requiredcount" || key == "size" || key == "fldnum" ||
                   key == "fractiondigits" || key == "member") {
            if (!number(value, &n)) {
                error(key + " must be a number, not '" + value + "'");
                return true;
            }
            if (key == "count")
                p->max_occurs = n;
            else if (key == "requiredcount")
                p->min_occurs = n;
            else if (key == "size")
                p->max_length = n;
            else if (key == "fldnum")
                p->field_id = n;
            else if (key == "fractiondigits")
                p->fraction_digits = n;
            else
                p->member_index = n;
        } else if (key == "paramalias") {
            p->xml_name = value;
        } else if (key == "hidden") {
            if (yes(value))
                p->flags |= CFG_PF_HIDDEN;
        } else if (key == "nillable") {
            if (yes(value))
                p->flags |= CFG_PF_NILLABLE;
        } else if (key == "choice") {
            p->choice = value;
        } else if (key == "schematype") {
            p->schema_type = cfg_schema_type_code(value.c_str());
            if (!p->schema_type)
                error("unknown schema type '" + value + "'");
        } else if (key == "xsdtype") {
            p->xsd_type = value;
        } else if (key == "typens") {
            p->type_ns = value;
        } else if (key == "ns") {
            p->xmlns = value;
        } else if (key == "attribute") {
            p->attribute = yes(value);
        } else if (key == "header") {
            p->header = yes(value);
        } else if (key == "fldindex" || key == "vfbname" || key == "vflag" || key == "vnull") {
            // repository keys the mapping does not use
        } else {
            return false;
        }
        return true;
    }

    bool run(std::istream &in, MetaService *svc)
    {
        // The parameter list being filled at each nesting level.
        std::vector<std::vector<MetaParam> *> levels{&svc->params};
        std::string raw;
        while (std::getline(in, raw)) {
            line++;
            std::string s = trim(raw);
            if (s.empty() || s[0] == '#')
                continue;
            std::vector<MetaParam> &cur = *levels.back();
            if (s == "(") {
                if (cur.empty()) {
                    error("'(' without a parameter before it");
                    return false;
                }
                levels.push_back(&cur.back().children);
                continue;
            }
            if (s == ")") {
                if (levels.size() == 1) {
                    error("')' without a matching '('");
                    return false;
                }
                levels.pop_back();
                continue;
            }
            size_t eq = s.find('=');
            if (eq == std::string::npos || eq == 0) {
                error("'" + s + "' is not key=value");
                continue;
            }
            std::string key = trim(s.substr(0, eq)), value = trim(s.substr(eq + 1));
            if (key == "param") {
                MetaParam p;
                p.name = value;
                p.line = line;
                if (value.empty())
                    error("a parameter needs a name");
                cur.push_back(p);
                continue;
            }
            if (levels.size() == 1 && svc->params.empty()) {
                if (key == "service")
                    svc->service = value;
                else if (key == "vnxservice")
                    svc->vnxservice = value;
                else if (key == "export" || key == "servicetype" || key == "servicemode" ||
                         key == "description")
                    ; // repository keys the gateway does not use
                else if (!buffer_key(svc, key, value))
                    error("unknown key '" + key + "'");
                continue;
            }
            if (cur.empty() || !param_key(&cur.back(), key, value))
                error("unknown key '" + key + "'");
        }
        if (levels.size() != 1)
            error("'(' is not closed");
        return errors->empty();
    }
};

} // namespace

int datatype_of(const std::string &type)
{
    static const struct {
        const char *name;
        int datatype;
    } k_types[] = {
        {"byte", CFG_DT_BYTE},     {"short", CFG_DT_SHORT},   {"int", CFG_DT_INT},
        {"long", CFG_DT_LONG},     {"float", CFG_DT_FLOAT},   {"double", CFG_DT_DOUBLE},
        {"string", CFG_DT_STRING}, {"carray", CFG_DT_CARRAY}, {"decimal", CFG_DT_DECIMAL},
        {"xml", CFG_DT_XML},       {"qbl32", CFG_DT_QBL32},   {"view32", CFG_DT_VIEW32},
        {"mbstring", CFG_DT_MBSTRING}, {"char", CFG_DT_CHAR}, {"boolean", CFG_DT_BOOL},
        {"llong", CFG_DT_LLONG},   {"record", CFG_DT_GROUP},
    };
    if (type.empty())
        return CFG_DT_STRING;
    for (const auto &t : k_types)
        if (strcasecmp(type.c_str(), t.name) == 0)
            return t.datatype;
    return -1;
}

bool parse_metadata(const std::string &path, MetaService *out,
                    std::vector<std::pair<int, std::string>> *errors)
{
    *out = MetaService();
    out->file = path;
    std::ifstream in(path);
    if (!in) {
        errors->emplace_back(0, std::string("cannot be read: ") + strerror(errno));
        return false;
    }
    Parser p;
    p.file = path;
    p.errors = errors;
    return p.run(in, out);
}

std::string schema_path(const std::string &meta, const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return name;
    size_t s = meta.rfind('/');
    return s == std::string::npos ? name : meta.substr(0, s + 1) + name;
}

std::vector<std::string> metadata_dirs(const std::string &deploy_file)
{
    std::vector<std::string> dirs;
    const char *env = vnx_getenv("VESKMETADIR");
    if (env && *env) {
        std::stringstream ss(env);
        std::string d;
        while (std::getline(ss, d, ':'))
            if (!d.empty())
                dirs.push_back(d);
        return dirs;
    }
    size_t s = deploy_file.rfind('/');
    dirs.push_back(s == std::string::npos ? std::string(".") : (s == 0 ? "/" : deploy_file.substr(0, s)));
    return dirs;
}

std::string find_metadata(const std::vector<std::string> &dirs, const std::string &name)
{
    // A name that could leave the directory is no service name.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    for (const std::string &d : dirs) {
        std::string f = d + "/" + name + ".mif";
        struct stat sb;
        if (stat(f.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
            return f;
    }
    return std::string();
}

} // namespace tembra
