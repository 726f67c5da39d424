/*
 * Redirects the user log into a temporary directory and reads it back as lines for a test to
 * search. A capture sets VNX_ULOG_DIR when it is made and restores it when it ends, so captures
 * must end in the reverse order of their making. Each query reads the files afresh: raw_lines()
 * feeds lines(), which feeds containing(), which feeds messages(). Repeat counting works on lines
 * already fetched, and TempDir offers the same kind of directory for other files.
 */
#include "ulog_reader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "vnx_ordal.h"

namespace fs = std::filesystem;

namespace vesk::test {

static std::string make_temp_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

UlogCapture::UlogCapture() : dir_(make_temp_dir())
{
    // The value is copied because setenv may invalidate the pointer from getenv; the flag tells an
    // unset variable from an empty one.
    if (const char *old = getenv("VNX_ULOG_DIR")) {
        saved_ = old;
        had_saved_ = true;
    }
    setenv("VNX_ULOG_DIR", dir_.c_str(), 1);
}

UlogCapture::~UlogCapture()
{
    if (had_saved_)
        setenv("VNX_ULOG_DIR", saved_.c_str(), 1);
    else
        unsetenv("VNX_ULOG_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<std::string> UlogCapture::raw_lines() const
{
    std::vector<fs::path> files;
    // rfind with position 0 tests for the prefix only.
    for (const auto &e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("ULOG.", 0) == 0)
            files.push_back(e.path());
    // Directory order is unspecified, so sorting by name fixes the order of the lines.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto &f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> UlogCapture::lines() const
{
    std::vector<std::string> out;
    for (auto &l : raw_lines()) {
        // Only the first ": " is cut at: "h!p.1.2: A:5: text" gives "A:5: text".
        auto pos = l.find(": ");
        out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
}

std::vector<std::string> UlogCapture::messages(const std::string &tag, int number) const
{
    // The closing colon keeps number 18 from matching 189.
    return containing(tag + ":" + std::to_string(number) + ":");
}

RepeatCount repeat_count(const std::vector<std::string> &lines, const std::string &tag, int number)
{
    RepeatCount c;
    std::string mark = tag + ":" + std::to_string(number) + ":";
    // TAG goes into the pattern as it is, so it must hold no regex characters.
    std::regex report(tag + " message " + std::to_string(number) + " was repeated ([0-9]+) more times within 1 s; "
                                                                    "those lines are left out");
    for (const std::string &l : lines) {
        std::smatch m;
        if (l.find(mark) != std::string::npos) {
            c.written++;
        } else if (std::regex_search(l, m, report)) {
            // A report of 40 repeats adds 40 here and 1 to reports.
            c.left_out += std::stol(m[1]);
            c.reports++;
        }
    }
    return c;
}

std::vector<std::string> UlogCapture::containing(const std::string &text) const
{
    std::vector<std::string> out;
    for (auto &l : lines())
        if (l.find(text) != std::string::npos)
            out.push_back(l);
    return out;
}

} // namespace vesk::test
