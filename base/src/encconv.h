/*
 * encconv.h - encoding conversion between named character sets.
 *
 * WS_multienc_conv (declared in kestin.h) is the one place where Vesk
 * converts encodings; this header only names the source of its log lines.
 */
#ifndef KESTIN_ENCCONV_H
#define KESTIN_ENCCONV_H

#include "kestin.h"

/* The name and number catalog message 300 carries when the output block
 * cannot grow. */
#define WS_ENCCONV_SOURCE "encconv"
enum { WS_ENCCONV_GROW_POINT = 71 };

#endif /* KESTIN_ENCCONV_H */
