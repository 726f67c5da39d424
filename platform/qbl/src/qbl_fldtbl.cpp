/*
 * qbl_fldtbl.cpp - field tables of QBL and QBL32.
 *
 * File format (what the JSON sample converter writes, and what the tables
 * shipped in udataobj/ use):
 *
 *     # comment lines and blank lines are ignored
 *     *base 30000            sets the base; the rest of the line is a comment
 *     #name  rel-number  type    flags  comment
 *     NAME   12          string  -      free text up to the line end
 *
 * The field number is base + rel-number; words are separated by tabs or
 * blanks; flags and comment may be left out.  Type names are those of
 * qbl_type_name ("short", "long", ..., "qbl32", "view32", "mbstring", ...).
 * A line that does not parse, an unknown type or a number out of range fails
 * the whole load with "file:line: reason" in the error detail and the user
 * log.  The 16-bit library skips fields it cannot represent (types above 7,
 * numbers above 8191), so that both libraries can read one table list.  A
 * name defined twice keeps its first id; both ids know the name.
 *
 * Each library loads once per process under its state's mutex and then
 * publishes the table through an atomic pointer; tables are never freed, so
 * names handed out stay valid after a reset.
 */
#include "qbl_fldtbl.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "qbl_buf.h"
#include "qbl_files.h"
#include "vnx_qbl.h"

namespace qbl {
namespace {

const char *const type_names[QBL_MAXTYPE + 1] = {
    "short", "long", "char", "float", "double", "string", "carray", "int",
    nullptr, nullptr, "qbl32", "view32", "mbstring", "qbl", "bool", "uchar",
    "schar", "wchar", "uint", "ulong", "llong", "ullong", "ldouble",
};

struct Table {
    std::unordered_map<std::string, uint32_t> by_name;
    std::unordered_map<uint32_t, std::string> by_id;
};

struct TableState {
    std::mutex mu;
    std::atomic<const Table *> current{nullptr};
    bool failed = false;
    int err = 0;
    std::string detail;
    std::vector<std::unique_ptr<Table>> all;  // never freed: names stay valid
};

TableState state16, state32;

TableState &state_of(Lib lib) { return lib == Lib::q16 ? state16 : state32; }

bool parse_table(Lib lib, const std::string &path, const std::string &text, Table &t, std::string &why)
{
    int64_t base = 0;
    std::vector<std::string> lines = split_lines(text);
    for (size_t ln = 0; ln < lines.size(); ln++) {
        std::vector<std::string> w = split_list(lines[ln], " \t");
        std::string where = path + ":" + std::to_string(ln + 1) + ": ";
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "*base") {
            if (w.size() < 2 || !parse_int(w[1], 0, QBL32_MAXNUMBER, base)) {
                why = where + "*base needs a number from 0 to " + std::to_string(QBL32_MAXNUMBER);
                return false;
            }
            continue;
        }
        if (w.size() < 3) {
            why = where + "a field line needs a name, a number and a type";
            return false;
        }
        if (w[0].size() > 255) {
            why = where + "field name longer than 255 characters";
            return false;
        }
        int64_t rel;
        if (!parse_int(w[1], -(int64_t)QBL32_MAXNUMBER, QBL32_MAXNUMBER, rel) || base + rel < 1 ||
            base + rel > QBL32_MAXNUMBER) {
            why = where + "field number \"" + w[1] + "\" is out of range with base " + std::to_string(base);
            return false;
        }
        int type = qbl_type_code(w[2].c_str());
        if (type < 0) {
            why = where + "unknown field type \"" + w[2] + "\"";
            return false;
        }
        uint32_t number = (uint32_t)(base + rel), id;
        if (lib == Lib::q16) {
            if (type > 7 || number > QBL_MAXNUMBER)
                continue;
            id = QBL_MKID(type, number);
        } else {
            id = QBL32_MKID(type, number);
        }
        t.by_name.emplace(w[0], id);
        t.by_id.emplace(id, w[0]);
    }
    return true;
}

bool load_tables(Lib lib, Table &t, std::string &why)
{
    Sources s = lib == Lib::q16 ? sources("FIELDTBLS", "FLDTBLDIR", nullptr, nullptr)
                                : sources("FIELDTBLS", "FLDTBLDIR", "FIELDTBLS32", "FLDTBLDIR32");
    for (const std::string &name : s.files) {
        std::string path = find_file(name, s.dirs, nullptr);
        if (path.empty()) {
            why = "field table \"" + name + "\" (" + s.files_var + ") not found in the directories of " +
                  s.dirs_var;
            return false;
        }
        std::string text;
        if (!read_file(path, text, why) || !parse_table(lib, path, text, t, why))
            return false;
    }
    return true;
}

// The loaded table of LIB, loading it at the first call; nullptr with the
// error word set when the tables cannot be read.
const Table *tables(Lib lib)
{
    TableState &st = state_of(lib);
    if (const Table *t = st.current.load(std::memory_order_acquire))
        return t;
    std::lock_guard<std::mutex> lock(st.mu);
    if (const Table *t = st.current.load(std::memory_order_relaxed))
        return t;
    if (!st.failed) {
        try {
            auto t = std::make_unique<Table>();
            std::string why;
            if (load_tables(lib, *t, why)) {
                st.all.push_back(std::move(t));
                st.current.store(st.all.back().get(), std::memory_order_release);
                return st.all.back().get();
            }
            st.err = QBL_ETABLE;
            st.detail = why;
        } catch (const std::bad_alloc &) {
            st.err = QBL_ESYSTEM;
            st.detail = "out of memory while loading the field tables";
        }
        st.failed = true;
        userlog("%s: %s", lib == Lib::q16 ? "QBL" : "QBL32", st.detail.c_str());
    }
    fail_str(lib, st.err, st.detail);
    return nullptr;
}

void reset(Lib lib)
{
    TableState &st = state_of(lib);
    std::lock_guard<std::mutex> lock(st.mu);
    st.current.store(nullptr, std::memory_order_release);
    st.failed = false;
}

uint32_t field_id(Lib lib, const char *name)
{
    if (!name) {
        fail(lib, QBL_EINVAL, "no field name");
        return 0;
    }
    const Table *t = tables(lib);
    if (!t)
        return 0;
    auto it = t->by_name.find(name);
    if (it == t->by_name.end()) {
        fail(lib, QBL_ENONAME, "unknown field name \"%.255s\"", name);
        return 0;
    }
    return it->second;
}

const char *field_name(Lib lib, uint32_t id)
{
    if (id_type(lib == Lib::q16 ? F16 : F32, id) < 0)
        return nullptr;
    const Table *t = tables(lib);
    if (!t)
        return nullptr;
    auto it = t->by_id.find(id);
    if (it == t->by_id.end()) {
        fail(lib, QBL_EBADFLD, "field id %u has no name in the field tables", id);
        return nullptr;
    }
    return it->second.c_str();
}

} // namespace

const char *field_name_quiet(Lib lib, uint32_t id)
{
    TableState &st = state_of(lib);
    const Table *t = st.current.load(std::memory_order_acquire);
    if (!t) {
        int saved = lib == Lib::q16 ? *qbl_error_addr() : *qbl32_error_addr();
        std::string detail = lib == Lib::q16 ? qbl_error_detail() : qbl32_error_detail();
        t = tables(lib);
        fail_str(lib, saved, detail);
        if (!t)
            return nullptr;
    }
    auto it = t->by_id.find(id);
    return it == t->by_id.end() ? nullptr : it->second.c_str();
}

} // namespace qbl

using qbl::Lib;

extern "C" {

qbl32_fid qbl32_field_id(const char *name) { return qbl::field_id(Lib::q32, name); }
qbl_fid qbl_field_id(const char *name) { return (qbl_fid)qbl::field_id(Lib::q16, name); }
const char *qbl32_field_name(qbl32_fid id) { return qbl::field_name(Lib::q32, id); }
const char *qbl_field_name(qbl_fid id) { return qbl::field_name(Lib::q16, id); }
int qbl32_field_type(qbl32_fid id) { return qbl::id_type(qbl::F32, id); }
int qbl_field_type(qbl_fid id) { return qbl::id_type(qbl::F16, id); }

qbl32_fid qbl32_make_id(int type, uint32_t number)
{
    if (type < 0 || type > QBL_MAXTYPE || number == 0 || number > QBL32_MAXNUMBER) {
        qbl::fail(Lib::q32, QBL_EBADFLD, "type %d and number %u make no QBL32 id", type, number);
        return 0;
    }
    qbl32_fid id = QBL32_MKID(type, number);
    return qbl::id_type(qbl::F32, id) < 0 ? 0 : id;
}

qbl_fid qbl_make_id(int type, uint32_t number)
{
    if (type < 0 || type > 7 || number == 0 || number > QBL_MAXNUMBER) {
        qbl::fail(Lib::q16, QBL_EBADFLD, "type %d and number %u make no QBL id", type, number);
        return 0;
    }
    return QBL_MKID(type, number);
}

const char *qbl_type_name(int type)
{
    return type >= 0 && type <= QBL_MAXTYPE ? qbl::type_names[type] : nullptr;
}

int qbl_type_code(const char *name)
{
    if (!name)
        return -1;
    for (int t = 0; t <= QBL_MAXTYPE; t++)
        if (qbl::type_names[t] && strcmp(qbl::type_names[t], name) == 0)
            return t;
    return -1;
}

int qbl32_field_tables_load(void) { return qbl::tables(Lib::q32) ? 0 : -1; }
int qbl_field_tables_load(void) { return qbl::tables(Lib::q16) ? 0 : -1; }
void qbl32_field_tables_reset(void) { qbl::reset(Lib::q32); }
void qbl_field_tables_reset(void) { qbl::reset(Lib::q16); }

} // extern "C"
