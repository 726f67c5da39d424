/*
 * catalog.cpp - the message catalogs: numbered texts per catalog set, and
 * the catalog line "TAG:NUMBER: LEVEL: text" that every numbered message
 * of the system is written as.
 *
 * The catalog sources (catalogs/set<N>.cat) are compiled into the library
 * (vnx_catalogs.inc, generated at build time) and parsed once, on first
 * use, under std::call_once; afterwards the tables are read-only, so
 * lookups take no lock and the returned texts live as long as the process.
 *
 * Source format: the first line "#set <N> <TAG>"; then one entry a line,
 * "<number> <LEVEL> <text>", the text a printf format ("\n", "\t" and "\\"
 * stand for a line end, a tab and a backslash); other lines starting with
 * '#' and blank lines are ignored.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#include "ordal_internal.h"

namespace {

#include "vnx_catalogs.inc" // k_catalog_sources[]

struct Entry {
    std::string level;
    std::string text;
};

struct CatalogSet {
    int set = 0;
    std::string tag;
    std::map<int, Entry> entries;
};

struct Catalogs {
    std::map<int, CatalogSet> sets;
};

std::string unescape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        if (n == 'n')
            out += '\n';
        else if (n == 't')
            out += '\t';
        else if (n == '\\')
            out += '\\';
        else {
            out += '\\';
            out += n;
        }
    }
    return out;
}

// Parses one source; a malformed line is skipped (the catalog tests check
// the sources line by line, so a slip shows up there, not at run time).
void parse_source(Catalogs &c, const char *src)
{
    CatalogSet cs;
    bool have_header = false;
    const char *p = src;
    while (*p) {
        const char *eol = strchr(p, '\n');
        std::string line(p, eol ? static_cast<size_t>(eol - p) : strlen(p));
        p = eol ? eol + 1 : p + line.size();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("#set ", 0) == 0) {
            char tag[64] = {0};
            int set = 0;
            if (sscanf(line.c_str() + 5, "%d %63s", &set, tag) == 2) {
                cs.set = set;
                cs.tag = tag;
                have_header = true;
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        char *end = nullptr;
        long number = strtol(line.c_str(), &end, 10);
        if (end == line.c_str() || *end != ' ' || number < 0)
            continue;
        std::string rest(end + 1);
        size_t sp = rest.find(' ');
        Entry e;
        e.level = rest.substr(0, sp);
        if (sp != std::string::npos)
            e.text = unescape(rest.substr(sp + 1));
        if (e.level.empty())
            continue;
        cs.entries.emplace(static_cast<int>(number), std::move(e));
    }
    if (have_header)
        c.sets[cs.set] = std::move(cs);
}

const Catalogs &catalogs()
{
    static std::once_flag once;
    static Catalogs *c = nullptr;
    std::call_once(once, [] {
        c = new Catalogs;
        for (const char *src : k_catalog_sources)
            parse_source(*c, src);
    });
    return *c;
}

const CatalogSet *find_set(int set)
{
    const auto &sets = catalogs().sets;
    auto it = sets.find(set);
    return it == sets.end() ? nullptr : &it->second;
}

const Entry *find_entry(int set, int number)
{
    const CatalogSet *cs = find_set(set);
    if (!cs)
        return nullptr;
    auto it = cs->entries.find(number);
    return it == cs->entries.end() ? nullptr : &it->second;
}

std::string catalog_line(int set, int number, const vnx_arg *args, int nargs)
{
    if (!args)
        nargs = 0;
    const CatalogSet *cs = find_set(set);
    const Entry *e = find_entry(set, number);
    std::string line = cs ? cs->tag : std::to_string(set);
    line += ':';
    line += std::to_string(number);
    line += ':';
    if (!e) {
        for (int i = 0; i < nargs; i++) {
            line += ' ';
            ordal::format_plain_append(line, args[i]);
        }
        return line;
    }
    line += ' ';
    line += e->level;
    line += ':';
    std::string text;
    ordal::format_typed_append(text, e->text.c_str(), args, nargs);
    if (!text.empty()) {
        line += ' ';
        line += text;
    }
    return line;
}

} // namespace

extern "C" {

const char *vnx_catalog_text(int set, int number)
{
    const Entry *e = find_entry(set, number);
    return e ? e->text.c_str() : nullptr;
}

int vnx_catalog_text_buf(int set, int number, char *buf, size_t size)
{
    const Entry *e = find_entry(set, number);
    if (!e) {
        if (buf && size)
            buf[0] = '\0';
        return -1;
    }
    ordal::copy_cut(buf, size, e->text);
    return 0;
}

const char *vnx_catalog_level(int set, int number)
{
    const Entry *e = find_entry(set, number);
    return e ? e->level.c_str() : nullptr;
}

const char *vnx_catalog_tag(int set)
{
    const CatalogSet *cs = find_set(set);
    return cs ? cs->tag.c_str() : nullptr;
}

int vnx_catalog_format(char *buf, size_t size, int set, int number, const vnx_arg *args, int nargs)
{
    return static_cast<int>(ordal::copy_cut(buf, size, catalog_line(set, number, args, nargs)));
}

int vnx_catalog_text_format(char *buf, size_t size, int set, int number, const vnx_arg *args, int nargs)
{
    const Entry *e = find_entry(set, number);
    if (!e) {
        if (buf && size)
            buf[0] = '\0';
        return -1;
    }
    std::string text;
    ordal::format_typed_append(text, e->text.c_str(), args, nargs);
    return static_cast<int>(ordal::copy_cut(buf, size, text));
}

int vnx_catmsg_v(int form, int set, int number, const vnx_arg *args, int nargs)
{
    if (form == VNX_FORM_ULOG) {
        // Only notices are written however often they come; a flood is
        // made of errors and warnings.
        const Entry *e = find_entry(set, number);
        bool notice = e && e->level == "INFO";
        uint32_t key = notice || set < 0 || set > 0x7fff || number < 0 || number > 0xffff
                           ? 0
                           : (uint32_t)set << 16 | (uint32_t)number;
        if (!ordal::log_admit(key))
            return 0;
        std::string line = catalog_line(set, number, args, nargs);
        return ordal::log_line(ordal::LOG_USER, line.data(), line.size());
    }
    std::string line = catalog_line(set, number, args, nargs);
    if (form != VNX_FORM_STDOUT && form != VNX_FORM_STDERR)
        return -1;
    line += '\n';
    FILE *f = form == VNX_FORM_STDOUT ? stdout : stderr;
    // stdio keeps the order with what the program printed before.
    if (fwrite(line.data(), 1, line.size(), f) != line.size())
        return -1;
    return fflush(f) == 0 ? 0 : -1;
}

} // extern "C"
