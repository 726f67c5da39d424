// A custom-type plug-in for the tests: ECHOXML turns the document it is
// given into a STRING buffer of its text and a STRING buffer back into a
// document; FAILXML fails both ways.
#include <cstring>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>

#include "nestbuftype.h"
#include "vnx_rt.h"

using namespace xercesc;

namespace {

// Serves as a pair of converters that the gateway's mapping calls through an operations table.
// Each exported setter fills slot 0 with the document-to-buffer routine and slot 1 with the
// buffer-to-document one. The two directions report differently: to a buffer, 1 is success and 0
// failure; to a document, 0 is success and 1 failure.
DOMImplementationLS *ls()
{
    return static_cast<DOMImplementationLS *>(DOMImplementationRegistry::getDOMImplementation(u"LS"));
}

int echo_to_buffer(DOMDocument *doc, custom_type_buffer *buf, const custom_type_info *)
{
    DOMLSSerializer *w = ls()->createLSSerializer();
    DOMLSOutput *o = ls()->createLSOutput();
    MemBufFormatTarget text;
    o->setEncoding(u"UTF-8");
    o->setByteStream(&text);
    w->getDomConfig()->setParameter(XMLUni::fgDOMXMLDeclaration, false);
    const bool ok = w->write(doc->getDocumentElement(), o);
    o->release();
    w->release();
    if (!ok)
        return 0;
    // The extra byte is for the terminating NUL, and the length set below counts it: a text of 10
    // bytes gives a length of 11.
    buf->buffer = tpalloc("STRING", nullptr, (int64_t)text.getLen() + 1);
    if (!buf->buffer)
        return 0;
    memcpy(buf->buffer, text.getRawBuffer(), text.getLen());
    buf->buffer[text.getLen()] = '\0';
    buf->length = (int64_t)text.getLen() + 1;
    return 1;
}

int echo_to_xml(DOMDocument **doc, const custom_type_buffer *buf, const custom_type_info *)
{
    DOMLSParser *p = ls()->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, nullptr);
    // The document is handed over to the caller, so it outlives the release of the parser that
    // built it.
    p->getDomConfig()->setParameter(XMLUni::fgXercesUserAdoptsDOMDocument, true);
    MemBufInputSource src(reinterpret_cast<const XMLByte *>(buf->buffer), strlen(buf->buffer), "echo", false);
    // Neither source adopts what it wraps: the bytes stay with the buffer, and src lives on the
    // stack, so adopting it would delete a local.
    Wrapper4InputSource in(&src, false);
    try {
        *doc = p->parse(&in);
    } catch (...) {
        *doc = nullptr;
    }
    p->release();
    return *doc ? 0 : 1;
}

int fail_to_buffer(DOMDocument *, custom_type_buffer *, const custom_type_info *)
{
    return 0;
}

int fail_to_xml(DOMDocument **, const custom_type_buffer *, const custom_type_info *)
{
    return 1;
}

} // namespace

extern "C" {

int _ws_pi_set_vtbl_P_CUSTOM_TYPE_ECHOXML(void **ops)
{
    ops[0] = reinterpret_cast<void *>(echo_to_buffer);
    ops[1] = reinterpret_cast<void *>(echo_to_xml);
    return 0;
}

int _ws_pi_set_vtbl_P_CUSTOM_TYPE_FAILXML(void **ops)
{
    ops[0] = reinterpret_cast<void *>(fail_to_buffer);
    ops[1] = reinterpret_cast<void *>(fail_to_xml);
    return 0;
}
}
