// The DOM conversion library from several workers at once: each thread's
// round trips come back whole and unmixed, with the library's shared
// state (the parser implementation, the error handler) read by all.
#include <gtest/gtest.h>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "g2x_dom_conv.h"
#include "gdom_doc.h"

namespace {

const g2x_engine ENGINE = {gdom_new_root, gdom_from_bytes, gdom_to_bytes, gdom_release};

TEST(DomConversionThreads, RoundTripsOnEightThreadsStayWholeAndApart)
{
    g2x_set_engine(&ENGINE);
    ASSERT_EQ(g2x_initialize(), 0);
    const int threads = 8, rounds = 200;
    char path[] = "/tmp/vesk-domconv-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "<r><unclosed></r>", 17), 17);
    close(fd);
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t, &failures, &path] {
            for (int i = 0; i < rounds; i++) {
                const std::string xml = "<t:r xmlns:t=\"urn:t\" n=\"" + std::to_string(t) + "\"><t:i>" +
                                        std::to_string(i) + " ü</t:i></t:r>";
                vesk::test::Doc in(xml);
                xercesc::DOMDocument *doc = nullptr;
                gdom_element *tree = nullptr;
                bool ok = in.ok() && g2x_mgdt_to_xdt(in.root(), &doc, "UTF-8", "UTF-8") == 0 &&
                          g2x_mxdt_to_gdt(doc, &tree, G2X_MODE_REPLACE, nullptr, 0, "UTF-8") == 0 && tree;
                if (ok) {
                    char *text = nullptr;
                    size_t n = 0;
                    ok = gdom_to_bytes(tree, &text, &n) == 0 && std::string(text, n) == in.xml();
                    WS_free(text);
                }
                gdom_release(tree);
                g2x_release_xdoc(doc);
                // A file that does not parse goes through the shared error
                // handler.
                gdom_element *broken = nullptr;
                if (i % 50 == 0 && g2x_fxdt_to_gdt(path, &broken, G2X_MODE_REPLACE) != -3)
                    ok = false;
                if (!ok)
                    failures[t]++;
            }
        });
    }
    for (std::thread &th : pool)
        th.join();
    unlink(path);
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
