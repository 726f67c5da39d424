// The passwords of private key files: looked up by the key's name in the
// owner-only password file, a long one handed back in a buffer of its own,
// and a file others may read refused whole.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tembra.h"
#include "ulog_reader.h"

namespace {

using vesk::test::TempDir;
using vesk::test::UlogCapture;

// A failed lookup carries no password text, and the table below expects its length to be -1. The
// replaced flag records whether the call pointed the caller's buffer somewhere else.
struct Lookup {
    int result;
    int length;
    std::string password;
    bool replaced;
};

Lookup lookup(const char *key)
{
    char area[256] = "untouched";
    char *buffer = area;
    Lookup l{};
    l.result = cfg_get_key_password(nullptr, key, &buffer, &l.length);
    // The call receives the address of the pointer, so comparing it with area afterwards shows
    // whether another buffer was handed back.
    l.replaced = buffer != area;
    if (l.result == 0)
        l.password.assign(buffer, (size_t)l.length);
    if (l.replaced) {
        // A replaced buffer belongs to the caller. It is wiped before free, while length still
        // tells its size; the password has already been copied out above.
        memset(buffer, 0, (size_t)l.length);
        free(buffer);
    }
    return l;
}

TEST(KeyPassword, TheOwnersFileAnswersByTheKeysName)
{
    UlogCapture log;
    TempDir dir;
    const std::string longer(300, 'p');
    // The first line ends in CR LF and its password holds a colon, so the expected value proves
    // that the CR is dropped and only the first colon separates.
    std::string file = dir.write("keypass", "alice:alice pw:with colon\r\nbob:\n" "alice2:other\n" "long:" + longer +
                                                "\n");
    chmod(file.c_str(), 0600);
    setenv("VESK_KEYPASS_FILE", file.c_str(), 1);
    struct Case {
        const char *what;
        const char *key;
        int result;
        std::string password;
        bool replaced;
    } cases[] = {
        {"the first entry of the name, the rest of the line after the first colon", "alice", 0,
         "alice pw:with colon", false},
        {"an empty password is a password", "bob", 0, "", false},
        {"a name that is a prefix of another's is no match", "alic", -1, "", false},
        {"a password longer than the caller's buffer comes in one of its own", "long", 0, longer, true},
        {"a name without an entry", "carol", -1, "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Lookup l = lookup(k.key);
        EXPECT_EQ(l.result, k.result);
        EXPECT_EQ(l.length, k.result == 0 ? (int)k.password.size() : -1);
        EXPECT_EQ(l.password, k.password);
        EXPECT_EQ(l.replaced, k.replaced);
    }
    chmod(file.c_str(), 0640);
    EXPECT_EQ(lookup("alice").result, -1) << "a file others may read is no place for a password";
    // The capture has run since the start of the test, so a count of one also shows that the
    // lookups at mode 0600 logged no such warning.
    EXPECT_EQ(log.containing("may be read by others").size(), 1u);
    EXPECT_TRUE(log.containing("alice pw").empty()) << "no password in the log";
    unsetenv("VESK_KEYPASS_FILE");
    EXPECT_EQ(lookup("alice").result, -1) << "no file configured";
}

} // namespace
