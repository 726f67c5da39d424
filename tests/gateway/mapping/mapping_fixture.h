/*
 * mapping_fixture.h - what the message-mapping tests share: the test
 * configuration (config/, loaded once per test program with the real
 * loader and attached as the gateway attaches it), the modules the mapping
 * needs registered as start-up registers them (plug-in interfaces, a
 * character-set module standing in for "MultiEnc", the data mapping
 * itself), and MappedSco: an SCO with its engine context and
 * configuration handle on one operation, whose received envelope goes
 * through the SCO's own input chain, and whose XML2Vnx and Vnx2XML do
 * handlers are run through the chart, as a worker runs them.
 */
#ifndef VESK_TEST_MAPPING_FIXTURE_H
#define VESK_TEST_MAPPING_FIXTURE_H

#include <string>

#include "datamappinghandler.h"
#include "droskH.h"
#include "scostore.h"
#include "tembra.h"

namespace vesk::test {

/* An SCO on operation OP of the endpoint whose path is PATH; an outbound
 * one on the outbound operation whose platform service is OP. */
class MappedSco {
public:
    MappedSco(const char *path, const char *op, int direction = SCO_DIR_INBOUND);
    ~MappedSco();
    MappedSco(const MappedSco &) = delete;
    MappedSco &operator=(const MappedSco &) = delete;

    bool ok() const { return ok_; }
    SCO_Holder *holder() const { return holder_; }
    SCO *sco() const { return sco_; }
    cfg_handle *cfg() const { return cfg_; }
    DataMappingContext *context() const;
    /* The character-set module's text of this SCO (the message encoding). */
    char *message_encoding() const;

    /* Reads ENVELOPE as the inbound pipeline does: the engine parses it
     * from the SCO's input chain as DOM; its Body becomes the SCO's body
     * document.  false when it does not parse. */
    bool receive(const std::string &envelope);
    /* The XML2Vnx do handler, through the chart; its result. */
    int to_buffer();
    /* As the platform's ECHO: the request buffer comes back as the reply
     * (same type, subtype, bytes and encoding tag). */
    void echo();
    /* Sets the reply buffer (owned by the SCO afterwards). */
    void reply_with(char *buffer, int64_t length);
    /* The Vnx2XML do handler, through the chart; its result. */
    int to_soap();
    /* The SCO's body document as XML text ("" when none). */
    std::string body_xml() const;

private:
    SCO_Holder *holder_ = nullptr;
    SCO *sco_ = nullptr;
    cfg_handle *cfg_ = nullptr;
    bool ok_ = false;
};

/* A SOAP 1.1 (VERSION 1) or 1.2 envelope with BODY as the content of its
 * Body. */
std::string envelope(const std::string &body, int version = 1);

/* The text of the error record of SCO, "" when none. */
std::string error_text(const SCO *sco);

/* Copies of the typed buffer's bytes. */
std::string buffer_bytes(const char *buf, int64_t length);
/* A new typed buffer of TYPE holding BYTES (an MBSTRING one tagged ENC). */
char *make_buffer(const char *type, const std::string &bytes, const char *enc = nullptr);

/* An element of a parsed XML text, found by a path of local names. */
class Xml {
public:
    explicit Xml(const std::string &text);
    ~Xml();
    Xml(const Xml &) = delete;
    Xml &operator=(const Xml &) = delete;
    bool ok() const { return ok_; }
    /* The element at PATH ("" is the root; "a/b" its child a's child b),
     * NULL when there is none. */
    const struct soap_dom_element *at(const std::string &path) const;
    std::string text(const std::string &path) const;
    std::string ns(const std::string &path) const;
    std::string attr(const std::string &path, const std::string &name) const;
    int children(const std::string &path) const;

private:
    struct soap_dom_element *root_ = nullptr;
    bool ok_ = false;
};

/* The instance record the mapping reads: the attached one, or this test's
 * copy with other flags or encoding (reset by the destructor). */
class InstanceOverride {
public:
    InstanceOverride(uint32_t flags, const char *encoding);
    ~InstanceOverride();

private:
    cfg_instance copy_{};
};

} // namespace vesk::test

#endif
