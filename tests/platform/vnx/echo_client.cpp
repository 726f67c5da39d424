/*
 * echo_client - a client process for the load tests: makes COUNT calls of
 * SERVICE (default ECHO), each with content of its own (STRING, CARRAY and
 * QBL32 in turn, of varying length), and checks every reply byte for byte.
 * Prints "ok COUNT" and exits 0, or prints the first failure and exits 1.
 *
 *   echo_client COUNT [SERVICE]
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "vnx_bus.h"
#include "vnx_qbl.h"

int main(int argc, char **argv)
{
    long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 100;
    const char *svc = argc > 2 ? argv[2] : "ECHO";
    if (vnx_join(VNX_JOIN_OTHER, 0, nullptr) < 0) {
        printf("fail join %d\n", vnx_tperrno);
        return 1;
    }
    const qbl32_fid fid = QBL32_MKID(FLD_STRING, 4242);
    for (long i = 0; i < count; i++) {
        std::string content = "p" + std::to_string(getpid()) + "-c" + std::to_string(i) + "-" +
                              std::string((size_t)(i * 7919 % 700), (char)('a' + i % 26));
        int kind = (int)(i % 3);
        char *buf;
        long len = 0;
        if (kind == 0) {
            buf = tpalloc("STRING", nullptr, (long)content.size() + 1);
            memcpy(buf, content.c_str(), content.size() + 1);
        } else if (kind == 1) {
            buf = tpalloc("CARRAY", nullptr, (long)content.size());
            memcpy(buf, content.data(), content.size());
            len = (long)content.size();
        } else {
            buf = tpalloc("QBL32", nullptr, qbl32_needed(1, (uint32_t)content.size() + 1));
            qbl32_add(buf, fid, content.c_str(), 0);
        }
        char *rep = nullptr;
        long rlen = 0;
        if (tpcall(svc, buf, len, &rep, &rlen, 0) < 0) {
            printf("fail call %ld: error %d\n", i, vnx_tperrno);
            return 1;
        }
        bool ok = rep != nullptr;
        if (ok && kind == 0)
            ok = vnx_buf_type(rep) == VNX_BT_STRING && content == rep;
        else if (ok && kind == 1)
            ok = vnx_buf_type(rep) == VNX_BT_CARRAY && rlen == (long)content.size() && memcmp(rep, content.data(), content.size()) == 0;
        else if (ok)
            ok = vnx_buf_type(rep) == VNX_BT_QBL32 && qbl32_value_string(rep, fid, 0) &&
                 content == qbl32_value_string(rep, fid, 0);
        tpfree(rep);
        tpfree(buf);
        if (!ok) {
            printf("fail reply %ld has the wrong content\n", i);
            return 1;
        }
    }
    vnx_client_leave();
    printf("ok %ld\n", count);
    return 0;
}
