/*
 * version.h - the product's name and release for the version banner and
 * the notice (WS_printversion and WS_cpnotice in kestin.h).
 */
#ifndef KESTIN_VERSION_H
#define KESTIN_VERSION_H

#include "kestin.h"

#define WS_PRODUCT_NAME "Vantrel Vesk"

/* The build passes the project's version. */
#ifndef KESTIN_RELEASE
#define KESTIN_RELEASE "0.0.0"
#endif

/* Where the installed patch level is kept, below VNXDIR. */
#define WS_PATCHLEVEL_DIR "udataobj"
#define WS_PATCHLEVEL_FILE "patchlev_vesk"

#endif /* KESTIN_VERSION_H */
