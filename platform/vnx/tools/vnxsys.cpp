/*
 * vnxsys - the platform's system server: offers ".SCD", the service-control
 * directory that the service-control tool looks for (it answers with the
 * number of service entries on the board), and under security level 2 the
 * logon service named by the application description (LOGONSVC), which
 * checks a logon record against the user file (USERS).
 *
 * The request is a "TPINIT" record whose data is the user's password, or
 * with VNX_TPINIT_DIGEST a password digest checked against the password
 * the user file keeps for digests.  A good logon answers with the user's application key in the user return
 * code and, for a user with a token, a QBL32 buffer holding the token in
 * carray field 104; a refused one fails (VNX_TPESVCFAIL) without data.
 */
#include <cstring>
#include <string>
#include <strings.h>

#include "vnx_app.h"
#include "vnx_qbl.h"
#include "vnx_sec.h"

namespace {

// The digest record DATA (N bytes: nonce, creation time, digest, each
// NUL-terminated) checked against the password U keeps for digests.
bool digest_matches(const char *users, const vnx_user &u, const char *data, int32_t n)
{
    const char *parts[3];
    int32_t at = 0;
    for (const char *&p : parts) {
        const void *end = at < n ? memchr(data + at, '\0', (size_t)(n - at)) : nullptr;
        if (!end)
            return false;
        p = data + at;
        at = (int32_t)(static_cast<const char *>(end) - data) + 1;
    }
    int r = vnx_user_digest_check(users, &u, parts[0], parts[1], parts[2]);
    if (r < 0)
        vnx_userlog("The password digest of user %s cannot be checked: the user file must be readable by its "
                    "owner alone",
                    u.name);
    return r == 1;
}

void LOGON(vnx_svcinfo *info)
{
    int64_t size = info->data ? tptypes(info->data, nullptr, nullptr) : -1;
    if (size < (int64_t)VNX_TPINIT_FIXED || vnx_buf_type(info->data) != VNX_BT_TPINIT) {
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    vnx_tpinit rec;
    memcpy(&rec, info->data, VNX_TPINIT_FIXED);
    rec.usrname[sizeof rec.usrname - 1] = '\0';
    if (rec.datalen < 0 || (int64_t)VNX_TPINIT_FIXED + rec.datalen > size) {
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    const char *pw = info->data + VNX_TPINIT_FIXED;
    vnx_user u;
    const vnx_appdesc *d = vnx_appdesc_get();
    const bool found = d && vnx_user_lookup(d->users, rec.usrname, &u) == 1;
    const bool ok = found && ((rec.flags & VNX_TPINIT_DIGEST) ? digest_matches(d->users, u, pw, rec.datalen)
                                                                 : vnx_password_check(u.hash, pw, rec.datalen) == 1);
    explicit_bzero(u.digest, sizeof u.digest);
    if (!ok) {
        vnx_userlog("Logon of user %s refused", rec.usrname);
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    if (!u.token[0]) {
        vnx_svc_return(VNX_SUCCESS, u.appkey, nullptr, 0, 0);
        return;
    }
    size_t tl = strlen(u.token);
    char *rep = tpalloc("QBL32", nullptr, qbl32_needed(1, (uint32_t)tl));
    if (!rep || qbl32_add(rep, QBL32_MKID(FLD_CARRAY, 104), u.token, (uint32_t)tl) < 0) {
        tpfree(rep);
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    vnx_svc_return(VNX_SUCCESS, u.appkey, rep, 0, 0);
}

void SCD(vnx_svcinfo *)
{
    std::string n = std::to_string(vnx_bb_svc_count()) + " service entries";
    char *rep = tpalloc("STRING", nullptr, (long)n.size() + 1);
    if (rep)
        memcpy(rep, n.c_str(), n.size() + 1);
    vnx_svc_return(rep ? VNX_SUCCESS : VNX_FAIL, 0, rep, 0, 0);
}

int sys_init(int, char **)
{
    if (vnx_advertise(".SCD", "SCD") < 0) {
        vnx_userlog("Cannot advertise .SCD (error %d)", vnx_tperrno);
        return -1;
    }
    if (vnx_security_level() == VNX_SECURITY_USER_AUTH && vnx_advertise(vnx_logon_service(), "LOGON") < 0) {
        vnx_userlog("Cannot advertise the logon service %s (error %d)", vnx_logon_service(), vnx_tperrno);
        return -1;
    }
    return 0;
}

vnx_service_row rows[] = {
    {nullptr, "LOGON", LOGON, 0, 0},
    {nullptr, "SCD", SCD, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

} // namespace

int main(int argc, char **argv) { return vnx_app_server_main(argc, argv, rows, sys_init, nullptr); }
