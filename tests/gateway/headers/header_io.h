/*
 * header_io.h - test helpers for the SOAP header model: an engine context
 * with the gateway's namespace table that writes an envelope (header and
 * empty body) into a string, in text or in DOM output, a reader that
 * parses an envelope's header with the whole-header reader, and a
 * structural view of a written header (its children with namespace, name,
 * mustUnderstand and text), read back with the engine's DOM.
 */
#ifndef VESK_TEST_HEADER_IO_H
#define VESK_TEST_HEADER_IO_H

#include <sstream>
#include <string>
#include <vector>

#include "soapheader.h"

namespace vesk::test {

/* An engine context of the gateway's namespaces, freed at the end. */
class Engine {
public:
    explicit Engine(int version = 1);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    struct soap *soap() const { return soap_; }
    /* The context's header record, made on first use. */
    SOAP_ENV__Header *header() { return drosk_soap_header(soap_); }
    char *text(const char *s) { return soap_strdup(soap_, s); }

    /* Writes the envelope with the context's header; "" on failure (the
     * engine's error in error()).  DOM: the envelope is first built as a
     * DOM (as the reply packer does) and then printed. */
    std::string write(bool dom = false);
    int error() const { return soap_->error; }

private:
    struct soap *soap_;
    int version_;
};

/* The result of reading an envelope's header with the whole-header reader. */
struct ReadResult {
    struct soap *soap = nullptr;   /* owns the records */
    SOAP_ENV__Header *header = nullptr;
    int error = 0;
    ReadResult() = default;
    ReadResult(const ReadResult &) = delete;
    ReadResult &operator=(const ReadResult &) = delete;
    ~ReadResult();
};

/* Parses ENVELOPE (a complete SOAP envelope) up to and including its
 * header into R. */
void read_header(const std::string &envelope, ReadResult *r);

/* A SOAP 1.1 envelope around the header children CHILDREN (XML text), with
 * every namespace of the gateway declared on the envelope. */
std::string envelope_with(const std::string &children);

/* One child element of a written header. */
struct HeaderChild {
    std::string ns;        /* namespace URI */
    std::string name;      /* local name */
    std::string mu;        /* mustUnderstand value, "" when absent */
    std::string text;
    bool operator==(const HeaderChild &o) const
    {
        return ns == o.ns && name == o.name && mu == o.mu;
    }
};

/* The children of the Header of ENVELOPE, in order; empty when the text
 * does not parse or has no Header. */
std::vector<HeaderChild> header_children(const std::string &envelope);

/* The namespace URI of a prefix in the gateway's table. */
std::string ns_of(const char *prefix);

} // namespace vesk::test

#endif
