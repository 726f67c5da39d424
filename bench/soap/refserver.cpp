/*
 * bench_soap_refserver - the reference the SOAP benchmark holds drosk
 * against: a stand-alone gSOAP server of the demo's document/literal
 * TOUPPER (the same request and response elements, the same namespace)
 * that upper-cases in-process.
 *
 *   bench_soap_refserver [-p PORT] [-t THREADS]
 *
 * Listens on 127.0.0.1:PORT (0, the default: a free port), writes
 * "port N" to standard output once it accepts connections, and serves until
 * it is killed.  THREADS threads (default 16) share the one listening
 * socket: each owns a copy of the engine context, accepts on it and serves
 * that connection, keeping it alive for as many requests as the engine
 * allows, before it accepts the next.
 *
 * Nothing is shared between the threads but the listening socket: each
 * context copy is touched by its own thread only.
 */
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "refH.h"
#include "Ref.nsmap"

// ASCII letters only, as the demo server's TOUPPER does in the C locale.
int m__TOUPPER(struct soap *, std::string inbuf, struct m__TOUPPERResponse &result)
{
    result.outbuf = std::move(inbuf);
    for (char &c : result.outbuf)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return SOAP_OK;
}

namespace {

void serve(struct soap *soap)
{
    for (;;) {
        if (!soap_valid_socket(soap_accept(soap))) {
            // a failed accept (a connection reset before it was taken, a
            // descriptor limit) ends neither the thread nor the server
            soap_print_fault(soap, stderr);
            continue;
        }
        soap_serve(soap);  // its faults went to the client
        soap_destroy(soap);
        soap_end(soap);
    }
}

int bound_port(SOAP_SOCKET s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, threads = 16;
    int c;
    while ((c = getopt(argc, argv, "p:t:")) != -1) {
        if (c == 'p')
            port = atoi(optarg);
        else if (c == 't')
            threads = atoi(optarg);
        else {
            fprintf(stderr, "usage: bench_soap_refserver [-p PORT] [-t THREADS]\n");
            return 2;
        }
    }
    if (port < 0 || port > 65535 || threads < 1 || threads > 1024) {
        fprintf(stderr, "bench_soap_refserver: port 0..65535, threads 1..1024\n");
        return 2;
    }
    struct soap *master = soap_new1(SOAP_IO_KEEPALIVE);
    master->bind_flags = SO_REUSEADDR;
    // a client that stops talking frees its thread again
    master->recv_timeout = 10;
    master->send_timeout = 10;
    if (!soap_valid_socket(soap_bind(master, "127.0.0.1", port, SOMAXCONN))) {
        soap_print_fault(master, stderr);
        return 1;
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) {
        struct soap *copy = soap_copy(master);
        if (!copy) {
            fprintf(stderr, "bench_soap_refserver: out of memory\n");
            return 1;
        }
        pool.emplace_back(serve, copy);
    }
    printf("port %d\n", bound_port(master->master));
    fflush(stdout);
    for (std::thread &t : pool)
        t.join();
    return 0;
}
