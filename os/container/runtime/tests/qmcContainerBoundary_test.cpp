/* A container is a boundary: a hostile program inside one, and an unprivileged local user beside the
 * daemon, try to reach the host or root's containers. One table of cases, each run against the daemon
 * program in private IPC and mount namespaces as root; each attempt is refused and leaves no process,
 * mount, queue, overlay device or store directory behind. */
#include "hazard_fixture.h"

#include <cerrno>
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

const Case kCases[] = {
    {"SquattedDaemonQueue", false, squattedDaemonQueue},
};

INSTANTIATE_TEST_SUITE_P(Container, Boundary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
