// The driver's small helper operations: version, findLastOf, replaceExtension, environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver_main.h"
#include "test_support.h"

namespace dravix {
namespace {

// Checks the independent helpers: the version text, the backward search in a string, the swapping
// of extensions and the sysroot variable. The string helpers run through tables of inputs and
// results, while the last test writes to the real process environment.
TEST(DriverHelpers, VersionString) { EXPECT_EQ(versionString(), "1.6.0"); }

TEST(DriverHelpers, FindLastOfStaysInsideTheText) {
    struct Case {
        std::string text;
        int n;
        std::string set;
        int index;
    };
    // n is an exclusive limit: in "a-b-c", 3 covers indexes 0 to 2 and finds 1, while 5 finds 3. A
    // zero or negative n, an empty set and an empty text all give -1.
    const Case cases[] = {
        {"a-b-c", 5, "-", 3}, {"a-b-c", 3, "-", 1},  {"a-b-c", 1, "-", -1}, {"a-b-c", 0, "-", -1},
        {"a-b-c", -4, "-", -1}, {"a-b-c", 5, "", -1}, {"a-b-c", 5, "x/", -1}, {"a/b\\c", 5, "/\\", 3},
        {"a-", 1000, "-", 1},  {"", 10, "-", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findLastOf(c.text, c.n, c.set), c.index) << c.text << " " << c.n << " " << c.set;
    }
}

TEST(DriverHelpers, ReplaceExtension) {
    struct Case {
        const char* path;
        bool baseOnly;
        const char* ext;
        const char* result;
    };
    // "main." loses its bare dot before ".o" is added, so the result has one dot; "a.b.cpp" loses
    // only its last part.
    const Case cases[] = {
        {"C:/src/main.c", true, "o", "main.o"},
        {"C:/src/main.c", false, "o", "C:/src/main.o"},
        {"src/main", false, "d", "src/main.d"},
        {"main.", true, "o", "main.o"},
        {"dir.v2/main", false, "o", "dir.o"},
        {"C:\\src\\a.b.cpp", true, "d", "a.b.d"},
    };
    for (const Case& c : cases) EXPECT_EQ(replaceExtension(c.path, c.baseOnly, c.ext), c.result) << c.path;
    EXPECT_EQ(objectFileName("x/y.cc", true), "y.o");
    EXPECT_EQ(dependencyFileName("x/y.cc", false), "x/y.d");
}

TEST(DriverHelpers, SysrootGoesIntoTheProcessEnvironment) {
    test::EnvGuard guard("OKAP_CC_SYSROOT", std::nullopt);
    setSysrootEnv("/opt/sys root");
    ASSERT_NE(std::getenv("OKAP_CC_SYSROOT"), nullptr);
    EXPECT_STREQ(std::getenv("OKAP_CC_SYSROOT"), "/opt/sys root");
}

}  // namespace
}  // namespace dravix
