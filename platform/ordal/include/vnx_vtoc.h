/*
 * vnx_vtoc.h - table storage of the engine library: named tables of
 * 512-byte pages on a storage device.
 *
 * A device is a regular file named by a path; an offset in 512-byte blocks
 * is recorded with it when it is created and read back for checks (this
 * stand-in keeps one device per file, so the offset does not place data).
 * The transaction log and the binary configuration live in such tables.
 *
 * Device and table calls work on the calling thread's current device, the
 * path and offset in the engine's per-thread state (slot 39); page reads
 * and writes go through a table descriptor and need no current device.
 *
 * Guarantees callers rely on:
 *  - a page write is atomic and durable: when vnx_vtoc_tblwrite returns 0
 *    the pages are on disk, and a crash during the call leaves every page
 *    of the call either as it was or as written, never torn (all pages of
 *    one call change together);
 *  - a file that exists but is not a device is never overwritten: opening
 *    it fails with VNX_VTOC_EBADDEV, and only VNX_VTOC_ENODEV means that
 *    the caller may create the device;
 *  - vnx_vtoc_tblopen is exclusive between processes and descriptors (a
 *    second open fails with VNX_VTOC_ESYSTEM and system error EBUSY);
 *    vnx_vtoc_tblopen_shared takes no lock, for readers of data that is
 *    only ever replaced as a whole;
 *  - a staged replacement (vnx_vtoc_stage_begin) builds a new copy of a
 *    device beside it and renames it over the old one at commit, so that a
 *    failed or killed writer leaves the old device as it was.
 *
 * Every call returns 0 (or a descriptor, or a page count) on success and -1
 * on failure; the failure's table-layer code is then in the engine state's
 * last_error and vnx_vtoc_lasterr(), the system error in errno.  All calls
 * are thread-safe; a descriptor is used by one thread at a time.
 */
#ifndef VNX_VTOC_H
#define VNX_VTOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VNX_VTOC_PAGE = 512,     /* bytes of a page and of an offset block */
    VNX_VTOC_NAME_MAX = 18   /* characters of a table name */
};

/* Table-layer error codes. */
enum {
    VNX_VTOC_EBADDEV = 1,    /* the path exists but is not a usable device */
    VNX_VTOC_ENODEV = 2,     /* no device at the path */
    VNX_VTOC_EEXIST = 3,     /* the device or the table exists already */
    VNX_VTOC_EINVAL = 4,     /* invalid request: name, page range, descriptor */
    VNX_VTOC_ESYSTEM = 5,    /* operating-system error; errno tells which (EBUSY: in use) */
    VNX_VTOC_ENOTBL = 6,     /* no table of that name */
    VNX_VTOC_ENOSPC = 7,     /* the device has no room for the table */
    VNX_VTOC_ECORRUPT = 8    /* the device's contents are damaged */
};

/* Sets / reads the calling thread's current device (path and offset). */
int vnx_vtoc_setdev(const char *path, long offset);
int vnx_vtoc_getdev(char *path, size_t size, long *offset);

/* Checks that the current device exists and is a valid device.  0, or -1
 * with VNX_VTOC_EBADDEV (exists, not a device: a hard error) or
 * VNX_VTOC_ENODEV (missing: the caller may create it). */
int vnx_vtoc_opendev(void);
/* Creates a device of PAGES pages at PATH, recording PATH and OFFSET in it.
 * An existing empty regular file is taken over; any other existing file
 * fails (EEXIST for a device, EBADDEV for anything else). */
int vnx_vtoc_crdev(const char *path, long offset, long pages);
/* The recorded path, offset and size in pages of the current device. */
int vnx_vtoc_devinfo(char *path, size_t size, long *offset, long *pages);

/* The page count of table NAME on the current device, or -1 (ENOTBL when
 * it does not exist). */
long vnx_vtoc_litbl(const char *name);
/* Creates table NAME (1 to 18 printable characters) of PAGES zero pages. */
int vnx_vtoc_crtbl(const char *name, long pages);
/* Destroys table NAME; fails with ESYSTEM/EBUSY while it is open exclusively. */
int vnx_vtoc_dstbl(const char *name);
/* Opens table NAME: a descriptor >= 0, or -1.  Exclusive, see above. */
int vnx_vtoc_tblopen(const char *name);
/* Opens table NAME without a lock (readers of replace-only data). */
int vnx_vtoc_tblopen_shared(const char *name);
int vnx_vtoc_tblclose(int td);
/* Reads / writes COUNT pages from page FIRST; the range must lie in the
 * table (EINVAL otherwise). */
int vnx_vtoc_tblread(int td, long first, long count, void *buf);
int vnx_vtoc_tblwrite(int td, long first, long count, const void *buf);

/* The table layer's last error code of the calling thread; the system
 * error of that failure in *SYS_ERRNO (0 when not a system error). */
int vnx_vtoc_lasterr(int *sys_errno);
/* A short English text for a table-layer code. */
const char *vnx_vtoc_strerror(int code);

/* Staged replacement of the device file PATH by the calling thread: until
 * commit or abort, every call of this thread on the device PATH works on a
 * copy (PATH ".new"), made from the current device when it is valid.  Only
 * one stage of a path runs at a time (a second fails with ESYSTEM/EBUSY).
 * Commit needs every descriptor of the copy closed; it syncs the copy,
 * renames it over PATH and syncs the directory.  Abort removes the copy. */
int vnx_vtoc_stage_begin(const char *path);
int vnx_vtoc_stage_commit(void);
void vnx_vtoc_stage_abort(void);

#ifdef __cplusplus
}
#endif

#endif /* VNX_VTOC_H */
