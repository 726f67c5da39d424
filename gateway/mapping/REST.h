/*
 * REST.h - the REST mapping: REST requests (JSON, XML, query strings) to
 * fielded buffers and back, and the JSON templates of REST services from
 * the platform's metadata repository.
 *
 * Callers: service advertising and the configuration reload (templates,
 * on the platform thread).
 */
#ifndef DROSK_REST_H
#define DROSK_REST_H

/* Fills the input and output templates of service NAME; both stay unset
 * when the service cannot be described.  DEFINITION is not used. */
void metadata_json_templates(const char *name, const void *definition, void **input_template, void **output_template);

#endif /* DROSK_REST_H */
