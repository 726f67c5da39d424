/*
 * soapout.cpp - the SOAP end of a reply: the body and the envelope built as
 * a DOM and serialised into the HTTP output, and the SOAP fault of a failed
 * request.
 */
#include "pipeline.h"

#include "FSM.h"
#include "drosktrace.h"
#include "sco.h"

namespace {
int not_available(SCO_Holder *holder, const char *name) { return pipeline_not_available(holder, name); }
} // namespace

int in_PackSOAPBody(SCO_Holder *h) { return not_available(h, "in_PackSOAPBody"); }
int in_PackSOAPHeader(SCO_Holder *h) { return not_available(h, "in_PackSOAPHeader"); }
int SOAPFault_do(SCO_Holder *h) { return not_available(h, "SOAPFault_do"); }
