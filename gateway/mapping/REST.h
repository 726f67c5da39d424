/*
 * REST.h - the REST mapping: REST requests (query strings, JSON, XML and
 * raw bodies) to typed buffers and back, and the JSON templates of REST
 * services from the platform's metadata repository.
 *
 * Inbound, Rest2Vnx builds the service's input buffer from the request
 * and Vnx2Rest the reply body from the service's reply (or its error);
 * outbound, Vnx2Rest turns a platform client's buffer into the request
 * body or query string and Rest2Vnx the external service's answer into
 * the buffer returned to the client.  Both set the SCO's event; a request
 * that cannot be mapped gets an HTTPError whose code is the reply's
 * status (418, 420-425).
 *
 * Callers: the chart states Rest2Vnx and Vnx2Rest and the data-mapping
 * handler (outbound REST calls), on the worker that holds the SCO;
 * service advertising and the configuration reload (templates, on their
 * own thread).  Stateless apart from the customised-status setting, read
 * once per process.
 */
#ifndef DROSK_REST_H
#define DROSK_REST_H

struct SCO_Holder;

/* The chart actions: 0; the outcome is the SCO's event. */
int Rest2Vnx(struct SCO_Holder *holder);
int Vnx2Rest(struct SCO_Holder *holder);
/* Registers the two actions for their states.  0 or -1. */
int rest_init(void);

/* Fills the input and output templates of service NAME from the metadata
 * repository; both stay unset when the service cannot be described.
 * DEFINITION is not used.  The templates are cJSON objects (cJSON_Delete). */
void metadata_json_templates(const char *name, const void *definition, void **input_template, void **output_template);

#endif /* DROSK_REST_H */
