/*
 * harlix - the configuration unloader: writes the binary configuration
 * named by VESKCONFIG back as a deployment file and its web-service
 * definition files.
 *
 *     harlix [-f]
 *
 * Without -f (or when the configuration holds no deployment file name)
 * the deployment goes to standard output and definition n to
 * "<cwd>/harlix<nnn>.txt", which its Import line names; each such file is
 * announced on standard error, since nothing else tells the operator
 * where it went.  With -f the
 * deployment goes to "<name>.temp", the old deployment file is kept as
 * the first free "<name>.<nnn>", and every definition file is rewritten at
 * its stored path (a relative path is taken from the deployment file's
 * directory) after the same backup.
 *
 * The ".temp" file is the console's edit lock: it is created exclusively
 * before anything is renamed, so two edits can never both pass.  Any
 * error ends the run with status 1 after every renamed file has been put
 * back and the ".temp" file removed; a backup name is taken with link(),
 * which never replaces an existing backup.  Arguments after the options
 * are not read (the console passes "2>&1").
 */
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tembra.h"
#include "vnx_ordal.h"

namespace {

enum { M_NO_CWD = 31, M_CHDIR = 32, M_USAGE = 101 };

struct Renamed {
    std::string original, backup;
};

struct Unload {
    bool in_place = false;          // -f with a deployment file name
    std::string deploy_dir;
    std::string cwd;
    std::string temp;               // the lock, when taken
    std::vector<Renamed> renamed;   // backups to undo on failure
    std::vector<std::string> written;
    std::string opened;             // the definition file being written
};

void help(const char *prog)
{
    char line[256];
    vnx_cattext(line, sizeof line, VNX_SET_TOOLS, M_USAGE, prog);
    printf("%s\n", line);
    printf("Writes the binary configuration named by VESKCONFIG (at VESKOFFSET, in\n"
           "512-byte blocks) back as a deployment file and one web-service definition\n"
           "file per definition.\n"
           "  (no -f)     the deployment goes to standard output and definition n to\n"
           "              harlixNNN.txt in the current directory\n"
           "  -f          the deployment goes to its stored name with \".temp\" appended\n"
           "              and each definition back to its stored path; files already\n"
           "              there are kept as NAME.001, NAME.002, ...\n"
           "  -h, --help  print this help\n"
           "Exit status 0 after a complete unload, 1 on any error.\n");
}

// Says what the configuration library's complaint asks of the operator.
void explain_configuration()
{
    const char *config = vnx_getenv("VESKCONFIG");
    if (!config || !*config)
        fprintf(stderr, "ERROR: Set VESKCONFIG to the absolute path of the binary configuration file that\n"
                        "gorsen loaded (and VESKOFFSET to its offset in 512-byte blocks when it is not 0).\n");
    else
        fprintf(stderr, "ERROR: VESKCONFIG names %s: load a configuration there with gorsen, or set\n"
                        "VESKCONFIG (and VESKOFFSET) to the one to unload.\n", config);
}

// Moves PATH to its first free "PATH.nnn".  0 (also when PATH does not
// exist), or -1.
int backup(Unload &u, const std::string &path)
{
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0)
        return errno == ENOENT ? 0 : -1;
    for (int n = 1; n <= 999; n++) {
        char name[16];
        snprintf(name, sizeof name, ".%03d", n);
        std::string b = path + name;
        if (link(path.c_str(), b.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (unlink(path.c_str()) != 0) {
            unlink(b.c_str());
            return -1;
        }
        u.renamed.push_back({path, b});
        return 0;
    }
    errno = EEXIST;
    return -1;
}

// Undoes a failed run: written files go, backups come back, the lock goes.
void restore(Unload &u)
{
    for (const std::string &w : u.written)
        unlink(w.c_str());
    for (auto it = u.renamed.rbegin(); it != u.renamed.rend(); ++it)
        if (link(it->backup.c_str(), it->original.c_str()) == 0)
            unlink(it->backup.c_str());
    if (!u.temp.empty())
        unlink(u.temp.c_str());
}

FILE *open_definition(void *arg, int n, const char *stored, char *loc, size_t size)
{
    Unload &u = *static_cast<Unload *>(arg);
    std::string path;
    if (u.in_place) {
        snprintf(loc, size, "%s", stored);
        path = stored[0] == '/' ? std::string(stored) : u.deploy_dir + "/" + stored;
        if (backup(u, path) != 0) {
            fprintf(stderr, "ERROR: Cannot back up %s: %s\n", path.c_str(), strerror(errno));
            return nullptr;
        }
    } else {
        char name[32];
        snprintf(name, sizeof name, "harlix%03d.txt", n);
        path = u.cwd + "/" + name;
        // The Import line names the file that was actually written.
        snprintf(loc, size, "%s", path.c_str());
    }
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        u.written.push_back(path);
        u.opened = path;
    }
    return f;
}

int close_definition(void *arg, FILE *f)
{
    Unload &u = *static_cast<Unload *>(arg);
    bool bad = ferror(f) != 0;
    bad = fclose(f) != 0 || bad;
    if (!bad && !u.in_place)
        fprintf(stderr, "Web-service definition written to %s\n", u.opened.c_str());
    return bad ? -1 : 0;
}

[[noreturn]] void fail(Unload &u)
{
    restore(u);
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    vnx_ctx *ctx = vnx_thread_ctx();
    setvbuf(stderr, nullptr, _IONBF, 0);
    vnx_args_preprocess(&argc, &argv);
    setlocale(LC_ALL, "");
    const char *prog = vnx_basename(argv[0]);
    vnx_program_name(prog);
    vnx_tool_prog_init(ctx, argc, argv);

    if (vnx_help_asked(argc, argv, ":f")) {
        help(prog);
        return 0;
    }
    bool f_flag = false;
    int c;
    while ((c = vnx_getopt(argc, argv, ":f")) != -1) {
        if (c != 'f') {
            vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, M_USAGE, prog);
            return 1;
        }
        f_flag = true;
    }

    Unload u;
    char *cwd = getcwd(nullptr, 0);
    if (!cwd || strlen(cwd) > 256) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, M_NO_CWD, cwd ? ENAMETOOLONG : errno);
        free(cwd);
        return 1;
    }
    u.cwd = cwd;
    free(cwd);
    if (chdir(u.cwd.c_str()) != 0) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, M_CHDIR, u.cwd);
        return 1;
    }

    // A configuration that cannot be read at all is reported once (by the
    // library) and explained; only one that reads but yields no record is
    // tried again with the older record lengths.
    if (cfg_section_open(nullptr, CFG_SEC_DEPLOY, 1) != 0) {
        explain_configuration();
        return 1;
    }
    const cfg_deploy_record *d = static_cast<const cfg_deploy_record *>(cfg_section_next(nullptr, CFG_SEC_DEPLOY));
    if (!d) {
        // Configurations of the older record layout; this library writes
        // none, so the retry only confirms that there is nothing to read.
        _wssection[CFG_SEC_DEPLOY].length = 1055;
        _wssection[CFG_SEC_DEFINITION].length = 327;
        d = static_cast<const cfg_deploy_record *>(cfg_section_next(nullptr, CFG_SEC_DEPLOY));
    }
    if (!d) {
        fprintf(stderr, "ERROR: the configuration holds no deployment record.\n");
        return 1;
    }
    std::string name = d->file;

    FILE *out = stdout;
    if (f_flag && !name.empty()) {
        if (name.size() + 5 > 256) {
            fprintf(stderr, "ERROR: generating %s file name too long.\n", name.c_str());
            return 1;
        }
        u.in_place = true;
        size_t slash = name.rfind('/');
        u.deploy_dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
        std::string temp = name + ".temp";
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                fprintf(stderr, "ERROR: temporary file %s already exists, cannot proceed.\n", temp.c_str());
            else
                fprintf(stderr, "ERROR: Cannot open %s for writing\n", temp.c_str());
            return 1;
        }
        u.temp = temp;
        out = fdopen(fd, "w");
        if (!out) {
            close(fd);
            fprintf(stderr, "ERROR: Cannot open %s for writing\n", temp.c_str());
            fail(u);
        }
        if (backup(u, name) != 0) {
            fprintf(stderr, "ERROR: Cannot back up %s: %s\n", name.c_str(), strerror(errno));
            fail(u);
        }
        printf("Original file name: %s\n", name.c_str());
        fflush(stdout);
    }

    cfg_tool_init();
    cfg_open(nullptr, 0);
    cfg_unload_io io{&u, open_definition, close_definition};
    int errors = cfg_unload_write(out, &io);
    for (int s = 0; s < CFG_SECTIONS; s++) {
        if (cfg_section_open(nullptr, s, 1) != 0) {
            fprintf(stderr, "ERROR: Cannot open section %d\n", s);
            errors++;
            continue;
        }
        while (cfg_section_next(nullptr, s))
            ;
        cfg_section_close(nullptr, s);
    }
    bool bad = ferror(out) != 0;
    if (out != stdout)
        bad = fclose(out) != 0 || bad;
    else
        bad = fflush(out) != 0 || bad;
    if (bad) {
        fprintf(stderr, "ERROR: Cannot write the deployment file\n");
        errors++;
    }
    if (errors > 0)
        fail(u);
    return 0;
}
