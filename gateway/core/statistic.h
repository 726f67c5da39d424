/*
 * statistic.h - the request statistics module "Statistic": times every
 * request and counts it per service and in total, by kind (SOAP or REST),
 * direction, pattern (request-response or one-way) and outcome.
 *
 * Callers: module start-up (statistic_init), the chart (the exit handler of
 * Created starts a request's record, the entry handler of Delete ends it;
 * the record is accounted when the request's property table goes), the
 * platform main loop (the record's service name for monitoring), client
 * logon (client_address_text), the management answers (the readers).
 *
 * Locks: the per-service table is locked; each per-service record and the
 * global block have a mutex of their own; a per-request record belongs to
 * the thread that holds its SCO.  Under DROSK_MAX_PERFORMANCE nothing is
 * registered and nothing is counted.
 */
#ifndef DROSK_STATISTIC_H
#define DROSK_STATISTIC_H

#include <stdint.h>

#include "scostore.h"

/* The per-request record (the value of an SCO's "Statistic" property). */
typedef struct statistic_record {
    char name[258];
    char address[64];            /* the client's address, dotted IPv4 or IPv6 text */
    int32_t soap;                /* 1: a SOAP service name, 0: REST or none */
    int32_t failed;
    int32_t outbound;
    int32_t oneway;
    int64_t start_sec, start_usec;
    int64_t end_sec, end_usec;   /* 64-bit: no wrap in 2038 */
} statistic_record;

/* What the readers get of one service. */
typedef struct statistic_service_counts {
    int32_t outbound;
    int32_t oneway;
    uint32_t success;
    uint32_t failure;
    double elapsed_us;           /* summed over the successful requests */
} statistic_service_counts;

/* The module's name, its property name. */
#define STATISTIC_MODULE "Statistic"
/* The name under which requests without a service are counted. */
#define STATISTIC_UNKNOWN_SERVICE "..UnkownSvc"

/* 1 when DROSK_MAX_PERFORMANCE switched monitoring and statistics off
 * (set once at start-up, before any worker runs). */
int ws_monitoring_off(void);
void ws_monitoring_set_off(void);

int statistic_init(void);
/* Frees the tables (teardown, tests). */
void statistic_cleanup(void);
void *statistic_data_new(void);
void statistic_data_free(void *record);
int statistic_request_start(SCO_Holder *holder);
int statistic_request_end(SCO_Holder *holder);
void statistic_account(statistic_record *record);
int statistic_timestamp(ws_time_us *out);
/* "//ADDRESS:PORT" of the SCO's peer into OUT (65 bytes): 1, or -1 when
 * there is no connection or no output. */
int client_address_text(SCO_Holder *holder, char *out);

/* Readers: the 16 counters (index 8 x SOAP + 4 x failed + 2 x outbound +
 * one-way) and the 4 sums (2 x SOAP + outbound); one service's counts
 * (0, or -1 when the service was never counted). */
void statistic_global(uint32_t counters[16], double sums[4]);
int statistic_service(const char *name, statistic_service_counts *out);

#endif /* DROSK_STATISTIC_H */
