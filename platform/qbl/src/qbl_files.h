/*
 * qbl_files.h - what the table loaders of platform/qbl share: reading the
 * file and directory lists from the environment, finding a file in a
 * directory list, reading a file, and splitting a definition line into
 * words (with quoted, C-escaped words).  Called by the field-table, view and
 * record loaders and by the text form; no state.
 */
#ifndef QBL_FILES_H
#define QBL_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qbl {

// Where a loader looks: file names and directories taken from FILES_VAR and
// DIRS_VAR, or from their "32" forms when those are set (FILES32 may be null
// for the 16-bit libraries).  Directory entries have '\' turned into '/'.
struct Sources {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string files_var, dirs_var;  // the variables actually read
};
Sources sources(const char *files_var, const char *dirs_var, const char *files32, const char *dirs32);

// Splits TEXT at any of SEPS, dropping empty pieces and surrounding blanks.
std::vector<std::string> split_list(const std::string &text, const char *seps);

// The path of NAME: as given when absolute, else the first directory of
// DIRS that holds it ("." when DIRS is empty), trying NAME + EXT second.
// Empty when not found.
std::string find_file(const std::string &name, const std::vector<std::string> &dirs, const char *ext);

// Reads a whole file.  False with a reason when it cannot.
bool read_file(const std::string &path, std::string &out, std::string &why);

// Lines of a file's text, without their line ends.
std::vector<std::string> split_lines(const std::string &text);

struct Word {
    std::string text;
    bool quoted;
};
// Splits LINE into blank-separated words; a word in double or single quotes
// may hold blanks and the escapes \\ \" \' \t \n \r \0 \xHH.  A '#' outside
// quotes at the start of a word ends the line.  False with a reason on a
// quote that does not close or a bad escape.
bool split_words(const std::string &line, std::vector<Word> &out, std::string &why);

// Decodes the C escapes of TEXT (as inside quotes).  False on a bad escape.
bool unescape(const std::string &text, std::string &out, std::string &why);
// Writes BYTES quoted with C escapes (printable ASCII stays as it is).
std::string quote(const void *bytes, size_t n);

// A whole decimal (or 0x hexadecimal) integer within [LO, HI].
bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &out);

} // namespace qbl

#endif
