/*
 * qbldump - prints the content of a fielded or view buffer held in a file
 * (its raw bytes), in the text form of vnx_qbl.h; or, with -m, makes such a
 * file from the text form.  For debugging and for tests.
 *
 *     qbldump [-t qbl32|qbl] FILE
 *     qbldump -t view32|view -v VIEW FILE
 *     qbldump -m [-t qbl32|qbl] TEXTFILE OUTFILE
 *
 * Field tables and views are found through the usual environment
 * (FIELDTBLS32, FLDTBLDIR32, VIEWFILES32, ...).  Exit status 0, or 1 with a
 * message on standard error.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vnx_ordal.h"
#include "vnx_qbl.h"
#include "vnx_view.h"

namespace {

// The stream tells the two uses apart: help() sends this text to standard output and main then
// exits 0, while a bad command line sends it to standard error and exits 1.
void usage(FILE *to)
{
    fprintf(to,
            "usage: qbldump [-t qbl32|qbl] FILE\n"
            "       qbldump -t view32|view -v VIEW FILE\n"
            "       qbldump -m [-t qbl32|qbl] TEXTFILE OUTFILE\n");
}

void help()
{
    usage(stdout);
    printf("Prints the fielded or view buffer held in FILE in its text form, or with\n"
           "-m makes such a file from the text form.\n"
           "  -t TYPE    qbl32 (default), qbl, view32 or view\n"
           "  -v VIEW    the view of a view buffer\n"
           "  -m         make OUTFILE from the text in TEXTFILE\n"
           "  -h, --help print this help\n"
           "Field tables and views are found through FIELDTBLS32, FLDTBLDIR32,\n"
           "VIEWFILES32 and VIEWDIR32 (without 32 for the 16-bit types).\n");
}

// Appends to OUT without clearing it, so callers pass an empty vector. On false the message is
// already printed and the caller only has to return 1.
bool read_all(const char *path, std::vector<unsigned char> &out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        fprintf(stderr, "qbldump: %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char buf[8192];
    size_t n;
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart before fclose ends the stream.
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = !ferror(fp);
    fclose(fp);
    if (!ok)
        fprintf(stderr, "qbldump: %s: read error\n", path);
    return ok;
}

// IS32 must name the library whose call just failed, since each has its own error word and detail
// text. The result is always 1, so callers can return it directly as the exit status.
int report(const char *what, bool is32)
{
    int err = is32 ? *qbl32_error_addr() : *qbl_error_addr();
    const char *detail = is32 ? qbl32_error_detail() : qbl_error_detail();
    fprintf(stderr, "qbldump: %s: %s%s%s\n", what, is32 ? qbl32_strerror(err) : qbl_strerror(err),
            *detail ? ": " : "", detail);
    return 1;
}

int make(bool is32, const char *textfile, const char *outfile)
{
    std::vector<unsigned char> text;
    if (!read_all(textfile, text))
        return 1;
    // The parser gets a plain char pointer and no length, so the file's bytes need a terminating
    // zero.
    text.push_back(0);
    std::vector<unsigned char> buf(4096);
    // The size needed is not known beforehand: each QBL_ENOSPACE doubles the buffer and the whole
    // text is parsed again. From 4096 bytes the sizes run 8192, 16384 and so on up to 2^30, which
    // is tried once before the error is reported.
    for (;;) {
        int rc = is32 ? qbl32_from_text(buf.data(), (uint32_t)buf.size(), (const char *)text.data())
                      : qbl_from_text(buf.data(), (uint32_t)buf.size(), (const char *)text.data());
        if (rc == 0)
            break;
        int err = is32 ? *qbl32_error_addr() : *qbl_error_addr();
        if (err != QBL_ENOSPACE || buf.size() >= (1u << 30))
            return report(textfile, is32);
        buf.resize(buf.size() * 2);
    }
    // Taken before the resize, because it is both the size to shrink to and the number of bytes
    // written.
    int32_t used = is32 ? qbl32_used(buf.data()) : qbl_used(buf.data());
    // Stored compact: the file holds exactly the bytes in use.
    if (is32 ? qbl32_resize(buf.data(), used) : qbl_resize(buf.data(), used))
        return report(textfile, is32);
    FILE *fp = fopen(outfile, "wb");
    // The close is tested too, since buffered bytes may reach the disk only then and a full disk
    // can show up that late.
    if (!fp || fwrite(buf.data(), 1, used, fp) != (size_t)used || fclose(fp) != 0) {
        fprintf(stderr, "qbldump: %s: %s\n", outfile, strerror(errno));
        return 1;
    }
    return 0;
}

int dump(const std::string &type, const char *view, const char *file)
{
    std::vector<unsigned char> data;
    if (!read_all(file, data))
        return 1;
    data.resize(data.size() + 8);  // room for a header read on a tiny file
    // The file's true length, without the 8 zero bytes of padding: a 3-byte file gives a vector of
    // 11 and a size of 3, so the checks below still see it as short.
    uint32_t size = (uint32_t)(data.size() - 8);
    if (type == "qbl32" || type == "qbl") {
        bool is32 = type == "qbl32";
        // The check comes first because the print call is given no size and has to rely on the
        // lengths inside the buffer.
        if ((is32 ? qbl32_check(data.data(), size) : qbl_check(data.data(), size)) < 0)
            return report(file, is32);
        if ((is32 ? qbl32_fprint(stdout, data.data()) : qbl_fprint(stdout, data.data())) < 0)
            return report(file, is32);
        return 0;
    }
    // False means "view" here: main has refused unknown types and the fielded ones have returned
    // above.
    bool is32 = type == "view32";
    if (!view) {
        fprintf(stderr, "qbldump: -v VIEW is needed for views\n");
        return 1;
    }
    int v = is32 ? qbl32_view_find(view) : qbl_view_find(view);
    // A negative index stops the test before the check call, so the error reported is that of the
    // lookup.
    if (v < 0 || (is32 ? qbl32_view_check(data.data(), size, v) : qbl_view_check(data.data(), size, v)) < 0)
        return report(file, is32);
    if ((is32 ? qbl32_view_fprint(stdout, data.data(), v) : qbl_view_fprint(stdout, data.data(), v)) < 0)
        return report(file, is32);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string type = "qbl32";
    const char *view = nullptr;
    bool make_mode = false;
    // Takes the same option string as getopt below; a new option belongs in both.
    if (vnx_help_asked(argc, argv, "t:v:m")) {
        help();
        return 0;
    }
    int c;
    while ((c = getopt(argc, argv, "t:v:m")) != -1) {
        switch (c) {
        case 't': type = optarg; break;
        case 'v': view = optarg; break;
        case 'm': make_mode = true; break;
        default: usage(stderr); return 1;
        }
    }
    // Tested after the loop, so when -t is repeated only the last one counts.
    if (type != "qbl32" && type != "qbl" && type != "view32" && type != "view") {
        usage(stderr);
        return 1;
    }
    if (make_mode) {
        // optind is the first operand once getopt is done: "qbldump -m -t qbl a.txt b.out" has
        // argc 6 and optind 4, which leaves the two names needed. View types are refused, as
        // make() only builds fielded buffers.
        if (argc - optind != 2 || (type != "qbl32" && type != "qbl")) {
            usage(stderr);
            return 1;
        }
        return make(type == "qbl32", argv[optind], argv[optind + 1]);
    }
    if (argc - optind != 1) {
        usage(stderr);
        return 1;
    }
    return dump(type, view, argv[optind]);
}
