/*
 * store.cpp - reading a stored configuration, and the section cursors of
 * the tools.
 *
 * A reader takes all nine tables in one go (load_snapshot): the tables are
 * opened shared, every place is tested for a record (head mark, length and
 * index), and the records are copied out.  The loader replaces a
 * configuration file as a whole, and the storage layer keeps one file per
 * open connection, so one snapshot never mixes two loads.
 *
 * The cursors keep one process-wide snapshot (tools are single-threaded):
 * it is read at the first cursor call and read again when the section
 * table's record lengths changed (the unloader's older-layout retry).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tembra.h"
#include "tembra_internal.h"
#include "vnx_ordal.h"
#include "vnx_vtoc.h"

namespace tembra {

const void *Snapshot::record(int section, int index) const
{
    if (section < 0 || section >= CFG_SECTIONS || index < 0 ||
        static_cast<size_t>(index) >= by_index[section].size())
        return nullptr;
    int pos = by_index[section][index];
    return pos < 0 ? nullptr : records[section][pos].data();
}

bool config_location(std::string *path, long *offset, std::string *error)
{
    const char *p = vnx_getenv("VESKCONFIG");
    if (!p || !*p) {
        *error = "VESKCONFIG is not set";
        return false;
    }
    *path = p;
    *offset = 0;
    const char *o = vnx_getenv("VESKOFFSET");
    if (o && *o) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(o, &end, 10);
        if (errno || *end || v < 0) {
            *error = std::string("VESKOFFSET is not a block offset: ") + o;
            return false;
        }
        *offset = v;
    }
    return true;
}

namespace {

std::string storage_error(const char *what, const char *table)
{
    int sys = 0;
    int code = vnx_vtoc_lasterr(&sys);
    std::string s = what;
    if (table)
        s += std::string(" ") + table;
    s += ": ";
    s += vnx_vtoc_strerror(code);
    if (sys)
        s += std::string(" (") + strerror(sys) + ")";
    return s;
}

// Restores the thread's current device on every path out of a load.
struct DeviceGuard {
    char path[1024] = {};
    long offset = 0;
    DeviceGuard() { vnx_vtoc_getdev(path, sizeof path, &offset); }
    ~DeviceGuard() { vnx_vtoc_setdev(path, offset); }
};

struct Table {
    int td = -1;
    ~Table()
    {
        if (td >= 0)
            vnx_vtoc_tblclose(td);
    }
};

int read_section(int section, Snapshot *snap, std::string *error)
{
    const char *name = _wssection[section].table;
    int32_t length = _wssection[section].length;
    snap->length[section] = length;
    cfg_sizes sz;
    if (cfg_section_sizes(section, length, 0, &sz) != 0) {
        *error = "bad record length for table " + std::string(name);
        return -1;
    }
    long pages = vnx_vtoc_litbl(name);
    if (pages < 0) {
        *error = storage_error("cannot find table", name);
        return -1;
    }
    Table t;
    t.td = vnx_vtoc_tblopen_shared(name);
    if (t.td < 0) {
        *error = storage_error("cannot open table", name);
        return -1;
    }
    std::vector<unsigned char> data(static_cast<size_t>(pages) * 512);
    // Read in steps, so that a large table needs no single huge call.
    for (long first = 0; first < pages; first += 48) {
        long n = pages - first < 48 ? pages - first : 48;
        if (vnx_vtoc_tblread(t.td, first, n, data.data() + first * 512) != 0) {
            *error = storage_error("cannot read table", name);
            return -1;
        }
    }
    long chunks = pages / sz.chunk_pages;
    long places = chunks * sz.per_chunk;
    for (long k = 0; k < places && k <= CFG_MAX_RECORDS; k++) {
        size_t at = static_cast<size_t>((k / sz.per_chunk) * sz.chunk_pages) * 512 +
                    static_cast<size_t>(k % sz.per_chunk) * length;
        if (at + length > data.size())
            break;
        const unsigned char *p = data.data() + at;
        if (!is_record(p, section, length, static_cast<int>(k)))
            continue;
        if (snap->by_index[section].size() <= static_cast<size_t>(k))
            snap->by_index[section].resize(k + 1, -1);
        snap->by_index[section][k] = static_cast<int>(snap->records[section].size());
        snap->records[section].emplace_back(p, p + length);
    }
    return 0;
}

} // namespace

int load_snapshot(const std::string &path, long offset, Snapshot *snap, std::string *error)
{
    *snap = Snapshot();
    DeviceGuard guard;
    if (vnx_vtoc_setdev(path.c_str(), offset) != 0) {
        *error = "bad configuration path " + path;
        return -1;
    }
    if (vnx_vtoc_opendev() != 0) {
        *error = storage_error("cannot open the configuration device", nullptr);
        return -1;
    }
    // Keep one table open throughout, so that every table comes from the
    // same file even when a load renames a new one over it meanwhile.
    Table hold;
    hold.td = vnx_vtoc_tblopen_shared(_wssection[0].table);
    if (hold.td < 0) {
        *error = storage_error("no configuration in the device: table", _wssection[0].table);
        return -1;
    }
    for (int s = 0; s < CFG_SECTIONS; s++)
        if (read_section(s, snap, error) != 0)
            return -1;
    return 0;
}

} // namespace tembra

namespace {

// The tools' cursor state (single-threaded tools; see the file comment).
struct ToolCursors {
    bool loaded = false;
    bool failed = false;
    std::string config;     // "" = VESKCONFIG
    tembra::Snapshot snap;
    bool open[CFG_SECTIONS] = {};
    size_t pos[CFG_SECTIONS] = {};
};

ToolCursors &tool()
{
    static ToolCursors t;
    return t;
}

bool lengths_changed(const ToolCursors &t)
{
    for (int s = 0; s < CFG_SECTIONS; s++)
        if (t.snap.length[s] != _wssection[s].length)
            return true;
    return false;
}

bool ensure_loaded()
{
    ToolCursors &t = tool();
    if (t.loaded && !lengths_changed(t))
        return !t.failed;
    t.loaded = true;
    t.failed = false;
    for (int s = 0; s < CFG_SECTIONS; s++) {
        t.open[s] = false;
        t.pos[s] = 0;
    }
    std::string path, error;
    long offset = 0;
    if (!t.config.empty()) {
        path = t.config;
        const char *o = vnx_getenv("VESKOFFSET");
        offset = o && *o ? atol(o) : 0;
    } else if (!tembra::config_location(&path, &offset, &error)) {
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, tembra::MSG_CONFIG, "", error);
        t.failed = true;
        return false;
    }
    if (tembra::load_snapshot(path, offset, &t.snap, &error) != 0) {
        // Remember the lengths tried, so that a retry with others reads again.
        for (int s = 0; s < CFG_SECTIONS; s++)
            t.snap.length[s] = _wssection[s].length;
        vnx_catmsg(VNX_FORM_STDERR, VNX_SET_TOOLS, tembra::MSG_CONFIG, path, error);
        t.failed = true;
        return false;
    }
    return true;
}

bool valid_section(int section)
{
    return section >= 0 && section < CFG_SECTIONS;
}

} // namespace

extern "C" {

int cfg_tool_init(void)
{
    return 0;
}

int cfg_open(const char *configuration, int flags)
{
    (void)flags;
    ToolCursors &t = tool();
    std::string c = configuration ? configuration : "";
    if (c != t.config) {
        t.config = c;
        t.loaded = false;
    }
    return 0;
}

int cfg_section_open(void *ctx, int section, int mode)
{
    (void)ctx;
    (void)mode;
    if (!valid_section(section) || !ensure_loaded())
        return -1;
    ToolCursors &t = tool();
    t.open[section] = true;
    t.pos[section] = 0;
    return 0;
}

const void *cfg_section_next(void *ctx, int section)
{
    if (!valid_section(section))
        return nullptr;
    ToolCursors &t = tool();
    if ((!t.open[section] || lengths_changed(t)) && cfg_section_open(ctx, section, 1) != 0)
        return nullptr;
    std::vector<std::vector<unsigned char>> &recs = t.snap.records[section];
    if (t.pos[section] >= recs.size())
        return nullptr;
    return recs[t.pos[section]++].data();
}

const void *cfg_section_record(void *ctx, int section, int index)
{
    (void)ctx;
    if (!valid_section(section) || !ensure_loaded())
        return nullptr;
    return tool().snap.record(section, index);
}

int cfg_section_count(void *ctx, int section)
{
    (void)ctx;
    if (!valid_section(section) || !ensure_loaded())
        return -1;
    return static_cast<int>(tool().snap.records[section].size());
}

void cfg_section_close(void *ctx, int section)
{
    (void)ctx;
    if (!valid_section(section))
        return;
    ToolCursors &t = tool();
    t.open[section] = false;
    t.pos[section] = 0;
}

} // extern "C"
