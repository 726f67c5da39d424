/*
 * vnx_repos.h - the metadata repository of the platform stand-in: the
 * service ".TMMETAREPOS" and the QBL32 fields of its requests and of the
 * service descriptions it answers with.
 *
 * Requests carry ADM_OPERATION and ADM_STATE:
 *   GET / VAL with REPOS_SERVICENAME = a name: that service's description
 *       as occurrence 0 of REPOS_SERVICE;
 *   GET / VAL with REPOS_SERVICENAME "*", and GETNEXT / VAL with the
 *       ADM_CURSOR of the batch before: one batch of service rows, each an
 *       occurrence of REPOS_SERVICE holding the name and the fields the
 *       ADM_FILTER occurrences ask for (field numbers), counted by
 *       ADM_OCCURS; ADM_CURSOR while more rows remain;
 *   SET / NEW with a description: creates the service; SET with an empty
 *       state changes an existing one; SET / INV deletes it.  Each answers
 *       with the description as GET does.
 * A description holds the service fields and, per parameter i, occurrence
 * i of each parameter field; occurrence i of REPOS_SERVICE inside it is
 * parameter i's nested list (an empty buffer for a parameter without one).
 */
#ifndef VNX_REPOS_H
#define VNX_REPOS_H

#include "vnx_qbl.h"

#define VNX_REPOS_SERVICE_NAME ".TMMETAREPOS"

enum {
    REPOS_ADM_CURSOR = QBL32_MKID(FLD_STRING, 6004),
    REPOS_ADM_FILTER = QBL32_MKID(FLD_LONG, 6007),
    REPOS_ADM_OCCURS = QBL32_MKID(FLD_LONG, 6011),
    REPOS_ADM_OPERATION = QBL32_MKID(FLD_STRING, 6012),
    REPOS_ADM_STATE = QBL32_MKID(FLD_STRING, 6014),
    REPOS_SERVICE = QBL32_MKID(FLD_QBL32, 30001801),
    REPOS_SERVICENAME = QBL32_MKID(FLD_STRING, 30001811),
    REPOS_SERVICETYPE = QBL32_MKID(FLD_STRING, 30001812),
    REPOS_EXPORT = QBL32_MKID(FLD_STRING, 30001813),
    REPOS_INBUF = QBL32_MKID(FLD_STRING, 30001814),
    REPOS_OUTBUF = QBL32_MKID(FLD_STRING, 30001815),
    REPOS_INVIEW = QBL32_MKID(FLD_STRING, 30001816),
    REPOS_OUTVIEW = QBL32_MKID(FLD_STRING, 30001817),
    REPOS_DESCRIPTION = QBL32_MKID(FLD_STRING, 30001818),
    REPOS_VNXSERVICE = QBL32_MKID(FLD_STRING, 30001829),
    REPOS_ERRBUF = QBL32_MKID(FLD_STRING, 30001830),
    REPOS_ERRVIEW = QBL32_MKID(FLD_STRING, 30001831),
    REPOS_SERVICEMODE = QBL32_MKID(FLD_STRING, 30001835),
    REPOS_INRECORD = QBL32_MKID(FLD_STRING, 30001837),
    REPOS_OUTRECORD = QBL32_MKID(FLD_STRING, 30001838),
    REPOS_ERRRECORD = QBL32_MKID(FLD_STRING, 30001839),
    REPOS_PNAME = QBL32_MKID(FLD_STRING, 30001902),
    REPOS_PTYPE = QBL32_MKID(FLD_STRING, 30001903),
    REPOS_PSUBTYPE = QBL32_MKID(FLD_STRING, 30001904),
    REPOS_PACCESS = QBL32_MKID(FLD_STRING, 30001905),
    REPOS_PMAXCOUNT = QBL32_MKID(FLD_LONG, 30001906),
    REPOS_PSIZE = QBL32_MKID(FLD_LONG, 30001908),
    REPOS_PREQUIREDCOUNT = QBL32_MKID(FLD_LONG, 30001909),
    REPOS_PFLDNUM = QBL32_MKID(FLD_LONG, 30001910),
    REPOS_PHIDDEN = QBL32_MKID(FLD_STRING, 30001919),
    REPOS_PALIAS = QBL32_MKID(FLD_STRING, 30001920),
    REPOS_PCOUNT = QBL32_MKID(FLD_STRING, 30001923)
};

#endif /* VNX_REPOS_H */
