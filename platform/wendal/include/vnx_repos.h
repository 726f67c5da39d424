/*
 * vnx_repos.h - the metadata repository of the platform stand-in: the
 * service ".TMMETAREPOS" and the QBL32 fields of its requests and of the
 * service descriptions it answers with.
 *
 * A request holds ADM_OPERATION "GET", ADM_STATE "VAL" and the service's
 * name in REPOS_SERVICENAME.  The reply holds the description as
 * occurrence 0 of REPOS_SERVICE: the name, the buffer types and, per
 * parameter i, occurrence i of each parameter field; occurrence i of
 * REPOS_SERVICE inside the description is parameter i's nested list (an
 * empty buffer for a parameter without one).
 */
#ifndef VNX_REPOS_H
#define VNX_REPOS_H

#include "vnx_qbl.h"

#define VNX_REPOS_SERVICE_NAME ".TMMETAREPOS"

enum {
    REPOS_ADM_OPERATION = QBL32_MKID(FLD_STRING, 6012),
    REPOS_ADM_STATE = QBL32_MKID(FLD_STRING, 6014),
    REPOS_SERVICE = QBL32_MKID(FLD_QBL32, 30001801),
    REPOS_SERVICENAME = QBL32_MKID(FLD_STRING, 30001811),
    REPOS_INBUF = QBL32_MKID(FLD_STRING, 30001814),
    REPOS_OUTBUF = QBL32_MKID(FLD_STRING, 30001815),
    REPOS_PNAME = QBL32_MKID(FLD_STRING, 30001902),
    REPOS_PTYPE = QBL32_MKID(FLD_STRING, 30001903),
    REPOS_PACCESS = QBL32_MKID(FLD_STRING, 30001905),
    REPOS_PCOUNT = QBL32_MKID(FLD_STRING, 30001923)
};

#endif /* VNX_REPOS_H */
