// Inputs kept from fuzzing the inbound SOAP road (the fuzz target's format:
// the first byte picks the endpoint and headers, the rest is the body),
// replayed on every run through the same in-process road.  Each must run
// the chart to its end without a memory error and leave the client with a
// whole HTTP reply or a closed connection; the well-formed requests among
// them ("seed-call-*") must get as far as the platform call.
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap_feed.h"

namespace {

using vesk::test::SoapFeeder;
using vesk::test::SoapFeedResult;

std::vector<std::string> corpus_files()
{
    std::vector<std::string> files;
    if (DIR *d = opendir(SOAP_FUZZ_REGRESSION_DIR)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(e->d_name);
        closedir(d);
    }
    return files;
}

std::string file_bytes(const std::string &name)
{
    std::ifstream in(std::string(SOAP_FUZZ_REGRESSION_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SoapFuzzRegressions, KeptInputsRunToAnEndAndAreAnswered)
{
    SoapFeeder feeder;
    ASSERT_TRUE(feeder.ok());
    std::vector<std::string> files = corpus_files();
    ASSERT_FALSE(files.empty()) << "the kept inputs are missing";
    int seeds = 0;
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        std::string data = file_bytes(f);
        if (data.empty())
            continue;
        SoapFeedResult r = feeder.feed(vesk::test::soap_feed_post(data.substr(1), (unsigned char)data[0]));
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.hung);
        if (!r.reply.empty()) {
            EXPECT_EQ(r.reply.rfind("HTTP/1.1 ", 0), 0u) << r.reply.substr(0, 200);
        }
        if (f.rfind("seed-call-", 0) == 0) {
            seeds++;
            EXPECT_TRUE(r.reached_call) << r.reply;
            EXPECT_TRUE(r.ran(ST_ParseSOAPHeader) && r.ran(ST_ParseSOAPBody) && r.ran(ST_XML2Vnx));
            // The stand-in's failure comes back as the fault of the reply.
            EXPECT_NE(r.reply.find("no such entry"), std::string::npos) << r.reply;
        }
    }
    EXPECT_GT(seeds, 0) << "no well-formed request among the kept inputs";
}

} // namespace
