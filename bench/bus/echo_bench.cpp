/*
 * bench_bus_echo - calls per second and latency of ECHO through the
 * service bus of a running application (VNXCONFIG).
 *
 *   bench_bus_echo [-c CLIENTS] [-n CALLS] [-s BYTES]
 *
 * Starts CLIENTS client processes that each make CALLS synchronous calls of
 * ECHO with a STRING of BYTES bytes, then prints the calls per second of
 * all clients together and the median and 99th-percentile latency.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vnx_bus.h"

namespace {

// One client: writes its latencies (microseconds) to FD.
int client(int fd, long calls, long bytes)
{
    if (vnx_join(VNX_JOIN_OTHER, 0, nullptr) < 0)
        return 1;
    std::string text((size_t)bytes, 'e');
    std::vector<int64_t> lat;
    lat.reserve((size_t)calls);
    char *buf = tpalloc("STRING", nullptr, bytes + 1);
    memcpy(buf, text.c_str(), (size_t)bytes + 1);
    for (long i = 0; i < calls; i++) {
        long s0, u0, s1, u1, len;
        vnx_gettimeofday(&s0, &u0);
        if (tpcall("ECHO", buf, 0, &buf, &len, 0) < 0) {
            fprintf(stderr, "call %ld failed: %s\n", i, vnx_tperror_text(vnx_tperrno));
            return 1;
        }
        vnx_gettimeofday(&s1, &u1);
        lat.push_back((s1 - s0) * 1000000 + (u1 - u0));
    }
    tpfree(buf);
    vnx_client_leave();
    size_t n = lat.size() * sizeof(int64_t);
    const char *p = reinterpret_cast<const char *>(lat.data());
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return 1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long clients = 1, calls = 20000, bytes = 64;
    int c;
    while ((c = vnx_getopt(argc, argv, "c:n:s:")) != -1) {
        if (c == 'c')
            clients = strtol(vnx_optarg, nullptr, 10);
        else if (c == 'n')
            calls = strtol(vnx_optarg, nullptr, 10);
        else if (c == 's')
            bytes = strtol(vnx_optarg, nullptr, 10);
        else {
            fprintf(stderr, "usage: bench_bus_echo [-c CLIENTS] [-n CALLS] [-s BYTES]\n");
            return 2;
        }
    }
    std::vector<int> fds;
    std::vector<pid_t> pids;
    long s0, u0, s1, u1;
    vnx_gettimeofday(&s0, &u0);
    for (long i = 0; i < clients; i++) {
        int p[2];
        if (pipe(p) < 0)
            return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            _exit(client(p[1], calls, bytes));
        }
        close(p[1]);
        fds.push_back(p[0]);
        pids.push_back(pid);
    }
    std::vector<int64_t> all;
    for (int fd : fds) {
        int64_t v;
        std::vector<char> chunk(65536);
        std::string data;
        ssize_t n;
        while ((n = read(fd, chunk.data(), chunk.size())) > 0)
            data.append(chunk.data(), (size_t)n);
        close(fd);
        for (size_t o = 0; o + sizeof v <= data.size(); o += sizeof v) {
            memcpy(&v, data.data() + o, sizeof v);
            all.push_back(v);
        }
    }
    int failed = 0;
    for (pid_t pid : pids) {
        int st;
        waitpid(pid, &st, 0);
        failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    vnx_gettimeofday(&s1, &u1);
    double secs = (double)(s1 - s0) + (double)(u1 - u0) / 1e6;
    if (failed || all.empty()) {
        fprintf(stderr, "%d clients failed\n", failed);
        return 1;
    }
    std::sort(all.begin(), all.end());
    printf("ECHO %ld bytes, %ld client(s) x %ld calls: %.0f calls/s, median %ld us, p99 %ld us\n", bytes, clients, calls,
           (double)all.size() / secs, (long)all[all.size() / 2], (long)all[all.size() * 99 / 100]);
    return 0;
}
