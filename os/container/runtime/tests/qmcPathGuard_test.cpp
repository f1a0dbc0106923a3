/* Whether another user can redirect a path: one table of ways built in a scratch tree (directories
 * and links owned by root or by an unprivileged user), each followed name by name as the store base
 * and the overlay root are. */
#include "qmcPathGuard.h"

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs_fixture.h"

namespace
{

constexpr uid_t kNobody = 65534;

struct Entry {
    const char *path; /* relative to the scratch directory */
    const char *link; /* NULL for a directory, else the link's text ("@" stands for the scratch path) */
    uid_t owner;
    mode_t mode; /* directories only */
};

struct WayCase {
    const char *name;
    std::vector<Entry> tree;
    const char *path; /* relative to the scratch directory, or absolute after "@" */
    bool held;
};

const WayCase kWays[] = {
    {"PlainDirectories", {{"a", nullptr, 0, 0755}, {"a/b", nullptr, 0, 0700}}, "a/b", true},
    {"MissingRestIsMadeByTheCaller", {{"a", nullptr, 0, 0755}}, "a/b/c", true},
    {"UsersDirectoryOnTheWay", {{"a", nullptr, kNobody, 0755}, {"a/b", nullptr, 0, 0700}}, "a/b", false},
    {"DirectoryAllMayWrite", {{"a", nullptr, 0, 0777}, {"a/b", nullptr, 0, 0700}}, "a/b", false},
    {"RootsLinkInRootsDirectory",
     {{"a", nullptr, 0, 0755}, {"a/l", "../t", 0, 0}, {"t", nullptr, 0, 0700}},
     "a/l",
     true},
    {"LinkInUsersDirectory",
     {{"a", nullptr, kNobody, 0755}, {"a/l", "@/t", 0, 0}, {"t", nullptr, 0, 0700}},
     "a/l",
     false},
    {"UsersLinkInStickyDirectory",
     {{"s", nullptr, 0, 01777}, {"s/l", "@/t", kNobody, 0}, {"t", nullptr, 0, 0700}},
     "s/l",
     false},
    {"RootsLinkInStickyDirectory",
     {{"s", nullptr, 0, 01777}, {"s/l", "@/t", 0, 0}, {"t", nullptr, 0, 0700}},
     "s/l/x",
     true},
    /* the link's own text passes a link the user may replace */
    {"LinkThroughUsersLink",
     {{"a", nullptr, 0, 0755},
      {"a/l", "../u/m/x", 0, 0},
      {"u", nullptr, kNobody, 0755},
      {"u/m", "@/t", kNobody, 0},
      {"t", nullptr, 0, 0700},
      {"t/x", nullptr, 0, 0700}},
     "a/l",
     false},
    {"RelativeLinkThenMore",
     {{"a", nullptr, 0, 0755}, {"a/l", "b", 0, 0}, {"a/b", nullptr, 0, 0755}},
     "a/l/c",
     true},
    {"DotDotInTheText", {{"a", nullptr, 0, 0755}, {"u", nullptr, kNobody, 0755}}, "a/../u/x", false},
    {"LinkLoop", {{"a", nullptr, 0, 0755}, {"a/l", "m", 0, 0}, {"a/m", "l", 0, 0}}, "a/l/x", false},
};

class Way : public testing::TestWithParam<WayCase>
{
};

TEST_P(Way, IsHeldOnlyWhenNoOtherUserCanRedirectIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the ways need entries of another user";
    qmctest::TempDir tmp;
    const WayCase &c = GetParam();
    for (const Entry &e : c.tree) {
        std::string path = tmp / e.path;
        if (e.link) {
            std::string text = e.link[0] == '@' ? tmp.path() + (e.link + 1) : e.link;
            ASSERT_EQ(symlink(text.c_str(), path.c_str()), 0) << path;
            ASSERT_EQ(lchown(path.c_str(), e.owner, e.owner), 0) << path;
        } else {
            ASSERT_EQ(mkdir(path.c_str(), e.mode), 0) << path;
            ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << path;
            ASSERT_EQ(chown(path.c_str(), e.owner, e.owner), 0) << path;
        }
    }
    errnoSet(0);
    STATUS rc = qmc::pathWayHeld((tmp / c.path).c_str());
    EXPECT_EQ(rc, c.held ? OK : ERROR);
    if (!c.held) {
        EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Way, testing::ValuesIn(kWays),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
