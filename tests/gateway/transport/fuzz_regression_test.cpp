// Inputs kept from fuzzing the HTTP parser (the fuzz target's format: the
// first byte picks the slicing), replayed on every run.  Each must be
// parsed to an end (any end) without a memory error.
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_feed.h"
#include "ulog_reader.h"

namespace {

std::vector<std::string> corpus_files()
{
    std::vector<std::string> files;
    if (DIR *d = opendir(FUZZ_REGRESSION_DIR)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(std::string(FUZZ_REGRESSION_DIR) + "/" + e->d_name);
        closedir(d);
    }
    return files;
}

TEST(FuzzRegressions, KeptInputsParseToAnEnd)
{
    vesk::test::UlogCapture log;
    std::vector<std::string> files = corpus_files();
    ASSERT_FALSE(files.empty()) << "the kept inputs are missing";
    static const size_t slices[] = {1, 2, 3, 5, 7, 64, 4096, 1 << 20};
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string data = ss.str();
        if (data.empty())
            continue;
        size_t slice = slices[(unsigned char)data[0] & 7];
        bool close = ((unsigned char)data[0] & 8) != 0;
        vesk::test::FeedResult r = vesk::test::feed_message(data.substr(1), slice, close, 65536);
        SCOPED_TRACE(f);
        EXPECT_TRUE(r.outcome == HTTP_PARSE_DONE || r.outcome == HTTP_PARSE_FAIL || r.outcome == HTTP_PARSE_MORE);
        if (r.outcome == HTTP_PARSE_DONE) {
            EXPECT_EQ(r.body_length, (int)r.body.size());
        }
    }
}

} // namespace
