/*
 * wsdlwriter - the WSDL generator front end: writes the WSDL document of
 * one web-service definition of the binary configuration (VESKCONFIG) to
 * a file.
 *
 *     wsdlwriter -c definition [-o file] [-v 1.1|1.2] [-s doc|rpc]
 *                [-m pack|raw|mtom] [-t orin|telm] [-r] [-n] [-y] [-D level]
 *
 * The configuration library produces the document (what each option
 * changes is described in its wsdl.cpp); this program checks that the
 * caller is the application administrator, joins the application as an
 * administration tool, passes the options and reports the outcome.
 *   -o  output file (default "varnex.wsdl"); an existing one is replaced
 *       only after the operator answers "y" (-y: without asking)
 *   -r  the schemas go into files beside the output file, which the WSDL
 *       imports, instead of into the document
 *   -n  no buffer wrapper element (as the gateway's DROSK_WSDL_NO_BUF_WRAPPER)
 *   -D  debug level of the configuration library (default 2); from 3 on it
 *       reports on standard error what the document describes
 * Messages are those of the tools' catalog on standard error; exit status
 * 0 when the document was written, 1 otherwise.  Single-threaded.
 */
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tembra.h"
#include "vnx_bus.h"
#include "vnx_ordal.h"
#include "vnx_rt.h"

namespace {

// Messages of the tools' catalog used here.
enum {
    M_USAGE = 1, M_NAME_LONG = 2, M_NO_VNXCONFIG = 12, M_BAD_VNXCONFIG = 13, M_FILE_LONG = 3, M_BAD_STYLE = 4, M_BAD_VERSION = 5, M_NO_NAME = 6,
    M_OVERWRITE = 7, M_NOT_WRITTEN = 8, M_WRITTEN = 9, M_BAD_MTOM = 10, M_BAD_TOOLKIT = 11, M_MUTEX = 14,
    M_NAME_REPLACED = 19, M_MTOM_REPLACED = 21, M_FILE_REPLACED = 22, M_TOOLKIT_REPLACED = 23,
    M_STYLE_REPLACED = 25, M_VERSION_REPLACED = 26, M_NO_HEADER = 27, M_NOT_ADMIN = 28, M_NO_ATTACH = 29,
    M_NO_JOIN = 30, M_NO_CWD = 31, M_NO_CHDIR = 32, M_NO_DEFINITION = 33, M_VERSION_NA = 34, M_STYLE_NA = 35
};

const size_t k_name_max = 256;
const char *g_prog = "wsdlwriter";
bool g_joined = false;

template <class... A>
void tool_msg(int n, const A &...args)
{
    vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, n, args...);
}

// Every exit after the join leaves the application first.
[[noreturn]] void finish(int status)
{
    if (g_joined)
        vnx_leave(VNX_JOIN_ADMINTOOL);
    exit(status);
}

// A list option: accepted when it is one of WORDS (and shorter than the
// 6-byte field); a new value different from the one given before is
// announced with REPLACED.
void list_option(char (&field)[6], const char *value, const char *const *words, int refused, int replaced)
{
    bool ok = strlen(value) < sizeof field;
    bool known = false;
    for (const char *const *w = words; ok && *w; w++)
        known = known || strcmp(value, *w) == 0;
    if (!ok || !known) {
        tool_msg(refused, value);
        return;
    }
    if (field[0] && strcmp(field, value) != 0)
        tool_msg(replaced, field, value);
    snprintf(field, sizeof field, "%s", value);
}

void text_option(std::string &field, const char *value, int too_long, int replaced)
{
    if (strlen(value) > k_name_max) {
        tool_msg(too_long, static_cast<int>(k_name_max));
        return;
    }
    if (!field.empty() && field != value)
        tool_msg(replaced, field, value);
    field = value;
}

void fill(char (&field)[6], const char *value)
{
    if (!field[0])
        snprintf(field, sizeof field, "%s", value);
}

const char OPTIONS[] = "c:m:o:s:t:v:rnyD:";

void help()
{
    char line[512];
    vnx_cattext(line, sizeof line, VNX_SET_TOOLS, M_USAGE, g_prog);
    printf("%s\n", line);
    printf("Writes the WSDL document of one web-service definition of the binary\n"
           "configuration named by VESKCONFIG; run it as the application administrator\n"
           "while the application named by VNXCONFIG is booted.\n"
           "  -c definition    the web-service definition (required)\n"
           "  -o file          the output file (default varnex.wsdl)\n"
           "  -v 1.1|1.2       SOAP version (default 1.1)\n"
           "  -s doc|rpc       style (default doc)\n"
           "  -m pack|raw|mtom MTOM mode (default pack)\n"
           "  -t orin|telm     toolkit (default telm)\n"
           "  -r               write the schemas into files beside the document, which\n"
           "                   it imports\n"
           "  -n               no buffer wrapper element\n"
           "  -y               replace an existing output file without asking\n"
           "  -D level         debug level of the configuration library (default 2)\n"
           "  -h, --help       print this help\n"
           "Exit status 0 when the document was written, 1 otherwise.\n");
}

// Says which variable or file the missing header comes from.
void explain_header()
{
    const char *path = vnx_getenv("VNXCONFIG");
    if (!path || !*path) {
        tool_msg(M_NO_VNXCONFIG);
        return;
    }
    FILE *f = fopen(path, "r");
    int e = errno;
    if (f) {
        fclose(f);
        return; // readable now: nothing to add
    }
    tool_msg(M_BAD_VNXCONFIG, path, strerror(e));
}

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    vnx_ctx *ctx = vnx_thread_ctx();
    setvbuf(stderr, nullptr, _IONBF, 0);
    vnx_args_preprocess(&argc, &argv);
    setlocale(LC_ALL, "");
    g_prog = vnx_basename(argv[0]);
    vnx_program_name(g_prog);
    vnx_tool_prog_init(ctx, argc, argv);

    static const char *const versions[] = {"1.1", "1.2", nullptr};
    static const char *const styles[] = {"doc", "rpc", nullptr};
    static const char *const mtoms[] = {"pack", "raw", "mtom", nullptr};
    static const char *const toolkits[] = {"orin", "telm", nullptr};
    cfg_wsdl_options opts;
    memset(&opts, 0, sizeof opts);
    std::string name, out;
    bool ask = true, given_version = false, given_style = false;
    int refer = 0, debug = 2, c;
    if (vnx_help_asked(argc, argv, OPTIONS)) {
        help();
        return 0;
    }
    while ((c = vnx_getopt(argc, argv, OPTIONS)) != -1) {
        switch (c) {
        case 'c': text_option(name, vnx_optarg, M_NAME_LONG, M_NAME_REPLACED); break;
        case 'o': text_option(out, vnx_optarg, M_FILE_LONG, M_FILE_REPLACED); break;
        case 'v':
            list_option(opts.version, vnx_optarg, versions, M_BAD_VERSION, M_VERSION_REPLACED);
            given_version = opts.version[0] != '\0';
            break;
        case 's':
            list_option(opts.style, vnx_optarg, styles, M_BAD_STYLE, M_STYLE_REPLACED);
            given_style = opts.style[0] != '\0';
            break;
        case 'm': list_option(opts.mtom, vnx_optarg, mtoms, M_BAD_MTOM, M_MTOM_REPLACED); break;
        case 't': list_option(opts.toolkit, vnx_optarg, toolkits, M_BAD_TOOLKIT, M_TOOLKIT_REPLACED); break;
        case 'r': refer = 1; break;
        case 'n': cfg_set_generator_switch(1); break;
        case 'y': ask = false; break;
        case 'D': debug = atoi(vnx_optarg); break;
        default:
            tool_msg(M_USAGE, g_prog);
            return 1;
        }
    }
    if (name.empty()) {
        tool_msg(M_NO_NAME);
        tool_msg(M_USAGE, g_prog);
        return 1;
    }

    char *cwd = static_cast<char *>(malloc(k_name_max + 1));
    if (!cwd || !getcwd(cwd, k_name_max + 1)) {
        tool_msg(M_NO_CWD, errno);
        free(cwd);
        return 1;
    }
    vnx_config_header hdr;
    if (vnx_config_read_header(&hdr) != 0) {
        tool_msg(M_NO_HEADER);
        explain_header();
        free(cwd);
        return 1;
    }
    long uid = vnx_getuid();
    if (!vnx_is_app_admin(uid) && uid != hdr.admin_uid) {
        tool_msg(M_NOT_ADMIN);
        free(cwd);
        return 1;
    }
    if (vnx_attach(0) != 0) {
        tool_msg(M_NO_ATTACH);
        free(cwd);
        return 1;
    }
    if (vnx_join(VNX_JOIN_ADMINTOOL, 6, nullptr) != 0) {
        int sys = errno;
        tool_msg(M_NO_JOIN, vnx_tperrno, sys, *vnx_tperrdetail_addr());
        free(cwd);
        return 1;
    }
    g_joined = true;
    if (chdir(cwd) != 0) {
        tool_msg(M_NO_CHDIR, cwd);
        free(cwd);
        finish(1);
    }
    free(cwd);

    cfg_request req;
    memset(&req, 0, sizeof req);
    req.caller = CFG_CALLER_TOOL;
    req.debug = static_cast<int16_t>(debug);
    cfg_definition_record def;
    memset(&def, 0, sizeof def);
    int found = cfg_find_wsdf(&req, name.c_str(), &opts, &def);
    if (found < 0) {
        tool_msg(M_NO_DEFINITION, argv[0]);
        finish(1);
    }
    if (found == 0) {
        if (given_version)
            tool_msg(M_VERSION_NA);
        if (given_style)
            tool_msg(M_STYLE_NA);
    }
    fill(opts.version, "1.1");
    fill(opts.style, "doc");
    fill(opts.mtom, "pack");
    fill(opts.toolkit, "telm");
    if (out.empty())
        out = "varnex.wsdl";
    if (cfg_prepare_wsdf(&req) == -1)
        finish(1);
    if (ask && exists(out)) {
        tool_msg(M_OVERWRITE, out);
        int answer = getchar();
        if (answer != 'Y' && answer != 'y')
            finish(1);
    }

    vnx_mutex_t lock;
    if (vnx_mutex_init(ctx, &lock) != 0) {
        tool_msg(M_MUTEX);
        finish(1);
    }
    cfg_handle *h = nullptr;
    int rc = cfg_prepare_generation();
    if (rc == 0 && (h = cfg_acquire()) != nullptr) {
        cfg_set_lock(h, &lock);
        rc = cfg_write_wsdl(out.c_str(), h, &opts, &def, CFG_WSDL_INLINE, refer);
    } else {
        rc = -1;
    }
    if (rc == -1)
        tool_msg(M_NOT_WRITTEN);
    else
        tool_msg(M_WRITTEN, out);
    vnx_mutex_destroy(&lock);
    cfg_release(h);
    cfg_detach();
    finish(rc == -1 ? 1 : 0);
}
