// The bulletin board in one process (standing in for a server) and its
// children: service entries and their bits, the registry, the transaction
// table, and the crashes of processes that hold the lock or own entries.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board.h"
#include "tranint.h"
#include "ulog_reader.h"
#include "vnx_board.h"
#include "vnx_bus.h"
#include "vnx_tran.h"

namespace {

// One board for the whole program (the process attaches once).
class Board : public ::testing::Test {
protected:
    // The environment must be set before the attach, which reads the configuration through it, and
    // the server can register only on an attached board. The tests then share this one server
    // through its slot number in index.
    static void SetUpTestSuite()
    {
        dir = new vesk::test::TempDir;
        // The limits are small so that tests can reach them: 8 services fill the board and 4
        // clients use up the ordinary registry entries.
        std::string cfg = dir->write("app.cfg", "APPDIR " + dir->path() +
                                                    "\nMAXSERVICES 8\nMAXCLIENTS 4\nGROUP APP 1\nGROUP OTHER 2\n");
        setenv("VNXCONFIG", cfg.c_str(), 1);
        setenv("VNX_ULOG_DIR", dir->path().c_str(), 1);
        ASSERT_EQ(vnx_bb_attach(1), 0);
        index = vnxbb::server_register(1, 1, "TESTSRV", "", 10, 1);
        ASSERT_GE(index, 0);
        vnx_server_context()->grpid = 1;
        vnx_server_context()->srvid = 1;
    }
    // The board stays attached until the process ends; its folder goes with
    // the suite so that no run leaves one behind.
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // Each round starts again from null, because the entry just removed can no longer serve as the
    // place to continue from. Every test thus begins without services of this server, which the
    // test of the full board depends on.
    void TearDown() override
    {
        for (vnx_svc_entry *e = vnx_bb_own_next(nullptr); e; e = vnx_bb_own_next(nullptr))
            vnx_bb_svc_remove(e->entry_id);
    }
    // Returns the new entry's id, or 0 when any step fails, with the reason of a refused insert in
    // vnx_tperrno. The function name is built from the index, so another index also means another
    // routine.
    static int32_t insert(const char *name, int funcindex)
    {
        vnx_svc_entry e{};
        snprintf(e.name, sizeof e.name, "%s", name);
        snprintf(e.funcname, sizeof e.funcname, "F%d", funcindex);
        e.funcindex = funcindex;
        if (vnx_svc_entry_defaults(&e) < 0 || vnx_svc_entry_complete(&e) < 0)
            return 0;
        return vnx_bb_svc_insert(&e);
    }
    static vesk::test::TempDir *dir;
    static int index;
};
vesk::test::TempDir *Board::dir;
int Board::index;

TEST_F(Board, InsertRulesForTheSameName)
{
    int32_t id = insert("SVC", 1);
    ASSERT_NE(id, 0);
    // A name already advertised is refused either way, but the error tells a harmless repeat
    // (index 1 again) from a clash with a different routine (index 2).
    struct {
        const char *what;
        int funcindex;
        int err;
    } cases[] = {
        {"the same routine again", 1, VNX_TPEADVERTISED},
        {"another routine", 2, VNX_TPEMATCH},
    };
    for (auto &c : cases) {
        EXPECT_EQ(insert("SVC", c.funcindex), 0) << c.what;
        EXPECT_EQ(vnx_tperrno, c.err) << c.what;
    }
    ASSERT_EQ(vnx_bb_svc_suspend(id), 0);
    EXPECT_EQ(insert("SVC", 1), id) << "a suspended entry is re-activated, not duplicated";
    EXPECT_EQ(vnx_bb_services("SVC", nullptr, 0), 1);
}

TEST_F(Board, BoardFullIsALimit)
{
    int made = 0;
    // The comparison binds tighter than the addition, so each insert that succeeds adds 1 and not
    // its id.
    for (int i = 0; i < 8; i++)
        made += insert(("FILL" + std::to_string(i)).c_str(), 1) != 0;
    EXPECT_EQ(made, 8);
    EXPECT_EQ(insert("ONEMORE", 1), 0);
    EXPECT_EQ(vnx_tperrno, VNX_TPELIMIT);
}

TEST_F(Board, OnlyStartedUnsuspendedEntriesOfReadyServersAreCallable)
{
    int32_t id = insert("PICK", 1);
    ASSERT_NE(id, 0);
    vnxbb::Target t;
    // The last two fields differ for a booting server: callers must not choose it yet, but a
    // request that already reached it is served.
    struct Case {
        const char *what;
        int state;
        bool suspend, stop;
        bool callable;  // a caller may pick it
        bool here;      // the server itself still serves a request for it
    } cases[] = {
        {"a booting server is not picked, but serves what reaches it", VNX_SRV_BOOTING, false, false, false, true},
        {"ready, started, active", VNX_SRV_READY, false, false, true, true},
        {"suspended by its server", VNX_SRV_READY, true, false, false, false},
        {"stopped by the service-control tool", VNX_SRV_READY, false, true, false, false},
    };
    for (const Case &c : cases) {
        vnxbb::set_state(index, c.state);
        // Every row sets the server state, the suspended flag and the started bit anew, so none
        // depends on what the row before left behind.
        c.suspend ? vnx_bb_svc_suspend(id) : vnx_bb_svc_resume(id);
        vnx_svc_entry e;
        ASSERT_EQ(vnx_bb_service_by_id(id, &e), 0);
        e.status = c.stop ? 0 : VNX_SVC_STARTED;
        ASSERT_EQ(vnx_bb_svc_update(&e, 1, 2), 1);
        int rc = vnxbb::select("PICK", 0, -1, &t);
        EXPECT_EQ(rc == 0, c.callable) << c.what;
        if (!c.callable) {
            EXPECT_EQ(vnx_tperrno, VNX_TPENOENT) << c.what;
        }
        // This check goes by the entry's slot (svcindex), whereas suspend, resume and the lookup
        // above go by its id. The two numbers are not interchangeable.
        EXPECT_EQ(vnxbb::callable_here(index, e.svcindex, "PICK", nullptr), c.here) << c.what;
    }
    // The server is shared by the whole suite and TearDown removes only services, so its state has
    // to be put back here.
    vnxbb::set_state(index, VNX_SRV_BOOTING);
}

TEST_F(Board, ServiceControlUpdateOnlyTouchesTheStartedBit)
{
    int32_t id = insert("CTL", 3);
    vnx_svc_entry e;
    ASSERT_EQ(vnx_bb_service_by_id(id, &e), 0);
    // The copy is changed in several fields at once, but the update may carry over the started bit
    // alone. The entry read back must therefore keep the name CTL and function index 3.
    e.status = 0;
    e.flags = 0;
    e.funcindex = 99;
    strcpy(e.name, "RENAMED");
    ASSERT_EQ(vnx_bb_svc_update(&e, 1, 2), 1);
    vnx_svc_entry back;
    ASSERT_EQ(vnx_bb_service_by_id(id, &back), 0);
    EXPECT_EQ(back.status & VNX_SVC_STARTED, 0u);
    EXPECT_STREQ(back.name, "CTL");
    EXPECT_EQ(back.funcindex, 3);
    // An id that is not on the board is no error: the update returns how many entries it changed,
    // here 0. An unknown mode gives -1 instead.
    vnx_svc_entry unknown = e;
    unknown.entry_id = 0x7ffffff0;
    EXPECT_EQ(vnx_bb_svc_update(&unknown, 1, 2), 0);
    EXPECT_EQ(vnx_bb_svc_update(&e, 1, 3), -1) << "only mode 2 is known";
}

TEST_F(Board, AccountingCountsServedCallsAndTheirLoad)
{
    int32_t id = insert("ACC", 1);
    uint64_t before = vnx_bb_total_load();
    // The server's counter runs on through the suite, so the test compares against this snapshot
    // and not against a fixed number.
    vnx_srv_entry s0;
    ASSERT_EQ(vnx_bb_server(index, &s0), 0);
    // The second argument is the outcome, 0 for served and 1 for failed. After one call of each
    // kind the service shows 2 requests, while the server's count and the total load grow by the
    // served one only.
    ASSERT_EQ(vnx_svc_account(id, 0), 0);
    ASSERT_EQ(vnx_svc_account(id, 1), 0);
    vnx_svc_entry e;
    ASSERT_EQ(vnx_bb_service_by_id(id, &e), 0);
    EXPECT_EQ(e.requests, 2u) << "served and failed calls";
    vnx_srv_entry s1;
    ASSERT_EQ(vnx_bb_server(index, &s1), 0);
    EXPECT_EQ(s1.requests, s0.requests + 1) << "only the served one";
    EXPECT_EQ(vnx_bb_total_load(), before + (uint64_t)e.load);
    EXPECT_EQ(vnx_svc_account(0x7ffffff1, 0), -1);
}

TEST_F(Board, RegistryHandsOutEachEntryOnceAndTakesItBack)
{
    vnx_reg_entry *got[4 + VNX_REG_SPARE];
    int n = 0;
    // The bound is tested first, so no fifth entry is taken and stored here. The separate call
    // after the loop shows that mode 0 refuses one.
    while (n < 4 && (got[n] = vnx_reg_take(0, 1)))
        n++;
    EXPECT_EQ(n, 4) << "mode 0 stops at the maximum";
    EXPECT_EQ(vnx_reg_take(0, 1), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPENOENT);
    vnx_reg_entry *spare = vnx_reg_take(10, 0);
    ASSERT_NE(spare, nullptr) << "mode 10 reaches the spare entries";
    EXPECT_GE(spare->index, 4);
    EXPECT_EQ(vnx_pctx_current()->reg, spare) << "the entry belongs to the current context";
    // The span of the registry divided by its slots, 4 ordinary ones plus the spare ones, has to
    // equal the size of the structure. Code that walks the table by pointer relies on there being
    // no gap between entries.
    size_t size = (size_t)(vnx_bb_registry_end() - vnx_bb_registry_base()) / (size_t)(vnx_bb_max_clients() + VNX_REG_SPARE);
    EXPECT_EQ(size, sizeof(vnx_reg_entry));
    EXPECT_EQ(vnx_reg_return(spare), 0);
    EXPECT_EQ(vnx_pctx_current()->reg, nullptr);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(vnx_reg_return(got[i]), 0);
    EXPECT_EQ(vnx_reg_return(got[0]), -1) << "an entry given back twice";
    // The first argument selects the bits to change and the second gives their new value. All
    // entries are free again by now, so the refusal can only come from this flag, and its error
    // differs from that of a full registry.
    vnx_bb_set_flags(VNX_BB_NEWCLIENTS_OFF, VNX_BB_NEWCLIENTS_OFF);
    EXPECT_EQ(vnx_reg_take(0, 1), nullptr);
    EXPECT_EQ(vnx_tperrno, VNX_TPESYSTEM) << "new clients refused";
    // The flag lies on the board and would make later tests fail to take an entry.
    vnx_bb_set_flags(VNX_BB_NEWCLIENTS_OFF, 0);
}

TEST_F(Board, AFreedOrdinaryEntryIsHandedOutBeforeASpareOne)
{
    vnx_reg_entry *got[4];
    for (auto &g : got)
        ASSERT_NE(g = vnx_reg_take(0, 1), nullptr);
    // With all four ordinary entries taken, one is freed at a time: the first, one in between and
    // the last. Mode 10 could fall back on a spare entry, so an index below 4 shows that the
    // ordinary ones are searched first.
    for (int freed : {0, 2, 3}) {
        ASSERT_EQ(vnx_reg_return(got[freed]), 0);
        vnx_reg_entry *again = vnx_reg_take(10, 0);
        ASSERT_NE(again, nullptr);
        EXPECT_LT(again->index, 4) << "entry " << freed << " was free";
        // Keeps the array complete, so that the next round and the final loop return entries that
        // are really held.
        got[freed] = again;
    }
    for (auto *g : got)
        EXPECT_EQ(vnx_reg_return(g), 0);
}

TEST_F(Board, LockIsRecursivePerThread)
{
    ASSERT_EQ(vnx_bb_lock(), 0);
    ASSERT_EQ(vnx_bb_lock(), 0);
    // Unlock returns the number of holds left. After two locks the first call gives 1 and keeps
    // the board locked, the second gives 0 and frees it, and a third is an error.
    EXPECT_EQ(vnx_bb_unlock(), 1) << "one hold remains";
    EXPECT_EQ(vnx_bb_unlock(), 0);
    EXPECT_EQ(vnx_bb_unlock(), -1) << "nothing held";
}

// Runs FN in a child process that ends with _exit (no clean-up).
template <class Fn>
int in_child(Fn fn)
{
    // The child inherits the attached board, so what it changes there is seen by the parent. A
    // failed test assertion in the child would not be, so the child reports through its exit code.
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives -1, which no exit code can equal. Since the child has been
    // waited for, its process is gone when the caller goes on.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Board, ProcessDyingWithTheLockDoesNotLeaveItLocked)
{
    vesk::test::UlogCapture log;
    // Exit code 0 shows that the child did get the lock; it then ended without unlocking and with
    // a service count that is 5 too high.
    ASSERT_EQ(in_child([] {
                  if (vnx_bb_lock() != 0)
                      _exit(2);
                  // dies holding the lock, in the middle of a change
                  vnxbb::header()->svc_count += 5;
              }),
              0);
    ASSERT_EQ(vnx_bb_lock(), 0) << "the lock of a dead holder is taken over";
    // The count in the header must again match the entries counted on the board, so taking over
    // the lock includes undoing the half-made change.
    EXPECT_EQ(vnxbb::header()->svc_count, vnx_bb_services("", nullptr, 0)) << "the board was repaired";
    vnx_bb_unlock();
    EXPECT_EQ(log.containing("died holding the board lock").size(), 1u);
}

// A process finds a name's entries again without the lock while the board
// is unchanged: what another process changes after that must still count.
TEST_F(Board, LookUpsSeeWhatAnotherProcessChangedSince)
{
    int32_t id = insert("SEEN", 1);
    ASSERT_NE(id, 0);
    vnxbb::set_state(index, VNX_SRV_READY);
    vnx_svc_entry mine;
    ASSERT_EQ(vnx_bb_service_by_id(id, &mine), 0);
    // The rows build on each other: the second undoes the stop of the first, and the third needs
    // the entry started so that only the suspension can make it uncallable. The changes run in a
    // child, whose exit codes 2 and 3 tell which step failed.
    struct Case {
        const char *what;
        void (*change)(int32_t id);
        bool callable;
    } cases[] = {
        {"stopped by the service-control tool",
         [](int32_t id) {
             vnx_svc_entry e;
             if (vnx_bb_service_by_id(id, &e) < 0)
                 _exit(2);
             e.status = 0;
             if (vnx_bb_svc_update(&e, 1, 2) != 1)
                 _exit(3);
         },
         false},
        {"started again", [](int32_t id) {
             vnx_svc_entry e;
             if (vnx_bb_service_by_id(id, &e) < 0)
                 _exit(2);
             e.status = VNX_SVC_STARTED;
             if (vnx_bb_svc_update(&e, 1, 2) != 1)
                 _exit(3);
         },
         true},
        {"suspended in place by a holder of the lock",
         [](int32_t id) {
             vnx_svc_entry e;
             if (vnx_bb_service_by_id(id, &e) < 0 || vnx_bb_lock() < 0)
                 _exit(2);
             // Writes the flag straight into the entry under the lock, without going through a
             // board function for services. Lookups must notice such a change as well.
             vnxbb::service_at(e.svcindex)->flags |= VNX_SVC_SUSPENDED;
             vnx_bb_unlock();
         },
         false},
    };
    for (const Case &c : cases) {
        vnxbb::Target t;
        vnxbb::select("SEEN", 0, -1, &t);  // the look-up the change must not hide
        vnxbb::callable_here(index, mine.svcindex, "SEEN", nullptr);
        auto change = c.change;
        ASSERT_EQ(in_child([change, id] { change(id); }), 0) << c.what;
        EXPECT_EQ(vnxbb::select("SEEN", 0, -1, &t) == 0, c.callable) << c.what;
        EXPECT_EQ(vnxbb::callable_here(index, mine.svcindex, "SEEN", nullptr), c.callable) << c.what;
    }
    // Counting a call does not alter whether the entry can be called, but a fresh copy must still
    // show the new number, even though another process counted it.
    vnx_svc_entry before;
    ASSERT_EQ(vnx_bb_service_by_id(id, &before), 0);
    ASSERT_EQ(in_child([id] { vnx_svc_account(id, 0); }), 0);
    vnx_svc_entry after;
    ASSERT_EQ(vnx_bb_service_by_id(id, &after), 0);
    EXPECT_EQ(after.requests, before.requests + 1) << "a copied entry shows the calls served since";
    vnxbb::set_state(index, VNX_SRV_BOOTING);
}

TEST_F(Board, EntriesOfADeadProcessAreSweptAway)
{
    // A copy, not the pointer: the counters live on the board, and a pointer would show the
    // changed values when they are compared at the end.
    vnx_bb_counters before = *vnx_bb_counters_get();
    ASSERT_EQ(in_child([] {
                  vnx_server_context()->grpid = 0;
                  int idx = vnxbb::server_register(2, 7, "DOOMED", "", 10, 1);
                  vnxbb::set_state(idx, VNX_SRV_READY);
                  vnx_svc_entry e{};
                  strcpy(e.name, "DOOMED_SVC");
                  strcpy(e.funcname, "F");
                  if (idx < 0 || vnx_svc_entry_defaults(&e) < 0 || vnx_svc_entry_complete(&e) < 0 ||
                      !vnx_bb_svc_insert(&e))
                      _exit(2);
                  vnx_reg_entry *r = vnx_reg_take(0, 1);
                  if (!r)
                      _exit(3);
                  // The child poses as a logged-on client by setting the flags and raising both
                  // counters itself. The sweep has to take that client off the count, or a crashed
                  // client would use up a place for good.
                  r->flags = VNX_REG_FLAGS_LOGON;
                  vnx_bb_counters_get()->cur_clients++;
                  vnx_bb_counters_get()->cur_clients2++;
              }),
              0);
    EXPECT_EQ(vnx_bb_services("DOOMED_SVC", nullptr, 0), 1) << "not swept yet";
    // Death alone changes nothing on the board: the child is gone, yet its service is listed until
    // this sweep finds that the owner no longer lives.
    EXPECT_GE(vnx_bb_sweep(), 2) << "the server and its registry entry";
    EXPECT_EQ(vnx_bb_services("DOOMED_SVC", nullptr, 0), 0);
    bool marked = false;
    // The slot number was known only to the child, so the server is looked for by its group 2 and
    // id 7. Its slot stays readable and is marked dead, while its service entries are removed.
    for (int i = 0; i < vnx_bb_server_max(); i++) {
        vnx_srv_entry s;
        if (vnx_bb_server(i, &s) == 0 && s.grpid == 2 && s.srvid == 7)
            marked = s.state == VNX_SRV_DEAD;
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(vnx_bb_counters_get()->cur_clients, before.cur_clients) << "its client is no longer counted";
    vnxbb::Target t;
    EXPECT_EQ(vnxbb::select("DOOMED_SVC", 0, -1, &t), -1);
}

TEST_F(Board, ALiveServerCannotBeRegisteredTwice)
{
    int rc = in_child([] {
        vnx_server_context()->grpid = 0;
        // Both conditions, the refusal and its error, are folded into the exit code: 0 only if
        // both hold. The parent holds group 1, server 1 and is alive while the child tries to
        // claim it.
        _exit(vnxbb::server_register(1, 1, "TWIN", "", 10, 1) < 0 && vnx_tperrno == VNX_TPEMATCH ? 0 : 1);
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProcessLiveness, PidReuseAndZombiesCountAsGone)
{
    // A start time of 0 leaves that comparison out, so only the pid counts. With a start time
    // given, both must fit, since the system hands out pids again.
    EXPECT_EQ(vnx_process_alive(getpid(), 0), 1);
    EXPECT_EQ(vnx_process_alive(getpid(), vnxbb::own_starttime()), 1);
    EXPECT_EQ(vnx_process_alive(getpid(), vnxbb::own_starttime() + 1), 0) << "another start time: another process";
    pid_t z = fork();
    if (z == 0)
        _exit(0);
    // the child is a zombie until it is waited for
    for (int i = 0; i < 500 && vnx_process_alive(z, 0); i++)
        usleep(2000);
    // The wait above lasts at most 500 times 2 ms, about one second. A zombie still owns its pid
    // and would answer a plain signal-0 test, so the function has to look further to call it gone.
    EXPECT_EQ(vnx_process_alive(z, 0), 0);
    // Reaping comes after the check, because it removes the very zombie that is being tested.
    waitpid(z, nullptr, 0);
    EXPECT_EQ(vnx_process_alive(-1, 0), 0);
}

} // namespace

namespace {

// A transaction begun here with this server's group in it, registered or
// only listed (as a server that failed to register leaves it).
vnx_tran_entry *begin_with_group(bool registered)
{
    // The table lock is held from before the entry is fetched until the group is in place, as the
    // entry is changed directly. Null means that a step failed; callers use the returned pointer
    // only for that test.
    if (vnx_tran_begin(0, 0) != 0 || vnx_table_lock() != 0)
        return nullptr;
    vnx_tran_entry *e = vnx_tran_attach();
    if (e) {
        vnx_tran_group &g = e->groups[e->ngroups++];
        // Clears the slot before use, so that nothing of an earlier transaction remains in the
        // fields not set here.
        g = vnx_tran_group{};
        g.grpid = 1;
        g.state = VNX_GS_ACTIVE;
        // Failure only clears the result and does not return, so the unlock below is reached in
        // every case.
        if (registered && vnx_tran_group_add(1) != 0)
            e = nullptr;
    }
    vnx_table_unlock();
    return e;
}

} // namespace

TEST_F(Board, ATransactionCommitsOnlyWhenEveryGroupInItRegistered)
{
    // A group that is listed but never registered may have done work nobody can commit. The commit
    // then returns -1 with VNX_TPEABORT and the transaction ends rolled back, while an abort of a
    // registered group is a plain success.
    struct Case {
        bool registered;
        bool commit;
        int rc, err;
        int ended; // 1 committed, 2 rolled back
        int group_state;
    } cases[] = {
        {true, true, 0, 0, 1, VNX_GS_DONE},
        {false, true, -1, VNX_TPEABORT, 2, VNX_GS_ROLLEDBACK},
        {true, false, 0, 0, 2, VNX_GS_ROLLEDBACK},
    };
    for (const Case &k : cases) {
        ASSERT_NE(begin_with_group(k.registered), nullptr);
        unsigned char xid[VNX_XID_SIZE];
        // Commit and abort both leave no current transaction, so the id is saved now for the
        // lookup and for the late request below.
        memcpy(xid, vnx_tranctx_get()->xid, sizeof xid);
        vnx_tperrno = 0;
        EXPECT_EQ(k.commit ? vnx_tran_commit(0) : vnx_tran_abort(0), k.rc);
        EXPECT_EQ(vnx_tperrno, k.err);
        EXPECT_FALSE(vnx_tranctx_get()->client) << "the transaction is still current";
        vnx_tran_entry e;
        ASSERT_EQ(vnx_tran_lookup(xid, &e), 0) << "an ended transaction is forgotten at once";
        EXPECT_EQ(e.ended, k.ended);
        // Only the low four bits hold the state compared here, so other bits in the field do not
        // disturb the test.
        EXPECT_EQ(e.groups[0].state & 0xf, k.group_state);
        // A late request of the ended transaction cannot join it.
        memcpy(vnx_tranctx_get()->xid, xid, sizeof xid);
        ASSERT_EQ(vnx_table_lock(), 0);
        // The ended entry can still be found, and it is the joining that is refused. A late
        // request thus gets a clear failure and does not start work in a finished transaction.
        EXPECT_NE(vnx_tran_attach(), nullptr);
        EXPECT_EQ(vnx_tran_group_add(1), -1);
        vnx_table_unlock();
    }
}

TEST_F(Board, AFailedCallMakesATransactionAbortOnlyWhenItsGroupTakesPartOrItTimedOut)
{
    // Group 1 takes part in the transaction and group 2 does not. A plain failure in group 2
    // leaves it active and able to commit, but after a timeout nobody knows what the call did, so
    // the group no longer matters.
    struct Case {
        const char *what;
        int grpid; // of the server the call went to
        bool timed_out;
        bool ended_first; // the transaction was aborted before the failure came
        int state;        // of the entry afterwards
        int commit_rc;
    } cases[] = {
        {"a group that takes part failed", 1, false, false, VNX_TS_ABORTONLY, -1},
        {"a group outside the transaction failed", 2, false, false, VNX_TS_ACTIVE, 0},
        {"a call timed out, whatever its group", 2, true, false, VNX_TS_ABORTONLY, -1},
        {"an ended transaction keeps its end", 1, false, true, VNX_TS_ROLLEDBACK, 0},
    };
    for (const Case &k : cases) {
        ASSERT_NE(begin_with_group(true), nullptr) << k.what;
        unsigned char xid[VNX_XID_SIZE];
        memcpy(xid, vnx_tranctx_get()->xid, sizeof xid);
        if (k.ended_first) {
            ASSERT_EQ(vnx_tran_abort(0), 0) << k.what;
        }
        vnxtr::call_failed(xid, k.grpid, k.timed_out);
        vnx_tran_entry e;
        ASSERT_EQ(vnx_tran_lookup(xid, &e), 0) << k.what;
        EXPECT_EQ(e.state, k.state) << k.what;
        // No transaction is current after the abort, so there is nothing to commit, and this row's
        // commit_rc is not used.
        if (k.ended_first)
            continue;
        EXPECT_EQ(vnx_tran_commit(0), k.commit_rc) << k.what;
        ASSERT_EQ(vnx_tran_lookup(xid, &e), 0) << k.what;
        // A commit of an abort-only transaction does not just fail: it ends the transaction as
        // rolled back (2), so no separate abort is needed.
        EXPECT_EQ(e.ended, k.commit_rc == 0 ? 1 : 2) << k.what;
    }
}

TEST_F(Board, ATransactionIsNamedByItsTextAndOnlyOneIsCurrentAtATime)
{
    ASSERT_EQ(vnx_tran_begin(0, 0), 0);
    EXPECT_EQ(vnx_tran_begin(0, 0), -1) << "a second begin inside the first";
    EXPECT_EQ(vnx_tperrno, VNX_TPEPROTO);
    // Two characters for each byte of the id, plus the terminator.
    char text[2 * VNX_XID_SIZE + 1];
    ASSERT_EQ(vnx_xid_to_text(vnx_tranctx_get()->xid, text, sizeof text), 0);
    unsigned char back[VNX_XID_SIZE];
    ASSERT_EQ(vnx_xid_from_text(text, back), 0);
    EXPECT_EQ(memcmp(back, vnx_tranctx_get()->xid, sizeof back), 0);
    ASSERT_EQ(vnx_tran_abort(0), 0);
    // The text still finds the transaction after its abort, because the ended entry is kept. The
    // suspend that follows leaves none current, which the checks in the loop need as their
    // starting point.
    EXPECT_EQ(vnx_tran_resume(text), 0);
    vnx_tran_suspend();
    // The four texts are one character short, one too long, of the right length with a letter that
    // is no hex digit, and well formed but all zeros. Each must be refused without making a
    // transaction current.
    for (const std::string &bad : {std::string(text).substr(1), std::string(text) + "0",
                                   "g" + std::string(text).substr(1), std::string(2 * VNX_XID_SIZE, '0')}) {
        EXPECT_NE(vnx_tran_resume(bad.c_str()), 0) << bad;
        EXPECT_FALSE(vnx_tranctx_get()->client) << bad;
    }
}
