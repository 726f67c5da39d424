/*
 * namespaces.h - the host of the namespaces that belong to Vesk itself.
 *
 * The ns_* pairs and URI_* texts are declared in kestin.h.  The host below
 * is written into WSDL, deployment files and wire messages, so it is chosen
 * once, here, and never spelled anywhere else.
 */
#ifndef KESTIN_NAMESPACES_H
#define KESTIN_NAMESPACES_H

#include "kestin.h"

#define WS_NS_HOST "http://www.vesk.varnex.example"

#endif /* KESTIN_NAMESPACES_H */
