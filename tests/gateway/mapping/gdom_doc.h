/*
 * gdom_doc.h - a parsed document of the engine's DOM for tests, released
 * at the end, and its text.
 */
#ifndef VESK_TEST_GDOM_DOC_H
#define VESK_TEST_GDOM_DOC_H

#include <string>

#include "gdom.h"
#include "kestin.h"

namespace vesk::test {

class Doc {
public:
    explicit Doc(const std::string &xml) : root_(gdom_new_root(nullptr))
    {
        ok_ = root_ && gdom_from_bytes(root_, xml.data(), xml.size()) == 0;
    }
    ~Doc() { gdom_release(root_); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    bool ok() const { return ok_; }
    gdom_element *root() const { return root_; }
    std::string xml() const
    {
        char *t = nullptr;
        size_t n = 0;
        if (gdom_to_bytes(root_, &t, &n) != 0)
            return "";
        std::string s(t, n);
        WS_free(t);
        return s;
    }

private:
    gdom_element *root_;
    bool ok_ = false;
};

} // namespace vesk::test

#endif
