// libFuzzer target: random bytes as the body of a SOAP POST to the demo
// configuration, through the inbound road in this process (soap_feed.h):
// reception, the envelope, header and body parsing, the operation look-up,
// the security policy step and the body's mapping into the service's
// buffer, up to the platform call, which a stand-in fails so that the
// fault reply is built and sent as well.  The first byte picks the
// endpoint and the request's headers (soap_feed_post).  A chart that does
// not end, or waits for bytes after the client has stopped, is a finding.
// Built with -DVESK_FUZZ=ON (clang only); not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soap_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vesk::test::SoapFeeder feeder;
    if (!feeder.ok())
        abort();
    if (size == 0)
        return 0;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    vesk::test::SoapFeedResult r = feeder.feed(vesk::test::soap_feed_post(body, data[0]));
    if (!r.ended || r.hung)
        abort();
    return 0;
}
