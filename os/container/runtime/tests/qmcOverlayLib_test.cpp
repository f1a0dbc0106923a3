/* Tests of the container store paths and the overlay devices. */
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "unpack_fixture.h"

using namespace qmctest;

namespace {

// One value of QMC_BASE and one store type, with the exact path they must give. The text is
// compared character by character, so a trailing slash in the expected path matters: "layers" has
// none, the other two have one.
struct BasePathCase {
    const char *name;
    const char *base; /* relative to the test directory when it starts without '/'; "@" means unset */
    uint32_t type;
    const char *expected; /* relative to the test directory */
};

const BasePathCase kBasePaths[] = {
    {"Layers", "store", 0, "store/layers"},
    {"Flattened", "store", 1, "store/flattened/"},
    {"Containers", "store", 2, "store/containers/"},
    {"TrailingSeparatorsDropped", "store//\\", 0, "store/layers"},
    {"NestedBaseCreated", "a/b/c", 2, "a/b/c/containers/"},
};

class BasePath : public testing::TestWithParam<BasePathCase> {};

TEST_P(BasePath, BuildsAndCreatesTheStoreDirectory)
{
    TempDir tmp;
    const BasePathCase &c = GetParam();
    // For "store//\\" the variable ends in two slashes and one backslash. Both kinds of separator
    // must be stripped before "/layers" is added.
    ScopedEnv env("QMC_BASE", (tmp / c.base).c_str());
    char path[1024];
    size_t len = qmcBasePathGet(path, sizeof path, c.type);
    std::string want = tmp / c.expected;
    EXPECT_EQ(std::string(path), want);
    // The result is the length without the terminating NUL, as strlen would give it.
    EXPECT_EQ(len, want.size());
    struct stat st;
    // Nothing in the test makes this directory, so its presence shows that the call created it
    // along with any missing parents.
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BasePath, testing::ValuesIn(kBasePaths),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BasePathErrors, UnsupportedTypeCreatesNothing)
{
    TempDir tmp;
    ScopedEnv env("QMC_BASE", (tmp / "store").c_str());
    char path[1024];
    errnoSet(0);
    // The type must be judged before anything is made: the check below finds that not even the
    // base directory exists.
    EXPECT_EQ(qmcBasePathGet(path, sizeof path, QMC_VFSDEV_PATH), 0u);
    EXPECT_EQ(errnoGet(), QMC_ENOTSUP);
    struct stat st;
    EXPECT_NE(stat((tmp / "store").c_str(), &st), 0);
}

TEST(BasePathErrors, BufferTooSmallFailsBeforeCreating)
{
    TempDir tmp;
    ScopedEnv env("QMC_BASE", (tmp / "store").c_str());
    std::string full = tmp / "store/layers";
    std::vector<char> path(full.size()); /* no room for the terminating NUL */
    errnoSet(0);
    // The buffer is one byte short, so the length must be tested with room for the NUL and before
    // the first mkdir.
    EXPECT_EQ(qmcBasePathGet(path.data(), path.size(), QMC_LAYER_PATH), 0u);
    EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG);
    struct stat st;
    EXPECT_NE(stat((tmp / "store").c_str(), &st), 0);
}

/* A relative, empty or separator-only QMC_BASE is ignored: the default base is used, which the small
 * buffer shows (the default path does not fit where the relative one would). */
TEST(BasePathErrors, UnusableBaseFallsBackToDefault)
{
    const size_t defaultLayersLen = strlen("/ram0/qmc/layers");
    for (const char *value : {"data", "/", "//", ""}) {
        ScopedEnv env("QMC_BASE", value);
        char path[16];
        static_assert(sizeof path == 16);
        errnoSet(0);
        // "data/layers" has 11 characters and would fit in 16 bytes, while the default path has 16
        // and needs 17. The failure therefore shows that the default was chosen.
        EXPECT_EQ(qmcBasePathGet(path, sizeof path, QMC_LAYER_PATH), 0u) << value;
        EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG) << value;
        // Guards that arithmetic: if the default path changes length, the buffer must change with
        // it.
        EXPECT_EQ(defaultLayersLen, sizeof path);
    }
}

using OverlayDevice = StoreFixture;

TEST_F(OverlayDevice, AvailabilityFollowsTheOverlayRoot)
{
    EXPECT_FALSE(qmcOvlFsAvailable());
    mkdir((tmp_ / "overlay").c_str(), 0755);
    ScopedEnv env("QUILMAR_OVERLAY_ROOT", (tmp_ / "overlay").c_str());
    EXPECT_TRUE(qmcOvlFsAvailable());
}

TEST_F(OverlayDevice, CreatingTheSameDeviceTwiceFailsAtTheOpen)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    mkdir((tmp_ / "low1").c_str(), 0755);
    mkdir((tmp_ / "low2").c_str(), 0755);
    writeFile(tmp_ / "low1/f", "bottom");
    writeFile(tmp_ / "low2/f", "top");
    writeFile(tmp_ / "low1/g", "only-bottom");
    std::string top = tmp_ / "low2", bottom = tmp_ / "low1";
    // The topmost directory comes first. Both hold "f" and the first one wins, while "g" shows
    // through from the bottom.
    char *dirs[] = {top.data(), bottom.data()};
    ownDevice("/overlay/dev1");
    ASSERT_EQ(qmcCreateOvlRootfsDev("/overlay/dev1", dirs, 2, FALSE), OK);
    EXPECT_EQ(readFile(hostOverlayPath("/overlay/dev1") + "/f"), "top");
    EXPECT_EQ(readFile(hostOverlayPath("/overlay/dev1") + "/g"), "only-bottom");

    errnoSet(0);
    EXPECT_EQ(qmcCreateOvlRootfsDev("/overlay/dev1", dirs, 2, FALSE), ERROR);
    EXPECT_EQ(errnoGet(), EEXIST);

    // The refused second creation must leave the first device in place, so that it can still be
    // removed here.
    EXPECT_EQ(qmcRemoveOvlRootfsDev("/overlay/dev1"), OK);
    struct stat st;
    EXPECT_NE(stat(hostOverlayPath("/overlay/dev1").c_str(), &st), 0);
}

} // namespace
