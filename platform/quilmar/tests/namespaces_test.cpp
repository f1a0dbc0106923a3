/* Namespaces: the holder, mounts inside its root, processes spawned into it, finding and signalling
 * them, and that nothing (process, holder, mount) outlives a namespace. Runs in a private mount
 * namespace of its own; skips where the kernel refuses new namespaces. */
#include "probe_fixture.h"

#include <chrono>
#include <csignal>
#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

namespace {

// Why the suite cannot run here, or empty when it can. It is set once in SetUpTestSuite and read
// by both SetUp and TearDown.
std::string gSkip;

// Each test gets a root on the host (hostRoot) that the calls under test name as kRoot. Namespaces
// listed in made are deleted in TearDown, which then checks that no holder, mount or child process
// remains.
class Namespaces : public probe::Scratch {
protected:
    // Runs once, before the first test. The unshare applies to the test process itself and lasts
    // until it exits, so there is nothing to undo later.
    static void SetUpTestSuite()
    {
        // A new mount namespace starts with the propagation settings of the old one. Without the
        // recursive MS_PRIVATE, a mount made under a shared mount would still spread to the host.
        // The message uses the errno of whichever call failed, as the second is not tried after
        // the first fails.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            gSkip = std::string("no private mount namespace here: ") + strerror(errno);
            return;
        }
        // A trial namespace: if it cannot be made, the tests are skipped instead of each failing
        // for the same reason.
        int id = qmnsCreate(QL_NS_DEFAULT);
        if (id < 0)
            gSkip = std::string("the kernel refuses new pid and mount namespaces: ") + strerror(errno);
        else
            qmnsDelete(id);
    }

    /* A root "/overlay/c1" (the overlay prefix mapped into the scratch directory) holding the probe
     * as /bin/probe and a file /marker. */
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp before the scratch directory is set up. googletest still
        // calls TearDown, which is why the same test stands there.
        if (!gSkip.empty())
            GTEST_SKIP() << gSkip;
        Scratch::SetUp();
        std::string why;
        std::string built = probe::build(&why);
        ASSERT_FALSE(built.empty()) << why;
        // Maps kRoot, "/overlay/c1", to dir + "/ovl/c1", which is the hostRoot of the next line.
        // TearDown unsets it so that the mapping does not leak into later tests.
        setenv(QL_OVERLAY_ROOT_ENV, (dir + "/ovl").c_str(), 1);
        hostRoot = dir + "/ovl/c1";
        ASSERT_EQ(mkdirp((hostRoot + "/bin").c_str(), 0755), OK);
        ASSERT_EQ(system(("cp '" + built + "' '" + hostRoot + "/bin/probe'").c_str()), 0);
        writeFile(hostRoot + "/marker", "inside\n");
        // Taken before the test makes a namespace, so whatever TearDown finds added was mounted
        // during the test.
        mountsBefore = probe::mounts();
    }

    // The order matters: namespaces are deleted first, then their holders must vanish, then the
    // mounts are compared, and the base class checks last for leftover children, among which a
    // living holder would count.
    void TearDown() override
    {
        if (!gSkip.empty())
            return;
        // The result is ignored on purpose: a test may have deleted its namespace already, and a
        // second delete then returns ERROR.
        for (int id : made)
            qmnsDelete(id);
        // waitGone looks without reaping, so this passes when the delete itself has seen to the
        // reaping of the holder.
        for (int id : made)
            EXPECT_TRUE(probe::waitGone(id)) << "holder " << id << " outlived its namespace";
        EXPECT_EQ(probe::mountsAddedSince(mountsBefore), std::vector<std::string>{})
            << "a namespace mount reached the host";
        unsetenv(QL_OVERLAY_ROOT_ENV);
        Scratch::TearDown();
    }

    /* A namespace with the root set. */
    int makeNs()
    {
        int id = qmnsCreate(QL_NS_DEFAULT);
        // The namespace's number is also the holder's pid, hence "greater than 1". ASSERT macros
        // need a void function, so this one expects and returns the number; callers assert on it
        // again before use.
        EXPECT_GT(id, 1) << strerror(errno);
        if (id > 1) {
            // Recorded before the root is set, so that TearDown deletes the namespace even when
            // setting the root fails.
            made.push_back(id);
            EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), OK) << strerror(errno);
        }
        return id;
    }

    /* Spawns /bin/probe with args into namespace id; 0 with *pid set, or the error number. */
    int spawnIn(int id, std::vector<std::string> args, pid_t *pid, const char *cwd = "/",
                const std::string &program = std::string(kRoot) + "/bin/probe")
    {
        qlPosixSpawnattr_t attr;
        qlPosixSpawnattrInit(&attr);
        qlPosixSpawnattrSetns(&attr, id);
        qlPosixSpawnattrSetcwd(&attr, cwd);
        // This is argv[0]. It has to go in before the pointers below are taken, since an insert
        // moves the strings and would leave those pointers dangling.
        args.insert(args.begin(), "probe");
        std::vector<char *> argv;
        // The pointers refer to the strings in args, a by-value copy that lives until this
        // function returns and so outlasts the spawn call.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return qlPosixSpawn(pid, program.c_str(), &attr, argv.data(), nullptr);
    }

    /* The mount points the holder sees, each with its mount options; the namespace's own root first. */
    std::vector<std::string> nsMountLines(int id)
    {
        std::vector<std::string> points;
        std::istringstream in(probe::readFile("/proc/" + std::to_string(id) + "/mountinfo"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The first six fields of a mountinfo line are mount id, parent id, device, root,
            // mount point and options. "36 35 0:50 / /data rw,nosuid" thus gives "/data
            // rw,nosuid". Paths are relative to the holder's root, not the host's.
            std::string f[6];
            for (std::string &s : f)
                fields >> s;
            points.push_back(f[4] + " " + f[5]);
        }
        return points;
    }

    /* The mount points the holder sees below the root. */
    std::vector<std::string> nsMounts(int id)
    {
        std::vector<std::string> points;
        for (const std::string &line : nsMountLines(id)) {
            // The first space ends the mount point, because the kernel writes a space inside a
            // path as an octal escape.
            std::string point = line.substr(0, line.find(' '));
            if (point != "/")
                points.push_back(point);
        }
        return points;
    }

    // The root as the calls under test name it; hostRoot is the same directory as the test reaches
    // it on the host.
    static constexpr const char *kRoot = "/overlay/c1";
    std::string hostRoot;
    std::string mountsBefore;
    // Namespaces for TearDown to delete. A test that calls qmnsCreate itself must add the number
    // here or delete the namespace on its own.
    std::vector<int> made;
};

// Identifies a namespace by its link text, such as "pid:[4026531836]"; equal texts mean the same
// namespace. readlink adds no terminator, so the buffer is zeroed and its last byte kept free. A
// link that cannot be read gives "".
std::string nsLink(pid_t pid, const char *kind)
{
    char buf[64] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    return readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

TEST_F(Namespaces, HolderIsPidOneOfNewNamespacesAndIsReapedOnDelete)
{
    int id = qmnsCreate(QL_NS_DEFAULT);
    ASSERT_GT(id, 1) << strerror(errno);
    std::string status = probe::readFile("/proc/" + std::to_string(id) + "/status");
    // NSpid lists the process's number in each nested pid namespace, outermost first. A holder
    // with pid 4711 gives "4711" and then "1"; the newline after the 1 shows that there is no
    // further level.
    EXPECT_NE(status.find("NSpid:\t" + std::to_string(id) + "\t1\n"), std::string::npos) << status;
    EXPECT_NE(nsLink(id, "pid"), nsLink(getpid(), "pid"));
    EXPECT_NE(nsLink(id, "mnt"), nsLink(getpid(), "mnt"));
    // Starts as the opposite of the expected answer, so a call that returns OK without storing
    // anything fails the test.
    BOOL inUse = TRUE;
    EXPECT_EQ(qmnsInUse(id, &inUse), OK);
    EXPECT_EQ(inUse, FALSE) << "the holder counts as a process of its namespace";
    ASSERT_EQ(qmnsDelete(id), OK);
    EXPECT_TRUE(probe::waitGone(id)) << "the holder was not reaped";
}

TEST_F(Namespaces, RefusesNumbersThatAreNotLiveNamespaces)
{
    int gone = qmnsCreate(QL_NS_DEFAULT);
    ASSERT_GT(gone, 1);
    ASSERT_EQ(qmnsDelete(gone), OK);
    BOOL b;
    // To kill(), -1 means every process it may signal and 0 the caller's own group, so these must
    // be refused before any signal is sent. The test's own pid is a live process that is no
    // holder, and gone is a number that was valid until a moment ago.
    for (int id : {-1, 0, 1, static_cast<int>(getpid()), gone}) {
        SCOPED_TRACE(id);
        // Cleared so that an ESRCH left from the previous round cannot satisfy the check after
        // qmnsKill.
        errnoSet(0);
        EXPECT_EQ(qmnsKill(id, QL_SIGTERM), ERROR);
        EXPECT_EQ(errnoGet(), ESRCH);
        EXPECT_EQ(qmnsInUse(id, &b), ERROR);
        EXPECT_EQ(qmnsPidIn(id, getpid(), &b), ERROR);
        EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), ERROR);
        EXPECT_EQ(qmnsDelete(id), ERROR);
        EXPECT_EQ(errnoGet(), ESRCH);
    }
    // No flags, each flag alone, and the default with an extra bit: each must be refused as
    // unsupported, not rounded to the nearest supported set.
    for (int flags : {0, QL_NS_MOUNT, QL_NS_PID, QL_NS_DEFAULT | 0x2}) {
        EXPECT_EQ(qmnsCreate(flags), -1) << flags;
        EXPECT_EQ(errnoGet(), QMC_ENOTSUP) << flags;
    }
}

TEST_F(Namespaces, RootIsSetOnceAndNamedTheSameWayAfterwards)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), ERROR);
    EXPECT_EQ(errnoGet(), EBUSY);
    EXPECT_EQ(qmnsMount(id, "/overlay/other", "tmpfs", "/data", "tmpfs", nullptr), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmnsRootfsDestroy(id, "/overlay/other", "c1"), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmnsRootfsDestroy(id, "/overlay/c1/", "c1"), OK) << "a trailing separator names the same root";
    EXPECT_EQ(qmnsMount(id, kRoot, "tmpfs", "/data", "tmpfs", nullptr), ERROR) << "mounted without a root";
    EXPECT_EQ(qmnsRootfsCreate(id, "relative/root", "c1"), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), ERROR) << "the host's tree left the namespace with the first root";
    EXPECT_EQ(errnoGet(), EBUSY);
    pid_t pid = 0;
    // The spawn call returns the error number itself, so errnoGet is not consulted here.
    EXPECT_EQ(spawnIn(id, {"sleep"}, &pid), EINVAL) << "a namespace whose root is destroyed takes no process";

    int fresh = qmnsCreate(QL_NS_DEFAULT);
    ASSERT_GT(fresh, 1);
    made.push_back(fresh);
    // Uses a second namespace because the first has used up its one root. The failed attempt must
    // not count as that one, as the retry below shows.
    EXPECT_EQ(qmnsRootfsCreate(fresh, (dir + "/absent").c_str(), "c1"), ERROR);
    EXPECT_EQ(errnoGet(), ENOENT);
    EXPECT_EQ(qmnsRootfsCreate(fresh, kRoot, "c1"), OK) << "a failed root leaves the namespace as it was";
}

/* Once it has a root, the namespace holds nothing but that root, without devices or set-id programs,
 * and every later mount is the same; the host's tree is gone from it. */
TEST_F(Namespaces, NamespaceHoldsOnlyItsRoot)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    // Asks for the very things a namespace must not allow; the loop below expects nosuid and nodev
    // on the mount all the same.
    const char *devOpts[] = {"dev", "suid", nullptr};
    ASSERT_EQ(qmnsMount(id, kRoot, "tmpfs", "/data", "tmpfs", devOpts), OK) << strerror(errno);
    std::vector<std::string> lines = nsMountLines(id);
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    for (const std::string &line : lines)
        EXPECT_NE(line.find(",nosuid,nodev"), std::string::npos) << line;
    // rfind with position 0 tests for a prefix. The space after the slash keeps "/data" from
    // passing as the root.
    EXPECT_EQ(lines[0].rfind("/ ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("/data ", 0), 0u) << lines[1];
    EXPECT_EQ(probe::readFile("/proc/" + std::to_string(id) + "/root/marker"), "inside\n");
}

TEST_F(Namespaces, MountsLandInsideTheRootAndOnlyInTheNamespace)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    /* A link in the root that names a host directory, and a host directory to bind. */
    ASSERT_EQ(mkdirp((dir + "/outside").c_str(), 0755), OK);
    // The target is an absolute host path. Resolved inside the root, it means hostRoot + dir +
    // "/outside", which does not exist until the mkdirp further down creates it.
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (hostRoot + "/escape").c_str()), 0);
    ASSERT_EQ(mkdirp((dir + "/share").c_str(), 0755), OK);
    writeFile(dir + "/share/file", "shared\n");
    const char *tmpfsOpts[] = {"nosuid", "nodev", "mode=0700", nullptr};
    const char *bindOpts[] = {"rbind", "ro", nullptr};
    ASSERT_EQ(qmnsMount(id, kRoot, "tmpfs", "/data/deep", "tmpfs", tmpfsOpts), OK) << strerror(errno);
    // ".." stops at the root, so this path comes out as "/up" in the expected list below.
    ASSERT_EQ(qmnsMount(id, kRoot, "tmpfs", "../../../up", "tmpfs", nullptr), OK) << strerror(errno);
    /* The link leads nowhere inside the root: refused rather than followed out of it. */
    EXPECT_EQ(qmnsMount(id, kRoot, "tmpfs", "/escape/x", "tmpfs", nullptr), ERROR);
    EXPECT_EQ(errnoGet(), EEXIST);
    ASSERT_EQ(mkdirp((hostRoot + dir + "/outside").c_str(), 0755), OK);
    ASSERT_EQ(qmnsMount(id, kRoot, "tmpfs", "/escape/x", "tmpfs", nullptr), OK) << strerror(errno);
    ASSERT_EQ(qmnsMount(id, kRoot, (dir + "/share").c_str(), "/share", "none", bindOpts), OK) << strerror(errno);
    // Binding a file needs a file as its mount point, so a regular file is expected at /etc/file
    // instead of a directory.
    ASSERT_EQ(qmnsMount(id, kRoot, (dir + "/share/file").c_str(), "/etc/file", "bind", bindOpts), OK);

    // In the order of mounting. The mount made through the link appears under its resolved path,
    // not as "/escape/x".
    std::vector<std::string> expected = {"/data/deep", "/up", dir + "/outside/x", "/share", "/etc/file"};
    EXPECT_EQ(nsMounts(id), expected);
    struct stat st;
    EXPECT_NE(stat((dir + "/outside/x").c_str(), &st), 0) << "a mount point was made through a link out of the root";
    EXPECT_EQ(stat((hostRoot + dir + "/outside/x").c_str(), &st), 0);
    // If lstat fails, the mode is taken as 0, which is no regular file, so a missing mount point
    // fails the check without reading an unset st.
    EXPECT_TRUE(S_ISREG(lstat((hostRoot + "/etc/file").c_str(), &st) == 0 ? st.st_mode : 0));
    std::string mountinfo = probe::readFile("/proc/" + std::to_string(id) + "/mountinfo");
    EXPECT_NE(mountinfo.find(" /data/deep rw,nosuid,nodev"), std::string::npos) << mountinfo;
    // bindOpts asks for "ro" but for neither nosuid nor nodev; both are expected to be added to a
    // bind as well.
    EXPECT_NE(mountinfo.find(" /share ro,nosuid,nodev"), std::string::npos) << mountinfo;

    // "/escape/x" is unmounted by the name it was mounted under, so the unmount has to resolve the
    // link in the same way as the mount did.
    for (const char *point : {"/data/deep", "/up", "/escape/x", "/share", "/etc/file"})
        EXPECT_EQ(qmnsUmount(id, kRoot, nullptr, point, nullptr, nullptr), OK) << point << strerror(errno);
    EXPECT_TRUE(nsMounts(id).empty());
    EXPECT_EQ(qmnsRootfsDestroy(id, kRoot, "c1"), OK);
}

TEST_F(Namespaces, MountAndUmountRefuseWhatTheyCannotDo)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    const char *bind[] = {"bind", nullptr};
    // "size=1m" is data for a file system rather than a mount flag, and a bind has no file system
    // of its own to receive it.
    const char *bindData[] = {"bind", "size=1m", nullptr};
    std::string absent = dir + "/absent";
    struct Case {
        const char *what;
        std::function<STATUS()> call;
        int expected;
    } cases[] = {
        {"unknown file system", [&] { return qmnsMount(id, kRoot, "x", "/x", "nosuchfs", nullptr); }, ENODEV},
        {"no type and no bind", [&] { return qmnsMount(id, kRoot, "x", "/x", nullptr, nullptr); }, EINVAL},
        {"relative bind source", [&] { return qmnsMount(id, kRoot, "share", "/x", nullptr, bind); }, EINVAL},
        {"file system data on a bind", [&] { return qmnsMount(id, kRoot, "/tmp", "/x", nullptr, bindData); }, EINVAL},
        {"missing bind source", [&] { return qmnsMount(id, kRoot, absent.c_str(), "/x", nullptr, bind); }, ENOENT},
        {"mount over the root", [&] { return qmnsMount(id, kRoot, "tmpfs", "/..", "tmpfs", nullptr); }, EINVAL},
        {"no destination", [&] { return qmnsMount(id, kRoot, "tmpfs", nullptr, "tmpfs", nullptr); }, EINVAL},
        {"umount of a plain directory", [&] { return qmnsUmount(id, kRoot, nullptr, "/bin", nullptr, nullptr); }, EINVAL},
        {"umount of the root", [&] { return qmnsUmount(id, kRoot, nullptr, "/", nullptr, nullptr); }, EINVAL},
        {"umount of nothing", [&] { return qmnsUmount(id, kRoot, nullptr, "/absent", nullptr, nullptr); }, ENOENT},
    };
    for (const Case &c : cases) {
        errnoSet(0);
        EXPECT_EQ(c.call(), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), c.expected) << c.what;
    }
    // None of the refused calls may leave a mount behind, not even a half-finished one.
    EXPECT_TRUE(nsMounts(id).empty());
}

TEST_F(Namespaces, SpawnedProcessRunsInsideTheNamespaceItsRootAndDirectory)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    ASSERT_EQ(mkdirp((hostRoot + "/work").c_str(), 0755), OK);
    pid_t pid = 0;
    // The report goes to /out inside the root, dir is a path that exists on the host, and 3 is the
    // exit status to return. The probe exits with 99 if its report fails, so a 3 also shows that
    // the report was written.
    ASSERT_EQ(spawnIn(id, {"report", "/out", "0", dir, "3"}, &pid, "/work"), 0) << strerror(errno);
    int status = 0;
    ASSERT_TRUE(probe::waitWithin(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    auto r = probe::readReport(hostRoot + "/out");
    EXPECT_EQ(r["pid"], "2") << "not the first process after the holder of a new pid namespace";
    // getppid gives 0 when the parent is in another pid namespace.
    EXPECT_EQ(r["ppid"], "0") << "its parent should lie outside the namespace";
    EXPECT_EQ(r["cwd"], "/work");
    EXPECT_EQ(r["path"], "0") << "the host's directory is visible: the process is not in the root";
    /* The usual container set without MKNOD and NET_RAW: chown, dac_override, fowner, fsetid, kill,
     * setgid, setuid, setpcap, net_bind_service, sys_chroot, audit_write, setfcap. */
    EXPECT_EQ(r["capeff"], "a00405fb");
    EXPECT_EQ(r["capbnd"], "a00405fb");
    EXPECT_EQ(r["nnp"], "1");
}

TEST_F(Namespaces, SpawnFailuresAreReturnedAndLeaveNoProcess)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    int bare = qmnsCreate(QL_NS_DEFAULT);
    ASSERT_GT(bare, 1);
    made.push_back(bare);
    // Lies beside the root, at dir + "/ovl/probe-outside". The file does exist on the host, so the
    // ENOENT expected below shows that the path was looked up within the root.
    std::string hostProbe = hostRoot + "/../probe-outside";
    ASSERT_EQ(system(("cp '" + hostRoot + "/bin/probe' '" + hostProbe + "'").c_str()), 0);
    struct Case {
        const char *what;
        int ns;
        const char *cwd;
        std::string program;
        int expected;
    } cases[] = {
        {"program missing in the root", id, "/", std::string(kRoot) + "/bin/absent", ENOENT},
        {"program outside the root", id, "/", hostProbe, ENOENT},
        {"working directory missing in the root", id, "/absent", std::string(kRoot) + "/bin/probe", ENOENT},
        {"namespace without a root", bare, "/", std::string(kRoot) + "/bin/probe", EINVAL},
        {"no such namespace", static_cast<int>(getpid()), "/", std::string(kRoot) + "/bin/probe", ESRCH},
    };
    for (const Case &c : cases) {
        // A value no spawn would store, to show that a failed spawn leaves *pid untouched.
        pid_t pid = -7;
        EXPECT_EQ(spawnIn(c.ns, {"sleep"}, &pid, c.cwd, c.program), c.expected) << c.what;
        EXPECT_EQ(pid, -7) << c.what;
    }
    BOOL inUse = TRUE;
    EXPECT_EQ(qmnsInUse(id, &inUse), OK);
    EXPECT_EQ(inUse, FALSE);
}

TEST_F(Namespaces, KillAndInUseReachOnlyTheNamespaceProcesses)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    pid_t first = 0, second = 0;
    ASSERT_EQ(spawnIn(id, {"sleep"}, &first), 0);
    ASSERT_EQ(spawnIn(id, {"sleep"}, &second), 0);
    BOOL b = FALSE;
    EXPECT_EQ(qmnsInUse(id, &b), OK);
    EXPECT_EQ(b, TRUE);
    EXPECT_EQ(qmnsPidIn(id, first, &b), OK);
    EXPECT_EQ(b, TRUE);
    // Asking about an outsider is a valid question with the answer FALSE, not an error. The
    // holder's own pid counts as an outsider too.
    for (pid_t outsider : {getpid(), static_cast<pid_t>(id), 0, -1}) {
        EXPECT_EQ(qmnsPidIn(id, outsider, &b), OK);
        EXPECT_EQ(b, FALSE) << outsider;
    }
    /* A stored number that is not the namespace's is never signalled. */
    EXPECT_EQ(qmnsPidKill(id, getpid(), QL_SIGKILL), ERROR);
    // The two errors differ: a usable pid outside the namespace gives ESRCH, while 0 and -1, which
    // kill() would take as a group or as everyone, give EINVAL.
    EXPECT_EQ(errnoGet(), ESRCH);
    EXPECT_EQ(qmnsPidKill(id, -1, QL_SIGKILL), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmnsPidKill(id, 0, QL_SIGKILL), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);

    int status = 0;
    ASSERT_EQ(qmnsPidKill(id, first, QL_SIGUSR1), OK);
    ASSERT_TRUE(probe::waitWithin(first, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "the target's signal number was not translated";
    EXPECT_EQ(qmnsPidKill(id, first, QL_SIGKILL), ERROR) << "a reaped process was signalled";
    EXPECT_EQ(qmnsKill(id, QL_SIGTERM), OK);
    /* Ended but not reaped yet: no longer a process of the namespace. */
    siginfo_t info{};
    // WNOWAIT waits for the process to end but leaves it a zombie, which is the state the next
    // checks need; waitWithin reaps it afterwards.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(qmnsInUse(id, &b), OK);
    EXPECT_EQ(b, FALSE) << "an unreaped process counts as running";
    EXPECT_EQ(qmnsPidIn(id, second, &b), OK);
    EXPECT_EQ(b, TRUE) << "still the namespace's until reaped, so a process that ended at once can be recorded";
    ASSERT_TRUE(probe::waitWithin(second, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(qmnsKill(id, QL_SIGTERM), OK) << "nothing to signal is no failure";
    EXPECT_EQ(qmnsKill(id, QL_SIGEMT), ERROR) << "a signal the host lacks";
}

TEST_F(Namespaces, DeleteEndsProcessesAndMountsWithoutWaitingForTheirParent)
{
    int id = makeNs();
    ASSERT_GT(id, 1);
    ASSERT_EQ(qmnsMount(id, kRoot, "tmpfs", "/data", "tmpfs", nullptr), OK);
    pid_t pid = 0;
    ASSERT_EQ(spawnIn(id, {"sleep"}, &pid), 0);
    /* The process stays unreaped while the namespace goes: delete must not wait for us, nor spend the
     * 2 s it may wait for the holder before it finds that the holder has let go (a client that reaps
     * only once its delete returned would run out of time). */
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(qmnsDelete(id), OK);
    // The limit lies below the 2 s wait, so a delete that sat out the whole wait fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    int status = 0;
    ASSERT_TRUE(probe::waitWithin(pid, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The kernel lets the first process of a pid namespace finish exiting once the others in it
    // have been reaped. The sleeper is this test's child, so the holder can go only after the
    // waitWithin above.
    EXPECT_TRUE(probe::waitGone(id)) << "the holder stayed after its last process was reaped";
    BOOL b;
    EXPECT_EQ(qmnsInUse(id, &b), ERROR);
}

TEST_F(Namespaces, HolderEndsWithTheProcessThatMadeIt)
{
    /* Adopt the orphaned holder, so that this test can see it end and reap it. */
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    okaptest::ChildProcess maker;
    // Runs in a child process, which exits with the returned value right after sending the
    // namespace's number through the pipe.
    ASSERT_TRUE(maker.run([&] {
        int id = qmnsCreate(QL_NS_DEFAULT);
        return write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1;
    }));
    // Closed before reading: while this process held a write end, a maker that died without
    // writing would leave the read blocked instead of at end of file.
    close(fds[1]);
    int id = -1;
    EXPECT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    close(fds[0]);
    ASSERT_TRUE(maker.wait(10));
    EXPECT_GT(id, 1);
    if (id > 1) {
        // This process has adopted the holder, so it can wait for it and reap it. A holder that is
        // still running after 10 s is killed there, and the test fails.
        EXPECT_TRUE(probe::waitWithin(id, nullptr)) << "the holder outlived the process that made it";
    }
    // The setting belongs to the whole process and would otherwise carry over into later tests.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
