// The repository server from outside: a platform client asks it for one
// description, lists the services batch by batch and creates, changes and
// deletes descriptions, which must be in the repository file afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "vnx_qbl.h"
#include "vnx_repos.h"
#include "vnx_bus.h"
#include "vnx_rt.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesk::test::AppFixture;
using vesk::test::AppSpec;

// Only S1 has parameters, and the part in parentheses is the nested list of its parameter N. The
// others give the list test enough services for more than one batch.
const char kRepository[] = "# two described services\n"
                           "service=S1\n"
                           "servicetype=service\n"
                           "servicemode=webservice\n"
                           "inbuf=QBL32\n"
                           "outbuf=QBL32\n"
                           "\n"
                           "param=A\n"
                           "access=in\n"
                           "type=long\n"
                           "\n"
                           "param=N\n"
                           "access=inout\n"
                           "type=qbl32\n"
                           "(\n"
                           "    param=C\n"
                           "    access=inout\n"
                           "    type=short\n"
                           ")\n"
                           "service=S2\n"
                           "inbuf=STRING\n"
                           "service=S3\n"
                           "service=S4\n"
                           "service=S5\n";

// The alternative held decides how buffer_of adds the field: as text or as a four-byte number.
typedef std::variant<std::string, int32_t> Value;
struct Field {
    qbl32_fid id;
    Value value;
};

// A QBL32 buffer of FIELDS (each a new occurrence), with nested LISTS as
// occurrences of REPOS_SERVICE.
char *buffer_of(const std::vector<Field> &fields, const std::vector<char *> &lists = {})
{
    char *buf = tpalloc("QBL32", nullptr, 8192);
    for (const Field &f : fields) {
        if (const auto *s = std::get_if<std::string>(&f.value))
            EXPECT_EQ(qbl32_add(buf, f.id, s->c_str(), 0), 0);
        else
            EXPECT_EQ(qbl32_add(buf, f.id, &std::get<int32_t>(f.value), sizeof(int32_t)), 0);
    }
    for (char *l : lists) {
        EXPECT_EQ(qbl32_add(buf, REPOS_SERVICE, l, 0), 0);
        // The add has copied the list into buf, so the original is released here. A caller must
        // not use or free its lists after this call.
        tpfree(l);
    }
    return buf;
}

struct Answer {
    bool ok = false;
    char *buf = nullptr;   // the reply, or NULL
    // tpfree ignores a null pointer, so an answer without a reply needs no check.
    ~Answer() { tpfree(buf); }
    std::string text(qbl32_fid id, int occ = 0) const
    {
        // A missing field reads as an empty string, so a test fails on the comparison instead of
        // crashing. An absent field and an empty one look the same here.
        const char *v = buf ? qbl32_value_string(buf, id, occ) : nullptr;
        return v ? v : "";
    }
    // Occurrence OCC of REPOS_SERVICE, as a copy the caller frees.
    char *inner(int occ = 0) const
    {
        uint32_t len = 0;
        return buf ? static_cast<char *>(qbl32_get_copy(buf, REPOS_SERVICE, occ, &len)) : nullptr;
    }
};

// Does the same for the copies that inner returns, which are plain memory and not part of an
// Answer.
std::string text_of(const char *buf, qbl32_fid id, int occ = 0)
{
    const char *v = buf ? qbl32_value_string(buf, id, occ) : nullptr;
    return v ? v : "";
}

class Repository : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vesk-repos-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        file_ = dir_ + "/repos.mif";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the server starts.
        std::ofstream(file_) << kRepository;
        AppSpec spec;
        // The 2 after -b is the batch size that the list test counts on.
        spec.servers.push_back({"APP", 1, "vnxrepos", {"-f", file_, "-b", "2"}, {}, 0});
        app_ = new AppFixture(spec);
        // The result is kept instead of asserted. SetUp checks it before each test and prints the
        // boot output if it failed.
        booted_ = app_->boot(&boot_out_);
        if (booted_)
            joined_ = vnx_join(VNX_JOIN_OTHER, 0, nullptr) == 0;
    }
    static void TearDownTestSuite()
    {
        // The order matters: the client leaves while the application still runs, and the directory
        // goes last, when the server that writes into it has been shut down.
        vnx_client_leave();
        if (booted_)
            app_->shutdown();
        delete app_;
        app_ = nullptr;
        std::filesystem::remove_all(dir_);
    }
    void SetUp() override
    {
        ASSERT_TRUE(booted_) << boot_out_;
        ASSERT_TRUE(joined_);
    }
    static Answer call(char *req)
    {
        Answer a;
        long len = 0;
        // tpcall may put the reply into another buffer and change out. If it does, the request is
        // freed and the answer keeps the reply. If not, there is just one buffer, which is freed
        // once, and a.buf stays null.
        char *out = req;
        a.ok = tpcall(VNX_REPOS_SERVICE_NAME, req, 0, &out, &len, 0) == 0;
        if (out != req) {
            tpfree(req);
            a.buf = out;
        } else {
            tpfree(req);
        }
        // A refusal without a description is reduced to a null reply, while a failed call that
        // does bring one keeps it.
        if (a.buf && qbl32_occur(a.buf, REPOS_SERVICE) == 0 && !a.ok) {
            tpfree(a.buf);
            a.buf = nullptr;
        }
        return a;
    }
    static Answer get(const std::string &name)
    {
        return call(buffer_of({{REPOS_ADM_OPERATION, "GET"}, {REPOS_ADM_STATE, "VAL"}, {REPOS_SERVICENAME, name}}));
    }
    static std::string file_text()
    {
        // The file is read anew at each call, so a test sees what the server has written up to
        // then.
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One application and one repository file serve the whole suite, so what a test changes stays
    // visible to the tests that run after it.
    static inline AppFixture *app_ = nullptr;
    static inline bool booted_ = false, joined_ = false;
    static inline std::string boot_out_, dir_, file_;
};

TEST_F(Repository, AnswersADescriptionWithItsNestedListsAtTheParameters)
{
    Answer a = get("S1");
    ASSERT_TRUE(a.ok);
    char *desc = a.inner();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(text_of(desc, REPOS_SERVICENAME), "S1");
    EXPECT_EQ(text_of(desc, REPOS_INBUF), "QBL32");
    EXPECT_EQ(text_of(desc, REPOS_SERVICEMODE), "webservice");
    // The fields of a parameter belong together by their occurrence number: 0 is A and 1 is N.
    EXPECT_EQ(text_of(desc, REPOS_PNAME, 1), "N");
    EXPECT_EQ(text_of(desc, REPOS_PTYPE, 1), "qbl32");
    // REPOS_PCOUNT says whether the parameter is an array, as Y or N. This "N" has nothing to do
    // with the parameter of that name.
    EXPECT_EQ(text_of(desc, REPOS_PCOUNT, 0), "N");
    // There is a list for each parameter, even for A, which has none. Its empty one at 0 keeps the
    // list of N at 1, in step with the other fields.
    ASSERT_EQ(qbl32_occur(desc, REPOS_SERVICE), 2);
    uint32_t len = 0;
    char *first = static_cast<char *>(qbl32_get_copy(desc, REPOS_SERVICE, 0, &len));
    char *second = static_cast<char *>(qbl32_get_copy(desc, REPOS_SERVICE, 1, &len));
    EXPECT_EQ(qbl32_occur(first, REPOS_PNAME), 0) << "A has no nested list";
    EXPECT_EQ(text_of(second, REPOS_PNAME), "C");
    // The copies are released with free and not with tpfree, as they are no typed buffers.
    free(first);
    free(second);
    free(desc);

    EXPECT_FALSE(get("NOSUCH").ok);
}

TEST_F(Repository, ListsTheServicesInBatchesUntilNoCursorIsLeft)
{
    std::vector<std::string> names;
    std::string cursor;
    int batches = 0;
    do {
        // The first request is a GET without a cursor, each later one a GETNEXT with the cursor of
        // the answer before. An empty cursor stands for the start as well as the end, so the loop
        // tests it only after a batch.
        std::vector<Field> req = {{REPOS_ADM_OPERATION, cursor.empty() ? "GET" : "GETNEXT"},
                                  {REPOS_ADM_STATE, "VAL"},
                                  {REPOS_SERVICENAME, "*"},
                                  {REPOS_ADM_FILTER, int32_t(30001811)},
                                  {REPOS_ADM_FILTER, int32_t(30001835)}};
        if (!cursor.empty())
            req.push_back({REPOS_ADM_CURSOR, cursor});
        Answer a = call(buffer_of(req));
        ASSERT_TRUE(a.ok);
        const int rows = qbl32_value_long(a.buf, REPOS_ADM_OCCURS, 0);
        ASSERT_EQ(rows, qbl32_occur(a.buf, REPOS_SERVICE));
        EXPECT_LE(rows, 2);
        for (int i = 0; i < rows; i++) {
            char *row = a.inner(i);
            names.push_back(text_of(row, REPOS_SERVICENAME));
            if (names.back() == "S1") {
                // The two filters in the request limit the fields of a row. The file gives S1 both
                // a mode and a type, but only the mode may arrive.
                EXPECT_EQ(text_of(row, REPOS_SERVICEMODE), "webservice");
                EXPECT_EQ(qbl32_occur(row, REPOS_SERVICETYPE), 0) << "no filter asked for it";
            }
            free(row);
        }
        cursor = a.text(REPOS_ADM_CURSOR);
        // Stops the test if the server keeps handing out cursors.
        ASSERT_LT(++batches, 10);
    } while (!cursor.empty());
    // More names are allowed, because a test that broke off halfway may have left its service in
    // the shared repository.
    EXPECT_THAT(names, testing::IsSupersetOf({"S1", "S2", "S3", "S4", "S5"}));
    // Half the names, rounded up: five need (5 + 1) / 2 = 3 batches, the last with one row. An
    // even number such as six also gives 3, so no empty batch may follow.
    EXPECT_EQ(batches, static_cast<int>((names.size() + 1) / 2));

    Answer stale = call(buffer_of({{REPOS_ADM_OPERATION, "GETNEXT"}, {REPOS_ADM_STATE, "VAL"},
                                   {REPOS_SERVICENAME, "*"}, {REPOS_ADM_CURSOR, "x1"}}));
    EXPECT_FALSE(stale.ok) << "a cursor no batch gave";
}

// A description as the console sends it: the nested list of the one
// parameter of a nested type, without a list for the others.
char *new_service(const std::string &name, const std::string &state, const std::string &inner_param)
{
    char *inner = buffer_of({{REPOS_PNAME, inner_param}, {REPOS_PTYPE, "string"}, {REPOS_PACCESS, "inout"}});
    // Repeated fields line up by occurrence, so "Y" and 5 belong to the second parameter, L. In
    // the tests below the state "NEW" creates a service and an empty one changes it. buffer_of
    // frees inner.
    return buffer_of({{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, state}, {REPOS_SERVICENAME, name},
                      {REPOS_SERVICETYPE, "service"}, {REPOS_INBUF, "QBL32"},
                      {REPOS_PNAME, "A"}, {REPOS_PTYPE, "long"}, {REPOS_PACCESS, "in"},
                      {REPOS_PNAME, "L"}, {REPOS_PTYPE, "qbl32"}, {REPOS_PACCESS, "inout"},
                      {REPOS_PCOUNT, "N"}, {REPOS_PCOUNT, "Y"}, {REPOS_PMAXCOUNT, int32_t(0)},
                      {REPOS_PMAXCOUNT, int32_t(5)}},
                     {inner});
}

TEST_F(Repository, CreatesChangesAndDeletesDescriptionsInItsFile)
{
    // Created: answered, found again and written to the file.
    Answer made = call(new_service("NEW_1", "NEW", "X"));
    ASSERT_TRUE(made.ok);
    char *desc = made.inner();
    EXPECT_EQ(text_of(desc, REPOS_SERVICENAME), "NEW_1");
    free(desc);
    Answer found = get("NEW_1");
    ASSERT_TRUE(found.ok);
    desc = found.inner();
    EXPECT_EQ(text_of(desc, REPOS_PNAME, 1), "L");
    EXPECT_EQ(text_of(desc, REPOS_PCOUNT, 1), "Y");
    EXPECT_EQ(qbl32_value_long(desc, REPOS_PMAXCOUNT, 1), 5);
    uint32_t len = 0;
    // The request carried this list as its only one, at occurrence 0. The answer has it at 1, the
    // place of L.
    char *list = static_cast<char *>(qbl32_get_copy(desc, REPOS_SERVICE, 1, &len));
    EXPECT_EQ(text_of(list, REPOS_PNAME), "X") << "the list belongs to the parameter of a nested type";
    free(list);
    free(desc);
    EXPECT_THAT(file_text(), HasSubstr("service=NEW_1\nservicetype=service\ninbuf=QBL32\n\nparam=A\n"));
    // REPOS_PCOUNT becomes isarray and REPOS_PMAXCOUNT becomes count, and the nested list is
    // indented by four blanks.
    EXPECT_THAT(file_text(), HasSubstr("param=L\ntype=qbl32\naccess=inout\nisarray=Y\ncount=5\n(\n    param=X\n"));
    EXPECT_THAT(file_text(), HasSubstr("service=S1\n")) << "the others stay";

    // Changed: the new list replaces the old one.
    EXPECT_FALSE(call(new_service("NEW_1", "NEW", "X")).ok) << "NEW of a service that exists";
    // An empty state asks for a change, which needs a service that exists: accepted for NEW_1,
    // refused for NEW_2 below.
    ASSERT_TRUE(call(new_service("NEW_1", "", "Y")).ok);
    EXPECT_THAT(file_text(), HasSubstr("    param=Y\n"));
    // The blanks are part of the text searched for and mark a parameter of a nested list.
    EXPECT_THAT(file_text(), Not(HasSubstr("    param=X\n")));
    EXPECT_FALSE(call(new_service("NEW_2", "", "Y")).ok) << "a change of a service that is not there";

    // Deleted: answered with what it was, then gone.
    Answer gone = call(buffer_of({{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, "INV"},
                                  {REPOS_SERVICENAME, "NEW_1"}}));
    ASSERT_TRUE(gone.ok);
    // The reply to the deletion holds the description as it was, so it can still be read although
    // the service is gone.
    desc = gone.inner();
    EXPECT_EQ(text_of(desc, REPOS_PNAME, 0), "A");
    free(desc);
    // The server is asked first and the file read next, since both must have dropped the service.
    EXPECT_FALSE(get("NEW_1").ok);
    EXPECT_THAT(file_text(), Not(HasSubstr("NEW_1")));
    EXPECT_FALSE(call(buffer_of({{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, "INV"},
                                 {REPOS_SERVICENAME, "NEW_1"}}))
                     .ok);
}

TEST_F(Repository, RefusesWhatItCannotAnswer)
{
    // The last case has neither a cursor nor a service name. The others are complete requests with
    // one bad value each.
    const struct {
        const char *what;
        std::vector<Field> fields;
    } cases[] = {
        {"a name with a hyphen", {{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, "NEW"}, {REPOS_SERVICENAME, "a-b"}}},
        {"an empty name", {{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, "NEW"}, {REPOS_SERVICENAME, ""}}},
        {"an unknown state", {{REPOS_ADM_OPERATION, "SET"}, {REPOS_ADM_STATE, "OLD"}, {REPOS_SERVICENAME, "S1"}}},
        {"an unknown operation", {{REPOS_ADM_OPERATION, "PUT"}, {REPOS_ADM_STATE, "VAL"}, {REPOS_SERVICENAME, "S1"}}},
        {"a list without its first batch", {{REPOS_ADM_OPERATION, "GETNEXT"}, {REPOS_ADM_STATE, "VAL"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(call(buffer_of(c.fields)).ok);
    }
    EXPECT_THAT(file_text(), HasSubstr("service=S1\n")) << "nothing was changed";
    // A refusal alone is not enough: the bad name must not have reached the file before the
    // request was turned down.
    EXPECT_THAT(file_text(), Not(HasSubstr("a-b")));
}

} // namespace
