/*
 * dmcontext_ops.h - the table each cursor kind fills in (qbl.cpp,
 * qbl32.cpp, view.cpp, view32.cpp, record.cpp) and the dispatcher of
 * dmcontext.cpp reads.  Private to the cursor's files.
 *
 * The dispatcher has already checked the buffer where an operation needs
 * one, and clears the presets afterwards where the operation's rule says
 * so; the kinds do only their own work.
 */
#ifndef DROSK_DMCONTEXT_OPS_H
#define DROSK_DMCONTEXT_OPS_H

#include "dmcontext.h"

typedef struct dmc_ops {
    const char *(*open)(dmContext *c, DataMappingContext *dm);
    const char *(*get)(dmContext *c, const char *name, int32_t occ, char **value, int32_t *length,
                       DataMappingContext *dm);
    const char *(*next)(dmContext *c, char **name, char **value, int32_t *length, DataMappingContext *dm);
    const char *(*occur)(dmContext *c, const char *name, int32_t *count, DataMappingContext *dm);
    const char *(*get_type)(dmContext *c, const char *name, int *type, DataMappingContext *dm);
    const char *(*get_subtype)(dmContext *c, const char *name, char **subtype, DataMappingContext *dm);
    int (*count)(dmContext *c);
    const char *(*add)(dmContext *c, const char *name, int32_t occ, const void *value, int32_t length,
                       DataMappingContext *dm);
    const char *(*close)(dmContext *c, DataMappingContext *dm);
    int values_owned;
} dmc_ops;

extern const dmc_ops dmc_qbl_ops;
extern const dmc_ops dmc_qbl32_ops;
extern const dmc_ops dmc_view_ops;    /* kinds 3 to 5 */
extern const dmc_ops dmc_view32_ops;
extern const dmc_ops dmc_record_ops;

/* A malloc copy of TEXT, or NULL. */
char *dmc_strdup(const char *text);

#endif /* DROSK_DMCONTEXT_OPS_H */
