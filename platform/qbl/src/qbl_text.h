/*
 * qbl_text.h - the readable text form of fielded buffers and views (see
 * vnx_qbl.h for the format), and the scalar conversions that the view and
 * record loaders share with it: a value's text, a text's stored bytes, and
 * numbers between field types.  Stateless.
 */
#ifndef QBL_TEXT_H
#define QBL_TEXT_H

#include <cstdint>
#include <string>

namespace qbl {

// The text of a stored value of a scalar type, string or carray (for
// FLD_STRING the bytes without the NUL).
std::string format_scalar(int type, const uint8_t *v, uint32_t len);

// The stored bytes of a fixed-width type written as TEXT (QUOTED when it
// came in quotes).  False with a reason when it does not parse or fit.
bool parse_stored(int type, const std::string &text, bool quoted, std::string &stored, std::string &why);

// The value of a stored number: its double, its integer and whether it is
// an integer type.  False for non-numeric types.
bool stored_number(int type, const uint8_t *v, uint32_t len, double &d, int64_t &i, bool &is_int);
// The stored bytes of a numeric TYPE holding the number (D, I, IS_INT).
// False when it is out of the type's range.
bool number_stored(int type, double d, int64_t i, bool is_int, std::string &out, std::string &why);

} // namespace qbl

#endif
