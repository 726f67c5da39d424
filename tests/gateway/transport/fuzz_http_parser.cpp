// libFuzzer target: random bytes through the HTTP parser as the receive
// and parse steps drive it.  The first byte picks the slice size and
// whether the peer closes; a completed message's surplus is parsed as the
// next message, as a kept-alive connection would.  Built with -DVESK_FUZZ=ON
// (clang only); not part of the test run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const size_t slices[] = {1, 2, 3, 5, 7, 64, 4096, 1 << 20};
    size_t slice = slices[data[0] & 7];
    bool close = (data[0] & 8) != 0;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    // A small body limit keeps the fuzzer's memory bounded and reaches the
    // limit checks often.
    vesk::test::FeedResult r = vesk::test::feed_message(bytes, slice, close, 65536);
    for (int i = 0; i < 4 && r.outcome == HTTP_PARSE_DONE && !r.surplus.empty(); i++)
        r = vesk::test::feed_message(r.surplus, slice, close, 65536);
    return 0;
}
