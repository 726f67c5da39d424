/*
 * frame.cpp - the server frame: vnx_server_start (platform options, the
 * server entry and request queue, init, the run routine or the frame's own
 * loop, done, the clean-up), the dispatch of requests to the routines of
 * the service dispatch table, and the server context.
 *
 * Called by every server's main.  The server context is written while the
 * server starts and stops (on the thread that called vnx_server_start) and
 * only read in between; its end mark and queue ids change under the
 * queue's lock (server.cpp).
 */
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "callstate.h"
#include "client.h"
#include "server.h"
#include "tperr.h"
#include "vnx_appdesc.h"
#include "vnx_sec.h"

namespace {

// Runs a server process from its command line to its exit code. vnx_server_start parses the
// options, registers the server on the bulletin board, opens its queue and takes on the process
// identity before the caller's init routine runs. Control then goes to the caller's run routine or
// to own_loop, which hands each service request to dispatch_request. The routine's outcome travels
// back through the per-thread jumped mark, which run_routine clears and vnx_service_jump sets. The
// clean-up afterwards retires the board entry, closes the queue, drops the identity and closes the
// connections, in that order.
vnx_server_ctx g_sctx;

// Runs in signal context, so it does nothing but record the request; the loop notices it once
// receiving ends. Whatever request_shutdown does must stay async-signal-safe.
void on_signal(int) { vnxs::request_shutdown(); }

void install_signals()
{
    // Zero-initialising leaves sa_flags at 0, so SA_RESTART is not set and a blocking system call
    // can return with EINTR when a stop signal arrives.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Without this, writing to a socket whose peer has gone would kill the whole server instead of
    // failing that one write with EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

struct Options {
    int grpid = 0;
    int srvid = 0;
    long runflags = 0;
    // Element 0 points into progname and the others into the caller's argv, so progname must not
    // change and the Options object must not be copied or moved once this is filled.
    std::vector<char *> app;   // argv for init, [0] = the program name
    std::string progname;
};

// Reads the platform options up to "--" or the first argument it does not know; the rest is left
// for init. With "-g 2 -s 5 -- x y" it gives grpid 2, srvid 5 and app = name, x, y, null. On
// false, why holds the message.
bool parse_options(int argc, char **argv, Options &o, std::string &why)
{
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(a, "-r") == 0) {
            o.runflags |= 1;
            continue;
        }
        if ((strcmp(a, "-g") == 0 || strcmp(a, "-s") == 0) && i + 1 < argc) {
            char *end = nullptr;
            long v = strtol(argv[i + 1], &end, 10);
            // Rejects an empty value, trailing characters such as "12a", and anything outside 1 to
            // 32767. The upper bound also lets both numbers fit the packed identity built in
            // vnx_server_start.
            if (!*argv[i + 1] || *end || v < 1 || v > 32767) {
                why = std::string("bad value for ") + a;
                return false;
            }
            (a[1] == 'g' ? o.grpid : o.srvid) = (int)v;
            i++;
            continue;
        }
        break;  // the server's own arguments begin
    }
    // Both ids start at 0 and parsed values are at least 1, so a zero here means the option was
    // not given.
    if (o.grpid <= 0 || o.srvid <= 0) {
        why = "the server needs -g GROUP and -s SERVERID";
        return false;
    }
    const char *base = vnx_basename(argc > 0 && argv[0] ? argv[0] : "server");
    o.progname = base;
    for (char &c : o.progname)
        c = (char)toupper((unsigned char)c);
    o.app.push_back(o.progname.data());
    for (; i < argc; i++)
        o.app.push_back(argv[i]);
    // The closing null follows the argv convention; vnx_server_start subtracts it again when it
    // counts the arguments.
    o.app.push_back(nullptr);
    return true;
}

// Joins the application in the server's own name.
int join_as_server(const char *progname)
{
    vnx_reg_entry *e = vnx_reg_take(10, 0);
    if (!e)
        return -1;
    snprintf(e->usrname, sizeof e->usrname, "%s", progname);
    snprintf(e->cltname, sizeof e->cltname, "%s", "server");
    e->flags = 0x2;  // not a client (the low bits are not 1)
    vnx_pctx_unbind_reg(e);  // the process's identity, not a context's
    std::lock_guard<std::mutex> g(vnxcs::identity_mu());
    vnxcs::Identity &id = vnxcs::identity();
    id.joined = true;
    id.reg = e;
    snprintf(id.usrname, sizeof id.usrname, "%s", progname);
    snprintf(id.cltname, sizeof id.cltname, "%s", "server");
    return 0;
}

// Gives the registry entry back before taking the identity lock, then resets the whole identity,
// so vnx_joined reports false from here on.
void leave_as_server()
{
    vnxbb::reg_release_own();
    std::lock_guard<std::mutex> g(vnxcs::identity_mu());
    vnxcs::identity() = vnxcs::Identity{};
}

// Runs the routine of ROW for the request MSG.
void run_routine(const vnx_service_row *row, vnx_msg *msg)
{
    vnx_svcinfo info{};
    vnxcs::copy_name(info.name, sizeof info.name, msg->hdr.svcname);
    info.flags = (long)msg->hdr.flags;
    info.data = msg->nodata ? nullptr : msg->buf;
    info.len = msg->nodata ? 0 : msg->datalen;
    info.cd = msg->hdr.ci.cd;
    info.appkey = msg->hdr.appkey;
    info.cltid = msg->hdr.cltid;
    vnxcs::ThreadState &t = vnxcs::ts();
    // Must be cleared before each routine: a mark left from the previous request would make a
    // routine that never replied look as if it had. A row without a function also leaves it 0,
    // which dispatch_request answers as a service error.
    t.jumped = 0;
    if (row->func)
        row->func(&info);
}

// The frame's handling of one service request.
void dispatch_request(vnx_msg *msg)
{
    const char *svc = msg->hdr.svcname;
    if (vnx_rq_check(svc, &msg->hdr.cltid) < 0) {
        vnxs::reply_failure(msg, vnx_tperrno);
        return;
    }
    int32_t entry = vnx_callstate_get()->cursvc;
    vnx_svc_entry e;
    if (vnx_bb_service_by_id(entry, &e) < 0) {
        vnxs::reply_failure(msg, VNX_TPENOENT);
        return;
    }
    const vnx_service_row *row = vnxs::row_by_index(e.funcindex);
    if (!row) {
        // The service is on the board but its function index has no row in this server, so the
        // caller gets the same error as for an unknown service, and the failure is still counted.
        vnxs::reply_failure(msg, VNX_TPENOENT);
        vnx_svc_account(entry, 1);
        return;
    }
    bool hooks = !(vnx_bb_flags() & VNX_BB_SECURITY_OFF);
    vnx_secstate &sec = *vnx_secstate_get();
    if (hooks) {
        char *data = msg->nodata ? nullptr : msg->buf;
        long len = msg->nodata ? 0 : msg->datalen;
        // Authorization gets the addresses of data and len, so the hook may replace them; the
        // audit hook below sees the result. The routine itself is still given the message's own
        // buffer by run_routine.
        int rc = _e_sec_authorize_preop(nullptr, sec.block1.data, sec.block1.len, svc, &data, &len, 0);
        if (rc != 0) {
            _e_sec_authorize_postop(nullptr, sec.block1.data, sec.block1.len, svc, &data, &len, VNX_OUTCOME_REFUSED);
            _e_sec_audit_postop(sec.block2.data, sec.block2.len, VNX_OUTCOME_REFUSED, svc, nullptr, 0, 3);
            // Only an explicit permission refusal is reported as VNX_TPEPERM; other non-zero
            // results reach the caller as a system error.
            vnxs::reply_failure(msg, rc == VNX_SEC_PERM ? VNX_TPEPERM : VNX_TPESYSTEM);
            vnx_svc_account(entry, 1);
            return;
        }
        if (_e_sec_audit_preop(nullptr, sec.block2.data, sec.block2.len, svc, data, len, 0) != 0) {
            vnxs::reply_failure(msg, VNX_TPESYSTEM);
            vnx_svc_account(entry, 1);
            return;
        }
    }
    vnx_srv_entry *own = vnx_bb_own_server();
    if (own)
        __atomic_store_n(&own->busy, 1, __ATOMIC_RELAXED);
    run_routine(row, msg);
    if (own)
        __atomic_store_n(&own->busy, 0, __ATOMIC_RELAXED);
    vnxcs::ThreadState &t = vnxcs::ts();
    // The mark is the only evidence that the routine ended through the service return. Its value
    // decides the failure reply, the outcome passed to both post-operation hooks and the error
    // count.
    bool replied = t.jumped != 0;
    if (!replied) {
        // a routine that ends without the service return is a service error
        vnxs::reply_failure(msg, VNX_TPESVCERR);
    }
    if (hooks) {
        char *none = nullptr;
        long zero = 0;
        _e_sec_authorize_postop(nullptr, sec.block1.data, sec.block1.len, svc, &none, &zero,
                                replied ? VNX_OUTCOME_OK : VNX_OUTCOME_ERROR);
        _e_sec_audit_postop(sec.block2.data, sec.block2.len, replied ? VNX_OUTCOME_OK : VNX_OUTCOME_ERROR, svc,
                            nullptr, 0, 3);
    }
    vnx_svc_account(entry, replied ? 0 : 1);
    if (own)
        vnxcs::copy_name(own->last_service, sizeof own->last_service, svc);
}

// The frame's own loop: receive, dispatch, until receiving ends.
void own_loop()
{
    vnx_msg *msg = vnx_msg_alloc(nullptr, "rpcrqst", 4096);
    int os_failures = 0;
    vnxs::hold_replies(true);
    for (;;) {
        // Set again on each round because the same message is reused and may have been overwritten
        // or replaced by the previous receive.
        if (msg)
            msg->hdr.waittime = -1;
        int rc = vnx_rq_recv(nullptr, &msg, 0);
        if (rc == -1) {
            if (g_sctx.end_mark)
                break;
            int e = vnx_tperrno;
            // The counter rises only for VNX_TPEOS and is zeroed by a receive that does not return
            // -1, so the 21st such failure without a success between them ends the loop. Other
            // errors just retry.
            if (e == VNX_TPEOS && ++os_failures > 20) {
                vnx_userlog("The request queue keeps failing; the server stops");
                break;
            }
            continue;
        }
        os_failures = 0;
        // Here a message did arrive but cannot be dispatched, so its sender is answered with the
        // error instead of being left waiting.
        if (rc == -3) {
            vnxs::reply_failure(msg, vnx_tperrno);
            continue;
        }
        // Administrative and system messages are sorted out before dispatch, so they pass neither
        // the service checks nor the accounting.
        if (msg->hdr.msgtype == VNX_MT_ADMIN) {
            vnx_admin_msg_handle(msg);
            continue;
        }
        if (msg->hdr.flags >= VNX_MSG_SYSTEM) {
            vnx_sysmsg_handle(msg);
            continue;
        }
        dispatch_request(msg);
        // Clears the per-call state, so nothing from this request carries over into the next one.
        vnx_callstate_reset();
    }
    vnxs::hold_replies(false);
    vnx_msg_free(msg);
}

} // namespace

extern "C" {

vnx_xa_switch_t vnx_xa_switch = {"vnx_null_xa", 0, 1};
char vnx_server_start_flag = 0;

vnx_server_ctx *vnx_server_context(void) { return &g_sctx; }

void vnx_service_jump(void) { vnxcs::ts().jumped = 1; }

// Runs a service of this server directly, without the queue checks, security hooks, accounting or
// failure reply of dispatch_request. It returns 0 once the routine has run, whether or not the
// routine replied.
int vnx_service_dispatch(vnx_ctx *, vnx_msg *msg)
{
    if (!msg)
        return vnx_fail(VNX_TPEINVAL);
    vnx_svc_entry *e = vnx_bb_own_service(msg->hdr.svcname);
    const vnx_service_row *row = e ? vnxs::row_by_index(e->funcindex) : nullptr;
    if (!row)
        return vnx_fail(VNX_TPENOENT);
    vnx_callstate_get()->cursvc = e->entry_id;
    run_routine(row, msg);
    return 0;
}

int vnx_server_start(int argc, char **argv, vnx_server_args *args)
{
    if (!args)
        return 1;
    Options o;
    std::string why;
    if (!parse_options(argc, argv, o, why)) {
        fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "server", why.c_str());
        vnx_userlog("Server start refused: %s", why.c_str());
        return 1;
    }
    vnx_program_name(o.progname.c_str());
    const vnx_appdesc *d = vnx_appdesc_get();
    if (!d) {
        fprintf(stderr, "%s: %s\n", o.progname.c_str(), vnx_appdesc_error());
        return 1;
    }
    char qpath[VNX_SOCKPATH_MAX + 1], err[1024], name[64];
    snprintf(name, sizeof name, "q.%d.%d", o.grpid, o.srvid);
    if (vnx_rundir_path(d, name, qpath, sizeof qpath, err, sizeof err) < 0) {
        fprintf(stderr, "%s: %s\n", o.progname.c_str(), err);
        vnx_userlog("%s", err);
        return 1;
    }
    if (vnx_bb_attach(1) < 0) {
        fprintf(stderr, "%s: cannot attach to the bulletin board (error %d)\n", o.progname.c_str(), vnx_tperrno);
        return 1;
    }
    const vnx_server_desc *sd = vnx_appdesc_server(d, o.grpid, o.srvid);
    // The server's own limit wins only when it is above 0; a missing description or a limit of 0
    // falls back to the application-wide value.
    int qmax = sd && sd->queue_max > 0 ? sd->queue_max : d->params.queue_max;
    int index = vnxbb::server_register(o.grpid, o.srvid, o.progname.c_str(), qpath, qmax, sd ? sd->control : 1);
    if (index < 0) {
        fprintf(stderr, "%s: cannot register server %d of group %d (error %d)\n", o.progname.c_str(), o.srvid,
                o.grpid, vnx_tperrno);
        return 1;
    }
    g_sctx.grpid = o.grpid;
    g_sctx.srvid = o.srvid;
    // Group in the upper 16 bits, server in the lower: group 2, server 5 gives 131077.
    g_sctx.identity = (o.grpid << 16) | o.srvid;
    g_sctx.dispatch = args->dispatch;
    g_sctx.may_receive = 1;
    g_sctx.rq_waittime = args->run ? 0 : -1;
    // The join is tried only once the queue is open. Either failure marks the board entry as
    // failed, so it does not stay behind as a starting server.
    if (vnxs::queue_open(qpath, index) < 0 || join_as_server(o.progname.c_str()) < 0) {
        vnxbb::server_retire(index, VNX_SRV_FAILED);
        vnxs::queue_close();
        return 1;
    }
    g_sctx.attached = 1;
    install_signals();
    vnxs::set_done_callback(args->done);
    // The table ends at the first row with neither a function name nor a function. Rows without a
    // service name are skipped, a name already advertised is accepted, and other failures are
    // logged without stopping the start.
    for (const vnx_service_row *r = args->dispatch; r && (r->funcname || r->func); r++)
        if (r->svcname && *r->svcname && vnx_advertise(r->svcname, r->funcname) < 0 && vnx_tperrno != VNX_TPEADVERTISED)
            vnx_userlog("Cannot advertise %s (error %d)", r->svcname, vnx_tperrno);

    int argc2 = (int)o.app.size() - 1;
    int rc = args->init ? args->init(argc2, o.app.data()) : 0;
    // Only a negative result counts as failure. Everything set up so far is undone here, because
    // the normal clean-up at the end is not reached.
    if (rc < 0) {
        vnx_userlog("The init routine of %s failed; the server stops", o.progname.c_str());
        vnxbb::server_retire(index, VNX_SRV_FAILED);
        vnxs::queue_close();
        leave_as_server();
        vnxc::close_all();
        g_sctx.attached = 0;
        return 1;
    }
    // Announced only after init has succeeded, so the board does not show a server as ready before
    // its own set-up is done.
    vnxbb::set_state(index, VNX_SRV_READY);
    if (args->run) {
        g_sctx.own_loop = 1;
        args->run(o.runflags);
    } else {
        own_loop();
    }
    // Decides the exit code: 0 when a stop was requested, 1 when the loop or run routine ended for
    // another reason, such as repeated queue failures.
    bool clean = vnxs::shutdown_requested();
    vnxbb::set_state(index, VNX_SRV_STOPPING);
    vnxbb::server_retire(index, VNX_SRV_FREE);
    vnxs::queue_close();
    leave_as_server();
    vnxc::close_all();
    g_sctx.attached = 0;
    g_sctx.rqid = g_sctx.detached_qid;
    return clean ? 0 : 1;
}

} // extern "C"
