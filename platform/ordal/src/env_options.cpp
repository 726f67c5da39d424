/*
 * env_options.cpp - the process environment, the platform's yes-tests and
 * decimal conversion, the option parser and the program name.
 *
 * Called by every program of the system at start-up and by modules that
 * read their switches.  env_mutex() serialises the library's environment
 * reads and writes.  The option parser keeps process-wide state (the
 * vnx_opt* words) and is meant for the main thread's start-up only.  The
 * program name is published through an atomic pointer to a string that is
 * never freed, so a reader never sees a half-written name.
 */
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "ordal_internal.h"

namespace ordal {

std::mutex &env_mutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::string env_string(const char *name)
{
    const char *v = vnx_getenv(name);
    return v ? std::string(v) : std::string();
}

size_t copy_cut(char *buf, size_t size, const std::string &s)
{
    if (!buf || size == 0)
        return 0;
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return n;
}

} // namespace ordal

extern "C" {

const char *vnx_getenv(const char *name)
{
    if (!name || !*name)
        return nullptr;
    std::lock_guard<std::mutex> g(ordal::env_mutex());
    return getenv(name);
}

int vnx_putenv(const char *assignment)
{
    if (!assignment)
        return -1;
    const char *eq = strchr(assignment, '=');
    if (!eq || eq == assignment)
        return -1;
    std::string name(assignment, eq);
    // setenv copies both parts, so the caller's text may go away at once.
    std::lock_guard<std::mutex> g(ordal::env_mutex());
    return setenv(name.c_str(), eq + 1, 1) == 0 ? 0 : -1;
}

int vnx_is_yes(const char *text)
{
    return vnx_yes_no(text) == VNX_YN_YES;
}

int vnx_yes_no(const char *text)
{
    if (!text)
        return VNX_YN_UNKNOWN;
    if (strcasecmp(text, "y") == 0 || strcasecmp(text, "yes") == 0)
        return VNX_YN_YES;
    if (strcasecmp(text, "n") == 0 || strcasecmp(text, "no") == 0)
        return VNX_YN_NO;
    return VNX_YN_UNKNOWN;
}

int vnx_answer_is_yes(const char *line)
{
    if (!line)
        return 0;
    while (*line == ' ' || *line == '\t')
        line++;
    size_t n = strlen(line);
    while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
        n--;
    std::string word(line, n);
    return vnx_is_yes(word.c_str());
}

int vnx_atoi(const char *text)
{
    if (!text)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool neg = false;
    if (*text == '+' || *text == '-')
        neg = *text++ == '-';
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + (*text - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1; // keeps the loop from overflowing
    }
    if (neg)
        return v > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

/* ---------------------------------------------------------------------
 * Option parser
 * ------------------------------------------------------------------- */

char *vnx_optarg = nullptr;
int vnx_optind = 1;
int vnx_optopt = 0;
int vnx_opterr = 1;

// Letters still to be read from the group the last call started ("-abc"
// after 'a' leaves "bc").  vnx_optind already points past the group while
// its letters are handed out, so a caller who sets vnx_optind back to 1
// can always be told from one who goes on: the pending letters are used
// only while vnx_optind and ARGV are what the last call left.
static const char *opt_pending = nullptr;
static int opt_pending_ind = -1;
static char *const *opt_pending_argv = nullptr;

static int opt_result(char *const argv[], int c)
{
    if (opt_pending && *opt_pending == '\0')
        opt_pending = nullptr;
    opt_pending_ind = vnx_optind;
    opt_pending_argv = argv;
    return c;
}

int vnx_getopt(int argc, char *const argv[], const char *optstring)
{
    if (!optstring)
        optstring = "";
    if (vnx_optind <= 0) {
        vnx_optind = 1;
        opt_pending = nullptr;
    }
    if (opt_pending && (vnx_optind != opt_pending_ind || argv != opt_pending_argv))
        opt_pending = nullptr;
    vnx_optarg = nullptr;
    if (!opt_pending) {
        if (!argv || vnx_optind >= argc || !argv[vnx_optind])
            return -1;
        const char *arg = argv[vnx_optind];
        if (arg[0] != '-' || arg[1] == '\0')
            return -1;
        vnx_optind++;
        if (strcmp(arg, "--") == 0)
            return opt_result(argv, -1);
        opt_pending = arg + 1;
    }
    bool quiet = optstring[0] == ':';
    int c = static_cast<unsigned char>(*opt_pending++);
    vnx_optopt = c;
    const char *spec = (c == ':') ? nullptr : strchr(quiet ? optstring + 1 : optstring, c);
    if (!spec) {
        if (vnx_opterr && !quiet)
            fprintf(stderr, "%s: unknown option -- %c\n", vnx_get_program_name(), c);
        return opt_result(argv, '?');
    }
    if (spec[1] != ':')
        return opt_result(argv, c);
    if (*opt_pending != '\0') {
        vnx_optarg = const_cast<char *>(opt_pending);
    } else if (vnx_optind < argc && argv[vnx_optind]) {
        vnx_optarg = argv[vnx_optind++];
    } else {
        opt_pending = nullptr;
        if (vnx_opterr && !quiet)
            fprintf(stderr, "%s: option requires an argument -- %c\n", vnx_get_program_name(), c);
        return opt_result(argv, quiet ? ':' : '?');
    }
    opt_pending = nullptr;
    return opt_result(argv, c);
}

int vnx_help_asked(int argc, char *const argv[], const char *optstring)
{
    if (!argv)
        return 0;
    const char *letters = optstring ? optstring : "";
    if (letters[0] == ':')
        letters++;
    for (int i = 1; i < argc && argv[i]; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0)
            return 1;
        if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0)
            return 0;
        if (arg[1] == '-')
            continue; // another long word: an unknown option, no help
        for (const char *p = arg + 1; *p; p++) {
            const char *spec = *p == ':' ? nullptr : strchr(letters, *p);
            if (!spec) {
                if (*p == 'h')
                    return 1;
                continue;
            }
            if (spec[1] == ':') {
                if (p[1] == '\0')
                    i++; // the argument is the next word
                break;
            }
        }
    }
    return 0;
}

int vnx_args_preprocess(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    return 0;
}

const char *vnx_basename(const char *path)
{
    if (!path)
        return "";
    const char *last = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return last;
}

static std::atomic<const char *> g_program_name{nullptr};

void vnx_program_name(const char *name)
{
    if (!name)
        return;
    // Names stay alive for the life of the process: readers on other threads
    // may still hold the previous pointer.
    static std::mutex *m = new std::mutex;
    static std::list<std::string> *names = new std::list<std::string>;
    std::lock_guard<std::mutex> g(*m);
    names->emplace_back(name);
    g_program_name.store(names->back().c_str(), std::memory_order_release);
}

const char *vnx_get_program_name(void)
{
    const char *n = g_program_name.load(std::memory_order_acquire);
    return n ? n : "unknown";
}

} // extern "C"
