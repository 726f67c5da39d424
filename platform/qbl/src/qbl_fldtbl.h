/*
 * qbl_fldtbl.h - field tables of QBL and QBL32: loading them from the
 * environment's lists and mapping names to ids and back.  The public calls
 * are in vnx_qbl.h; this header only gives the text form the reverse look-up
 * without touching the error word when a field has no name.
 */
#ifndef QBL_FLDTBL_H
#define QBL_FLDTBL_H

#include <cstdint>

#include "qbl_err.h"

namespace qbl {

// The name of ID, or nullptr (no error is recorded).
const char *field_name_quiet(Lib lib, uint32_t id);

} // namespace qbl

#endif
