/*
 * ulog_reader.h - lets a test read back what the code under test wrote to
 * the platform's user log.
 *
 * A UlogCapture points the user log (VNX_ULOG_DIR) at a fresh temporary
 * directory for its lifetime and reads every line written there since.
 */
#ifndef VESK_TEST_ULOG_READER_H
#define VESK_TEST_ULOG_READER_H

#include <string>
#include <vector>

namespace vesk::test {

class UlogCapture {
public:
    UlogCapture();
    ~UlogCapture();
    UlogCapture(const UlogCapture &) = delete;
    UlogCapture &operator=(const UlogCapture &) = delete;

    // Every user-log line written since the capture began, without the
    // "hhmmss.machine!program.pid.tid: " prefix.
    std::vector<std::string> lines() const;
    // Lines as they stand in the file, prefix included.
    std::vector<std::string> raw_lines() const;
    // Lines that carry catalog message TAG:NUMBER (e.g. "DROSK_CAT", 189).
    std::vector<std::string> messages(const std::string &tag, int number) const;
    int count(const std::string &tag, int number) const { return (int)messages(tag, number).size(); }
    // Lines that contain TEXT.
    std::vector<std::string> containing(const std::string &text) const;
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string saved_;
    bool had_saved_ = false;
};

// What LINES (user-log lines) hold of catalog message TAG:NUMBER under
// the log's repeat limit: the lines written, and the lines left out as the
// repeat reports count them.
struct RepeatCount {
    long written = 0;
    long left_out = 0;
    int reports = 0;
};
RepeatCount repeat_count(const std::vector<std::string> &lines, const std::string &tag, int number);

// A fresh temporary directory removed (with its contents) at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes CONTENT to path()/NAME (creating sub-directories) and returns the full path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

} // namespace vesk::test

#endif
