/*
 * datamappinghandler.h - the pipeline module "data_mapping_part": the do
 * handlers of the two chart states in which a message body changes form,
 * XML2Vnx (a received SOAP body becomes a typed buffer) and Vnx2XML (a
 * typed buffer becomes the SOAP body to send), for both directions.  They
 * choose the configured buffer definition, check the shape of the body
 * (document or RPC style, the buffer wrapper, received faults, xsi:type),
 * run the validation hook, the conversion driver and the header mapping,
 * store the result on the SCO and set its next event; a failure is
 * recorded on the SCO and answered with a SOAP fault (web client) or an
 * error buffer (platform client).
 *
 * Callers: module start-up (init_data_mapping, once, on the platform
 * thread before any worker runs); the chart (the handlers, on the worker
 * that holds the SCO).  The per-SCO data is the SCO's own; the only shared
 * state is the OUTBUF_DEFAULT_NS switch, read once under a once-flag.
 */
#ifndef DROSK_DATAMAPPINGHANDLER_H
#define DROSK_DATAMAPPINGHANDLER_H

#include "datamapping_data.h"

struct SCO;
struct SCO_Holder;

#define DATA_MAPPING_MODULE "data_mapping_part"
#define MULTIENC_MODULE "MultiEnc"

/* Builds the converter and validation tables and registers the module
 * with its two handlers; 0, or -1 when a table cannot be built or the
 * registration is refused.  Registers once per process; a later call
 * returns 0. */
int init_data_mapping(void);
/* Makes the DOM conversion library of the custom buffer types ready (its
 * parser set up before any worker converts): 0, or its failure, which
 * fails the start-up.  Custom types are refused (1062) until it ran. */
int dm_dom_conversion_init(void);
/* Hands the core the table of what it calls of this layer
 * (mapping_layer.cpp): 0 or -1.  Before the server frame starts. */
int mapping_layer_register(void);

/* The do handlers of XML2Vnx and Vnx2XML: 0 whenever the SCO's event was
 * set (also after an error reply was built), -1 when no reply can be
 * built (the event is then Fail). */
int soap2buffer(struct SCO_Holder *holder);
int buffer2soap(struct SCO_Holder *holder);

/* Field-name forms for xsi:type and mixed content of outbound calls: a
 * received element with xsi:type T becomes "<name>__xsitype__T" when a
 * QBL32 field of that name exists (and its text also a first child
 * "<name>__content__data" when that field exists); _out undoes both. */
void xsitype_mangle_in(struct SCO *sco, gdom_element *element);
void xsitype_mangle_out(gdom_element *element);

/* 1 for an operation of an inbound web service whose namespace is the text
 * "null" (its body is unqualified), else 0. */
int dm_is_null_def(const cfg_operation *op);

#endif /* DROSK_DATAMAPPINGHANDLER_H */
