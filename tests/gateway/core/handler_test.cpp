// The module registry, message properties and the buffer accessors by state.
#include <string>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "kestin.h"
#include "ulog_reader.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::end_sco;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

// Both counters are shared by every module registered with make_data and free_data, so the tests
// assert on totals and not on one module. They start at 0 before the SCO exists, which is why the
// values made along with it are counted too.
int g_made = 0, g_freed = 0;
void *make_data() { g_made++; return WS_malloc_any(8); }
void free_data(void *p) { g_freed++; WS_free(p); }

class Properties : public vesk::test::OneSCO {
protected:
    // The modules have to be registered before the SCO is made, because an SCO gets its eager
    // modules' values at its creation. A module registered later is missing from its table.
    void before_sco() override
    {
        g_made = g_freed = 0;
        ASSERT_EQ(module_register("HTTP", make_data, free_data), 0);
        ASSERT_EQ(module_register("Statistic", make_data, free_data), 0);
    }
};

TEST_F(Properties, RegistrationRefusesIncompleteAndRepeatedModules)
{
    // The rows depend on what came before: "HTTP" is refused because before_sco registered it.
    // Each of the last three rows lacks just one argument, so each refusal has a single cause.
    struct Case {
        const char *what;
        const char *name;
        module_ctor ctor;
        module_dtor dtor;
        int expected;
    } cases[] = {
        {"a new module", "WS-Addressing", make_data, free_data, 0},
        {"a name registered before", "HTTP", make_data, free_data, -1},
        {"no name", nullptr, make_data, free_data, -1},
        {"no constructor", "A", nullptr, free_data, -1},
        {"no destructor", "B", make_data, nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(module_register(c.name, c.ctor, c.dtor), c.expected) << c.what;
    // The first call removes the name and the second finds nothing to remove, so unregistering
    // twice is an error and not a silent success.
    EXPECT_EQ(module_unregister("WS-Addressing"), 0);
    EXPECT_EQ(module_unregister("WS-Addressing"), -1);
}

TEST_F(Properties, UnregisteredNamesAreRefusedEvenWhenTheTableHasThem)
{
    // The pointer starts as its own address, a value that cannot be null, so the null check after
    // the refused get proves that the get cleared it.
    void *out = &out;
    EXPECT_EQ(SCO_get_property(h, &out, "Ghost"), -1);
    EXPECT_EQ(out, nullptr);
    // Storing under a name no module has succeeds and leaves an entry. The get that follows
    // therefore refuses for want of a module, not for want of an entry.
    ASSERT_EQ(SCO_set_property(h, WS_malloc_any(4), "Ghost"), 0) << "an entry without module";
    EXPECT_EQ(SCO_get_property(h, &out, "Ghost"), -1);
    void *mine = nullptr;
    EXPECT_EQ(SCO_get_property(h, &mine, "HTTP"), 0);
    EXPECT_NE(mine, nullptr) << "made by the module's constructor with the SCO";
    // The value under "Ghost" has no destructor to free it.
    auto *p = static_cast<property_entry *>(hash_find(sco->props, "Ghost"));
    WS_free(p->value);
    // The entry stays in the SCO's table after this test body, so it must not keep a pointer to
    // memory that was just freed.
    p->value = nullptr;
}

TEST_F(Properties, SetReplacesAndDestroysTheOldValueOnce)
{
    // One value for "HTTP" and one for "Statistic", both made with the SCO.
    EXPECT_EQ(g_made, 2);
    void *fresh = WS_malloc_any(8);
    ASSERT_EQ(SCO_set_property(h, fresh, "HTTP"), 0);
    EXPECT_EQ(g_freed, 1) << "the constructor's value";
    // Setting the pointer that is already stored must not run the destructor, or the table would
    // be left holding freed memory.
    ASSERT_EQ(SCO_set_property(h, fresh, "HTTP"), 0);
    EXPECT_EQ(g_freed, 1) << "the same value again is not destroyed";
    void *out = nullptr;
    SCO_get_property(h, &out, "HTTP");
    EXPECT_EQ(out, fresh);
    end_sco(h);
    // The count is 1 for the constructor's value replaced above, 1 for fresh and 1 for the
    // untouched "Statistic" value. The table took ownership of fresh when it was set.
    EXPECT_EQ(g_freed, 3) << "the table's end destroys every module's value once";
}

TEST_F(Properties, ARequestOutlivingItsModuleNoLongerUsesIt)
{
    // The pointer is fetched while the module is still registered. After the unregistration the
    // get refuses, and the test needs the pointer to free the value itself.
    void *made = nullptr;
    ASSERT_EQ(SCO_get_property(h, &made, "Statistic"), 0);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(module_unregister("Statistic"), 0);
    void *out = &out;
    EXPECT_EQ(SCO_get_property(h, &out, "Statistic"), -1) << "the entry's module is gone";
    EXPECT_EQ(out, nullptr);
    void *fresh = WS_malloc_any(8);
    // The set still stores into the old entry, but with the module gone nothing destroys the value
    // it replaces. From here both made and fresh belong to the test.
    ASSERT_EQ(SCO_set_property(h, fresh, "Statistic"), 0);
    EXPECT_EQ(g_freed, 0) << "the gone module's destructor is not called";
    // The same name is registered again while the first request is alive. Its old entry must stay
    // tied to the module that is gone, otherwise the new destructor would run on a value it never
    // made.
    ASSERT_EQ(module_register("Statistic", make_data, free_data), 0);
    SCO_Holder *later = vesk::test::new_sco();
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(SCO_get_property(later, &out, "Statistic"), 0) << "a request made after it has the new module";
    EXPECT_NE(out, nullptr);
    end_sco(later);
    EXPECT_EQ(g_freed, 2) << "HTTP and the new module's value of the later request";
    // The count goes from 2 to 3: only "HTTP" is destroyed here, since the "Statistic" entry of
    // this request has no module any more.
    end_sco(h);
    EXPECT_EQ(g_freed, 3) << "only HTTP of the first request: its old entry is not the new module's";
    // What the gone module left in the first request had nobody to free it.
    WS_free(made);
    WS_free(fresh);
}

TEST_F(Properties, FillingATableFailsWhenAnEntryCannotBeMade)
{
    hash_table *t = hash_create(100, 0);
    // An entry put in beforehand under a registered name is what makes the filling fail, as the
    // module's own entry can then not be added.
    ASSERT_EQ(hash_insert(t, "Statistic", module_data_new("Statistic")), 0);
    EXPECT_EQ(module_data_create_all(t), -1) << "the SCO would lack a module's data";
    // A failed filling leaves the table with the caller, who destroys it together with whatever
    // entries it holds by then.
    hash_destroy(t, module_data_free);
    hash_table *ok = hash_create(100, 0);
    EXPECT_EQ(module_data_create_all(ok), 0);
    // One entry each for "HTTP" and "Statistic", the two modules registered by before_sco.
    EXPECT_EQ(ok->count, 2);
    hash_destroy(ok, module_data_free);
    // Whatever the failed and the successful filling made has been destroyed with their tables.
    // The difference of 2 is the "HTTP" and "Statistic" values of the fixture's SCO, which is
    // still open.
    EXPECT_EQ(g_made, g_freed + 2) << "only the SCO's own two values are alive";
}

TEST_F(Properties, ModuleDataOfAnUnknownName)
{
    // An unknown name still yields an entry, with a null value, and module_data_free has to cope
    // with that. Only a null name yields no entry at all.
    property_entry *p = module_data_new("Nobody");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, nullptr);
    EXPECT_STREQ(p->name, "Nobody");
    module_data_free(p);
    EXPECT_EQ(module_data_new(nullptr), nullptr);
}

TEST_F(Properties, EveryModuleOfManyKeepsItsOwnValue)
{
    // More modules than a request's table keeps at hand, some registered
    // after an unregistered one, the rest found by their names' hash.
    const char *const names[] = {"A1", "B2", "C3", "D4", "E5", "F6", "G7", "H8", "I9", "J10"};
    // This value has to be fetched before its module goes, because afterwards the get refuses and
    // no destructor frees it. The last line of the test does that by hand.
    void *left = nullptr;
    ASSERT_EQ(SCO_get_property(h, &left, "Statistic"), 0);
    ASSERT_EQ(module_unregister("Statistic"), 0);
    for (const char *n : names)
        ASSERT_EQ(module_register(n, make_data, free_data), 0) << n;
    // Only an SCO made now has the ten new modules, so the checks run on this one and not on the
    // fixture's.
    SCO_Holder *later = vesk::test::new_sco();
    ASSERT_NE(later, nullptr);
    // Holds the constructor's value of each name by index. The inner loop compares every new value
    // with all earlier ones, so two names that led to one entry would show up as equal pointers.
    void *seen[sizeof names / sizeof *names] = {};
    for (size_t i = 0; i < sizeof names / sizeof *names; i++) {
        ASSERT_EQ(SCO_get_property(later, &seen[i], names[i]), 0) << names[i];
        ASSERT_NE(seen[i], nullptr) << names[i];
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(seen[i], seen[j]) << names[i] << " and " << names[j];
    }
    void *out = &out;
    EXPECT_EQ(SCO_get_property(later, &out, "Statistic"), -1) << "the gone module";
    for (size_t i = 0; i < sizeof names / sizeof *names; i++) {
        void *fresh = WS_malloc_any(8);
        // Replacing the value destroys the one in seen[i], so from here on that element is only an
        // address and must not be dereferenced.
        ASSERT_EQ(SCO_set_property(later, fresh, names[i]), 0) << names[i];
        ASSERT_EQ(SCO_get_property(later, &out, names[i]), 0);
        EXPECT_EQ(out, fresh) << names[i];
        // The neighbour is read to show that the set touched one entry only. The index wraps: with
        // ten names, i = 9 gives next = 0.
        const size_t next = (i + 1) % (sizeof names / sizeof *names);
        ASSERT_EQ(SCO_get_property(later, &out, names[next]), 0);
        // On the wrap-around the neighbour has already had its value replaced, so its old pointer
        // no longer applies. The get must succeed all the same.
        if (next > i) {
            EXPECT_EQ(out, seen[next]) << names[next] << " after " << names[i] << " was set";
        }
    }
    end_sco(later);
    // Both requests end before the modules are unregistered, because the destructor of a module
    // that is gone is not called and its values would be left over.
    end_sco(h);
    for (const char *n : names)
        EXPECT_EQ(module_unregister(n), 0) << n;
    WS_free(left); // the gone module's value in the first request
}

// Counted apart from g_made, so that a value made on demand is not mistaken for one made with the
// SCO. Destruction still goes through free_data and g_freed.
int g_made_on_demand = 0;
void *make_on_demand() { g_made_on_demand++; return WS_malloc_any(8); }

// A module whose data a request makes only when a step asks for it.
class OnDemand : public Properties {
protected:
    void before_sco() override
    {
        // The base class registers the two eager modules and resets their counters, so these tests
        // run with three modules, of which only "Mapping" waits for a get.
        Properties::before_sco();
        g_made_on_demand = 0;
        ASSERT_EQ(module_register_on_demand("Mapping", make_on_demand, free_data), 0);
    }
};

TEST_F(OnDemand, ItsDataIsMadeAtTheFirstGetOnly)
{
    EXPECT_EQ(g_made_on_demand, 0) << "the SCO alone makes none";
    EXPECT_EQ(g_made, 2) << "the other modules' data are made with the SCO";
    struct Case {
        const char *what;
        bool set_first;
        int gets;
        int made, freed;
    } cases[] = {
        {"a request that never asks", false, 0, 0, 2},
        {"a request that asks twice", false, 2, 1, 3},
        {"a value set before the first get", true, 1, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SCO_Holder *one = vesk::test::new_sco();
        ASSERT_NE(one, nullptr);
        // Reset after the SCO is made, so that g_freed covers its end alone and g_made_on_demand
        // only what the gets below cause.
        g_made_on_demand = g_freed = 0;
        void *mine = c.set_first ? WS_malloc_any(8) : nullptr;
        if (mine) {
            ASSERT_EQ(SCO_set_property(one, mine, "Mapping"), 0);
        }
        void *first = nullptr;
        for (int i = 0; i < c.gets; i++) {
            void *out = nullptr;
            ASSERT_EQ(SCO_get_property(one, &out, "Mapping"), 0);
            EXPECT_NE(out, nullptr);
            if (i == 0)
                first = out;
            EXPECT_EQ(out, first) << "one value for the whole request";
        }
        if (mine && c.gets > 0) {
            EXPECT_EQ(first, mine);
        }
        end_sco(one);
        EXPECT_EQ(g_made_on_demand, c.made);
        EXPECT_EQ(g_freed, c.freed) << "what the SCO made, asked for or was given, once each";
    }
}

TEST_F(OnDemand, ARenewedTableIsWhatANewOneWouldBe)
{
    struct Case {
        const char *what;
        bool ask_on_demand;   // the request made the on-demand module's data
        bool set_foreign;     // and set a name no module registered
        bool register_more;   // a module registered while the request ran
        int renewed;          // the result
        int made, freed;      // by the renewal (and, after a refusal, nothing made)
    } cases[] = {
        {"a request that used only the eager modules", false, false, false, 0, 2, 2},
        {"a request that made the on-demand data", true, false, false, 0, 2, 3},
        {"a name without module in the table", false, true, false, -1, 0, 2},
        {"a module registered since", false, false, true, -1, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hash_table *t = module_data_table_new();
        ASSERT_NE(t, nullptr);
        SCO *one = holder_get_sco(h);
        hash_table *own = one->props;
        // The property calls work on an SCO's table, so the table under test takes the place of
        // the SCO's own while it is filled. The own table goes back before the renewal, so that
        // the SCO ends with it.
        one->props = t;
        void *value = nullptr;
        if (c.ask_on_demand) {
            ASSERT_EQ(SCO_get_property(h, &value, "Mapping"), 0);
        }
        void *foreign = c.set_foreign ? WS_malloc_any(4) : nullptr;
        if (foreign) {
            ASSERT_EQ(SCO_set_property(h, foreign, "Ghost"), 0);
        }
        if (c.register_more) {
            ASSERT_EQ(module_register("Late", make_data, free_data), 0);
        }
        one->props = own;
        // The table's creation and the steps above have moved the counters already. After this
        // reset they show the renewal alone.
        g_made = g_freed = g_made_on_demand = 0;
        EXPECT_EQ(module_data_table_renew(t), c.renewed);
        EXPECT_EQ(g_made, c.made);
        EXPECT_EQ(g_freed, c.freed);
        EXPECT_EQ(g_made_on_demand, 0) << "on-demand data wait for their first get again";
        // Only a renewed table is inspected and destroyed here. After a refusal its values are
        // already gone, and the test does not touch it again.
        if (c.renewed == 0) {
            auto *p = static_cast<property_entry *>(hash_find(t, "Mapping"));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->value, nullptr);
            // The mark together with the null value tells a value not made yet from one that is
            // simply absent, and the next get makes it.
            EXPECT_EQ(p->unmade, 1);
            EXPECT_EQ(t->count, 3);
            hash_destroy(t, module_data_free);
        }
        // The value set under "Ghost" has no module and so no destructor, which leaves it to the
        // test.
        WS_free(foreign);
        if (c.register_more) {
            ASSERT_EQ(module_unregister("Late"), 0);
        }
    }
}

TEST_F(Properties, NetBufferByState)
{
    struct Case {
        int state;
        int expected; // 1 input, 2 output, -1 refused
    } cases[] = {{ST_Receive, 1}, {ST_XML2Vnx, 1}, {ST_ParseRest, 1}, {ST_Rest2Vnx, 1},
                 {ST_Vnx2XML, 2}, {ST_Vnx2Rest, 2}, {ST_Send, 2},      {ST_CallVnxService, -1},
                 {ST_Connecting, -1}, {ST_Created, -1}, {ST_Delete, -1}};
    for (const Case &c : cases) {
        sco->state = c.state;
        // Both buffers are filled anew in every round, so that a set which hits the wrong side is
        // noticed. On success the replaced buffer is not freed here: it is the setter's to
        // release.
        char *old_in = sco->http_in = static_cast<char *>(WS_malloc_any(4));
        char *old_out = sco->http_out = static_cast<char *>(WS_malloc_any(4));
        char *fresh = static_cast<char *>(WS_malloc_any(10));
        int rc = SCO_set_net_buffer(h, fresh, 10);
        if (c.expected == -1) {
            EXPECT_EQ(rc, -1) << fsm_state_name(c.state);
            EXPECT_EQ(sco->http_in, old_in);
            EXPECT_EQ(sco->http_out, old_out);
            // A refused buffer stays the caller's. After an accepted set it belongs to the SCO and
            // is freed through the SCO's pointer below.
            WS_free(fresh);
        } else {
            EXPECT_EQ(rc, 0) << fsm_state_name(c.state);
            if (c.expected == 1) {
                EXPECT_EQ(sco->http_in, fresh);
                EXPECT_EQ(sco->in_len, 10u);
                EXPECT_EQ(sco->in_pos, 0u);
                EXPECT_EQ(sco->http_out, old_out);
            } else {
                EXPECT_EQ(sco->http_out, fresh);
                EXPECT_EQ(sco->out_len, 10u);
                EXPECT_EQ(sco->http_in, old_in);
            }
        }
        WS_free(sco->http_in);
        WS_free(sco->http_out);
        sco->http_in = sco->http_out = nullptr;
    }
}

TEST_F(Properties, HandingTheSameNetBufferBackKeepsIt)
{
    sco->state = ST_Send;
    char *buf = static_cast<char *>(WS_malloc_any(16));
    ASSERT_EQ(SCO_set_net_buffer(h, buf, 16), 0);
    // The second call passes the same pointer with a shorter length. Only the length may change,
    // from 16 to 8; releasing the "old" buffer would free the one just handed in.
    ASSERT_EQ(SCO_set_net_buffer(h, buf, 8), 0);
    buf[7] = 'x'; // still ours: a use after free would be reported here
    char *got = nullptr;
    size_t len = 0;
    ASSERT_EQ(SCO_get_net_buffer(h, &got, &len), 0);
    EXPECT_EQ(got, buf);
    EXPECT_EQ(len, 8u);
}

TEST_F(Properties, TypedBuffersByState)
{
    // These arrays live on the stack, while the SCO normally holds allocated buffers. The pointers
    // are therefore cleared at the end of the test, before the SCO's end could get at them.
    char req[] = "request", rep[] = "reply";
    sco->request_buf = req;
    sco->request_len = 7;
    sco->reply_data = rep;
    sco->reply_len = 5;
    struct Case {
        // The typed buffer does not follow the network buffer's split: ST_ParseRest gives the
        // reply here but counts as an input state there, and ST_Vnx2XML is refused here but an
        // output state there.
        int state;
        const char *expected; // null: refused
    } cases[] = {{ST_XML2Vnx, "request"}, {ST_DeVarnexQ, "request"}, {ST_ParseRest, "reply"},
                 {ST_Send, "reply"}, {ST_Vnx2XML, nullptr}, {ST_Receive, nullptr}, {ST_Delete, nullptr}};
    for (const Case &c : cases) {
        sco->state = c.state;
        char *b = nullptr;
        int64_t len = 0;
        int rc = SCO_get_typed_buffer(h, &b, &len);
        if (!c.expected) {
            EXPECT_EQ(rc, -1) << fsm_state_name(c.state);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(b, c.expected) << fsm_state_name(c.state);
        }
    }
    sco->state = ST_XML2Vnx;
    // The arrays are set crosswise, the reply text as request and the request text as reply, so
    // that a set without effect cannot pass for a successful one.
    EXPECT_EQ(SCO_set_typed_buffer(h, rep, 5), 0);
    EXPECT_EQ(sco->request_buf, rep);
    sco->state = ST_GotReply;
    EXPECT_EQ(SCO_set_typed_buffer(h, req, 7), 0);
    EXPECT_EQ(sco->reply_data, req);
    sco->state = ST_PackHTTP;
    EXPECT_EQ(SCO_set_typed_buffer(h, req, 7), -1);
    sco->request_buf = sco->reply_data = nullptr;
}

} // namespace
