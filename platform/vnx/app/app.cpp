/*
 * app.cpp - the stand-in's helpers for plain servers and clients
 * (vnx_app.h), built on the run time's public calls only.  Stateless.
 */
#include "vnx_app.h"

#include <cstring>

#include "vnx_sec.h"

extern "C" {

// Gives services a way to reply and gives programs a way to start as a server or join as a client.
// The reply path sends only when the call state holds a caller that expects an answer, and it
// releases buffers before the final jump. The request's own message, if reused as the reply, is
// not freed here.
void vnx_svc_return(int rval, long rcode, char *data, long len, long flags)
{
    (void)flags;
    vnx_callstate *cs = vnx_callstate_get();
    vnx_msg *reqmsg = cs->reqmsg;
    vnx_msg *m = data ? vnx_buf_msg(data) : vnx_msg_new();
    bool own_buffer = data && m && m != reqmsg;
    if (m && cs->ci_present && cs->reply_expected) {
        m->hdr.ci = cs->ci;
        m->hdr.error = rval == VNX_SUCCESS ? 0 : VNX_TPESVCFAIL;
        m->hdr.urcode = (int32_t)rcode;
        if (data) {
            m->nodata = 0;
            m->datalen = len;
            // A length of 0 or less asks for the length to be taken from the buffer; 12 is used as
            // given.
            m->len_from_buf = len <= 0;
        } else {
            m->nodata = 1;
        }
        vnx_msg_send_reply(nullptr, m, 0x400002);
    }
    if (own_buffer)
        tpfree(data);
    else if (!data)
        vnx_msg_free(m);
    vnx_service_jump();
}

int vnx_app_server_main(int argc, char **argv, vnx_service_row *rows, int (*init)(int, char **), int (*done)(void))
{
    // Static, so members not set below start as zero.
    static vnx_server_args args;
    vnx_server_start_flag = 1;
    args.xa_switch = &vnx_xa_switch;
    args.dispatch = rows;
    args.flags = 0;
    args.init = init;
    args.done = done;
    args.run = nullptr;
    return vnx_server_start(argc, argv, &args);
}

int vnx_app_join(const char *user, const char *cltname, const char *password)
{
    size_t pwlen = password ? strlen(password) : 0;
    // The password's bytes follow the fixed part, so a 6-character one adds 6 bytes.
    char *rec = tpalloc("TPINIT", nullptr, (long)(VNX_TPINIT_FIXED + pwlen));
    if (!rec)
        return -1;
    vnx_tpinit *t = reinterpret_cast<vnx_tpinit *>(rec);
    snprintf(t->usrname, sizeof t->usrname, "%s", user ? user : "");
    snprintf(t->cltname, sizeof t->cltname, "%s", cltname ? cltname : "");
    if (vnx_security_level() == VNX_SECURITY_APP_PW && password)
        snprintf(t->passwd, sizeof t->passwd, "%s", password);
    if (vnx_security_level() == VNX_SECURITY_USER_AUTH && password) {
        // The copied bytes carry no terminator; datalen gives their length.
        t->datalen = (int32_t)pwlen;
        memcpy(rec + VNX_TPINIT_FIXED, password, pwlen);
    }
    int rc = vnx_join(VNX_JOIN_OTHER, 0, t);
    tpfree(rec);
    return rc;
}

} // extern "C"
