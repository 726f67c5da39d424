/*
 * net_helpers.h - loopback helpers of the transport tests: free ports,
 * plain blocking client sockets, and a transport set up as start-up leaves
 * it (and taken down again).
 */
#ifndef VESK_TEST_NET_HELPERS_H
#define VESK_TEST_NET_HELPERS_H

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "eventually.h"
#include "loopback.h"
#include "tembra.h"
#include "transport/webserver.h"
#include "vnxserver.h"

namespace vesk::test {

// Everything a client reads until the peer closes (or 10 s pass).
inline std::string read_all(int s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// The transports as start-up makes them, from a minimal instance record.
class TransportSetup {
public:
    TransportSetup()
    {
        instance_.transport_mode = 1;
        instance_.workers = 4;
        saved_ = srv_instance;
        srv_instance = &instance_;
        ok_ = transport_init(-1) == 0;
    }
    ~TransportSetup()
    {
        transport_cleanup();
        srv_instance = saved_;
        srv_use_ipv6 = 0;
    }
    TransportSetup(const TransportSetup &) = delete;
    TransportSetup &operator=(const TransportSetup &) = delete;
    bool ok() const { return ok_; }
    cfg_instance &instance() { return instance_; }

private:
    cfg_instance instance_{};
    const instance_config *saved_ = nullptr;
    bool ok_ = false;
};

} // namespace vesk::test

#endif
