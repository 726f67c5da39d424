/*
 * REST.cpp - the REST mapping (see REST.h).
 *
 * No service is described, so every template stays unset, as for a
 * service the repository does not know.  Nothing reads the templates: the
 * REST states refuse their requests (pipeline.cpp).
 */
#include "REST.h"

void metadata_json_templates(const char *, const void *, void **, void **)
{
}
