/*
 * vnx_app.h - helpers of the platform stand-in for plain application
 * servers and clients: the ordinary service return, a server main built
 * from a table of services, and joining with a user and password.  Only
 * the stand-in's own programs use them; the gateway does not.
 */
#ifndef VNX_APP_H
#define VNX_APP_H

#include "vnx_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VNX_SUCCESS = 0, VNX_FAIL = 1 };

/* Ends a service routine: replies to the caller with DATA (a typed buffer,
 * LEN bytes for types without their own length; NULL for no data), the user
 * return code RCODE, and success (VNX_SUCCESS) or failure (VNX_FAIL: the
 * caller gets VNX_TPESVCFAIL and still the data).  A buffer other than the
 * request's is freed after the reply went out.  The routine returns
 * normally afterwards. */
void vnx_svc_return(int rval, long rcode, char *data, long len, long flags);

/* A plain server's main: runs the server frame with ROWS as the dispatch
 * table (every row with a service name is advertised) and the optional
 * INIT and DONE routines. */
int vnx_app_server_main(int argc, char **argv, vnx_service_row *rows, int (*init)(int, char **),
                        int (*done)(void));

/* Joins the application as USER with client name CLTNAME: PASSWORD is the
 * application password under security level 1 and the user's password
 * under level 2 (ignored at level 0).  0 or -1 as vnx_join. */
int vnx_app_join(const char *user, const char *cltname, const char *password);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VNX_APP_H */
