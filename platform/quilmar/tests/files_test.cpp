/* Files, directory trees, JSON files, terminal options and overlay devices of the Quilmar layer. */
#include "qlOverlay.h"
#include "quilmar.h"
#include "scratch_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Files = ScratchDir;

TEST_F(Files, OpenWithDirectoryBitMakesDirectoryWithExactModeDespiteUmask)
{
    // A plain mkdir of 0755 under this umask would give 0755 & ~077 = 0700, so the 0755 expected
    // below shows that qlOpen applies the mode in spite of the umask.
    umask(077);
    int fd = qlOpen(path("d").c_str(), O_RDWR | O_CREAT, QL_FSTAT_DIR | 0755);
    ASSERT_GE(fd, 0) << strerror(errno);
    qlClose(fd);
    EXPECT_TRUE(S_ISDIR(modeOf(path("d"))));
    EXPECT_EQ(modeOf(path("d")) & 07777, 0755u);

    // O_EXCL is not given, yet an existing directory is still refused: with the directory bit,
    // O_CREAT means "make it", not "open or make it".
    EXPECT_LT(qlOpen(path("d").c_str(), O_RDWR | O_CREAT, QL_FSTAT_DIR | 0755), 0);
    EXPECT_EQ(errnoGet(), EEXIST);
}

TEST_F(Files, CreatedFileGetsExactModeAndExistingFileKeepsItsMode)
{
    // Under this umask an ordinary open would cut 0664 to 0600, so the check for 0664 fails if the
    // mode is left to the kernel alone.
    umask(077);
    int fd = qlOpen(path("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    qlClose(fd);
    EXPECT_EQ(modeOf(path("f")) & 07777, 0664u);

    // The mode is moved away from the one requested next; had it stayed 0664, a second open that
    // wrongly set the mode again would go unnoticed.
    chmod(path("f").c_str(), 0600);
    fd = qlOpen(path("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    qlClose(fd);
    EXPECT_EQ(modeOf(path("f")) & 07777, 0600u);

    EXPECT_LT(qlOpen(path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0664), 0);
    EXPECT_EQ(errnoGet(), EEXIST);
}

TEST_F(Files, NullPathIsTheNullDevice)
{
    // The name belongs to the Quilmar layer and is not a host path. The null device takes all 3
    // bytes written and reports end of file, a read of 0, at once.
    int fd = qlOpen("/null", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    qlClose(fd);
}

TEST_F(Files, MkdirpMakesMissingParentsWithModeAndRefusesFiles)
{
    umask(077);
    // The doubled and the trailing slash must not count as empty components. Each directory made
    // on the way gets 0751, where the umask alone would have left 0700.
    ASSERT_EQ(mkdirp(path("a/b//c/").c_str(), 0751), OK) << strerror(errno);
    for (const char *p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(modeOf(path(p)) & 07777, 0751u) << p;
    EXPECT_EQ(mkdirp(path("a/b/c").c_str(), 0700), OK) << "an existing directory is accepted";

    writeFile(path("file"), "x");
    // A file as the last component gives EEXIST, while a file in the place of a parent gives
    // ENOTDIR, so a caller can tell the two apart.
    EXPECT_EQ(mkdirp(path("file").c_str(), 0700), ERROR);
    EXPECT_EQ(errnoGet(), EEXIST);
    EXPECT_EQ(mkdirp(path("file/sub").c_str(), 0700), ERROR);
    EXPECT_EQ(errnoGet(), ENOTDIR);
}

TEST_F(Files, XdeleteSilentRemovesTreeWithoutFollowingLinks)
{
    ASSERT_EQ(mkdirp(path("outside/keep").c_str(), 0700), OK);
    writeFile(path("outside/keep/file"), "precious");
    ASSERT_EQ(mkdirp(path("tree/a/b/c").c_str(), 0700), OK);
    ASSERT_EQ(mkdirp(path("tree/e").c_str(), 0700), OK);
    writeFile(path("tree/a/f1"), "1");
    writeFile(path("tree/a/b/c/f2"), "2");
    // The link leads out of the tree to a directory with content. Removal must unlink the link
    // itself; descending through it would delete outside/keep/file, which is checked afterwards.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/link").c_str()), 0);
    ASSERT_EQ(chmod(path("tree/a/b").c_str(), 0500), 0) << "a read-only directory is still emptied";

    EXPECT_EQ(xdeleteSilent(path("tree").c_str()), OK) << strerror(errno);
    EXPECT_NE(access(path("tree").c_str(), F_OK), 0);
    EXPECT_EQ(access(path("outside/keep/file").c_str(), F_OK), 0);

    // The same rule holds when the path handed in is itself a link: the call succeeds and the
    // target keeps its content.
    ASSERT_EQ(symlink(path("outside").c_str(), path("toplink").c_str()), 0);
    EXPECT_EQ(xdeleteSilent(path("toplink").c_str()), OK);
    EXPECT_EQ(access(path("outside/keep/file").c_str(), F_OK), 0);
    EXPECT_EQ(xdeleteSilent(path("missing").c_str()), ERROR);
}

/* Makes below dirFd a chain of `depth` directories "d", each holding a file and `branches` other
 * directories with a file in each, and at the bottom a link to target. */
bool makeChain(int dirFd, int depth, int branches, const std::string &target)
{
    // The loop closes cur at each level, so it works on a duplicate and the caller's dirFd stays
    // open.
    int cur = dup(dirFd);
    bool ok = cur >= 0;
    for (int i = 0; ok && i < depth; i++) {
        ok = mkdirat(cur, "d", 0700) == 0;
        int f = ok ? openat(cur, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
        ok = ok && f >= 0 && close(f) == 0;
        for (int b = 0; ok && b < branches; b++) {
            std::string name = "b" + std::to_string(b);
            // Each branch holds a subdirectory x, so a removal cannot simply rmdir the branch but
            // has to go down into it as well.
            ok = mkdirat(cur, name.c_str(), 0700) == 0 && mkdirat(cur, (name + "/x").c_str(), 0700) == 0;
        }
        // Going down by openat keeps names one component long and holds only the current and the
        // next directory open. On failure next is -1; cur is closed all the same and the loop ends
        // with nothing left to close.
        int next = ok ? openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(cur);
        cur = next;
        ok = cur >= 0;
    }
    ok = ok && symlinkat(target.c_str(), cur, "link") == 0;
    if (cur >= 0)
        close(cur);
    return ok;
}

/* A container can fill its own tree as deep and wide as it likes: removing it needs a bounded number
 * of descriptors (a child with a small descriptor limit removes trees far deeper than the limit),
 * and never follows the link at the bottom. */
TEST_F(Files, TreeRemovalNeedsBoundedDescriptorsWhateverTheDepth)
{
    struct Case {
        const char *name;
        int depth;
        int branches;
        bool at; /* xdeleteAt instead of xdeleteSilent */
    } cases[] = {
        {"a chain far deeper than the limit", 1000, 0, false},
        {"the same through a directory descriptor", 1000, 0, true},
        {"branches at every level", 200, 3, false},
        {"a chain just past the descriptors kept open", 33, 1, true},
    };
    // The limit is far below the depth of the 1000 and 200 level cases, so a removal holding one
    // descriptor per level would run out with EMFILE.
    constexpr rlim_t kLimit = 64;
    ASSERT_EQ(mkdirp(path("outside").c_str(), 0700), OK);
    writeFile(path("outside/keep"), "precious");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkdir(path("tree").c_str(), 0700), 0);
        int dirFd = open(path("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_TRUE(makeChain(dirFd, c.depth, c.branches, path("outside")));
        close(dirFd);
        // The limit is lowered in a child because it binds the whole process, and a lowered hard
        // limit cannot be raised again without privilege. The child leaves by _exit so that it
        // runs neither the fixture's clean-up nor the rest of the tests.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit r = {kLimit, kLimit};
            // Exit status 2 marks a failed preparation and 1 a failed removal. The parent prints
            // the raw wait status, in which these appear as 512 and 256.
            if (setrlimit(RLIMIT_NOFILE, &r) != 0)
                _exit(2);
            if (c.at) {
                // xdeleteAt takes the open parent directory and a name in it, so the scratch
                // directory is opened here and not the tree.
                int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                _exit(top >= 0 && xdeleteAt(top, "tree") == OK ? 0 : 1);
            }
            _exit(xdeleteSilent(path("tree").c_str()) == OK ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        EXPECT_NE(access(path("tree").c_str(), F_OK), 0);
        EXPECT_EQ(access(path("outside/keep").c_str(), F_OK), 0);
        // A tree left behind would make the next case's mkdir fail and bury the real failure under
        // a second one.
        if (access(path("tree").c_str(), F_OK) == 0)
            return; /* the scratch directory's own clean-up reports what is left */
    }
}

/* An unprivileged owner removes a tree whose directories lack its own read, write or search bits (a
 * finished root file system holds such), deeper than the descriptors kept open: each directory gets
 * the bits back on the way down, through either entry. */
TEST_F(Files, TreeRemovalGivesDirectoriesTheirOwnerBitsBack)
{
    struct passwd *pw = getpwnam("nobody");
    // Root is needed for the chown and for the change of user. The removal itself must not run as
    // root, since root passes permission checks and would succeed without any bits being restored.
    if (pw == nullptr || geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    // Others get search permission only, which is enough for nobody to reach home by its path.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(path("home").c_str(), 0700), 0);
    for (const char *tree : {"home/tree", "home/tree-at"}) {
        std::string p = path(tree);
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        for (int i = 0; i < 40; i++) {
            writeFile(p + "/f", "x");
            ASSERT_EQ(mkdir((p + "/side").c_str(), 0700), 0);
            writeFile(p + "/side/g", "y");
            // With search permission alone the directory can be neither listed nor emptied, so its
            // owner must add read and write before g can go.
            ASSERT_EQ(chmod((p + "/side").c_str(), 0100), 0) << "search only";
            p += "/d";
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        }
        // Climbs from the deepest d back to the tree's root, stopping once p is shorter than that
        // root. Each level adds the two characters "/d", so the parity of the length is the same
        // throughout one tree. The names "home/tree" and "home/tree-at" differ by 3 characters, so
        // one tree becomes 0500 at every level (not writable) and the other 0300 (not readable).
        for (; p.size() >= path(tree).size(); p = p.substr(0, p.rfind('/')))
            ASSERT_EQ(chmod(p.c_str(), p.size() % 2 ? 0500 : 0300), 0);
    }
    // Home itself changes owner too; nobody needs write permission there to remove the two trees'
    // top entries.
    ASSERT_EQ(system(("chown -R nobody '" + path("home") + "'").c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the privilege to change it.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(2);
        int home = open(path("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok =
            xdeleteSilent(path("home/tree").c_str()) == OK && home >= 0 && xdeleteAt(home, "tree-at") == OK;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_NE(access(path("home/tree").c_str(), F_OK), 0);
    EXPECT_NE(access(path("home/tree-at").c_str(), F_OK), 0);
}

/* Where directories cannot be moved up to the top (an overlay mount without redirects refuses to
 * move a directory of its lower layer), the removal of a deep tree still needs only a bounded number
 * of descriptors. Run as root in a mount namespace of its own. */
TEST_F(Files, TreeRemovalWithoutMovesNeedsBoundedDescriptorsToo)
{
    for (const char *d : {"lower", "upper", "work", "merged"})
        ASSERT_EQ(mkdir(path(d).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("lower/tree").c_str(), 0700), 0);
    int dirFd = open(path("lower/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The link at the bottom dangles here, as this test makes no "outside"; symlinkat does not ask
    // for an existing target. The chain is built before the mount because a lower layer should not
    // change while it is mounted.
    ASSERT_TRUE(makeChain(dirFd, 300, 0, path("outside")));
    close(dirFd);
    // The child reports "no overlay here" by this exit status, distinct from its 0, 1 and 2,
    // because a GTEST_SKIP in the child would be lost with that process.
    constexpr int kSkip = 77;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With redirect_dir=off, renaming a directory that comes from the lower layer fails with
        // EXDEV, which takes away the option of moving deep directories upwards.
        std::string opts = "lowerdir=" + path("lower") + ",upperdir=" + path("upper") + ",workdir=" + path("work") +
                           ",redirect_dir=off";
        // Propagation is made private before the overlay is mounted, so the mount does not reach
        // the parent's namespace. It disappears with the child, and no umount is needed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", path("merged").c_str(), "overlay", 0, opts.c_str()) != 0)
            _exit(kSkip);
        struct rlimit r = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            _exit(2);
        std::string tree = path("merged/tree");
        // Whether the tree is gone must be checked here: the parent has no overlay mounted on
        // merged and would see just the empty directory.
        _exit(xdeleteSilent(tree.c_str()) == OK && access(tree.c_str(), F_OK) != 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (WEXITSTATUS(st) == kSkip)
        GTEST_SKIP() << "no overlay mount in a mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Files, JsonFileRoundTripsWithExactMode)
{
    // Without an explicit mode change the file would end up as 0660 & ~077 = 0600.
    umask(077);
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "a", "b");
    EXPECT_GT(cJSON_dump_to_file(obj, path("x.json").c_str(), 0660), 0);
    cJSON_Delete(obj);
    EXPECT_EQ(modeOf(path("x.json")) & 07777, 0660u);
    cJSON *back = cJSON_load_from_file(path("x.json").c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(back, "a")->valuestring, "b");
    cJSON_Delete(back);
}

TEST_F(Files, JsonLoadRefusesWhatIsNotABoundedRegularJsonFile)
{
    writeFile(path("bad.json"), "{\"a\":");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The comma expression first creates the file, which truncate requires, and then yields its
    // path. Extending it to one byte past the maximum makes a sparse file, so the limit is tested
    // without writing that much data.
    ASSERT_EQ(truncate((writeFile(path("big.json"), ""), path("big.json")).c_str(), QL_JSON_FILE_MAX + 1), 0);
    struct Case {
        const char *name;
        int err;
    } cases[] = {
        {"bad.json", QMC_EBADMSG},
        {"fifo", EINVAL}, /* must not wait for a writer */
        {"big.json", EFBIG},
        {"missing.json", ENOENT},
        {".", EINVAL},
    };
    for (const Case &c : cases) {
        // Clearing errno keeps the value left by the previous case from passing for this one's.
        errnoSet(0);
        EXPECT_EQ(cJSON_load_from_file(path(c.name).c_str()), nullptr) << c.name;
        EXPECT_EQ(errnoGet(), c.err) << c.name;
    }
}

/* A process's /proc file is read whole when it fits and cut to the buffer, with its NUL, when it
 * does not; a failure leaves an empty text and says why. */
TEST(ProcRead, ReadsWholeOrCutAndFailsWithTheReason)
{
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    // The kernel ends comm with a newline, which getline dropped; it is put back to match the raw
    // bytes that qlProcRead returns.
    comm += "\n";
    // The "cut" case offers 4 bytes, 3 of text and the NUL. A two-letter name plus newline would
    // fit exactly, and nothing would be cut.
    ASSERT_GT(comm.size(), 3u);
    // Kept in a variable of its own because the table stores only the c_str pointer, which must
    // stay valid through the loop.
    const std::string longName(80, 'x');
    struct Case {
        const char *what;
        pid_t pid;
        const char *name;
        size_t size;
        ssize_t got; /* -1: fails with err */
        std::string text;
        int err;
    } cases[] = {
        {"fits", getpid(), "comm", 64, static_cast<ssize_t>(comm.size()), comm, 0},
        {"cut", getpid(), "comm", 4, 3, comm.substr(0, 3), 0},
        {"room for the NUL only", getpid(), "comm", 1, 0, "", 0},
        {"no such process", 0x3fffffff, "comm", 64, -1, "", ENOENT},
        {"path too long", getpid(), longName.c_str(), 64, -1, "", QMC_ENAMETOOLONG},
        {"no name", getpid(), nullptr, 64, -1, "", EINVAL},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The filler exposes a missing NUL: strnlen would then run on to c.size and the text
        // compared below would end in '#' characters.
        memset(buf, '#', sizeof buf);
        errnoSet(0);
        EXPECT_EQ(qlProcRead(c.pid, c.name, buf, c.size), c.got) << c.what;
        EXPECT_EQ(std::string(buf, strnlen(buf, c.size)), c.text) << c.what;
        if (c.got < 0) {
            EXPECT_EQ(errnoGet(), c.err) << c.what;
        }
    }
    // With size 0 there is no room even for the NUL, so the call fails, unlike size 1, which
    // succeeds with an empty text.
    char one = '#';
    EXPECT_EQ(qlProcRead(getpid(), "comm", &one, 0), -1);
    EXPECT_EQ(one, '#') << "a buffer of no bytes is not written";
}

TEST(Terminal, OptionRequestsSwitchEchoOfAPty)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int opts = qlIoctl(slave, QL_FIOGETOPTIONS, 0);
    ASSERT_GE(opts, 0);
    // A fresh pty starts with echo on, which gives the test a known state to switch off and back
    // on.
    EXPECT_EQ(opts & QL_OPT_ECHO, QL_OPT_ECHO);
    // The request sets the whole option word, so echo is cleared from the word just read and the
    // other options are passed back unchanged.
    EXPECT_EQ(qlIoctl(slave, QL_FIOSETOPTIONS, opts & ~QL_OPT_ECHO), 0);
    EXPECT_EQ(qlIoctl(slave, QL_FIOGETOPTIONS, 0) & QL_OPT_ECHO, 0);
    EXPECT_EQ(qlIoctl(slave, QL_FIOSETOPTIONS, opts), 0);
    EXPECT_EQ(qlIoctl(slave, QL_FIOGETOPTIONS, 0) & QL_OPT_ECHO, QL_OPT_ECHO);

    EXPECT_EQ(qlIoctl(slave, 12345, 0), -1);
    EXPECT_EQ(errnoGet(), QMC_ENOTSUP);
    int null = open("/dev/null", O_RDONLY);
    EXPECT_EQ(qlIoctl(null, QL_FIOGETOPTIONS, 0), -1) << "not a terminal";
    close(null);
    close(master);
    close(slave);
}

/* Overlay devices: mounts are made in a private mount namespace of this test process. Each test runs
 * with the new mount API's "lowerdir+" and with the classic form that kernels without it get. */
class Overlay : public ScratchDir, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        qlOverlayUseLowerPlus(GetParam());
        // GTEST_SKIP in SetUp skips the test body, but TearDown still runs and undoes the two
        // process-wide settings, the lowerdir form and the environment variable.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
        ASSERT_EQ(mkdirp(path("ovl").c_str(), 0755), OK);
        // Device names under /overlay are mapped below this directory: /overlay/img becomes
        // ovl/img in the scratch directory.
        setenv(QL_OVERLAY_ROOT_ENV, path("ovl").c_str(), 1);
    }
    void TearDown() override
    {
        qlOverlayUseLowerPlus(true);
        unsetenv(QL_OVERLAY_ROOT_ENV);
        ScratchDir::TearDown();
    }

    /* The mount options of the device's mount in this namespace, "" when it is not mounted. */
    std::string mountLine(const std::string &hostPath)
    {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            // The spaces on both sides make the path match as a whole field, so a search for
            // ovl/img does not find ovl/img2.
            if (line.find(" " + hostPath + " ") != std::string::npos)
                return line;
        }
        return "";
    }

    /* Makes the device `dev`, opened for `access`, over two directories given topmost first. The
     * caller returns when this skipped the test (overlay mounts refused here) or failed it. */
    void makeDevice(const char *dev, int access, std::string top, std::string bottom)
    {
        int fd = qlOpen(dev, access | O_CREAT | O_EXCL, 0777);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        // 0777 is requested and 0755 expected, so the write bits of group and others are dropped.
        // A failed fstat counts as mode 0 and fails the check too.
        EXPECT_EQ(fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0u, 0755u) << "others may write to the device";
        // OVL_DIRS takes pointers to writable characters. The strings are passed by value, so
        // these pointers refer to copies that live until the ioctl has returned.
        char *dirs[] = {top.data(), bottom.data()};
        OVL_DIRS od{dirs, 2};
        int r = qlIoctl(fd, QL_OVL_CREATE, reinterpret_cast<intptr_t>(&od));
        qlClose(fd);
        if (r != 0 && (errno == EPERM || errno == ENODEV))
            GTEST_SKIP() << "overlay mounts refused here: " << strerror(errno);
        ASSERT_EQ(r, 0) << strerror(errno);
    }
};

TEST_P(Overlay, DeviceStacksLowerDirectoriesTopmostFirst)
{
    for (const char *d : {"l1", "l2"})
        ASSERT_EQ(mkdirp(path(d).c_str(), 0755), OK);
    writeFile(path("l1/same"), "top");
    writeFile(path("l2/same"), "bottom");
    writeFile(path("l2/only"), "low");

    int root = qlOpen("/overlay", O_RDONLY, 0);
    ASSERT_GE(root, 0) << "the overlay prefix opens when its host directory exists";
    qlClose(root);

    makeDevice("/overlay/img", O_RDONLY, path("l1"), path("l2"));
    // A skip or a failed ASSERT inside makeDevice returns only from that helper, so the test has
    // to stop itself here before it touches a device that was not made.
    if (IsSkipped() || HasFatalFailure())
        return;

    std::ifstream same(path("ovl/img/same")), only(path("ovl/img/only"));
    std::string s1, s2;
    same >> s1;
    only >> s2;
    EXPECT_EQ(s1, "top");
    EXPECT_EQ(s2, "low");
    EXPECT_LT(open(path("ovl/img/new").c_str(), O_CREAT | O_WRONLY, 0600), 0) << "no upper: read-only";
    std::string line = mountLine(path("ovl/img"));
    // The leading space ties the match to the start of the mount options field. A device opened
    // O_RDONLY has both directories as lower layers and is mounted read-only.
    EXPECT_NE(line.find(" ro,nosuid,nodev"), std::string::npos) << line;
    // The option name shown by the kernel reveals which of the two mount forms was really used, so
    // a silent fallback to the classic one would fail here.
    EXPECT_NE(line.find(GetParam() ? "lowerdir+" : "lowerdir="), std::string::npos) << line;

    EXPECT_LT(qlOpen("/overlay/img", O_RDONLY | O_CREAT | O_EXCL, 0777), 0);
    EXPECT_EQ(errnoGet(), EEXIST);

    // O_EXCL without O_CREAT opens the existing device, in contrast to the creating open just
    // above, which must fail.
    int fd = qlOpen("/overlay/img", O_EXCL, 0777);
    ASSERT_GE(fd, 0);
    // The streams same and only are still open on the mount at this point, so removal has to
    // succeed while its files are in use. It takes away the host directory as well as the mount.
    EXPECT_EQ(qlIoctl(fd, QL_OVL_REMOVE, 0), 0) << strerror(errno);
    qlClose(fd);
    EXPECT_NE(access(path("ovl/img").c_str(), F_OK), 0);
}

TEST_P(Overlay, WritableDeviceWritesToItsUpperDirectory)
{
    /* Names the classic option text could not carry as they are. */
    for (const char *d : {"up:per,x", "low,er:y"})
        ASSERT_EQ(mkdirp(path(d).c_str(), 0755), OK);
    // In the classic option text a comma separates options and a colon separates lower
    // directories, so both must be escaped or avoided for these names to work.
    writeFile(path("low,er:y/base"), "b");
    // Opened O_RDWR, the device uses the topmost directory as its writable upper layer and the
    // other as the lower one.
    makeDevice("/overlay/ctr", O_RDWR, path("up:per,x"), path("low,er:y"));
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_NE(mountLine(path("ovl/ctr")).find(" rw,nosuid,nodev"), std::string::npos);
    writeFile(path("ovl/ctr/new"), "n");
    EXPECT_EQ(access(path("up:per,x/new").c_str(), F_OK), 0);
    EXPECT_EQ(access(path("ovl/ctr/base").c_str(), F_OK), 0);
    // This device is not removed through QL_OVL_REMOVE, so it is unmounted by hand; the scratch
    // directory's clean-up could not rmdir an active mount point.
    EXPECT_EQ(umount2(path("ovl/ctr").c_str(), MNT_DETACH), 0);
}

TEST_P(Overlay, DeviceNamesStayInsideTheOverlayRoot)
{
    // The names try to climb out and back down, to add a second level, and to name the parent
    // itself. Each must be refused with EINVAL.
    for (const char *p : {"/overlay/../escape", "/overlay/a/b", "/overlay/.."}) {
        EXPECT_LT(qlOpen(p, O_RDONLY | O_CREAT | O_EXCL, 0777), 0) << p;
        EXPECT_EQ(errnoGet(), EINVAL) << p;
    }
    // The overlay root is ovl in the scratch directory, so /overlay/../escape would have landed
    // exactly here.
    EXPECT_NE(access(path("escape").c_str(), F_OK), 0);
}

// Each test runs twice, and the suffix tells the runs apart, as in
// Mount/Overlay.DeviceNamesStayInsideTheOverlayRoot/ClassicOptions.
INSTANTIATE_TEST_SUITE_P(Mount, Overlay, testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "LowerdirPlus" : "ClassicOptions"); });

} // namespace
