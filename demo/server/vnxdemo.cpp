/*
 * vnxdemo - the demo application server.
 *
 *   TOUPPER  STRING in, the same text upper-cased out
 *   ECHO     returns its input buffer, whatever its type
 *   FAIL     fails with a STRING message and a user return code (the
 *            number its STRING input holds, else 42)
 *   SLOW     waits the number of milliseconds its STRING input holds (at
 *            most a minute), then echoes
 *   ORDER    QBL32 with ITEM, QTY and PRICE in; adds TOTAL and STATUS
 *            (field table demo.flds)
 *   REJECT   fails with its input buffer as the error buffer
 *   STRUCT   QBL32 in, the same buffer out with DUMP added: the readable
 *            text of the buffer and of its call information as received;
 *            a call information with TA_SOAP_HEADER comes back with the
 *            header fields' texts upper-cased; fails (with that buffer)
 *            when NAME is "fail"
 *   WHOAMI   any input; answers as a STRING the user the call came from
 *   ACCOUNT  RECORD account in, the same record out with dump holding a
 *            line "path=value" for each member as received (of two layouts
 *            of the same bytes only the one whose condition holds)
 *
 * Option -n NAME (after "--") advertises every service also as NAME_SVC,
 * so that two demo servers can offer distinct names beside shared ones.
 * Option -o SVC[,SVC...] makes the server offer only the services named,
 * so that an application can keep one service's callers out of the queue
 * of a server busy with another's.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnx_app.h"
#include "vnx_qbl.h"
#include "vnx_record.h"

namespace {

bool is_string(const char *buf) { return buf && vnx_buf_type(buf) == VNX_BT_STRING; }

void TOUPPER(vnx_svcinfo *info)
{
    if (!is_string(info->data)) {
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    int64_t size = tptypes(info->data, nullptr, nullptr);
    for (int64_t i = 0; i < size && info->data[i]; i++)
        info->data[i] = (char)toupper((unsigned char)info->data[i]);
    vnx_svc_return(VNX_SUCCESS, 0, info->data, 0, 0);
}

void ECHO(vnx_svcinfo *info) { vnx_svc_return(VNX_SUCCESS, 0, info->data, info->len, 0); }

void FAIL(vnx_svcinfo *info)
{
    long code = 42;
    if (is_string(info->data) && isdigit((unsigned char)info->data[0]))
        code = strtol(info->data, nullptr, 10);
    const char text[] = "FAIL failed as asked";
    char *msg = tpalloc("STRING", nullptr, sizeof text);
    if (msg)
        memcpy(msg, text, sizeof text);
    vnx_svc_return(VNX_FAIL, code, msg, 0, 0);
}

void REJECT(vnx_svcinfo *info) { vnx_svc_return(VNX_FAIL, 7, info->data, info->len, 0); }

void SLOW(vnx_svcinfo *info)
{
    long ms = is_string(info->data) ? strtol(info->data, nullptr, 10) : 0;
    if (ms > 0)
        vnx_sleep_ms((unsigned)(ms > 60000 ? 60000 : ms));
    vnx_svc_return(VNX_SUCCESS, 0, info->data, info->len, 0);
}

// Sets FIELD in *BUF, growing the buffer while it is full.  0 or -1.
int put(char **buf, const char *field, const void *value, uint32_t len)
{
    qbl32_fid id = qbl32_field_id(field);
    if (!id)
        return -1;
    for (int tries = 0; tries < 8; tries++) {
        if (qbl32_change(*buf, id, 0, value, len) == 0)
            return 0;
        if (*qbl32_error_addr() != QBL_ENOSPACE)
            return -1;
        int64_t size = tptypes(*buf, nullptr, nullptr);
        char *bigger = tprealloc(*buf, size * 2 + 256);
        if (!bigger)
            return -1;
        *buf = bigger;
    }
    return -1;
}

void ORDER(vnx_svcinfo *info)
{
    char *buf = info->data;
    if (!buf || vnx_buf_type(buf) != VNX_BT_QBL32) {
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    const char *item = qbl32_value_string(buf, qbl32_field_id("ITEM"), 0);
    int32_t qty = qbl32_value_long(buf, qbl32_field_id("QTY"), 0);
    double price = 0;
    uint32_t plen = sizeof price;
    bool ok = item && qty > 0 && qbl32_get(buf, qbl32_field_id("PRICE"), 0, &price, &plen) == 0;
    std::string status = ok ? std::string("ordered ") + std::to_string(qty) + " x " + item : "incomplete order";
    double total = ok ? qty * price : 0;
    if (put(&buf, "TOTAL", &total, sizeof total) < 0 || put(&buf, "STATUS", status.c_str(), 0) < 0) {
        vnx_svc_return(VNX_FAIL, 2, buf, 0, 0);
        return;
    }
    vnx_svc_return(ok ? VNX_SUCCESS : VNX_FAIL, ok ? 0 : 3, buf, 0, 0);
}

// The readable text of a fielded buffer.
std::string dump(const void *buf)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (!out)
        return "";
    qbl32_fprint(out, buf);
    fclose(out);
    std::string s(text ? text : "", len);
    free(text);
    return s;
}

// The call information of BUF, grown until it fits; NULL when it has none.
char *call_info(const char *buf)
{
    for (int64_t size = 4096; size <= (1 << 24); size *= 2) {
        char *ci = tpalloc("QBL32", nullptr, size);
        if (!ci)
            return nullptr;
        if (vnx_get_call_info(buf, ci) == 0)
            return ci;
        tpfree(ci);
        if (*qbl32_error_addr() != QBL_ENOSPACE || vnx_tperrno == VNX_TPEINVAL)
            return nullptr;
    }
    return nullptr;
}

// The header fields of call information CI with their texts upper-cased,
// as the call information of BUF.
void answer_header(char *buf, char *ci)
{
    qbl32_fid id = qbl32_field_id("TA_SOAP_HEADER");
    uint32_t len = 0;
    char *fields = id ? static_cast<char *>(qbl32_get_copy(ci, id, 0, &len)) : nullptr;
    if (!fields)
        return;
    char *upper = tpalloc("QBL32", nullptr, (int64_t)len * 2 + 1024);
    qbl32_fid fid = 0;
    int32_t occ = 0;
    while (upper && qbl32_next(fields, &fid, &occ, nullptr, nullptr) == 1) {
        uint32_t vlen = 0;
        char *value = static_cast<char *>(qbl32_get_copy(fields, fid, occ, &vlen));
        if (!value)
            break;
        if (qbl32_field_type(fid) == FLD_STRING)
            for (uint32_t i = 0; i < vlen && value[i]; i++)
                value[i] = (char)toupper((unsigned char)value[i]);
        qbl32_add(upper, fid, value, vlen);
        free(value);
    }
    free(fields);
    char *reply = upper ? tpalloc("QBL32", nullptr, tptypes(upper, nullptr, nullptr) + 1024) : nullptr;
    if (reply && qbl32_add(reply, id, upper, 0) == 0)
        vnx_set_call_info(buf, reply);
    tpfree(reply);
    tpfree(upper);
}

void STRUCT(vnx_svcinfo *info)
{
    char *buf = info->data;
    if (!buf || vnx_buf_type(buf) != VNX_BT_QBL32) {
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    std::string text = dump(buf);
    char *ci = call_info(buf);
    if (ci)
        text += "call information:\n" + dump(ci);
    if (put(&buf, "DUMP", text.c_str(), 0) < 0) {
        tpfree(ci);
        vnx_svc_return(VNX_FAIL, 2, buf, 0, 0);
        return;
    }
    if (ci)
        answer_header(buf, ci);
    tpfree(ci);
    const char *name = qbl32_value_string(buf, qbl32_field_id("NAME"), 0);
    const bool fail = name && strcmp(name, "fail") == 0;
    vnx_svc_return(fail ? VNX_FAIL : VNX_SUCCESS, fail ? 7 : 0, buf, 0, 0);
}

// The caller's user name as the platform hands it to the service.
void WHOAMI(vnx_svcinfo *)
{
    const vnx_callstate *cs = vnx_callstate_get();
    size_t n = strnlen(cs->usrname, sizeof cs->usrname);
    char *out = tpalloc("STRING", nullptr, (long)n + 1);
    if (!out) {
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    memcpy(out, cs->usrname, n);
    out[n] = '\0';
    vnx_svc_return(VNX_SUCCESS, 0, out, 0, 0);
}

// Whether the layout of member I at BASE is the one in use.
bool in_use(int rec, const qbl_rec_def *def, int i, const char *buf, uint32_t base)
{
    const char *cond = def->strings + def->members[i].cond;
    if (!*cond)
        return true;
    qbl_rec_cond *c = qbl32_rec_cond_compile(rec, i, cond);
    bool yes = c && qbl32_rec_cond_eval(c, buf, base) == 1;
    qbl32_rec_cond_free(c);
    return yes;
}

// The members of group G whose occurrence starts at BASE, as "path=value"
// lines; member SKIP is left out.
void dump_group(int rec, const qbl_rec_def *def, int g, const char *buf, uint32_t base, const std::string &path,
                int skip, std::string *out)
{
    for (int i = def->members[g].child; i >= 0; i = def->members[i].next) {
        const RecordMember &m = def->members[i];
        if (i == skip || !in_use(rec, def, i, buf, base))
            continue;
        for (int32_t k = 0; k < m.occurs; k++) {
            std::string name = path + qbl32_rec_member_name(rec, i);
            if (m.occurs > 1)
                name += "[" + std::to_string(k) + "]";
            uint32_t at = base + (uint32_t)(k * m.size + m.offset);
            if (m.type == REC_T_GROUP) {
                dump_group(rec, def, i, buf, at, name + ".", skip, out);
                continue;
            }
            char text[256] = "";
            if (qbl32_rec_get(rec, i, at, buf, text, FLD_STRING, sizeof text) < 0)
                snprintf(text, sizeof text, "?");
            *out += name + "=" + text + "\n";
        }
    }
}

void ACCOUNT(vnx_svcinfo *info)
{
    char *buf = info->data;
    char type[VNX_TYPE_MAX + 1] = "", subtype[VNX_SUBTYPE_MAX + 1] = "";
    int rec = buf && tptypes(buf, type, subtype) >= 0 && strcmp(type, "RECORD") == 0 ? qbl32_rec_find(subtype) : -1;
    const qbl_rec_def *def = qbl32_rec_def(rec);
    int dump_member = def ? qbl32_rec_member_find(rec, 0, "dump", 0) : -1;
    if (!def || dump_member < 0 || tptypes(buf, nullptr, nullptr) < def->size) {
        vnx_svc_return(VNX_FAIL, 1, nullptr, 0, 0);
        return;
    }
    std::string text;
    dump_group(rec, def, 0, buf, 0, "", dump_member, &text);
    const RecordMember &d = def->members[dump_member];
    if (text.size() > (size_t)d.size - 2)
        text.resize((size_t)d.size - 2);
    int rc = qbl32_rec_set(rec, dump_member, (uint32_t)d.offset, buf, text.c_str(), FLD_STRING, 0);
    vnx_svc_return(rc == 0 ? VNX_SUCCESS : VNX_FAIL, rc == 0 ? 0 : 2, buf, 0, 0);
}

vnx_service_row rows[] = {
    {"TOUPPER", "TOUPPER", TOUPPER, 0, 0},
    {"ECHO", "ECHO", ECHO, 1, 0},
    {"FAIL", "FAIL", FAIL, 2, 0},
    {"SLOW", "SLOW", SLOW, 3, 0},
    {"ORDER", "ORDER", ORDER, 4, 0},
    {"REJECT", "REJECT", REJECT, 5, 0},
    {"STRUCT", "STRUCT", STRUCT, 6, 0},
    {"WHOAMI", "WHOAMI", WHOAMI, 7, 0},
    {"ACCOUNT", "ACCOUNT", ACCOUNT, 8, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Whether SVC is one of the comma-separated names of LIST.
bool listed(const char *list, const char *svc)
{
    size_t n = strlen(svc);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, svc, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// Withdraws every service of the table that LIST does not name; -1 when
// LIST names none of them (a server that would offer nothing).
int offer_only(const char *list)
{
    int kept = 0;
    for (const vnx_service_row *r = rows; r->funcname; r++) {
        if (listed(list, r->svcname)) {
            kept++;
            continue;
        }
        if (tpunadvertise(r->svcname) < 0) {
            vnx_userlog("Cannot withdraw %s (error %d)", r->svcname, vnx_tperrno);
            return -1;
        }
    }
    if (kept == 0)
        vnx_userlog("-o %s names no service of this server", list);
    return kept > 0 ? 0 : -1;
}

int demo_init(int argc, char **argv)
{
    const char *only = nullptr;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-o") == 0)
            only = argv[i + 1];
    if (only && offer_only(only) < 0)
        return -1;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-n") != 0)
            continue;
        for (const vnx_service_row *r = rows; r->funcname; r++) {
            if (only && !listed(only, r->svcname))
                continue;
            std::string name = std::string(argv[i + 1]) + "_" + r->svcname;
            if (vnx_advertise(name.c_str(), r->funcname) < 0)
                return -1;
        }
    }
    vnx_userlog("%s ready", argv[0]);
    return 0;
}

} // namespace

int main(int argc, char **argv) { return vnx_app_server_main(argc, argv, rows, demo_init, nullptr); }
