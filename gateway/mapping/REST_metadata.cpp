/*
 * REST_metadata.cpp - the JSON templates of REST services from the
 * platform's metadata repository (see REST.h).
 *
 * A description is a QBL32 buffer: the buffer types, and per parameter
 * (occurrence i of each field) its name, type, access and count flag; the
 * parameter list of a nested parameter i is occurrence i of the
 * description field inside the description.  A template holds one member
 * per parameter whose access travels in that direction, with
 * "@isarray": true for an array and the nested template inside.
 *
 * Runs on the thread that advertises the services (the platform thread,
 * or the reload's after a reload).
 */
#include <cstring>
#include <string>

#include "REST.h"
#include "restjson.h"
#include "vnx_bus.h"
#include "vnx_ordal.h"
#include "vnx_qbl.h"
#include "vnx_repos.h"
#include "vnx_rt.h"
#include "vnxcntxt.h"

namespace {


enum { TEMPLATE_INPUT = 2, TEMPLATE_OUTPUT = 4 };

bool access_in(const char *a, int which)
{
    static const char *const in[] = {"in", "inout", "inerr", "inouterr", "noaccess", nullptr};
    static const char *const out[] = {"out", "inout", "outerr", "inouterr", nullptr};
    for (const char *const *p = which == TEMPLATE_INPUT ? in : out; *p; p++)
        if (strcmp(a, *p) == 0)
            return true;
    return false;
}

std::string text_of(const char *buf, qbl32_fid id, int occ)
{
    const char *v = qbl32_value_string(buf, id, occ);
    return v ? v : "";
}

/* Occurrence OCC of the description field of BUF, as a malloc copy. */
char *nested(const char *buf, int occ)
{
    uint32_t len = 0;
    return static_cast<char *>(qbl32_get_copy(buf, REPOS_SERVICE, occ, &len));
}

void param_template(const char *desc, int which, cJSON *target, int depth)
{
    int n = qbl32_occur(desc, REPOS_PNAME);
    for (int i = 0; i < n; i++) {
        std::string access = text_of(desc, REPOS_PACCESS, i);
        if (access.empty() || !access_in(access.c_str(), which))
            continue;
        cJSON *obj = cJSON_CreateObject();
        if (text_of(desc, REPOS_PCOUNT, i).rfind("Y", 0) == 0)
            cJSON_AddItemToObject(obj, "@isarray", cJSON_CreateTrue());
        std::string type = text_of(desc, REPOS_PTYPE, i);
        // The depth bounds a description that nests itself.
        if ((type == "qbl32" || type == "qbl") && depth < 32) {
            if (char *inner = nested(desc, i)) {
                param_template(inner, which, obj, depth + 1);
                free(inner);
            }
        }
        cJSON_AddItemToObject(target, text_of(desc, REPOS_PNAME, i).c_str(), obj);
    }
}

cJSON *buffer_template(const char *desc, int which)
{
    std::string type = text_of(desc, which == TEMPLATE_INPUT ? REPOS_INBUF : REPOS_OUTBUF, 0);
    if (type != "QBL32" && type != "QBL")
        return nullptr;
    cJSON *t = cJSON_CreateObject();
    param_template(desc, which, t, 0);
    return t;
}

} // namespace

void metadata_json_templates(const char *name, const void *, void **input_template, void **output_template)
{
    if (!name || !*name)
        return;
    char *req = tpalloc("QBL32", nullptr, 512);
    if (!req) {
        vnx_catlog(VNX_SET_DROSK, 1680);
        return;
    }
    char *rep = tpalloc("QBL32", nullptr, 1024);
    if (!rep) {
        vnx_catlog(VNX_SET_DROSK, 1683);
        tpfree(req);
        return;
    }
    qbl32_add(req, REPOS_SERVICENAME, name, 0);
    qbl32_add(req, REPOS_ADM_OPERATION, "GET", 0);
    qbl32_add(req, REPOS_ADM_STATE, "VAL", 0);
    long olen = 0;
    vnx_ctxswitch_fn hook = vnx_ctxswitch_hook_set(nullptr);
    int r = tpcall(VNX_REPOS_SERVICE_NAME, req, 0, &rep, &olen, 11);
    vnx_ctxswitch_hook_set(hook ? hook : client_ctx_switch);
    tpfree(req);
    if (r < 0) {
        vnx_userlog("error tpcall(4) errno=%d", vnx_tperrno);
        tpfree(rep);
        return;
    }
    if (!rep) {
        vnx_userlog("Error: could not find service %s", name);
        return;
    }
    char *desc = nested(rep, 0);
    tpfree(rep);
    if (!desc)
        return;
    *input_template = buffer_template(desc, TEMPLATE_INPUT);
    *output_template = buffer_template(desc, TEMPLATE_OUTPUT);
    free(desc);
}
