// The outbound connection cache: the order of takes, refusals, and the
// reaper, which closes connections older than the network time-out and
// never one that was taken.
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "http_fixture.h"
#include "vnxserver.h"

namespace {

using vesk::test::eventually;
using vesk::test::HttpSco;

// Ownership moves with the calls: a connection is the test's until a put succeeds, the cache's
// while it is kept, and the test's again after a take. The far ends stay with the test, which
// closes them itself.
class Cache : public HttpSco {
protected:
    // A connection on a socket pair; *PEER gets the other end.
    Connection *conn(int *peer_end, int age_seconds = 0)
    {
        int sv[2];
        // The ASSERT macros cannot be used in a function that returns a value, so a failure here
        // is recorded and the helper goes on.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Connection *c = tcp_transport->conn_new();
        c->socket = sv[0];
        c->status = CONN_OK;
        // Backdating saves the wait: under a time-out of 2 seconds, an age of 3 is past it at
        // once.
        c->created.sec -= age_seconds;
        *peer_end = sv[1];
        return c;
    }
    static bool eof(int fd)
    {
        char b;
        // Zero means the other side has closed. An open but silent socket gives -1 at once under
        // MSG_DONTWAIT.
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(Cache, ATakeReturnsTheLastPutFirst)
{
    int pa, pb;
    Connection *a = conn(&pa), *b = conn(&pb);
    ASSERT_EQ(http_conn_cache_put("svc", a), 0);
    ASSERT_EQ(http_conn_cache_put("svc", b), 0);
    EXPECT_EQ(http_conn_cache_count(), 2);
    EXPECT_EQ(http_conn_cache_take("svc"), b);
    EXPECT_EQ(http_conn_cache_take("svc"), a);
    EXPECT_EQ(http_conn_cache_take("svc"), nullptr);
    EXPECT_EQ(http_conn_cache_take("never"), nullptr);
    EXPECT_EQ(http_conn_cache_take(nullptr), nullptr);
    EXPECT_EQ(http_conn_cache_put(nullptr, a), -1);
    EXPECT_EQ(http_conn_cache_put("svc", nullptr), -1);
    // Both were taken, and the refused put left a with its caller, so the test has to close them.
    conn_close_delete(&a);
    conn_close_delete(&b);
    close(pa);
    close(pb);
}

TEST_F(Cache, WithoutACacheNothingIsKept)
{
    http_conn_cache_destroy();
    int p;
    Connection *c = conn(&p);
    EXPECT_EQ(http_conn_cache_put("svc", c), -1) << "the caller keeps it and closes it";
    EXPECT_EQ(http_conn_cache_take("svc"), nullptr);
    conn_close_delete(&c);
    close(p);
    // The fixture's TearDown should find a cache, as it does after the other tests.
    ASSERT_EQ(http_conn_cache_create(), 0);
}

TEST_F(Cache, TheReaperClosesOldConnectionsOnly)
{
    net_timeout_seconds = 2;
    int p_old, p_young, p_taken;
    Connection *old = conn(&p_old, 3);
    Connection *young = conn(&p_young, 0);
    // As old as the first one, so that only the take can be what spares it.
    Connection *taken = conn(&p_taken, 3);
    ASSERT_EQ(http_conn_cache_put("old", old), 0);
    ASSERT_EQ(http_conn_cache_put("young", young), 0);
    ASSERT_EQ(http_conn_cache_put("taken", taken), 0);
    ASSERT_EQ(http_conn_cache_take("taken"), taken);
    EXPECT_TRUE(eventually([&] { return eof(p_old); })) << "closed by the running reaper";
    EXPECT_EQ(http_conn_cache_count(), 1);
    EXPECT_FALSE(eof(p_young));
    EXPECT_FALSE(eof(p_taken)) << "a taken connection belongs to its taker";
    EXPECT_EQ(http_conn_cache_take("young"), young);
    conn_close_delete(&young);
    conn_close_delete(&taken);
    close(p_old);
    close(p_young);
    close(p_taken);
}

TEST_F(Cache, ConnectionsLeftAtTheEndAreClosed)
{
    int p;
    Connection *c = conn(&p);
    ASSERT_EQ(http_conn_cache_put("svc", c), 0);
    http_conn_cache_destroy();
    // Checked once, without eventually(): the socket must be closed by the time the destroy
    // returns.
    EXPECT_TRUE(eof(p));
    close(p);
    ASSERT_EQ(http_conn_cache_create(), 0);
}

} // namespace
