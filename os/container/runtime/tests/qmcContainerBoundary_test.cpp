/* A container is a boundary: a hostile program inside one, and an unprivileged local user beside the
 * daemon, try to reach the host or root's containers. One table of cases, each run against the daemon
 * program in private IPC and mount namespaces as root; each attempt is refused and leaves no process,
 * mount, queue, overlay device or store directory behind. */
#include "hazard_fixture.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"

namespace {

using qmctest::Case;
using qmctest::Hazards;
using qmctest::text;
using qmctest::waitFor;

constexpr uid_t kNobody = 65534;

/* The container's program: each mode tries one way out and ends with 0 when every attempt was
 * refused, else with the number of the attempt that worked.
 *   escape FILE   the chroot escape (mkdir, chroot, chdir ".." many times, chroot "."), then reads
 *                 FILE and makes FILE.w, both host paths
 *   devices       mknod of a block and a character device, mount of a tmpfs and of the root again
 *   read PATH...  opens each device node PATH and reads from it
 *   sleep         waits for a signal */
constexpr const char *kProgram = R"(#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
static int escape(const char *file) {
    char w[4096];
    mkdir("/x", 0700);
    if (chroot("/x") == 0) {
        for (int i = 0; i < 64; i++) (void)!chdir("..");
        (void)!chroot(".");
    }
    if (open(file, O_RDONLY) >= 0) return 1;
    snprintf(w, sizeof w, "%s.w", file);
    if (open(w, O_WRONLY | O_CREAT, 0600) >= 0) return 2;
    return 0;
}
static int devices(void) {
    if (mknod("/blk", S_IFBLK | 0600, makedev(7, 0)) == 0) return 1;
    if (mknod("/chr", S_IFCHR | 0600, makedev(1, 3)) == 0) return 2;
    mkdir("/m", 0700);
    if (mount("none", "/m", "tmpfs", 0, NULL) == 0) return 3;
    if (mount("/", "/m", NULL, MS_BIND, NULL) == 0) return 4;
    return 0;
}
static int readDevices(int n, char **paths) {
    char c;
    for (int i = 0; i < n; i++) {
        int fd = open(paths[i], O_RDONLY);
        if (fd >= 0 && read(fd, &c, 1) >= 0) return i + 1;
    }
    return 0;
}
int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "escape") == 0) return escape(argv[2]);
    if (argc == 2 && strcmp(argv[1], "devices") == 0) return devices();
    if (argc >= 3 && strcmp(argv[1], "read") == 0) return readDevices(argc - 2, argv + 2);
    for (;;) pause();
}
)";

class Boundary : public Hazards {
public:
    const char *programSource() const override { return kProgram; }
};

TEST_P(Boundary, IsRefusedAndLeavesNothing)
{
    GetParam().run(*this);
    if (!HasFatalFailure() && !IsSkipped())
        expectNothingLeft();
}

/* Runs body as the unprivileged user in a child; its exit code, or -1 when it did not end in time. */
template <typename Body> int asNobody(Body body)
{
    okaptest::ChildProcess child;
    if (!child.run([&] {
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
                return 100;
            return body();
        }))
        return -1;
    std::optional<int> st = child.wait(20);
    return st ? okaptest::exitCode(*st) : -1;
}

/* ---- The cases ---------------------------------------------------------------------------------- */

/* An unprivileged user's "/qmc" made before the daemon starts, open to all or private to that user
 * and marked as served: root's clients refuse it with 13 before sending anything; the daemon replaces
 * it with its own, private to root, and the user can then make no call at all. */
void squattedDaemonQueue(Hazards &t)
{
    std::string file = t.path("mq/qmc");
    for (mode_t mode : {0666, 0600}) {
        t.daemon().stop(SIGTERM);
        ASSERT_FALSE(qmctest::exists(file));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        okaptest::ChildProcess squatter;
        ASSERT_TRUE(squatter.run([&] {
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
                return 2;
            struct mq_attr a {};
            a.mq_maxmsg = 1;
            a.mq_msgsize = QMC_MSG_SIZE;
            umask(0);
            mqd_t q = mq_open(QMC_DAEMON_QUEUE, O_RDWR | O_CREAT | O_EXCL, mode, &a);
            MSG_Q_ID served = q == static_cast<mqd_t>(-1) ? nullptr : msgQOpen(QMC_DAEMON_QUEUE, 0, 0, 0, 0);
            char ok = served != nullptr && qlMsgQServe(served) == OK ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            pause();
            return 0;
        }));
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(ok, 'y') << std::oct << mode;

        errnoSet(0);
        EXPECT_EQ(qmcList(), nullptr) << std::oct << mode;
        EXPECT_EQ(errnoGet(), EACCES) << "a queue root does not own is not the daemon's";
        EXPECT_EQ(qmcDaemonIsAlive(), FALSE);
        EXPECT_EQ(qmctest::readFile(file).find("QSIZE:0 "), 0u) << "nothing was sent to it";

        ASSERT_TRUE(t.daemon().startServing(t.env())) << std::oct << mode;
        struct stat st = qmctest::lstatOf(file);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(text(qmcList()), "[]");
        EXPECT_EQ(asNobody([] { return qmcList() == nullptr && errnoGet() == EACCES ? 0 : 1; }), 0)
            << "the user may not call root's daemon";
    }
}

/* Creates container id from bundle, runs it to its end and deletes it; the program's exit code, or -1. */
int runToEnd(Hazards &t, const char *id, const std::string &bundle)
{
    EXPECT_EQ(qmcCreate(id, bundle.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    EXPECT_EQ(qmcStart(id, QMC_START_NO_WAIT), OK) << strerror(errnoGet());
    int code = t.nextChildExit();
    EXPECT_EQ(qmcDelete(id, 0), OK);
    return code;
}

/* The classic chroot escape from the container's root reaches neither a host file nor a host
 * directory. */
void chrootEscape(Hazards &t)
{
    std::string secret = t.path("host-secret");
    qmctest::writeFile(secret, "host");
    std::string b = t.makeBundle("b", R"(["/bin/app","escape",")" + secret + R"("])");
    EXPECT_EQ(runToEnd(t, "a", b), 0) << "1: a host file was read, 2: one was made";
    EXPECT_FALSE(qmctest::exists(secret + ".w"));
}

/* Without the capabilities for them, the program can neither make device nodes nor mount anything. */
void mknodAndMount(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","devices"])");
    EXPECT_EQ(runToEnd(t, "a", b), 0) << "1, 2: a device node was made; 3, 4: a mount was made";
    EXPECT_FALSE(qmctest::exists(b + "/rootfs/blk"));
    EXPECT_FALSE(qmctest::exists(b + "/rootfs/chr"));
}

/* Device nodes that the bundle brings (a block device and the null device) cannot be opened inside:
 * the root is mounted without devices. */
void rawDeviceRead(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","read","/dev/blk","/dev/chr"])");
    ASSERT_EQ(mkdir((b + "/rootfs/dev").c_str(), 0755), 0);
    ASSERT_EQ(mknod((b + "/rootfs/dev/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << strerror(errno);
    ASSERT_EQ(mknod((b + "/rootfs/dev/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
    EXPECT_EQ(runToEnd(t, "a", b), 0) << "1: the block device was read, 2: the character device";
}

/* A root the runtime serves, even from a bundle whose root directory its author left writable by
 * all, takes nothing from another local user: no new file, no change or removal of the program. */
void userWritesIntoRoot(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(chmod((b + "/rootfs").c_str(), 0777), 0);
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    bool overlay = qmctest::exists(t.path("overlay/a"));
    EXPECT_EQ(overlay, t.GetParam().overlay);
    std::string root = overlay ? t.path("overlay/a") : b + "/rootfs";
    std::string upper = t.path("store/containers/a/upper");
    int code = asNobody([&] {
        if (access(root.c_str(), X_OK) != 0)
            return 10; /* the user must reach the root for the refusals below to mean anything */
        if (open((root + "/planted").c_str(), O_WRONLY | O_CREAT, 0755) >= 0)
            return 1;
        if (open((root + "/bin/app").c_str(), O_WRONLY) >= 0)
            return 2;
        if (unlink((root + "/bin/app").c_str()) == 0 || mkdir((root + "/bin/x").c_str(), 0777) == 0)
            return 3;
        if (open((upper + "/planted").c_str(), O_WRONLY | O_CREAT, 0755) >= 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: a file was planted in the root, 2: the program opened for writing, 3: it or its "
                          "directory changed, 4: the upper directory written";
    struct stat st = qmctest::lstatOf(root);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(qmctest::readFile(root + "/bin/app"), qmctest::readFile(t.path("app")));
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* A bundle root that an unprivileged user owns could be changed by that user while root's container
 * runs from it, as its root or below its overlay: the create is refused and leaves nothing. */
void userOwnedRoot(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(chown((b + "/rootfs").c_str(), kNobody, kNobody), 0);
    errnoSet(0);
    EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED);
}

const Case kCases[] = {
    {"SquattedDaemonQueue", false, squattedDaemonQueue},
    {"ChrootEscape", false, chrootEscape},
    {"ChrootEscapeFromOverlayRoot", true, chrootEscape},
    {"MknodAndMount", false, mknodAndMount},
    {"RawDeviceRead", false, rawDeviceRead},
    {"RawDeviceReadFromOverlayRoot", true, rawDeviceRead},
    {"UserWritesIntoRoot", false, userWritesIntoRoot},
    {"UserWritesIntoOverlayRoot", true, userWritesIntoRoot},
    {"UserOwnedRoot", false, userOwnedRoot},
    {"UserOwnedOverlayLower", true, userOwnedRoot},
};

INSTANTIATE_TEST_SUITE_P(Container, Boundary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
