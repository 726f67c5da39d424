/*
 * vnxrepos - the metadata repository server of the platform stand-in: it
 * advertises ".TMMETAREPOS" and keeps service descriptions in the file
 * named by its option -f (after "--"): read at start-up, written again
 * whole after every change.  Option -b sets the rows of one batch of the
 * service list (default 20).
 *
 * The file holds service descriptions in the metadata file form, one line
 * a setting:
 *
 *     service=NAME          starts a description
 *     inbuf=QBL32           service settings (buffer types, views,
 *     outbuf=QBL32          records, servicetype, servicemode, ...)
 *     param=A               a parameter; the lines below it describe it
 *     access=in             in, out, inout, inerr, outerr, inouterr, noaccess
 *     type=long             a field type name; qbl32 or qbl for a nested list
 *     isarray=Y             the parameter is an array
 *     (                     the nested list of the parameter above ...
 *     )                     ... ends here
 *
 * Blank lines and '#' comments are ignored; lines may be indented.  The
 * requests and replies are those of vnx_repos.h; a SET gives the
 * description in the form a GET answers with, or with its nested lists in
 * order at the parameters of a nested type.  Anything else fails the call
 * with a line in the user log.
 *
 * Single-threaded, like every stand-in server.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "vnx_app.h"
#include "vnx_qbl.h"
#include "vnx_repos.h"

namespace {

/* A description keeps its settings as the file gives them, in order. */
typedef std::vector<std::pair<std::string, std::string>> Settings;

struct Param;
struct List {
    std::vector<std::unique_ptr<Param>> params;
};
struct Param {
    std::string name;
    Settings keys;
    List nested;
};
struct Service {
    std::string name;
    Settings keys;
    List params;
};

/* The fields a description's settings travel in. */
struct Key {
    const char *key;
    qbl32_fid id;
};
const Key kServiceKeys[] = {
    {"servicetype", REPOS_SERVICETYPE}, {"export", REPOS_EXPORT},       {"inbuf", REPOS_INBUF},
    {"outbuf", REPOS_OUTBUF},           {"inview", REPOS_INVIEW},       {"outview", REPOS_OUTVIEW},
    {"description", REPOS_DESCRIPTION}, {"vnxservice", REPOS_VNXSERVICE}, {"errbuf", REPOS_ERRBUF},
    {"errview", REPOS_ERRVIEW},         {"servicemode", REPOS_SERVICEMODE}, {"inrecord", REPOS_INRECORD},
    {"outrecord", REPOS_OUTRECORD},     {"errrecord", REPOS_ERRRECORD},
};
/* Parameter settings besides the name; the first three go with every
 * parameter, the others only where a parameter of the list has them. */
const Key kParamKeys[] = {
    {"type", REPOS_PTYPE},       {"access", REPOS_PACCESS},   {"isarray", REPOS_PCOUNT},
    {"subtype", REPOS_PSUBTYPE}, {"hidden", REPOS_PHIDDEN},   {"paramalias", REPOS_PALIAS},
    {"count", REPOS_PMAXCOUNT},  {"size", REPOS_PSIZE},       {"requiredcount", REPOS_PREQUIREDCOUNT},
    {"fldnum", REPOS_PFLDNUM},
};
enum { ALWAYS_SENT = 3 };

std::vector<Service> services;
std::string repository_file;
int batch_rows = 20;

std::string setting(const Settings &keys, const std::string &key)
{
    for (const auto &kv : keys)
        if (kv.first == key)
            return kv.second;
    return "";
}

bool has_setting(const Settings &keys, const std::string &key)
{
    for (const auto &kv : keys)
        if (kv.first == key)
            return true;
    return false;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool load(const char *path)
{
    std::ifstream in(path);
    if (!in) {
        vnx_userlog("ERROR: vnxrepos: cannot read %s", path);
        return false;
    }
    std::vector<List *> stack;
    Param *last = nullptr;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "(" || line == ")") {
            if (line == "(" && last && !stack.empty())
                stack.push_back(&last->nested);
            else if (line == ")" && stack.size() > 1)
                stack.pop_back();
            else {
                vnx_userlog("ERROR: vnxrepos: %s:%d: unbalanced %s", path, n, line.c_str());
                return false;
            }
            last = nullptr;
            continue;
        }
        size_t eq = line.find('=');
        std::string key = trim(line.substr(0, eq)), value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        if (key == "service") {
            services.push_back(Service{value, {}, {}});
            stack.assign(1, &services.back().params);
            last = nullptr;
        } else if (stack.empty()) {
            continue;
        } else if (key == "param") {
            stack.back()->params.push_back(std::make_unique<Param>());
            last = stack.back()->params.back().get();
            last->name = value;
        } else if (last) {
            last->keys.emplace_back(key, value);
        } else if (stack.size() == 1) {
            services.back().keys.emplace_back(key, value);
        }
    }
    return true;
}

void write_list(std::ostream &out, const List &list, const std::string &indent)
{
    for (size_t i = 0; i < list.params.size(); i++) {
        const Param &p = *list.params[i];
        out << (i ? "\n" : "") << indent << "param=" << p.name << "\n";
        for (const auto &kv : p.keys)
            out << indent << kv.first << "=" << kv.second << "\n";
        if (!p.nested.params.empty()) {
            out << indent << "(\n";
            write_list(out, p.nested, indent + "    ");
            out << indent << ")\n";
        }
    }
}

/* Writes every description to the repository file, through a new file
 * that replaces the old one whole. */
bool save()
{
    const std::string tmp = repository_file + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "# Service descriptions of the metadata repository (vnxrepos -f).\n";
        for (const Service &s : services) {
            out << "\nservice=" << s.name << "\n";
            for (const auto &kv : s.keys)
                out << kv.first << "=" << kv.second << "\n";
            if (!s.params.params.empty())
                out << "\n";
            write_list(out, s.params, "");
        }
        out.flush();
        if (!out) {
            vnx_userlog("ERROR: vnxrepos: cannot write %s", tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), repository_file.c_str()) != 0) {
        vnx_userlog("ERROR: vnxrepos: cannot replace %s: %s", repository_file.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Adds a field, growing the typed buffer while it is full. */
bool add(char **buf, qbl32_fid id, const void *value, uint32_t len)
{
    while (qbl32_add(*buf, id, value, len) < 0) {
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            return false;
        int64_t size = tptypes(*buf, nullptr, nullptr);
        char *p = tprealloc(*buf, size * 2);
        if (!p)
            return false;
        *buf = p;
    }
    return true;
}

bool add_setting(char **buf, qbl32_fid id, const std::string &value)
{
    if (qbl32_field_type(id) == FLD_LONG) {
        int32_t n = (int32_t)strtol(value.c_str(), nullptr, 10);
        return add(buf, id, &n, sizeof n);
    }
    return add(buf, id, value.c_str(), 0);
}

/* The description of a parameter list (and, at the top, of the service). */
char *describe(const List &list, const Service *top)
{
    char *buf = tpalloc("QBL32", nullptr, 1024);
    if (!buf)
        return nullptr;
    bool ok = true;
    if (top) {
        ok = add(&buf, REPOS_SERVICENAME, top->name.c_str(), 0);
        for (const Key &k : kServiceKeys)
            if (ok && has_setting(top->keys, k.key))
                ok = add_setting(&buf, k.id, setting(top->keys, k.key));
    }
    for (size_t k = 0; k < std::size(kParamKeys) && ok; k++) {
        bool wanted = k < ALWAYS_SENT;
        for (const auto &p : list.params)
            wanted = wanted || has_setting(p->keys, kParamKeys[k].key);
        if (!wanted)
            continue;
        for (const auto &p : list.params) {
            std::string value = setting(p->keys, kParamKeys[k].key);
            if (kParamKeys[k].id == REPOS_PCOUNT && value.empty())
                value = "N";
            if (ok)
                ok = add_setting(&buf, kParamKeys[k].id, value);
        }
    }
    for (const auto &p : list.params) {
        if (!ok)
            break;
        ok = add(&buf, REPOS_PNAME, p->name.c_str(), 0);
        char *inner = ok ? describe(p->nested, nullptr) : nullptr;
        ok = inner && add(&buf, REPOS_SERVICE, inner, 0);
        tpfree(inner);
    }
    if (!ok) {
        tpfree(buf);
        return nullptr;
    }
    return buf;
}

std::string text(const char *buf, qbl32_fid id, int32_t occ = 0)
{
    const char *v = qbl32_value_string(buf, id, occ);
    return v ? v : "";
}

/* Whether a service name is letters, digits and '_' (and not empty). */
bool valid_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

bool nested_type(const std::string &type)
{
    return strcasecmp(type.c_str(), "qbl32") == 0 || strcasecmp(type.c_str(), "qbl") == 0;
}

/* The parameters of one level of a description.  Nested lists stand at
 * their parameter's index when there is one for every parameter, else in
 * order at the parameters of a nested type. */
bool read_list(const char *buf, List *list, int depth)
{
    if (depth > 32)
        return false;
    const int n = qbl32_occur(buf, REPOS_PNAME);
    const int lists = qbl32_occur(buf, REPOS_SERVICE);
    int next_list = 0;
    for (int i = 0; i < n; i++) {
        auto p = std::make_unique<Param>();
        p->name = text(buf, REPOS_PNAME, i);
        for (const Key &k : kParamKeys) {
            if (qbl32_occur(buf, k.id) <= i)
                continue;
            if (qbl32_field_type(k.id) == FLD_LONG)
                p->keys.emplace_back(k.key, std::to_string(qbl32_value_long(buf, k.id, i)));
            else
                p->keys.emplace_back(k.key, text(buf, k.id, i));
        }
        int at = lists == n ? i : (nested_type(setting(p->keys, "type")) ? next_list++ : -1);
        if (at >= 0 && at < lists) {
            uint32_t len = 0;
            char *inner = static_cast<char *>(qbl32_get_copy(buf, REPOS_SERVICE, at, &len));
            if (!inner)
                return false;
            bool ok = read_list(inner, &p->nested, depth + 1);
            free(inner);
            if (!ok)
                return false;
        }
        list->params.push_back(std::move(p));
    }
    return true;
}

Service read_service(const char *req)
{
    Service s;
    s.name = text(req, REPOS_SERVICENAME);
    for (const Key &k : kServiceKeys)
        if (qbl32_occur(req, k.id) > 0)
            s.keys.emplace_back(k.key, text(req, k.id));
    return s;
}

std::vector<Service>::iterator find(const std::string &name)
{
    std::vector<Service>::iterator it = services.begin();
    while (it != services.end() && it->name != name)
        ++it;
    return it;
}

/* Answers with the description of S, or fails the call. */
void answer(const Service &s)
{
    char *desc = describe(s.params, &s);
    char *reply = desc ? tpalloc("QBL32", nullptr, qbl32_used(desc) + 1024) : nullptr;
    bool ok = reply && add(&reply, REPOS_SERVICE, desc, 0);
    tpfree(desc);
    if (!ok) {
        tpfree(reply);
        vnx_svc_return(VNX_FAIL, 2, nullptr, 0, 0);
        return;
    }
    vnx_svc_return(VNX_SUCCESS, 0, reply, 0, 0);
}

void refuse(long code, const char *why, const std::string &name)
{
    vnx_userlog("ERROR: vnxrepos: %s: %s", why, name.c_str());
    vnx_svc_return(VNX_FAIL, code, nullptr, 0, 0);
}

/* One batch of service rows from row FIRST on. */
void list_batch(const char *req, size_t first)
{
    std::vector<qbl32_fid> wanted;
    for (int i = 0; i < qbl32_occur(req, REPOS_ADM_FILTER); i++) {
        int32_t number = qbl32_value_long(req, REPOS_ADM_FILTER, i);
        for (const Key &k : kServiceKeys)
            if ((k.id & 0x1FFFFFFu) == (uint32_t)number)
                wanted.push_back(k.id);
    }
    if (qbl32_occur(req, REPOS_ADM_FILTER) == 0)
        wanted = {REPOS_SERVICETYPE, REPOS_SERVICEMODE};
    char *reply = tpalloc("QBL32", nullptr, 10240);
    bool ok = reply != nullptr;
    int32_t rows = 0;
    size_t i = first;
    for (; ok && i < services.size() && rows < batch_rows; i++, rows++) {
        const Service &s = services[i];
        char *row = tpalloc("QBL32", nullptr, 512);
        ok = row && add(&row, REPOS_SERVICENAME, s.name.c_str(), 0);
        for (qbl32_fid id : wanted)
            for (const Key &k : kServiceKeys)
                if (ok && k.id == id && has_setting(s.keys, k.key))
                    ok = add_setting(&row, id, setting(s.keys, k.key));
        ok = ok && add(&reply, REPOS_SERVICE, row, 0);
        tpfree(row);
    }
    ok = ok && add(&reply, REPOS_ADM_OCCURS, &rows, sizeof rows);
    if (ok && i < services.size())
        ok = add(&reply, REPOS_ADM_CURSOR, std::to_string(i).c_str(), 0);
    if (!ok) {
        tpfree(reply);
        vnx_svc_return(VNX_FAIL, 2, nullptr, 0, 0);
        return;
    }
    vnx_svc_return(VNX_SUCCESS, 0, reply, 0, 0);
}

void get(const char *req, const std::string &op)
{
    const std::string name = text(req, REPOS_SERVICENAME);
    if (op == "GETNEXT") {
        const std::string cursor = text(req, REPOS_ADM_CURSOR);
        char *end = nullptr;
        unsigned long at = strtoul(cursor.c_str(), &end, 10);
        if (cursor.empty() || *end || at > services.size())
            return refuse(4, "GETNEXT without a cursor of an earlier batch", cursor);
        return list_batch(req, at);
    }
    if (name == "*")
        return list_batch(req, 0);
    auto it = find(name);
    if (it == services.end())
        return refuse(3, "no such service", name);
    answer(*it);
}

void set(const char *req, const std::string &state)
{
    const std::string name = text(req, REPOS_SERVICENAME);
    if (!valid_name(name))
        return refuse(5, "a service name is letters, digits and '_'", name);
    auto it = find(name);
    if (state == "INV") {
        if (it == services.end())
            return refuse(3, "no such service", name);
        const auto at = it - services.begin();
        Service gone = std::move(*it);
        services.erase(it);
        if (!save()) {
            services.insert(services.begin() + at, std::move(gone));
            return refuse(6, "the repository file was not written", name);
        }
        return answer(gone);
    }
    if (state == "NEW" && it != services.end())
        return refuse(7, "the service exists already", name);
    if (state.empty() && it == services.end())
        return refuse(3, "no such service", name);
    if (state != "NEW" && !state.empty())
        return refuse(1, "unknown state of SET", state);
    Service s = read_service(req);
    if (!read_list(req, &s.params, 0))
        return refuse(2, "the parameters do not read", name);
    Service kept;
    const bool existed = it != services.end();
    size_t at = existed ? (size_t)(it - services.begin()) : services.size();
    if (existed) {
        kept = std::move(*it);
        *it = std::move(s);
    } else {
        services.push_back(std::move(s));
    }
    if (!save()) {
        if (existed)
            services[at] = std::move(kept);
        else
            services.pop_back();
        return refuse(6, "the repository file was not written", name);
    }
    answer(services[at]);
}

void TMMETAREPOS(vnx_svcinfo *info)
{
    const char *req = info->data;
    if (!req || vnx_buf_type(req) != VNX_BT_QBL32) {
        vnx_userlog("ERROR: vnxrepos: a request is a QBL32 buffer");
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    const std::string op = text(req, REPOS_ADM_OPERATION), state = text(req, REPOS_ADM_STATE);
    if ((op == "GET" || op == "GETNEXT") && state == "VAL")
        return get(req, op);
    if (op == "SET")
        return set(req, state);
    refuse(1, "unknown operation", op + "/" + state);
}

vnx_service_row rows[] = {
    {VNX_REPOS_SERVICE_NAME, "TMMETAREPOS", TMMETAREPOS, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

int repos_init(int argc, char **argv)
{
    const char *file = nullptr;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-f") == 0)
            file = argv[i + 1];
        else if (strcmp(argv[i], "-b") == 0)
            batch_rows = atoi(argv[i + 1]);
    }
    if (!file) {
        vnx_userlog("ERROR: vnxrepos: the repository file (-f) is missing");
        return -1;
    }
    if (batch_rows < 1) {
        vnx_userlog("ERROR: vnxrepos: a batch (-b) holds one row at least");
        return -1;
    }
    repository_file = file;
    if (!load(file))
        return -1;
    vnx_userlog("%s ready with %d service descriptions", argv[0], static_cast<int>(services.size()));
    return 0;
}

} // namespace

int main(int argc, char **argv) { return vnx_app_server_main(argc, argv, rows, repos_init, nullptr); }
