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
 *
 * Such a logon opens the user's access-manager session: the token is the
 * identity record's body (its header and last byte taken off), and
 * "..PEXGETUSERFROMTOKEN" answers a STRING holding a session token with
 * the STRING user name of its session.  A token no logon of this server
 * gave, or one whose session has ended, fails without data.  Sessions last
 * VNXSYS_SESSION_AGE seconds from their latest logon (environment of the
 * server; unset: as long as the server runs).
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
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

struct Session {
    std::string user;
    time_t ends = 0;  // 0: never
};

std::mutex sessions_mu;
std::map<std::string, Session> sessions;  // by session token

// The session token of identity record REC (N bytes): the bytes after its
// header, without the last one; "" when the header leaves none.
std::string session_token(const char *rec, size_t n)
{
    if (n < 2)
        return "";
    const auto first = (unsigned char)rec[0];
    long header = first == 0 ? 2 : (first & 3) ? 2 + ((first & 4) ? 32 : 0) + (signed char)rec[1] : 34;
    if (header < 2 || (size_t)header + 1 >= n)
        return "";
    return std::string(rec + header, n - (size_t)header - 1);
}

void open_session(const vnx_user &u)
{
    std::string token = session_token(u.token, strlen(u.token));
    if (token.empty())
        return;
    const char *age = getenv("VNXSYS_SESSION_AGE");
    const long seconds = age && *age ? strtol(age, nullptr, 10) : 0;
    std::lock_guard<std::mutex> lk(sessions_mu);
    sessions[token] = Session{u.name, seconds > 0 ? time(nullptr) + seconds : 0};
}

void PEXGETUSERFROMTOKEN(vnx_svcinfo *info)
{
    if (!info->data || vnx_buf_type(info->data) != VNX_BT_STRING) {
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    const int64_t size = tptypes(info->data, nullptr, nullptr);
    const std::string token(info->data, strnlen(info->data, size > 0 ? (size_t)size : 0));
    std::string user;
    {
        std::lock_guard<std::mutex> lk(sessions_mu);
        auto it = sessions.find(token);
        if (it != sessions.end() && it->second.ends && it->second.ends < time(nullptr))
            sessions.erase(it);
        else if (it != sessions.end())
            user = it->second.user;
    }
    char *rep = user.empty() ? nullptr : tpalloc("STRING", nullptr, (long)user.size() + 1);
    if (!rep) {
        vnx_svc_return(VNX_FAIL, 0, nullptr, 0, 0);
        return;
    }
    memcpy(rep, user.c_str(), user.size() + 1);
    vnx_svc_return(VNX_SUCCESS, 0, rep, 0, 0);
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
    open_session(u);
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
    if (vnx_security_level() == VNX_SECURITY_USER_AUTH &&
        vnx_advertise("..PEXGETUSERFROMTOKEN", "PEXGETUSERFROMTOKEN") < 0) {
        vnx_userlog("Cannot advertise ..PEXGETUSERFROMTOKEN (error %d)", vnx_tperrno);
        return -1;
    }
    return 0;
}

vnx_service_row rows[] = {
    {nullptr, "LOGON", LOGON, 0, 0},
    {nullptr, "SCD", SCD, 1, 0},
    {nullptr, "PEXGETUSERFROMTOKEN", PEXGETUSERFROMTOKEN, 2, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

} // namespace

int main(int argc, char **argv) { return vnx_app_server_main(argc, argv, rows, sys_init, nullptr); }
