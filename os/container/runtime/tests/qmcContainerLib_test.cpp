/* Tests of the container registry's validation: ids, bundle paths and the checks of "config.json"
 * that refuse a create before anything is built, and the refusals of the other operations. */
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "container_fixture.h"

using namespace qmctest;

namespace {

// Holds the container registry to its refusals: each bad input must give one exact error number,
// and a refused create must leave no entry. Create cases are table rows, run one by one as a
// parameterized test that builds a bundle, makes the call and then looks for leftovers. A second
// test sends unknown, malformed and null ids through a table of callables for the other
// operations, and a third asks the two validators directly. The error number is set to 0 ahead of
// most calls, so that a stale one cannot pass for the answer.
enum class Bundle { Made, Relative, Null };

struct CreateCase {
    const char *name;
    std::string id;
    // Borrowed, not owned: the text must outlive the table, so a row can point only at a literal
    // or a namespace-scope string.
    const char *config; /* NULL: no config.json */
    int err;
    // Being last and defaulted, it can be left out by rows that pass the real bundle path.
    Bundle bundle = Bundle::Made;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CreateCase; failures then show the row's name.
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// The parentheses matter: braces would choose the initializer list and give two characters instead
// of 64.
const std::string kLongVersion(64, '1');
// Must stay above the table, which takes its c_str() during initialization. Everything but the
// version is well formed, so only its length can cause the refusal.
const std::string kVersion64 = R"({"ociVersion":")" + kLongVersion +
                               R"(","process":{"args":["/a"],"cwd":"/"},"root":{"path":"rootfs"}})";

// The rows also fix the order of the checks: "{}" has no process and would fail to load, yet bad
// ids and bundle paths must give QMC_EINVAL, so they are judged before the config.
const CreateCase kCreateRefusals[] = {
    {"EmptyId", "", "{}", QMC_EINVAL},
    {"IdWithSlash", "a/b", "{}", QMC_EINVAL},
    {"IdWithBackslash", "a\\b", "{}", QMC_EINVAL},
    {"DotId", ".", "{}", QMC_EINVAL},
    {"DotDotId", "..", "{}", QMC_EINVAL},
    {"IdOf256Characters", std::string(256, 'a'), "{}", QMC_EINVAL},
    {"RelativeBundle", "c", "{}", QMC_EINVAL, Bundle::Relative},
    {"NullBundle", "c", "{}", QMC_EINVAL, Bundle::Null},
    {"NoConfigJson", "c", nullptr, QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS},
    {"ConfigNotJson", "c", "{", QMC_ERR_RUNTIME_CONFIG_LOAD},
    {"NoProcess", "c", R"({"ociVersion":"1.0.0","root":{"path":"rootfs"}})", QMC_ERR_RUNTIME_CONFIG_LOAD},
    {"NoVersion", "c", R"({"process":{"args":["/a"],"cwd":"/"},"root":{"path":"rootfs"}})",
     QMC_ERR_OCI_VERSION_INVALID},
    {"EmptyVersion", "c", R"({"ociVersion":"","process":{"args":["/a"],"cwd":"/"},"root":{"path":"r"}})",
     QMC_ERR_OCI_VERSION_INVALID},
    {"VersionOf64Characters", "c", kVersion64.c_str(), QMC_ERR_OCI_VERSION_INVALID},
    {"NoRoot", "c", R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":"/"}})",
     QMC_ERR_OCI_ROOT_INVALID},
    {"EmptyRootPath", "c", R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":"/"},"root":{"path":""}})",
     QMC_ERR_OCI_ROOT_INVALID},
    {"NoCwd", "c", R"({"ociVersion":"1.0.0","process":{"args":["/a"]},"root":{"path":"r"}})",
     QMC_ERR_OCI_CWD_INVALID},
    {"EmptyCwd", "c", R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":""},"root":{"path":"r"}})",
     QMC_ERR_OCI_CWD_INVALID},
    {"RelativeCwd", "c", R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":"w"},"root":{"path":"r"}})",
     QMC_ERR_OCI_CWD_INVALID},
    {"EmptyArgs", "c", R"({"ociVersion":"1.0.0","process":{"args":[],"cwd":"/"},"root":{"path":"r"}})",
     QMC_ERR_OCI_ARG_INVALID},
    {"EmptyFirstArg", "c",
     R"({"ociVersion":"1.0.0","process":{"args":["","x"],"cwd":"/"},"root":{"path":"r"}})",
     QMC_ERR_OCI_ARG_INVALID},
    {"FirstArgNotText", "c", R"({"ociVersion":"1.0.0","process":{"args":[1],"cwd":"/"},"root":{"path":"r"}})",
     QMC_ERR_OCI_ARG_INVALID},
    /* a priority no spawn takes: the container could never start */
    {"PriorityAbove255", "c",
     R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":"/"},"root":{"path":"r"},)"
     R"("quilmar":{"rtp":{"rtpPriority":"256"}}})",
     QMC_EINVAL},
    {"PriorityBeyondInt", "c",
     R"({"ociVersion":"1.0.0","process":{"args":["/a"],"cwd":"/"},"root":{"path":"r"},)"
     R"("quilmar":{"rtp":{"rtpPriority":"0x7fffffff"}}})",
     QMC_EINVAL},
};

class CreateRefused : public RegistryTest, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreateRefused, FailsWithItsErrorAndRegistersNothing)
{
    const CreateCase &c = GetParam();
    // Built for the Relative and Null rows too, so those differ from a normal create only in the
    // path argument.
    std::string bundle = makeBundle("b", c.config);
    const char *arg = c.bundle == Bundle::Made ? bundle.c_str() : c.bundle == Bundle::Relative ? "b" : nullptr;
    errnoSet(0);
    EXPECT_EQ(result(qmcContainerCreate(c.id.c_str(), arg, 0, nullptr)), c.err);
    // Rows refused for the id itself skip this lookup; for the others it shows that the failed
    // create left no entry.
    if (qmcContainerIdValid(c.id.c_str())) {
        EXPECT_EQ(state(c.id), QMC_ENODEV);
    }
    // The buffer carries the previous id in and the next one out; an empty string asks for the
    // first. 256 bytes hold the longest id, 255 characters, and its terminator.
    char next[256] = "";
    EXPECT_FALSE(qmcContainerNext(next)) << "the registry is still empty";
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Cases, CreateRefused, testing::ValuesIn(kCreateRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, OperationsRefuseBadIdsAndUnknownContainers)
{
    CONTAINER_START_PARM parm;
    CONTAINER_STATE st;
    // The slash makes the first malformed; the second is well formed but never created, so only
    // the lookup can refuse it.
    const std::string bad = "a/b", unknown = "nobody";
    struct {
        const char *name;
        // A std::function because two of the lambdas capture locals, which a plain function
        // pointer cannot hold.
        std::function<STATUS(const char *)> call;
        bool idChecked; /* bad ids give 22 rather than 19 */
    } ops[] = {
        {"Start", [&](const char *id) { return qmcContainerStart(id, &parm); }, true},
        {"Kill", [](const char *id) { return qmcContainerKill(id, QL_SIGTERM, 0); }, true},
        {"Delete", [](const char *id) { return qmcContainerDelete(id, QMC_DELETE_FORCE); }, true},
        {"StorePidHandle", [](const char *id) { return qmcContainerStorePidHandle(id, getpid()); }, true},
        {"StateGet", [&](const char *id) { return qmcContainerStateGet(id, &st); }, false},
    };
    for (const auto &op : ops) {
        errnoSet(0);
        EXPECT_EQ(result(op.call(unknown.c_str())), QMC_ENODEV) << op.name;
        errnoSet(0);
        EXPECT_EQ(result(op.call(bad.c_str())), op.idChecked ? QMC_EINVAL : QMC_ENODEV) << op.name;
        errnoSet(0);
        EXPECT_EQ(result(op.call(nullptr)), QMC_EINVAL) << op.name;
    }
    errnoSet(0);
    // No container "x" exists, yet QMC_EINVAL is wanted and not QMC_ENODEV: the null output
    // pointer has to be noticed before the lookup.
    EXPECT_EQ(result(qmcContainerStart("x", nullptr)), QMC_EINVAL);
    EXPECT_EQ(result(qmcContainerStateGet("x", nullptr)), QMC_EINVAL);
    errnoSet(0);
    // FALSE is also the normal end of the listing, so only the error number tells a refused
    // argument from an empty registry.
    EXPECT_FALSE(qmcContainerNext(nullptr));
    EXPECT_EQ(errnoGet(), QMC_EINVAL);
    // All 256 bytes are filled and no terminator is left, so the search for the end of the id must
    // stop at the array's size.
    char unterminated[256];
    memset(unterminated, 'a', sizeof unterminated);
    errnoSet(0);
    EXPECT_FALSE(qmcContainerNext(unterminated));
    EXPECT_EQ(errnoGet(), QMC_EINVAL);
}

TEST(RegistryValidation, IdsAndBundlePaths)
{
    // An id is a single name and a bundle path starts with a separator, so no text here passes
    // both checks. "..." is a valid id because only "." and ".." are refused among names made of
    // dots.
    struct {
        const char *text;
        bool id, bundle;
    } cases[] = {
        {"abc", true, false},       {"/b", false, true},   {"\\b", false, true}, {"a.b", true, false},
        {"...", true, false},       {".", false, false},  {"..", false, false}, {"", false, false},
    };
    for (const auto &c : cases) {
        // Comparing with FALSE turns the result into a bool, so any non-zero value counts as
        // valid.
        EXPECT_EQ(qmcContainerIdValid(c.text) != FALSE, c.id) << c.text;
        EXPECT_EQ(qmcBundlePathValid(c.text) != FALSE, c.bundle) << c.text;
    }
    // The two sides of the length limit: 255 characters pass, 256 do not.
    EXPECT_TRUE(qmcContainerIdValid(std::string(255, 'x').c_str()));
    EXPECT_FALSE(qmcContainerIdValid(std::string(256, 'x').c_str()));
    EXPECT_FALSE(qmcContainerIdValid(nullptr));
    EXPECT_FALSE(qmcBundlePathValid(nullptr));
}

} // namespace
