/*
 * REST.cpp - the REST mapping (see REST.h).
 *
 * Not built yet: no service is described, so every template stays unset,
 * as for a service the repository does not know.  Nothing reads the
 * templates before the REST mapping exists.
 */
#include "REST.h"

void metadata_json_templates(const char *, const void *, void **, void **)
{
}
