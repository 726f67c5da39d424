/*
 * soap_feed.h - the inbound SOAP road run in this process without a
 * platform, for the SOAP fuzz target and its regression test: the demo
 * configuration loaded with the real loader and attached as the gateway
 * attaches it, the modules and transports registered as start-up does, and
 * feed(), which writes one HTTP request into a socket pair, gives the other
 * end to a fresh SCO and runs the Main State Chart on it as a worker runs
 * it, from Created to its end.  CallVnxService is replaced by a stand-in
 * that answers as a platform call that failed, so every state up to the
 * platform call runs on the request, then the fault reply is built and
 * sent, and nothing leaves the process.
 *
 * Single-threaded: one feed at a time, on the thread that made the feeder.
 */
#ifndef VESK_TEST_SOAP_FEED_H
#define VESK_TEST_SOAP_FEED_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "FSM.h"
#include "demo_gateway.h"
#include "handler.h"
#include "sco.h"
#include "scostore.h"
#include "tembra.h"
#include "transport/webserver.h"
#include "vnx_rt.h"
#include "vnxmisc.h"
#include "vnxserver.h"
#include "drosk_modules.h"
#include "wspi.h"

namespace vesk::test {

// What one request did.
struct SoapFeedResult {
    bool ended = false;        // the chart ran to its end
    bool hung = false;         // still waiting for bytes after the peer had closed
    bool reached_call = false; // the request got as far as the platform call
    std::string reply;         // what the client received before the close
    uint64_t visited[2] = {0, 0};
    bool ran(int state) const { return (visited[state / 64] >> (state % 64)) & 1; }
};

// The request line and headers of a POST carrying BODY; OPTIONS picks the
// endpoint (bit 0: the rpc one), the SOAP 1.2 media type (bit 1), an HTTP
// Basic credential (bit 2) and a kept-alive connection (bit 3).
inline std::string soap_feed_post(const std::string &body, unsigned options)
{
    std::string r = std::string("POST ") + (options & 1 ? "/demo-rpc" : "/demo") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    r += options & 2 ? "Content-Type: application/soap+xml; charset=utf-8\r\n"
                     : "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n";
    if (options & 4)
        r += "Authorization: Basic dXNlcjpwYXNz\r\n";
    if (options & 8)
        r += "Connection: keep-alive\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SoapFeeder {
public:
    SoapFeeder()
    {
        if (!config_.loaded())
            return;
        setenv("VNX_ULOG_DIR", config_.dir().c_str(), 1);
        if (cfg_attach("demo", CFG_CALLER_GATEWAY, 16) != 0)
            return;
        attached_ = true;
        cfg_ = cfg_acquire();
        if (!cfg_ || !(srv_instance = cfg_get_instance(cfg_)))
            return;
        server_use_modules(drosk_modules, drosk_module_count);
        if (module_registry_init() != 0 || server_modules_start() != 0 || transport_init(-1) != 0 ||
            SCO_storage_init() != 0)
            return;
        if (handler_register("soap_feed_no_platform", no_platform, {ST_CallVnxService, HANDLER_DO, 0}) != 0)
            return;
        paths_ = hash_create(10, 0);
        for (const cfg_endpoint *e = cfg_first_inbound_endpoint(cfg_); paths_ && e; e = e->next)
            hash_insert(paths_, e->path ? e->path : "", const_cast<cfg_endpoint *>(e));
        ok_ = paths_ != nullptr;
    }
    ~SoapFeeder()
    {
        if (paths_)
            hash_destroy(paths_, nullptr);
        handler_unregister_all();
        SCO_storage_destroy();
        server_modules_stop();
        transport_cleanup();
        module_registry_destroy();
        srv_instance = nullptr;
        if (cfg_)
            cfg_release(cfg_);
        if (attached_)
            cfg_detach();
    }
    SoapFeeder(const SoapFeeder &) = delete;
    SoapFeeder &operator=(const SoapFeeder &) = delete;

    bool ok() const { return ok_; }

    // Runs REQUEST (complete HTTP bytes; the client stops sending after
    // them) through a fresh SCO.
    SoapFeedResult feed(const std::string &request)
    {
        SoapFeedResult r;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return r;
        // Room for the whole request before the chart reads any of it.
        int size = (int)request.size() + 65536;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        SCO_Holder *h = SCO_holder_alloc();
        SCO *sco = h ? holder_get_sco(h) : nullptr;
        Connection *c = tcp_transport->conn_new();
        if (!sco || !c || SCO_init(sco) != 0) {
            if (c)
                conn_close_delete(&c);
            if (h)
                SCO_holder_release(h);
            close(sv[0]);
            close(sv[1]);
            return r;
        }
        c->socket = sv[0];
        c->status = CONN_OK;
        sco->direction = SCO_DIR_INBOUND;
        sco->listener = paths_;
        sco->conn = c;
        size_t off = 0;
        while (off < request.size()) {
            ssize_t n = send(sv[1], request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        shutdown(sv[1], SHUT_WR);
        called_ = false;
        run(h, sco, sv[1], &r);
        r.reached_call = called_;
        drain(sv[1], &r.reply);
        close(sv[1]);
        if (!r.ended) {
            // What a worker would release when the connection times out.
            conn_close_delete(&sco->conn);
            tpfree(sco->request_buf);
            sco->request_buf = nullptr;
            cfg_release(static_cast<cfg_handle *>(sco->cfg_handle));
            sco->cfg_handle = nullptr;
        }
        SCO_cleanup(sco);
        SCO_holder_release(h);
        return r;
    }

private:
    DemoConfig config_;
    cfg_handle *cfg_ = nullptr;
    hash_table *paths_ = nullptr;
    bool attached_ = false;
    bool ok_ = false;
    static inline bool called_ = false;

    // The platform call failed before it was made; the reply road builds
    // the fault from that.
    static int no_platform(SCO_Holder *h)
    {
        SCO *s = holder_get_sco(h);
        called_ = true;
        tpfree(s->request_buf);
        s->request_buf = nullptr;
        s->request_len = 0;
        SCO_set_error(s, VarnexError, VNX_TPENOENT, "Varnex error:no such entry", nullptr);
        s->event = EV_Fail;
        return 0;
    }

    // The chart as a worker runs it: steps until it ends; a sleep is a
    // re-queue, after which the SCO resumes where it slept.  The peer has
    // stopped sending, so a reception that still sleeps after a generous
    // number of rounds waits for bytes that will never come.
    static void run(SCO_Holder *h, SCO *sco, int peer, SoapFeedResult *r)
    {
        for (int round = 0; round < 2000; round++) {
            sco->event = EV_WAKEUP;
            int rc;
            while ((rc = FSM(h)) == FSM_STEP)
                mark(sco->state, r);
            mark(sco->state, r);
            if (rc == FSM_ENDED) {
                r->ended = true;
                return;
            }
            if (rc != FSM_SLEEP)
                return;
            // A reply too large for the socket's buffer needs a reader.
            drain(peer, &r->reply, 1);
        }
        r->hung = true;
    }

    static void mark(int state, SoapFeedResult *r)
    {
        if (state >= 0 && state < FSM_STATES)
            r->visited[state / 64] |= uint64_t(1) << (state % 64);
    }

    static void drain(int fd, std::string *out, int wait_ms = 0)
    {
        char buf[16384];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return;
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            out->append(buf, (size_t)n);
        }
    }
};

} // namespace vesk::test

#endif
