/* Tests of the "config.json" reader: what is required, the defaults and bounds of the "quilmar"
 * section, and how each optional member is read or left out. */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "qmcRuntimeSpec.h"

using namespace qmctest;

namespace {

/* Writes the text as a config.json and reads it. */
class SpecFile {
public:
    // Reads the file at once and saves errno straight after, before other calls can change it. A
    // refused read leaves config_ NULL, so tests check get() before using the arrow operator.
    explicit SpecFile(const std::string &json)
    {
        writeFile(path(), json);
        errnoSet(0);
        config_ = qmcInitializeRuntimeSpec(path().c_str());
        err_ = errnoGet();
    }
    // Also runs with NULL after a refused read, so the Refused cases rely on the destroy function
    // accepting it.
    ~SpecFile() { qmcDestroyRuntimeSpec(config_); }
    // The object owns the configuration; a copy would destroy it a second time.
    SpecFile(const SpecFile &) = delete;
    SpecFile &operator=(const SpecFile &) = delete;
    std::string path() const { return tmp_ / "config.json"; }
    runtimeSpecConfig *operator->() const { return config_; }
    runtimeSpecConfig *get() const { return config_; }
    int err() const { return err_; }

private:
    TempDir tmp_;
    runtimeSpecConfig *config_ = nullptr;
    int err_ = 0;
};

// Turns a NULL-terminated vector into strings that can be compared. A NULL entry before the end
// becomes "<null>", which keeps its position visible. n must be the vector's real count, as v[n]
// is read too.
std::vector<std::string> texts(char **v, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(v[i] ? v[i] : "<null>");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(v[n], nullptr) << "vector not terminated";
    return out;
}

// The smallest content the reader accepts, kept without the outer braces so that the cases can
// append further members to it.
constexpr const char *kProcess = R"("process":{"args":["/app"]})";

struct RefusedCase {
    const char *name;
    const char *json;
};

// The reader needs "process" to be an object with an array "args". NotJson has its last closing
// brace missing, so it fails in parsing although the members it names are right.
const RefusedCase kRefused[] = {
    {"NoProcess", R"({"ociVersion":"1.0.0"})"},
    {"ProcessWithoutArgs", R"({"process":{"cwd":"/"}})"},
    {"ArgsNotAnArray", R"({"process":{"args":"/app"}})"},
    {"ProcessNotAnObject", R"({"process":["/app"]})"},
    {"NotJson", R"({"process":{"args":["/app"]})"},
    {"Empty", ""},
};

// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, GivesNull)
{
    SpecFile spec(GetParam().json);
    EXPECT_EQ(spec.get(), nullptr);
}

// The case name becomes part of the test name, so it must be unique in its table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// Error 2 is ENOENT, which lets a caller tell a file that is not there from one that was read and
// refused.
TEST(RuntimeSpec, MissingFileGivesNullWithErrorTwo)
{
    TempDir tmp;
    errnoSet(0);
    EXPECT_EQ(qmcInitializeRuntimeSpec((tmp / "none.json").c_str()), nullptr);
    EXPECT_EQ(errnoGet(), 2);
}

struct QuilmarCase {
    const char *name;
    const char *quilmar; /* the "quilmar" member's JSON, or "" for none */
    // Expected results. A value that is not given, or not given as text, keeps its default: 0,
    // 100, 8192 and 0 in this order.
    int option, priority, stackSize, taskOption;
};

// Numbers are given as text and their prefix sets the base: "010" is 8, "0377" is 255 and "0xc8"
// is 200, while "120abc" stops at 120. Values too large for an int become 0x7fffffff instead of
// wrapping round. The stack size is held between 4096 and 16 MiB, so "0" gives 4096.
const QuilmarCase kQuilmar[] = {
    {"Defaults", "", 0, 100, 8192, 0},
    {"EmptySection", R"({})", 0, 100, 8192, 0},
    {"RtpNotAnObject", R"({"rtp":"x"})", 0, 100, 8192, 0},
    {"HexPriority", R"({"rtp":{"rtpPriority":"0xc8"}})", 0, 200, 8192, 0},
    {"NumberIgnored", R"({"rtp":{"rtpPriority":200,"rtpStackSize":65536}})", 0, 100, 8192, 0},
    {"AllFourAsText", R"({"rtp":{"rtpOptions":"010","rtpPriority":"0377","rtpStackSize":"16384","rtpTaskOptions":"0x1f"}})",
     8, 255, 16384, 31},
    {"TrailingGarbageStops", R"({"rtp":{"rtpPriority":"120abc"}})", 0, 120, 8192, 0},
    /* The priority is kept as given, above the usual one too; only an int bounds it. */
    {"PriorityAboveTheUsualKept", R"({"rtp":{"rtpPriority":"0x20"}})", 0, 32, 8192, 0},
    {"HighestPriorityKept", R"({"rtp":{"rtpPriority":"0"}})", 0, 0, 8192, 0},
    {"PriorityBeyondIntClamped", R"({"rtp":{"rtpPriority":"4294967295"}})", 0, 0x7fffffff, 8192, 0},
    {"StackClampedHigh", R"({"rtp":{"rtpStackSize":"0xffffffffff"}})", 0, 100, 16 * 1024 * 1024, 0},
    {"StackClampedLow", R"({"rtp":{"rtpStackSize":"0"}})", 0, 100, 4096, 0},
    {"OptionsBeyondIntClamped", R"({"rtp":{"rtpOptions":"4294967295"}})", 0x7fffffff, 100, 8192, 0},
};

void PrintTo(const QuilmarCase &c, std::ostream *os) { *os << c.name; }

class Quilmar : public testing::TestWithParam<QuilmarCase> {};

TEST_P(Quilmar, SectionReadWithDefaultsAndBounds)
{
    const QuilmarCase &c = GetParam();
    // The comma belongs to the optional part; without a section, nothing at all follows the
    // process member.
    std::string q = *c.quilmar ? std::string(",\"quilmar\":") + c.quilmar : "";
    SpecFile spec(std::string("{") + kProcess + q + "}");
    ASSERT_NE(spec.get(), nullptr);
    // The structure is there even when the file has no such section, and then holds the defaults,
    // so its presence says nothing about the file.
    ASSERT_NE(spec->quilmar, nullptr);
    EXPECT_EQ(spec->quilmar->option, c.option);
    EXPECT_EQ(spec->quilmar->priority, c.priority);
    EXPECT_EQ(spec->quilmar->stackSize, c.stackSize);
    EXPECT_EQ(spec->quilmar->taskOption, c.taskOption);
    // tree is what tells the two apart: it is set as soon as the section is present, even if that
    // is empty or its "rtp" is unusable.
    EXPECT_EQ(spec->quilmar->tree != nullptr, *c.quilmar != '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, Quilmar, testing::ValuesIn(kQuilmar),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RuntimeSpec, ReadsEveryMember)
{
    // Besides the ordinary members, the text holds a number among the args, an object as an
    // annotation value, an empty options list, an empty hook list and a hook without a path, to
    // pin down what each of them turns into.
    SpecFile spec(R"({"ociVersion":"1.0.0","hostname":"Quilmar",
        "process":{"args":["/bin/app","-v",7],"env":["A=1","B=2"],"cwd":"/w","terminal":true},
        "root":{"path":"rootfs","readonly":true},
        "annotations":{"a":"1","n":{"k":1}},
        "mounts":[{"source":"/s","destination":"/d","type":"bind","options":["ro","nosuid"]},
                  {"source":"tmpfs","destination":"/t","type":"tmpfs"},
                  {"destination":"/e","options":[]}],
        "hooks":{"prestart":[{"path":"/h1","args":["h1","x"],"env":["E=1"]},{"path":"/h2"}],
                 "poststop":[{"path":"/h3"}],"poststart":[],"createRuntime":[{"args":["no-path"]}]}})");
    ASSERT_NE(spec.get(), nullptr);
    EXPECT_STREQ(spec->version, "1.0.0");
    EXPECT_STREQ(spec->hostName, "Quilmar");

    runtimeSpecConfigProcess *p = spec->process;
    EXPECT_EQ(p->argCount, 3);
    // The number 7 is not dropped but keeps its place as NULL and counts towards argCount, so code
    // walking args has to go by the count and not stop at the first NULL.
    EXPECT_EQ(texts(p->args, 3), (std::vector<std::string>{"/bin/app", "-v", "<null>"}));
    EXPECT_EQ(texts(p->env, p->envCount), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_STREQ(p->cwd, "/w");
    EXPECT_TRUE(p->terminal);

    ASSERT_NE(spec->root, nullptr);
    EXPECT_STREQ(spec->root->path, "rootfs");
    EXPECT_TRUE(spec->root->ro);

    ASSERT_NE(spec->annotations, nullptr);
    ASSERT_EQ(spec->annotations->count, 2);
    EXPECT_STREQ(spec->annotations->k[0], "a");
    EXPECT_STREQ(spec->annotations->v[0], "1");
    EXPECT_STREQ(spec->annotations->k[1], "n");
    // A value that is not text leaves its key in place with a NULL value, so k and v stay in step.
    EXPECT_EQ(spec->annotations->v[1], nullptr);

    ASSERT_NE(spec->mounts, nullptr);
    ASSERT_EQ(spec->mounts->count, 3);
    const runtimeSpecConfigMount *m = spec->mounts->mount;
    EXPECT_STREQ(m[0].src, "/s");
    EXPECT_STREQ(m[0].dst, "/d");
    EXPECT_STREQ(m[0].type, "bind");
    EXPECT_EQ(texts(m[0].opt, 2), (std::vector<std::string>{"ro", "nosuid"}));
    // Absent options and an empty list, as in m[2], both give NULL and not an empty vector.
    EXPECT_EQ(m[1].opt, nullptr);
    EXPECT_EQ(m[2].src, nullptr);
    EXPECT_EQ(m[2].opt, nullptr);

    runtimeSpecConfigHook *pre = spec->hooks[PRESTART];
    ASSERT_NE(pre, nullptr);
    ASSERT_EQ(pre->nodeCnt, 2);
    EXPECT_STREQ(pre->hookNode[0]->rtpPath, "/h1");
    EXPECT_EQ(texts(pre->hookNode[0]->args, pre->hookNode[0]->argsCnt), (std::vector<std::string>{"h1", "x"}));
    EXPECT_EQ(texts(pre->hookNode[0]->env, pre->hookNode[0]->envCnt), (std::vector<std::string>{"E=1"}));
    EXPECT_STREQ(pre->hookNode[1]->rtpPath, "/h2");
    EXPECT_EQ(pre->hookNode[1]->args, nullptr);
    ASSERT_NE(spec->hooks[POSTSTOP], nullptr);
    EXPECT_EQ(spec->hooks[POSTSTOP]->nodeCnt, 1);
    EXPECT_STREQ(spec->hooks[POSTSTOP]->hookNode[0]->rtpPath, "/h3");
    EXPECT_EQ(spec->hooks[POSTSTART], nullptr) << "an empty hook list gives no hook";
    // A hook list that has entries is kept even if none is usable, so code that runs hooks must
    // check the single nodes for NULL.
    ASSERT_NE(spec->hooks[CREATE_RUNTIME], nullptr);
    EXPECT_EQ(spec->hooks[CREATE_RUNTIME]->hookNode[0], nullptr) << "a node without path is NULL";
    EXPECT_EQ(spec->hooks[CREATE_CONTAINER], nullptr);
}

struct OptionalCase {
    const char *name;
    const char *members; /* appended after "process" */
    bool root, annotations, mounts, hooks;
    const char *version, *hostName;
};

// An optional member of the wrong type is left out and does not fail the read. Empty ones differ:
// an empty "mounts" array still gives a mounts structure, while empty "annotations" give NULL.
const OptionalCase kOptional[] = {
    {"NoneGiven", "", false, false, false, false, nullptr, nullptr},
    {"RootWithoutPath", R"("root":{"readonly":true})", false, false, false, false, nullptr, nullptr},
    {"RootPathNotText", R"("root":{"path":5})", false, false, false, false, nullptr, nullptr},
    {"EmptyAnnotations", R"("annotations":{})", false, false, false, false, nullptr, nullptr},
    {"MountsNotAnArray", R"("mounts":{"source":"/s"})", false, false, false, false, nullptr, nullptr},
    {"EmptyMountsArray", R"("mounts":[])", false, false, true, false, nullptr, nullptr},
    {"HooksNotAnObject", R"("hooks":[{"path":"/h"}])", false, false, false, false, nullptr, nullptr},
    {"VersionAndHostNotText", R"("ociVersion":1,"hostname":true)", false, false, false, false, nullptr, nullptr},
    {"AllPresent", R"("root":{"path":"/r"},"annotations":{"a":"b"},"mounts":[{}],"hooks":{"poststop":[{"path":"/h"}]},)"
                   R"("ociVersion":"1.0.2","hostname":"h")",
     true, true, true, true, "1.0.2", "h"},
};

void PrintTo(const OptionalCase &c, std::ostream *os) { *os << c.name; }

class Optional : public testing::TestWithParam<OptionalCase> {};

TEST_P(Optional, MemberReadOrLeftOut)
{
    const OptionalCase &c = GetParam();
    SpecFile spec(std::string("{") + kProcess + (*c.members ? "," : "") + c.members + "}");
    ASSERT_NE(spec.get(), nullptr);
    EXPECT_EQ(spec->root != nullptr, c.root);
    EXPECT_EQ(spec->annotations != nullptr, c.annotations);
    EXPECT_EQ(spec->mounts != nullptr, c.mounts);
    // Looks at the poststop list alone, so a case that expects hooks has to supply that one.
    EXPECT_EQ(spec->hooks[POSTSTOP] != nullptr, c.hooks);
    // EXPECT_STREQ takes two NULL pointers as equal and NULL as different from an empty string, so
    // a nullptr in the table demands that the member be absent.
    EXPECT_STREQ(spec->version, c.version);
    EXPECT_STREQ(spec->hostName, c.hostName);
}

INSTANTIATE_TEST_SUITE_P(Cases, Optional, testing::ValuesIn(kOptional),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
