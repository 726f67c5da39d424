/*
 * qbl_files.cpp - environment lists, file search and line splitting for the
 * loaders of platform/qbl.  Stateless.
 */
#include "qbl_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "qbl_err.h"

namespace qbl {

std::vector<std::string> split_list(const std::string &text, const char *seps)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. With start equal to size the
    // piece is empty and is dropped below.
    while (start <= text.size()) {
        size_t end = text.find_first_of(seps, start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        size_t a = piece.find_first_not_of(" \t"), b = piece.find_last_not_of(" \t");
        // A piece of blanks only has no first non-blank and is skipped; " a b " between separators
        // is kept as "a b".
        if (a != std::string::npos)
            out.push_back(piece.substr(a, b - a + 1));
        start = end + 1;
    }
    return out;
}

Sources sources(const char *files_var, const char *dirs_var, const char *files32, const char *dirs32)
{
    Sources s;
    // The two variables are chosen independently, so FIELDTBLS32 can be combined with FLDTBLDIR
    // when FLDTBLDIR32 is not set. The chosen names are kept for error messages.
    s.files_var = files32 && env(files32) ? files32 : files_var;
    s.dirs_var = dirs32 && env(dirs32) ? dirs32 : dirs_var;
    const char *files = env(s.files_var.c_str());
    const char *dirs = env(s.dirs_var.c_str());
    if (files)
        s.files = split_list(files, ",");
    if (dirs) {
        for (std::string d : split_list(dirs, ";:")) {
            for (char &c : d)
                if (c == '\\')
                    c = '/';
            s.dirs.push_back(d);
        }
    }
    return s;
}

static bool is_file(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory of the
    // same name does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_file(const std::string &name, const std::vector<std::string> &dirs, const char *ext)
{
    std::vector<std::string> names = {name};
    if (ext && *ext)
        names.push_back(name + ext);
    // The names are the outer loop: the plain name in the last directory wins over name + ext in
    // the first.
    for (const std::string &n : names) {
        if (!n.empty() && n[0] == '/') {
            if (is_file(n))
                return n;
            // An absolute name is never joined to a directory; only its form with the extension is
            // left to try.
            continue;
        }
        if (dirs.empty() && is_file(n))
            return n;
        for (const std::string &d : dirs) {
            // back() needs a non-empty directory name, which split_list ensures by dropping empty
            // pieces.
            std::string path = d + (d.back() == '/' ? "" : "/") + n;
            if (is_file(path))
                return path;
        }
    }
    return std::string();
}

bool read_file(const std::string &path, std::string &out, std::string &why)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        why = path + ": " + strerror(errno);
        return false;
    }
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must be
    // asked before fclose. After an error, out holds the part already read.
    bool ok = !ferror(fp);
    fclose(fp);
    if (!ok)
        why = path + ": read error";
    return ok;
}

// Blank lines are kept, so that index + 1 is the line number parse_table reports. A final newline
// adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one escape at TEXT[I] (just after the backslash); advances I.
static bool escape_at(const std::string &text, size_t &i, std::string &out, std::string &why)
{
    if (i >= text.size()) {
        why = "backslash at the end";
        return false;
    }
    char c = text[i++];
    switch (c) {
    case '\\': out += '\\'; return true;
    case '"': out += '"'; return true;
    case '\'': out += '\''; return true;
    case 't': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    // Takes just the one digit, not an octal number: \012 gives a zero byte followed by "12".
    case '0': out += '\0'; return true;
    case 'x': {
        // Exactly two digits are read, each checked against the end of the text. For \x414 that is
        // 4 * 16 + 1 = 65, 'A', and the '4' stays as an ordinary character.
        int h = i < text.size() ? hexval(text[i]) : -1;
        int l = i + 1 < text.size() ? hexval(text[i + 1]) : -1;
        if (h < 0 || l < 0) {
            why = "\\x needs two hexadecimal digits";
            return false;
        }
        out += (char)(h * 16 + l);
        i += 2;
        return true;
    }
    default:
        why = std::string("unknown escape \\") + c;
        return false;
    }
}

bool unescape(const std::string &text, std::string &out, std::string &why)
{
    // out is cleared before text is read, so the two must be different strings. On failure out
    // holds what was decoded so far.
    out.clear();
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        i++;
        if (!escape_at(text, i, out, why))
            return false;
    }
    return true;
}

bool split_words(const std::string &line, std::vector<Word> &out, std::string &why)
{
    out.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        // Tested only where a word starts, so a#b stays one word, and a quoted "#" begins with its
        // quote and is kept.
        if (i >= line.size() || line[i] == '#')
            break;
        Word w{std::string(), false};
        // A word runs to the next unquoted blank and may mix plain and quoted parts: ab"c d"e
        // becomes the single word "abc de", marked quoted. An empty pair of quotes yields an empty
        // word, which blanks alone never do.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            char q = line[i];
            if (q != '"' && q != '\'') {
                w.text += line[i++];
                continue;
            }
            w.quoted = true;
            i++;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == q) {
                    closed = true;
                    i++;
                    break;
                }
                if (line[i] == '\\') {
                    i++;
                    // escape_at moves i past the whole escape, so an escaped quote character does
                    // not close the word.
                    if (!escape_at(line, i, w.text, why))
                        return false;
                } else {
                    w.text += line[i++];
                }
            }
            if (!closed) {
                why = "quote does not close";
                return false;
            }
        }
        out.push_back(w);
    }
    return true;
}

std::string quote(const void *bytes, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)bytes;
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so that bytes from 0x80 up give a valid index into hex: 0xe9 gives 14 and 9,
        // written \xe9.
        unsigned char c = p[i];
        switch (c) {
        case '\\': s += "\\\\"; break;
        case '"': s += "\\\""; break;
        case '\t': s += "\\t"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                s += (char)c;
            } else {
                // Always two digits, the form escape_at reads back, so a following character that
                // happens to be a hex digit is not absorbed. A zero byte is written as \x00.
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            }
        }
    }
    return s + "\"";
}

bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &out)
{
    if (text.empty())
        return false;
    const char *s = text.c_str();
    char *end;
    errno = 0;
    const char *digits = s + (*s == '-' || *s == '+');
    // The base is chosen here rather than by strtoll, whose base 0 would read a leading zero as
    // octal: "010" is ten. The sign is skipped for the test, so "-0x10" gives -16.
    int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
    long long v = strtoll(s, &end, base);
    // *end rejects trailing characters as in "12x", errno catches values too large for long long,
    // and out is written only on success.
    if (*end || errno || end == s || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace qbl
