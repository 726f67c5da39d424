/*
 * gorsen - the configuration loader: compiles an XML deployment file and
 * the web-service definition files it imports into the binary
 * configuration named by VESKCONFIG (offset VESKOFFSET).
 *
 *     gorsen [-n] [-y] [-D level] [-1 [-s doc|rpc] [-v 1.1|1.2]] deployment_file
 *
 * The configuration library parses and checks the files; this program
 * lays the nine sections out as tables on the storage device and writes
 * the records.  A configuration is never changed in place: the whole
 * device file is rebuilt as a copy beside it and renamed over it at the
 * end (vnx_vtoc_stage_*), so a failed or killed load leaves the previous
 * configuration complete and usable, and a gateway reading meanwhile sees
 * either the old or the new one.
 *
 * Exit status 0 after a load, after a -n run that parsed, and when the
 * operator declines a question; 1 on every error.
 *
 * Test hooks (environment): VESK_GORSEN_TEST_FAIL_AT=N makes the N-th
 * record write fail; VESK_GORSEN_TEST_KILL_AT=N kills the process with
 * SIGKILL after the N-th record write.
 */
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestin.h"
#include "tembra.h"
#include "vnx_ordal.h"
#include "vnx_vtoc.h"

namespace {

// Messages of the tools' catalog used here.
enum {
    M_ENGINE_INVALID = 36, M_ASK_CREATE = 37, M_NOT_CREATED = 38, M_ASK_REPLACE = 39,
    M_NOT_REPLACED = 40, M_NO_CONFIG = 41, M_NOT_ABSOLUTE = 42, M_NEGATIVE_OFFSET = 43,
    M_BAD_DEVICE = 44, M_CREATE_DEVICE = 45, M_DEVICE_CREATED = 46, M_RECORDED = 47,
    M_CREATE_TABLE = 48, M_OPEN_TABLE = 49, M_ZERO_TABLE = 50, M_OPEN_TABLE_CODE = 51,
    M_NO_MEMORY = 52, M_WRITE = 53, M_NO_CWD = 54, M_UNKNOWN_OPTION = 55, M_USAGE1 = 56,
    M_USAGE2 = 57, M_NO_FILE = 58, M_PATH_LONG = 59, M_PARSE = 60, M_CREATED = 61,
    M_REPLACED = 62, M_STYLE_NEEDS_1 = 63, M_VERSION_NEEDS_1 = 64, M_BAD_STYLE = 4,
    M_BAD_VERSION = 5, M_STYLE_REPLACED = 25, M_VERSION_REPLACED = 26,
    // ours: the staged copy could not be begun or put in place
    M_STAGE = 3410, M_COMMIT = 3411
};
enum { M_SYSTEM_TEXT = 903, M_ENGINE_CODE = 904 };

const char *g_prog = "gorsen";

void tool_msg(int n)
{
    vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, n);
}
template <class... A>
void tool_msg(int n, const A &...args)
{
    vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, n, args...);
}

void usage()
{
    tool_msg(M_USAGE1, g_prog);
    tool_msg(M_USAGE2, g_prog);
}

const char OPTIONS[] = "1ns:v:yD:";

// The usage's two texts and what each option does, on standard output.
void help()
{
    char line[512];
    for (int n : {M_USAGE1, M_USAGE2}) {
        vnx_cattext(line, sizeof line, VNX_SET_TOOLS, n, g_prog);
        printf("%s\n", line);
    }
    printf("  -n          parse and check the deployment file and the definition files it\n"
           "              imports; write nothing\n"
           "  -y          answer yes to the questions (create, replace) without asking\n"
           "  -D level    debug level of the configuration library (default 4)\n"
           "  -1          accept -s and -v, the WSDL options of older deployment files\n"
           "  -s doc|rpc  style of the bindings that give none (after -1)\n"
           "  -v 1.1|1.2  SOAP version of the bindings that give none (after -1)\n"
           "  -h, --help  print this help\n"
           "Environment:\n"
           "  VESKCONFIG  absolute path of the binary configuration file (or device)\n"
           "  VESKOFFSET  its offset in 512-byte blocks (default 0)\n"
           "Exit status 0 after a load, after a check that passed and when a question\n"
           "is answered no; 1 on every error.\n");
}

struct Run {
    bool yes = false;           // -y, or a yes answer given already
    bool asked_ok = false;
    std::string config;
    long offset = 0;
    bool staged = false;
    int writes = 0;
    long fail_at = 0, kill_at = 0;
};

// Ends the run with STATUS, dropping the staged copy on the way.
[[noreturn]] void finish(Run &run, int status)
{
    if (run.staged)
        vnx_vtoc_stage_abort();
    exit(status);
}

// The storage error report: the message with its argument, then the
// engine's reason.
[[noreturn]] void storage_error(Run &run, int message, const char *what)
{
    tool_msg(message, what);
    int sys = 0;
    int code = vnx_vtoc_lasterr(&sys);
    if (code == VNX_VTOC_EINVAL)
        tool_msg(M_ENGINE_INVALID);
    else if (code == VNX_VTOC_ESYSTEM)
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_ENGINE, M_SYSTEM_TEXT, strerror(sys));
    else
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_ENGINE, M_ENGINE_CODE, code);
    finish(run, 1);
}

// Questions A (create) and B (replace): asked only of an operator at a
// terminal; a yes answers both for the rest of the run.
void ask(Run &run, int question, int declined)
{
    if (run.yes || run.asked_ok || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return;
    vnx_catmsg(VNX_FORM_STDOUT, VNX_SET_TOOLS, question, run.config);
    fflush(stdout);
    char line[130];
    if (!fgets(line, sizeof line, stdin) || !vnx_answer_is_yes(line)) {
        vnx_catmsg(VNX_FORM_STDOUT, VNX_SET_TOOLS, declined);
        finish(run, 0);
    }
    run.asked_ok = true;
}

long env_number(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? atol(v) : 0;
}

struct Table {
    int td = -1;
    ~Table() { close(); }
    void close()
    {
        if (td >= 0)
            vnx_vtoc_tblclose(td);
        td = -1;
    }
};

void check_location(Run &run)
{
    const char *c = vnx_getenv("VESKCONFIG");
    if (!c || !*c) {
        tool_msg(M_NO_CONFIG);
        exit(1);
    }
    if (c[0] != '/') {
        tool_msg(M_NOT_ABSOLUTE);
        exit(1);
    }
    run.config = c;
    const char *o = vnx_getenv("VESKOFFSET");
    if (o && *o) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(o, &end, 10);
        if (errno || *end || v < 0) {
            tool_msg(M_NEGATIVE_OFFSET);
            exit(1);
        }
        run.offset = v;
    }
}

// Lays the nine tables out on the (staged) device; true when an existing
// configuration is being replaced.
bool layout(Run &run, const cfg_sizes sizes[CFG_SECTIONS])
{
    double estimate = cfg_device_estimate(sizes);
    vnx_vtoc_setdev(run.config.c_str(), run.offset);
    if (vnx_vtoc_stage_begin(run.config.c_str()) != 0)
        storage_error(run, M_STAGE, run.config.c_str());
    run.staged = true;
    if (vnx_vtoc_opendev() != 0) {
        if (vnx_vtoc_lasterr(nullptr) == VNX_VTOC_EBADDEV) {
            tool_msg(M_BAD_DEVICE);
            finish(run, 1);
        }
        ask(run, M_ASK_CREATE, M_NOT_CREATED);
        struct stat sb;
        bool file = stat(run.config.c_str(), &sb) != 0 || S_ISREG(sb.st_mode);
        long pages = static_cast<long>(file ? estimate * 10 : estimate);
        if (vnx_vtoc_crdev(run.config.c_str(), run.offset, pages) != 0)
            storage_error(run, M_CREATE_DEVICE, run.config.c_str());
        vnx_catlog(VNX_SET_TOOLS, M_DEVICE_CREATED, static_cast<int>(estimate), 512);
    } else {
        char recorded[1024] = "";
        long offset = -1;
        if (vnx_vtoc_devinfo(recorded, sizeof recorded, &offset, nullptr) != 0)
            storage_error(run, M_BAD_DEVICE, run.config.c_str());
        if (strncmp(recorded, run.config.c_str(), 256) != 0 || offset != run.offset) {
            tool_msg(M_RECORDED, run.config, run.offset, recorded, offset);
            finish(run, 1);
        }
    }
    // Existence is told by the first table alone: an open could be refused
    // only because a reader has it.
    bool replacing = vnx_vtoc_litbl(_wssection[0].table) >= 0;
    if (replacing)
        ask(run, M_ASK_REPLACE, M_NOT_REPLACED);
    for (int s = 0; s < CFG_SECTIONS; s++) {
        const char *name = _wssection[s].table;
        // A table left by an older load is rebuilt too: its size or its
        // records could differ.
        if (vnx_vtoc_litbl(name) >= 0 && vnx_vtoc_dstbl(name) != 0)
            storage_error(run, M_CREATE_TABLE, name);
        ask(run, M_ASK_CREATE, M_NOT_CREATED);
        const cfg_sizes &sz = sizes[s];
        if (vnx_vtoc_crtbl(name, sz.table_pages) != 0)
            storage_error(run, M_CREATE_TABLE, name);
        Table t;
        t.td = vnx_vtoc_tblopen(name);
        if (t.td < 0)
            storage_error(run, M_OPEN_TABLE, name);
        std::vector<unsigned char> zero(static_cast<size_t>(sz.chunk_pages) * 512, 0);
        for (int k = 0; k < (sz.table_pages - 1) / sz.chunk_pages + 1; k++)
            if (vnx_vtoc_tblwrite(t.td, static_cast<long>(k) * sz.chunk_pages, sz.chunk_pages, zero.data()) != 0)
                storage_error(run, M_ZERO_TABLE, name);
    }
    return replacing;
}

// One chunk write, with the test hooks.
int write_chunk(Run &run, int td, long page, long count, const void *buf)
{
    run.writes++;
    if (run.fail_at && run.writes == run.fail_at) {
        // As a device that failed with an I/O error would.
        errno = EIO;
        return -1;
    }
    int rc = vnx_vtoc_tblwrite(td, page, count, buf);
    if (rc == 0 && run.kill_at && run.writes == run.kill_at)
        raise(SIGKILL);
    return rc;
}

void write_records(Run &run, const cfg_request &req, const cfg_sizes sizes[CFG_SECTIONS])
{
    for (int s = 0; s < CFG_SECTIONS; s++) {
        const char *name = _wssection[s].table;
        const cfg_sizes &sz = sizes[s];
        int32_t length = _wssection[s].length;
        Table t;
        t.td = vnx_vtoc_tblopen(name);
        if (t.td < 0) {
            tool_msg(M_OPEN_TABLE_CODE, name, vnx_vtoc_lasterr(nullptr));
            finish(run, 1);
        }
        // A whole chunk of P pages always holds its R records.
        std::vector<unsigned char> chunk;
        try {
            chunk.assign(static_cast<size_t>(sz.chunk_pages) * 512 + 8, 0);
        } catch (...) {
            tool_msg(M_NO_MEMORY);
            finish(run, 1);
        }
        const unsigned char *records = static_cast<const unsigned char *>(req.records[s]);
        int in_chunk = 0;
        long e = 0;
        for (int k = 0; k < req.count[s]; k++) {
            memcpy(chunk.data() + static_cast<size_t>(in_chunk) * length,
                   records + static_cast<size_t>(k) * length, length);
            if (++in_chunk < sz.per_chunk && k + 1 < req.count[s])
                continue;
            if (write_chunk(run, t.td, e * sz.chunk_pages, sz.chunk_pages, chunk.data()) != 0) {
                tool_msg(M_WRITE, run.fail_at && run.writes == run.fail_at ? VNX_VTOC_ESYSTEM
                                                                           : vnx_vtoc_lasterr(nullptr));
                finish(run, 1);
            }
            std::fill(chunk.begin(), chunk.end(), 0);
            in_chunk = 0;
            e++;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    vnx_ctx *ctx = vnx_thread_ctx();
    vnx_ctx_slot(ctx, VNX_SLOT_VESKDBG, DROSKP_new_ctx, DROSKP_del_ctx);
    char cwd[256];
    bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (!have_cwd)
        tool_msg(M_NO_CWD);
    vnx_args_preprocess(&argc, &argv);
    setlocale(LC_ALL, "");
    vnx_tool_prog_init(ctx, argc, argv);
    g_prog = vnx_basename(argv[0]);
    vnx_program_name(g_prog);

    if (vnx_help_asked(argc, argv, OPTIONS)) {
        help();
        return 0;
    }
    bool legacy = false, check_only = false;
    Run run;
    int debug = 4;
    std::string style, version;
    int c;
    while ((c = vnx_getopt(argc, argv, OPTIONS)) != -1) {
        switch (c) {
        case '1':
            legacy = true;
            break;
        case 's':
        case 'v': {
            bool is_style = c == 's';
            if (!legacy) {
                tool_msg(is_style ? M_STYLE_NEEDS_1 : M_VERSION_NEEDS_1);
                usage();
                return 1;
            }
            std::string v = vnx_optarg;
            bool ok = v.size() < 6 && (is_style ? v == "doc" || v == "rpc" : v == "1.1" || v == "1.2");
            if (!ok) {
                tool_msg(is_style ? M_BAD_STYLE : M_BAD_VERSION, v);
                break;
            }
            std::string &slot = is_style ? style : version;
            if (!slot.empty() && slot != v)
                tool_msg(is_style ? M_STYLE_REPLACED : M_VERSION_REPLACED, slot, v);
            slot = v;
            break;
        }
        case 'n':
            check_only = true;
            break;
        case 'y':
            run.yes = true;
            break;
        case 'D':
            debug = atoi(vnx_optarg);
            break;
        default:
            tool_msg(M_UNKNOWN_OPTION);
            usage();
            return 1;
        }
    }
    if (check_only)
        vnx_putenv("VESKCONFIG=");
    if (vnx_optind >= argc) {
        tool_msg(M_NO_FILE);
        usage();
        return 1;
    }
    std::string path = argv[vnx_optind];
    if (path[0] != '/') {
        if (!have_cwd)
            return 1;
        if (strlen(cwd) + path.size() + 1 > 256) {
            tool_msg(M_PATH_LONG);
            return 1;
        }
        path = std::string(cwd) + "/" + path;
    } else if (path.size() > 256) {
        tool_msg(M_PATH_LONG);
        return 1;
    }

    cfg_request req;
    memset(&req, 0, sizeof req);
    req.caller = CFG_CALLER_TOOL;
    req.debug = static_cast<int16_t>(debug);
    cfg_legacy_options opts;
    memset(&opts, 0, sizeof opts);
    snprintf(opts.version, sizeof opts.version, "%s", version.c_str());
    snprintf(opts.style, sizeof opts.style, "%s", style.c_str());
    if (cfg_parse_deployment(&req, path.c_str(), legacy ? &opts : nullptr) < 0) {
        tool_msg(M_PARSE, argv[0]);
        return 1;
    }
    if (check_only) {
        cfg_request_free(&req);
        return 0;
    }

    static char program_area[256];
    vnx_engine_prepare(ctx, program_area);
    check_location(run);
    run.fail_at = env_number("VESK_GORSEN_TEST_FAIL_AT");
    run.kill_at = env_number("VESK_GORSEN_TEST_KILL_AT");

    cfg_sizes sizes[CFG_SECTIONS];
    for (int s = 0; s < CFG_SECTIONS; s++) {
        if (cfg_section_sizes(s, _wssection[s].length, req.count[s], &sizes[s]) != 0) {
            tool_msg(M_NO_MEMORY);
            return 1;
        }
    }
    bool replaced = layout(run, sizes);
    write_records(run, req, sizes);
    if (vnx_vtoc_stage_commit() != 0)
        storage_error(run, M_COMMIT, run.config.c_str());
    run.staged = false;
    cfg_request_free(&req);
    vnx_catlog(VNX_SET_TOOLS, replaced ? M_REPLACED : M_CREATED, run.config);
    return 0;
}
