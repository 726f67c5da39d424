// Tables loaded by many threads at once: the first uses race for the load,
// every thread gets the same answers, and the error words stay per thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qbl_test_env.h"
#include "ulog_reader.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_view.h"

namespace {

// Eight threads wait on one flag and then look up names, ids and sizes together, so that the first
// lookups compete to load the tables. Files and variables are set before any thread starts, and
// the main thread looks nothing up itself, which would load the tables early. Wrong answers are
// added to an atomic counter that is checked after the join.
TEST(TablesUnderThreads, FirstUseLoadsOnceForEveryone)
{
    vesk::test::TempDir dir;
    qbltest::CleanEnv env;
    qbltest::ResetTables reset;
    std::string table;
    for (int k = 1; k <= 500; k++)
        table += "F" + std::to_string(k) + " " + std::to_string(k) + " long\n";
    env.set("FIELDTBLS32", dir.write("t", table));
    env.set("VIEWFILES32", dir.write("v.VV", "VIEW v\nlong a 4 C - 1\nEND\n"));
    env.set("RECORDFILES", dir.write("r.R", "RECORD r\n01 a bin4\nEND\n"));
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int k = 1; k <= 500; k++) {
                std::string name = "F" + std::to_string(k);
                if (qbl32_field_id(name.c_str()) != QBL32_MKID(FLD_LONG, k))
                    wrong++;
                const char *back = qbl32_field_name(QBL32_MKID(FLD_LONG, k));
                if (!back || name != back)
                    wrong++;
            }
            // The view takes a 4-byte counter plus four 4-byte longs, 20 bytes in all; the record
            // is a single bin4 of 4 bytes.
            if (qbl32_view_size("v") != 20 || qbl32_rec_size("r") != 4)
                wrong++;
            // each thread's failure stays its own
            qbl32_field_id(t % 2 ? "missing" : "F1");
            int expect = t % 2 ? QBL_ENONAME : 0;
            if (t % 2 == 0)
                *qbl32_error_addr() = 0;
            // Yielding gives the other threads a chance to fail or clear their own error word
            // before this one is read.
            std::this_thread::yield();
            if (*qbl32_error_addr() != expect)
                wrong++;
        });
    }
    go = true;
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
