/*
 * pmatch.h - glob matching over a byte range.
 *
 * WS_pmatch (kestin.h) matches '*', '?', '[...]' sets and '\' escapes; this
 * header names the pattern bytes it treats specially.
 */
#ifndef KESTIN_PMATCH_H
#define KESTIN_PMATCH_H

#include "kestin.h"

enum {
    WS_PM_ANY_RUN = '*',
    WS_PM_ANY_BYTE = '?',
    WS_PM_SET_OPEN = '[',
    WS_PM_SET_CLOSE = ']',
    WS_PM_SET_NOT = '!',
    WS_PM_RANGE = '-',
    WS_PM_ESCAPE = '\\'
};

#endif /* KESTIN_PMATCH_H */
