/*
 * bench_floor - the least work that the gateway's request path must do,
 * as one program: what no implementation of that path can beat on the
 * machine it runs on.
 *
 *   bench_floor [-p PORT] [-w WORKERS] [-m lean|spin|shared] [-e] [-s SVC]
 *
 * Joins the application of VNXCONFIG as a client and serves HTTP on
 * 127.0.0.1:PORT (0: a free port; "port N" is printed once it listens).
 * Every request crosses the same hand-offs as one of the gateway's:
 *   - a network thread waits on every connection with epoll and reads the
 *     request off its kept-alive connection;
 *   - a queue hands the request to a pool of WORKERS workers;
 *   - a worker takes the text between the "inbuf>" tags, puts it into a
 *     STRING typed buffer and hands it to the ONE platform thread through
 *     a list and a wake-up;
 *   - the platform thread sends it over the service bus to SVC (TOUPPER:
 *     another process upper-cases it) and takes the reply;
 *   - the reply goes back through the workers' queue to a worker, which
 *     writes a fixed SOAP reply around the text in one write and gives the
 *     connection back to the network thread.
 * Nothing else: no engine context, no parsing beyond the two tags, no
 * configuration, no client contexts of the callers.
 *
 * -e adds the SOAP work that any server of the operation does, with the
 * cheapest engine there is: every connection keeps a gSOAP context, which
 * reads the request (HTTP head, envelope and TOUPPER) with the reference
 * server's generated deserializer and writes the reply with its
 * serializer, as the reference server does between its own reads and
 * writes (one reset of the context per request).
 *
 * -m chooses the primitives of the hand-offs:
 *   lean     the cheapest found: a worker is woken only when one is idle
 *            (its own condition, the most recently parked first); the
 *            platform thread's eventfd is written only while it is parked
 *            and it waits with epoll; no spinning.
 *   spin     as lean, but the platform thread waits with poll on the
 *            eventfd and the bus's descriptor and after work looks again
 *            (poll without waiting, then a yield) for 50 us before it
 *            parks.
 *   shared   as spin, but the workers wait on one condition, signalled
 *            once for each entry while a worker waits that was not woken
 *            yet (the longest waiting first).
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "vnx_bus.h"

#include "refH.h"
#include "Ref.nsmap"

namespace {

bool lean = true;
bool shared_wait = false; // -m shared
bool engine = false;
const char *service = "TOUPPER";

// The engine's input is the request in a connection's buffer, its output
// a string: the worker reads and writes the socket itself.
struct EngineIo {
    const std::string *in = nullptr;
    size_t at = 0, end = 0;
    std::string *out = nullptr;
};

struct Conn {
    int fd = -1;
    struct soap *soap = nullptr; // with -e, made at the first request
    EngineIo io;
    std::string in;
    size_t body_at = 0;   // offset of the body of the request in `in`
    size_t req_end = 0;   // end of the request in `in`
    std::string text;     // the text to upper-case, then its reply
    int error = 0;        // the platform error of the call
    bool replied = false; // the platform thread is done with it
};

int epfd = -1;

void watch(Conn *c, int op)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
    ev.data.ptr = c;
    epoll_ctl(epfd, op, c->fd, &ev);
}

void drop(Conn *c)
{
    if (c->soap) {
        soap_destroy(c->soap);
        soap_end(c->soap);
        c->soap->master = SOAP_INVALID_SOCKET; // the listener is not the context's to close
        soap_free(c->soap);
    }
    close(c->fd);
    delete c;
}

// Whether `in` holds a whole request; sets body_at and req_end.
bool whole_request(Conn *c)
{
    size_t h = c->in.find("\r\n\r\n");
    if (h == std::string::npos)
        return false;
    size_t len = 0;
    const char *cl = static_cast<const char *>(memmem(c->in.data(), h, "\r\nContent-Length:", 17));
    if (cl)
        len = strtoul(cl + 17, nullptr, 10);
    c->body_at = h + 4;
    c->req_end = c->body_at + len;
    return c->in.size() >= c->req_end;
}

/* ---------------------------------------------------------------------
 * The workers' queue
 * ------------------------------------------------------------------- */

struct Idle {
    std::condition_variable cv;
    Conn *job = nullptr;
};

struct WorkQueue {
    std::mutex mu;
    std::condition_variable cv;     // shared mode
    int waiting = 0, woken = 0;     // shared mode: takers in the wait, and woken of them
    std::deque<Conn *> q;
    std::vector<Idle *> idle;       // parked workers, last parked last

    void put(Conn *c)
    {
        std::unique_lock<std::mutex> lk(mu);
        if (!shared_wait && !idle.empty()) {
            Idle *w = idle.back();
            idle.pop_back();
            w->job = c;
            lk.unlock();
            w->cv.notify_one();
            return;
        }
        q.push_back(c);
        bool wake = shared_wait && waiting > woken;
        woken += wake;
        lk.unlock();
        if (wake)
            cv.notify_one();
    }

    Conn *take(Idle &me)
    {
        std::unique_lock<std::mutex> lk(mu);
        if (shared_wait) {
            while (q.empty()) {
                waiting++;
                cv.wait(lk);
                waiting--;
                if (woken > 0)
                    woken--;
            }
        } else if (q.empty()) {
            me.job = nullptr;
            idle.push_back(&me);
            me.cv.wait(lk, [&] { return me.job != nullptr; });
            return me.job;
        }
        Conn *c = q.front();
        q.pop_front();
        return c;
    }
} work;

/* ---------------------------------------------------------------------
 * The platform thread
 * ------------------------------------------------------------------- */

struct Platform {
    std::mutex mu;
    std::vector<Conn *> fresh;
    bool parked = false;
    int wake_fd = -1;

    void submit(Conn *c)
    {
        std::unique_lock<std::mutex> lk(mu);
        fresh.push_back(c);
        bool wake = parked;
        parked = false;
        lk.unlock();
        if (wake) {
            uint64_t one = 1;
            (void)!write(wake_fd, &one, sizeof one);
        }
    }
} platform;

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void platform_thread()
{
    if (vnx_join(VNX_JOIN_OTHER, 0, nullptr) < 0) {
        fprintf(stderr, "bench_floor: cannot join the application: %s\n", vnx_tperror_text(vnx_tperrno));
        exit(1);
    }
    int bus_fd = vnx_bus_fd();
    if (bus_fd < 0) {
        fprintf(stderr, "bench_floor: the bus has no descriptor\n");
        exit(1);
    }
    int pep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = platform.wake_fd;
    epoll_ctl(pep, EPOLL_CTL_ADD, platform.wake_fd, &ev);
    ev.data.fd = bus_fd;
    epoll_ctl(pep, EPOLL_CTL_ADD, bus_fd, &ev);
    std::unordered_map<int, Conn *> calls;
    std::vector<Conn *> batch, done;
    vnx_msg *rm = vnx_msg_alloc(nullptr, "rpcrqst", 100);
    int64_t last_work = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(platform.mu);
            batch.swap(platform.fresh);
        }
        for (Conn *c : batch) {
            vnx_msg *m = vnx_msg_alloc(nullptr, "STRING", (long)c->text.size() + 1);
            memcpy(m->buf, c->text.c_str(), c->text.size() + 1);
            if (vnx_msg_send_request(nullptr, service, m, 3) == 0) {
                calls[m->hdr.ci.cd] = c;
            } else {
                c->error = vnx_tperrno;
                done.push_back(c);
            }
            vnx_msg_free(m);
        }
        bool busy = !batch.empty();
        batch.clear();
        while (vnx_msg_recv_reply(nullptr, rm, 0x80) == 0) {
            auto it = calls.find(rm->hdr.ci.cd);
            if (it == calls.end())
                continue;
            Conn *c = it->second;
            calls.erase(it);
            c->error = rm->hdr.error;
            if (c->error == 0 && rm->buf && !rm->nodata)
                c->text.assign(rm->buf);
            done.push_back(c);
        }
        busy = busy || !done.empty();
        for (Conn *c : done) {
            c->replied = true;
            work.put(c);
        }
        done.clear();
        if (busy)
            last_work = now_us();
        bool look_again = !lean && now_us() - last_work < 50;
        {
            std::lock_guard<std::mutex> lk(platform.mu);
            if (!platform.fresh.empty())
                continue;
            platform.parked = !look_again;
        }
        int wait_ms = look_again ? 0 : 20;
        bool woken = false;
        if (lean) {
            epoll_event evs[2];
            int n = epoll_wait(pep, evs, 2, wait_ms);
            for (int i = 0; i < n; i++)
                woken = woken || evs[i].data.fd == platform.wake_fd;
        } else {
            pollfd fds[2] = {{platform.wake_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}};
            int n = poll(fds, 2, wait_ms);
            woken = n > 0 && (fds[0].revents & POLLIN);
            if (look_again && n == 0)
                sched_yield();
        }
        {
            std::lock_guard<std::mutex> lk(platform.mu);
            platform.parked = false;
        }
        if (woken) {
            uint64_t v;
            (void)!read(platform.wake_fd, &v, sizeof v);
        }
    }
}

/* ---------------------------------------------------------------------
 * The workers
 * ------------------------------------------------------------------- */

size_t engine_recv(struct soap *soap, char *buf, size_t len)
{
    auto *io = static_cast<EngineIo *>(soap->user);
    size_t n = io->end - io->at < len ? io->end - io->at : len;
    memcpy(buf, io->in->data() + io->at, n);
    io->at += n;
    return n;
}

int engine_send(struct soap *soap, const char *buf, size_t len)
{
    static_cast<EngineIo *>(soap->user)->out->append(buf, len);
    return SOAP_OK;
}

int listen_fd = -1;

struct soap *engine_new(EngineIo *io)
{
    struct soap *soap = soap_new1(SOAP_IO_KEEPALIVE);
    soap_set_namespaces(soap, namespaces);
    // A server's context (not a CGI program's): replies start with the
    // HTTP status line.  The engine never touches the socket itself.
    soap->master = listen_fd;
    soap->user = io;
    soap->frecv = engine_recv;
    soap->fsend = engine_send;
    return soap;
}

// The text of the TOUPPER request in C->in, read as the reference server
// reads it.  0 or -1.
int engine_read(Conn *c)
{
    if (!c->soap)
        c->soap = engine_new(&c->io);
    struct soap *soap = c->soap;
    EngineIo *io = &c->io;
    io->in = &c->in;
    io->at = 0;
    io->end = c->req_end;
    struct m__TOUPPER req;
    soap_default_m__TOUPPER(soap, &req);
    int rc = soap_begin_serve(soap) || (soap_peek_element(soap), false) ||
                     !soap_get_m__TOUPPER(soap, &req, "m:TOUPPER", nullptr) || soap_body_end_in(soap) ||
                     soap_envelope_end_in(soap) || soap_end_recv(soap)
                 ? -1
                 : 0;
    if (rc == 0) {
        c->text = std::move(req.inbuf);
    } else {
        soap_destroy(soap);
        soap_end(soap);
    }
    return rc;
}

// The HTTP reply to C, written into OUT as the reference server writes it.
// Ends the request's use of the context.
void engine_write(Conn *c, std::string &out)
{
    struct soap *soap = c->soap;
    c->io.out = &out;
    out.clear();
    soap->keep_alive = 1; // the connection stays open, whatever the engine counted
    struct m__TOUPPERResponse result;
    soap_default_m__TOUPPERResponse(soap, &result);
    result.outbuf = c->text;
    soap->encodingStyle = nullptr;
    soap_serializeheader(soap);
    soap_serialize_m__TOUPPERResponse(soap, &result);
    bool failed = soap_begin_count(soap) != 0;
    if (!failed && (soap->mode & SOAP_IO_LENGTH))
        failed = soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
                 soap_put_m__TOUPPERResponse(soap, &result, "m:TOUPPERResponse", "") || soap_body_end_out(soap) ||
                 soap_envelope_end_out(soap);
    failed = failed || soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
             soap_putheader(soap) || soap_body_begin_out(soap) ||
             soap_put_m__TOUPPERResponse(soap, &result, "m:TOUPPERResponse", "") || soap_body_end_out(soap) ||
             soap_envelope_end_out(soap) || soap_end_send(soap);
    if (failed)
        c->error = -1;
    soap_destroy(soap);
    soap_end(soap);
}

const char REPLY_HEAD[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: ";
const char BODY_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                         "<SOAP-ENV:Body><m:TOUPPERResponse xmlns:m=\"urn:vesk:demo\"><m:outbuf>";
const char BODY_TAIL[] = "</m:outbuf></m:TOUPPERResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
const char FAILED[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

void reply(Conn *c, std::string &out)
{
    out.clear();
    if (c->error == 0 && engine) {
        engine_write(c, out);
    } else if (c->soap) {
        soap_destroy(c->soap);
        soap_end(c->soap);
    }
    if (c->error != 0) {
        out.clear();
        out.append(FAILED, sizeof FAILED - 1);
    } else if (!engine) {
        out.append(REPLY_HEAD, sizeof REPLY_HEAD - 1);
        out += std::to_string(sizeof BODY_HEAD - 1 + c->text.size() + sizeof BODY_TAIL - 1);
        out += "\r\n\r\n";
        out.append(BODY_HEAD, sizeof BODY_HEAD - 1);
        out += c->text;
        out.append(BODY_TAIL, sizeof BODY_TAIL - 1);
    }
    size_t off = 0;
    while (off < out.size()) {
        ssize_t w = write(c->fd, out.data() + off, out.size() - off);
        if (w < 0 && errno == EAGAIN) {
            pollfd p{c->fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (w <= 0) {
            drop(c);
            return;
        }
        off += (size_t)w;
    }
    c->in.erase(0, c->req_end);
    c->replied = false;
    watch(c, EPOLL_CTL_MOD);
}

// The request of C goes to the platform thread: its text in a STRING.
void request(Conn *c)
{
    if (engine) {
        if (engine_read(c) == 0) {
            c->error = 0;
            platform.submit(c);
        } else {
            std::string out;
            c->error = -1;
            reply(c, out);
        }
        return;
    }
    size_t a = c->in.find("inbuf>", c->body_at);
    size_t b = a == std::string::npos ? a : c->in.find("</", a + 6);
    if (b == std::string::npos || b > c->req_end) {
        std::string out;
        c->error = -1;
        reply(c, out);
        return;
    }
    c->text.assign(c->in, a + 6, b - a - 6);
    c->error = 0;
    platform.submit(c);
}

void worker()
{
    Idle me;
    std::string out;
    for (;;) {
        Conn *c = work.take(me);
        if (c->replied)
            reply(c, out);
        else
            request(c);
    }
}

/* ---------------------------------------------------------------------
 * The network thread
 * ------------------------------------------------------------------- */

void network(int lfd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event evs[256];
    char buf[16384];
    for (;;) {
        int n = epoll_wait(epfd, evs, 256, -1);
        for (int i = 0; i < n; i++) {
            Conn *c = static_cast<Conn *>(evs[i].data.ptr);
            if (!c) {
                int fd;
                while ((fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Conn *nc = new Conn;
                    nc->fd = fd;
                    watch(nc, EPOLL_CTL_ADD);
                }
                continue;
            }
            ssize_t r;
            bool gone = false;
            while ((r = read(c->fd, buf, sizeof buf)) > 0) {
                c->in.append(buf, (size_t)r);
                if ((size_t)r < sizeof buf)
                    break;
            }
            if (r == 0 || (r < 0 && errno != EAGAIN))
                gone = true;
            if (whole_request(c))
                work.put(c);
            else if (gone)
                drop(c);
            else
                watch(c, EPOLL_CTL_MOD);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, workers = 8, c;
    while ((c = vnx_getopt(argc, argv, "p:w:m:es:")) != -1) {
        if (c == 'p') {
            port = atoi(vnx_optarg);
        } else if (c == 'w') {
            workers = atoi(vnx_optarg);
        } else if (c == 'm' && (!strcmp(vnx_optarg, "lean") || !strcmp(vnx_optarg, "spin") || !strcmp(vnx_optarg, "shared"))) {
            lean = strcmp(vnx_optarg, "lean") == 0;
            shared_wait = strcmp(vnx_optarg, "shared") == 0;
        } else if (c == 'e') {
            engine = true;
        } else if (c == 's') {
            service = vnx_optarg;
        } else {
            fprintf(stderr, "usage: bench_floor [-p PORT] [-w WORKERS] [-m lean|spin|shared] [-e] [-s SVC]\n");
            return 2;
        }
    }
    if (workers < 1) {
        fprintf(stderr, "bench_floor: at least one worker\n");
        return 2;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    socklen_t sl = sizeof sa;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(lfd, 511) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl) < 0) {
        perror("bench_floor: listen");
        return 1;
    }
    listen_fd = lfd;
    epfd = epoll_create1(EPOLL_CLOEXEC);
    platform.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread(platform_thread).detach();
    for (int i = 0; i < workers; i++)
        std::thread(worker).detach();
    printf("port %d\n", ntohs(sa.sin_port));
    fflush(stdout);
    network(lfd);
    return 0;
}
