/*
 * parse.cpp - cfg_parse_deployment: an XML deployment file and the
 * web-service definition files (WSDF) it imports, checked and turned into
 * the nine sections of records.
 *
 * The element and attribute names are exactly those the unloader writes
 * (unload.cpp); anything else is refused, so that a misspelt name is an
 * error and not a silently dropped setting.  Empty attributes mean unset.
 * Problems are collected (every one with its file and line) and printed
 * together; any problem fails the whole parse and no records are kept.
 *
 * References checked: an Import names a readable WSDF; a Binding ref
 * "DEF:BINDING" names a definition and a binding of it; an Endpoint use
 * names an access point of that binding; definition names, binding ids
 * (per definition), endpoint ids and operation names (per binding),
 * instance ids, property names and HTTP service names (per instance and
 * direction) are unique; an instance id has at most 12 characters; the
 * transaction log does not share the configuration's file.
 *
 * Called by the loader only; no state between calls.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tembra.h"
#include "tembra_internal.h"
#include "xmltree.h"

namespace tembra {
namespace {

// This caps the printed lines, not the collected problems. With 53 problems, print writes the
// first 50 and then one closing message.
const int k_max_problems = 50;

struct Problems {
    std::vector<std::string> file, what;
    std::vector<int> line;
    void add(const std::string &f, int l, const std::string &w)
    {
        file.push_back(f);
        line.push_back(l);
        what.push_back(w);
    }
    bool any() const { return !what.empty(); }
    void print() const
    {
        for (size_t i = 0; i < what.size() && i < static_cast<size_t>(k_max_problems); i++)
            vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_PROBLEM, file[i], line[i], what[i]);
        // Reading file[0] is possible here because more than k_max_problems entries exist. The
        // closing message therefore carries the file of the first problem collected.
        if (what.size() > static_cast<size_t>(k_max_problems))
            vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, MSG_TOO_MANY, file[0], k_max_problems);
    }
};

// Puts a value in quotes for the messages, so that an empty value or one with blanks stays
// visible.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// ---------------------------------------------------------------------
// The parsed model, before indexes are assigned
// ---------------------------------------------------------------------

struct Msg {
    // One message of an operation. Op keeps three of these, indexed by CFG_MSG_INPUT,
    // CFG_MSG_OUTPUT and CFG_MSG_FAULT, and Builder::build copies them to the record at the same
    // index.
    std::string name, action, handler;
};

// The rows of policies are indexed by the CFG_POL_ codes, and build copies row by row, so the row
// numbers here must stay those of the operation record. The line is kept because check_metadata
// reports against it after the XML tree is gone.
struct Op {
    std::string service, vnx, soap_action, ns;
    std::vector<std::string> policies[4];
    Msg msg[3];
    std::vector<std::pair<std::string, std::string>> props;
    int line = 0;
};

// tls is the code of the tlsversion attribute, with 0 when none is given. It does not tell whether
// the address is https; build derives that from the address.
struct Ep {
    std::string id, address, realm;
    int tls = 0;
    int line = 0;
};

// In version, style and use, 0 means not given, which read_binding replaces by a default. Version
// is 1 for SOAP 1.1 and 2 for 1.2, style is 1 for rpc and 2 for document, use is 1 for encoded and
// 2 for literal.
struct Bind {
    std::string id, servicegroup;
    int version = 0, style = 0, use = 0;
    std::vector<std::string> policies;
    std::vector<Op> ops;
    std::vector<Ep> eps;
    int line = 0;
};

// The location of the definition is held twice: stored is the text of the Import and goes into the
// record, file is the resolved path and serves the messages.
struct Def {
    std::string name, ns, wsname, stored, file;
    std::vector<Bind> binds;
    int line = 0;
};

// References stay as names until Builder::build_instance resolves them. A WSGateway element may
// therefore stand before the WSDF element that imports what it refers to.
struct Ref {
    std::string def, bind, value;   // value: an endpoint id or a WS-A address
    int line = 0;
};

struct HttpMethod {
    std::string name, repos, service, input;
    int json = 0, rply = 0;
};

// One type for both directions. An inbound service fills methods, an outbound one fills method,
// output and address; what the other direction uses stays empty and ends up as zero bytes in the
// record.
struct HttpSvc {
    int direction = CFG_HTTP_INBOUND;
    std::string name, content_type, method, output, address;
    std::vector<HttpMethod> methods;
    int line = 0;
};

// inbound and used name access points of a binding by id, while wsa carries addresses that become
// endpoint records of their own.
struct Inst {
    std::string id, http, https, tlog_device, tlog_name, wsat;
    int maxtran = 0;
    std::vector<Ref> inbound, wsa, used;
    std::vector<int> wsa_group;     // for each wsa entry: the Binding element it came in
    std::vector<HttpSvc> http_svcs;
    std::vector<std::pair<std::string, std::string>> props;
    int line = 0;
};

struct Plugin {
    std::string library, params;
    int line = 0;
};

// Everything is held by value. Nothing points into an XML tree, so the tree of a file can be
// released as soon as that file is read.
struct Model {
    std::string file;       // the deployment file
    std::string key, trusted, cert_path, idp;
    int verify = 0;
    std::vector<Def> defs;
    std::vector<Inst> insts;
    std::vector<Plugin> plugins;
};

// ---------------------------------------------------------------------
// Checks shared by the readers
// ---------------------------------------------------------------------

class Reader {
public:
    // Only a reference and a pointer are kept, so the problem list and the options must outlive
    // the reader. The options may be null; read_binding then uses its fixed defaults.
    Reader(Problems &p, const cfg_legacy_options *legacy) : p_(p), legacy_(legacy) {}

    void read_deployment(const std::string &path, Model *m);

private:
    Problems &p_;
    const cfg_legacy_options *legacy_;
    // problem() stamps this name on what it reports, so it must agree with the tree being walked.
    // read_wsdf switches it to the definition file and read_deployment sets it back after the
    // import.
    std::string file_;  // the file being read

    void problem(const XmlNode &n, const std::string &what) { p_.add(file_, n.line, what); }

    // Refuses attributes other than ALLOWED.
    void attrs_only(const XmlNode &n, std::initializer_list<const char *> allowed)
    {
        // An empty list refuses whatever attribute is present. Names are compared exactly, so
        // "Location" is refused where "location" is allowed.
        for (const auto &a : n.attrs) {
            bool ok = false;
            for (const char *k : allowed)
                ok = ok || a.first == k;
            if (!ok)
                problem(n, "unknown attribute " + q(a.first) + " of <" + n.name + ">");
        }
    }
    void no_text(const XmlNode &n)
    {
        if (!n.text.empty())
            problem(n, "unexpected text in <" + n.name + ">");
    }
    void unexpected(const XmlNode &parent, const XmlNode &kid)
    {
        problem(kid, "unexpected element <" + kid.name + "> in <" + parent.name + ">");
    }
    // A required attribute: its value, or a problem.
    std::string need(const XmlNode &n, const char *key)
    {
        // An empty value is reported and still returned, so the readers can go on and find further
        // problems. Callers that depend on the value test it for empty themselves.
        const std::string &v = n.attr(key);
        if (v.empty())
            problem(n, "<" + n.name + "> needs the attribute " + q(key));
        return v;
    }
    // SIZE is the size of the record field with its terminating byte: for a size of 256, 255 bytes
    // pass and 256 are refused. Bytes are counted, so a UTF-8 character of two bytes counts twice.
    // These checks are what lets the builder ignore the result of most put calls.
    void fits(const XmlNode &n, const std::string &what, const std::string &v, size_t size)
    {
        if (v.size() >= size)
            problem(n, what + " is longer than " + std::to_string(size - 1) + " characters");
    }
    // Case does not matter, but an empty value is refused. Where empty should mean unset, the
    // caller must test for it first. On failure *out keeps its former value.
    bool boolean(const XmlNode &n, const std::string &what, const std::string &v, int *out)
    {
        if (strcasecmp(v.c_str(), "true") == 0)
            *out = 1;
        else if (strcasecmp(v.c_str(), "false") == 0)
            *out = 0;
        else {
            problem(n, what + " must be true or false, not " + q(v));
            return false;
        }
        return true;
    }

    // The readers below go on after a problem instead of stopping, so one run can report many
    // mistakes. They may leave incomplete entries in the model, which is acceptable because
    // nothing is built from a model with problems.
    void read_wsdf(const XmlNode &import, const std::string &stored, Model *m);
    void read_binding(const XmlNode &n, Def *d);
    void read_servicegroup(const XmlNode &n, Bind *b);
    void read_service(const XmlNode &n, Op *o);
    void read_soap(const XmlNode &n, Bind *b);
    void read_instance(const XmlNode &n, Inst *inst);
    void read_inbound(const XmlNode &n, Inst *inst);
    void read_outbound(const XmlNode &n, Inst *inst);
    void read_http_inbound(const XmlNode &n, Inst *inst);
    void read_http_outbound(const XmlNode &n, Inst *inst);
    void read_properties(const XmlNode &n, std::vector<std::pair<std::string, std::string>> *props,
                         size_t limit);
    void read_system(const XmlNode &n, Model *m);
    void check_url(const XmlNode &n, const std::string &what, const std::string &url);
};

// Splits an http(s) URL; false when it is not one.
bool split_url(const std::string &url, std::string *host, int *port, std::string *path, int *tls)
{
    std::string rest;
    if (strncasecmp(url.c_str(), "http://", 7) == 0) {
        *tls = 0;
        rest = url.substr(7);
    } else if (strncasecmp(url.c_str(), "https://", 8) == 0) {
        *tls = 1;
        rest = url.substr(8);
    } else {
        return false;
    }
    size_t slash = rest.find('/');
    std::string hostport = slash == std::string::npos ? rest : rest.substr(0, slash);
    *path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon;
    // An IPv6 address contains colons and must stand in brackets. In "[::1]:8080" the closing
    // bracket is at 4, so the host is "::1" without brackets and the port's colon is at 5.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return false;
        *host = hostport.substr(1, close - 1);
        colon = hostport.size() > close + 1 && hostport[close + 1] == ':' ? close + 1 : std::string::npos;
        // After the bracket either nothing or a colon may follow, so "[::1]x" is refused.
        if (colon == std::string::npos && hostport.size() != close + 1)
            return false;
    } else {
        // Without brackets the first colon ends the host. When there is none, colon is npos,
        // substr takes the whole text and the scheme's default port stays.
        colon = hostport.find(':');
        *host = hostport.substr(0, colon);
    }
    if (host->empty())
        return false;
    *port = *tls ? 443 : 80;
    if (colon != std::string::npos) {
        std::string digits = hostport.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *port = atoi(digits.c_str());
        if (*port < 1 || *port > 65535)
            return false;
    }
    return true;
}

// An empty URL passes silently: it is either an optional setting or has been reported by need
// already, and a second message would not help.
void Reader::check_url(const XmlNode &n, const std::string &what, const std::string &url)
{
    std::string host, path;
    int port = 0, tls = 0;
    if (!url.empty() && !split_url(url, &host, &port, &path, &tls))
        problem(n, what + " " + q(url) + " is not an http:// or https:// address with a valid port");
}

// Works on the text alone: "a.xml" gives ".", "/a.xml" gives "/" and "/etc/x/a.xml" gives
// "/etc/x".
std::string dir_of(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? std::string(".") : (s == 0 ? std::string("/") : path.substr(0, s));
}

// An absolute path is returned as it is; another one is put behind BASE_DIR with parts such as
// ".." left in place.
std::string resolve(const std::string &base_dir, const std::string &p)
{
    if (!p.empty() && p[0] == '/')
        return p;
    return base_dir + "/" + p;
}

// ---------------------------------------------------------------------
// The deployment file
// ---------------------------------------------------------------------

void Reader::read_deployment(const std::string &path, Model *m)
{
    file_ = path;
    // Must be set before an Import is read, because read_wsdf resolves relative locations from the
    // directory of this path.
    m->file = path;
    std::string error;
    int line = 0;
    // The tree belongs to this function and goes away on return, hence the copies in the model.
    std::unique_ptr<XmlNode> root = parse_xml_file(path, &error, &line);
    if (!root) {
        p_.add(path, line, error);
        return;
    }
    // With a wrong root or namespace nothing below it is read, which leaves one clear message
    // instead of one for each element inside.
    if (root->name != "Deployment" || root->ns != CFG_DEPLOY_NS) {
        problem(*root, "the root element must be <Deployment xmlns=\"" CFG_DEPLOY_NS "\">");
        return;
    }
    attrs_only(*root, {});
    no_text(*root);
    // The sections may come in whatever order and may be repeated, since cross references are
    // resolved after the whole file is read.
    for (const auto &k : root->kids) {
        if (k->name == "WSDF") {
            attrs_only(*k, {});
            no_text(*k);
            for (const auto &imp : k->kids) {
                if (imp->name != "Import") {
                    unexpected(*k, *imp);
                    continue;
                }
                attrs_only(*imp, {"location"});
                no_text(*imp);
                for (const auto &x : imp->kids)
                    unexpected(*imp, *x);
                std::string loc = need(*imp, "location");
                // need has reported the missing location. Going on would try to read the directory
                // of the deployment file as a definition.
                if (loc.empty())
                    continue;
                fits(*imp, "the Import location", loc, CFG_FILE_LEN);
                read_wsdf(*imp, loc, m);
                // read_wsdf may have left its own path here. Without this step, later problems
                // would pair line numbers of the deployment file with the name of the definition
                // file.
                file_ = path;
            }
        } else if (k->name == "WSGateway") {
            attrs_only(*k, {});
            no_text(*k);
            for (const auto &gi : k->kids) {
                if (gi->name != "GWInstance") {
                    unexpected(*k, *gi);
                    continue;
                }
                Inst inst;
                inst.line = gi->line;
                read_instance(*gi, &inst);
                // An instance is kept even when reading it found problems, because those problems
                // already fail the parse.
                m->insts.push_back(std::move(inst));
            }
        } else if (k->name == "System") {
            read_system(*k, m);
        } else {
            unexpected(*root, *k);
        }
    }
}

void Reader::read_system(const XmlNode &n, Model *m)
{
    attrs_only(n, {});
    no_text(n);
    for (const auto &k : n.kids) {
        if (k->name == "Certificate") {
            attrs_only(*k, {});
            no_text(*k);
            for (const auto &c : k->kids) {
                // Certificate settings are elements whose value is their text, so there is no
                // no_text check here as there is in most other readers.
                attrs_only(*c, {});
                for (const auto &x : c->kids)
                    unexpected(*c, *x);
                if (c->name == "PrivateKey") {
                    m->key = c->text;
                    fits(*c, "PrivateKey", c->text, CFG_PATH_LEN);
                } else if (c->name == "TrustedCert") {
                    m->trusted = c->text;
                    fits(*c, "TrustedCert", c->text, CFG_CERT_LEN);
                } else if (c->name == "CertPath") {
                    m->cert_path = c->text;
                    fits(*c, "CertPath", c->text, CFG_PATH_LEN);
                } else if (c->name == "VerifyClient") {
                    // Empty text is no way to leave this unset: boolean refuses it. Leaving the
                    // element out keeps the 0 of the model.
                    boolean(*c, "VerifyClient", c->text, &m->verify);
                } else if (c->name == "TrustedIdpCert") {
                    m->idp = c->text;
                    fits(*c, "TrustedIdpCert", c->text, CFG_CERT_LEN);
                } else {
                    unexpected(*k, *c);
                }
            }
        } else if (k->name == "Plugin") {
            attrs_only(*k, {});
            no_text(*k);
            for (const auto &i : k->kids) {
                if (i->name != "Interface") {
                    unexpected(*k, *i);
                    continue;
                }
                attrs_only(*i, {"library", "params"});
                no_text(*i);
                Plugin pl;
                // Plug-ins are kept in document order, and build adds their records in that same
                // order.
                pl.line = i->line;
                pl.library = need(*i, "library");
                pl.params = i->attr("params");
                fits(*i, "the plug-in library", pl.library, CFG_PATH_LEN);
                fits(*i, "the plug-in parameters", pl.params, CFG_PATH_LEN);
                m->plugins.push_back(pl);
            }
        } else {
            unexpected(n, *k);
        }
    }
}

// Reads one Property element and appends at most one entry to PROPS. Nothing is appended when the
// limit is reached or the name is missing, and callers notice this by comparing the size before
// and after.
void Reader::read_properties(const XmlNode &n, std::vector<std::pair<std::string, std::string>> *props,
                             size_t limit)
{
    const XmlNode &p = n;
    if (props->size() >= limit) {
        problem(p, "more than " + std::to_string(limit) + " properties");
        return;
    }
    attrs_only(p, {"name", "value"});
    no_text(p);
    for (const auto &x : p.kids)
        unexpected(p, *x);
    std::string name = need(p, "name");
    if (name.empty())
        return;
    // A repeated name is reported and still appended. The comparison is exact, so names that
    // differ in case count as two properties.
    for (const auto &e : *props)
        if (e.first == name)
            problem(p, "property " + q(name) + " is given twice");
    fits(p, "the property name", name, CFG_PROP_NAME_LEN);
    // The value is not required here. Whether an empty one is acceptable depends on the name and
    // is decided by the check functions for instance and operation properties.
    fits(p, "the value of property " + q(name), p.attr("value"), CFG_PROP_VALUE_LEN);
    props->emplace_back(name, p.attr("value"));
}

// Instance properties the gateway turns into typed fields: their values
// are checked here, so that a bad one stops the load, not the gateway.
void check_instance_property(const std::string &name, const std::string &value, std::string *why)
{
    // The names are matched exactly, and a name in none of the lists passes unchecked. No name is
    // in two lists, so WHY is set at most once. For a listed name an empty value is a problem, not
    // a request for the default.
    static const char *const numbers16[] = {"timeout", "max_backlog", "thread_pool_size", "wsrmAckMode"};
    static const char *const flags[] = {"enableMultiEncoding", "enableSOAPValidation",
                                        "enableURCodeHeader", "enableHTTPHeaders",
                                        "enableRequestLine", "enablePerServiceEncoding",
                                        "enableWSRM", "useDefaultSignName", "signNameFallback"};
    // The limit of 18 digits keeps the value within a 64-bit integer, whose largest value has 19
    // digits. A sign is no digit, so "-1" fails here.
    auto digits = [](const std::string &v) {
        return !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
    };
    // The digits are tested before atol runs, so it sees a plain number. 32767, the largest signed
    // 16-bit value, passes and 32768 does not.
    for (const char *k : numbers16)
        if (name == k && (!digits(value) || atol(value.c_str()) > 32767))
            *why = "property " + q(name) + " must be a number from 0 to 32767, not " + q(value);
    // A byte count has no upper bound other than the 18 digits.
    if (name == "max_content_length" && !digits(value))
        *why = "property " + q(name) + " must be a byte count, not " + q(value);
    for (const char *k : flags)
        if (name == k && strcasecmp(value.c_str(), "true") != 0 && strcasecmp(value.c_str(), "false") != 0)
            *why = "property " + q(name) + " must be true or false, not " + q(value);
}

void check_operation_property(const std::string &name, const std::string &value, std::string *why)
{
    // Compares without regard to case, so "OneWay" is as good as "oneway". An empty value matches
    // none of the words and is refused for the names tested below.
    auto one_of = [&](std::initializer_list<const char *> words) {
        for (const char *w : words)
            if (strcasecmp(value.c_str(), w) == 0)
                return true;
        return false;
    };
    if (name == "messagePattern" && !one_of({"oneway", "request-response"}))
        *why = "property " + q(name) + " must be oneway or request-response, not " + q(value);
    if (name == "soapHeaderMode" && !one_of({"config", "callinfo"}))
        *why = "property " + q(name) + " must be config or callinfo, not " + q(value);
    // Names other than those tested in this function are accepted with whatever value they have.
    if ((name == "rawSoapHeader" || name == "xmlQualified" || name == "xsiTypeCheck") &&
        !one_of({"true", "false"}))
        *why = "property " + q(name) + " must be true or false, not " + q(value);
}

void Reader::read_instance(const XmlNode &n, Inst *inst)
{
    attrs_only(n, {"id"});
    no_text(n);
    inst->id = need(n, "id");
    // The constant is the longest length allowed, not a field size as in fits, hence "greater
    // than" instead of "greater or equal".
    if (inst->id.size() > CFG_INSTANCE_ID_MAX)
        problem(n, "the instance id " + q(inst->id) + " is longer than " +
                       std::to_string(CFG_INSTANCE_ID_MAX) + " characters");
    for (const auto &k : n.kids) {
        const XmlNode &e = *k;
        if (e.name == "Inbound") {
            read_inbound(e, inst);
        } else if (e.name == "Outbound") {
            read_outbound(e, inst);
        } else if (e.name == "TLogDevice" || e.name == "TLogName" || e.name == "WSATEndpoint" ||
                   e.name == "MaxTran") {
            // These four elements carry their setting in one attribute, so text and child elements
            // are refused for them in common.
            no_text(e);
            for (const auto &x : e.kids)
                unexpected(e, *x);
            if (e.name == "TLogDevice") {
                attrs_only(e, {"location"});
                inst->tlog_device = e.attr("location");
                fits(e, "the transaction-log device", inst->tlog_device, CFG_PATH_LEN);
            } else if (e.name == "TLogName") {
                attrs_only(e, {"id"});
                inst->tlog_name = e.attr("id");
                // The bound is the length itself: 18 characters pass and 19 are refused.
                if (inst->tlog_name.size() > 18)
                    problem(e, "the transaction-log name " + q(inst->tlog_name) +
                                   " is longer than 18 characters");
            } else if (e.name == "WSATEndpoint") {
                attrs_only(e, {"address"});
                inst->wsat = e.attr("address");
                fits(e, "the WS-AtomicTransaction address", inst->wsat, CFG_URL_LEN);
                check_url(e, "the WS-AtomicTransaction address", inst->wsat);
            } else {
                attrs_only(e, {"value"});
                // At most seven digits are accepted, so atoi stays below 10,000,000 and cannot
                // overflow. An empty value passes the test, and atoi turns it into 0, the same as
                // leaving the element out.
                const std::string &v = e.attr("value");
                if (!v.empty() && (v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos))
                    problem(e, "MaxTran must be a number of transactions, not " + q(v));
                else
                    inst->maxtran = atoi(v.c_str());
            }
        } else if (e.name == "Properties") {
            attrs_only(e, {});
            no_text(e);
            for (const auto &p : e.kids) {
                if (p->name != "Property") {
                    unexpected(e, *p);
                    continue;
                }
                // The size tells whether read_properties appended something. Without the
                // comparison, back() could return the property before and report it again under
                // the wrong line, or be called on an empty list.
                size_t before = inst->props.size();
                read_properties(*p, &inst->props, CFG_INSTANCE_PROPS);
                if (inst->props.size() > before) {
                    std::string why;
                    check_instance_property(inst->props.back().first, inst->props.back().second, &why);
                    if (!why.empty())
                        problem(*p, why);
                }
            }
        } else {
            unexpected(n, e);
        }
    }
}

// "DEF:BINDING" into its parts; false when malformed.
bool split_ref(const std::string &ref, std::string *def, std::string *bind)
{
    // The first colon splits, so "D:a:b" gives definition "D" and binding "a:b"; read_wsdf refuses
    // colons in definition names to match. Nothing before or nothing after the colon is malformed.
    // On false neither result is touched.
    size_t c = ref.find(':');
    if (c == std::string::npos || c == 0 || c + 1 == ref.size())
        return false;
    *def = ref.substr(0, c);
    *bind = ref.substr(c + 1);
    return true;
}

void Reader::read_inbound(const XmlNode &n, Inst *inst)
{
    attrs_only(n, {});
    no_text(n);
    for (const auto &k : n.kids) {
        const XmlNode &b = *k;
        if (b.name == "HTTP") {
            read_http_inbound(b, inst);
            continue;
        }
        if (b.name != "Binding") {
            unexpected(n, b);
            continue;
        }
        attrs_only(b, {"ref"});
        no_text(b);
        // def and bind start empty and stay so when the reference is missing or malformed, which
        // is how the loop below knows that it has no usable binding.
        std::string ref = need(b, "ref"), def, bind;
        if (!ref.empty() && !split_ref(ref, &def, &bind))
            problem(b, "the binding reference " + q(ref) + " is not DEFINITION:BINDING");
        // The endpoints are checked even under a bad reference, so that mistakes in them are
        // reported in the same run.
        for (const auto &ep : b.kids) {
            if (ep->name != "Endpoint") {
                unexpected(b, *ep);
                continue;
            }
            attrs_only(*ep, {"use"});
            no_text(*ep);
            Ref r{def, bind, need(*ep, "use"), ep->line};
            // References with a gap are dropped here because they have been reported. The endpoint
            // itself is looked up later, in Builder::build_instance.
            if (!r.value.empty() && !def.empty())
                inst->inbound.push_back(r);
        }
    }
}

void Reader::read_http_inbound(const XmlNode &n, Inst *inst)
{
    attrs_only(n, {});
    no_text(n);
    for (const auto &k : n.kids) {
        const XmlNode &e = *k;
        if (e.name == "Network") {
            attrs_only(e, {"http", "https"});
            no_text(e);
            inst->http = e.attr("http");
            inst->https = e.attr("https");
            fits(e, "the HTTP address", inst->http, CFG_HOST_LEN);
            fits(e, "the HTTPS address", inst->https, CFG_HOST_LEN);
            // Only a scheme is looked for at this point; the addresses are not split into host and
            // port here.
            if (inst->http.find("://") != std::string::npos || inst->https.find("://") != std::string::npos)
                problem(e, "Network addresses are host:port, without a scheme");
            continue;
        }
        if (e.name != "Service") {
            unexpected(n, e);
            continue;
        }
        attrs_only(e, {"name", "content-type"});
        no_text(e);
        HttpSvc s;
        s.direction = CFG_HTTP_INBOUND;
        s.line = e.line;
        s.name = need(e, "name");
        s.content_type = e.attr("content-type");
        fits(e, "the HTTP service name", s.name, CFG_ID_LEN);
        fits(e, "the content type", s.content_type, CFG_PROP_NAME_LEN);
        for (const auto &mk : e.kids) {
            const XmlNode &m = *mk;
            if (m.name != "Method") {
                unexpected(e, m);
                continue;
            }
            attrs_only(m, {"name", "reposservice", "service", "inputbuffer", "jsonTopLevelArray",
                           "enableRplyBuffer"});
            no_text(m);
            // A method beyond the limit is reported and skipped, so the list stays within the
            // array of the HTTP record.
            if (s.methods.size() >= CFG_HTTP_METHODS) {
                problem(m, "more than 4 methods in HTTP service " + q(s.name));
                continue;
            }
            HttpMethod hm;
            hm.name = need(m, "name");
            // Method names are compared exactly: "GET" passes, "get" does not. An empty name has
            // been reported by need and gets no second message.
            if (!hm.name.empty() && hm.name != "GET" && hm.name != "POST" && hm.name != "PUT" &&
                hm.name != "DELETE")
                problem(m, "the method " + q(hm.name) + " is not GET, POST, PUT or DELETE");
            hm.repos = m.attr("reposservice");
            hm.service = m.attr("service");
            hm.input = m.attr("inputbuffer");
            fits(m, "the repository service", hm.repos, CFG_ID_LEN);
            fits(m, "the service", hm.service, CFG_ID_LEN);
            fits(m, "the input buffer", hm.input, CFG_BUFTYPE_LEN);
            // boolean refuses an empty value, so it is called only when there is one. Otherwise
            // the setting stays 0.
            if (m.has_attr("jsonTopLevelArray") && !m.attr("jsonTopLevelArray").empty())
                boolean(m, "jsonTopLevelArray", m.attr("jsonTopLevelArray"), &hm.json);
            if (m.has_attr("enableRplyBuffer") && !m.attr("enableRplyBuffer").empty())
                boolean(m, "enableRplyBuffer", m.attr("enableRplyBuffer"), &hm.rply);
            s.methods.push_back(hm);
        }
        inst->http_svcs.push_back(s);
    }
}

void Reader::read_http_outbound(const XmlNode &n, Inst *inst)
{
    attrs_only(n, {});
    no_text(n);
    for (const auto &k : n.kids) {
        const XmlNode &e = *k;
        if (e.name != "Service") {
            unexpected(n, e);
            continue;
        }
        attrs_only(e, {"name", "method", "content-type", "outputbuffer", "address"});
        no_text(e);
        for (const auto &x : e.kids)
            unexpected(e, *x);
        // An outbound service has one method, given as an attribute, while an inbound one has
        // Method elements. It is stored in s.method, and s.methods stays empty.
        HttpSvc s;
        s.direction = CFG_HTTP_OUTBOUND;
        s.line = e.line;
        s.name = need(e, "name");
        s.method = need(e, "method");
        s.content_type = e.attr("content-type");
        s.output = e.attr("outputbuffer");
        s.address = need(e, "address");
        if (!s.method.empty() && s.method != "GET" && s.method != "POST" && s.method != "PUT" &&
            s.method != "DELETE")
            problem(e, "the method " + q(s.method) + " is not GET, POST, PUT or DELETE");
        fits(e, "the HTTP service name", s.name, CFG_ID_LEN);
        fits(e, "the content type", s.content_type, CFG_PROP_NAME_LEN);
        fits(e, "the output buffer", s.output, CFG_BUFTYPE_LEN);
        fits(e, "the address", s.address, CFG_URL_LEN);
        // The length and the form of the address are checked separately, so an address that is
        // both too long and malformed gives two messages.
        check_url(e, "the address", s.address);
        inst->http_svcs.push_back(s);
    }
}

void Reader::read_outbound(const XmlNode &n, Inst *inst)
{
    attrs_only(n, {});
    no_text(n);
    int group = 0;
    for (const auto &k : n.kids) {
        const XmlNode &b = *k;
        if (b.name == "HTTP") {
            read_http_outbound(b, inst);
            continue;
        }
        if (b.name != "Binding") {
            unexpected(n, b);
            continue;
        }
        group++;
        attrs_only(b, {"ref"});
        no_text(b);
        std::string ref = need(b, "ref"), def, bind;
        if (!ref.empty() && !split_ref(ref, &def, &bind))
            problem(b, "the binding reference " + q(ref) + " is not DEFINITION:BINDING");
        for (const auto &ek : b.kids) {
            const XmlNode &e = *ek;
            // The two kinds of child differ in what their value means. Below WSAddressing it is an
            // address, which gets a new endpoint record; a plain Endpoint names an access point
            // that the definition file already has.
            if (e.name == "WSAddressing") {
                attrs_only(e, {});
                no_text(e);
                for (const auto &a : e.kids) {
                    if (a->name != "Endpoint") {
                        unexpected(e, *a);
                        continue;
                    }
                    attrs_only(*a, {"address"});
                    no_text(*a);
                    // The value is an address here, so it is checked as a URL at once instead of
                    // being looked up later.
                    Ref r{def, bind, need(*a, "address"), a->line};
                    fits(*a, "the WS-Addressing address", r.value, CFG_URL_LEN);
                    check_url(*a, "the WS-Addressing address", r.value);
                    if (!r.value.empty() && !def.empty()) {
                        inst->wsa.push_back(r);
                        inst->wsa_group.push_back(group);
                    }
                }
            } else if (e.name == "Endpoint") {
                attrs_only(e, {"use"});
                no_text(e);
                // The value is an endpoint id here, and whether the binding has it is known only
                // after the definitions are read.
                Ref r{def, bind, need(e, "use"), e.line};
                if (!r.value.empty() && !def.empty())
                    inst->used.push_back(r);
            } else {
                unexpected(b, e);
            }
        }
    }
}

// ---------------------------------------------------------------------
// Web-service definition files
// ---------------------------------------------------------------------

void Reader::read_wsdf(const XmlNode &import, const std::string &stored, Model *m)
{
    // Relative locations start at the directory of the deployment file, not at the working
    // directory of the process.
    std::string path = resolve(dir_of(m->file), stored);
    std::string error;
    int line = 0;
    std::unique_ptr<XmlNode> root = parse_xml_file(path, &error, &line);
    if (!root) {
        // Without a line number the failure is charged to the Import element, whose line the user
        // can look at. With one, it lies inside the definition file and is reported there. file_
        // still names the deployment file at this point, as problem() needs for the first case.
        if (line == 0)
            problem(import, "the definition file " + q(stored) + " " + error);
        else
            p_.add(path, line, error);
        return;
    }
    // Switched only after the file is parsed, because the message about a failed import belongs to
    // the deployment file.
    file_ = path;
    if (root->name != "Definition" || root->ns != CFG_WSDF_NS) {
        problem(*root, "the root element must be <Definition xmlns=\"" CFG_WSDF_NS "\">");
        return;
    }
    attrs_only(*root, {"name", "wsdlNamespace", "wsname"});
    no_text(*root);
    Def d;
    d.line = root->line;
    d.stored = stored;
    d.file = path;
    d.name = need(*root, "name");
    d.ns = root->attr("wsdlNamespace");
    d.wsname = root->attr("wsname");
    fits(*root, "the definition name", d.name, CFG_ID_LEN);
    fits(*root, "the WSDL namespace", d.ns, CFG_URL_LEN);
    fits(*root, "the web-service name", d.wsname, CFG_ID_LEN);
    // split_ref ends the definition name at the first colon, so a binding reference could not
    // reach a definition whose name contains one.
    if (d.name.find(':') != std::string::npos)
        problem(*root, "the definition name " + q(d.name) + " must not contain ':'");
    // The builder finds bindings by definition name and binding id. Two definitions of one name
    // could overwrite each other's entries there, so the second is refused and the message names
    // the file of the first.
    for (const Def &o : m->defs)
        if (!d.name.empty() && o.name == d.name)
            problem(*root, "the definition name " + q(d.name) + " is already used by " + o.file);
    for (const auto &k : root->kids) {
        if (k->name != "WSBinding") {
            unexpected(*root, *k);
            continue;
        }
        read_binding(*k, &d);
    }
    m->defs.push_back(std::move(d));
}

void Reader::read_binding(const XmlNode &n, Def *d)
{
    attrs_only(n, {"id"});
    no_text(n);
    Bind b;
    b.line = n.line;
    b.id = need(n, "id");
    fits(n, "the binding id", b.id, CFG_ID_LEN);
    // An id needs to be unique within its definition only, because the definition name is part of
    // the key when a reference is resolved.
    for (const Bind &o : d->binds)
        if (!b.id.empty() && o.id == b.id)
            problem(n, "binding " + q(b.id) + " is defined twice");
    // A second element of a kind is reported and still read, so that mistakes inside it come out
    // as well.
    bool have_group = false, have_soap = false;
    for (const auto &k : n.kids) {
        if (k->name == "Servicegroup") {
            if (have_group)
                problem(*k, "binding " + q(b.id) + " has more than one <Servicegroup>");
            have_group = true;
            read_servicegroup(*k, &b);
        } else if (k->name == "SOAP") {
            if (have_soap)
                problem(*k, "binding " + q(b.id) + " has more than one <SOAP>");
            have_soap = true;
            read_soap(*k, &b);
        } else {
            unexpected(n, *k);
        }
    }
    // Defaults: the legacy options of the loader, else SOAP 1.1 document/literal.
    if (!b.version)
        b.version = legacy_ && strcmp(legacy_->version, "1.2") == 0 ? 2 : 1;
    // The defaults are set after the loop, so they also serve a binding without a SOAP element.
    // Legacy style "rpc" gives 1; another style, or no options at all, gives 2. A refused
    // attribute value has left 0 as well, but its problem already fails the parse.
    if (!b.style)
        b.style = legacy_ && strcmp(legacy_->style, "rpc") == 0 ? 1 : 2;
    // The legacy options have no say in this one: use becomes literal even when the style came
    // from them as rpc.
    if (!b.use)
        b.use = 2;
    d->binds.push_back(std::move(b));
}

void Reader::read_servicegroup(const XmlNode &n, Bind *b)
{
    attrs_only(n, {"id"});
    no_text(n);
    // A group without id would be lost on the next unload: refuse it.
    b->servicegroup = need(n, "id");
    fits(n, "the service-group id", b->servicegroup, CFG_ID_LEN);
    for (const auto &k : n.kids) {
        const XmlNode &e = *k;
        if (e.name == "Policy") {
            attrs_only(e, {"location"});
            no_text(e);
            std::string loc = need(e, "location");
            fits(e, "the policy location", loc, CFG_PATH_LEN);
            // build copies this list into the slots of the binding record without testing the
            // count again, so this limit is what keeps it inside the array.
            if (b->policies.size() >= CFG_POLICY_SLOTS)
                problem(e, "more than 32 policies");
            else if (!loc.empty())
                b->policies.push_back(loc);
        } else if (e.name == "Service") {
            Op o;
            // The operation is read before the comparison because its name is known only then. It
            // is added even when it is a duplicate.
            read_service(e, &o);
            for (const Op &x : b->ops)
                if (!o.service.empty() && x.service == o.service)
                    problem(e, "operation " + q(o.service) + " is defined twice in binding " + q(b->id));
            b->ops.push_back(std::move(o));
        } else {
            unexpected(n, e);
        }
    }
}

void Reader::read_service(const XmlNode &n, Op *o)
{
    attrs_only(n, {"name", "varnexRef", "soapAction", "namespace"});
    no_text(n);
    o->line = n.line;
    o->service = need(n, "name");
    // Without varnexRef the platform service has the same name as the operation. check_metadata
    // relies on vnx being filled, as it looks for the metadata file under that name.
    o->vnx = n.attr("varnexRef").empty() ? o->service : n.attr("varnexRef");
    o->soap_action = n.attr("soapAction");
    o->ns = n.attr("namespace");
    fits(n, "the operation name", o->service, CFG_ID_LEN);
    fits(n, "the platform service name", o->vnx, CFG_ID_LEN);
    fits(n, "the SOAP action", o->soap_action, CFG_URL_LEN);
    fits(n, "the namespace", o->ns, CFG_URL_LEN);
    // One flag for each message kind, at the index used for o->msg. A second element of a kind is
    // reported, although its values replace those of the first.
    bool seen[3] = {false, false, false};
    for (const auto &k : n.kids) {
        const XmlNode &e = *k;
        if (e.name == "Policy") {
            attrs_only(e, {"location", "use"});
            no_text(e);
            std::string loc = need(e, "location");
            const std::string &use = e.attr("use");
            // A policy without use applies to the operation as a whole. An unknown use stays in
            // this row too, after being reported.
            int row = CFG_POL_OPERATION;
            if (use == "input")
                row = CFG_POL_INPUT;
            else if (use == "output")
                row = CFG_POL_OUTPUT;
            else if (use == "fault")
                row = CFG_POL_FAULT;
            else if (!use.empty())
                problem(e, "the policy use " + q(use) + " is not input, output or fault");
            fits(e, "the policy location", loc, CFG_PATH_LEN);
            // The limit holds for each row on its own: an operation can have a full set of input
            // policies and a full set of output policies. build depends on it when it fills its
            // rows.
            if (o->policies[row].size() >= CFG_POLICY_SLOTS)
                problem(e, "more than 32 policies");
            else if (!loc.empty())
                o->policies[row].push_back(loc);
        } else if (e.name == "Input" || e.name == "Output" || e.name == "Fault") {
            int which = e.name == "Input" ? CFG_MSG_INPUT : e.name == "Output" ? CFG_MSG_OUTPUT : CFG_MSG_FAULT;
            if (seen[which])
                problem(e, "<" + e.name + "> is given twice");
            seen[which] = true;
            attrs_only(e, {"name", "wsaAction"});
            no_text(e);
            Msg &m = o->msg[which];
            m.name = e.attr("name");
            m.action = e.attr("wsaAction");
            fits(e, "the message name", m.name, CFG_ID_LEN);
            fits(e, "the WS-Addressing action", m.action, CFG_URL_LEN);
            for (const auto &h : e.kids) {
                if (h->name != "Msghandler") {
                    unexpected(e, *h);
                    continue;
                }
                // The handler name is the text of the element, so text is allowed here and child
                // elements are not.
                attrs_only(*h, {});
                for (const auto &x : h->kids)
                    unexpected(*h, *x);
                m.handler = h->text;
                fits(*h, "the message handler", m.handler, CFG_ID_LEN);
            }
        } else if (e.name == "Property") {
            // As with instance properties, the size shows whether there is a new entry to check.
            size_t before = o->props.size();
            read_properties(e, &o->props, CFG_OPERATION_PROPS);
            if (o->props.size() > before) {
                std::string why;
                check_operation_property(o->props.back().first, o->props.back().second, &why);
                if (!why.empty())
                    problem(e, why);
            }
        } else {
            unexpected(n, e);
        }
    }
}

void Reader::read_soap(const XmlNode &n, Bind *b)
{
    attrs_only(n, {"version", "style", "use"});
    no_text(n);
    // An absent attribute leaves its field as it is, normally 0, and read_binding supplies the
    // default once all children are read. The values are compared exactly, so "RPC" is refused.
    const std::string &v = n.attr("version"), &s = n.attr("style"), &u = n.attr("use");
    if (v == "1.1")
        b->version = 1;
    else if (v == "1.2")
        b->version = 2;
    else if (!v.empty())
        problem(n, "the SOAP version " + q(v) + " is not 1.1 or 1.2");
    if (s == "rpc")
        b->style = 1;
    else if (s == "document")
        b->style = 2;
    else if (!s.empty())
        problem(n, "the style " + q(s) + " is not rpc or document");
    if (u == "encoded")
        b->use = 1;
    else if (u == "literal")
        b->use = 2;
    else if (!u.empty())
        problem(n, "the use " + q(u) + " is not encoded or literal");
    for (const auto &k : n.kids) {
        if (k->name != "AccessingPoints") {
            unexpected(n, *k);
            continue;
        }
        attrs_only(*k, {});
        no_text(*k);
        for (const auto &ek : k->kids) {
            const XmlNode &e = *ek;
            if (e.name != "Endpoint") {
                unexpected(*k, e);
                continue;
            }
            attrs_only(e, {"address", "id", "tlsversion"});
            no_text(e);
            Ep ep;
            ep.line = e.line;
            ep.id = need(e, "id");
            ep.address = need(e, "address");
            // The version is independent of the scheme: giving one for an http address is not a
            // problem here. Without the attribute the code stays 0.
            const std::string &tls = e.attr("tlsversion");
            if (tls == "TLSv1.0")
                ep.tls = CFG_TLS_1_0;
            else if (tls == "TLSv1.1")
                ep.tls = CFG_TLS_1_1;
            else if (tls == "TLSv1.2")
                ep.tls = CFG_TLS_1_2;
            else if (!tls.empty())
                problem(e, "the TLS version " + q(tls) + " is not TLSv1.0, TLSv1.1 or TLSv1.2");
            fits(e, "the endpoint id", ep.id, CFG_ID_LEN);
            fits(e, "the endpoint address", ep.address, CFG_URL_LEN);
            check_url(e, "the endpoint address", ep.address);
            for (const auto &r : e.kids) {
                if (r->name != "Realm") {
                    unexpected(e, *r);
                    continue;
                }
                attrs_only(*r, {});
                ep.realm = r->text;
                fits(*r, "the realm", ep.realm, CFG_ID_LEN);
            }
            // Endpoint ids are unique per binding only. The builder's key is the binding index and
            // the id, so another binding may use the same id.
            for (const Ep &o : b->eps)
                if (!ep.id.empty() && o.id == ep.id)
                    problem(e, "endpoint " + q(ep.id) + " is defined twice in binding " + q(b->id));
            b->eps.push_back(ep);
        }
    }
}

// ---------------------------------------------------------------------
// From the model to records
// ---------------------------------------------------------------------

struct Builder {
    // Builder reads the model and appends to the problems. build expects a model that was read
    // without problems, since it leaves lengths and list sizes unchecked where the reader has
    // checked them.
    Problems &p;
    const Model &m;
    // One list of raw records for each section. Records are appended and not removed or reordered,
    // so the position in a list equals the index in the record's head, and references between
    // records are such positions.
    std::vector<std::vector<unsigned char>> recs[CFG_SECTIONS];
    std::map<std::string, int> policy_index;
    // (definition, binding) -> binding index; binding index + endpoint id -> endpoint index
    std::map<std::pair<std::string, std::string>, int> binding_index;
    // Holds access points only. The records made for WS-Addressing callbacks have no id and cannot
    // be the target of a reference.
    std::map<std::pair<int, std::string>, int> endpoint_index;

    Builder(Problems &pp, const Model &mm) : p(pp), m(mm) {}

    // Appends a record of type R to a section and returns it for filling. R must be the record
    // type of that section, since cfg_parse_deployment later copies record_length(section) bytes
    // from it.
    template <class R>
    R *add(int section)
    {
        // The zero bytes matter: fields that are not set read as empty strings or 0, and same_http
        // compares whole records including the unused bytes behind strings.
        recs[section].emplace_back(sizeof(R), 0);
        R *r = reinterpret_cast<R *>(recs[section].back().data());
        init_head(r, section, static_cast<int>(recs[section].size() - 1));
        return r;
    }

    // Returns the index of the policy record for LOC and adds one at first use, so bindings and
    // operations share it. The text is the key: "p.xml" and "./p.xml" give two records.
    int policy(const std::string &loc)
    {
        auto it = policy_index.find(loc);
        if (it != policy_index.end())
            return it->second;
        cfg_policy_record *r = add<cfg_policy_record>(CFG_SEC_POLICY);
        put(r->location, loc);
        int idx = r->head.index;
        policy_index[loc] = idx;
        return idx;
    }

    void build();
    void build_instance(const Inst &in);
    int http_record(const HttpSvc &s);
};

// Marks slots as unused. Zero would not do, because 0 is the index of a section's first record.
void fill_slots(int16_t *slots, size_t n)
{
    for (size_t i = 0; i < n; i++)
        slots[i] = -1;
}

void Builder::build()
{
    // This section gets this single record. It is added even when the deployment defines nothing
    // else.
    cfg_deploy_record *d = add<cfg_deploy_record>(CFG_SEC_DEPLOY);
    // The path comes from the caller and not from an attribute, so no reader has checked its
    // length and the result of put must be looked at.
    if (!put(d->file, m.file))
        p.add(m.file, 0, "the deployment file path is longer than 256 characters");
    put(d->private_key, m.key);
    put(d->trusted_cert, m.trusted);
    put(d->cert_path, m.cert_path);
    put(d->trusted_idp_cert, m.idp);
    d->verify_client = m.verify;

    for (const Def &df : m.defs) {
        cfg_definition_record *dr = add<cfg_definition_record>(CFG_SEC_DEFINITION);
        // The index is what the bindings below store to name their definition.
        int di = dr->head.index;
        put(dr->name, df.name);
        put(dr->wsdl_namespace, df.ns);
        put(dr->wsname, df.wsname);
        put(dr->file, df.stored);
        dr->direction = 1;
        for (const Bind &b : df.binds) {
            // Records are added one at a time: take indexes, not pointers,
            // across further additions.
            int bi;
            {
                cfg_binding_record *br = add<cfg_binding_record>(CFG_SEC_BINDING);
                bi = br->head.index;
                put(br->id, b.id);
                put(br->servicegroup, b.servicegroup);
                br->definition = di;
                br->kind = CFG_BINDING_SOAP;
                br->soap_version = b.version;
                br->style = b.style;
                br->use = b.use;
                // Needed before a policy is entered: the record starts zeroed, and a zero slot
                // would refer to policy 0.
                fill_slots(br->policies, CFG_POLICY_SLOTS);
            }
            // Entered while the definitions are built, so that the references of the instances,
            // which are handled afterwards, can be resolved.
            binding_index[{df.name, b.id}] = bi;
            for (size_t i = 0; i < b.policies.size(); i++) {
                int pi = policy(b.policies[i]);
                reinterpret_cast<cfg_binding_record *>(recs[CFG_SEC_BINDING][bi].data())->policies[i] =
                    static_cast<int16_t>(pi);
            }
            for (const Op &o : b.ops) {
                // The policies are gathered in a local table first, because policy() may add
                // records. The table must have the same shape as the record's field, as it is
                // copied in one block below.
                int16_t pol[4][CFG_POLICY_SLOTS];
                for (int row = 0; row < 4; row++) {
                    fill_slots(pol[row], CFG_POLICY_SLOTS);
                    for (size_t i = 0; i < o.policies[row].size(); i++)
                        pol[row][i] = static_cast<int16_t>(policy(o.policies[row][i]));
                }
                cfg_operation_record *orr = add<cfg_operation_record>(CFG_SEC_OPERATION);
                orr->binding = bi;
                put(orr->service, o.service);
                put(orr->vnx_service, o.vnx);
                put(orr->soap_action, o.soap_action);
                put(orr->ns, o.ns);
                memcpy(orr->policies, pol, sizeof pol);
                for (int k = 0; k < 3; k++) {
                    put(orr->msg[k].name, o.msg[k].name);
                    put(orr->msg[k].wsa_action, o.msg[k].action);
                    put(orr->msg[k].msghandler, o.msg[k].handler);
                }
                // The reader has applied this limit already; the second test ties the loop to the
                // size of the array it writes.
                for (size_t k = 0; k < o.props.size() && k < CFG_OPERATION_PROPS; k++) {
                    put(orr->props[k].name, o.props[k].first);
                    put(orr->props[k].value, o.props[k].second);
                }
            }
            for (const Ep &e : b.eps) {
                cfg_endpoint_record *er = add<cfg_endpoint_record>(CFG_SEC_ENDPOINT);
                put(er->id, e.id);
                put(er->address, e.address);
                er->binding = bi;
                er->direction = CFG_EP_ACCESS_POINT;
                // tls_code is the version asked for by the attribute. er->tls, set below, is 0 or
                // 1 and comes from the scheme of the address.
                er->tls_code = e.tls;
                put(er->realm, e.realm);
                std::string host, path;
                int port = 0, tls = 0;
                // The reader has accepted this address with the same function, so the split is
                // expected to succeed here and is done again to get the parts.
                if (split_url(e.address, &host, &port, &path, &tls)) {
                    // An address that fits as a whole can still have a host or a path too long for
                    // its own field, hence this check after the reader's.
                    if (!put(er->host, host) || !put(er->path, path))
                        p.add(df.file, e.line, "the endpoint address " + q(e.address) + " is too long");
                    er->port = port;
                    er->tls = tls;
                }
                endpoint_index[{bi, e.id}] = er->head.index;
            }
        }
    }
    // Instances come after the definitions because build_instance needs both index maps complete.
    // An id that is already in the set makes insert return false in second.
    std::set<std::string> ids;
    for (const Inst &in : m.insts) {
        if (!in.id.empty() && !ids.insert(in.id).second)
            p.add(m.file, in.line, "the instance id " + q(in.id) + " is used twice");
        build_instance(in);
    }
    for (const Plugin &pl : m.plugins) {
        cfg_plugin_record *r = add<cfg_plugin_record>(CFG_SEC_PLUGIN);
        put(r->library, pl.library);
        put(r->params, pl.params);
    }
    // Counted after everything is added, so a policy or an HTTP service shared by several users
    // counts once.
    for (int s = 0; s < CFG_SECTIONS; s++)
        if (recs[s].size() > static_cast<size_t>(CFG_MAX_RECORDS))
            p.add(m.file, 0, "too many records of table " + std::string(_wssection[s].table));
}

// Compares everything behind the head, since heads differ by index even for equal services. Bytes
// after a string's end take part too, so both records must have been zeroed before they were
// filled.
bool same_http(const cfg_http_record &a, const cfg_http_record &b)
{
    return memcmp(reinterpret_cast<const char *>(&a) + sizeof(cfg_rec_head),
                  reinterpret_cast<const char *>(&b) + sizeof(cfg_rec_head),
                  sizeof(cfg_http_record) - sizeof(cfg_rec_head)) == 0;
}

// Returns the index of a record equal to S and adds one if there is none. The direction is part of
// the comparison, so an inbound and an outbound service of one name stay apart.
int Builder::http_record(const HttpSvc &s)
{
    // The record is filled aside first. Adding it at once and finding an equal one afterwards
    // would mean taking it out again.
    cfg_http_record tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.direction = s.direction;
    put(tmp.name, s.name);
    put(tmp.content_type, s.content_type);
    for (size_t i = 0; i < s.methods.size() && i < CFG_HTTP_METHODS; i++) {
        const HttpMethod &hm = s.methods[i];
        put(tmp.methods[i].name, hm.name);
        put(tmp.methods[i].reposservice, hm.repos);
        put(tmp.methods[i].service, hm.service);
        put(tmp.methods[i].inputbuffer, hm.input);
        tmp.methods[i].json_top_level_array = hm.json;
        tmp.methods[i].enable_rply_buffer = hm.rply;
    }
    put(tmp.method, s.method);
    put(tmp.output_buffer, s.output);
    put(tmp.address, s.address);
    // Instances that list the same service share one record.
    for (size_t i = 0; i < recs[CFG_SEC_HTTP].size(); i++)
        if (same_http(*reinterpret_cast<const cfg_http_record *>(recs[CFG_SEC_HTTP][i].data()), tmp))
            return static_cast<int>(i);
    cfg_http_record *r = add<cfg_http_record>(CFG_SEC_HTTP);
    // The assignment below also overwrites the head with the zeros of tmp, so the head made by add
    // is saved and put back.
    cfg_rec_head head = r->head;
    *r = tmp;
    r->head = head;
    return head.index;
}

void Builder::build_instance(const Inst &in)
{
    // The slot lists are gathered before the instance record is added; they hold record indexes,
    // not positions in the model.
    std::vector<int> inbound, used, wsa, http;
    auto lookup = [&](const Ref &r, int *bi) {
        auto it = binding_index.find({r.def, r.bind});
        if (it == binding_index.end()) {
            // Two mistakes look alike in the map: an unknown definition and a known one without
            // that binding. This search tells them apart, so the message points to the right file.
            bool def_known = false;
            for (const Def &d : m.defs)
                def_known = def_known || d.name == r.def;
            if (!def_known)
                p.add(m.file, r.line, "the binding reference " + q(r.def + ":" + r.bind) +
                                          " names no imported definition " + q(r.def));
            else
                p.add(m.file, r.line, "definition " + q(r.def) + " has no binding " + q(r.bind));
            return false;
        }
        *bi = it->second;
        return true;
    };
    // Resolves one reference in two steps, binding first and then the endpoint within it, and
    // appends the record index to SLOTS. A failure adds one problem and leaves SLOTS as it was.
    auto endpoint = [&](const Ref &r, std::vector<int> *slots, size_t limit, const char *what) {
        int bi = 0;
        if (!lookup(r, &bi))
            return;
        auto it = endpoint_index.find({bi, r.value});
        if (it == endpoint_index.end()) {
            p.add(m.file, r.line, "binding " + q(r.def + ":" + r.bind) + " has no endpoint " + q(r.value));
            return;
        }
        // This limit keeps the copy loops at the end of the function inside the slot arrays of the
        // instance record.
        if (slots->size() >= limit) {
            p.add(m.file, r.line, std::string("more than ") + std::to_string(limit) + " " + what);
            return;
        }
        slots->push_back(it->second);
    };
    for (const Ref &r : in.inbound)
        endpoint(r, &inbound, CFG_INBOUND_SLOTS, "inbound endpoints");
    for (const Ref &r : in.used)
        endpoint(r, &used, CFG_OUTBOUND_SLOTS, "outbound endpoints");
    for (const Ref &r : in.wsa) {
        // The binding must exist even though no endpoint of it is looked up, because the new
        // record stores its index.
        int bi = 0;
        if (!lookup(r, &bi))
            continue;
        if (wsa.size() >= CFG_WSA_SLOTS) {
            p.add(m.file, r.line, "more than 1024 WS-Addressing endpoints");
            continue;
        }
        // Each address gets a record of its own, without id and without an entry in
        // endpoint_index. The same address in two instances therefore gives two records, unlike
        // policies and HTTP services.
        cfg_endpoint_record *er = add<cfg_endpoint_record>(CFG_SEC_ENDPOINT);
        put(er->address, r.value);
        er->binding = bi;
        er->direction = CFG_EP_WSA_CALLBACK;
        std::string host, path;
        int port = 0, tls = 0;
        // The address passed this split in the reader. What can still fail is a host or a path
        // longer than its own field.
        if (split_url(r.value, &host, &port, &path, &tls)) {
            if (!put(er->host, host) || !put(er->path, path))
                p.add(m.file, r.line, "the address " + q(r.value) + " is too long");
            er->port = port;
            er->tls = tls;
        }
        wsa.push_back(er->head.index);
    }
    // The direction is part of the key, so an instance may have an inbound and an outbound service
    // of the same name.
    std::set<std::pair<int, std::string>> names;
    for (const HttpSvc &s : in.http_svcs) {
        // The unloader writes inbound services under the Network line only.
        if (s.direction == CFG_HTTP_INBOUND && in.http.empty() && in.https.empty())
            p.add(m.file, s.line, "inbound HTTP service " + q(s.name) + " needs the instance's Network "
                                  "address; there is no Network address");
        if (!s.name.empty() && !names.insert({s.direction, s.name}).second)
            p.add(m.file, s.line, "HTTP service " + q(s.name) + " is given twice in instance " + q(in.id));
        if (http.size() >= CFG_HTTP_SLOTS) {
            p.add(m.file, s.line, "more than 1024 HTTP services");
            continue;
        }
        // The slot holds the index of a record that may be shared with other instances, so a
        // change to that record concerns all of them.
        http.push_back(http_record(s));
    }
    cfg_instance_record *r = add<cfg_instance_record>(CFG_SEC_INSTANCE);
    put(r->id, in.id);
    // The slot arrays must be marked unused before the indexes are entered: an instance with two
    // inbound endpoints has two indexes followed by -1 in the remaining slots.
    fill_slots(r->inbound, CFG_INBOUND_SLOTS);
    fill_slots(r->outbound_used, CFG_OUTBOUND_SLOTS);
    fill_slots(r->outbound_wsa, CFG_WSA_SLOTS);
    fill_slots(r->http, CFG_HTTP_SLOTS);
    // The indexes narrow from int to the 16 bits of a slot. build checks the number of records in
    // each section after the last one is added.
    for (size_t i = 0; i < inbound.size(); i++)
        r->inbound[i] = static_cast<int16_t>(inbound[i]);
    for (size_t i = 0; i < used.size(); i++)
        r->outbound_used[i] = static_cast<int16_t>(used[i]);
    for (size_t i = 0; i < wsa.size(); i++)
        r->outbound_wsa[i] = static_cast<int16_t>(wsa[i]);
    for (size_t i = 0; i < http.size(); i++)
        r->http[i] = static_cast<int16_t>(http[i]);
    put(r->http_address, in.http);
    put(r->https_address, in.https);
    put(r->tlog_device, in.tlog_device);
    put(r->tlog_name, in.tlog_name);
    put(r->wsat_endpoint, in.wsat);
    r->maxtran = in.maxtran;
    for (size_t i = 0; i < in.props.size() && i < CFG_INSTANCE_PROPS; i++) {
        put(r->props[i].name, in.props[i].first);
        put(r->props[i].value, in.props[i].second);
    }
}

// The absolute, resolved form of PATH for comparing file identities.
std::string canonical(const std::string &path)
{
    // realpath follows symbolic links and removes "." and "..", but it needs an existing file,
    // hence the second attempt with the directory alone.
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf))
        return buf;
    // Not there yet: resolve its directory.
    std::string dir = dir_of(path), base = path.substr(path.rfind('/') + 1);
    // With "logs/t1" and a directory that resolves to "/data/logs", the result is "/data/logs/t1".
    // Without a slash in the path, rfind returns npos and npos + 1 wraps to 0, so base is the
    // whole name.
    if (realpath(dir.c_str(), buf))
        return std::string(buf) + "/" + base;
    // Not even the directory exists. The path stays as written, and the comparison then goes by
    // its text.
    return path;
}

void check_log_device(const Model &m, Problems &p)
{
    // Without this variable there is no configuration file to compare with, and the check is
    // skipped.
    const char *config = vnx_getenv("VESKCONFIG");
    if (!config || !*config)
        return;
    std::string c = canonical(config);
    for (const Inst &in : m.insts) {
        if (in.tlog_device.empty())
            continue;
        // A relative device starts at the directory of the deployment file, while a relative
        // VESKCONFIG is resolved by realpath from the working directory. Both become absolute
        // where possible, so two spellings or a link to one file still match.
        std::string dev = in.tlog_device[0] == '/' ? in.tlog_device : resolve(dir_of(m.file), in.tlog_device);
        if (canonical(dev) == c)
            p.add(m.file, in.line, "instance " + q(in.id) + " puts its transaction log on the configuration's "
                                   "own file " + q(config) + "; give the log a device of its own");
    }
}

// An external schema file of a buffer: only for an XML buffer whose
// element it declares in the buffer's namespace.
void check_schemas(const std::string &file, const MetaService &svc, Problems &p)
{
    // In the order of svc.buffers, which the metadata parser fills from the same three prefixes,
    // so k selects the buffer and the key name for the message alike.
    static const char *const prefixes[3] = {"in", "out", "err"};
    for (int k = 0; k < 3; k++) {
        const MetaBuffer &mb = svc.buffers[k];
        if (mb.schema.empty())
            continue;
        std::string key = std::string(prefixes[k]) + "schema";
        // The type is compared without regard to case, so "xml" is accepted. Each failing test
        // ends the work on this buffer, so a buffer gives at most one message.
        if (strcasecmp(mb.type.c_str(), "XML") != 0) {
            p.add(file, mb.schema_line, key + " applies to an XML buffer only, not to " + q(mb.type));
            continue;
        }
        // The element has to be named explicitly here: a default element name is not filled in at
        // this point, and an empty one is refused.
        if (mb.ns.empty() || mb.element.empty()) {
            p.add(file, mb.schema_line, key + " needs " + prefixes[k] + "ns and " + prefixes[k] + "element");
            continue;
        }
        // A relative schema path is taken from the directory of the metadata file. An empty answer
        // means that the schema is accepted; otherwise it is the message to report.
        std::string why = check_external_schema(schema_path(file, mb.schema), mb.ns, mb.element);
        if (!why.empty())
            p.add(file, mb.schema_line, why);
    }
}

// Metadata files found for the operations must be valid and describe the
// platform service the operation calls.
void check_metadata(const Model &m, Problems &p)
{
    std::vector<std::string> dirs = metadata_dirs(m.file);
    // Several operations may lead to one metadata file, and its problems should appear once. The
    // set holds the plain path when errors were reported and the path with a suffix when the
    // schemas were checked.
    std::set<std::string> done;
    for (const Def &d : m.defs)
        for (const Bind &b : d.binds)
            for (const Op &o : b.ops) {
                // The metadata is looked for under the platform service name unless the operation
                // has a non-empty reposservice property. With vnx "PAY" and reposservice "PAY2"
                // the name searched for is "PAY2".
                std::string repos = o.vnx;
                for (const auto &pr : o.props)
                    if (pr.first == "reposservice" && !pr.second.empty())
                        repos = pr.second;
                std::string file = find_metadata(dirs, repos);
                // Metadata is optional at this point: an operation without a file is not a
                // problem.
                if (file.empty())
                    continue;
                MetaService svc;
                std::vector<std::pair<int, std::string>> errors;
                // The file is parsed for each operation that uses it, because the comparison below
                // needs its content. A file with errors is not looked at further, and the set
                // keeps its messages from being repeated.
                if (!parse_metadata(file, &svc, &errors)) {
                    if (done.insert(file).second)
                        for (const auto &e : errors)
                            p.add(file, e.first, e.second);
                    continue;
                }
                // This depends on the operation and not on the file alone, so it is reported for
                // each operation that disagrees. A file without a vnxservice key is not compared.
                if (!svc.vnxservice.empty() && svc.vnxservice != o.vnx)
                    p.add(d.file, o.line, "the metadata " + q(file) + " describes platform service " +
                                              q(svc.vnxservice) + ", but operation " + q(o.service) +
                                              " calls " + q(o.vnx));
                // The newline in the suffix keeps this key apart from the path alone, which the
                // set uses for parse errors.
                if (done.insert(file + "\n schemas").second)
                    check_schemas(file, svc, p);
            }
}

} // namespace
} // namespace tembra

extern "C" {

// Returns 0 with REQ filled, or -1. The record pointers in REQ should be null on entry: they are
// overwritten without being freed, and the path for lack of memory frees those not yet reached.
// When problems are found REQ is not touched.
int cfg_parse_deployment(cfg_request *req, const char *path, const cfg_legacy_options *legacy)
{
    using namespace tembra;
    if (!req || !path)
        return -1;
    Problems p;
    Model m;
    Reader reader(p, legacy);
    reader.read_deployment(path, &m);
    // These checks rely on a complete model and read further files, so they run only after the
    // deployment and its definitions were read without a problem.
    if (!p.any()) {
        check_log_device(m, p);
        check_metadata(m, p);
    }
    // Nothing is built from a model with problems, as build relies on the lengths and limits being
    // checked. build can find problems of its own, such as an unknown endpoint, hence the second
    // test after it.
    Builder b(p, m);
    if (!p.any())
        b.build();
    if (p.any()) {
        p.print();
        return -1;
    }
    // Each section becomes one block with its records back to back, so record i starts at i * len.
    // An empty section keeps a null pointer and a count of 0.
    for (int s = 0; s < CFG_SECTIONS; s++) {
        size_t n = b.recs[s].size();
        size_t len = static_cast<size_t>(record_length(s));
        req->count[s] = static_cast<int32_t>(n);
        req->records[s] = nullptr;
        if (n == 0)
            continue;
        // calloc takes the two factors separately and returns null when their product overflows.
        // The blocks then belong to the caller, who releases them with cfg_request_free.
        unsigned char *arr = static_cast<unsigned char *>(calloc(n, len));
        if (!arr) {
            // Releases the sections copied so far as well, so a failed call leaves no half-filled
            // request behind.
            cfg_request_free(req);
            return -1;
        }
        for (size_t i = 0; i < n; i++)
            memcpy(arr + i * len, b.recs[s][i].data(), len);
        req->records[s] = arr;
    }
    return 0;
}

// Frees the record blocks and not REQ itself. Pointers and counts are reset, so a second call does
// no harm, and a null REQ is accepted. The blocks must come from malloc or calloc, as those of
// cfg_parse_deployment do.
void cfg_request_free(cfg_request *req)
{
    if (!req)
        return;
    for (int s = 0; s < CFG_SECTIONS; s++) {
        free(req->records[s]);
        req->records[s] = nullptr;
        req->count[s] = 0;
    }
}

} // extern "C"
