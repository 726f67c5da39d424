// Fuzz target of the REST request mapping: JSON bodies and query strings
// into QBL32, QBL, VIEW32 and RECORD buffers.  The first input byte picks
// the road and the buffer; the rest is the body or the query.  Whatever
// the input, the mapping answers with a buffer or an error and never
// reads or writes outside its memory (the test build runs under
// AddressSanitizer and UBSan).
//
// LLVMFuzzerTestOneInput is the libFuzzer entry; without libFuzzer
// (VESK_STANDALONE_FUZZ) the main below runs every file of the corpus
// folder given as its argument and then a fixed number of seeded
// mutations of them, so that a failure repeats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "REST_mapping.h"
#include "restjson.h"
#include "sco.h"
#include "stdsoap2.h"
#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_view.h"

namespace {

const char *kFields = "*base 100\nA 1 long\nB 2 string\nC 3 short\nL 4 llong\nU 5 ullong\nD 6 double\n"
                      "T 7 bool\nBIN 8 carray\nN 9 qbl32\nV 10 view32\nW 11 wchar\nM 12 mbstring\n";
const char *kViews = "VIEW point\nlong x 1 - - 0\nstring label 1 - 4 -\nEND\n"
                     "VIEW shape\nshort nums 3 C - -\nview32:point corner 2 C - -\nEND\n";
const char *kRecord = "RECORD order\n01 id bin4\n01 lines group occurs=2\n 05 item text 4\n 05 qty packed 5,2\nEND\n";

struct World {
    std::string dir;
    struct soap *soap = nullptr;
    SCO sco;
    DataMappingContext dm;
    char encoding[DM_MULTIENC_TEXT_SIZE] = "";
    World()
    {
        char tmpl[] = "/tmp/restfuzzXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        write("t.flds", kFields);
        write("t.VV", kViews);
        write("t.R", kRecord);
        for (const char *v : {"FLDTBLDIR32", "FLDTBLDIR", "VIEWDIR32", "RECORDDIR", "VNX_ULOG_DIR"})
            setenv(v, dir.c_str(), 1);
        setenv("FIELDTBLS32", "t.flds", 1);
        setenv("FIELDTBLS", "t.flds", 1);
        setenv("VIEWFILES32", "t.VV", 1);
        setenv("RECORDFILES", "t.R", 1);
        soap = soap_new();
        memset(static_cast<void *>(&sco), 0, sizeof sco);
        sco.soap = soap;
        memset(&dm, 0, sizeof dm);
        dm.message_encoding = encoding;
    }
    ~World()
    {
        soap_free(soap);
        std::filesystem::remove_all(dir);
    }
    void write(const char *name, const char *text) const
    {
        std::ofstream(dir + "/" + name) << text;
    }
};

World &world()
{
    static World w;
    return w;
}

struct Target {
    int kind;
    const char *subtype;
};
const Target targets[] = {{DMC_QBL32, nullptr}, {DMC_QBL, nullptr}, {DMC_VIEW32, "shape"}, {DMC_RECORD, "order"}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    World &w = world();
    rest_conv rc{&w.sco, &w.dm, nullptr, nullptr};
    const Target &t = targets[data[0] % 4];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    dm_buffer out = {0, nullptr};
    if (data[0] & 4) {
        std::string query = text.substr(0, strnlen(text.c_str(), text.size()));
        if (convertQuery2Vnx(&rc, t.kind, t.subtype, query.c_str(), &out) == 0)
            tpfree(out.buffer);
    } else {
        char why[128];
        if (cJSON *tree = rest_json_parse(text.c_str(), text.size(), why, sizeof why)) {
            if (!convertJSON2Vnx(&rc, t.kind, t.subtype, tree, &out))
                tpfree(out.buffer);
            cJSON_Delete(tree);
        }
    }
    soap_end(w.soap);
    return 0;
}

#ifdef VESK_STANDALONE_FUZZ
int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR [MUTATIONS]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> corpus;
    for (const auto &e : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        corpus.push_back(ss.str());
    }
    if (corpus.empty()) {
        fprintf(stderr, "%s: the corpus is empty\n", argv[0]);
        return 2;
    }
    const long rounds = argc > 2 ? atol(argv[2]) : 20000;
    const char *tokens[] = {"{", "}", "[", "]", ":", ",", "\"", "\\", "&", "=", "%", "%4", "+", "-", "0", "007",
                            "1e999", "9223372036854775808", "18446744073709551616", "null", "true", "\"@\"",
                            "\\u0000", "{\"N\":{\"N\":{\"N\":", "[[[[[[[["};
    std::mt19937 rng(20261219);
    for (const std::string &c : corpus)
        for (uint8_t sel = 0; sel < 8; sel++) {
            std::string in = std::string(1, static_cast<char>(sel)) + c;
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        }
    for (long i = 0; i < rounds; i++) {
        std::string in = corpus[rng() % corpus.size()];
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; k--) {
            size_t at = in.empty() ? 0 : rng() % (in.size() + 1);
            switch (rng() % 4) {
            case 0: if (at < in.size()) in[at] = static_cast<char>(rng()); break;
            case 1: in.erase(at, rng() % 8); break;
            case 2: in.insert(at, tokens[rng() % (sizeof tokens / sizeof *tokens)]); break;
            default: in.resize(at); break;
            }
        }
        in.insert(0, 1, static_cast<char>(rng() % 8));
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    }
    printf("%zu corpus files and %ld mutations mapped\n", corpus.size(), rounds);
    return 0;
}
#endif
