/*
 * soapin_probe.h - what the SOAP parsing tests look at: the inbound road
 * run in this process on the demo configuration (soap_feed.h), with a
 * probe on the platform call that notes what the parsing states left on
 * the SCO (service, flags, header record, body document, identity) and a
 * probe on the fault and error states that notes the request's first
 * error and the engine's status.  The call itself is then answered by the
 * feeder's stand-in, as a failed platform call, so the request always
 * ends with a reply.
 *
 * The requests are written with the end-to-end tests' helpers
 * (soap_client.h).  Single-threaded, like the feeder: one request at a
 * time.
 */
#ifndef VESK_TEST_SOAPIN_PROBE_H
#define VESK_TEST_SOAPIN_PROBE_H

#include <string>

#include "droskH.h"

#include "sco.h"
#include "soap_client.h"
#include "soap_feed.h"
#include "soapheader.h"

namespace vesk::test {

// What one request left on its SCO.
struct SoapinSeen {
    // At the platform call (the body and the flags as the mapping found
    // them).
    bool called = false;
    std::string service;
    int encoded = -1, rpc = -1, version = 0;
    std::string body_name, first_element;
    bool header = false;
    std::string to, relates_to;
    int unknown_blocks = 0;
    std::string first_unknown;
    int security_blocks = 0;
    std::string user;
    // At the fault or error road.
    bool failed = false;
    std::string kind;
    int code = 0;
    std::string message;
    int engine_error = 0;
    std::string realm;
    bool body_doc_kept = false;
    // The whole run.
    SoapFeedResult run;
};

class SoapinProbe {
public:
    SoapinProbe()
    {
        ok_ = feeder_.ok() && handler_register("soapin_call", at_call, {ST_CallVnxService, HANDLER_DO, 0}) == 0 &&
              handler_register("soapin_body", at_mapping, {ST_XML2Vnx, HANDLER_ENTRY, 0}) == 0 &&
              handler_register("soapin_fault", at_failure, {ST_SOAPFault, HANDLER_ENTRY, 0}) == 0 &&
              handler_register("soapin_error", at_failure, {ST_Error, HANDLER_ENTRY, 0}) == 0;
    }
    bool ok() const { return ok_; }

    // Posts ENVELOPE (options as soap_feed_post's, EXTRA header lines
    // after the request line) and tells what the road did with it.
    SoapinSeen post(const std::string &envelope, unsigned options = 0, const std::string &extra = "")
    {
        seen() = SoapinSeen{};
        std::string request = soap_feed_post(envelope, options);
        if (!extra.empty())
            request.insert(request.find("\r\n") + 2, extra);
        SoapFeedResult r = feeder_.feed(request);
        seen().run = r;
        return seen();
    }

private:
    SoapFeeder feeder_;
    bool ok_ = false;

    static SoapinSeen &seen()
    {
        static SoapinSeen s;
        return s;
    }

    static std::string text(const char *s) { return s ? s : ""; }

    // The body document as the parsing left it, before the mapping takes
    // it; the flags, before the mapping sets its own.
    static int at_mapping(SCO_Holder *h)
    {
        SCO *sco = holder_get_sco(h);
        SoapinSeen &s = seen();
        s.encoded = sco->encoded_flag;
        s.rpc = sco->rpc_flag;
        if (const soap_dom_element *b = sco->body_doc) {
            s.body_name = text(b->name);
            for (const soap_dom_element *e = b->elts; e && s.first_element.empty(); e = e->next)
                s.first_element = text(e->name);
        }
        return 0;
    }

    static int at_call(SCO_Holder *h)
    {
        SCO *sco = holder_get_sco(h);
        SoapinSeen &s = seen();
        s.called = true;
        s.service = text(sco->service_name);
        s.version = sco->soap->version;
        s.user = sco->user_name;
        if (const SOAP_ENV__Header *hd = sco->soap->header) {
            s.header = true;
            s.to = text(hd->wsa__To);
            s.relates_to = hd->wsa__RelatesTo ? text(hd->wsa__RelatesTo->__item) : "";
            for (const header_unknown_element *u = hd->unknown_head; u; u = u->next, s.unknown_blocks++)
                if (s.first_unknown.empty() && u->element)
                    s.first_unknown = text(u->element->name);
            for (const _wsse__Security *b = hd->wsse__Security; b; b = b->next)
                s.security_blocks++;
        }
        // Then the feeder's stand-in answers, as a call that failed.
        return CallHandler(h, fsm_states[ST_CallVnxService].do_.next, 0);
    }

    static int at_failure(SCO_Holder *h)
    {
        SCO *sco = holder_get_sco(h);
        SoapinSeen &s = seen();
        if (s.failed || s.called)
            return 0;
        s.failed = true;
        if (sco->error) {
            s.kind = SCO_error_kind_name(sco->error->kind);
            s.code = sco->error->code;
            s.message = text(sco->error->message);
        }
        if (sco->soap) {
            s.engine_error = sco->soap->error;
            s.realm = text(sco->soap->authrealm);
        }
        s.body_doc_kept = sco->body_doc != nullptr;
        return 0;
    }
};

} // namespace vesk::test

#endif
