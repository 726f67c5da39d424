// String hash, regular expressions, dynamic loading, Base64, paths,
// temporary names, random bytes and the tool helpers.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ulog_reader.h"
#include "vnx_ordal.h"

namespace {

TEST(StrHash, StableValues)
{
    // 32-bit FNV-1a reduced modulo n; the values must not change between
    // builds, since tables and message ids depend on them.
    const struct {
        const char *text;
        int n;
        int expect;
    } cases[] = {
        {"", 100, 61}, {"a", 1000, 220}, {"DROSK", 1024, 138}, {"urn:uuid:1234", 100, 57}, {"foobar", 4095, 1015},
    };
    // The empty text leaves the FNV-1a start value 2166136261, which modulo 100 is 61; "a" hashes
    // to 3826002220, which modulo 1000 is 220.
    for (const auto &c : cases)
        EXPECT_EQ(vnx_strhash(c.text, c.n), c.expect) << c.text;
}

TEST(StrHash, RangeAndRefusals)
{
    // Many hashes exceed INT_MAX, such as 3826002220 for "a", so the reduction has to be done
    // unsigned or some results would be negative.
    for (int n : {1, 7, 100, 1024}) {
        for (int i = 0; i < 500; i++) {
            int h = vnx_strhash(("key" + std::to_string(i)).c_str(), n);
            EXPECT_GE(h, 0);
            EXPECT_LT(h, n);
        }
    }
    EXPECT_EQ(vnx_strhash("x\xff\x80", 1), 0);
    // A null text or a modulus below 1 gives -1, which can't be mistaken for a result because
    // those start at 0.
    EXPECT_EQ(vnx_strhash(nullptr, 100), -1);
    EXPECT_EQ(vnx_strhash("x", 0), -1);
    EXPECT_EQ(vnx_strhash("x", -5), -1);
}

TEST(Regex, BasicExtendedAndErrors)
{
    // The same object serves each expression in turn, so it is freed before the next compile.
    vnx_regex_t re;
    ASSERT_EQ(vnx_regcomp(&re, "^a.c", 0), 0);
    EXPECT_EQ(vnx_regexec(&re, "abcd"), 0);
    EXPECT_NE(vnx_regexec(&re, "xabc"), 0);
    // A null text counts as no match.
    EXPECT_NE(vnx_regexec(&re, nullptr), 0);
    vnx_regfree(&re);
    vnx_regfree(&re); // a second free does nothing

    // The extended flag is needed here, because basic syntax takes the plain parentheses as
    // ordinary characters.
    ASSERT_EQ(vnx_regcomp(&re, "^(svc1|svc2)$", VNX_REG_EXTENDED), 0);
    EXPECT_EQ(vnx_regexec(&re, "svc2"), 0);
    EXPECT_NE(vnx_regexec(&re, "svc3"), 0);
    vnx_regfree(&re);

    ASSERT_EQ(vnx_regcomp(&re, "^echo", VNX_REG_ICASE), 0);
    EXPECT_EQ(vnx_regexec(&re, "ECHO service"), 0);
    vnx_regfree(&re);

    int rc = vnx_regcomp(&re, "a[", 0);
    EXPECT_NE(rc, 0);
    EXPECT_NE(vnx_regexec(&re, "a["), 0); // a failed expression matches nothing
    char text[128] = "";
    EXPECT_GT(vnx_regerror(rc, &re, text, sizeof text), 1u);
    EXPECT_GT(strlen(text), 0u);
    // Freeing is also allowed after a failed compile, so a caller can clean up the same way on
    // both paths.
    vnx_regfree(&re);
    EXPECT_NE(vnx_regcomp(&re, nullptr, 0), 0);
    EXPECT_NE(vnx_regcomp(nullptr, "a", 0), 0);
}

// Each test gets a fresh fixture, so the log capture and the temporary directory are in place
// before the test body runs.
class DynamicLoading : public ::testing::Test {
protected:
    vesk::test::UlogCapture cap;
    vesk::test::TempDir tmp;
};

TEST_F(DynamicLoading, LoadResolveAndUnload)
{
    void *h = nullptr;
    // VNX_DLTEST_LIB has to name a library exporting vnx_dltest_answer, whose C linkage lets it be
    // found under its plain name.
    ASSERT_EQ(vnx_dlopen(VNX_DLTEST_LIB, &h), 0);
    ASSERT_NE(h, nullptr);
    void *sym = nullptr;
    ASSERT_EQ(vnx_dlsym(h, "vnx_dltest_answer", &sym), 0);
    // The cast must match the function's real signature, and the call has to come before
    // vnx_dlclose, after which the address may no longer be valid.
    EXPECT_EQ(reinterpret_cast<int (*)()>(sym)(), 42);
    // sym still holds the address found before, so the null check that follows proves that a
    // failed lookup clears it.
    EXPECT_EQ(vnx_dlsym(h, "vnx_dltest_no_such_symbol", &sym), VNX_DL_NOTFOUND);
    EXPECT_EQ(sym, nullptr);
    EXPECT_EQ(vnx_dlclose(h), 0);
    EXPECT_TRUE(cap.lines().empty()); // not-found results are the caller's to report
}

TEST_F(DynamicLoading, ErrorCodes)
{
    // This file exists but can't be loaded, which separates VNX_DL_FAILED from VNX_DL_NOTFOUND.
    std::string junk = tmp.write("libjunk.so", "this is not a shared library\n");
    const struct {
        const char *what;
        std::string path;
        int expect;
    } cases[] = {
        {"missing file by path", tmp.path() + "/libmissing.so", VNX_DL_NOTFOUND},
        {"missing library by name", "libvnx_no_such_library_anywhere.so", VNX_DL_NOTFOUND},
        {"file that is no library", junk, VNX_DL_FAILED},
        {"empty name", "", VNX_DL_FAILED},
    };
    for (const auto &c : cases) {
        // Starting from a non-null value shows that a failed load resets the handle.
        void *h = reinterpret_cast<void *>(1);
        EXPECT_EQ(vnx_dlopen(c.path.c_str(), &h), c.expect) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    EXPECT_EQ(vnx_dlopen(nullptr, nullptr), VNX_DL_FAILED);
    // Failures other than a missing file are explained in the user log.
    auto lines = cap.messages("ORDAL_CAT", 7001);
    // The three messages come from the junk file, the empty name and the null call, in that order;
    // the two not-found rows add none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("libjunk.so"), std::string::npos) << lines[0];

    void *sym = nullptr;
    EXPECT_EQ(vnx_dlsym(nullptr, "x", &sym), VNX_DL_FAILED);
    EXPECT_EQ(vnx_dlclose(nullptr), -1);
}

// Encoding n bytes takes 4 characters for every 3 bytes begun, plus the closing null, and 2n + 8
// is always enough: for n = 1 that is 10 against 5. The failure text contains '<', which is no
// Base64 character, so it can't pass for a result.
std::string b64(const std::string &data)
{
    std::vector<char> out(data.size() * 2 + 8);
    long n = vnx_base64_encode(data.data(), data.size(), out.data(), out.size());
    return n < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(n));
}

// Returns the decoded length, or -1 with out emptied. The string is built from that length and not
// up to a null, so zero bytes in the data survive.
long unb64(const char *text, std::string &out)
{
    std::vector<char> buf(strlen(text) + 4);
    long n = vnx_base64_decode(text, buf.data(), buf.size());
    out = n < 0 ? "" : std::string(buf.data(), static_cast<size_t>(n));
    return n;
}

TEST(Base64, KnownVectors)
{
    const std::pair<const char *, const char *> v[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &p : v) {
        EXPECT_EQ(b64(p.first), p.second);
        std::string back;
        EXPECT_EQ(unb64(p.second, back), static_cast<long>(strlen(p.first)));
        EXPECT_EQ(back, p.first);
    }
}

TEST(Base64, RoundTripsOfRandomData)
{
    // Lengths 0 to 69 cover each remainder modulo 3, and with it no padding, one '=' and two.
    for (size_t n = 0; n < 70; n++) {
        std::string data(n, '\0');
        ASSERT_EQ(vnx_random_bytes(data.data(), n), 0);
        std::string back;
        ASSERT_EQ(unb64(b64(data).c_str(), back), static_cast<long>(n));
        EXPECT_EQ(back, data) << n;
    }
}

TEST(Base64, LenientReading)
{
    std::string out;
    EXPECT_EQ(unb64("Zm9v\r\nYmFy\n", out), 6);
    EXPECT_EQ(out, "foobar");
    // Blanks are skipped even between the data and its padding.
    EXPECT_EQ(unb64("  Zm8 = \n", out), 2);
    EXPECT_EQ(out, "fo");
    EXPECT_EQ(unb64("Zm8", out), 2); // padding left out
    EXPECT_EQ(out, "fo");
    // Two characters carry 12 bits, enough for one byte.
    EXPECT_EQ(unb64("Zg", out), 1);
}

TEST(Base64, BadInputIsRefused)
{
    // The refused forms include data after padding, too much padding, padding with no data, and
    // the '-' and '_' of the URL-safe alphabet. A single character left over, as in "Zm9vY",
    // carries only 6 bits and can't make a byte.
    for (const char *bad : {"Zg=a", "Z", "Zm9vY", "Zm9v!", "=Zg", "Zg===", "Zg==Zg==", "Z===", "====", "Zm9v-_"}) {
        std::string out;
        EXPECT_EQ(unb64(bad, out), -1) << bad;
    }
    // "Zm9v" decodes to 3 bytes, one more than fits.
    char small[2];
    EXPECT_EQ(vnx_base64_decode("Zm9v", small, sizeof small), -1);
    char enc[8];
    EXPECT_EQ(vnx_base64_encode("foobar", 6, enc, sizeof enc), -1); // needs 9
    EXPECT_EQ(vnx_base64_encode("foob", 4, enc, sizeof enc), -1);   // needs 9
    // Five bytes hold the 4 characters and the closing null exactly; the returned length leaves
    // out the null.
    EXPECT_EQ(vnx_base64_encode("foo", 3, enc, 5), 4);
    EXPECT_EQ(vnx_base64_decode(nullptr, small, sizeof small), -1);
}

// Slashes at the joint collapse into one however many each side brings, and an empty part adds
// none, so "" and "file" stay the relative "file".
TEST(Paths, JoinTable)
{
    const struct {
        const char *dir, *name, *expect;
    } cases[] = {
        {"/opt/vnx", "udataobj", "/opt/vnx/udataobj"},
        {"/opt/vnx/", "udataobj", "/opt/vnx/udataobj"},
        {"/opt/vnx", "/udataobj", "/opt/vnx/udataobj"},
        {"/opt/vnx//", "//udataobj", "/opt/vnx/udataobj"},
        {"/", "etc", "/etc"},
        {"", "file", "file"},
        {"/dir", "", "/dir"},
        {"rel", "a/b", "rel/a/b"},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_EQ(vnx_path_join(out, sizeof out, c.dir, c.name), 0) << c.dir << " + " << c.name;
        EXPECT_STREQ(out, c.expect);
    }
    char small[8];
    // "/abc/def" has 8 characters and needs a ninth byte for the null. On failure the buffer is
    // left empty, so no cut-off path can be used by mistake; "/abc/de" then fills the 8 bytes
    // exactly.
    EXPECT_EQ(vnx_path_join(small, sizeof small, "/abc", "def"), -1); // needs 9
    EXPECT_STREQ(small, "");
    EXPECT_EQ(vnx_path_join(small, sizeof small, "/abc", "de"), 0); // exactly fits
    EXPECT_EQ(vnx_path_join(small, sizeof small, nullptr, "x"), -1);
    EXPECT_TRUE(vnx_is_abs_path("/x"));
    EXPECT_FALSE(vnx_is_abs_path("x/y"));
    EXPECT_FALSE(vnx_is_abs_path(""));
    EXPECT_FALSE(vnx_is_abs_path(nullptr));
}

TEST(Paths, AppDir)
{
    const char *old = getenv("APPDIR");
    // The value is copied before setenv, since changing the variable may invalidate the pointer
    // from getenv.
    std::string saved = old ? old : "";
    // A list of directories comes back whole, without being split at the semicolon; when the
    // variable is unset the answer is the current directory.
    setenv("APPDIR", "/app/one;/app/two", 1);
    EXPECT_STREQ(vnx_appdir(), "/app/one;/app/two");
    unsetenv("APPDIR");
    EXPECT_STREQ(vnx_appdir(), ".");
    if (old)
        setenv("APPDIR", saved.c_str(), 1);
}

TEST(TempNames, UniqueCreatedAndPrivate)
{
    vesk::test::TempDir tmp;
    const char *old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    std::set<std::string> names;
    for (int i = 0; i < 50; i++) {
        // vnx_temp_name is not told the buffer's size, so callers have to provide enough room; the
        // check below holds the name under 256 characters.
        char buf[256];
        ASSERT_EQ(vnx_temp_name(nullptr, buf), 0);
        std::string n = buf;
        EXPECT_LT(n.size(), 256u);
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // directory prefix.
        EXPECT_EQ(n.rfind(tmp.path() + "/", 0), 0u) << n;
        struct stat st;
        // The file must already exist on return, which reserves the name, and only its owner may
        // read or write it.
        ASSERT_EQ(stat(buf, &st), 0) << n;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(names.insert(n).second) << n;
    }
    // In 256 bytes, 250 letters, a slash and the null leave 4 characters for the file name, and
    // the call has to refuse.
    setenv("TMPDIR", (std::string(250, 'd')).c_str(), 1);
    char buf[256];
    EXPECT_EQ(vnx_temp_name(nullptr, buf), -1);
    // A directory that does not exist is an error too, with no fallback to another place.
    setenv("TMPDIR", "/nonexistent/vnx/tmp", 1);
    EXPECT_EQ(vnx_temp_name(nullptr, buf), -1);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(RandomBytes, FillsAndDiffers)
{
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(vnx_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(vnx_random_bytes(b, sizeof b), 0);
    // Two equal blocks of 32 random bytes are too unlikely to matter, so equality means the
    // generator repeats itself or writes nothing.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // A null buffer is accepted only when no bytes are asked for.
    EXPECT_EQ(vnx_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(vnx_random_bytes(nullptr, 4), -1);
}

// Saves VNXCONFIG before each test and puts it back afterwards. had_ keeps an unset variable apart
// from an empty one, which saved_ alone could not do.
class ConfigHeader : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("VNXCONFIG");
        had_ = old != nullptr;
        saved_ = old ? old : "";
    }
    void TearDown() override
    {
        if (had_)
            setenv("VNXCONFIG", saved_.c_str(), 1);
        else
            unsetenv("VNXCONFIG");
    }
    vesk::test::TempDir tmp;
    bool had_ = false;
    std::string saved_;
};

TEST_F(ConfigHeader, ReadsAdminAndMaster)
{
    // The comment line and the unknown OTHER entry must not disturb the two values that are read.
    std::string f = tmp.write("vnxconfig", "# domain configuration\nADMIN_UID 1234\nMASTER hostA\nOTHER x\n");
    setenv("VNXCONFIG", f.c_str(), 1);
    vnx_config_header hdr;
    ASSERT_EQ(vnx_config_read_header(&hdr), 0);
    EXPECT_EQ(hdr.admin_uid, 1234);
    EXPECT_STREQ(hdr.master, "hostA");
    EXPECT_TRUE(vnx_is_master(&hdr, "hostA"));
    // Machine names are compared without regard to case.
    EXPECT_TRUE(vnx_is_master(&hdr, "HOSTA"));
    EXPECT_FALSE(vnx_is_master(&hdr, "hostB"));
    EXPECT_FALSE(vnx_is_master(&hdr, nullptr));
    // No header is passed here, so the answer depends on VNXCONFIG still pointing to the file
    // written above.
    EXPECT_TRUE(vnx_is_app_admin(1234));
    EXPECT_FALSE(vnx_is_app_admin(1235));
}

TEST_F(ConfigHeader, MissingOrUnreadable)
{
    vnx_config_header hdr;
    unsetenv("VNXCONFIG");
    EXPECT_EQ(vnx_config_read_header(&hdr), -1);
    setenv("VNXCONFIG", (tmp.path() + "/none").c_str(), 1);
    EXPECT_EQ(vnx_config_read_header(&hdr), -1);
    EXPECT_EQ(vnx_config_read_header(nullptr), -1);
    // Without a configuration only the superuser running the process counts.
    EXPECT_EQ(vnx_is_app_admin(0) != 0, geteuid() == 0);
    EXPECT_FALSE(vnx_is_app_admin(987654));

    // A bad number does not fail the whole read: admin_uid becomes -1, and the master from the
    // other line is kept.
    std::string f = tmp.write("partial", "MASTER m1\nADMIN_UID notanumber\n");
    setenv("VNXCONFIG", f.c_str(), 1);
    ASSERT_EQ(vnx_config_read_header(&hdr), 0);
    EXPECT_EQ(hdr.admin_uid, -1);
    EXPECT_STREQ(hdr.master, "m1");
    EXPECT_FALSE(vnx_is_master(&hdr, ""));
}

// system returns a wait status, not the plain exit code. A shell killed by a signal has no exit
// code at all and counts as failed, as does -1, which system returns when it can't start a child.
TEST(Tools, ShellStatus)
{
    EXPECT_FALSE(vnx_shell_status_failed(system("exit 0")));
    EXPECT_TRUE(vnx_shell_status_failed(system("exit 3")));
    EXPECT_TRUE(vnx_shell_status_failed(system("kill -9 $$")));
    EXPECT_TRUE(vnx_shell_status_failed(-1));
}

int wizard_yes()
{
    return 1;
}

TEST(Tools, WizardCheckCanBeReplaced)
{
    vnx_set_wizard_check(wizard_yes);
    EXPECT_EQ(vnx_wizard_check(), 1);
    // Null brings back the built-in check, which answers by whether standard input is a terminal.
    // The replacement is global, so it must not outlive this test.
    vnx_set_wizard_check(nullptr);
    EXPECT_EQ(vnx_wizard_check(), isatty(STDIN_FILENO) ? 1 : 0);
}

TEST(Tools, PasswordFromTheEnvironment)
{
    // With the variable set the password is taken from it, so the test does not wait at a prompt.
    setenv("VNX_TEST_APP_PW", "s3cret", 1);
    const char *pw = vnx_get_password("Password: ", "VNX_TEST_APP_PW");
    ASSERT_NE(pw, nullptr);
    // The comparison comes before unsetenv, in case pw points into the environment.
    EXPECT_STREQ(pw, "s3cret");
    unsetenv("VNX_TEST_APP_PW");
}

TEST(Tools, MachineAndUserNames)
{
    // VNX_MACHINE overrides the machine's name; without it some non-empty name must still be
    // found.
    setenv("VNX_MACHINE", "domhost", 1);
    EXPECT_STREQ(vnx_machine_name(), "domhost");
    unsetenv("VNX_MACHINE");
    ASSERT_NE(vnx_machine_name(), nullptr);
    EXPECT_GT(strlen(vnx_machine_name()), 0u);
    EXPECT_EQ(vnx_getuid(), static_cast<long>(getuid()));
    // This needs an entry in the user database for the account running the tests.
    EXPECT_NE(vnx_user_entry_by_uid(vnx_getuid()), nullptr);
    EXPECT_EQ(vnx_user_entry_by_uid(-1), nullptr);
}

int g_signals = 0;
void on_usr1(int)
{
    g_signals++;
}

TEST(Tools, SignalReturnsThePreviousHandler)
{
    // The handler found at the start is kept so that it can be put back at the end. Each later
    // call must return what the call before it installed.
    vnx_sighandler_t first = vnx_signal(SIGUSR1, on_usr1);
    EXPECT_NE(first, SIG_ERR);
    EXPECT_EQ(vnx_signal(SIGUSR1, SIG_IGN), on_usr1);
    EXPECT_EQ(vnx_signal(SIGUSR1, on_usr1), SIG_IGN);
    // raise returns only after the handler has run in this thread, so the counter can be checked
    // at once.
    raise(SIGUSR1);
    EXPECT_EQ(g_signals, 1);
    vnx_signal(SIGUSR1, first);
    // -1 is no signal number, so the call reports SIG_ERR as the standard signal function does.
    EXPECT_EQ(vnx_signal(-1, on_usr1), SIG_ERR);
}

TEST(Tools, PagerOnlyOnATerminal)
{
    // On a terminal the call below could start a real pager, so the test only runs with redirected
    // output, where 0 means none was started.
    if (isatty(STDOUT_FILENO))
        GTEST_SKIP() << "standard output is a terminal";
    EXPECT_EQ(vnx_pager_start(), 0);
    vnx_pager_end(); // nothing to end
}

TEST(Tools, VersionAndStartupCalls)
{
    // The version text goes to standard output, so it is captured there and checked for the word
    // "release" and a closing line end.
    testing::internal::CaptureStdout();
    vnx_print_version();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("release"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    vnx_tool_start(vnx_thread_ctx());
    EXPECT_EQ(vnx_engine_prepare(vnx_thread_ctx(), nullptr), 0);
}

} // namespace
