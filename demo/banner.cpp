// vesk_banner - prints the product banner, the notice and the deliverables
// that this build holds; the demo's first step until the gateway serves.
#include <cstdio>
#include <filesystem>

#include "kestin.h"
#include "vnx_ordal.h"

int main(int argc, char **argv)
{
    vnx_program_name("vesk_banner");
    WS_printversion();
    WS_cpnotice("vesk_banner");

    std::filesystem::path bin = std::filesystem::path(argc > 0 ? argv[0] : ".").parent_path();
    std::filesystem::path lib = bin.parent_path() / "lib";
    const char *deliverables[] = {"drosk", "tolvar", "gorsen", "harlix", "wsdlwriter", "fendrel",
                                  "quarnel", "samlkeytool", "dorvik"};
    std::printf("Libraries:\n");
    for (const char *name : {"libkestin.so", "libpellor.so"})
        std::printf("  %-12s %s\n", name, std::filesystem::exists(lib / name) ? "built" : "not yet");
    std::printf("Programs:\n");
    for (const char *name : deliverables)
        std::printf("  %-12s %s\n", name, std::filesystem::exists(bin / name) ? "built" : "not yet");
    return 0;
}
