// Message identifiers: their text layout, the buffer rule, and that many
// threads making them at once never make the same one twice.
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wsuuid.h"

namespace {

TEST(MessageIdentifiers, HaveTheUuidLayoutWithVersionFourAndTheRfcVariant)
{
    const std::regex layout("^uuid:[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{11}-[0-9A-F]{4}$");
    for (int i = 0; i < 100; i++) {
        char id[64];
        memset(id, 'x', sizeof id);
        ASSERT_EQ(ws_uuid_create(id, sizeof id), 0);
        EXPECT_EQ(strlen(id), 41u);
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        EXPECT_EQ(id[sizeof id - 1], '\0') << "the buffer is cleared to its end";
    }
}

TEST(MessageIdentifiers, ABufferTooSmallIsRefusedAndLeftAlone)
{
    struct Case {
        size_t size;
        int result;
    } cases[] = {{42, -1}, {0, -1}, {43, 0}};
    for (const Case &k : cases) {
        char id[64];
        memset(id, 'x', sizeof id);
        EXPECT_EQ(ws_uuid_create(id, k.size), k.result) << k.size;
        if (k.result != 0) {
            EXPECT_EQ(std::string(id, sizeof id), std::string(sizeof id, 'x')) << k.size;
        }
    }
    EXPECT_EQ(ws_uuid_create(nullptr, 64), -1);
}

// Identifiers made at the same moment by many threads (as workers do under
// load) are all different, also in their random part alone.
TEST(MessageIdentifiers, ManyThreadsAtOnceMakeNoIdentifierTwice)
{
    enum { THREADS = 8, EACH = 20000 };
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&made, t] {
            char id[43];
            for (int i = 0; i < EACH; i++)
                if (ws_uuid_create(id, sizeof id) == 0)
                    made[t].push_back(id);
        });
    for (std::thread &t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto &v : made) {
        EXPECT_EQ(v.size(), (size_t)EACH);
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), (size_t)THREADS * EACH);
}

} // namespace
