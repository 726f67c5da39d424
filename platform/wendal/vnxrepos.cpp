/*
 * vnxrepos - the metadata repository server of the platform stand-in: it
 * advertises ".TMMETAREPOS" and describes services from the file named by
 * its option -f (after "--"), read once at start-up.
 *
 * The file holds service descriptions in the metadata file form, one line
 * a setting:
 *
 *     service=NAME          starts a description
 *     inbuf=QBL32           input and output buffer types
 *     outbuf=QBL32
 *     param=A               a parameter; the lines below it describe it
 *     access=in             in, out, inout, inerr, outerr, inouterr, noaccess
 *     type=long             a field type name; qbl32 or qbl for a nested list
 *     isarray=Y             the parameter is an array
 *     (                     the nested list of the parameter above ...
 *     )                     ... ends here
 *
 * Blank lines, '#' comments and other settings are ignored; lines may be
 * indented.  A request is a QBL32 buffer with REPOS_ADM_OPERATION "GET",
 * REPOS_ADM_STATE "VAL" and REPOS_SERVICENAME; the reply carries the service's
 * description as occurrence 0 of REPOS_SERVICE: the names, buffer types
 * and, per parameter i, occurrence i of each parameter field and of
 * REPOS_SERVICE (the nested list, an empty buffer for other parameters).
 * An unknown service, and every other operation, fail the call.
 *
 * Single-threaded, like every stand-in server; the descriptions are read
 * only after start-up.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vnx_app.h"
#include "vnx_qbl.h"
#include "vnx_repos.h"

namespace {


struct Param;
struct List {
    std::vector<std::unique_ptr<Param>> params;
};
struct Param {
    std::string name, access, type, count = "N";
    List nested;
};
struct Service {
    std::string name, inbuf, outbuf;
    List params;
};

std::vector<Service> services;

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
            services.push_back(Service{value, "", "", {}});
            stack.assign(1, &services.back().params);
            last = nullptr;
        } else if (stack.empty()) {
            continue;
        } else if (key == "inbuf" && stack.size() == 1) {
            services.back().inbuf = value;
        } else if (key == "outbuf" && stack.size() == 1) {
            services.back().outbuf = value;
        } else if (key == "param") {
            stack.back()->params.push_back(std::make_unique<Param>());
            last = stack.back()->params.back().get();
            last->name = value;
        } else if (last && key == "access") {
            last->access = value;
        } else if (last && key == "type") {
            last->type = value;
        } else if (last && key == "isarray") {
            last->count = value;
        }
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

/* The description of a parameter list (and, at the top, of the service). */
char *describe(const List &list, const Service *top)
{
    char *buf = tpalloc("QBL32", nullptr, 1024);
    if (!buf)
        return nullptr;
    bool ok = true;
    if (top) {
        ok = add(&buf, REPOS_SERVICENAME, top->name.c_str(), 0) && add(&buf, REPOS_INBUF, top->inbuf.c_str(), 0) &&
             add(&buf, REPOS_OUTBUF, top->outbuf.c_str(), 0);
    }
    for (const auto &p : list.params) {
        if (!ok)
            break;
        ok = add(&buf, REPOS_PNAME, p->name.c_str(), 0) && add(&buf, REPOS_PTYPE, p->type.c_str(), 0) &&
             add(&buf, REPOS_PACCESS, p->access.c_str(), 0) && add(&buf, REPOS_PCOUNT, p->count.c_str(), 0);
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

std::string text(const char *buf, qbl32_fid id)
{
    const char *v = qbl32_value_string(buf, id, 0);
    return v ? v : "";
}

void TMMETAREPOS(vnx_svcinfo *info)
{
    const char *req = info->data;
    if (!req || vnx_buf_type(req) != VNX_BT_QBL32 || text(req, REPOS_ADM_OPERATION) != "GET" ||
        text(req, REPOS_ADM_STATE) != "VAL") {
        vnx_userlog("ERROR: vnxrepos: only GET of a service description (state VAL) is answered");
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    std::string name = text(req, REPOS_SERVICENAME);
    for (const Service &s : services) {
        if (s.name != name)
            continue;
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
        return;
    }
    vnx_svc_return(VNX_FAIL, 3, nullptr, 0, 0);
}

vnx_service_row rows[] = {
    {VNX_REPOS_SERVICE_NAME, "TMMETAREPOS", TMMETAREPOS, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

int repos_init(int argc, char **argv)
{
    const char *file = nullptr;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-f") == 0)
            file = argv[i + 1];
    if (!file) {
        vnx_userlog("ERROR: vnxrepos: the repository file (-f) is missing");
        return -1;
    }
    if (!load(file))
        return -1;
    vnx_userlog("%s ready with %d service descriptions", argv[0], static_cast<int>(services.size()));
    return 0;
}

} // namespace

int main(int argc, char **argv) { return vnx_app_server_main(argc, argv, rows, repos_init, nullptr); }
