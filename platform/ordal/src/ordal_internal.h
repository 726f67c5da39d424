/*
 * ordal_internal.h - what the modules of the engine library share among
 * themselves and nobody else sees: the environment lock, the line writer of
 * the user and access logs, and the typed formatter.
 *
 * Process-wide objects of the library are created on first use and never
 * destroyed, so that thread-context destructors running at exit() (after
 * main's locals, before static destructors) can still log.
 */
#ifndef VNX_ORDAL_INTERNAL_H
#define VNX_ORDAL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "vnx_ordal.h"

namespace ordal {

constexpr int kMaxFieldWidth = 4096;

// Guards every read and write of the process environment made through the
// library (setenv may move the environment array under a reader).
std::mutex &env_mutex();

// The value of NAME, or an empty string when unset.
std::string env_string(const char *name);

enum LogKind { LOG_USER = 0, LOG_ACCESS = 1 };
// Writes TEXT (N bytes) as one prefixed line of the chosen log.  0 or -1.
int log_line(LogKind kind, const char *text, size_t n);
// Whether a user-log line of the message REPEAT_KEY (catalog set << 16 |
// number; 0: none, always true) is to be written under the log's repeat
// limit; asked before the line is even formatted, since a flood is
// refused mostly.  False counts the line as left out.
bool log_admit(uint32_t repeat_key);
// The directory the logs go to (VNX_ULOG_DIR, first APPDIR entry, ".").
std::string log_dir();

// Appends FORMAT formatted with the typed arguments to OUT.  Widths and
// precisions are capped (kMaxFieldWidth) so a catalog text cannot blow up.
void format_typed_append(std::string &out, const char *format, const vnx_arg *args, int nargs);
// One argument in its natural form, as a catalog line without text shows it.
void format_plain_append(std::string &out, const vnx_arg &arg);

// Copies S into BUF of SIZE bytes, cut and NUL-terminated; the length copied.
size_t copy_cut(char *buf, size_t size, const std::string &s);

} // namespace ordal

#endif
