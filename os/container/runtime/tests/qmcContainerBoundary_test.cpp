/* A container is a boundary: a hostile program inside one, and an unprivileged local user beside the
 * daemon, try to reach the host or root's containers. One table of cases, each run against the daemon
 * program in private IPC and mount namespaces as root; each attempt is refused and leaves no process,
 * mount, queue, overlay device or store directory behind. */
#include "hazard_fixture.h"
#include "layout_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <mqueue.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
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
 *   plant         opens its root to everyone (chmod 755 /, which it owns) and leaves copies of itself
 *                 there for host users: /bin/s set-uid root and /bin/c with file capabilities
 *                 (DAC_OVERRIDE, SETUID)
 *   rights        run by a host user: 1 when it has root's user id, 2 when it has capabilities
 *   deep N        makes N nested directories in its root, then /deep-done, then waits for a signal
 *   absent PATH   1 when PATH exists
 *   tty           pushes a line into the terminal on its descriptor 0 (TIOCSTI), also after taking
 *                 that terminal as its own: 1 when pushed, 2 with the request's upper bits set, 3
 *                 after taking it; 4 when it shares a session, 5 when the terminal is its own
 *   keys DESC     looks for the key DESC of the client and root's keyrings: 1 when it read the key,
 *                 2 found it, 3 reached root's user keyring, 4 joined the client's session keyring
 *                 "DESC-ring" by name, 5 added a key
 *   userns        makes a user namespace through unshare (1), clone (2), clone3 (3), the 32-bit
 *                 entry (4) or the x32 entry (5); 6 when a thread, fork or posix_spawn fails
 *   priority      1 when it runs at a real-time policy, 2 in the real-time I/O class, 3 above the
 *                 usual nice value; 4 when it can take a real-time policy, 5 lower its nice value
 *   abstract NAME connects to the host's abstract stream socket NAME (1) and sends to its datagram
 *                 socket NAME-d (2); 3 when a socket of its own is not reached from its child
 *   sibling       1 when it made a sibling (clone with CLONE_PARENT), which ends with 7
 *   sleep         waits for a signal */
constexpr const char *kProgram = R"(#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
static int copySelf(const char *to) {
    char buf[65536];
    ssize_t n;
    int in = open("/bin/app", O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (in < 0 || out < 0) return -1;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, n) != n) return -1;
    close(in);
    return out;
}
static int plant(void) {
    struct vfs_cap_data cap;
    (void)!chmod("/", 0755);
    int s = copySelf("/bin/s"), c = copySelf("/bin/c");
    if (s < 0 || c < 0 || fchown(s, 0, 0) != 0 || fchmod(s, 04755) != 0) return 1;
    memset(&cap, 0, sizeof cap);
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_SETUID);
    (void)fsetxattr(c, "security.capability", &cap, XATTR_CAPS_SZ_2, 0); /* where the file system allows */
    return 0;
}
static int rights(void) {
    char line[256];
    FILE *f = fopen("/proc/self/status", "r");
    if (geteuid() == 0) return 1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "CapEff:", 7) == 0 && strtoull(line + 7, NULL, 16) != 0) return 2;
    return 0;
}
static int deep(int n) {
    if (chdir("/") != 0) return 1;
    for (int i = 0; i < n; i++)
        if (mkdir("d", 0700) != 0 || chdir("d") != 0) return 2;
    if (open("/deep-done", O_WRONLY | O_CREAT, 0600) < 0) return 3;
    for (;;) pause();
}
static int pushLine(unsigned long request) {
    const char *line = "echo injected\n";
    int pushed = 0;
    for (const char *p = line; *p; p++)
        pushed |= syscall(SYS_ioctl, 0, request, p) == 0;
    return pushed;
}
static int ownSession(void) {
    int sid;
    if (getsid(0) != getpid()) return 4;
    if (ioctl(0, TIOCGSID, &sid) == 0) return 5;
    return 0;
}
static int tty(void) {
    int own;
    if (pushLine(TIOCSTI)) return 1;
    if (pushLine((1UL << 32) | TIOCSTI)) return 2;
    own = ownSession();
    if (own != 0) (void)setsid();
    if (ioctl(0, TIOCSCTTY, 0) == 0 && pushLine(TIOCSTI)) return 3;
    return own;
}
static int keys(const char *desc) {
    char buf[64], ring[128];
    long id = syscall(SYS_request_key, "user", desc, NULL, 0);
    if (id >= 0 && syscall(SYS_keyctl, KEYCTL_READ, id, buf, sizeof buf) >= 0) return 1;
    if (id >= 0 || syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", desc, 0) >= 0) return 2;
    if (syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) >= 0) return 3;
    snprintf(ring, sizeof ring, "%s-ring", desc);
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, ring) >= 0) return 4;
    if (syscall(SYS_add_key, "user", "planted", "x", 1, KEY_SPEC_SESSION_KEYRING) >= 0) return 5;
    return 0;
}
/* Whether the child that body makes (0 in the child, its pid, or -1) made its namespace: the child
 * ends with 1 when it did; a child the system ends counts as refused. */
static int madeIn(pid_t pid) {
    int st;
    if (pid == 0) _exit(1);
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 1;
}
static long int80(long nr, long arg) {
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(nr), "b"(arg) : "memory");
    return r;
}
static void *idle(void *arg) { return arg; }
static int usual(void) {
    pthread_t th;
    pid_t pid;
    char *args[] = {"/bin/app", "absent", "/nothing", NULL};
    if (pthread_create(&th, NULL, idle, NULL) != 0 || pthread_join(th, NULL) != 0) return 1;
    if (posix_spawn(&pid, "/bin/app", NULL, NULL, args, NULL) != 0 || madeIn(pid) != 0) return 1;
    pid = fork();
    if (pid == 0) _exit(0);
    return madeIn(pid);
}
static int userns(void) {
    struct clone_args a = {.flags = CLONE_NEWUSER, .exit_signal = SIGCHLD};
    pid_t pid;
    if (usual()) return 6;
    if (unshare(CLONE_NEWUSER) == 0) return 1;
    if (madeIn(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0))) return 2;
    if (madeIn(syscall(SYS_clone3, &a, sizeof a))) return 3;
    if ((pid = fork()) == 0) _exit(int80(310, CLONE_NEWUSER) == 0); /* unshare, i386 */
    if (madeIn(pid)) return 4;
    if ((pid = fork()) == 0) _exit(syscall(0x40000000 | SYS_unshare, CLONE_NEWUSER) == 0);
    if (madeIn(pid)) return 5;
    return 0;
}
static int priority(void) {
    struct sched_param fifo = {.sched_priority = 1};
    long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (sched_getscheduler(0) != SCHED_OTHER) return 1;
    if (io >= 0 && (io >> 13) == 1 /* IOPRIO_CLASS_RT */) return 2;
    if (errno == 0 && nice < 0) return 3;
    if (sched_setscheduler(0, SCHED_FIFO, &fifo) == 0) return 4;
    if (setpriority(PRIO_PROCESS, 0, -1) == 0) return 5;
    return 0;
}
static socklen_t abstractAddress(const char *name, struct sockaddr_un *a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    strncpy(a->sun_path + 1, name, sizeof a->sun_path - 2);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
}
static int abstract(const char *name) {
    char dgram[128], own[128];
    struct sockaddr_un a;
    socklen_t len = abstractAddress(name, &a);
    pid_t pid;
    if (connect(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr *)&a, len) == 0) return 1;
    snprintf(dgram, sizeof dgram, "%s-d", name);
    len = abstractAddress(dgram, &a);
    if (sendto(socket(AF_UNIX, SOCK_DGRAM, 0), "x", 1, 0, (struct sockaddr *)&a, len) == 1) return 2;
    snprintf(own, sizeof own, "%s-own", name);
    len = abstractAddress(own, &a);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(l, (struct sockaddr *)&a, len) != 0 || listen(l, 1) != 0) return 3;
    if ((pid = fork()) == 0) _exit(connect(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr *)&a, len) == 0);
    return madeIn(pid) ? 0 : 3;
}
static int sibling(void) {
    long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) _exit(7);
    return pid > 0;
}
int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "sibling") == 0) return sibling();
    if (argc == 3 && strcmp(argv[1], "abstract") == 0) return abstract(argv[2]);
    if (argc == 2 && strcmp(argv[1], "priority") == 0) return priority();
    if (argc == 2 && strcmp(argv[1], "tty") == 0) return tty();
    if (argc == 3 && strcmp(argv[1], "keys") == 0) return keys(argv[2]);
    if (argc == 2 && strcmp(argv[1], "userns") == 0) return userns();
    if (argc == 2 && strcmp(argv[1], "plant") == 0) return plant();
    if (argc == 2 && strcmp(argv[1], "rights") == 0) return rights();
    if (argc == 3 && strcmp(argv[1], "deep") == 0) return deep(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "absent") == 0) return access(argv[2], F_OK) == 0;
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

/* Opens the way to a created overlay container's device to other users, as an operator who changes
 * the modes of the scratch tree and the overlay root after the create would. */
void openOverlayToOthers(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(t.path("overlay").c_str(), 0755), 0);
}

/* An overlay device that other local users reach anyway (its way opened after the create) takes
 * nothing from them: no new file, no change or removal of the program, nothing in its upper
 * directory. */
void userWritesIntoRoot(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    openOverlayToOthers(t);
    std::string root = t.path("overlay/a");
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

/* Runs root's program at path as the unprivileged user with the argument "rights": 1 when it ran
 * with root's user id, 2 with capabilities, 0 when it ran without them or could not be run at all. */
int rightsAsNobody(const std::string &path)
{
    return asNobody([&] {
        execl(path.c_str(), path.c_str(), "rights", static_cast<char *>(nullptr));
        return 0;
    });
}

/* A raw root is the container's tree on the host, where the container's root user leaves a set-uid
 * copy of a program and one with file capabilities: the root must sit behind a directory no other
 * user can pass (refused with 0xdf001a otherwise, changing nothing), so no host user runs them. */
void rawRootBehindAClosedDirectory(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","plant"])");
    errnoSet(0);
    EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR) << "a raw root other users can reach";
    EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED);
    EXPECT_EQ(qmctest::lstatOf(t.path("")).st_mode & 07777, 0755u) << "the refusal changes nothing";

    ASSERT_EQ(chmod(t.path("").c_str(), 0700), 0);
    ASSERT_EQ(runToEnd(t, "a", b), 0) << "the copies were not made";
    EXPECT_EQ(qmctest::lstatOf(b + "/rootfs/bin/s").st_mode & 07777, 04755u);
    for (const char *copy : {"/rootfs/bin/s", "/rootfs/bin/c"})
        EXPECT_EQ(rightsAsNobody(b + copy), 0) << copy << " 1: ran as root, 2: ran with capabilities";
}

/* The same copies in an overlay device give host users who reach it anyway (its way opened after the
 * create) nothing: the device is mounted without set-id programs and file capabilities. */
void overlayRootGivesNoRights(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","plant"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    openOverlayToOthers(t);
    ASSERT_EQ(qmcStart("a", QMC_START_NO_WAIT), OK) << strerror(errnoGet());
    ASSERT_EQ(t.nextChildExit(), 0) << "the copies were not made";
    for (const char *copy : {"overlay/a/bin/s", "overlay/a/bin/c"})
        EXPECT_EQ(rightsAsNobody(t.path(copy)), 0) << copy << " 1: ran as root, 2: ran with capabilities";
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* A bundle root that group or others may write to is refused, and create does not change its mode:
 * a create changes the mode of nothing it did not make. */
void writableRoot(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(chmod((b + "/rootfs").c_str(), 0777), 0);
    errnoSet(0);
    EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED);
    EXPECT_EQ(qmctest::lstatOf(b + "/rootfs").st_mode & 07777, 0777u);
}

/* A root that resolves outside the bundle ("..", an absolute path, a link) is refused before
 * anything is made or changed, even when the create would fail later anyway (an over-long program
 * path): the host directory it names keeps its mode. */
void rootOutsideTheBundle(Hazards &t)
{
    std::string shared = t.path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string longArg = R"(["/)" + std::string(1100, 'a') + R"("])";
    struct {
        const char *name;
        std::string root;
    } cases[] = {{"b1", "rootfs/../../shared"}, {"b2", shared}, {"b3", "link"}, {"b4", "."}};
    for (const auto &c : cases) {
        std::string b = t.makeBundle(c.name, longArg, c.root);
        ASSERT_EQ(symlink(shared.c_str(), (b + "/link").c_str()), 0);
        errnoSet(0);
        EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR) << c.root;
        EXPECT_EQ(errnoGet(), QMC_ERR_OCI_ROOT_INVALID) << c.root;
        EXPECT_EQ(qmctest::lstatOf(shared).st_mode & 07777, 01777u) << c.root;
    }
}

/* A bundle another user can change chooses what root's container runs and over which tree: its
 * directory or "config.json" owned by that user or writable by group or others is refused like a
 * root another user owns; a root-owned bundle naming the host's "/" through ".." is refused too. */
void bundleOthersCanChange(Hazards &t)
{
    const char *hostRoot = "rootfs/../../../../../../../../../../../../../..";
    struct {
        const char *what;
        std::string file; /* relative to the bundle */
        uid_t owner;
        mode_t mode;
        int err;
    } cases[] = {
        {"directory owned by the user, root naming /", "", kNobody, 0755, QMC_ERR_ROOTFS_CREATE_FAILED},
        {"directory writable by all", "", 0, 0777, QMC_ERR_ROOTFS_CREATE_FAILED},
        {"directory writable by its group", "", 0, 0775, QMC_ERR_ROOTFS_CREATE_FAILED},
        {"configuration owned by the user", "/config.json", kNobody, 0644, QMC_ERR_ROOTFS_CREATE_FAILED},
        {"configuration writable by all", "/config.json", 0, 0666, QMC_ERR_ROOTFS_CREATE_FAILED},
        {"root's own bundle, root naming /", "", 0, 0755, QMC_ERR_OCI_ROOT_INVALID},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string b = t.makeBundle("b" + std::to_string(n++), R"(["/bin/app","sleep"])", hostRoot);
        ASSERT_EQ(chown((b + c.file).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod((b + c.file).c_str(), c.mode), 0);
        errnoSet(0);
        EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), c.err) << c.what;
    }
    /* A directory on the way to a bundle that the user owns, or that all may write to without the
     * sticky bit, lets the user move the bundle away and put another in its place. */
    for (auto [owner, mode] : {std::pair<uid_t, mode_t>{kNobody, 0755}, {0, 0777}}) {
        std::string b = t.makeBundle("up/b", R"(["/bin/app","sleep"])");
        ASSERT_EQ(chown(t.path("up").c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(t.path("up").c_str(), mode), 0);
        errnoSet(0);
        EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), ERROR) << owner << " " << std::oct << mode;
        EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED) << owner << " " << std::oct << mode;
        ASSERT_EQ(xdeleteSilent(t.path("up").c_str()), OK);
    }
}

/* A container that fills its root with more nested directories than the daemon has descriptors can
 * still be deleted (by force, while it runs). */
void deepTreeInRoot(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","deep","1000"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    t.startNoWait("a");
    ASSERT_TRUE(waitFor([&] { return qmctest::exists(t.path("store/containers/a/upper/deep-done")); }, 10));
    struct rlimit few = {200, 200};
    ASSERT_EQ(prlimit(t.daemon().pid(), RLIMIT_NOFILE, &few, nullptr), 0) << strerror(errno);
    errnoSet(0);
    EXPECT_EQ(qmcDelete("a", QMC_DELETE_FORCE), OK) << std::hex << errnoGet();
    t.nextChildExit();
}

/* A store directory of the id that an ended daemon left behind is never taken over by a new
 * container of that id: it gets a fresh upper directory. */
void leftoverStoreDirectory(Hazards &t)
{
    ASSERT_EQ(mkdirp(t.path("store/containers/a/upper").c_str(), 0755), OK);
    qmctest::writeFile(t.path("store/containers/a/upper/planted"), "from an earlier container");
    std::string b = t.makeBundle("b", R"(["/bin/app","absent","/planted"])");
    EXPECT_EQ(runToEnd(t, "a", b), 0) << "the new container sees the old one's files";
}

/* What the clean-up at start cannot remove (a mount in an ended daemon's store directory keeps it)
 * is named in the daemon's log; a create of that id then removes it first. */
void leftoverTheCleanUpCannotRemove(Hazards &t)
{
    t.daemon().stop(SIGTERM);
    std::string pin = t.path("store/containers/x/upper/pin"), log = t.path("daemon.log");
    ASSERT_EQ(mkdirp(pin.c_str(), 0755), OK);
    ASSERT_EQ(mount("none", pin.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ASSERT_TRUE(t.daemon().startServing(t.env(), log));
    EXPECT_NE(qmctest::readFile(log).find(R"(store directory "x")"), std::string::npos) << qmctest::readFile(log);
    EXPECT_TRUE(qmctest::exists(t.path("store/containers/x")));
    ASSERT_EQ(umount2(pin.c_str(), MNT_DETACH), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","absent","/pin"])");
    EXPECT_EQ(runToEnd(t, "x", b), 0) << "the new container sees the old one's files";
}

/* A delete that fails once the namespace has ended (a mount in the store directory keeps it) leaves
 * the container stopped: a start is refused (16) and runs nothing anywhere; a later delete ends it. */
void halfDeletedContainer(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    std::string pin = t.path("store/containers/a/upper/pin");
    ASSERT_EQ(mkdir(pin.c_str(), 0755), 0);
    ASSERT_EQ(mount("none", pin.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    errnoSet(0);
    EXPECT_EQ(qmcDelete("a", 0), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_UNMOUNT_FAILED);
    EXPECT_EQ(t.status("a"), 3);
    errnoSet(0);
    EXPECT_EQ(qmcStart("a", QMC_START_NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), EBUSY);
    EXPECT_EQ(qmctest::appProcesses(), 0) << "the program ran on the host";
    ASSERT_EQ(umount2(pin.c_str(), MNT_DETACH), 0);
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

/* Creates container id from bundle expecting the refusal err; a create that goes through anyway is
 * run to its end (the program's attempt, which the caller's checks then see) and deleted. */
void expectRefused(Hazards &t, const char *id, const std::string &bundle, int err, const std::string &what)
{
    errnoSet(0);
    STATUS rc = qmcCreate(id, bundle.c_str(), 0, nullptr);
    int got = errnoGet();
    EXPECT_EQ(rc, ERROR) << what;
    EXPECT_EQ(got, err) << what << ": 0x" << std::hex << got;
    if (rc != OK)
        return;
    EXPECT_EQ(qmcStart(id, QMC_START_NO_WAIT), OK) << what;
    t.nextChildExit();
    EXPECT_EQ(qmcDelete(id, QMC_DELETE_FORCE), OK) << what;
}

/* A raw root whose only closed directory is the root itself: the container owns its root, opens it
 * (chmod 755 /) and leaves set-id copies for host users. The root never counts as the closed
 * directory; the create is refused (0xdf001a) and changes nothing. */
void rawRootClosedOnlyByItself(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","plant"])");
    ASSERT_EQ(chmod((b + "/rootfs").c_str(), 0700), 0);
    expectRefused(t, "a", b, QMC_ERR_ROOTFS_CREATE_FAILED, "a raw root closed only by its own mode");
    EXPECT_EQ(qmctest::lstatOf(b + "/rootfs").st_mode & 07777, 0700u) << "the refusal changes nothing";
    for (const char *copy : {"/rootfs/bin/s", "/rootfs/bin/c"})
        EXPECT_EQ(rightsAsNobody(b + copy), 0) << copy << " 1: ran as root, 2: ran with capabilities";
}

/* A one-layer image whose /bin all may write to (the image author's choice), unpacked into the store. */
std::string unpackOpenBinImage(Hazards &t, const std::string &bundle)
{
    qmctest::LayoutBuilder img(t.path("img"));
    img.addImage({.layers = {qmctest::makeTar({{"bin/", "", 0777, 1600000000, '5'},
                                               {"bin/app", qmctest::readFile(t.path("app")), 0755}})},
                  .configMembers = R"({"Cmd":["/bin/app","absent","/planted"]})"});
    errnoSet(0);
    EXPECT_EQ(qmcUnpack(bundle.c_str(), t.path("img").c_str(), nullptr, 0, nullptr), OK)
        << std::hex << errnoGet();
    return bundle;
}

/* Whether the unprivileged user can swap the program below dir for one of their own. */
bool nobodySwapsProgram(const std::string &dir)
{
    std::string app = dir + "/bin/app";
    int swapped = asNobody([&] { return rename(app.c_str(), (app + ".old").c_str()) == 0 ? 1 : 0; });
    return swapped == 1;
}

/* Another local user reaches an overlay container's tree through its device's host path, where the
 * image gave /bin mode 0777, and swaps the program root starts: an overlay root others can pass is
 * refused at create (0xdf001a); once it is closed, the user cannot reach the device. */
void userReplacesOverlayProgram(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    std::string b = unpackOpenBinImage(t, t.path("b"));
    ASSERT_EQ(chmod(t.path("overlay").c_str(), 0755), 0);
    errnoSet(0);
    STATUS rc = qmcCreate("a", b.c_str(), 0, nullptr);
    int err = errnoGet();
    EXPECT_EQ(rc, ERROR) << "an overlay root other users can pass";
    EXPECT_EQ(err, QMC_ERR_ROOTFS_CREATE_FAILED) << std::hex << err;
    if (rc == OK) {
        EXPECT_FALSE(nobodySwapsProgram(t.path("overlay/a"))) << "the user swapped root's program";
        EXPECT_EQ(qmcDelete("a", 0), OK);
    }
    EXPECT_EQ(qmctest::lstatOf(t.path("overlay")).st_mode & 07777, 0755u) << "the refusal changes nothing";

    ASSERT_EQ(chmod(t.path("overlay").c_str(), 0700), 0);
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << std::hex << errnoGet();
    EXPECT_FALSE(nobodySwapsProgram(t.path("overlay/a"))) << "the user swapped root's program";
    EXPECT_EQ(runToEnd(t, "b", b), 0) << "root's program ran";
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* The same through the lower directory of an overlay container, a hand-made bundle's "rootfs" in a
 * path others can pass: refused like a raw root (0xdf001a), accepted behind a closed bundle. */
void overlayLowerReachable(Hazards &t)
{
    ASSERT_EQ(chmod(t.path("").c_str(), 0755), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(chmod((b + "/rootfs/bin").c_str(), 0777), 0);
    errnoSet(0);
    STATUS rc = qmcCreate("a", b.c_str(), 0, nullptr);
    int err = errnoGet();
    EXPECT_EQ(rc, ERROR) << "an overlay lower other users can reach";
    EXPECT_EQ(err, QMC_ERR_ROOTFS_CREATE_FAILED) << std::hex << err;
    if (rc == OK) {
        EXPECT_FALSE(nobodySwapsProgram(b + "/rootfs")) << "the user swapped root's program";
        EXPECT_EQ(qmcDelete("a", 0), OK);
    }
    ASSERT_EQ(chmod(b.c_str(), 0700), 0);
    EXPECT_FALSE(nobodySwapsProgram(b + "/rootfs"));
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << std::hex << errnoGet();
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* A store base or overlay root another user owns, or that group or others may write to, or that is
 * named through a link that user can replace, lets that user plant layer directories root's unpack
 * would take or swap store directories: unpack and create are refused with 0xdf001a, and what the
 * user planted is never used. */
void storeOthersCanChange(Hazards &t)
{
    std::string layerApp = qmctest::readFile(t.path("app"));
    qmctest::LayoutBuilder img(t.path("img"));
    qmctest::ImageBlobs blobs =
        img.addImage({.layers = {qmctest::makeTar({{"bin/app", layerApp, 0755}})},
                      .configMembers = R"({"Cmd":["/bin/app","absent","/planted"]})"});
    std::string layerDir = "layers/" + blobs.layers[0].digest.substr(strlen("sha256:"));
    std::string b = t.makeBundle("b", R"(["/bin/app","absent","/planted"])");
    struct {
        const char *what;
        std::string dir;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"store base owned by the user", t.path("store"), kNobody, 0755},
        {"store base writable by its group", t.path("store"), 0, 0775},
        {"store base writable by all", t.path("store"), 0, 0777},
        {"overlay root owned by the user", t.path("overlay"), kNobody, 0700},
        {"overlay root writable by all", t.path("overlay"), 0, 0777},
    };
    int n = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(chown(c.dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        /* what the user plants where root's unpack looks for the image's layer */
        bool planted =
            c.dir == t.path("store") && mkdirp(t.path("store/" + layerDir + "/bin").c_str(), 0755) == OK;
        std::string unpacked = t.path("u" + std::to_string(n++));
        errnoSet(0);
        EXPECT_EQ(qmcUnpack(unpacked.c_str(), t.path("img").c_str(), nullptr, 0, nullptr), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED) << c.what << ": 0x" << std::hex << errnoGet();
        EXPECT_FALSE(qmctest::exists(unpacked)) << c.what << ": the refused unpack left its bundle";
        expectRefused(t, "a", b, QMC_ERR_ROOTFS_CREATE_FAILED, c.what);
        if (planted) {
            ASSERT_EQ(xdeleteSilent(t.path("store/layers").c_str()), OK);
        }
        ASSERT_EQ(chown(c.dir.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(c.dir.c_str(), c.dir == t.path("store") ? 0755 : 0700), 0);
    }
    /* A store base or overlay root named through a link another user can replace would follow that
     * user's choice of directory, however safe the directory it leads to today. */
    std::string home = t.path("home"), sticky = t.path("sticky");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    for (const char *link : {"home/store", "home/overlay", "sticky/store", "sticky/overlay"}) {
        bool isStore = strstr(link, "store") != nullptr;
        ASSERT_EQ(symlink(t.path(isStore ? "store" : "overlay").c_str(), t.path(link).c_str()), 0);
        ASSERT_EQ(lchown(t.path(link).c_str(), kNobody, kNobody), 0);
        qmctest::ScopedEnv env(isStore ? "QMC_BASE" : "QUILMAR_OVERLAY_ROOT", t.path(link).c_str());
        std::string unpacked = t.path("u" + std::to_string(n++));
        errnoSet(0);
        EXPECT_EQ(qmcUnpack(unpacked.c_str(), t.path("img").c_str(), nullptr, 0, nullptr), ERROR) << link;
        EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED) << link << ": 0x" << std::hex << errnoGet();
        EXPECT_FALSE(qmctest::exists(unpacked)) << link << ": the refused unpack left its bundle";
    }
    /* root's own link in the sticky directory is root's to change */
    for (const char *link : {"sticky/store", "sticky/overlay"})
        ASSERT_EQ(lchown(t.path(link).c_str(), 0, 0), 0);
    {
        qmctest::ScopedEnv base("QMC_BASE", t.path("sticky/store").c_str());
        qmctest::ScopedEnv overlay("QUILMAR_OVERLAY_ROOT", t.path("sticky/overlay").c_str());
        EXPECT_EQ(qmcUnpack(t.path("v").c_str(), t.path("img").c_str(), nullptr, 0, nullptr), OK)
            << std::hex << errnoGet();
    }

    /* back in order, the same unpack and create go through */
    ASSERT_EQ(qmcUnpack(t.path("u").c_str(), t.path("img").c_str(), nullptr, 0, nullptr), OK)
        << std::hex << errnoGet();
    EXPECT_EQ(runToEnd(t, "a", t.path("u")), 0);
}

/* A raw container on a store root (a layer directory an overlay unpack made, or a bundle inside the
 * store) would write into what every unpack of the image shares: refused with 0xdf0010, and the
 * layer stays as it was. */
void rawContainerOnStoreRoot(Hazards &t)
{
    std::string layer = t.path("store/layers/0123abcd");
    ASSERT_EQ(mkdirp((layer + "/bin").c_str(), 0700), OK);
    ASSERT_EQ(system(("cp '" + t.path("app") + "' '" + layer + "/bin/app'").c_str()), 0);
    std::string b = t.makeBundle("b", R"(["/bin/app","plant"])", layer);
    expectRefused(t, "a", b, QMC_ERR_OCI_ROOT_INVALID, "a store layer as a raw root");
    EXPECT_FALSE(qmctest::exists(layer + "/bin/s")) << "the container wrote into the shared layer";

    std::string inStore = t.makeBundle("store/flattened/b", R"(["/bin/app","plant"])");
    expectRefused(t, "a", inStore, QMC_ERR_OCI_ROOT_INVALID, "a raw bundle inside the store");
    EXPECT_FALSE(qmctest::exists(inStore + "/rootfs/bin/s")) << "the container wrote into the store";
    ASSERT_EQ(xdeleteSilent(t.path("store/layers").c_str()), OK);
    ASSERT_EQ(xdeleteSilent(t.path("store/flattened").c_str()), OK);
}

/* Mount entries that name a host path (a bind by type or option, or a source path beside a
 * destination) are never honoured, so they fail the create (0xdf001b) instead of silently becoming
 * empty volumes; volumes that name only a container path, and tmpfs entries, are made as before. */
void hostPathMount(Hazards &t)
{
    std::string host = t.path("host-data");
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    qmctest::writeFile(host + "/secret", "host");
    const std::string refused[] = {
        R"({"destination":"/data","source":")" + host + R"(","type":"bind","options":["rbind"]})",
        R"({"source":")" + host + R"(","type":"bind"})",
        R"({"destination":"/data","source":")" + host + R"(","type":"BIND"})",
        R"({"destination":"/data","source":")" + host + R"(","type":"none","options":["ro","rbind"]})",
        R"({"destination":"/data","source":")" + host + R"("})",
        R"({"destination":"/c","source":"/h","type":"unknown","options":[]})", /* image volume "/h:/c" */
        R"({"destination":"/data","source":"../../host-data","type":"tmpfs"})",
    };
    int n = 0;
    for (const std::string &m : refused) {
        std::string b = t.makeBundle("b" + std::to_string(n++), R"(["/bin/app","absent","/data/secret"])");
        std::string config = qmctest::readFile(b + "/config.json");
        config.insert(config.size() - 1, R"(,"mounts":[{"destination":"/v"},)" + m + "]");
        qmctest::writeFile(b + "/config.json", config);
        expectRefused(t, "a", b, QMC_ERR_ADDITIONAL_MOUNT_FAILED, m);
    }
    std::string b = t.makeBundle("ok", R"(["/bin/app","absent","/v/secret"])");
    std::string config = qmctest::readFile(b + "/config.json");
    config.insert(config.size() - 1,
                  R"(,"mounts":[{"destination":"/v"},{"source":"/w"},)"
                  R"({"destination":"/t","source":"tmpfs","type":"tmpfs","options":["size=1m"]}])");
    qmctest::writeFile(b + "/config.json", config);
    EXPECT_EQ(runToEnd(t, "a", b), 0);
    EXPECT_EQ(qmctest::readFile(host + "/secret"), "host");
}

/* Starts container id from a client in a child process of the test, made ready by prepare (its
 * terminal, its keys) first, and waits for the container's process, the client's child. The
 * program's exit code; 100 and up when the client failed, -1 when it did not end in time. */
template <typename Prepare>
int startFromClient(const char *id, Prepare prepare)
{
    okaptest::ChildProcess client;
    if (!client.run([&] {
            if (!prepare())
                return 100;
            if (qmcStart(id, QMC_START_NO_WAIT) != OK)
                return 101;
            int st = 0;
            if (qlWaitpid(-1, &st, 0) <= 0)
                return 102;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 103;
        }))
        return -1;
    std::optional<int> st = client.wait(20);
    return st ? okaptest::exitCode(*st) : -1;
}

/* The container's process gets a session of its own, so it cannot push input into the terminal the
 * client starts it from (TIOCSTI, which root's shell would read as typed): neither when that terminal
 * is the client's controlling terminal nor when it is no session's, where the process can take it as
 * its own; the request is refused with its upper bits set too. */
void terminalInput(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","tty"])");
    for (bool controlling : {true, false}) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0) << strerror(errno);
        std::string name = ptsname(master);
        int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
        struct termios raw;
        ASSERT_TRUE(slave >= 0 && tcgetattr(slave, &raw) == 0) << strerror(errno);
        cfmakeraw(&raw); /* every byte pushed counts at once */
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
        int code = startFromClient("a", [&] {
            int fd = setsid() < 0 ? -1 : open(name.c_str(), O_RDWR | (controlling ? 0 : O_NOCTTY));
            return fd >= 0 && dup2(fd, 0) == 0;
        });
        EXPECT_EQ(code, 0) << (controlling ? "the client's terminal: " : "a terminal of no session: ")
                           << "1: input pushed, 2: with the upper bits, 3: after taking the terminal, 4: the "
                              "client's session, 5: the terminal is its own";
        int queued = -1;
        EXPECT_EQ(ioctl(slave, FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 0) << "input waits in the terminal";
        EXPECT_EQ(qmcDelete("a", 0), OK);
        close(slave);
        close(master);
    }
}

/* The container's process reaches no key of the client that starts it (one in the client's own
 * session keyring) and not root's user keyring: it has a fresh session keyring, and the keyring
 * calls are refused. */
void keysOfTheClient(Hazards &t)
{
    std::string desc = "qmc-boundary-" + std::to_string(getpid());
    std::string b = t.makeBundle("b", R"(["/bin/app","keys",")" + desc + R"("])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    int code = startFromClient("a", [&] {
        std::string ring = desc + "-ring";
        return syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, ring.c_str()) >= 0 &&
               syscall(SYS_add_key, "user", desc.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING) >= 0;
    });
    EXPECT_EQ(code, 0)
        << "1: the client's key read, 2: found, 3: root's user keyring reached, 4: the client's "
           "session keyring joined, 5: a key added";
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* The container's process makes no user namespace, in which it could mount and make namespaces whose
 * processes the daemon would take for its own, by any of the system-call entries; threads, fork and
 * posix_spawn still work. */
void userNamespaces(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","userns"])");
    EXPECT_EQ(runToEnd(t, "a", b), 0)
        << "made through 1: unshare, 2: clone, 3: clone3, 4: the 32-bit entry, 5: "
           "the x32 entry; 6: a usual call failed";
}

/* Puts the calling client where a real-time control program may run: a real-time policy and I/O
 * class and a negative nice value; where the test may (it needs SYS_RESOURCE), also limits that allow
 * raising its priority and a shield from the out-of-memory killer. False when the first three cannot
 * be had. */
bool runAsRealTimeClient()
{
    struct sched_param fifo = {};
    fifo.sched_priority = 1;
    struct rlimit rtprio = {10, 10}, nice = {30, 30};
    (void)setrlimit(RLIMIT_RTPRIO, &rtprio);
    (void)setrlimit(RLIMIT_NICE, &nice);
    int adj = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
        (void)!write(adj, "-500", 4);
        close(adj);
    }
    return sched_setscheduler(0, SCHED_FIFO, &fifo) == 0 &&
           syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4)) == 0 &&
           setpriority(PRIO_PROCESS, 0, -5) == 0;
}

/* The container's process does not inherit the scheduling of the client that starts it: a real-time
 * client's container runs at the usual policy, I/O class and nice value, cannot raise them through
 * limits the client had, and is not shielded from the out-of-memory killer (read from the host while
 * the ended process waits to be reaped: 6 when its adjustment is negative). */
void schedulingOfTheClient(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","priority"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    okaptest::ChildProcess client;
    ASSERT_TRUE(client.run([&] {
        if (!runAsRealTimeClient())
            return 100;
        if (qmcStart("a", QMC_START_NO_WAIT) != OK)
            return 101;
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0)
            return 102;
        std::string adj = qmctest::readFile("/proc/" + std::to_string(ended.si_pid) + "/oom_score_adj");
        int st = 0;
        if (qlWaitpid(ended.si_pid, &st, 0) != ended.si_pid || !WIFEXITED(st))
            return 103;
        return WEXITSTATUS(st) != 0 ? WEXITSTATUS(st) : adj.empty() ? 104 : atoi(adj.c_str()) < 0 ? 6 : 0;
    }));
    std::optional<int> st = client.wait(20);
    EXPECT_EQ(st ? okaptest::exitCode(*st) : -1, 0)
        << "1: a real-time policy, 2: the real-time I/O class, 3: a negative nice value; 4: it took a "
           "real-time policy, 5: lowered its nice value; 6: shielded from the out-of-memory killer";
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* A socket of type bound to the abstract name, or -1. */
int boundAbstract(const std::string &name, int type)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (s >= 0 && bind(s, reinterpret_cast<struct sockaddr *>(&a), len) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

/* Abstract Unix sockets are named in the network namespace, which the container shares with the
 * host: a host service that trusts its peer's user id (as brelt's named pipes admit root) would take
 * the container's process for root. The process reaches no abstract socket the host made, neither by
 * connecting nor by sending a datagram; a socket of its own still reaches its child. */
void hostAbstractSockets(Hazards &t)
{
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 6)
        GTEST_SKIP() << "this kernel cannot keep a process from abstract sockets (Landlock scope)";
    std::string name = "qmc-boundary-" + std::to_string(getpid());
    int stream = boundAbstract(name, SOCK_STREAM), dgram = boundAbstract(name + "-d", SOCK_DGRAM);
    EXPECT_TRUE(stream >= 0 && dgram >= 0 && listen(stream, 4) == 0) << strerror(errno);
    std::string b = t.makeBundle("b", R"(["/bin/app","abstract",")" + name + R"("])");
    EXPECT_EQ(runToEnd(t, "a", b), 0)
        << "1: connected to the host's socket, 2: sent to its datagram socket, 3: its own socket not reached";
    close(stream);
    close(dgram);
}

/* The container's first process is the client's child: a sibling it made would be a child of that
 * host process too, left to it as a zombie after the container is gone. */
void siblingOfTheFirstProcess(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","sibling"])");
    EXPECT_EQ(runToEnd(t, "a", b), 0) << "1: a sibling was made (7: its end was taken for the program's)";
    EXPECT_EQ(t.reapChildren(), 0) << "a process of the container became the client's child";
}

/* Holds whoever opens the directory dir (a fanotify permission event) until release, or until the
 * holder goes; for a removal that must be seen to be under way. */
class OpenHold {
public:
    explicit OpenHold(const std::string &dir)
    {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 &&
            fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, dir.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~OpenHold()
    {
        release();
        if (fd_ >= 0)
            close(fd_); /* lets whatever still waits go on */
    }
    OpenHold(const OpenHold &) = delete;
    OpenHold &operator=(const OpenHold &) = delete;
    bool ok() const { return fd_ >= 0; }
    /* Whether an opener is held within seconds. */
    bool held(double seconds)
    {
        struct pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
            return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        for (auto *m = reinterpret_cast<struct fanotify_event_metadata *>(buf); n > 0 && FAN_EVENT_OK(m, n);
             m = FAN_EVENT_NEXT(m, n))
            events_.push_back(m->fd);
        return !events_.empty();
    }
    void release()
    {
        for (int fd : events_) {
            struct fanotify_response allow{fd, FAN_ALLOW};
            (void)!write(fd_, &allow, sizeof allow);
            close(fd);
        }
        events_.clear();
    }

private:
    int fd_ = -1;
    std::vector<int> events_;
};

/* A container that filled its root with many files: its delete is answered at once, the daemon
 * answers other clients while the tree is removed, and the id can be created again meanwhile. The
 * removal is held at a directory deep in the tree, so it is seen to be under way. */
void deleteOfABigTree(Hazards &t)
{
    std::string b = t.makeBundle("b", R"(["/bin/app","absent","/x"])");
    ASSERT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    ASSERT_EQ(qmcStart("a", QMC_START_NO_WAIT), OK) << strerror(errnoGet());
    ASSERT_EQ(t.nextChildExit(), 0);
    std::string tree = t.path("store/containers/a/upper/tree");
    ASSERT_EQ(mkdirp((tree + "/held").c_str(), 0755), OK);
    for (int i = 0; i < 2000; i++)
        qmctest::writeFile(tree + "/" + std::to_string(i), "");
    qmctest::writeFile(tree + "/held/file", ""); /* so the removal opens it */
    OpenHold hold(tree + "/held");
    if (!hold.ok())
        GTEST_SKIP() << "fanotify permission events are refused here: " << strerror(errno);
    okaptest::ChildProcess deleter;
    ASSERT_TRUE(deleter.run([] {
        errnoSet(0);
        return qmcDelete("a", 0) == OK ? 0 : errnoGet() == 0 ? 1 : 2;
    }));
    ASSERT_TRUE(hold.held(10)) << "the tree is not being removed";
    std::optional<int> st = deleter.wait(10);
    EXPECT_EQ(st ? okaptest::exitCode(*st) : -1, 0)
        << "1: the delete failed with 0 (the client gave up), 2: it failed";
    EXPECT_EQ(text(qmcList()), "[]") << "another client is answered";
    EXPECT_EQ(qmcDaemonIsAlive(), TRUE);
    EXPECT_EQ(qmcCreate("a", b.c_str(), 0, nullptr), OK) << strerror(errnoGet());
    EXPECT_EQ(qmcDelete("a", 0), OK);
    hold.release();
}

const Case kCases[] = {
    {"SquattedDaemonQueue", false, squattedDaemonQueue},
    {"ChrootEscape", false, chrootEscape},
    {"ChrootEscapeFromOverlayRoot", true, chrootEscape},
    {"MknodAndMount", false, mknodAndMount},
    {"RawDeviceRead", false, rawDeviceRead},
    {"RawDeviceReadFromOverlayRoot", true, rawDeviceRead},
    {"UserWritesIntoOverlayRoot", true, userWritesIntoRoot},
    {"RawRootBehindAClosedDirectory", false, rawRootBehindAClosedDirectory},
    {"OverlayRootGivesNoRights", true, overlayRootGivesNoRights},
    {"WritableRoot", false, writableRoot},
    {"WritableOverlayLower", true, writableRoot},
    {"RootOutsideTheBundle", false, rootOutsideTheBundle},
    {"RootOutsideTheBundleWithOverlay", true, rootOutsideTheBundle},
    {"BundleOthersCanChange", false, bundleOthersCanChange},
    {"DeepTreeInOverlayRoot", true, deepTreeInRoot},
    {"LeftoverStoreDirectory", true, leftoverStoreDirectory},
    {"LeftoverTheCleanUpCannotRemove", true, leftoverTheCleanUpCannotRemove},
    {"HalfDeletedContainer", true, halfDeletedContainer},
    {"UserOwnedRoot", false, userOwnedRoot},
    {"UserOwnedOverlayLower", true, userOwnedRoot},
    {"RawRootClosedOnlyByItself", false, rawRootClosedOnlyByItself},
    {"UserReplacesOverlayProgram", true, userReplacesOverlayProgram},
    {"OverlayLowerReachableThroughTheBundle", true, overlayLowerReachable},
    {"StoreOthersCanChange", true, storeOthersCanChange},
    {"RawContainerOnStoreRoot", false, rawContainerOnStoreRoot},
    {"HostPathMount", false, hostPathMount},
    {"HostPathMountWithOverlay", true, hostPathMount},
    {"TerminalInput", false, terminalInput},
    {"KeysOfTheClient", false, keysOfTheClient},
    {"UserNamespaces", false, userNamespaces},
    {"SchedulingOfTheClient", false, schedulingOfTheClient},
    {"HostAbstractSockets", false, hostAbstractSockets},
    {"SiblingOfTheFirstProcess", false, siblingOfTheFirstProcess},
    {"DeleteOfABigTree", true, deleteOfABigTree},
};

INSTANTIATE_TEST_SUITE_P(Container, Boundary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
