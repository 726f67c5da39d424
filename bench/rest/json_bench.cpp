/*
 * bench_rest_json - how long the REST mapping takes to read JSON bodies of
 * 1, 5 and 10 MB (or the sizes given in MB as arguments): the parse with
 * the number layer and, with -m first, the parse plus the mapping into a
 * QBL32 buffer.  (The stand-in's fielded-buffer calls check the whole
 * buffer at every call, so filling one buffer with N fields costs N^2;
 * the mapping's own work is linear.)
 * Each body is an object with one array of N small objects (an embedded
 * buffer each: a long, a string, a 64-bit integer and a double), so the
 * time per MB stays flat when the reading is linear.  Prints one line per
 * size: MB, milliseconds, MB/s.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "REST_mapping.h"
#include "restjson.h"
#include "sco.h"
#include "stdsoap2.h"

namespace {

std::string body_of(size_t bytes)
{
    std::string s = "{\"N\":[";
    for (long i = 0; s.size() < bytes; i++) {
        if (i)
            s += ',';
        s += "{\"A\":" + std::to_string(i) + ",\"B\":\"item number " + std::to_string(i) +
             "\",\"L\":9007199254740993,\"D\":" + std::to_string(i) + ".25}";
    }
    return s + "]}";
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/restbenchXXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::ofstream(dir + "/b.flds") << "*base 100\nA 1 long\nB 2 string\nL 3 llong\nD 4 double\nN 5 qbl32\n";
    setenv("FLDTBLDIR32", dir.c_str(), 1);
    setenv("FIELDTBLS32", "b.flds", 1);
    setenv("VNX_ULOG_DIR", dir.c_str(), 1);
    std::vector<double> sizes;
    bool map = argc > 1 && strcmp(argv[1], "-m") == 0;
    for (int i = map ? 2 : 1; i < argc; i++)
        sizes.push_back(atof(argv[i]));
    if (sizes.empty())
        sizes = {1, 5, 10};
    struct soap *soap = soap_new();
    SCO sco;
    memset(static_cast<void *>(&sco), 0, sizeof sco);
    sco.soap = soap;
    DataMappingContext dm;
    memset(&dm, 0, sizeof dm);
    char enc[DM_MULTIENC_TEXT_SIZE] = "";
    dm.message_encoding = enc;
    rest_conv rc{&sco, &dm, nullptr, nullptr};
    printf("%8s %12s %10s %12s %10s\n", "MB", "parse ms", "MB/s", "+map ms", "MB/s");
    for (double mb : sizes) {
        std::string body = body_of(static_cast<size_t>(mb * 1024 * 1024));
        double real_mb = static_cast<double>(body.size()) / (1024 * 1024);
        char why[128];
        auto t0 = std::chrono::steady_clock::now();
        cJSON *tree = rest_json_parse(body.c_str(), body.size(), why, sizeof why);
        double parse = ms_since(t0);
        if (!tree) {
            fprintf(stderr, "parse failed: %s\n", why);
            return 1;
        }
        cJSON_Delete(tree);
        if (!map) {
            printf("%8.2f %12.1f %10.1f\n", real_mb, parse, real_mb / (parse / 1000));
            continue;
        }
        t0 = std::chrono::steady_clock::now();
        tree = rest_json_parse(body.c_str(), body.size(), why, sizeof why);
        dm_buffer out = {0, nullptr};
        const char *err = convertJSON2Vnx(&rc, DMC_QBL32, nullptr, tree, &out);
        double both = ms_since(t0);
        cJSON_Delete(tree);
        if (err) {
            fprintf(stderr, "mapping failed: %s\n", err);
            return 1;
        }
        tpfree(out.buffer);
        soap_end(soap);
        printf("%8.2f %12.1f %10.1f %12.1f %10.1f\n", real_mb, parse, real_mb / (parse / 1000), both,
               real_mb / (both / 1000));
    }
    soap_free(soap);
    std::filesystem::remove_all(dir);
    return 0;
}
