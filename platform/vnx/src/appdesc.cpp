/*
 * appdesc.cpp - reads the application description (vnx_appdesc.h) and the
 * user file, and makes and checks password hashes.
 *
 * Callers: every part of the run time that needs the domain parameters or
 * the servers (through vnx_appdesc_get), the boot tool and the tests
 * (vnx_appdesc_parse).  The process-wide description is loaded once under a
 * std::once_flag and never changed afterwards.
 */
#include "vnx_appdesc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "vnx_ordal.h"

namespace {

// Used when vnx_password_hash is given a count of zero or less. Each hash text carries its own
// count, so a change here affects new hashes only.
constexpr int DEFAULT_ITERATIONS = 20000;
// Bounds the count when a hash is made, when one is read back and for DOMAINKEY iter=. Lowering it
// makes stored hashes with a higher count unreadable.
constexpr int MAX_ITERATIONS = 10000000;

// Carries the first error and the current line number through the parse. An empty err also has a
// meaning: parse_line uses it to tell an unknown keyword from a known one with a bad value.
struct Parser {
    std::string err;
    int line = 0;

    // Returns false every time, so a caller can report and leave with "return p.fail(...)". The
    // format positions are 2 and 3 because the hidden object pointer counts as argument 1.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        err = "line " + std::to_string(line) + ": " + buf;
        return false;
    }
};

// Splits LINE into words; quotes group, "\" escapes inside quotes.  False
// for an unterminated quote or a bad escape.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &why)
{
    words.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        // A "#" starts a comment only where a word would begin: a#b stays one word, and a quoted
        // "#x" is kept too.
        if (i >= n || line[i] == '#')
            break;
        // A word exists from here on even if nothing is added to it, so "" in the text gives an
        // empty word. Callers that need a value have to test for that.
        std::string w;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r'))
                break;
            // Quotes only switch the mode and do not end the word: arg="a b"c becomes the single
            // word arg=a bc.
            if (c == '"') {
                quoted = !quoted;
                i++;
                continue;
            }
            // Outside quotes a backslash is an ordinary character and is copied below as it
            // stands.
            if (quoted && c == '\\') {
                if (i + 1 >= n) {
                    why = "a backslash ends the line";
                    return false;
                }
                char e = line[i + 1];
                switch (e) {
                case 'n': w += '\n'; break;
                case 't': w += '\t'; break;
                case '\\': w += '\\'; break;
                case '"': w += '"'; break;
                default:
                    why = std::string("unknown escape \\") + e;
                    return false;
                }
                i += 2;
                continue;
            }
            w += c;
            i++;
        }
        if (quoted) {
            why = "a quote is not closed";
            return false;
        }
        words.push_back(w);
    }
    return true;
}

// A whole-word integer in C notation within [LO, HI].
bool to_long(const std::string &s, long lo, long hi, long &out)
{
    // An empty string has to be refused here: strtol would stop at its terminator and the *end
    // test below would accept it as 0.
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the C prefixes, so 0x10 is 16 and 010 is 8. Trailing characters leave *end
    // non-zero and an overflow sets errno; OUT is written only on success.
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Like to_long for unsigned 32-bit words. A leading minus is refused first because strtoul accepts
// it and wraps the value around.
bool to_u32(const std::string &s, uint32_t &out)
{
    if (s.empty() || s[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    // unsigned long may be wider than 32 bits, so strtoul alone would not report 0x100000000 as
    // too large.
    if (errno || *end || v > 0xFFFFFFFFul)
        return false;
    out = (uint32_t)v;
    return true;
}

// Stores 1 for yes and 0 for no; a word that is neither leaves OUT at its earlier value, such as a
// default.
bool to_yn(const std::string &s, int32_t &out)
{
    int yn = vnx_yes_no(s.c_str());
    if (yn == VNX_YN_UNKNOWN)
        return false;
    out = yn == VNX_YN_YES;
    return true;
}

// Refuses text that does not fit instead of cutting it. The terminator needs a byte, so a 32-byte
// field takes 31 characters; DST is untouched on failure.
bool copy_text(char *dst, size_t size, const std::string &s)
{
    if (s.size() >= size)
        return false;
    memcpy(dst, s.c_str(), s.size() + 1);
    return true;
}

// Uses malloc because vnx_appdesc_free releases these strings with free. NULL when memory runs
// out.
char *dup_cstr(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Splits "key=value"; false when there is no '='.
bool key_value(const std::string &w, std::string &k, std::string &v)
{
    // The first "=" separates, so env=A=b gives the key env and the value A=b. An empty key is
    // refused, an empty value is not.
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    k = w.substr(0, eq);
    v = w.substr(eq + 1);
    return true;
}

// Holds the lists while their lengths are still unknown. Servers keep their group as text, so a
// SERVER line may come before its GROUP line; finish resolves the names and copies everything into
// plain arrays.
struct Staged {
    std::vector<vnx_machine_desc> machines;
    std::vector<vnx_group_desc> groups;
    struct Server {
        vnx_server_desc d{};
        std::vector<std::string> args, env;
        std::string group;  // the group's name or number as written
    };
    std::vector<Server> servers;
    std::vector<vnx_service_desc> services;
};

// True when the line was a valid parameter. False means either that the keyword is not one of
// these (p.err stays empty) or that its value is bad (p.err is set); parse_line looks at p.err to
// tell which.
bool parse_params_word(Parser &p, const std::string &kw, const std::vector<std::string> &w,
                       vnx_appdesc *d)
{
    // Has to agree with the branches below: a keyword missing here ends as an unknown directive,
    // and one listed without a branch would be accepted and ignored.
    static const char *const words[] = {"SCANUNIT", "BLOCKTIME", "SECURITY", "SECURITY_WORD", "KEYSTRENGTH",
                                        "MAXSERVERS", "MAXSERVICES", "MAXCLIENTS", "QUEUE", "BOARDFLAGS",
                                        "APPOPTIONS", "APPSECOPTIONS"};
    if (std::find(std::begin(words), std::end(words), kw) == std::end(words))
        return false;
    vnx_domain_params &dp = d->params;
    long v;
    if (w.size() != 2)
        return p.fail("%s takes one value", kw.c_str());
    const std::string &a = w[1];
    if (kw == "SCANUNIT" || kw == "BLOCKTIME") {
        // The upper limit is the largest int16_t, so the cast below loses nothing.
        if (!to_long(a, 1, 32767, v))
            return p.fail("%s must be 1 to 32767", kw.c_str());
        (kw == "SCANUNIT" ? dp.scan_unit : dp.block_time) = (int16_t)v;
    } else if (kw == "SECURITY") {
        // The level may be given by name in either case or as a number; both end as 0, 1 or 2 in
        // the same field.
        if (strcasecmp(a.c_str(), "NONE") == 0)
            v = 0;
        else if (strcasecmp(a.c_str(), "APP_PW") == 0)
            v = 1;
        else if (strcasecmp(a.c_str(), "USER_AUTH") == 0)
            v = 2;
        else if (!to_long(a, 0, 2, v))
            return p.fail("SECURITY must be 0, 1, 2, NONE, APP_PW or USER_AUTH");
        dp.security_level = (int32_t)v;
    } else if (kw == "SECURITY_WORD") {
        if (!to_u32(a, dp.security_word))
            return p.fail("SECURITY_WORD must be a number");
    } else if (kw == "KEYSTRENGTH") {
        // The range check alone would let 0 through, hence the extra test.
        if (!to_long(a, -1, 3, v) || v == 0)
            return p.fail("KEYSTRENGTH must be 1, 2, 3 or -1");
        dp.key_strength = (int32_t)v;
    } else if (kw == "MAXSERVERS" || kw == "MAXSERVICES" || kw == "MAXCLIENTS" || kw == "QUEUE") {
        if (!to_long(a, 1, 100000, v))
            return p.fail("%s must be 1 to 100000", kw.c_str());
        int32_t &dst = kw == "MAXSERVERS" ? dp.max_servers
                       : kw == "MAXSERVICES" ? dp.max_services
                       : kw == "MAXCLIENTS" ? dp.max_clients
                                            : dp.queue_max;
        dst = (int32_t)v;
    } else if (kw == "BOARDFLAGS" || kw == "APPOPTIONS" || kw == "APPSECOPTIONS") {
        uint32_t &dst = kw == "BOARDFLAGS" ? dp.board_flags : kw == "APPOPTIONS" ? dp.app_options
                                                                                  : dp.app_security_options;
        if (!to_u32(a, dst))
            return p.fail("%s must be a number", kw.c_str());
    }
    return true;
}

// Expects the group, id and program in words 1 to 3 and key=value options after them. The server
// is staged only once every option is good; whether its group exists is left to finish.
bool parse_server(Parser &p, const std::vector<std::string> &w, Staged &st)
{
    if (w.size() < 4)
        return p.fail("SERVER needs a group, an id and a program");
    Staged::Server s;
    s.group = w[1];
    long v;
    if (!to_long(w[2], 1, 40000, v))
        return p.fail("a server id must be 1 to 40000");
    s.d.srvid = (int32_t)v;
    if (!copy_text(s.d.program, sizeof s.d.program, w[3]) || w[3].empty())
        return p.fail("bad program name");
    // Defaults for options that are not given. They are set before the loop so that control= and
    // wait= can replace them; queue_max stays 0 without queue=.
    s.d.control = 1;
    s.d.init_wait = 60;
    for (size_t i = 4; i < w.size(); i++) {
        std::string k, val;
        if (!key_value(w[i], k, val))
            return p.fail("\"%s\" is no key=value option", w[i].c_str());
        // arg= adds its value as one argument, spaces included, while args= splits its value into
        // several. Both append to the same list, so the order on the line is the order of the
        // arguments.
        if (k == "arg") {
            s.args.push_back(val);
        } else if (k == "args") {
            std::vector<std::string> parts;
            std::string why;
            // This is the second split: the first one has already removed the outer quotes.
            // args="-a \"b c\"" arrives here as -a "b c" and yields the two arguments -a and b c.
            if (!split_words(val, parts, why))
                return p.fail("args: %s", why.c_str());
            s.args.insert(s.args.end(), parts.begin(), parts.end());
        } else if (k == "env") {
            // The variable's name must not be empty, but its value may be: env=A= passes and
            // env==b does not. The find comes first, so val[0] is read only from a non-empty
            // string.
            if (val.find('=') == std::string::npos || val[0] == '=')
                return p.fail("env wants NAME=VALUE");
            s.env.push_back(val);
        } else if (k == "queue") {
            if (!to_long(val, 1, 100000, v))
                return p.fail("queue must be 1 to 100000");
            s.d.queue_max = (int32_t)v;
        } else if (k == "control") {
            if (!to_yn(val, s.d.control))
                return p.fail("control must be Y or N");
        } else if (k == "wait") {
            if (!to_long(val, 1, 3600, v))
                return p.fail("wait must be 1 to 3600 seconds");
            s.d.init_wait = (int32_t)v;
        } else {
            return p.fail("unknown server option %s", k.c_str());
        }
    }
    st.servers.push_back(std::move(s));
    return true;
}

bool parse_service(Parser &p, const std::vector<std::string> &w, Staged &st)
{
    if (w.size() < 2)
        return p.fail("SERVICE needs a name");
    vnx_service_desc s{};
    if (w[1].empty() || !copy_text(s.name, sizeof s.name, w[1]))
        return p.fail("a service name has 1 to 127 characters");
    // The load of a service whose line has no load= option.
    s.load = 50;
    for (size_t i = 2; i < w.size(); i++) {
        std::string k, val;
        long v;
        if (!key_value(w[i], k, val))
            return p.fail("\"%s\" is no key=value option", w[i].c_str());
        if (k == "sign") {
            if (!to_yn(val, s.sign))
                return p.fail("sign must be Y or N");
        } else if (k == "encrypt") {
            if (!to_yn(val, s.encrypt))
                return p.fail("encrypt must be Y or N");
        } else if (k == "load") {
            if (!to_long(val, 1, 1000000, v))
                return p.fail("load must be 1 to 1000000");
            s.load = (int32_t)v;
        } else {
            return p.fail("unknown service option %s", k.c_str());
        }
    }
    st.services.push_back(s);
    return true;
}

// Writes straight into D, not into the staged lists. Only part= is required; without salt= or
// iter= those fields keep what they held, which is zero from the allocation unless an earlier
// DOMAINKEY line set them.
bool parse_domainkey(Parser &p, const std::vector<std::string> &w, vnx_appdesc *d)
{
    bool part = false;
    for (size_t i = 1; i < w.size(); i++) {
        std::string k, val;
        long v;
        if (!key_value(w[i], k, val))
            return p.fail("DOMAINKEY wants salt=, iter= and part=");
        if (k == "salt") {
            if (!copy_text(d->key.salt, sizeof d->key.salt, val))
                return p.fail("the key salt is too long");
        } else if (k == "iter") {
            if (!to_long(val, 1, MAX_ITERATIONS, v))
                return p.fail("iter must be 1 to %d", MAX_ITERATIONS);
            d->key.iterations = (int32_t)v;
        } else if (k == "part") {
            // The decoded length must be exactly 40, which also turns a failed decode into an
            // error.
            if (vnx_base64_decode(val.c_str(), d->key.part, sizeof d->key.part) != 40)
                return p.fail("part must be 40 bytes in Base64");
            part = true;
        } else {
            return p.fail("unknown DOMAINKEY option %s", k.c_str());
        }
    }
    if (!part)
        return p.fail("DOMAINKEY needs part=");
    return true;
}

bool parse_line(Parser &p, const std::vector<std::string> &w, vnx_appdesc *d, Staged &st)
{
    // There is a first word: vnx_appdesc_parse skips lines that split into none.
    const std::string &kw = w[0];
    if (parse_params_word(p, kw, w, d))
        return true;
    // A known parameter with a bad value stops here. Without this test the search would go on and
    // replace its message with "unknown directive".
    if (!p.err.empty())
        return false;
    // Shared by the directives that take one non-empty text. If such a directive is repeated, the
    // last value stays.
    auto one = [&](char *dst, size_t size) {
        if (w.size() != 2)
            return p.fail("%s takes one value", kw.c_str());
        if (w[1].empty() || !copy_text(dst, size, w[1]))
            return p.fail("%s: the value is empty or too long", kw.c_str());
        return true;
    };
    long v;
    if (kw == "APPDIR")
        return one(d->appdir, sizeof d->appdir);
    if (kw == "RUNDIR")
        return one(d->rundir, sizeof d->rundir);
    if (kw == "MASTER")
        return one(d->master, sizeof d->master);
    if (kw == "APPPW")
        return one(d->apppw, sizeof d->apppw);
    if (kw == "USERS")
        return one(d->users, sizeof d->users);
    if (kw == "LOGONSVC")
        return one(d->logonsvc, sizeof d->logonsvc);
    if (kw == "SECTEST")
        return one(d->sectest, sizeof d->sectest);
    if (kw == "NOSELECT")
        return one(d->noselect, sizeof d->noselect);
    if (kw == "ADMIN_UID") {
        // 0 is a valid user id, so an ADMIN_UID that was not given is kept apart as -1, set in
        // vnx_appdesc_parse.
        if (w.size() != 2 || !to_long(w[1], 0, LONG_MAX, v))
            return p.fail("ADMIN_UID takes a user id");
        d->admin_uid = v;
        return true;
    }
    if (kw == "SECFLAGS") {
        if (w.size() != 2 || !to_u32(w[1], d->secflags))
            return p.fail("SECFLAGS takes a number");
        return true;
    }
    if (kw == "MACHINE") {
        vnx_machine_desc m{};
        // The name may be "*", which vnx_appdesc_machine uses for machines without a line of their
        // own.
        if (w.size() != 3 || !copy_text(m.name, sizeof m.name, w[1]) || !to_long(w[2], 0, 32767, v))
            return p.fail("MACHINE takes a name and a count of 0 to 32767");
        m.count = (int16_t)v;
        st.machines.push_back(m);
        return true;
    }
    if (kw == "GROUP") {
        vnx_group_desc g{};
        if (w.size() != 3 || w[1].empty() || !copy_text(g.name, sizeof g.name, w[1]) ||
            !to_long(w[2], 1, 32767, v))
            return p.fail("GROUP takes a name of 1 to 31 characters and an id of 1 to 32767");
        g.id = (int32_t)v;
        // Either a repeated id or a repeated name is refused, because servers may refer to a group
        // by both.
        for (const vnx_group_desc &o : st.groups)
            if (o.id == g.id || strcmp(o.name, g.name) == 0)
                return p.fail("group %s (%d) is described twice", g.name, g.id);
        st.groups.push_back(g);
        return true;
    }
    if (kw == "SERVER")
        return parse_server(p, w, st);
    if (kw == "SERVICE")
        return parse_service(p, w, st);
    if (kw == "DOMAINKEY")
        return parse_domainkey(p, w, d);
    return p.fail("unknown directive %s", kw.c_str());
}

// Resolves the staged servers' groups and moves everything into D.
bool finish(Parser &p, vnx_appdesc *d, Staged &st)
{
    p.line = 0;
    if (!d->appdir[0])
        return p.fail("APPDIR is missing");
    // Without RUNDIR the directory is "run" below APPDIR. A result of snprintf that reaches the
    // buffer size means the path was cut, which is an error.
    if (!d->rundir[0] && snprintf(d->rundir, sizeof d->rundir, "%s/run", d->appdir) >= (int)sizeof d->rundir)
        return p.fail("APPDIR is too long");
    if (d->rundir[0] != '/') {
        // The joined path is built in a separate buffer because d->rundir is itself one of the
        // inputs.
        char full[VNX_PATH_MAX];
        if (vnx_path_join(full, sizeof full, d->appdir, d->rundir) < 0)
            return p.fail("RUNDIR is too long");
        strcpy(d->rundir, full);
    }
    if (d->users[0] && d->users[0] != '/') {
        char full[VNX_PATH_MAX];
        if (vnx_path_join(full, sizeof full, d->appdir, d->users) < 0)
            return p.fail("the user file's path is too long");
        strcpy(d->users, full);
    }
    if (d->sectest[0] && d->sectest[0] != '/') {
        char full[VNX_PATH_MAX];
        if (vnx_path_join(full, sizeof full, d->appdir, d->sectest) < 0)
            return p.fail("the security test file's path is too long");
        strcpy(d->sectest, full);
    }
    if (d->params.security_level == VNX_SECURITY_APP_PW && !d->apppw[0])
        return p.fail("SECURITY 1 needs APPPW");
    if (d->params.security_level == VNX_SECURITY_USER_AUTH && !d->users[0])
        return p.fail("SECURITY 2 needs USERS");
    // The decoded parts are thrown away. The call only tests the format, so that a bad APPPW is
    // reported at load time and not at the first password check.
    if (d->apppw[0]) {
        uint8_t h[32], salt[64];
        size_t sl = sizeof salt;
        int it;
        if (vnx_password_hash_parts(d->apppw, h, salt, &sl, &it) < 0)
            return p.fail("APPPW is no password hash");
    }
    for (auto &s : st.servers) {
        long v;
        const vnx_group_desc *g = nullptr;
        // After "GROUP G1 10" a server may name its group as G1 or as 10. The text counts as a
        // number only if to_long accepts all of it.
        for (const vnx_group_desc &o : st.groups)
            if (o.name == s.group || (to_long(s.group, 1, 32767, v) && o.id == v))
                g = &o;
        if (!g)
            return p.fail("server %d names the unknown group %s", s.d.srvid, s.group.c_str());
        s.d.grpid = g->id;
    }
    // A server id has to be unique only within its group. The comparison uses the resolved group
    // ids, so one server written once with G1 and once with 10 is still found to be a duplicate.
    for (size_t i = 0; i < st.servers.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (st.servers[i].d.grpid == st.servers[j].d.grpid && st.servers[i].d.srvid == st.servers[j].d.srvid)
                return p.fail("server %d of group %d is described twice", st.servers[i].d.srvid,
                              st.servers[i].d.grpid);

    d->nmachines = (int32_t)st.machines.size();
    // One element more than needed: calloc of zero elements may return NULL, which the test below
    // would take for lack of memory.
    d->machines = static_cast<vnx_machine_desc *>(calloc(st.machines.size() + 1, sizeof(vnx_machine_desc)));
    d->ngroups = (int32_t)st.groups.size();
    d->groups = static_cast<vnx_group_desc *>(calloc(st.groups.size() + 1, sizeof(vnx_group_desc)));
    d->nservices = (int32_t)st.services.size();
    d->services = static_cast<vnx_service_desc *>(calloc(st.services.size() + 1, sizeof(vnx_service_desc)));
    d->servers = static_cast<vnx_server_desc *>(calloc(st.servers.size() + 1, sizeof(vnx_server_desc)));
    // On any failure from here on the caller hands D to vnx_appdesc_free, which copes with missing
    // arrays. nservers is still 0 at this point.
    if (!d->machines || !d->groups || !d->services || !d->servers)
        return p.fail("out of memory");
    std::copy(st.machines.begin(), st.machines.end(), d->machines);
    std::copy(st.groups.begin(), st.groups.end(), d->groups);
    std::copy(st.services.begin(), st.services.end(), d->services);
    for (auto &s : st.servers) {
        // nservers grows as each entry is started, so after a failure halfway the free visits
        // exactly the entries that may own memory.
        vnx_server_desc &o = d->servers[d->nservers++];
        o = s.d;
        // The zeroed extra element ends the list with NULL. The list holds the arg= and args=
        // values only; the program name stays in its own field.
        o.argv = static_cast<char **>(calloc(s.args.size() + 1, sizeof(char *)));
        o.envv = static_cast<char **>(calloc(s.env.size() + 1, sizeof(char *)));
        if (!o.argv || !o.envv)
            return p.fail("out of memory");
        // argc is raised before the result is tested. If the copy fails, the counted slot holds
        // NULL, and free ignores NULL.
        for (auto &a : s.args)
            if (!(o.argv[o.argc++] = dup_cstr(a)))
                return p.fail("out of memory");
        for (auto &e : s.env)
            if (!(o.envv[o.envc++] = dup_cstr(e)))
                return p.fail("out of memory");
    }
    return true;
}

// g_desc and g_error are written only inside the call_once of vnx_appdesc_get, and both accessors
// pass through it before reading, so no further lock is needed.
std::once_flag g_once;
vnx_appdesc *g_desc;
std::string g_error;

// Base64 without line ends; "" on failure.
std::string b64(const uint8_t *p, size_t n)
{
    // Four characters for every three bytes begun, plus the terminator: a 16-byte salt needs 4 * 6
    // + 1 = 25, a 32-byte hash 4 * 11 + 1 = 45. The resize below drops the unused end.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    long len = vnx_base64_encode(p, n, out.data(), out.size());
    if (len < 0)
        return "";
    out.resize((size_t)len);
    return out;
}

// Making and checking a hash both go through here, which keeps the digest the same on both sides.
// Changing it would make all stored hashes fail.
bool pbkdf2(const char *pw, size_t len, const uint8_t *salt, size_t saltlen, int iter, uint8_t *out, size_t outlen)
{
    return PKCS5_PBKDF2_HMAC(pw, (int)len, salt, (int)saltlen, iter, EVP_sha256(), (int)outlen, out) == 1;
}

// Reads the whole file PATH; false when it cannot be read.
bool read_file(const char *path, std::string &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    // Reaching the end is not an error, so only bad() counts. An empty file sets a failure flag on
    // ss, not on f, and reads as empty text.
    return !f.bad();
}

// Parses one user line into OUT; false for a malformed line.
bool parse_user(const std::vector<std::string> &w, vnx_user *out)
{
    vnx_user u{};
    // -1 marks a uid or gid that the line does not give, since 0 is a valid id.
    u.uid = -1;
    u.gid = -1;
    if (!copy_text(u.name, sizeof u.name, w[0]))
        return false;
    bool key = false;
    for (size_t i = 1; i < w.size(); i++) {
        std::string k, v;
        long n;
        if (!key_value(w[i], k, v))
            return false;
        if (k == "hash") {
            if (!copy_text(u.hash, sizeof u.hash, v))
                return false;
        } else if (k == "appkey") {
            if (!to_long(v, INT32_MIN, INT32_MAX, n))
                return false;
            u.appkey = (int32_t)n;
            key = true;
        } else if (k == "rights") {
            if (!to_u32(v, u.rights))
                return false;
        } else if (k == "uid" || k == "gid") {
            if (!to_long(v, 0, LONG_MAX, n))
                return false;
            (k == "uid" ? u.uid : u.gid) = n;
        } else if (k == "token") {
            if (!copy_text(u.token, sizeof u.token, v))
                return false;
        } else if (k == "digest") {
            // The digest is kept as raw bytes, which may include zeros, so its length is stored
            // beside it and it must not be handled as a C string.
            long dn = vnx_base64_decode(v.c_str(), reinterpret_cast<uint8_t *>(u.digest), sizeof u.digest);
            if (dn <= 0)
                return false;
            u.digest_length = (int32_t)dn;
        } else {
            return false;
        }
    }
    // hash= and appkey= are required, the other options are not. A separate flag records the key
    // because 0 is a valid key. OUT is written only after this test.
    if (!u.hash[0] || !key)
        return false;
    *out = u;
    return true;
}

// Walks the user file; MATCH picks the line.  1, 0 or -1 as vnx_user_lookup.
template <class Match>
int user_walk(const char *path, vnx_user *out, Match match)
{
    if (!path || !*path || !out)
        return -1;
    std::string text;
    if (!read_file(path, text))
        return -1;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> w;
    std::string why;
    while (std::getline(in, line)) {
        // A line that cannot be split ends the walk with -1, whoever it belongs to, because its
        // name is not known for certain.
        if (!split_words(line, w, why))
            return -1;
        if (w.empty())
            continue;
        vnx_user u;
        // A malformed line is no error yet: MATCH first decides whether it is the wanted one. When
        // ok is false, u has not been filled in, so a matcher must test ok before it reads u.
        bool ok = parse_user(w, &u);
        if (!match(w[0], ok, u))
            continue;
        // The wanted user's own line is malformed: that is an error, not "no such user".
        if (!ok)
            return -1;
        *out = u;
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

// Returns a new description that the caller releases with vnx_appdesc_free, or NULL with the first
// error in ERR. PATH is not opened; it is stored and put in front of the message, and may be NULL.
vnx_appdesc *vnx_appdesc_parse(const char *text, const char *path, char *err, size_t errsize)
{
    Parser p;
    // Zeroed memory matters here: finish reads an empty string as "not given", and
    // vnx_appdesc_free relies on NULL pointers and zero counts.
    vnx_appdesc *d = static_cast<vnx_appdesc *>(calloc(1, sizeof(vnx_appdesc)));
    if (!d || !text) {
        if (err && errsize)
            snprintf(err, errsize, "%s", d ? "no text" : "out of memory");
        free(d);
        return nullptr;
    }
    if (path)
        snprintf(d->path, sizeof d->path, "%s", path);
    d->admin_uid = -1;
    // The defaults are set before the first line is read so that directives replace them. They are
    // matched to the fields by position, so a field inserted into the structure shifts every value
    // after it.
    d->params = vnx_domain_params{1, 30, 0, 0, -1, 64, 1000, 1000, 1024, 0, 0, 0};
    strcpy(d->logonsvc, "..LOGON");
    Staged st;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> words;
    bool ok = true;
    while (ok && std::getline(in, line)) {
        // Blank and comment lines are counted too, which keeps the number in a message equal to
        // the one an editor shows.
        p.line++;
        std::string why;
        if (!split_words(line, words, why))
            ok = p.fail("%s", why.c_str());
        else if (!words.empty())
            ok = parse_line(p, words, d, st);
    }
    if (ok)
        ok = finish(p, d, st);
    if (!ok) {
        if (err && errsize)
            snprintf(err, errsize, "%s%s%s", path ? path : "", path ? ": " : "", p.err.c_str());
        vnx_appdesc_free(d);
        return nullptr;
    }
    return d;
}

vnx_appdesc *vnx_appdesc_load(const char *path, char *err, size_t errsize)
{
    std::string text;
    if (!path || !read_file(path, text)) {
        if (err && errsize)
            snprintf(err, errsize, "cannot read the application description %s: %s", path ? path : "(none)",
                     strerror(errno));
        return nullptr;
    }
    return vnx_appdesc_parse(text.c_str(), path, err, errsize);
}

// Accepts NULL and a description that finish left half built. The arrays are tested or passed to
// free as NULL, and the counts cover just the slots that were filled.
void vnx_appdesc_free(vnx_appdesc *d)
{
    if (!d)
        return;
    for (int i = 0; d->servers && i < d->nservers; i++) {
        for (int j = 0; j < d->servers[i].argc; j++)
            free(d->servers[i].argv[j]);
        for (int j = 0; j < d->servers[i].envc; j++)
            free(d->servers[i].envv[j]);
        free(d->servers[i].argv);
        free(d->servers[i].envv);
    }
    free(d->servers);
    free(d->machines);
    free(d->groups);
    free(d->services);
    free(d);
}

const vnx_appdesc *vnx_appdesc_get(void)
{
    // A failure is remembered like a success: later calls return NULL without another attempt,
    // even if VNXCONFIG is set by then. The description belongs to the process, so callers must
    // not free it.
    std::call_once(g_once, [] {
        const char *path = vnx_getenv("VNXCONFIG");
        if (!path || !*path) {
            g_error = "VNXCONFIG is not set";
            return;
        }
        char err[1024];
        g_desc = vnx_appdesc_load(path, err, sizeof err);
        if (!g_desc) {
            g_error = err;
            vnx_userlog("%s", err);
        }
    });
    return g_desc;
}

const char *vnx_appdesc_error(void)
{
    // Triggers the load if nothing has done so yet, so the text is valid whichever function is
    // called first. It is empty when the load succeeded.
    vnx_appdesc_get();
    return g_error.c_str();
}

// Both ids are needed, since two groups may each have a server with the same id. A NULL
// description finds nothing, as in the lookups below.
const vnx_server_desc *vnx_appdesc_server(const vnx_appdesc *d, int grpid, int srvid)
{
    for (int i = 0; d && i < d->nservers; i++)
        if (d->servers[i].grpid == grpid && d->servers[i].srvid == srvid)
            return &d->servers[i];
    return nullptr;
}

const vnx_group_desc *vnx_appdesc_group(const vnx_appdesc *d, int grpid)
{
    for (int i = 0; d && i < d->ngroups; i++)
        if (d->groups[i].id == grpid)
            return &d->groups[i];
    return nullptr;
}

const vnx_group_desc *vnx_appdesc_group_named(const vnx_appdesc *d, const char *name)
{
    for (int i = 0; d && name && i < d->ngroups; i++)
        if (strcmp(d->groups[i].name, name) == 0)
            return &d->groups[i];
    return nullptr;
}

// Names are compared with case. If a service is described twice, the first line counts.
const vnx_service_desc *vnx_appdesc_service(const vnx_appdesc *d, const char *name)
{
    for (int i = 0; d && name && i < d->nservices; i++)
        if (strcmp(d->services[i].name, name) == 0)
            return &d->services[i];
    return nullptr;
}

// A machine's own line wins over "*" wherever the two stand. With "MACHINE * 2" and "MACHINE h1
// 4", h1 or H1 gets the count 4 and every other name, or NULL, gets 2. NULL is returned if there
// is no "*" line either.
const vnx_machine_desc *vnx_appdesc_machine(const vnx_appdesc *d, const char *machine)
{
    const vnx_machine_desc *any = nullptr;
    for (int i = 0; d && i < d->nmachines; i++) {
        if (machine && strcasecmp(d->machines[i].name, machine) == 0)
            return &d->machines[i];
        if (strcmp(d->machines[i].name, "*") == 0)
            any = &d->machines[i];
    }
    return any;
}

int vnx_rundir_path(const vnx_appdesc *d, const char *name, char *out, size_t size, char *err, size_t errsize)
{
    if (!d || !name || !out)
        return -1;
    // Much larger than a socket path may be, so that the message can show the path that was too
    // long.
    char buf[2 * VNX_PATH_MAX];
    int n = snprintf(buf, sizeof buf, "%s/%s", d->rundir, name);
    if (n < 0 || n > VNX_SOCKPATH_MAX || (size_t)n >= size) {
        if (err && errsize)
            snprintf(err, errsize,
                     "the queue path %s is %d bytes long; a Unix-domain socket path holds at most %d: "
                     "give the application a shorter RUNDIR",
                     buf, n, (int)VNX_SOCKPATH_MAX);
        return -1;
    }
    memcpy(out, buf, (size_t)n + 1);
    return 0;
}

int vnx_password_hash(const char *password, long len, int iterations, char *out, size_t size)
{
    if (!password || !out)
        return -1;
    if (iterations <= 0)
        iterations = DEFAULT_ITERATIONS;
    if (iterations > MAX_ITERATIONS)
        return -1;
    // A negative length means that the password ends at its terminator; otherwise exactly LEN
    // bytes count.
    size_t n = len < 0 ? strlen(password) : (size_t)len;
    uint8_t salt[16], h[32];
    // Each call draws a new salt, so the same password gives a different text every time. Hashes
    // can therefore be compared only through vnx_password_check.
    if (vnx_random_bytes(salt, sizeof salt) < 0 || !pbkdf2(password, n, salt, sizeof salt, iterations, h, sizeof h))
        return -1;
    // The fields are separated by "$", which Base64 does not use. With the default count the text
    // has 14 + 5 + 1 + 24 + 1 + 44 = 89 characters, so OUT needs 90 bytes.
    std::string text = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + b64(salt, sizeof salt) + "$" + b64(h, sizeof h);
    if (text.size() >= size)
        return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

int vnx_password_hash_parts(const char *hash, uint8_t out[32], uint8_t *salt, size_t *saltlen, int *iterations)
{
    if (!hash || strncmp(hash, "pbkdf2-sha256$", 14) != 0)
        return -1;
    std::string rest(hash + 14);
    size_t a = rest.find('$');
    // If the first "$" is missing, b takes over npos from a, and the one test below covers both
    // cases.
    size_t b = a == std::string::npos ? a : rest.find('$', a + 1);
    if (b == std::string::npos)
        return -1;
    long it;
    if (!to_long(rest.substr(0, a), 1, MAX_ITERATIONS, it))
        return -1;
    uint8_t sbuf[64];
    long sl = vnx_base64_decode(rest.substr(a + 1, b - a - 1).c_str(), sbuf, sizeof sbuf);
    uint8_t hb[33];
    long hl = vnx_base64_decode(rest.substr(b + 1).c_str(), hb, sizeof hb);
    // Requires a salt of at least 8 bytes and a hash of exactly 32. A negative result of the
    // decoder fails the same tests.
    if (sl < 8 || hl != 32)
        return -1;
    // Every output is optional. *saltlen is the room in SALT on entry and the salt's length on
    // return; too little room fails before anything is written.
    if (salt && saltlen) {
        if (*saltlen < (size_t)sl)
            return -1;
        memcpy(salt, sbuf, (size_t)sl);
        *saltlen = (size_t)sl;
    }
    if (out)
        memcpy(out, hb, 32);
    if (iterations)
        *iterations = (int)it;
    return 0;
}

// Repeats the derivation with the salt and count stored in the hash. 1 is a match, 0 a wrong
// password and -1 an unusable hash or a failed derivation, so callers must test for 1 and not for
// non-zero.
int vnx_password_check(const char *hash, const char *password, long len)
{
    uint8_t want[32], salt[64], got[32];
    size_t sl = sizeof salt;
    int it;
    if (vnx_password_hash_parts(hash, want, salt, &sl, &it) < 0)
        return -1;
    // Tested after the hash has been read, so a broken hash gives -1 even without a password.
    if (!password)
        return 0;
    size_t n = len < 0 ? strlen(password) : (size_t)len;
    if (!pbkdf2(password, n, salt, sl, it, got, sizeof got))
        return -1;
    // CRYPTO_memcmp takes the same time wherever the first difference lies; memcmp could reveal
    // how much of the hash matched.
    return CRYPTO_memcmp(want, got, sizeof got) == 0 ? 1 : 0;
}

int vnx_user_lookup(const char *path, const char *name, vnx_user *out)
{
    if (!name)
        return -1;
    // The matcher ignores ok, so a malformed line of the wanted user makes the walk return -1,
    // while malformed lines of other users are passed over.
    return user_walk(path, out, [&](const std::string &n, bool, const vnx_user &) { return n == name; });
}

int vnx_user_digest_check(const char *path, const vnx_user *user, const char *nonce, const char *created,
                          const char *digest)
{
    struct stat st;
    if (!path || !user || !nonce || !created || !digest || stat(path, &st) != 0)
        return -1;
    // Any permission for the group or others refuses the check: mode 0600 passes, 0640 gives -1.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return -1;
    // A user without a stored digest is a failed check (0), not an error (-1); so is a nonce or
    // digest that does not decode.
    if (user->digest_length <= 0)
        return 0;
    uint8_t n[128], want[64];
    long nl = vnx_base64_decode(nonce, n, sizeof n);
    long wl = vnx_base64_decode(digest, want, sizeof want);
    if (nl <= 0 || wl <= 0)
        return 0;
    // The hashed data are the decoded nonce, the CREATED text as given and the stored digest
    // bytes, in this order. The client must join them the same way or the results differ.
    std::string data(reinterpret_cast<const char *>(n), (size_t)nl);
    data.append(created);
    data.append(user->digest, (size_t)user->digest_length);
    unsigned char got[EVP_MAX_MD_SIZE];
    unsigned int gl = 0;
    const bool ok = EVP_Digest(data.data(), data.size(), got, &gl, EVP_sha1(), nullptr) == 1;
    // The joined data contain the user's stored digest. They are wiped before ok is tested, so the
    // failure path clears them as well.
    OPENSSL_cleanse(&data[0], data.size());
    if (!ok)
        return -1;
    // The lengths are compared first. SHA-1 gives 20 bytes, so a digest that decodes to any other
    // length is refused before the bytes are compared.
    return (long)gl == wl && CRYPTO_memcmp(got, want, gl) == 0 ? 1 : 0;
}

int vnx_user_lookup_key(const char *path, int32_t appkey, vnx_user *out)
{
    // Tests ok before the key because u is not filled in for a malformed line; such lines are
    // skipped here. If several users share a key, the first in the file is returned.
    return user_walk(path, out, [&](const std::string &, bool ok, const vnx_user &u) { return ok && u.appkey == appkey; });
}

} // extern "C"
