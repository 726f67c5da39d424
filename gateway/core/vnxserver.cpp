/*
 * vnxserver.cpp - the entry point, the records handed to the platform, the
 * start-up settings and run flags, start-up, the run routine's teardown,
 * shut-down and the check of the console's listen URL (see vnxserver.h).
 * The main loop and the ring are in vnxserver_loop.cpp.
 *
 * server_init runs once on the platform main thread and is single-threaded
 * until it starts the network thread; from then on it shares only the
 * run-flag word.  It opens the listeners' gate (webserver_accept_requests)
 * as its last act, so no request is served before reliable messaging, the
 * call contexts and the domain identity exist.  Every start-up failure is
 * final: the step's message, -1, and the platform ends the process.
 */
#include "vnxserver.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "FSM.h"
#include "admin_ops.h"
#include "drosktrace.h"
#include "handler.h"
#include "headers_ops.h"
#include "kestin.h"
#include "statistic.h"
#include "transactions_ops.h"
#include "transport_ops.h"
#include "vnx_sec.h"
#include "vnxbridge.h"
#include "vnxcntxt.h"
#include "workers.h"

/* ---------------------------------------------------------------------
 * Settings and run flags
 * ------------------------------------------------------------------- */

std::atomic<uint32_t> server_run_flags{0};

const instance_config *srv_instance = nullptr;
char srv_instance_id[16] = "";
int32_t srv_admin_mode = 0;
int32_t srv_use_ipv6 = 0;
int32_t srv_access_log = 0;
int32_t srv_ssl_err_redirect = 0;
char *srv_admin_url = nullptr;
char *srv_console_secobj = nullptr;
cfg_handle *srv_cfg_handle = nullptr;
uint32_t srv_instance_flags = 0;
int32_t srv_proxy_configured = 0;
unsigned char srv_url_safe_chars[256];
cfg_endpoint *srv_placeholder_service = nullptr;
std::atomic<int16_t> srv_shutting_down{0};
int srv_timing_report = 0;
int32_t srv_security_level = 0;
uint32_t srv_security_word = 0;

uint32_t run_flags_get(void)
{
    return server_run_flags.load();
}

void run_flags_set(uint32_t bits)
{
    server_run_flags.fetch_or(bits);
}

void run_flags_clear(uint32_t bits)
{
    server_run_flags.fetch_and(~bits);
}

uint32_t run_flags_reset_for_reload(void)
{
    return server_run_flags.fetch_and(RUN_STOP);
}

/* ---------------------------------------------------------------------
 * The module table
 * ------------------------------------------------------------------- */

namespace {
const drosk_module *g_modules = nullptr;
int g_module_count = 0;
int g_modules_started = 0; // how many of the table's inits have succeeded
} // namespace

void server_use_modules(const drosk_module *table, int count)
{
    g_modules = table;
    g_module_count = table ? count : 0;
}

int server_modules_start(void)
{
    for (g_modules_started = 0; g_modules_started < g_module_count; g_modules_started++) {
        const drosk_module &m = g_modules[g_modules_started];
        if (m.init() != 0) {
            vnx_catlog(VNX_SET_DROSK, 184, m.name);
            server_modules_stop();
            return -1;
        }
    }
    return 0;
}

void server_modules_stop(void)
{
    while (g_modules_started > 0) {
        const drosk_module &m = g_modules[--g_modules_started];
        if (m.cleanup)
            m.cleanup();
    }
}

/* ---------------------------------------------------------------------
 * The records handed to the platform
 * ------------------------------------------------------------------- */

namespace {

// The management service belongs to the administration layer, which
// registers it after this table is made.
void droskmib_service(vnx_svcinfo *info)
{
    admin_ops.droskmib(info);
}

} // namespace

vnx_service_row drosk_dispatch_table[] = {
    {"", "DROSK", DROSK, 0, 0},
    {"", "_droskmib", droskmib_service, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

vnx_server_args drosk_server_args = {nullptr, drosk_dispatch_table, 0, server_init, server_done, server_run,
                                     {nullptr, nullptr}};

namespace {

// The platform frame's options come first; the server's own follow,
// after "--" or in place.
const char FRAME_AND_SERVER_LETTERS[] = "g:s:ri:c:a:C:";

bool console_name(const char *argv0)
{
    return strcasecmp(vnx_basename(argv0 ? argv0 : ""), "zevozizu") == 0;
}

void usage(FILE *to, const char *argv0)
{
    const char *prog = vnx_basename(argv0 ? argv0 : "drosk");
    if (console_name(argv0))
        fprintf(to, "Usage: %s -g group -s server_id [-r] -- -a admin_url [-C security_object]\n", prog);
    else
        fprintf(to, "Usage: %s -g group -s server_id [-r] -- -i gateway_id [-c file]\n", prog);
}

void help(const char *argv0)
{
    usage(stdout, argv0);
    if (console_name(argv0))
        printf("Runs the back end of the web administration console as a server of the\n"
               "application named by VNXCONFIG.\n");
    else
        printf("Runs gateway instance GATEWAY_ID of the binary configuration named by\n"
               "VESKCONFIG as a server of the application named by VNXCONFIG.\n");
    printf("The application's boot tool (vnxctl boot) starts it with the options of\n"
           "its server line.\n"
           "Platform options:\n"
           "  -g group          the server group\n"
           "  -s server_id      the server's id in its group\n"
           "  -r                write a timing line per call on standard error\n"
           "Server options:\n");
    if (console_name(argv0))
        printf("  -a admin_url      the console's listen URL (http:// or https://)\n"
               "  -C object         the security object of the console login\n");
    else
        printf("  -i gateway_id     the gateway instance (at most 12 characters)\n"
               "  -c file           accepted and ignored\n");
    printf("  -h, --help        print this help\n"
           "Environment (among others): VESKCONFIG, VESKOFFSET, VNXCONFIG, APPDIR,\n"
           "DROSK_TRACE_LEVEL (1 to 200), DROSK_STAT_INTERVAL, TMUSEIPV6.\n"
           "Messages go to the application's user log (ULOG.mmddyy in APPDIR).\n");
}


// A refused command line: its catalog message goes to the user log, the
// usage to where the server's own output goes.
void usage_hint(const char *prog)
{
    std::string name = prog ? prog : "";
    for (char &ch : name)
        ch = (char)tolower((unsigned char)ch);
    usage(stderr, name.c_str());
    fprintf(stderr, "(%s -h explains the options)\n", name.c_str());
}

bool help_asked(int argc, char **argv)
{
    if (vnx_help_asked(argc, argv, FRAME_AND_SERVER_LETTERS))
        return true;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--") == 0)
            return vnx_help_asked(argc - i, argv + i, FRAME_AND_SERVER_LETTERS);
    return false;
}

} // namespace

int drosk_main(int argc, char **argv)
{
    // Help is answered before the platform frame boots anything.
    if (argc > 0 && help_asked(argc, argv)) {
        help(argv[0]);
        return 0;
    }
    if (argc == 1)
        usage_hint(argv[0] ? vnx_basename(argv[0]) : "drosk"); // the frame says what is missing
    vnx_server_start_flag = 1;
    drosk_server_args.reserved[0] = drosk_server_args.reserved[1] = nullptr;
    drosk_server_args.xa_switch = &vnx_xa_switch;
    return vnx_server_start(argc, argv, &drosk_server_args);
}

/* ---------------------------------------------------------------------
 * The console's listen URL
 * ------------------------------------------------------------------- */

int normalize_listen_url(char *url, size_t size)
{
    if (!url || size == 0)
        return 0;
    static const char *const schemes[] = {"http://", "https://"};
    const char *scheme = nullptr;
    size_t plen = 0;
    size_t len = strnlen(url, size);
    for (const char *s : schemes) {
        size_t n = strlen(s);
        if (len > n && strncasecmp(url, s, n) == 0) {
            scheme = s;
            plen = n;
            break;
        }
    }
    if (!scheme)
        return 0;
    srv_use_ipv6 = vnx_is_yes(vnx_getenv("TMUSEIPV6")) ? 1 : 0;
    char *host = url + plen;
    char *slash = strchr(host, '/');
    char *port = nullptr;
    char *bracket = strstr(host, "]:");
    if (srv_use_ipv6 && host[0] == '[') {
        // The port follows the closing bracket, with or without a path
        // after it; a "]:" inside the path is no port.
        if (bracket && (!slash || slash > bracket))
            port = bracket + 2;
    } else if (srv_use_ipv6 && bracket && (!slash || bracket < slash)) {
        return 0;
    } else {
        char *colon = strchr(host, ':');
        if (colon && (!slash || colon < slash))
            port = colon + 1;
    }
    memcpy(url, scheme, plen);
    if (!port)
        return 1;
    char *end = strchr(port, '/');
    size_t digits = end ? (size_t)(end - port) : strlen(port);
    if (digits == 0 || digits > 5)
        return 0;
    long value = 0;
    for (size_t i = 0; i < digits; i++) {
        if (!isdigit((unsigned char)port[i]))
            return 0;
        value = value * 10 + (port[i] - '0');
    }
    if (value < 1 || value > 65535)
        return 0;
    // Port 80 is the default of http only: an https URL keeps it, since
    // without it the port would mean 443.
    if (value == 80 && strcmp(scheme, "http://") == 0)
        memmove(port - 1, port + digits, strlen(port + digits) + 1);
    return 1;
}

int attach_request_queue(vnx_ctx *)
{
    if (vnx_rq_attach() < 0) {
        vnx_catlog(VNX_SET_DROSK, 16);
        return -1;
    }
    vnx_server_ctx *sc = vnx_server_context();
    if (sc->rqid == sc->detached_qid) {
        vnx_catlog(VNX_SET_DROSK, 17);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Start-up
 * ------------------------------------------------------------------- */

namespace {

char *g_ssl_redirect_path = nullptr;

int fail(int number)
{
    vnx_catlog(VNX_SET_DROSK, number);
    return -1;
}

void build_url_safe_chars()
{
    for (int c = 0; c < 256; c++)
        srv_url_safe_chars[c] = (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') ? (unsigned char)c : 0;
}

// Steps 1 to 6: settings, the mode and the options.
int read_options(int argc, char **argv)
{
    srv_placeholder_service = static_cast<cfg_endpoint *>(WS_malloc_any(sizeof(cfg_endpoint)));
    if (!srv_placeholder_service)
        return fail(1);
    memset(static_cast<void *>(srv_placeholder_service), 0, sizeof(cfg_endpoint));
    srv_admin_url = nullptr;
    srv_instance_id[0] = '\0';
    srv_instance = nullptr;
    srv_proxy_configured = 0;
    srv_cfg_handle = nullptr;
    const char *prog = argc > 0 && argv[0] ? argv[0] : "";
    srv_admin_mode = strcmp(prog, "ZEVOZIZU") == 0 ? 1 : 0;
    cfg_set_admin_server(srv_admin_mode);
    srv_use_ipv6 = vnx_is_yes(vnx_getenv("TMUSEIPV6")) ? 1 : 0;
    build_url_safe_chars();
    srv_access_log = vnx_is_yes(vnx_getenv("TMENABLEALOG")) ? 1 : 0;
    const char *redirect = vnx_getenv("TM_DROSK_SSL_ERR_REDIRECT");
    srv_ssl_err_redirect = redirect ? 1 : 0;
    if (redirect)
        g_ssl_redirect_path = WS_strdup(redirect);

    const char *letters = srv_admin_mode ? "a:C:" : "i:c:";
    bool have_id = false;
    vnx_optind = 1;
    vnx_opterr = 0;
    int c;
    while ((c = vnx_getopt(argc, argv, letters)) != -1) {
        switch (c) {
        case 'C':
            WS_free(srv_console_secobj);
            srv_console_secobj = WS_strdup(vnx_optarg);
            break;
        case 'a':
            WS_free(srv_admin_url);
            srv_admin_url = static_cast<char *>(WS_malloc_any(513));
            if (!srv_admin_url)
                return fail(1);
            memset(srv_admin_url, 0, 513);
            snprintf(srv_admin_url, 512, "%.511s", vnx_optarg ? vnx_optarg : "");
            if (!normalize_listen_url(srv_admin_url, 513))
                return fail(1514);
            break;
        case 'c':
            // Accepted for the platform's sake; its argument is not kept.
            vnx_catlog(VNX_SET_DROSK, 50, "-c");
            break;
        case 'i':
            if (!vnx_optarg || strlen(vnx_optarg) > 12)
                return fail(34);
            snprintf(srv_instance_id, sizeof srv_instance_id, "%s", vnx_optarg);
            have_id = true;
            break;
        case '?':
        case ':':
            usage_hint(prog);
            return fail(17);
        default:
            usage_hint(prog);
            vnx_catlog(VNX_SET_DROSK, 8, c);
            return -1;
        }
    }
    if (srv_admin_mode) {
        snprintf(srv_instance_id, sizeof srv_instance_id, "SYSTEM");
    } else if (strcmp(prog, "DROSK") != 0) {
        return fail(17); // no option set is defined for any other name
    } else if (!have_id) {
        usage_hint(prog);
        return fail(9);
    }
    return 0;
}

// The environment the platform calls expect, and the process limits the
// gateway needs.
int set_environment()
{
    setlocale(LC_NUMERIC, "C");
    if (vnx_putenv("TPMBENC=UTF-8") != 0 || vnx_putenv("TPMBACONV=") != 0 || vnx_putenv("TMNOTHREADS=N") != 0)
        return -1;
    // Every SCO may hold a connection: 4095 of them, the listeners and the
    // cached outbound connections need more descriptors than the usual
    // default soft limit.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
        rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return 0;
}

// The platform's preconditions.
int check_platform()
{
    const vnx_machine_desc *m = vnx_machine_entry();
    if (!m) {
        vnx_tperrno = VNX_TPESYSTEM;
        return fail(15);
    }
    if (m->count == 0)
        return fail(31);
    vnx_secrec_handle *h = nullptr;
    vnx_domain_secrec rec;
    if (vnx_secrec_open(&h) != 0 || vnx_secrec_read(h, &rec) != 0) {
        if (h)
            vnx_secrec_close(h);
        vnx_tperrno = VNX_TPESYSTEM;
        return fail(32);
    }
    vnx_secrec_close(h);
    uint32_t flags = rec.flags;
    explicit_bzero(&rec, sizeof rec);
    vnx_server_ctx *sc = vnx_server_context();
    if ((flags & VNX_SECREC_QUEUE_FIRST) && sc->rqid == sc->detached_qid)
        return fail(33);
    if (sc->rt_word != 0)
        sc->rt_word = 0; // nothing to complete on this platform
    return 0;
}

// The configuration.
int attach_configuration()
{
    if (srv_admin_mode) {
        const char *appdir = vnx_getenv("APPDIR");
        if (!appdir || !*appdir)
            return fail(1900);
        const char *saved = vnx_getenv("VESKCONFIG");
        char *keep = saved ? WS_strdup(saved) : nullptr;
        char assign[1100];
        snprintf(assign, sizeof assign, "VESKCONFIG=%s/tmadmsvrcfg", appdir);
        vnx_putenv(assign);
        int rc = cfg_attach(srv_instance_id, CFG_CALLER_GATEWAY, 16);
        if (keep) {
            snprintf(assign, sizeof assign, "VESKCONFIG=%s", keep);
            vnx_putenv(assign);
            WS_free(keep);
        }
        if (rc != 0) {
            vnx_catlog(VNX_SET_DROSK, 44, srv_instance_id);
            return -1;
        }
    } else if (cfg_attach(srv_instance_id, CFG_CALLER_GATEWAY, 16) != 0) {
        // The configuration library refuses an unknown instance already at
        // the attach; the operator learns which instance it was.
        vnx_catlog(VNX_SET_DROSK, 44, srv_instance_id);
        return -1;
    }
    srv_cfg_handle = cfg_acquire();
    if (!srv_cfg_handle) {
        vnx_catlog(VNX_SET_DROSK, 44, srv_instance_id);
        return -1;
    }
    srv_instance = cfg_get_instance(srv_cfg_handle);
    if (!srv_instance) {
        vnx_catlog(VNX_SET_DROSK, 44, srv_instance_id);
        return -1;
    }
    srv_instance_flags = srv_instance->flags;
    srv_proxy_configured = srv_instance->proxy_list && *srv_instance->proxy_list ? 1 : 0;
    if (const char *idp = cfg_get_cert_setting(srv_cfg_handle, 4))
        headers_ops.auth_native_load_idp_certs(vnx_thread_ctx(), idp);
    return 0;
}

// Transactions and their log, only when both log settings exist.
// A failure of any step ends the start-up: running with transactions
// configured but no working log would lose the recovery data.
int start_transactions(vnx_ctx *ctx)
{
    const instance_config *in = srv_instance;
    if (!in->tlog_name || !*in->tlog_name || !in->tlog_device || !*in->tlog_device)
        return 0;
    int pages = 6 * in->maxtran < 3200 ? 6 * in->maxtran : 3200;
    if (transactions_ops.wstx_table_init(ctx, 0, 0, in->maxtran) != 0 || transactions_ops.wstx_log_init(ctx, 0, in->tlog_name, in->tlog_device, pages) != 0)
        return fail(1903);
    if (advertise_services(1) < 0)
        return -1;
    int r = transactions_ops.wstx_log_create(ctx);
    if (r == -1)
        return fail(1375);
    if (r == 0 && transactions_ops.wstx_log_warmstart(ctx) < 0)
        return fail(1376);
    if (r != 0 && r != 1) {
        vnx_catlog(VNX_SET_DROSK, 1904, r);
        return -1;
    }
    if (transactions_ops.wstx_log_open(ctx) < 0)
        return fail(1377);
    vnx_tm_sync();
    transactions_ops.wstx_set_id_prefix(srv_instance_id);
    transactions_ops.wsat_init();
    return 0;
}

// The network thread reports itself up (or ended).
int wait_for_network_thread()
{
    for (;;) {
        uint32_t f = run_flags_get();
        if (f & RUN_NET_ENDED)
            return -1;
        if (f & RUN_NET_UP)
            return 0;
        vnx_sleep_ms(10);
    }
}

int own_context(vnx_ctx *ctx)
{
    client_ctx_table_reset();
    if (client_ctx_create(ctx, 0) < 0 || client_ctx_switch(client_ctx_id(0)) < 0)
        return fail(18);
    client_ctx_save(ctx, 0);
    return 0;
}

} // namespace

int server_init(int argc, char **argv)
{
    vnx_ctx *ctx = vnx_thread_ctx();
    if (read_options(argc, argv) != 0)
        return -1;
    if (set_environment() != 0)
        return -1;
    if (check_platform() != 0)
        return -1;
    if (admin_ops.wsmib_setenv() < 0)
        return -1;
    if (attach_configuration() != 0)
        return -1;
    if (start_transactions(ctx) != 0)
        return -1;
    // The unique-name counter's lock needs no set-up; the SAML key store
    // and the cookie store go on whatever they answer.
    cfg_saml_open_store(ctx);
    headers_ops.ctStoreInit(ctx, srv_instance_id);
    if (pcall_ring_init() != 0)
        return -1;
    if (attach_request_queue(ctx) < 0)
        return -1;
    run_flags_set(RUN_STARTED);
    if (module_registry_init() != 0)
        return fail(48);
    if (server_modules_start() != 0)
        return fail(75);
    const vnx_domain_params *dp = vnx_domain_params_get();
    if (transport_ops.transport_init(dp ? dp->key_strength : -1) != 0)
        return fail(28);
    // Loaded here, once the TLS transport has opened its wallet, rather
    // than by the first signed request on a worker.
    headers_ops.auth_native_load_trusted_certs();
    if (SCO_storage_init() != 0)
        return fail(29);
    FSM_chart_trace(); // the storage's start read the trace level
    if (worker_pool_init() != 0)
        return fail(30);
    if (transport_ops.webserver_start(0) != 0)
        return fail(49);
    if (wait_for_network_thread() != 0)
        return -1;
    if (own_context(ctx) != 0)
        return -1;
    if (domain_identity_init() != 0)
        return -1;
    if (callctx_table_init(ctx) != 0)
        return -1;
    srv_security_level = vnx_security_level();
    srv_security_word = dp ? dp->security_word : 0;
    if (headers_ops.WSRM_init() < 0)
        return fail(39);
    if (advertise_services(0) < 0)
        return -1;
    cfg_release(srv_cfg_handle);
    srv_cfg_handle = nullptr;
    srand((unsigned)time(nullptr));
    if (srv_ssl_err_redirect)
        vnx_userlog("TM_DROSK_SSL_ERR_REDIRECT feature enabled.");
    vnx_catlog(VNX_SET_DROSK, 19);
    transport_ops.webserver_accept_requests(1);
    return 0;
}

/* ---------------------------------------------------------------------
 * Run routine and shut-down
 * ------------------------------------------------------------------- */

int server_run(long flags)
{
    vnx_ctx *ctx = vnx_thread_ctx();
    if (flags & 1)
        srv_timing_report = 1;
    vnx_server_ctx *sc = vnx_server_context();
    if (sc->flags & 2)
        vnx_catlog(VNX_SET_PLATFORM, 1436);
    server_main_loop(ctx, flags);
    sc->word_after_loop = 0;
    // The loop may also have ended on its own (catalog 7 or 1): the network
    // thread is told to stop in every case before it is waited for.
    run_flags_set(RUN_STOP);

    // The network thread has ended (it stopped the workers as its last
    // work); it is joined before anything it used is freed.
    transport_ops.webserver_join();
    transport_ops.webserver_close_listeners();
    worker_pool_destroy();
    SCO_storage_destroy();
    // The HTTP module's cached connections close while their transport is up.
    server_modules_stop();
    transport_ops.transport_cleanup();
    handler_unregister_all();
    module_registry_destroy();
    cfg_detach();
    client_ctx_free_all(ctx);
    callctx_free_all(ctx);
    domain_identity_free();
    pcall_ring_destroy();
    headers_ops.WSRM_cleanup();
    transactions_ops.wsat_endpoint_free();
    WS_free(srv_admin_url);
    WS_free(srv_console_secobj);
    WS_free(srv_placeholder_service);
    WS_free(g_ssl_redirect_path);
    srv_admin_url = srv_console_secobj = g_ssl_redirect_path = nullptr;
    srv_placeholder_service = nullptr;
    srv_instance = nullptr;
    WS_release();
    admin_ops.wsmib_counters_destroy();
    return -1;
}

int server_done(void)
{
    pcall_refuse_new();
    server_drain(vnx_thread_ctx());
    // The configuration library keeps no cached buffer holder here: there
    // is nothing of it to free.
    int rc = vnx_catlog(VNX_SET_DROSK, 20);
    if (srv_ssl_err_redirect)
        rc = vnx_userlog("TM_DROSK_SSL_ERR_REDIRECT feature had been called %d since its start-up.",
                         (int)ssl_error_log_count());
    return rc;
}
