// Helpers shared by the fielded-buffer tests: environment variables set for
// the life of a scope, and a library reset so that each test loads the
// field tables, views and records its own environment names.
#ifndef QBL_TEST_ENV_H
#define QBL_TEST_ENV_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vnx_qbl.h"
#include "vnx_record.h"
#include "vnx_view.h"

namespace qbltest {

// Sets (or with nullptr unsets) a variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// Forgets every loaded table, now and when the scope ends.
struct ResetTables {
    ResetTables() { reset(); }
    ~ResetTables() { reset(); }
    static void reset()
    {
        qbl32_field_tables_reset();
        qbl_field_tables_reset();
        qbl32_view_reload();
        qbl_view_reload();
        qbl32_rec_reload();
    }
};

// The environment variables the loaders read, all unset unless a test sets
// them; restored at the end.
class CleanEnv {
public:
    CleanEnv()
    {
        for (const char *v : {"FIELDTBLS", "FLDTBLDIR", "FIELDTBLS32", "FLDTBLDIR32", "VIEWFILES", "VIEWDIR",
                              "VIEWFILES32", "VIEWDIR32", "RECORDFILES", "RECORDDIR"})
            vars_.emplace_back(new ScopedEnv(v, nullptr));
    }
    ~CleanEnv()
    {
        for (auto *v : vars_)
            delete v;
    }
    void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

private:
    std::vector<ScopedEnv *> vars_;
};

} // namespace qbltest

#endif
