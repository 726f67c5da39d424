/*
 * vnxcall - calls a service of the application named by VNXCONFIG and
 * prints the reply.
 *
 *   vnxcall [-t TYPE] [-f FILE] [-u USER] [-c CLIENT] [-n COUNT] [-a] [-p PROTECTION]
 *           [-x END | -r XID] SERVICE [DATA]
 *
 * TYPE is STRING (the default), CARRAY, X_OCTET or QBL32/QBL (the data is
 * the fielded buffer's text form, see vnx_qbl.h).  DATA comes from the
 * command line or from FILE ("-" reads standard input); without either the
 * request carries no data.  The password of a logon (the application
 * password under security level 1, the user's under level 2) is read from
 * VNX_PASSWORD, else asked for on the terminal.  COUNT repeats the call;
 * with -a the COUNT calls are all outstanding at once, the data of call N
 * (from 1) is DATA followed by " N", and every reply is printed as
 * "reply N: " and its data.  PROTECTION puts a message-protection envelope on
 * the request (which needs DATA): signed, encrypted, both (signed and
 * encrypted) or forged (signed with a signature that does not verify).
 * With -x the calls run inside a new global transaction that ends after them
 * with END (commit or abort); with -r inside the existing transaction XID
 * (as printed by -x), which is left as it is.
 *
 * Output: the reply's data (STRING and XML as text, fielded buffers in
 * their text form, other types as their byte count), then one line
 *   status: tperrno=N (text) urcode=U
 * and, with -x or -r, the transaction's end and its joined groups:
 *   transaction: XID committed|rolled back|open
 *   groups: GROUP:STATE ...
 * Exit status 0 when the call succeeded, 1 when it failed, 2 for a usage
 * error.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "vnx_bus.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"
#include "vnx_tran.h"

namespace {

const char OPTIONS[] = "t:f:u:c:n:ap:x:r:";

void usage(FILE *to)
{
    fprintf(to, "usage: vnxcall [-t TYPE] [-f FILE] [-u USER] [-c CLIENT] [-n COUNT] [-a] [-p PROTECTION] "
                "[-x END | -r XID] SERVICE [DATA]\n");
}

void help()
{
    usage(stdout);
    printf("Calls SERVICE of the application named by VNXCONFIG and prints the reply\n"
           "and a status line.\n"
           "  -t TYPE    request buffer type: STRING (default), XML, CARRAY, X_OCTET,\n"
           "             QBL32 or QBL (DATA in the fielded buffer's text form)\n"
           "  -f FILE    read the request data from FILE (\"-\" for standard input)\n"
           "  -u USER    log on as USER (the password comes from VNX_PASSWORD or the\n"
           "             terminal)\n"
           "  -c CLIENT  the client name of the logon (default vnxcall)\n"
           "  -n COUNT   make the call COUNT times\n"
           "  -a         make the COUNT calls at once, each with DATA and its number\n"
           "             (\"DATA N\"), and print every reply (\"reply N: ...\")\n"
           "  -p PROTECTION  protect the request: signed, encrypted, both or forged\n"
           "  -x END     make the calls inside a new transaction, then END it: commit\n"
           "             or abort (the transaction and its groups are printed)\n"
           "  -r XID     make the calls inside the existing transaction XID\n"
           "  -h, --help print this help\n"
           "Exit status 0 when the call succeeded, 1 when it failed, 2 for a usage\n"
           "error.\n");
}

bool read_all(const char *path, std::string &out)
{
    std::ostringstream ss;
    if (strcmp(path, "-") == 0) {
        ss << std::cin.rdbuf();
    } else {
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return false;
        ss << f.rdbuf();
    }
    out = ss.str();
    return true;
}

// A request buffer of TYPE holding TEXT, or NULL (the reason on stderr).
char *make_request(const std::string &type, const std::string &text, long *len)
{
    if (type == "QBL32" || type == "QBL") {
        bool is32 = type == "QBL32";
        long size = 1024 + (long)text.size() * 2;
        for (int tries = 0; tries < 16; tries++, size *= 2) {
            char *b = tpalloc(type.c_str(), nullptr, size);
            if (!b)
                return nullptr;
            int rc = is32 ? qbl32_from_text(b, (uint32_t)size, text.c_str()) : qbl_from_text(b, (uint32_t)size, text.c_str());
            if (rc == 0) {
                *len = 0;
                return b;
            }
            int e = is32 ? *qbl32_error_addr() : *qbl_error_addr();
            tpfree(b);
            if (e != QBL_ENOSPACE) {
                fprintf(stderr, "vnxcall: the %s text does not read: %s (%s)\n", type.c_str(),
                        is32 ? qbl32_strerror(e) : qbl_strerror(e), is32 ? qbl32_error_detail() : qbl_error_detail());
                return nullptr;
            }
        }
        return nullptr;
    }
    if (type != "STRING" && type != "CARRAY" && type != "X_OCTET" && type != "XML") {
        fprintf(stderr, "vnxcall: unknown buffer type %s\n", type.c_str());
        return nullptr;
    }
    bool str = type == "STRING" || type == "XML";
    char *b = tpalloc(type.c_str(), nullptr, (long)text.size() + (str ? 1 : 0));
    if (!b)
        return nullptr;
    memcpy(b, text.data(), text.size());
    *len = (long)text.size() + (str ? 1 : 0);
    return b;
}

void print_reply(char *buf, long len)
{
    if (!buf)
        return;
    char type[VNX_TYPE_MAX + 1], sub[VNX_SUBTYPE_MAX + 1];
    int64_t size = tptypes(buf, type, sub);
    if (size < 0)
        return;
    if (strcmp(type, "STRING") == 0 || strcmp(type, "XML") == 0)
        printf("%.*s\n", (int)strnlen(buf, (size_t)size), buf);
    else if (strcmp(type, "QBL32") == 0)
        qbl32_fprint(stdout, buf);
    else if (strcmp(type, "QBL") == 0)
        qbl_fprint(stdout, buf);
    else
        printf("%s%s%s buffer of %ld bytes\n", type, sub[0] ? " " : "", sub, len);
}

// The envelope words of PROTECTION: signed, encrypted, valid.  False for
// an unknown name.
bool protection_of(const std::string &name, int words[3])
{
    static const struct {
        const char *name;
        int is_signed, is_encrypted, valid;
    } kinds[] = {{"signed", 1, 0, 1}, {"encrypted", 0, 1, 1}, {"both", 1, 1, 1}, {"forged", 1, 0, 0}};
    for (const auto &k : kinds) {
        if (name == k.name) {
            words[0] = k.is_signed;
            words[1] = k.is_encrypted;
            words[2] = k.valid;
            return true;
        }
    }
    return false;
}

// COUNT calls of SVC outstanding at once; each reply is printed with the
// number of its call.  The last failure's error, or 0.
int calls_at_once(const char *svc, const std::string &type, const std::string &text, long count)
{
    std::map<int, long> numbers;
    int err = 0;
    for (long i = 1; i <= count; i++) {
        long len = 0;
        char *req = make_request(type, text + " " + std::to_string(i), &len);
        if (!req)
            return VNX_TPEINVAL;
        int cd = vnx_acall(svc, req, len, 0);
        tpfree(req);
        if (cd < 0) {
            err = vnx_tperrno;
            printf("reply %ld: call failed tperrno=%d\n", i, err);
            continue;
        }
        numbers[cd] = i;
    }
    while (!numbers.empty()) {
        int cd = numbers.begin()->first;
        long number = numbers.begin()->second;
        char *rep = nullptr;
        long rlen = 0;
        int rc = vnx_getrply(&cd, &rep, &rlen, 0);
        numbers.erase(cd);
        printf("reply %ld: ", number);
        if (rc < 0) {
            err = vnx_tperrno;
            printf("failed tperrno=%d%s", err, rep ? " " : "\n");
        }
        print_reply(rep, rlen);
        tpfree(rep);
    }
    return err;
}

// Ends the transaction of the calls (END "": leaves it open) and prints it
// with its groups; the end's error, or 0.
int end_transaction(const std::string &end)
{
    unsigned char xid[VNX_XID_SIZE];
    memcpy(xid, vnx_tranctx_get()->xid, sizeof xid);
    int rc = 0;
    if (end == "commit")
        rc = vnx_tran_commit(0);
    else if (end == "abort")
        rc = vnx_tran_abort(0);
    else
        vnx_tran_suspend();
    int err = rc < 0 ? vnx_tperrno : 0;
    char text[2 * VNX_XID_SIZE + 1];
    vnx_xid_to_text(xid, text, sizeof text);
    vnx_tran_entry e;
    bool known = vnx_tran_lookup(xid, &e) == 0;
    const char *how = !known ? "unknown" : e.ended == 1 ? "committed" : e.ended == 2 ? "rolled back" : "open";
    printf("transaction: %s %s\ngroups:", text, how);
    for (int i = 0; known && i < e.ngroups; i++)
        printf(" %d:%s", e.groups[i].grpid, vnx_tran_group_state_name(e.groups[i].state));
    printf("\n");
    if (err)
        printf("end: tperrno=%d (%s)\n", err, vnx_tperror_text(err));
    return err;
}

} // namespace

int main(int argc, char **argv)
{
    vnx_program_name("vnxcall");
    if (vnx_help_asked(argc, argv, OPTIONS)) {
        help();
        return 0;
    }
    std::string type = "STRING", file, user, client = "vnxcall", protection, tran_end, tran_resume;
    long count = 1;
    bool at_once = false;
    int c;
    while ((c = vnx_getopt(argc, argv, OPTIONS)) != -1) {
        switch (c) {
        case 't': type = vnx_optarg; break;
        case 'f': file = vnx_optarg; break;
        case 'u': user = vnx_optarg; break;
        case 'c': client = vnx_optarg; break;
        case 'n': count = strtol(vnx_optarg, nullptr, 10); break;
        case 'a': at_once = true; break;
        case 'p': protection = vnx_optarg; break;
        case 'x': tran_end = vnx_optarg; break;
        case 'r': tran_resume = vnx_optarg; break;
        default: usage(stderr); return 2;
        }
    }
    if (vnx_optind >= argc || argc - vnx_optind > 2 || count < 1 || (!file.empty() && argc - vnx_optind == 2)) {
        usage(stderr);
        return 2;
    }
    if ((!tran_end.empty() && tran_end != "commit" && tran_end != "abort") ||
        (!tran_end.empty() && !tran_resume.empty())) {
        usage(stderr);
        return 2;
    }
    int envelope[3] = {0, 0, 0};
    if (!protection.empty() && (!protection_of(protection, envelope) || at_once)) {
        usage(stderr);
        return 2;
    }
    const char *svc = argv[vnx_optind];
    std::string text;
    bool have = false;
    if (!file.empty()) {
        if (!read_all(file.c_str(), text)) {
            fprintf(stderr, "vnxcall: cannot read %s\n", file.c_str());
            return 2;
        }
        have = true;
    } else if (argc - vnx_optind == 2) {
        text = argv[vnx_optind + 1];
        have = true;
    }

    int level = vnx_security_level();
    if (level < 0) {
        fprintf(stderr, "vnxcall: %s\n", vnx_appdesc_error());
        return 1;
    }
    size_t pwlen = 0;
    std::string pw;
    if (level > 0) {
        const char *p = vnx_get_password("Password: ", "VNX_PASSWORD");
        pw = p ? p : "";
        pwlen = pw.size();
    }
    char *rec = tpalloc("TPINIT", nullptr, (long)(VNX_TPINIT_FIXED + pwlen));
    if (!rec)
        return 1;
    vnx_tpinit *t = reinterpret_cast<vnx_tpinit *>(rec);
    snprintf(t->usrname, sizeof t->usrname, "%s", user.c_str());
    snprintf(t->cltname, sizeof t->cltname, "%s", client.c_str());
    if (level == VNX_SECURITY_APP_PW)
        snprintf(t->passwd, sizeof t->passwd, "%s", pw.c_str());
    if (level == VNX_SECURITY_USER_AUTH) {
        t->datalen = (int32_t)pwlen;
        memcpy(rec + VNX_TPINIT_FIXED, pw.data(), pwlen);
    }
    if (vnx_join(VNX_JOIN_OTHER, 0, t) < 0) {
        int e = vnx_tperrno;
        tpfree(rec);
        printf("status: tperrno=%d (%s) urcode=0\n", e, vnx_tperror_text(e));
        return 1;
    }
    tpfree(rec);
    const bool in_tran = !tran_end.empty() || !tran_resume.empty();
    if ((!tran_end.empty() && vnx_tran_begin(0, 0) != 0) ||
        (!tran_resume.empty() && vnx_tran_resume(tran_resume.c_str()) != 0)) {
        int e = vnx_tperrno;
        printf("status: tperrno=%d (%s) urcode=0\n", e, vnx_tperror_text(e));
        vnx_client_leave();
        return 1;
    }

    int rc = 0, err = 0;
    if (at_once) {
        err = calls_at_once(svc, type, text, count);
        printf("status: tperrno=%d (%s) urcode=%ld\n", err, vnx_tperror_text(err), *vnx_tpurcode_addr());
        int tran_err = in_tran ? end_transaction(tran_end) : 0;
        vnx_client_leave();
        return err || tran_err ? 1 : 0;
    }
    for (long i = 0; i < count; i++) {
        long len = 0;
        char *req = nullptr;
        if (have && !(req = make_request(type, text, &len))) {
            vnx_client_leave();
            return 2;
        }
        if (!protection.empty() &&
            (!req || vnx_pkcs7_attach(vnx_buf_msg(req), envelope[0], envelope[1], envelope[2]) != 0)) {
            fprintf(stderr, "vnxcall: the request cannot be protected\n");
            tpfree(req);
            vnx_client_leave();
            return 2;
        }
        char *rep = nullptr;
        long rlen = 0;
        rc = tpcall(svc, req, len, &rep, &rlen, 0);
        err = rc < 0 ? vnx_tperrno : 0;
        if (i == count - 1)
            print_reply(rep, rlen);
        tpfree(rep);
        tpfree(req);
    }
    printf("status: tperrno=%d (%s) urcode=%ld\n", err, vnx_tperror_text(err), *vnx_tpurcode_addr());
    int tran_err = in_tran ? end_transaction(tran_end) : 0;
    vnx_client_leave();
    return rc < 0 || tran_err ? 1 : 0;
}
