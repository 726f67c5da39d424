// The gateway generates WSDL, serves schemas and validates payloads on its
// worker threads at once, each with its own handle: the results are the
// same as one thread's, and (in the ThreadSanitizer build) nothing races.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tembra.h"
#include "tool_runner.h"
#include "ulog_reader.h"

namespace {

using vesk::test::TempDir;
using vesk::test::UlogCapture;

// The two payloads differ only in the o:item element, so kBad can be refused for no other reason
// than its lack of an item.
const char *const kGood =
    "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer>"
    "<o:item><o:sku>ABC-1234</o:sku><o:quantity>2</o:quantity></o:item></o:order>";
const char *const kBad = "<o:order xmlns:o=\"urn:vesk:demo:orders\" id=\"A1\"><o:customer>Ann</o:customer></o:order>";

// Copies the library's text and frees it, so callers own nothing. A failure comes back as the text
// "(failed)", which the test rules out for its reference results, so a worker whose call fails
// cannot match them.
std::string wsdl(cfg_handle *h, const char *toolkit)
{
    char *text = nullptr;
    int word = 0;
    if (cfg_generate_wsdl(&text, &word, h, "1.1", "doc", "pack", toolkit, "", 3, 0) != 0)
        return "(failed)";
    std::string s = text;
    free(text);
    return s;
}

std::string schema(cfg_handle *h, const char *name)
{
    char *text = nullptr;
    if (cfg_get_schema(h, &text, name) != 0)
        return "(failed)";
    std::string s = text;
    free(text);
    return s;
}

TEST(WsdlThreads, ConcurrentCallsGiveWhatOneThreadGets)
{
    UlogCapture ulog;
    TempDir dir;
    std::string config = dir.path() + "/config.dev";
    auto r = vesk::test::run_tool(GORSEN_PATH, {"-y", std::string(DEMO_CONFIG_DIR) + "/deployment.xml"},
                                  {{"VESKCONFIG", config}, {"VESKOFFSET", vesk::test::kUnset},
                                   {"VESKMETADIR", vesk::test::kUnset}},
                                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool got this path only in its own environment; this process needs it before it
    // attaches. Changing the environment beside running threads is a race, so it stays ahead of
    // the first one.
    setenv("VESKCONFIG", config.c_str(), 1);
    unsetenv("VESKMETADIR");
    ASSERT_EQ(cfg_attach("demo", 3, 16), 0);
    cfg_handle *h = cfg_acquire();
    const std::string plain = wsdl(h, "rir"), named = wsdl(h, "axis"), xsd = schema(h, "Demo.xsd");
    cfg_release(h);
    ASSERT_NE(plain, "(failed)");
    ASSERT_NE(named, "(failed)");
    ASSERT_NE(xsd, "(failed)");

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            cfg_handle *mine = cfg_acquire();
            if (!mine || cfg_select_operation(mine, nullptr, "ECHO_ORDER") != 0) {
                wrong++;
                cfg_release(mine);
                return;
            }
            const cfg_buffer_def *req = cfg_get_buffer(mine, CFG_BUF_REQUEST);
            for (int i = 0; i < 10; i++) {
                // Neighbouring threads ask for different toolkits in the same round and swap in
                // the next: in round 0 thread 0 asks for rir and thread 1 for axis. Text that
                // leaked between handles would show as a mismatch.
                if (wsdl(mine, (t + i) % 2 ? "axis" : "rir") != ((t + i) % 2 ? named : plain))
                    wrong++;
                if (schema(mine, "Demo.xsd") != xsd)
                    wrong++;
                char msg[128];
                if (cfg_validate_body(mine, kGood, &req->element_schema, msg, sizeof msg) != 0)
                    wrong++;
                if (cfg_validate_body(mine, kBad, &req->element_schema, msg, sizeof msg) != -1)
                    wrong++;
            }
            cfg_release(mine);
        });
    // Joining makes the count final and ends the use of the locals captured by reference; only
    // then is it right to detach.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    cfg_detach();
}

} // namespace
