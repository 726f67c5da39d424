/*
 * qbl_view.cpp - view definitions (16-bit and 32-bit): loading the view
 * files, the member tables, and the checked accessors of view structures.
 *
 * View file format (".VV"):
 *
 *     # comment lines and blank lines are ignored
 *     VIEW mib_request
 *     # type        name      count  flags  size  null
 *     string        ta_class  1      -      32    ""
 *     long          ta_flags  1      -      -     0
 *     char          ta_more   1      -      -     'N'
 *     carray        data      4      CL     16    -
 *     view32:inner  emb       2      C      -     -
 *     END
 *
 * type   a field type name of vnx_qbl.h (the fixed-width types, string,
 *        carray) or view32:NAME for an embedded view defined before it;
 * name   the member name ("-" leaves an embedded view's member name empty);
 * count  the array size (1 .. 65535);
 * flags  "-" or letters: C keeps an occurrence counter, L keeps a length
 *        per occurrence (16-bit in 16-bit views, 32-bit in 32-bit views);
 * size   bytes of one element: required for string and carray, "-" (the
 *        type's width, or the embedded view's size) otherwise;
 * null   the default that init writes into every element: "-" for zeros, a
 *        number, or a text (quoted with C escapes when it holds blanks);
 *        at most 64 bytes, and it must fit the element.
 *
 * Layout: members in definition order, each aligned to its type (embedded
 * views to their own alignment); a member's counter and then its lengths
 * come just before its elements.  The structure is padded to its largest
 * alignment.  A view name has at most 16 characters; a file that breaks any
 * rule fails the whole load with "file:line: reason".
 *
 * Each table set (16 and 32 bit) is loaded once per process under its mutex
 * and published through an atomic pointer; sets are never freed, so indexes
 * and member tables stay valid after a reload.
 */
#include "qbl_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "qbl_buf.h"
#include "qbl_files.h"
#include "qbl_text.h"
#include "vnx_qbl.h"
#include "vnx_view.h"

namespace qbl {
namespace {

// Turns view definition text into member tables of byte offsets and then reads, writes, checks and
// prints raw structures through those tables. Text flows from load_views to parse_views, which
// builds each member with parse_member and places a finished view with lay_out. Every accessor
// first reaches the published table set through views, which loads it on first use, then finds the
// view by its position in that set. The exported functions at the end are thin pairs that differ
// only in the Lib they pass, which selects the table set, the counter width and where errors are
// reported.
constexpr int32_t MAX_VIEW_SIZE = 16 * 1024 * 1024;

// One loaded generation of views. The three containers move together: index maps a name to a
// position, and defs and members hold that view's definition and member table at the same
// position. Embedded views are referred to by position too, so entries must not be reordered or
// removed.
struct ViewSet {
    std::vector<qbl_viewdef_t> defs;
    // Owns the member tables; the members pointer of each definition is aimed into these vectors
    // once loading ends.
    std::vector<std::vector<qbl_viewmbr_t>> members;
    std::unordered_map<std::string, int> index;
};

// Load state of one table set. The mutex guards every field except the lock-free read of current;
// failed, err and detail remember a failed load so that later callers get the same error without
// reading the files again.
struct ViewState {
    std::mutex mu;
    std::atomic<const ViewSet *> current{nullptr};
    bool failed = false;
    int err = 0;
    std::string detail;
    // Owns each set ever published, including those a reload has replaced, because callers may
    // still hold pointers into them.
    std::vector<std::unique_ptr<ViewSet>> all;
};

ViewState vstate16, vstate32;
// One context per thread and library, so the pointer that ctx_of hands out is private to the
// calling thread.
thread_local qbl_view_ctx_t ctx16, ctx32;

ViewState &vstate(Lib lib) { return lib == Lib::q16 ? vstate16 : vstate32; }
const char *lib_name(Lib lib) { return lib == Lib::q16 ? "QBL" : "QBL32"; }

// Rounds v up to a multiple of a, for v not negative and a at least 1: 37 with a = 4 gives 40 / 4
// * 4 = 40, and 40 stays 40.
int32_t align_up(int64_t v, int32_t a) { return (int32_t)((v + a - 1) / a * a); }

// Fills null_value and null_len from the last word of a member line. It relies on parse_member
// having zeroed m: when it returns early, null_len stays 0 and init_view leaves the element as
// zeros.
bool parse_default(int type, int32_t size, const Word &w, qbl_viewmbr_t &m, std::string &why)
{
    // Only a bare dash means zeros; a quoted "-" goes on and is taken as a text of one character.
    if (!w.quoted && w.text == "-")
        return true;
    uint32_t width = fixed_width(type);
    std::string stored;
    if (!width) {
        // string and carray: the text itself
        stored = w.text;
        // A text may fill the element completely, leaving no room for a NUL: 32 characters fit a
        // string of size 32. Code that reads strings must therefore stop at the element size, as
        // print_view does.
        if ((int32_t)stored.size() > size) {
            why = "default longer than the member";
            return false;
        }
    } else if (!parse_stored(type, w.text, w.quoted, stored, why)) {
        return false;
    }
    if (stored.size() > sizeof m.null_value) {
        why = "default longer than 64 bytes";
        return false;
    }
    memcpy(m.null_value, stored.data(), stored.size());
    m.null_len = (int32_t)stored.size();
    return true;
}

// Checks the six words of a member line and fills all of m except its offsets, which lay_out adds
// once the whole view is known. The alignment is returned separately because the member record is
// not used to carry it. On false, m may be half filled and the caller drops it.
bool parse_member(Lib lib, const ViewSet &set, const std::vector<Word> &w, qbl_viewmbr_t &m,
                  int32_t &align, std::string &why)
{
    if (w.size() != 6) {
        why = "a member line needs type, name, count, flags, size and null";
        return false;
    }
    memset(&m, 0, sizeof m);
    // Zero is a valid view position, so a member that embeds nothing needs -1 here.
    m.subview = -1;
    const std::string &t = w[0].text;
    int type;
    if (t.compare(0, 7, "view32:") == 0) {
        std::string vn = t.substr(7);
        // The lookup uses the set being built, so a view can embed only views of its own library
        // that have already reached their END. That rules out a view containing itself, which is
        // what makes the recursion in init_view, check_view and print_view end.
        auto it = set.index.find(vn);
        if (it == set.index.end()) {
            why = "embedded view \"" + vn + "\" is not defined before";
            return false;
        }
        type = FLD_VIEW32;
        m.subview = it->second;
        // The name was found as a key of the index, so it has passed the view name length check in
        // parse_views.
        strcpy(m.vname, vn.c_str());
    } else {
        type = qbl_type_code(t.c_str());
        if (type < 0 || (!fixed_width(type) && type != FLD_STRING && type != FLD_CARRAY)) {
            why = "type \"" + t + "\" cannot be a view member";
            return false;
        }
    }
    m.type = type;
    const std::string &name = w[1].text;
    if (name == "-" && type == FLD_VIEW32) {
        // An empty name marks the member as known by its view's name; the lookups and messages
        // fall back to vname whenever name[0] is 0.
        m.name[0] = 0;
    } else if (name.empty() || name == "-" || name.size() > QBL_MEMBERNAME_MAX) {
        why = "member name missing or longer than 63 characters";
        return false;
    } else {
        strcpy(m.name, name.c_str());
    }
    int64_t count;
    // The upper limit is also the largest value a 2-byte counter can hold, so a full array can be
    // counted in 16-bit views.
    if (!parse_int(w[2].text, 1, 65535, count)) {
        why = "count \"" + w[2].text + "\" is not from 1 to 65535";
        return false;
    }
    m.count = (int32_t)count;
    if (w[3].text != "-") {
        for (char c : w[3].text) {
            if (c == 'C' || c == 'c')
                m.has_count = 1;
            else if (c == 'L' || c == 'l')
                m.has_length = 1;
            else {
                why = "flags \"" + w[3].text + "\": only C and L are known";
                return false;
            }
        }
    }
    uint32_t width = fixed_width(type);
    // A fixed-width type is aligned to its own width; string and carray are bytes and can start
    // anywhere.
    int32_t elem_align = width ? (int32_t)width : 1;
    if (type == FLD_VIEW32) {
        const qbl_viewdef_t &sub = set.defs[m.subview];
        // The embedded size is already padded to the embedded alignment by lay_out, so consecutive
        // elements of an array of views stay aligned without gaps between them.
        m.size = sub.size;
        elem_align = sub.align;
        if (w[4].text != "-") {
            why = "the size of an embedded view is its view's";
            return false;
        }
    } else if (width) {
        m.size = (int32_t)width;
        // A size may be written out for a fixed-width type, but it has to match the width exactly
        // as text: for a width of 4, "4" passes while "04" does not.
        if (w[4].text != "-" && w[4].text != std::to_string(width)) {
            why = "size " + w[4].text + " for a type of width " + std::to_string(width);
            return false;
        }
    } else {
        int64_t size;
        if (!parse_int(w[4].text, 1, MAX_VIEW_SIZE, size)) {
            why = "string and carray members need a size";
            return false;
        }
        m.size = (int32_t)size;
    }
    // After this test an embedded view carries a bare dash, so parse_default returns at once and
    // its null_len remains 0. init_view fills such elements from the embedded view's own members
    // instead.
    if (type == FLD_VIEW32 && !(w[5].text == "-" && !w[5].quoted)) {
        why = "an embedded view takes its defaults from its own view";
        return false;
    }
    if (!parse_default(type, m.size, w[5], m, why))
        return false;
    align = elem_align;
    (void)lib;
    return true;
}

// Lays out the members of one view; false when it grows too large.
bool lay_out(Lib lib, qbl_viewdef_t &def, std::vector<qbl_viewmbr_t> &members, std::vector<int32_t> &aligns,
             std::string &why)
{
    // Counters and lengths are 2 bytes in 16-bit views and 4 in 32-bit ones, so the same
    // definition can have different offsets and a different size in each library.
    int32_t cw = lib == Lib::q16 ? 2 : 4;
    int64_t off = 0;
    int32_t maxalign = 1;
    // Example: a carray with count 4, flags CL and size 16 reached at offset 37 in a 32-bit view.
    // The counter goes to 40, the four lengths to 44..59 and the elements to 60..123, so the next
    // member starts from 124. In a 16-bit view the counter is at 38, the lengths at 40..47 and the
    // elements at 48..111.
    for (size_t i = 0; i < members.size(); i++) {
        qbl_viewmbr_t &m = members[i];
        if (m.has_count) {
            off = align_up(off, cw);
            m.count_offset = (int32_t)off;
            off += cw;
            // The counter counts towards the structure's alignment, so even a view made of carrays
            // is aligned to the counter width once it has a C or L flag.
            maxalign = std::max(maxalign, cw);
        }
        if (m.has_length) {
            off = align_up(off, cw);
            m.length_offset = (int32_t)off;
            off += (int64_t)cw * m.count;
            maxalign = std::max(maxalign, cw);
        }
        off = align_up(off, aligns[i]);
        m.offset = (int32_t)off;
        off += (int64_t)m.size * m.count;
        maxalign = std::max(maxalign, aligns[i]);
        // Testing after each member keeps the running offset small enough for the 32-bit offset
        // fields of the next one. The product above is computed in 64 bits because size times
        // count can pass the 32-bit range before this test sees it.
        if (off > MAX_VIEW_SIZE) {
            why = "view larger than 16 MiB";
            return false;
        }
    }
    // Padding the end to the largest alignment lets the structure be repeated in an array or
    // embedded in another view.
    def.size = align_up(off ? off : 1, maxalign);
    def.align = maxalign;
    def.counter_width = cw;
    def.nmembers = (int32_t)members.size();
    return true;
}

// Parses one file into set as a two-state machine: outside a view it accepts only a VIEW line,
// inside one either a member line or END. Views from files parsed earlier are already in set, so
// they can be embedded here and their names cannot be used again. On failure set keeps the views
// finished so far, and the caller discards it whole.
bool parse_views(Lib lib, const std::string &path, const std::string &text, ViewSet &set, std::string &why)
{
    std::vector<std::string> lines = split_lines(text);
    bool in_view = false;
    qbl_viewdef_t def;
    std::vector<qbl_viewmbr_t> members;
    std::vector<int32_t> aligns;
    size_t start_line = 0;
    for (size_t ln = 0; ln < lines.size(); ln++) {
        std::string where = path + ":" + std::to_string(ln + 1) + ": ";
        std::vector<Word> w;
        if (!split_words(lines[ln], w, why)) {
            why = where + why;
            return false;
        }
        if (w.empty())
            continue;
        if (!in_view) {
            if (w[0].text != "VIEW" || w.size() != 2) {
                why = where + "expected \"VIEW name\"";
                return false;
            }
            const std::string &name = w[1].text;
            if (name.empty() || name.size() > QBL_VIEWNAME_MAX) {
                why = where + "a view name has 1 to 16 characters";
                return false;
            }
            if (set.index.count(name)) {
                why = where + "view \"" + name + "\" is defined twice";
                return false;
            }
            // Zeroing also clears the members pointer, which stays null until load_views has read
            // the last file.
            memset(&def, 0, sizeof def);
            strcpy(def.name, name.c_str());
            members.clear();
            aligns.clear();
            in_view = true;
            // Kept for errors that concern the view as a whole, such as its size or a lacking END,
            // which are reported at its VIEW line.
            start_line = ln + 1;
            continue;
        }
        // Only a line with the single word END closes the view; with more words it is treated as a
        // member line.
        if (w[0].text == "END" && w.size() == 1) {
            if (members.empty()) {
                why = where + "view \"" + std::string(def.name) + "\" has no members";
                return false;
            }
            if (!lay_out(lib, def, members, aligns, why)) {
                why = path + ":" + std::to_string(start_line) + ": " + why;
                return false;
            }
            // The position must be taken before the definition is appended: with two views stored,
            // the new one gets index 2 and then lands at defs[2] and members[2].
            set.index.emplace(def.name, (int)set.defs.size());
            set.defs.push_back(def);
            set.members.push_back(members);
            in_view = false;
            continue;
        }
        qbl_viewmbr_t m;
        int32_t align;
        if (!parse_member(lib, set, w, m, align, why)) {
            why = where + why;
            return false;
        }
        for (const qbl_viewmbr_t &o : members) {
            // Unnamed embedded members are exempt, so a view may hold several of them; a search by
            // view name then finds the first.
            if (m.name[0] && strcmp(o.name, m.name) == 0) {
                why = where + "member \"" + std::string(m.name) + "\" is defined twice";
                return false;
            }
        }
        members.push_back(m);
        aligns.push_back(align);
    }
    if (in_view) {
        why = path + ":" + std::to_string(start_line) + ": view \"" + std::string(def.name) + "\" has no END";
        return false;
    }
    return true;
}

// Reads the configured files in order into one set and stops at the first that is absent,
// unreadable or malformed. Order matters, since an embedded view has to come from an earlier line
// or an earlier file.
bool load_views(Lib lib, ViewSet &set, std::string &why)
{
    Sources s = lib == Lib::q16 ? sources("VIEWFILES", "VIEWDIR", nullptr, nullptr)
                                : sources("VIEWFILES", "VIEWDIR", "VIEWFILES32", "VIEWDIR32");
    for (const std::string &name : s.files) {
        std::string path = find_file(name, s.dirs, ".VV");
        if (path.empty()) {
            why = "view file \"" + name + "\" (" + s.files_var + ") not found in the directories of " + s.dirs_var;
            return false;
        }
        std::string text;
        if (!read_file(path, text, why) || !parse_views(lib, path, text, set, why))
            return false;
    }
    // Set last, when neither vector grows any more. Moving the owning pointer into ViewState::all
    // afterwards leaves the set at the same address.
    for (size_t i = 0; i < set.defs.size(); i++)
        set.defs[i].members = set.members[i].data();
    return true;
}

// Returns the current table set, loading it if none is published, or null with the error reported.
// The first load is the common path and takes no lock; the second, under the mutex, catches the
// case where another thread finished loading while this one waited.
const ViewSet *views(Lib lib)
{
    ViewState &st = vstate(lib);
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // complete tables behind it.
    if (const ViewSet *v = st.current.load(std::memory_order_acquire))
        return v;
    std::lock_guard<std::mutex> lock(st.mu);
    if (const ViewSet *v = st.current.load(std::memory_order_relaxed))
        return v;
    if (!st.failed) {
        try {
            auto set = std::make_unique<ViewSet>();
            std::string why;
            if (load_views(lib, *set, why)) {
                // Ownership passes to the state before the pointer is published. A load that fails
                // or throws leaves nothing published, and the partial set is destroyed with its
                // unique_ptr.
                st.all.push_back(std::move(set));
                st.current.store(st.all.back().get(), std::memory_order_release);
                return st.all.back().get();
            }
            st.err = QBL_EVIEWFILE;
            st.detail = why;
        } catch (const std::bad_alloc &) {
            st.err = QBL_ESYSTEM;
            st.detail = "out of memory while loading the view files";
        }
        // The failure sticks until reload clears it, so the log gets one line per failed attempt
        // while each caller still receives the error through fail_str.
        st.failed = true;
        userlog("%s: %s", lib_name(lib), st.detail.c_str());
    }
    fail_str(lib, st.err, st.detail);
    return nullptr;
}

// Withdraws the current set and forgets a remembered failure; the files are read by the next call
// that needs views, not here. The old set stays in all, so each reload that is followed by a load
// adds to the memory in use. Only the calling thread's context is reset.
void reload(Lib lib)
{
    ViewState &st = vstate(lib);
    std::lock_guard<std::mutex> lock(st.mu);
    st.current.store(nullptr, std::memory_order_release);
    st.failed = false;
    (lib == Lib::q16 ? ctx16 : ctx32).loaded = 0;
}

// Turns a view index into its definition, loading the tables if needed. The index is resolved in
// the set current at the time of the call.
const qbl_viewdef_t *def_of(Lib lib, int view)
{
    const ViewSet *set = views(lib);
    if (!set)
        return nullptr;
    if (view < 0 || view >= (int)set->defs.size()) {
        fail(lib, QBL_ENOVIEW, "no view with index %d", view);
        return nullptr;
    }
    return &set->defs[view];
}

// The member MEMBER of VIEW, checking that DATA may hold the view.
const qbl_viewmbr_t *member_of(Lib lib, const void *data, int view, int member, const qbl_viewdef_t **defp)
{
    const qbl_viewdef_t *def = def_of(lib, view);
    if (!def)
        return nullptr;
    if (!data) {
        fail(lib, QBL_EINVAL, "no view structure");
        return nullptr;
    }
    // A negative extent skips the size check; in that case the caller has to ensure that the
    // structure is large enough.
    int64_t ext = extent_of(data);
    if (ext >= 0 && ext < def->size) {
        fail(lib, QBL_EINVAL, "a buffer of %lld bytes cannot hold view %s (%d bytes)", (long long)ext, def->name,
             def->size);
        return nullptr;
    }
    if (member < 0 || member >= def->nmembers) {
        fail(lib, QBL_EMEMBER, "view %s has no member %d", def->name, member);
        return nullptr;
    }
    if (defp)
        *defp = def;
    return &def->members[member];
}

// Copies the bytes out rather than dereferencing, so the address needs no alignment. The value is
// in the machine's own byte order.
uint32_t read_counter(int32_t cw, const uint8_t *p)
{
    if (cw == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void write_counter(int32_t cw, uint8_t *p, uint32_t v)
{
    if (cw == 2) {
        uint16_t s = (uint16_t)v;
        memcpy(p, &s, 2);
    } else {
        memcpy(p, &v, 4);
    }
}

// The number of occurrences in use: the stored counter, or the full array size for a member
// without the C flag. A counter above the array size is an error, so callers can use the result as
// a loop bound over the elements.
int32_t occ_of(Lib lib, const qbl_viewdef_t *def, const qbl_viewmbr_t &m, const uint8_t *data)
{
    if (!m.has_count)
        return m.count;
    uint32_t n = read_counter(def->counter_width, data + m.count_offset);
    if (n > (uint32_t)m.count)
        return fail(lib, QBL_ERANGE, "view %s member %s: counter %u above its array size %d", def->name,
                    m.name[0] ? m.name : m.vname, n, m.count);
    return (int32_t)n;
}

// The length of one element: the stored length, or the full element size without the L flag. The
// occurrence is tested against the array size and not the counter, so elements beyond the counter
// can be asked about as well.
int32_t len_of(Lib lib, const qbl_viewdef_t *def, const qbl_viewmbr_t &m, const uint8_t *data, int32_t occ)
{
    if (occ < 0 || occ >= m.count)
        return fail(lib, QBL_ERANGE, "view %s member %s: occurrence %d outside its %d elements", def->name,
                    m.name[0] ? m.name : m.vname, occ, m.count);
    if (!m.has_length)
        return m.size;
    uint32_t len = read_counter(def->counter_width, data + m.length_offset + occ * def->counter_width);
    if (len > (uint32_t)m.size)
        return fail(lib, QBL_ERANGE, "view %s member %s: length %u above its element size %d", def->name,
                    m.name[0] ? m.name : m.vname, len, m.size);
    return (int32_t)len;
}

// Verifies that every counter and length in the structure is within its member's limits, going
// down into embedded views. The caller must already have checked that data spans the whole view.
int check_view(Lib lib, const ViewSet *set, int view, const uint8_t *data)
{
    const qbl_viewdef_t &def = set->defs[view];
    for (int i = 0; i < def.nmembers; i++) {
        const qbl_viewmbr_t &m = def.members[i];
        if (occ_of(lib, &def, m, data) < 0)
            return -1;
        // Runs over the whole array, not just the counted part: with a counter of 1 and an array
        // of 4, a bad length in element 3 still fails the check.
        for (int32_t k = 0; k < m.count; k++) {
            if (len_of(lib, &def, m, data, k) < 0)
                return -1;
            if (m.type == FLD_VIEW32 && check_view(lib, set, m.subview, data + m.offset + k * m.size) < 0)
                return -1;
        }
    }
    return 0;
}

// Clears the structure and writes each member's default into all its elements. Counters and
// lengths are left at zero, so a member with the C flag starts with no occurrences although its
// elements already hold their defaults.
void init_view(const ViewSet *set, int view, uint8_t *data)
{
    const qbl_viewdef_t &def = set->defs[view];
    memset(data, 0, def.size);
    for (int i = 0; i < def.nmembers; i++) {
        const qbl_viewmbr_t &m = def.members[i];
        for (int32_t k = 0; k < m.count; k++) {
            uint8_t *elem = data + m.offset + (size_t)k * m.size;
            if (m.type == FLD_VIEW32)
                init_view(set, m.subview, elem);
            else if (m.null_len)
                memcpy(elem, m.null_value, m.null_len);
        }
    }
}

// Prints the counted occurrences as tab-separated lines of name, occurrence and value, with
// embedded views in braces one tab deeper. Lines already written stay in the output when a later
// member has a bad counter or length.
int print_view(FILE *out, Lib lib, const ViewSet *set, int view, const uint8_t *data, int depth)
{
    const qbl_viewdef_t &def = set->defs[view];
    std::string indent(depth, '\t');
    for (int i = 0; i < def.nmembers; i++) {
        const qbl_viewmbr_t &m = def.members[i];
        int32_t n = occ_of(lib, &def, m, data);
        if (n < 0)
            return -1;
        const char *name = m.name[0] ? m.name : m.vname;
        for (int32_t k = 0; k < n; k++) {
            const uint8_t *elem = data + m.offset + (size_t)k * m.size;
            if (m.type == FLD_VIEW32) {
                fprintf(out, "%s%s\t%d\t%s {\n", indent.c_str(), name, k, m.vname);
                if (print_view(out, lib, set, m.subview, elem, depth + 1) < 0)
                    return -1;
                fprintf(out, "%s}\n", indent.c_str());
                continue;
            }
            int32_t len = len_of(lib, &def, m, data, k);
            if (len < 0)
                return -1;
            uint32_t shown = (uint32_t)len;
            // A string is shown up to its NUL, and strnlen bounds the scan for one that fills its
            // element without a NUL.
            if (m.type == FLD_STRING)
                shown = (uint32_t)strnlen((const char *)elem, len);
            fprintf(out, "%s%s\t%d\t%s\n", indent.c_str(), name, k, format_scalar(m.type, elem, shown).c_str());
        }
    }
    // Stream errors are sticky, so one test after the loop catches a failed write from any of the
    // lines above.
    return ferror(out) ? fail(lib, QBL_ESYSTEM, "write error") : 0;
}

// Converts a stored field value of type FT into an element of member M.
bool convert_into(const qbl_viewmbr_t &m, int ft, const uint8_t *v, uint32_t len, std::string &elem,
                  std::string &why)
{
    if (ft == m.type) {
        if (ft == FLD_VIEW32) {
            // The field value starts with a fixed-size name slot followed by the structure bytes.
            // The name must match the member's view, and the remaining bytes must be exactly its
            // size.
            if (strncmp((const char *)v, m.vname, QBL_VIEWREC_DATA - QBL_VIEWREC_NAME) != 0) {
                why = "embedded view of another view";
                return false;
            }
            uint32_t skip = QBL_VIEWREC_DATA - QBL_VIEWREC_NAME;
            if (len - skip != (uint32_t)m.size) {
                why = "embedded view of another size";
                return false;
            }
            elem.assign((const char *)v + skip, len - skip);
            return true;
        }
        // The stored length of a string includes its NUL, which is kept only if it fits. "abc" is
        // stored as 4 bytes: an element of 4 or more takes all 4, an element of 3 takes the three
        // letters alone, and an element of 2 is refused.
        uint32_t n = ft == FLD_STRING ? len - 1 : len;
        if (ft == FLD_STRING && n < (uint32_t)m.size)
            n = len;
        if (n > (uint32_t)m.size) {
            why = "value of " + std::to_string(n) + " bytes for an element of " + std::to_string(m.size);
            return false;
        }
        elem.assign((const char *)v, n);
        return true;
    }
    double d;
    int64_t i;
    bool is_int;
    // Different types convert only from number to number; string, carray and embedded views have
    // to match the member's type exactly. A number outside the range of the member's type is
    // refused by number_stored.
    if (!stored_number(ft, v, len, d, i, is_int) || !fixed_width(m.type)) {
        why = std::string("a ") + qbl_type_name(ft) + " field cannot fill a " + qbl_type_name(m.type) + " member";
        return false;
    }
    return number_stored(m.type, d, i, is_int, elem, why);
}

} // namespace

// Looks a view up by name, loading the tables on first use. The result is the position that the
// other calls take as their view argument, or negative with the error reported.
int view_index(Lib lib, const char *name)
{
    if (!name)
        return fail(lib, QBL_EINVAL, "no view name");
    const ViewSet *set = views(lib);
    if (!set)
        return -1;
    auto it = set->index.find(name);
    if (it == set->index.end())
        return fail(lib, QBL_ENOVIEW, "unknown view \"%.64s\"", name);
    return it->second;
}

// Entry for callers that print a view nested in other output, with depth as the starting
// indentation. It does not measure data, so the caller must know that it holds the whole view.
int print_view_data(FILE *out, Lib lib, int view, const uint8_t *data, int depth)
{
    const ViewSet *set = views(lib);
    if (!set || view < 0 || view >= (int)set->defs.size())
        return fail(lib, QBL_ENOVIEW, "no view with index %d", view);
    return print_view(out, lib, set, view, data, depth);
}

// Fills a 32-bit view structure from the fielded buffer, matching members to fields by name. An
// unnamed embedded member is matched by its view's name.
int view_from_fields(const void *buf, const char *view, void *record)
{
    int v = view_index(Lib::q32, view);
    if (v < 0)
        return -1;
    const ViewSet *set = views(Lib::q32);
    const qbl_viewdef_t &def = set->defs[v];
    if (!record)
        return fail(Lib::q32, QBL_EINVAL, "no view structure");
    std::vector<Entry> all;
    if (entries(F32, buf, all) < 0)
        return -1;
    // The result is built in a work copy, so a conversion that fails halfway leaves the caller's
    // record untouched.
    std::vector<uint8_t> work(def.size);
    init_view(set, v, work.data());
    for (int i = 0; i < def.nmembers; i++) {
        const qbl_viewmbr_t &m = def.members[i];
        const char *name = m.name[0] ? m.name : m.vname;
        // Looking up a name that has no field sets the error, which is not a failure here. The
        // previous code and detail are saved first and put back, so the caller does not find a
        // stray "no such name".
        int saved = *qbl32_error_addr();
        std::string detail = qbl32_error_detail();
        qbl32_fid id = qbl32_field_id(name);
        if (!id && *qbl32_error_addr() != QBL_ENONAME)
            return -1;  // the field tables cannot be read: nothing can be filled
        if (!id) {
            // a member without a field of its name keeps its default
            fail_str(Lib::q32, saved, detail);
            continue;
        }
        int ft = QBL32_ID_TYPE(id);
        for (const Entry &e : all) {
            // Occurrences past the member's array are dropped without an error: with a count of 2,
            // occurrences 0 and 1 are stored and 2 is skipped.
            if (e.id != id || e.occ >= m.count)
                continue;
            std::string elem, why;
            if (!convert_into(m, ft, e.val, e.len, elem, why))
                return fail(Lib::q32, QBL_EVALUE, "view %s member %s occurrence %d: %s", def.name, name, e.occ,
                            why.c_str());
            // Going through the normal setter also pads the element and updates the counter and
            // length. Storing occurrences 0 and 1 leaves a C member's counter at 2.
            if (qbl32_view_set(work.data(), v, i, e.occ, elem.data(), (uint32_t)elem.size()) < 0)
                return -1;
        }
    }
    // The whole structure is replaced, so members without a matching field end up with their
    // defaults and not with what the record held before.
    memcpy(record, work.data(), def.size);
    return 0;
}

} // namespace qbl

using qbl::Lib;

namespace {

// Refreshes and returns the calling thread's context without triggering a load. The view count
// reflects the set published at this moment, and loaded is cleared when there is none.
qbl_view_ctx_t *ctx_of(Lib lib)
{
    qbl_view_ctx_t &c = lib == Lib::q16 ? qbl::ctx16 : qbl::ctx32;
    const qbl::ViewSet *set = qbl::vstate(lib).current.load(std::memory_order_acquire);
    c.nviews = set ? (int32_t)set->defs.size() : 0;
    if (!set)
        c.loaded = 0;
    return &c;
}

int load(Lib lib)
{
    if (!qbl::views(lib))
        return -1;
    ctx_of(lib)->loaded = 1;
    return 0;
}

// Size in bytes that a caller must provide for the named view, trailing padding included, or -1
// with the error reported.
int32_t size_of(Lib lib, const char *name)
{
    int v = qbl::view_index(lib, name);
    return v < 0 ? -1 : qbl::def_of(lib, v)->size;
}

int init(Lib lib, void *buf, const char *name)
{
    int v = qbl::view_index(lib, name);
    if (v < 0)
        return -1;
    const qbl::ViewSet *set = qbl::views(lib);
    if (!buf)
        return qbl::fail(lib, QBL_EINVAL, "no view structure");
    int64_t ext = qbl::extent_of(buf);
    if (ext >= 0 && ext < set->defs[v].size)
        return qbl::fail(lib, QBL_EINVAL, "a buffer of %lld bytes cannot hold view %s", (long long)ext, name);
    qbl::init_view(set, v, (uint8_t *)buf);
    return 0;
}

// Finds a member's position by a linear, case-sensitive search. An unnamed embedded member answers
// to its view's name; if two members match, the first wins.
int member_find(Lib lib, int view, const char *name)
{
    const qbl_viewdef_t *def = qbl::def_of(lib, view);
    if (!def)
        return -1;
    if (!name)
        return qbl::fail(lib, QBL_EINVAL, "no member name");
    for (int i = 0; i < def->nmembers; i++) {
        const qbl_viewmbr_t &m = def->members[i];
        if (strcmp(m.name[0] ? m.name : m.vname, name) == 0)
            return i;
    }
    return qbl::fail(lib, QBL_EMEMBER, "view %s has no member \"%.64s\"", def->name, name);
}

int32_t occ(Lib lib, const void *data, int view, int member)
{
    const qbl_viewdef_t *def;
    const qbl_viewmbr_t *m = qbl::member_of(lib, data, view, member, &def);
    return m ? qbl::occ_of(lib, def, *m, (const uint8_t *)data) : -1;
}

int32_t len(Lib lib, const void *data, int view, int member, int32_t k)
{
    const qbl_viewdef_t *def;
    const qbl_viewmbr_t *m = qbl::member_of(lib, data, view, member, &def);
    return m ? qbl::len_of(lib, def, *m, (const uint8_t *)data, k) : -1;
}

// Returns a pointer straight into the structure. Any element of the array can be reached, even
// beyond the counter, and writing through the pointer changes neither the counter nor the length;
// set does both.
void *elem(Lib lib, void *data, int view, int member, int32_t k)
{
    const qbl_viewdef_t *def;
    const qbl_viewmbr_t *m = qbl::member_of(lib, data, view, member, &def);
    if (!m)
        return nullptr;
    if (k < 0 || k >= m->count) {
        qbl::fail(lib, QBL_ERANGE, "occurrence %d outside the %d elements", k, m->count);
        return nullptr;
    }
    return (uint8_t *)data + m->offset + (size_t)k * m->size;
}

// Stores n bytes into one element and keeps the counter and length in step. Example with count 4,
// flags CL and size 16, freshly initialised: storing 5 bytes at k = 2 pads them with 11 zeros,
// sets length 2 to 5 and raises the counter to 3. Elements 0 and 1 now count as present, with
// their defaults and length 0.
int set(Lib lib, void *data, int view, int member, int32_t k, const void *value, uint32_t n)
{
    const qbl_viewdef_t *def;
    const qbl_viewmbr_t *m = qbl::member_of(lib, data, view, member, &def);
    if (!m)
        return -1;
    const char *name = m->name[0] ? m->name : m->vname;
    if (k < 0 || k >= m->count)
        return qbl::fail(lib, QBL_ERANGE, "view %s member %s: occurrence %d outside its %d elements", def->name, name,
                         k, m->count);
    if (n > (uint32_t)m->size)
        return qbl::fail(lib, QBL_EVALUE, "view %s member %s: %u bytes for an element of %d", def->name, name, n,
                         m->size);
    if (!value && n)
        return qbl::fail(lib, QBL_EINVAL, "no value");
    uint8_t *d = (uint8_t *)data;
    // Read before anything is written, so a counter that is out of range fails the call with the
    // structure unchanged.
    int32_t have = qbl::occ_of(lib, def, *m, d);
    if (have < 0)
        return -1;
    uint8_t *e = d + m->offset + (size_t)k * m->size;
    // memmove allows the value to overlap the element, for instance when it comes from the same
    // structure. With n = 0 a null value is accepted and the element becomes all zeros.
    if (n)
        memmove(e, value, n);
    memset(e + n, 0, m->size - n);
    // The counter only grows here: overwriting occurrence 0 of three keeps it at 3.
    if (m->has_count && have < k + 1)
        qbl::write_counter(def->counter_width, d + m->count_offset, (uint32_t)k + 1);
    if (m->has_length)
        qbl::write_counter(def->counter_width, d + m->length_offset + k * def->counter_width, n);
    return 0;
}

// Checks a structure of a size the caller states, instead of asking extent_of. A larger size is
// accepted and the bytes after the view are not examined.
int check(Lib lib, const void *data, uint32_t size, int view)
{
    const qbl_viewdef_t *def = qbl::def_of(lib, view);
    if (!def)
        return -1;
    if (!data)
        return qbl::fail(lib, QBL_EINVAL, "no view structure");
    if (size < (uint32_t)def->size)
        return qbl::fail(lib, QBL_ERANGE, "%u bytes cannot hold view %s (%d bytes)", size, def->name, def->size);
    return qbl::check_view(lib, qbl::views(lib), view, (const uint8_t *)data);
}

int fprint(Lib lib, FILE *out, const void *data, int view)
{
    const qbl_viewdef_t *def = qbl::def_of(lib, view);
    if (!def)
        return -1;
    if (!out || !data)
        return qbl::fail(lib, QBL_EINVAL, "missing argument");
    int64_t ext = qbl::extent_of(data);
    if (ext >= 0 && ext < def->size)
        return qbl::fail(lib, QBL_EINVAL, "a buffer of %lld bytes cannot hold view %s", (long long)ext, def->name);
    // Formatting builds strings that can run out of memory; the exception is turned into an error
    // code here because the callers are C functions.
    try {
        return qbl::print_view(out, lib, qbl::views(lib), view, (const uint8_t *)data, 0);
    } catch (const std::bad_alloc &) {
        return qbl::fail(lib, QBL_ESYSTEM, "out of memory");
    }
}

} // namespace

extern "C" {

// The context calls do not load anything; a load comes from the load call or from the first call
// that needs a view.
qbl_view_ctx_t *qbl32_view_ctx(void) { return ctx_of(Lib::q32); }
qbl_view_ctx_t *qbl_view_ctx(void) { return ctx_of(Lib::q16); }
int qbl32_view_load(void) { return load(Lib::q32); }
int qbl_view_load(void) { return load(Lib::q16); }
void qbl32_view_reload(void) { qbl::reload(Lib::q32); }
void qbl_view_reload(void) { qbl::reload(Lib::q16); }
int qbl32_view_find(const char *name) { return qbl::view_index(Lib::q32, name); }
int qbl_view_find(const char *name) { return qbl::view_index(Lib::q16, name); }
int32_t qbl32_view_size(const char *name) { return size_of(Lib::q32, name); }
int32_t qbl_view_size(const char *name) { return size_of(Lib::q16, name); }
int qbl32_view_init(void *buf, const char *name) { return init(Lib::q32, buf, name); }
int qbl_view_init(void *buf, const char *name) { return init(Lib::q16, buf, name); }
const qbl_viewdef_t *qbl32_view_def(int index) { return qbl::def_of(Lib::q32, index); }
const qbl_viewdef_t *qbl_view_def(int index) { return qbl::def_of(Lib::q16, index); }
int qbl32_view_member(int view, const char *name) { return member_find(Lib::q32, view, name); }
int qbl_view_member(int view, const char *name) { return member_find(Lib::q16, view, name); }
int32_t qbl32_view_occ(const void *data, int view, int member) { return occ(Lib::q32, data, view, member); }
int32_t qbl_view_occ(const void *data, int view, int member) { return occ(Lib::q16, data, view, member); }
int32_t qbl32_view_len(const void *data, int view, int member, int32_t k) { return len(Lib::q32, data, view, member, k); }
int32_t qbl_view_len(const void *data, int view, int member, int32_t k) { return len(Lib::q16, data, view, member, k); }
void *qbl32_view_elem(void *data, int view, int member, int32_t k) { return elem(Lib::q32, data, view, member, k); }
void *qbl_view_elem(void *data, int view, int member, int32_t k) { return elem(Lib::q16, data, view, member, k); }
int qbl32_view_set(void *data, int view, int member, int32_t k, const void *value, uint32_t n)
{
    return set(Lib::q32, data, view, member, k, value, n);
}
int qbl_view_set(void *data, int view, int member, int32_t k, const void *value, uint32_t n)
{
    return set(Lib::q16, data, view, member, k, value, n);
}
int qbl32_view_check(const void *data, uint32_t size, int view) { return check(Lib::q32, data, size, view); }
int qbl_view_check(const void *data, uint32_t size, int view) { return check(Lib::q16, data, size, view); }
int qbl32_view_fprint(FILE *out, const void *data, int view) { return fprint(Lib::q32, out, data, view); }
int qbl_view_fprint(FILE *out, const void *data, int view) { return fprint(Lib::q16, out, data, view); }

} // extern "C"
