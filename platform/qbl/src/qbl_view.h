/*
 * qbl_view.h - what the rest of platform/qbl needs of the view tables: the
 * index of a view by name (the FLD_VIEW32 values of qbl_buf.cpp) and the
 * filling of a view from fields (qbl32_to_view).  The public view calls are
 * in vnx_view.h.
 */
#ifndef QBL_VIEW_H
#define QBL_VIEW_H

#include <cstdint>
#include <cstdio>

#include "qbl_err.h"

namespace qbl {

// The index of view NAME in the 16- or 32-bit tables (loading them at the
// first call), or -1 with the error word of LIB set.
int view_index(Lib lib, const char *name);

// Writes the member lines of view VIEW's structure DATA, indented by DEPTH
// tabs.  0 or -1.
int print_view_data(FILE *out, Lib lib, int view, const uint8_t *data, int depth);

// qbl32_to_view.
int view_from_fields(const void *buf, const char *view, void *record);

} // namespace qbl

#endif
