/*
 * reception.h - the head of the request pipeline: the Created state (every
 * SCO, and every further request of a kept-alive connection), the GET road
 * (WSDL and schema downloads, the console hand-off) and the authorisation
 * of REST requests.  The actions themselves are declared with the chart's
 * others in pipeline.h; this header adds the helpers other steps share.
 *
 * Everything runs on the worker that holds the SCO; the configuration
 * handle of the GET road is given the chart's mutex as its lock.
 */
#ifndef DROSK_RECEPTION_H
#define DROSK_RECEPTION_H

#include "scostore.h"

/* 1 when an inbound request must present credentials (no session cookie
 * identifies it), 0 otherwise (also for an outbound SCO). */
int rest_auth_required(SCO_Holder *holder);

/* The WSDL download's options, as the query gives them (the defaults when
 * it does not).  0, or the status of the refusal (400). */
typedef struct wsdl_query_options {
    char version[6];
    char style[6];
    char mappolicy[6];
    char toolkit[6];
    char *id;            /* NULL: the first inbound definition */
} wsdl_query_options;
int parse_wsdl_query(char *query, wsdl_query_options *out);

#endif /* DROSK_RECEPTION_H */
