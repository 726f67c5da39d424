// The version banner (patch level from VNXDIR, stderr or the user log) and
// the product notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "kestin.h"
#include "ulog_reader.h"
#include "vnx_ordal.h"

namespace {

using vesk::test::TempDir;
using vesk::test::UlogCapture;

// The trailing blank is part of the prefix, since the tests append the patch level straight to it.
const std::string kBanner = "INFO: Vantrel Vesk, Version " KESTIN_TEST_RELEASE ", 64-bit, Patch Level ";

// Runs the test under its own program name and VNXDIR, restoring both.
class Banner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both values are saved before the test changes them. The environment belongs to the whole
        // process, so a VNXDIR left behind would reach later tests. The value is copied because a
        // later setenv may invalidate the pointer from getenv.
        saved_program_ = vnx_get_program_name();
        if (const char *v = getenv("VNXDIR"))
            saved_vnxdir_ = v;
        // A name other than drosk and zevozizu, so that the banner goes to stderr unless a test
        // picks another name.
        vnx_program_name("kestin_version_test");
    }
    void TearDown() override
    {
        vnx_program_name(saved_program_.c_str());
        // The optional tells an unset variable from one set to an empty string, and each is
        // restored as it was.
        if (saved_vnxdir_)
            setenv("VNXDIR", saved_vnxdir_->c_str(), 1);
        else
            unsetenv("VNXDIR");
    }
    // The capture starts before the call and ends with it, so each result holds the output of one
    // banner only. gtest allows one stderr capture at a time, so callers must not hold their own.
    static std::string banner_on_stderr()
    {
        ::testing::internal::CaptureStderr();
        WS_printversion();
        return ::testing::internal::GetCapturedStderr();
    }

    TempDir dir_;

private:
    std::string saved_program_;
    std::optional<std::string> saved_vnxdir_;
};

// The kind decides what stands at the patch file's path before the banner is printed. The content
// is used for File only, and the level is the text expected after the banner's prefix.
struct PatchCase {
    const char *name;
    enum { File, NoFile, Directory, NoVnxdir } kind;
    std::string content;
    const char *level;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PatchCase &c, std::ostream *os)
{
    *os << c.name;
}

// WithParamInterface adds the parameter without a second ::testing::Test base, which Banner
// already brings.
class PatchLevel : public Banner, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchLevel, BannerCarriesIt)
{
    const PatchCase &c = GetParam();
    // Set for every kind first; NoVnxdir removes it again below, and NoFile needs no branch
    // because the directory simply stays without the file.
    setenv("VNXDIR", dir_.path().c_str(), 1);
    if (c.kind == PatchCase::File)
        dir_.write("udataobj/patchlev_vesk", c.content);
    else if (c.kind == PatchCase::Directory)
        std::filesystem::create_directories(dir_.path() + "/udataobj/patchlev_vesk");
    else if (c.kind == PatchCase::NoVnxdir)
        unsetenv("VNXDIR");
    // The whole output is compared, so an additional line or a stray carriage return fails the
    // case too.
    EXPECT_EQ(banner_on_stderr(), kBanner + c.level + "\n");
}

// The level is the start of the last line, at most three characters in these rows: "013 third"
// gives 013, "7" gives 7, and 042 followed by 400 x gives 042. No file or an empty one gives
// "(none)". A directory at the path gives "unknown", and it cannot be read as a file even by root,
// whom permission bits would not stop.
INSTANTIATE_TEST_SUITE_P(
    Version, PatchLevel,
    ::testing::Values(PatchCase{"LastLineGivesTheLevel", PatchCase::File, "001 first\n007 second\n013 third\n", "013"},
                      PatchCase{"LastLineWithoutNewline", PatchCase::File, "001\n013", "013"},
                      PatchCase{"CrLfLineEnd", PatchCase::File, "013\r\n", "013"},
                      PatchCase{"ShortLine", PatchCase::File, "7\n", "7"},
                      PatchCase{"LongLastLineKeepsItsStart", PatchCase::File,
                                "001\n042" + std::string(400, 'x') + "\n", "042"},
                      PatchCase{"EmptyFile", PatchCase::File, "", "(none)"},
                      PatchCase{"MissingFile", PatchCase::NoFile, "", "(none)"},
                      PatchCase{"NoInstallationDirectory", PatchCase::NoVnxdir, "", "(none)"},
                      PatchCase{"UnreadableFile", PatchCase::Directory, "", "unknown"}),
    [](const ::testing::TestParamInfo<PatchCase> &i) { return std::string(i.param.name); });

TEST_F(Banner, InsideTheGatewayItGoesToTheUserLog)
{
    setenv("VNXDIR", dir_.path().c_str(), 1);
    dir_.write("udataobj/patchlev_vesk", "013\n");
    // The mixed spellings show that the program name is compared without regard to case.
    for (const char *program : {"drosk", "ZEVOZIZU", "Drosk", "zevozizu"}) {
        vnx_program_name(program);
        // A new capture for each name, so the count of 1 below belongs to this program alone.
        UlogCapture ulog;
        EXPECT_EQ(banner_on_stderr(), "") << program;
        EXPECT_EQ(ulog.containing(kBanner + "013").size(), 1u) << program;
    }
    // "droskx" begins with a gateway name, so a prefix comparison would wrongly send its banner to
    // the user log.
    for (const char *program : {"droskx", "tolvar"}) {
        vnx_program_name(program);
        UlogCapture ulog;
        EXPECT_EQ(banner_on_stderr(), kBanner + "013\n") << program;
        EXPECT_TRUE(ulog.containing("Vantrel Vesk").empty()) << program;
    }
}

TEST(Notice, ThreeLinesStartingWithTheProgramName)
{
    ::testing::internal::CaptureStderr();
    int n = WS_cpnotice("tolvar");
    std::string out = ::testing::internal::GetCapturedStderr();
    // Fatal on purpose: with three newlines present, the size() - 2 below cannot wrap and an
    // earlier newline is certain to be found.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    EXPECT_EQ(out.rfind("tolvar: Vantrel Vesk", 0), 0u);
    EXPECT_NE(out.find("Copyright"), std::string::npos);
    // The search starts before the final newline and finds the one that ends the line before. For
    // "a\nbc\n" it starts at 3, finds 1 and gives 2, so the last line counts 3 bytes with its
    // newline.
    size_t last = out.rfind('\n', out.size() - 2) + 1;
    EXPECT_EQ(n, int(out.size() - last)) << "the result is the length of the last line";
}

} // namespace
