/*
 * join.cpp - joining and leaving the application as a client (vnx_join,
 * vnx_attach, vnx_leave): the logon checks of the three security levels
 * and the client's registry entry.
 *
 * The joined identity is process-wide (callstate.h, identity_mu); the
 * logon call of level 2 is made without holding that lock.
 */
#include <cstdio>
#include <cstring>

#include "board.h"
#include "callstate.h"
#include "client.h"
#include "tperr.h"
#include "vnx_appdesc.h"
#include "vnx_sec.h"

namespace {

// The password data of a logon record and its length; false when the
// record claims more data than it holds.
bool record_data(const vnx_tpinit *rec, const char **data, long *len)
{
    // A record allocated with tpalloc reports its real size; for one that is not a typed buffer
    // the lookup is negative, and the plain structure size is the limit.
    int64_t size = tptypes(reinterpret_cast<const char *>(rec), nullptr, nullptr);
    if (size < 0)
        size = (int64_t)sizeof(vnx_tpinit);
    // The sum is made in 64 bits so that a huge datalen cannot wrap round and pass. If the record
    // has room for 8 bytes after the fixed part, a datalen of 8 passes and 9 fails.
    if (rec->datalen < 0 || (int64_t)VNX_TPINIT_FIXED + rec->datalen > size)
        return false;
    *data = reinterpret_cast<const char *>(rec) + VNX_TPINIT_FIXED;
    *len = rec->datalen;
    return true;
}

// Level 2: asks the logon service.  The application key, or -1 refused.
int logon_user(const vnx_tpinit *rec, int32_t *appkey)
{
    const char *data;
    long len;
    // The logon needs a user name and at least one byte of data; record_data alone would accept a
    // length of 0.
    if (!rec->usrname[0] || !record_data(rec, &data, &len) || len <= 0)
        return -1;
    // The record is copied into a typed buffer of exactly the needed length, since the caller's
    // record may be a plain structure.
    char *req = tpalloc("TPINIT", nullptr, VNX_TPINIT_FIXED + len);
    if (!req)
        return -1;
    memcpy(req, rec, VNX_TPINIT_FIXED);
    memcpy(req + VNX_TPINIT_FIXED, data, (size_t)len);
    char *rep = nullptr;
    long rlen = 0;
    // Made as an internal call because the process is not joined yet, and an ordinary call would
    // be stopped by the joined check.
    int rc = vnxc::call(vnx_logon_service(), req, VNX_TPINIT_FIXED + len, &rep, &rlen, 0, true);
    // The service hands back the application key as its user return code. It is read straight
    // after the call, before the buffers are freed, and used only if the call succeeded.
    long key = *vnx_tpurcode_addr();
    // The reply may be the request buffer itself; the comparison prevents freeing it twice.
    if (rep && rep != req)
        tpfree(rep);
    tpfree(req);
    if (rc < 0)
        return -1;
    *appkey = (int32_t)key;
    return 0;
}

// The flag alone is not enough: the process's user must also be an application administrator. True
// lets vnx_join skip the password and logon checks.
bool admin_caller(long flags)
{
    return (flags & (VNX_JOIN_ADMINTOOL | VNX_JOIN_ADMIN)) && vnx_is_app_admin(vnx_getuid());
}

} // namespace

extern "C" {

int vnx_joined(void)
{
    std::lock_guard<std::mutex> g(vnxcs::identity_mu());
    return vnxcs::identity().joined;
}

int vnx_join(long flags, int mode, const vnx_tpinit *rec)
{
    (void)mode;
    if (vnx_joined())
        return 0;
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d || vnx_bb_attach(0) < 0)
        return vnx_fail(VNX_TPEPROTO);
    int level = d->params.security_level;
    bool admin = admin_caller(flags);
    // Stays -1 unless the logon service supplies a key, so administrators and the levels without a
    // user logon are registered with -1.
    int32_t appkey = -1;
    if (level == VNX_SECURITY_APP_PW && !admin) {
        // The zeroed buffer leaves a terminator after a completely filled password field, provided
        // that field stays shorter than these 33 bytes.
        char pw[33] = "";
        if (rec)
            memcpy(pw, rec->passwd, sizeof rec->passwd);
        if (!rec || vnx_password_check(d->apppw, pw, -1) != 1) {
            vnx_userlog("Logon refused: wrong application password");
            return vnx_fail(VNX_TPEPERM);
        }
    } else if (level == VNX_SECURITY_USER_AUTH && !admin) {
        if (!rec || logon_user(rec, &appkey) < 0) {
            vnx_userlog("Logon of user %.32s refused", rec ? rec->usrname : "");
            return vnx_fail(VNX_TPEPERM);
        }
    }
    vnx_reg_entry *e = vnx_reg_take(0, 1);
    if (!e)
        return -1;
    vnx_pctx_unbind_reg(e);  // the process's identity, not a context's
    // The entry is already taken, so a failed lock has to hand it back before returning.
    if (vnx_bb_lock() < 0) {
        vnx_reg_return(e);
        return -1;
    }
    // Without a name in the record, the user is looked up by the process's uid; if that finds
    // nothing either, the name is stored empty.
    const char *user = rec && rec->usrname[0] ? rec->usrname : vnx_user_entry_by_uid(vnx_getuid());
    snprintf(e->usrname, sizeof e->usrname, "%.31s", user ? user : "");
    snprintf(e->cltname, sizeof e->cltname, "%.31s", rec ? rec->cltname : "");
    e->flags = VNX_REG_FLAGS_LOGON;
    e->appkey = appkey;
    vnx_bb_counters *c = vnx_bb_counters_get();
    // The high-water mark follows the count only upwards: with 4 current and a mark of 4, this
    // join makes both 5, and a later leave lowers only the current count.
    if (++c->cur_clients > c->hw_clients)
        c->hw_clients = c->cur_clients;
    if (++c->cur_clients2 > c->hw_clients2)
        c->hw_clients2 = c->cur_clients2;
    vnx_bb_unlock();
    // The board lock is released before the identity lock is taken, so the two are not nested
    // here; vnx_leave keeps them apart as well.
    std::lock_guard<std::mutex> g(vnxcs::identity_mu());
    vnxcs::Identity &id = vnxcs::identity();
    id.joined = true;
    id.reg = e;
    id.appkey = appkey;
    snprintf(id.usrname, sizeof id.usrname, "%s", e->usrname);
    snprintf(id.cltname, sizeof id.cltname, "%s", e->cltname);
    return 0;
}

int vnx_attach(long flags)
{
    (void)flags;
    if (vnx_bb_attach(0) < 0)
        return -1;
    std::lock_guard<std::mutex> g(vnxcs::identity_mu());
    // Marks the process as attached without joining it: no registry entry is taken, no client is
    // counted, and vnx_joined does not change.
    vnxcs::identity().attached_tool = true;
    return 0;
}

int vnx_leave(long flags)
{
    (void)flags;
    vnx_reg_entry *e;
    {
        std::lock_guard<std::mutex> g(vnxcs::identity_mu());
        vnxcs::Identity &id = vnxcs::identity();
        if (!id.joined || vnx_server_context()->grpid > 0) {
            id.attached_tool = false;
            return 0;  // a server leaves when it stops
        }
        e = id.reg;
        // The entry pointer is saved first, since this reset wipes it. Clearing the identity under
        // the lock means a second vnx_leave finds nothing to release.
        id = vnxcs::Identity{};
    }
    vnxc::close_all();
    if (e && vnx_bb_lock() == 0) {
        vnx_bb_counters *c = vnx_bb_counters_get();
        // Only entries whose low three bits equal 1 are taken off the client counts; a server's
        // flags of 2 would not match.
        if ((e->flags & 7u) == 1) {
            if (c->cur_clients > 0)
                c->cur_clients--;
            if (c->cur_clients2 > 0)
                c->cur_clients2--;
        }
        vnx_bb_unlock();
        vnx_reg_return(e);
    }
    return 0;
}

int vnx_client_leave(void) { return vnx_leave(0); }

} // extern "C"
