/*
 * vtoc.cpp - table storage: named tables of 512-byte pages on a device.
 *
 * A device file is an SQLite database with three tables: the device record
 * (magic, recorded path, offset and size), the table directory and one row
 * per page that is not all zero (a missing row reads as a zero page, so a
 * zero-fill of a fresh table writes nothing).  SQLite gives what the
 * callers rely on: every vnx_vtoc_tblwrite is one transaction, so its
 * pages change together and survive a crash either all old or all new,
 * and with synchronous=FULL the commit is on disk when the call returns.
 * A journal left by a crash is rolled back by the next open.
 *
 * Exclusive table opens take an open-file-description lock on one byte
 * (the table's id) of the side file "<device>.lck"; a staged replacement
 * takes byte 0 of the same file.  The lock lives on a file of its own
 * because closing any descriptor of the database file would drop the
 * locks SQLite itself holds on it.
 *
 * Connections are shared per device file within the process (a reader
 * that opens several tables sees one and the same file even when the path
 * is renamed over meanwhile).  Locks: the registry mutex guards the
 * connection map and the descriptor table; each connection's mutex guards
 * its statements and transactions.  Neither is held while the other is
 * taken the other way round (registry first, never inside a connection).
 */
#include "vnx_vtoc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vnx_ordal.h"

namespace {

const char k_magic[] = "VNXVTOC1";
// Pages a device keeps for its own records when tables are fitted in.
const long k_overhead_pages = 2;
const int k_busy_ms = 10000;

struct Conn {
    std::mutex m;
    sqlite3 *db = nullptr;
    std::string file;
    bool staged = false;
    ~Conn()
    {
        if (db)
            sqlite3_close_v2(db);
    }
};

struct Desc {
    std::shared_ptr<Conn> conn;
    sqlite3_int64 tbl = 0;
    long pages = 0;
    int lock_fd = -1;
};

struct Registry {
    std::mutex m;
    std::map<std::string, std::weak_ptr<Conn>> conns;
    std::vector<std::unique_ptr<Desc>> descs;
};

// Never destroyed: descriptors may still be closed from exit-time code.
Registry &reg()
{
    static Registry *r = new Registry;
    return *r;
}

struct Stage {
    bool active = false;
    std::string real;
    std::string shadow;
    int lock_fd = -1;
};

thread_local int t_code;
thread_local int t_sys;
thread_local Stage t_stage;

int fail(int code, int sys = 0)
{
    t_code = code;
    t_sys = sys;
    if (vnx_engine_state *es = vnx_engine_state_get())
        es->last_error = code;
    errno = sys;
    return -1;
}

void succeed()
{
    t_code = 0;
    t_sys = 0;
    if (vnx_engine_state *es = vnx_engine_state_get())
        es->last_error = 0;
}

// The table-layer code of an SQLite failure, with the system error.
int fail_sqlite(sqlite3 *db, int rc)
{
    int sys = db ? sqlite3_system_errno(db) : 0;
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return fail(VNX_VTOC_ESYSTEM, EBUSY);
    case SQLITE_IOERR:
        return fail(VNX_VTOC_ESYSTEM, sys ? sys : EIO);
    case SQLITE_FULL:
        return fail(VNX_VTOC_ESYSTEM, ENOSPC);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return fail(VNX_VTOC_ESYSTEM, sys ? sys : EACCES);
    case SQLITE_CANTOPEN:
        return fail(VNX_VTOC_ESYSTEM, sys ? sys : EACCES);
    case SQLITE_NOMEM:
        return fail(VNX_VTOC_ESYSTEM, ENOMEM);
    default:
        return fail(VNX_VTOC_ECORRUPT);
    }
}

bool valid_name(const char *name)
{
    if (!name || !*name)
        return false;
    size_t n = strlen(name);
    if (n > VNX_VTOC_NAME_MAX)
        return false;
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(name[i]) < 0x21 || static_cast<unsigned char>(name[i]) > 0x7e)
            return false;
    return true;
}

// A prepared statement that finalises itself.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    int rc = SQLITE_OK;
    Stmt(sqlite3 *db, const char *sql) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
};

int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The file the calling thread's operations on PATH go to.
std::string route(const std::string &path, bool *staged)
{
    *staged = t_stage.active && path == t_stage.real;
    return *staged ? t_stage.shadow : path;
}

std::string current_path()
{
    vnx_engine_state *es = vnx_engine_state_get();
    return es ? std::string(es->device) : std::string();
}

void set_pragmas(sqlite3 *db, bool staged)
{
    sqlite3_busy_timeout(db, k_busy_ms);
    if (staged) {
        // A staged copy is synced once, as a whole, before it is renamed
        // into place; until then a crash only leaves litter.
        exec(db, "PRAGMA synchronous=OFF");
        exec(db, "PRAGMA journal_mode=MEMORY");
    } else {
        exec(db, "PRAGMA journal_mode=DELETE");
        exec(db, "PRAGMA synchronous=FULL");
    }
}

// Checks that DB holds a device; 0, or -1 with the code set.
int check_device(sqlite3 *db)
{
    Stmt st(db, "SELECT magic FROM vtoc_device WHERE id = 1");
    if (st.rc != SQLITE_OK) {
        int prim = st.rc & 0xff;
        if (prim == SQLITE_ERROR || prim == SQLITE_NOTADB || prim == SQLITE_CORRUPT)
            return fail(VNX_VTOC_EBADDEV);
        return fail_sqlite(db, st.rc);
    }
    int rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE)
            return fail(VNX_VTOC_EBADDEV);
        return fail_sqlite(db, rc);
    }
    const unsigned char *m = sqlite3_column_text(st.s, 0);
    if (!m || strcmp(reinterpret_cast<const char *>(m), k_magic) != 0)
        return fail(VNX_VTOC_EBADDEV);
    return 0;
}

// The shared connection to the device FILE, opened (and checked) on first
// use.  NULL with the code set when FILE is missing or not a device.
std::shared_ptr<Conn> open_conn(const std::string &file, bool staged)
{
    if (file.empty()) {
        fail(VNX_VTOC_EINVAL);
        return nullptr;
    }
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.conns.find(file);
    if (it != r.conns.end()) {
        if (auto c = it->second.lock())
            return c;
        r.conns.erase(it);
    }
    struct stat sb;
    if (stat(file.c_str(), &sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            fail(VNX_VTOC_ENODEV);
        else
            fail(VNX_VTOC_ESYSTEM, errno);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode) || sb.st_size == 0) {
        fail(VNX_VTOC_EBADDEV);
        return nullptr;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        fail_sqlite(db, rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto c = std::make_shared<Conn>();
    c->db = db;
    c->file = file;
    c->staged = staged;
    sqlite3_busy_timeout(db, k_busy_ms);
    if (check_device(db) != 0)
        return nullptr;
    set_pragmas(db, staged);
    r.conns[file] = c;
    return c;
}

std::shared_ptr<Conn> current_conn()
{
    bool staged = false;
    std::string file = route(current_path(), &staged);
    return open_conn(file, staged);
}

// The id and page count of table NAME; 0, or -1 (ENOTBL or an error).
int find_table(sqlite3 *db, const char *name, sqlite3_int64 *id, long *pages)
{
    Stmt st(db, "SELECT id, pages FROM vtoc_table WHERE name = ?1");
    if (st.rc != SQLITE_OK)
        return fail_sqlite(db, st.rc);
    sqlite3_bind_text(st.s, 1, name, -1, SQLITE_STATIC);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return fail(VNX_VTOC_ENOTBL);
    if (rc != SQLITE_ROW)
        return fail_sqlite(db, rc);
    *id = sqlite3_column_int64(st.s, 0);
    *pages = static_cast<long>(sqlite3_column_int64(st.s, 1));
    return 0;
}

// Whether table ID still exists (a descriptor may outlive its table).
int table_alive(sqlite3 *db, sqlite3_int64 id)
{
    Stmt st(db, "SELECT 1 FROM vtoc_table WHERE id = ?1");
    if (st.rc != SQLITE_OK)
        return fail_sqlite(db, st.rc);
    sqlite3_bind_int64(st.s, 1, id);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return fail(VNX_VTOC_ENOTBL);
    if (rc != SQLITE_ROW)
        return fail_sqlite(db, rc);
    return 0;
}

// Takes (or tests, TEST_ONLY) the exclusive lock of byte BYTE of FILE's
// lock file.  The descriptor holding the lock, or -1 with the code set.
int take_lock(const std::string &file, off_t byte, bool test_only)
{
    std::string lock = file + ".lck";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(VNX_VTOC_ESYSTEM, errno);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno;
        close(fd);
        if (e == EAGAIN || e == EACCES)
            return fail(VNX_VTOC_ESYSTEM, EBUSY);
        return fail(VNX_VTOC_ESYSTEM, e);
    }
    if (test_only) {
        close(fd);
        return 0;
    }
    return fd;
}

Desc *get_desc(int td, std::shared_ptr<Conn> *conn, sqlite3_int64 *tbl, long *pages)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.m);
    if (td < 0 || static_cast<size_t>(td) >= r.descs.size() || !r.descs[td])
        return nullptr;
    Desc *d = r.descs[td].get();
    *conn = d->conn;
    *tbl = d->tbl;
    *pages = d->pages;
    return d;
}

bool valid_range(long first, long count, long pages)
{
    return first >= 0 && count >= 1 && first <= pages && count <= pages - first;
}

// The calling thread's connection, and table NAME's id and page count.
int locate_table(const char *name, std::shared_ptr<Conn> *c, sqlite3_int64 *id, long *pages)
{
    if (!valid_name(name))
        return fail(VNX_VTOC_EINVAL);
    *c = current_conn();
    if (!*c)
        return -1;
    std::lock_guard<std::mutex> g((*c)->m);
    return find_table((*c)->db, name, id, pages) != 0 ? -1 : 0;
}

int open_table(const char *name, bool exclusive)
{
    std::shared_ptr<Conn> c;
    sqlite3_int64 id = 0;
    long pages = 0;
    if (locate_table(name, &c, &id, &pages) != 0)
        return -1;
    int lock_fd = -1;
    // A staged copy is private to the thread that stages it.
    if (exclusive && !c->staged) {
        lock_fd = take_lock(c->file, static_cast<off_t>(id), false);
        if (lock_fd < 0)
            return -1;
    }
    auto d = std::make_unique<Desc>();
    d->conn = c;
    d->tbl = id;
    d->pages = pages;
    d->lock_fd = lock_fd;
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.m);
    for (size_t i = 0; i < r.descs.size(); i++) {
        if (!r.descs[i]) {
            r.descs[i] = std::move(d);
            succeed();
            return static_cast<int>(i);
        }
    }
    r.descs.push_back(std::move(d));
    succeed();
    return static_cast<int>(r.descs.size() - 1);
}

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

int fsync_path(const std::string &path, bool dir)
{
    int fd = open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

std::string dir_of(const std::string &path)
{
    size_t p = path.rfind('/');
    if (p == std::string::npos)
        return ".";
    if (p == 0)
        return "/";
    return path.substr(0, p);
}

void remove_shadow(const std::string &shadow)
{
    unlink(shadow.c_str());
    unlink((shadow + "-journal").c_str());
}

// Copies the device REAL into the new file SHADOW (SQLite's backup).
int copy_device(const std::shared_ptr<Conn> &src, const std::string &shadow)
{
    sqlite3 *dst = nullptr;
    int rc = sqlite3_open_v2(shadow.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        fail_sqlite(dst, rc);
        sqlite3_close_v2(dst);
        return -1;
    }
    std::lock_guard<std::mutex> g(src->m);
    sqlite3_backup *b = sqlite3_backup_init(dst, "main", src->db, "main");
    if (!b) {
        fail_sqlite(dst, sqlite3_errcode(dst));
        sqlite3_close_v2(dst);
        return -1;
    }
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
        fail_sqlite(dst, rc);
        sqlite3_close_v2(dst);
        return -1;
    }
    sqlite3_close_v2(dst);
    return 0;
}

// Whether the real file behind a stage may be replaced: it is missing,
// empty, or a device.  Anything else is somebody's data.
int check_replaceable(const std::string &real)
{
    struct stat sb;
    if (stat(real.c_str(), &sb) != 0)
        return errno == ENOENT ? 0 : fail(VNX_VTOC_ESYSTEM, errno);
    if (!S_ISREG(sb.st_mode))
        return fail(VNX_VTOC_EBADDEV);
    if (sb.st_size == 0)
        return 0;
    if (!open_conn(real, false))
        return fail(t_code == VNX_VTOC_ENODEV ? VNX_VTOC_EBADDEV : t_code, t_sys);
    return 0;
}

} // namespace

extern "C" {

int vnx_vtoc_setdev(const char *path, long offset)
{
    vnx_engine_state *es = vnx_engine_state_get();
    if (!es || !path || offset < 0 || strlen(path) >= sizeof es->device)
        return fail(VNX_VTOC_EINVAL);
    snprintf(es->device, sizeof es->device, "%s", path);
    es->device_offset = offset;
    return 0;
}

int vnx_vtoc_getdev(char *path, size_t size, long *offset)
{
    vnx_engine_state *es = vnx_engine_state_get();
    if (!es)
        return fail(VNX_VTOC_EINVAL);
    if (path && size)
        snprintf(path, size, "%s", es->device);
    if (offset)
        *offset = es->device_offset;
    return 0;
}

int vnx_vtoc_opendev(void)
{
    bool staged = false;
    std::string path = current_path();
    std::string file = route(path, &staged);
    // Before a staged copy exists, the device is what the real file is.
    struct stat sb;
    if (staged && stat(file.c_str(), &sb) != 0) {
        if (check_replaceable(path) != 0)
            return -1;
        if (stat(path.c_str(), &sb) == 0 && sb.st_size != 0)
            return fail(VNX_VTOC_ECORRUPT); // a device the stage could not copy
        return fail(VNX_VTOC_ENODEV);
    }
    std::shared_ptr<Conn> c = open_conn(file, staged);
    if (!c)
        return -1;
    succeed();
    return 0;
}

int vnx_vtoc_crdev(const char *path, long offset, long pages)
{
    if (!path || !*path || offset < 0 || pages < 1 || pages > (1L << 40))
        return fail(VNX_VTOC_EINVAL);
    bool staged = false;
    std::string file = route(path, &staged);
    if (staged && check_replaceable(path) != 0)
        return -1;
    struct stat sb;
    if (stat(file.c_str(), &sb) == 0) {
        if (!S_ISREG(sb.st_mode))
            return fail(VNX_VTOC_EBADDEV);
        if (sb.st_size != 0) {
            // Tell a device from a foreign file; neither is overwritten.
            if (open_conn(file, staged))
                return fail(VNX_VTOC_EEXIST);
            return fail(t_code == VNX_VTOC_ENODEV ? VNX_VTOC_EBADDEV : t_code, t_sys);
        }
    } else if (errno != ENOENT) {
        return fail(VNX_VTOC_ESYSTEM, errno);
    }
    std::lock_guard<std::mutex> g(reg().m);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        fail_sqlite(db, rc);
        sqlite3_close_v2(db);
        return -1;
    }
    set_pragmas(db, staged);
    rc = exec(db,
              "BEGIN IMMEDIATE;"
              "CREATE TABLE vtoc_device(id INTEGER PRIMARY KEY CHECK (id = 1), magic TEXT NOT NULL,"
              " path TEXT NOT NULL, offset INTEGER NOT NULL, pages INTEGER NOT NULL);"
              "CREATE TABLE vtoc_table(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
              " pages INTEGER NOT NULL);"
              "CREATE TABLE vtoc_page(tbl INTEGER NOT NULL, page INTEGER NOT NULL, data BLOB NOT NULL,"
              " PRIMARY KEY (tbl, page)) WITHOUT ROWID;");
    if (rc == SQLITE_OK) {
        Stmt st(db, "INSERT INTO vtoc_device VALUES (1, ?1, ?2, ?3, ?4)");
        rc = st.rc;
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(st.s, 1, k_magic, -1, SQLITE_STATIC);
            sqlite3_bind_text(st.s, 2, path, -1, SQLITE_STATIC);
            sqlite3_bind_int64(st.s, 3, offset);
            sqlite3_bind_int64(st.s, 4, pages);
            rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        }
    }
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
        fail_sqlite(db, rc);
        exec(db, "ROLLBACK");
        sqlite3_close_v2(db);
        return -1;
    }
    sqlite3_close_v2(db);
    succeed();
    return 0;
}

int vnx_vtoc_devinfo(char *path, size_t size, long *offset, long *pages)
{
    std::shared_ptr<Conn> c = current_conn();
    if (!c)
        return -1;
    std::lock_guard<std::mutex> g(c->m);
    Stmt st(c->db, "SELECT path, offset, pages FROM vtoc_device WHERE id = 1");
    if (st.rc != SQLITE_OK)
        return fail_sqlite(c->db, st.rc);
    int rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? fail(VNX_VTOC_ECORRUPT) : fail_sqlite(c->db, rc);
    const unsigned char *p = sqlite3_column_text(st.s, 0);
    if (path && size)
        snprintf(path, size, "%s", p ? reinterpret_cast<const char *>(p) : "");
    if (offset)
        *offset = static_cast<long>(sqlite3_column_int64(st.s, 1));
    if (pages)
        *pages = static_cast<long>(sqlite3_column_int64(st.s, 2));
    succeed();
    return 0;
}

long vnx_vtoc_litbl(const char *name)
{
    if (!valid_name(name))
        return fail(VNX_VTOC_EINVAL);
    std::shared_ptr<Conn> c = current_conn();
    if (!c)
        return -1;
    std::lock_guard<std::mutex> g(c->m);
    sqlite3_int64 id = 0;
    long pages = 0;
    if (find_table(c->db, name, &id, &pages) != 0)
        return -1;
    succeed();
    return pages;
}

int vnx_vtoc_crtbl(const char *name, long pages)
{
    if (!valid_name(name) || pages < 1)
        return fail(VNX_VTOC_EINVAL);
    std::shared_ptr<Conn> c = current_conn();
    if (!c)
        return -1;
    std::lock_guard<std::mutex> g(c->m);
    sqlite3 *db = c->db;
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return fail_sqlite(db, rc);
    int result = -1;
    do {
        sqlite3_int64 id = 0;
        long old = 0;
        if (find_table(db, name, &id, &old) == 0) {
            fail(VNX_VTOC_EEXIST);
            break;
        }
        if (t_code != VNX_VTOC_ENOTBL)
            break;
        Stmt st(db, "SELECT (SELECT pages FROM vtoc_device WHERE id = 1),"
                    " (SELECT COALESCE(SUM(pages), 0) FROM vtoc_table)");
        if (st.rc != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW) {
            fail_sqlite(db, st.rc != SQLITE_OK ? st.rc : sqlite3_errcode(db));
            break;
        }
        long size = static_cast<long>(sqlite3_column_int64(st.s, 0));
        long used = static_cast<long>(sqlite3_column_int64(st.s, 1));
        if (pages > size - k_overhead_pages - used) {
            fail(VNX_VTOC_ENOSPC);
            break;
        }
        Stmt ins(db, "INSERT INTO vtoc_table(name, pages) VALUES (?1, ?2)");
        if (ins.rc != SQLITE_OK) {
            fail_sqlite(db, ins.rc);
            break;
        }
        sqlite3_bind_text(ins.s, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins.s, 2, pages);
        if (sqlite3_step(ins.s) != SQLITE_DONE) {
            fail_sqlite(db, sqlite3_errcode(db));
            break;
        }
        rc = exec(db, "COMMIT");
        if (rc != SQLITE_OK) {
            fail_sqlite(db, rc);
            break;
        }
        result = 0;
    } while (false);
    if (result != 0) {
        int code = t_code, sys = t_sys;
        exec(db, "ROLLBACK");
        return fail(code, sys);
    }
    succeed();
    return 0;
}

int vnx_vtoc_dstbl(const char *name)
{
    std::shared_ptr<Conn> c;
    sqlite3_int64 id = 0;
    long pages = 0;
    if (locate_table(name, &c, &id, &pages) != 0)
        return -1;
    if (!c->staged && take_lock(c->file, static_cast<off_t>(id), true) != 0)
        return -1;
    std::lock_guard<std::mutex> g(c->m);
    sqlite3 *db = c->db;
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        Stmt p(db, "DELETE FROM vtoc_page WHERE tbl = ?1");
        Stmt t(db, "DELETE FROM vtoc_table WHERE id = ?1");
        rc = p.rc != SQLITE_OK ? p.rc : t.rc;
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(p.s, 1, id);
            sqlite3_bind_int64(t.s, 1, id);
            if (sqlite3_step(p.s) != SQLITE_DONE || sqlite3_step(t.s) != SQLITE_DONE)
                rc = sqlite3_errcode(db);
        }
        if (rc == SQLITE_OK)
            rc = exec(db, "COMMIT");
        if (rc != SQLITE_OK) {
            fail_sqlite(db, rc);
            int code = t_code, sys = t_sys;
            exec(db, "ROLLBACK");
            return fail(code, sys);
        }
    } else {
        return fail_sqlite(db, rc);
    }
    succeed();
    return 0;
}

int vnx_vtoc_tblopen(const char *name)
{
    return open_table(name, true);
}

int vnx_vtoc_tblopen_shared(const char *name)
{
    return open_table(name, false);
}

int vnx_vtoc_tblclose(int td)
{
    std::unique_ptr<Desc> d;
    {
        Registry &r = reg();
        std::lock_guard<std::mutex> g(r.m);
        if (td < 0 || static_cast<size_t>(td) >= r.descs.size() || !r.descs[td])
            return fail(VNX_VTOC_EINVAL);
        d = std::move(r.descs[td]);
    }
    if (d->lock_fd >= 0)
        close(d->lock_fd);
    succeed();
    return 0;
}

int vnx_vtoc_tblread(int td, long first, long count, void *buf)
{
    std::shared_ptr<Conn> c;
    sqlite3_int64 tbl = 0;
    long pages = 0;
    if (!buf || !get_desc(td, &c, &tbl, &pages) || !valid_range(first, count, pages))
        return fail(VNX_VTOC_EINVAL);
    unsigned char *out = static_cast<unsigned char *>(buf);
    memset(out, 0, static_cast<size_t>(count) * VNX_VTOC_PAGE);
    std::lock_guard<std::mutex> g(c->m);
    sqlite3 *db = c->db;
    // One read transaction: the table check and the pages come from the
    // same state of the file.
    int rc = exec(db, "BEGIN");
    if (rc != SQLITE_OK)
        return fail_sqlite(db, rc);
    int result = table_alive(db, tbl);
    if (result == 0) {
        Stmt st(db, "SELECT page, data FROM vtoc_page WHERE tbl = ?1 AND page >= ?2 AND page < ?3");
        if (st.rc != SQLITE_OK) {
            result = fail_sqlite(db, st.rc);
        } else {
            sqlite3_bind_int64(st.s, 1, tbl);
            sqlite3_bind_int64(st.s, 2, first);
            sqlite3_bind_int64(st.s, 3, static_cast<sqlite3_int64>(first) + count);
            while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
                long page = static_cast<long>(sqlite3_column_int64(st.s, 0));
                const void *data = sqlite3_column_blob(st.s, 1);
                if (sqlite3_column_bytes(st.s, 1) != VNX_VTOC_PAGE || !data) {
                    result = fail(VNX_VTOC_ECORRUPT);
                    break;
                }
                memcpy(out + static_cast<size_t>(page - first) * VNX_VTOC_PAGE, data, VNX_VTOC_PAGE);
            }
            if (result == 0 && rc != SQLITE_DONE)
                result = fail_sqlite(db, rc);
        }
    }
    int code = t_code, sys = t_sys;
    exec(db, "COMMIT");
    if (result != 0)
        return fail(code, sys);
    succeed();
    return 0;
}

int vnx_vtoc_tblwrite(int td, long first, long count, const void *buf)
{
    std::shared_ptr<Conn> c;
    sqlite3_int64 tbl = 0;
    long pages = 0;
    if (!buf || !get_desc(td, &c, &tbl, &pages) || !valid_range(first, count, pages))
        return fail(VNX_VTOC_EINVAL);
    const unsigned char *in = static_cast<const unsigned char *>(buf);
    std::lock_guard<std::mutex> g(c->m);
    sqlite3 *db = c->db;
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return fail_sqlite(db, rc);
    int result = table_alive(db, tbl);
    if (result == 0) {
        Stmt put(db, "INSERT OR REPLACE INTO vtoc_page(tbl, page, data) VALUES (?1, ?2, ?3)");
        Stmt del(db, "DELETE FROM vtoc_page WHERE tbl = ?1 AND page = ?2");
        rc = put.rc != SQLITE_OK ? put.rc : del.rc;
        for (long i = 0; rc == SQLITE_OK && i < count; i++) {
            const unsigned char *p = in + static_cast<size_t>(i) * VNX_VTOC_PAGE;
            sqlite3_stmt *s = all_zero(p, VNX_VTOC_PAGE) ? del.s : put.s;
            sqlite3_reset(s);
            sqlite3_bind_int64(s, 1, tbl);
            sqlite3_bind_int64(s, 2, first + i);
            if (s == put.s)
                sqlite3_bind_blob(s, 3, p, VNX_VTOC_PAGE, SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_DONE)
                rc = sqlite3_errcode(db);
        }
        if (rc == SQLITE_OK)
            rc = exec(db, "COMMIT");
        if (rc != SQLITE_OK)
            result = fail_sqlite(db, rc);
    }
    if (result != 0) {
        int code = t_code, sys = t_sys;
        exec(db, "ROLLBACK");
        return fail(code, sys);
    }
    succeed();
    return 0;
}

int vnx_vtoc_lasterr(int *sys_errno)
{
    if (sys_errno)
        *sys_errno = t_sys;
    return t_code;
}

const char *vnx_vtoc_strerror(int code)
{
    switch (code) {
    case 0: return "no error";
    case VNX_VTOC_EBADDEV: return "the file is not a storage device";
    case VNX_VTOC_ENODEV: return "no storage device at this path";
    case VNX_VTOC_EEXIST: return "already exists";
    case VNX_VTOC_EINVAL: return "invalid request";
    case VNX_VTOC_ESYSTEM: return "operating-system error";
    case VNX_VTOC_ENOTBL: return "no such table";
    case VNX_VTOC_ENOSPC: return "no room on the device";
    case VNX_VTOC_ECORRUPT: return "the device is damaged";
    default: return "unknown storage error";
    }
}

int vnx_vtoc_stage_begin(const char *path)
{
    if (!path || !*path || t_stage.active)
        return fail(VNX_VTOC_EINVAL);
    std::string real = path;
    int lock_fd = take_lock(real, 0, false);
    if (lock_fd < 0)
        return -1;
    std::string shadow = real + ".new";
    // A copy left by a run that died is not trusted: start afresh.
    remove_shadow(shadow);
    std::shared_ptr<Conn> src = open_conn(real, false);
    if (src && copy_device(src, shadow) != 0) {
        int code = t_code, sys = t_sys;
        remove_shadow(shadow);
        close(lock_fd);
        return fail(code, sys);
    }
    t_stage.active = true;
    t_stage.real = real;
    t_stage.shadow = shadow;
    t_stage.lock_fd = lock_fd;
    succeed();
    return 0;
}

int vnx_vtoc_stage_commit(void)
{
    if (!t_stage.active)
        return fail(VNX_VTOC_EINVAL);
    {
        Registry &r = reg();
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.conns.find(t_stage.shadow);
        if (it != r.conns.end() && !it->second.expired())
            return fail(VNX_VTOC_EINVAL); // a table of the copy is still open
        if (it != r.conns.end())
            r.conns.erase(it);
        // Later opens of the path must see the new file, not a cached
        // connection to the one being replaced.
        r.conns.erase(t_stage.real);
    }
    struct stat sb;
    if (stat(t_stage.shadow.c_str(), &sb) != 0)
        return fail(VNX_VTOC_ENODEV);
    // Never rename over a file that is not a device, whatever happened
    // since the stage began.
    if (check_replaceable(t_stage.real) != 0)
        return -1;
    {
        Registry &r = reg();
        std::lock_guard<std::mutex> g(r.m);
        r.conns.erase(t_stage.real);
    }
    if (fsync_path(t_stage.shadow, false) != 0)
        return fail(VNX_VTOC_ESYSTEM, errno);
    if (rename(t_stage.shadow.c_str(), t_stage.real.c_str()) != 0)
        return fail(VNX_VTOC_ESYSTEM, errno);
    if (fsync_path(dir_of(t_stage.real), true) != 0)
        return fail(VNX_VTOC_ESYSTEM, errno);
    close(t_stage.lock_fd);
    t_stage = Stage();
    succeed();
    return 0;
}

void vnx_vtoc_stage_abort(void)
{
    if (!t_stage.active)
        return;
    {
        Registry &r = reg();
        std::lock_guard<std::mutex> g(r.m);
        r.conns.erase(t_stage.shadow);
    }
    remove_shadow(t_stage.shadow);
    close(t_stage.lock_fd);
    t_stage = Stage();
}

} // extern "C"
