/*
 * qbl_err.h - error words, error texts and details of the fielded-buffer
 * libraries, shared by every module of platform/qbl.
 *
 * Each library (QBL, QBL32) has a per-thread error word and a per-thread
 * detail text that says what the last failure was about.  Nothing here is
 * shared between threads except the extent hook, which the run time sets
 * once and which is read atomically.
 */
#ifndef QBL_ERR_H
#define QBL_ERR_H

#include <cstdint>
#include <string>

#include "vnx_qbl.h"

namespace qbl {

enum class Lib { q16, q32 };

// Sets the error word of LIB to ERR and the detail to the formatted text;
// returns -1 so that callers can "return fail(...)".
int fail(Lib lib, int err, const char *fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
int fail_str(Lib lib, int err, const std::string &detail);

// The size of the typed buffer at P from the run time's hook, or -1.
int64_t extent_of(const void *p);

// Writes one line to the platform's user log (load failures of tables).
void userlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The value of an environment variable, or nullptr.
const char *env(const char *name);

} // namespace qbl

#endif
