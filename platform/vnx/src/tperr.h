/*
 * tperr.h - the calling thread's error and call state of the run time
 * (slot VNX_SLOT_ERRSTATE of the thread context): the platform error word
 * and its sub-code, with room for the call state that the service bus
 * keeps beside them.  Used by every module of platform/vnx; each thread
 * owns its record, so no lock is needed.
 */
#ifndef VNX_TPERR_H
#define VNX_TPERR_H

struct vnx_errstate {
    int tperrno;   // the platform error word
    int detail;    // its sub-code (VNX_TPED_OS, ...)
    int urcode;    // the user return code of the last call
    int nesting;   // calls made from inside a service routine
};

// The calling thread's record; never NULL (a thread whose context is gone
// falls back to a record of its own).
vnx_errstate *vnx_errstate_get();

// Sets the error word (and sub-code); returns -1 for "return vnx_fail(...)".
int vnx_fail(int err, int detail = 0);

#endif
