/* The shared owners of qlGuard.h: each releases its resource exactly once, hands it over on a move
 * or a release, and leaves errno as the failure before the clean-up set it. */
#include "qlGuard.h"
#include "scratch_dir.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Guards = ScratchDir;

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

/* A close that fails (the descriptor is gone already) must not replace the reason. */
TEST(GuardFd, FailedCloseKeepsErrno)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QlFd owner(fd);
    close(fd);
    errno = ENOENT;
    owner.reset();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(owner.valid());
}

TEST(GuardFd, MoveAndReleaseHandOverWithoutClosing)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        QlFd first(fd);
        QlFd second(std::move(first));
        QlFd third;
        third = std::move(second);
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(third.get(), fd);
        EXPECT_EQ(third.release(), fd);
    }
    EXPECT_TRUE(isOpen(fd));
    {
        QlFd owner(fd);
    }
    EXPECT_FALSE(isOpen(fd));
}

int gFreed = 0;
void countFree(int *p)
{
    gFreed++;
    delete p;
}
using Counted = QlOwner<int, countFree>;

TEST(GuardOwner, FreesOnceAndNeverANullPointer)
{
    gFreed = 0;
    {
        Counted empty;
        Counted a(new int(1));
        Counted b(std::move(a));
        EXPECT_TRUE(a == nullptr);
        EXPECT_EQ(*b.get(), 1);
        b.reset(new int(2));
        EXPECT_EQ(gFreed, 1);
        int *kept = b.release();
        EXPECT_TRUE(b == nullptr);
        delete kept;
    }
    EXPECT_EQ(gFreed, 1);
}

/* The tree goes with everything in it; a link inside is removed, not followed. */
TEST_F(Guards, TreeIsRemovedWithItsOwnerKeepingErrno)
{
    std::string outside = path("outside"), tree = path("tree");
    writeFile(outside, "stays");
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    writeFile(tree + "/sub/file", "x");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
    {
        QlTree owner(tree.c_str());
        errno = EMFILE;
    }
    EXPECT_EQ(errno, EMFILE);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside));
}

TEST_F(Guards, ReleasedTreeStaysAndResetTakesTheNextOne)
{
    std::string kept = path("kept"), first = path("first"), second = path("second");
    for (const std::string &d : {kept, first, second})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    {
        QlTree owner(kept.c_str());
        owner.release();
    }
    EXPECT_TRUE(exists(kept));
    {
        QlTree owner(first.c_str());
        owner.reset(second.c_str());
        EXPECT_FALSE(exists(first));
        EXPECT_TRUE(exists(second));
    }
    EXPECT_FALSE(exists(second));
}

} // namespace
