/* Container lifecycle with real namespaced processes, with and without the overlay file system:
 * unpack, create, start, spawn into the namespace as a client does, store the handle, watch the
 * state, kill, delete; and afterwards no process, mount, namespace holder or store directory left.
 * The tests run as root in a private mount namespace of their own and skip where that is refused. */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "container_fixture.h"
#include "okaptest/child_process.h"
#include "okaptest/wait_for.h"

using namespace qmctest;

namespace {

constexpr long long T = 1600000000;

/* The container's program, built static from container_app.c; empty when gcc fails. */
std::string buildApp(const std::string &dir)
{
    std::string out = dir + "/app";
    std::string cmd = "gcc -static -O1 -o '" + out + "' '" QMC_TEST_HELPERS "/container_app.c' 2>&1";
    return system(cmd.c_str()) == 0 ? readFile(out) : "";
}

/* A spawned container process, killed and reaped should the test leave it behind. */
class Child {
public:
    explicit Child(pid_t pid) { proc_.adopt(pid); }
    ~Child() { proc_.stop(0, SIGKILL); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return proc_.pid(); }
    /* Waits up to 30 s for the process; its wait status, -1 when it did not end. */
    int wait() { return proc_.wait(30).value_or(-1); }

private:
    okaptest::ChildProcess proc_;
};

/* Waits for the process and checks that the host signal `sig` ended it. */
void expectEndedBy(Child &child, int sig)
{
    int ws = child.wait();
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "wait status " << ws << ", want signal " << sig;
}

/* Starts the container's process as the client API does, from the start parameters; `in` and `out`
 * (when >= 0) become the process's standard input and output. 0 or the spawn's error number. */
int spawnFromParm(const CONTAINER_START_PARM &p, pid_t *pid, int in = -1, int out = -1)
{
    qlPosixSpawnattr_t a;
    qlPosixSpawnattrInit(&a);
    int rc = qlPosixSpawnattrSetpriority(&a, p.priority);
    rc = rc ? rc : qlPosixSpawnattrSetustacksize(&a, static_cast<size_t>(p.stackSize));
    rc = rc ? rc : qlPosixSpawnattrSetoptions(&a, p.option | 0x40);
    rc = rc ? rc : qlPosixSpawnattrSettaskoptions(&a, p.taskOption);
    rc = rc ? rc : qlPosixSpawnattrSetns(&a, p.nsId);
    rc = rc ? rc : qlPosixSpawnattrSetcwd(&a, p.cwd);
    rc = rc ? rc : qlPosixSpawnattrSetflags(&a, p.posixFlags);
    if (rc == 0) {
        fflush(stdout);
        int savedIn = in >= 0 ? dup(0) : -1, savedOut = out >= 0 ? dup(1) : -1;
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        rc = qlPosixSpawn(pid, p.appPath, &a, p.arg, p.env);
        if (savedIn >= 0)
            dup2(savedIn, 0), close(savedIn);
        if (savedOut >= 0)
            dup2(savedOut, 1), close(savedOut);
    }
    qlPosixSpawnattrDestroy(&a);
    return rc;
}

std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

/* Whether this process has no child left, reaped or not (nothing is reaped here). */
bool noChildren()
{
    siginfo_t info;
    errno = 0;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

/* The pid namespace a process lives in, as its /proc link; empty when it is gone. */
std::string pidNamespaceOf(pid_t pid)
{
    char link[256] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

/* Processes of the host living in the given pid namespace. */
std::vector<pid_t> processesIn(const std::string &ns)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (d) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid > 0 && pidNamespaceOf(pid) == ns)
            found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

/* Waits, a bounded time, until the namespace (if one is named) holds no process and this test has no
 * child left.
 * A forced delete ends a namespace whose killed process still waits for this test to reap it; its
 * holder is then reaped in the background once that has happened. */
bool settled(const std::string &ns)
{
    return okaptest::waitFor([&] { return (ns.empty() || processesIn(ns).empty()) && noChildren(); }, 5,
                             std::chrono::milliseconds(25));
}

class NamespaceTest : public RegistryTest {
protected:
    virtual bool overlay() const { return false; }

    void SetUp() override
    {
        RegistryTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "containers need root; skipping";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "a private mount namespace is refused here (" << strerror(errno) << "); skipping";
        int ns = qmnsCreate(QL_NS_DEFAULT);
        if (ns == -1)
            GTEST_SKIP() << "namespaces are refused here (" << strerror(errnoGet()) << "); skipping";
        (void)qmnsDelete(ns);
        if (overlay() && !enableOverlay())
            GTEST_SKIP() << "no overlay mounts";
        app_ = buildApp(tmp_.path());
        ASSERT_FALSE(app_.empty()) << "gcc -static could not build the container program";
    }

    /* Containers a failing test left are force-deleted, so no holder outlives it. */
    void TearDown() override
    {
        char id[256] = "";
        std::vector<std::string> left;
        while (qmcContainerNext(id))
            left.push_back(id);
        for (const std::string &c : left)
            (void)qmcContainerDelete(c.c_str(), QMC_DELETE_FORCE);
        RegistryTest::TearDown();
    }

    /* Unpacks an image of the container program (its own layer, and one more) into a new bundle; the
     * program's arguments are `cmd` (a JSON array), `config` adds members to the image's "config". */
    std::string unpackApp(const std::string &name, const std::string &cmd, const std::string &config = "")
    {
        std::string layout = tmp_ / ("img-" + name);
        LayoutBuilder b(layout);
        std::string appLayer = makeTar({{"bin/", "", 0755, T, '5'}, {"bin/app", app_, 0755, T, '0'}});
        b.addImage({.layers = {appLayer, simpleLayer()},
                    .configMembers = R"({"Entrypoint":["/bin/app"],"Cmd":)" + cmd + config + "}"});
        std::string bundle = tmp_ / name;
        QMC_BUNDLE_ATTR attr = {nullptr, nullptr};
        EXPECT_EQ(result(qmcUnpack(bundle.c_str(), layout.c_str(), nullptr, 0, &attr)), OK);
        if (overlay()) {
            std::string root = bundleRootPath(bundle);
            EXPECT_EQ(root.rfind("/overlay/", 0), 0u) << "a two-layer image is an overlay device";
            ownDevice(root);
        }
        return bundle;
    }

    /* Creates and starts a container, remembering its namespace for the final checks. */
    CONTAINER_START_PARM createAndStart(const std::string &id, const std::string &bundle)
    {
        CONTAINER_START_PARM parm{};
        EXPECT_EQ(create(id, bundle), OK);
        EXPECT_EQ(result(qmcContainerStart(id.c_str(), &parm)), OK);
        namespaces_[id] = pidNamespaceOf(parm.nsId);
        EXPECT_FALSE(namespaces_[id].empty());
        return parm;
    }

    /* Spawns the container's process and stores its handle. */
    pid_t spawnAndStore(const std::string &id, const CONTAINER_START_PARM &parm, int in = -1, int out = -1)
    {
        pid_t pid = 0;
        EXPECT_EQ(spawnFromParm(parm, &pid, in, out), 0);
        EXPECT_EQ(result(qmcContainerStorePidHandle(id.c_str(), pid)), OK);
        return pid;
    }

    int status(const std::string &id)
    {
        CONTAINER_STATE st;
        return state(id, &st) == OK ? st.status : -1;
    }

    std::string rootOf(const std::string &id, const std::string &bundle) const
    {
        return overlay() ? "/overlay/" + id : bundle + "/rootfs";
    }

    /* No trace of a deleted container: registry entry, namespace holder and processes, child
     * processes of this test, mounts, store directory and overlay device. */
    void expectNothingLeft(const std::string &id, const std::string &bundle)
    {
        EXPECT_EQ(state(id), QMC_ENODEV);
        ASSERT_FALSE(namespaces_[id].empty()) << "namespace of " << id << " not recorded";
        EXPECT_TRUE(settled(namespaces_[id])) << "processes left in the namespace of " << id
                                              << ", or child processes of the test";
        EXPECT_FALSE(exists(storePath("containers/" + id))) << "store directory left";
        std::string device = hostOverlayPath("/overlay/" + id);
        EXPECT_FALSE(exists(device)) << "overlay device left";
        std::istringstream mounts(readFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(mounts, line);) {
            bool ours = line.find(storePath("containers")) != std::string::npos ||
                        line.find(device + " ") != std::string::npos || line.find(bundle + "/") != std::string::npos;
            EXPECT_FALSE(ours) << "mount left: " << line;
        }
    }

    std::string app_;
    std::map<std::string, std::string> namespaces_;
};

class Lifecycle : public NamespaceTest, public testing::WithParamInterface<bool> {
protected:
    bool overlay() const override { return GetParam(); }
};

TEST_P(Lifecycle, ProcessRunsEndsAndIsDeletedWithoutTrace)
{
    std::string bundle = unpackApp("b", R"(["wait"])");
    ASSERT_EQ(create("life", bundle), OK);
    CONTAINER_STATE st;
    ASSERT_EQ(state("life", &st), OK);
    EXPECT_EQ(st.status, STATE_CREATED);
    EXPECT_STREQ(st.ver, "1.0.0");
    EXPECT_STREQ(st.containerId, "life");
    EXPECT_EQ(st.bundlePath, bundle);
    EXPECT_GT(st.createdTime, 0);

    CONTAINER_START_PARM parm{};
    ASSERT_EQ(result(qmcContainerStart("life", &parm)), OK);
    namespaces_["life"] = pidNamespaceOf(parm.nsId);
    EXPECT_EQ(result(qmcContainerStart("life", &parm)), QMC_EBUSY) << "started twice";
    EXPECT_EQ(std::string(parm.appPath), rootOf("life", bundle) + "/bin/app");
    EXPECT_EQ(parm.priority, 100);
    EXPECT_EQ(parm.stackSize, 8192);
    EXPECT_EQ(parm.option, 0);
    EXPECT_EQ(parm.taskOption, 0);
    EXPECT_GT(parm.nsId, 1);
    EXPECT_STREQ(parm.cwd, "/") << "an image without working directory starts at the root";
    EXPECT_EQ(parm.posixFlags, 0x180);
    ASSERT_EQ(parm.argNum, 2);
    EXPECT_STREQ(parm.arg[0], "/bin/app");
    EXPECT_STREQ(parm.arg[1], "wait");
    EXPECT_EQ(parm.envNum, 0);

    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    pid_t pid = 0;
    ASSERT_EQ(spawnFromParm(parm, &pid, in[0]), 0);
    Child child(pid);
    close(in[0]);
    /* Only a positive process id of the container's own namespace is stored. */
    for (OBJ_HANDLE bad : {OBJ_HANDLE{0}, OBJ_HANDLE{-1}, OBJ_HANDLE{1L << 40}})
        EXPECT_EQ(result(qmcContainerStorePidHandle("life", bad)), QMC_EINVAL) << bad;
    EXPECT_EQ(result(qmcContainerStorePidHandle("life", getpid())), ESRCH);
    EXPECT_EQ(result(qmcContainerStorePidHandle("life", parm.nsId)), ESRCH) << "the holder is no process of it";
    ASSERT_EQ(result(qmcContainerStorePidHandle("life", pid)), OK);
    EXPECT_EQ(status("life"), STATE_RUNNING);
    EXPECT_EQ(result(qmcContainerDelete("life", 0)), QMC_EBUSY) << "running, not forced";

    close(in[1]); /* the program reads to the end of its input and exits */
    int ws = child.wait();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ(status("life"), STATE_STOPPED);
    EXPECT_EQ(result(qmcContainerKill("life", QL_SIGTERM, 0)), OK) << "nothing to signal";
    EXPECT_EQ(result(qmcContainerStart("life", &parm)), QMC_EBUSY) << "a stopped container never starts again";
    ASSERT_EQ(result(qmcContainerDelete("life", 0)), OK);
    expectNothingLeft("life", bundle);
}

TEST_P(Lifecycle, KillSignalsTheStoredProcessOrTheWholeNamespace)
{
    std::string bundle = unpackApp("b", R"(["sleep"])");
    CONTAINER_START_PARM parm = createAndStart("k", bundle);
    Child first(spawnAndStore("k", parm));
    pid_t second = 0;
    ASSERT_EQ(spawnFromParm(parm, &second), 0);
    Child other(second);

    /* The target's USR1 (30) reaches the process as the host's SIGUSR1. */
    ASSERT_EQ(result(qmcContainerKill("k", QL_SIGUSR1, 0)), OK);
    expectEndedBy(first, SIGUSR1);
    EXPECT_EQ(kill(second, 0), 0) << "only the stored process was signalled";
    EXPECT_EQ(status("k"), STATE_RUNNING);
    EXPECT_EQ(result(qmcContainerKill("k", QL_SIGTERM, 0)), ESRCH) << "the stored process is gone";

    ASSERT_EQ(result(qmcContainerKill("k", QL_SIGKILL, QMC_KILL_ALL)), OK);
    expectEndedBy(other, SIGKILL);
    EXPECT_EQ(status("k"), STATE_STOPPED);
    ASSERT_EQ(result(qmcContainerDelete("k", 0)), OK);
    expectNothingLeft("k", bundle);
}

TEST_P(Lifecycle, ForcedDeleteKillsARunningContainer)
{
    std::string bundle = unpackApp("b", R"(["sleep"])");
    CONTAINER_START_PARM parm = createAndStart("f", bundle);
    Child child(spawnAndStore("f", parm));
    EXPECT_EQ(result(qmcContainerDelete("f", 0)), QMC_EBUSY);
    ASSERT_EQ(result(qmcContainerDelete("f", QMC_DELETE_FORCE)), OK);
    expectEndedBy(child, SIGKILL);
    expectNothingLeft("f", bundle);
}

/* Holds every free descriptor below a lowered soft limit; all are given back, and the limit restored,
 * at the end of the scope. */
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(0)) >= 0;)
            held_.push_back(fd);
    }
    ~DescriptorsExhausted()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

private:
    struct rlimit saved_;
    std::vector<int> held_;
};

/* Without a free descriptor the processes of a namespace cannot be looked for: every operation that
 * needs to know fails with EMFILE, and the container stays running and alive. */
TEST_P(Lifecycle, RunningStaysRunningWhenItsProcessesCannotBeLookedFor)
{
    std::string bundle = unpackApp("b", R"(["sleep"])");
    CONTAINER_START_PARM parm = createAndStart("d", bundle);
    Child child(spawnAndStore("d", parm));
    struct Op {
        const char *what;
        std::function<STATUS()> call;
    } ops[] = {
        {"state", [] { CONTAINER_STATE st; return qmcContainerStateGet("d", &st); }},
        {"kill all", [] { return qmcContainerKill("d", QL_SIGKILL, QMC_KILL_ALL); }},
        {"delete", [] { return qmcContainerDelete("d", 0); }},
        {"forced delete", [] { return qmcContainerDelete("d", QMC_DELETE_FORCE); }},
    };
    for (const Op &op : ops) {
        int err = 0;
        {
            DescriptorsExhausted full;
            errnoSet(0);
            err = result(op.call());
        }
        EXPECT_EQ(err, EMFILE) << op.what;
        EXPECT_EQ(status("d"), STATE_RUNNING) << op.what;
        EXPECT_EQ(kill(child.pid(), 0), 0) << op.what << ": the process was killed";
    }
    ASSERT_EQ(result(qmcContainerDelete("d", QMC_DELETE_FORCE)), OK);
    expectEndedBy(child, SIGKILL);
    expectNothingLeft("d", bundle);
}

TEST_P(Lifecycle, DuplicatesAndIdOrder)
{
    std::string b1 = unpackApp("b1", R"(["sleep"])"), b2 = unpackApp("b2", R"(["sleep"])");
    ASSERT_EQ(create("b", b1), OK);
    EXPECT_EQ(create("b", b2), QMC_ERR_CONTAINER_EXISTS);
    /* Without overlay file system one bundle's root can serve one container only. */
    if (overlay()) {
        EXPECT_EQ(create("a", b1 + "/"), OK);
    } else {
        EXPECT_EQ(create("a", b1), QMC_ERR_BUNDLE_IN_USE);
        EXPECT_EQ(create("a", b1 + "/"), QMC_ERR_BUNDLE_IN_USE) << "a trailing separator names the same bundle";
        ASSERT_EQ(create("a", b2), OK);
    }
    std::string longId(QMC_CONTAINER_ID_MAX, 'z');
    ASSERT_EQ(create(longId, overlay() ? b1 : unpackApp("b3", R"(["sleep"])")), OK);
    EXPECT_EQ(state(longId), OK) << "an id of 255 characters is found";

    std::vector<std::string> order;
    char id[256] = "";
    while (qmcContainerNext(id))
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", longId}));
    for (const std::string &c : order)
        EXPECT_EQ(result(qmcContainerDelete(c.c_str(), 0)), OK) << c;
    char empty[256] = "";
    EXPECT_FALSE(qmcContainerNext(empty));
    /* The id of a deleted container can be used again. */
    ASSERT_EQ(create("b", b1), OK);
    EXPECT_EQ(result(qmcContainerDelete("b", 0)), OK);
}

/* Image volumes climb out with ".." (a volume naming a host path fails the create, see the boundary
 * tests); labels ask for the highest priority and a huge stack, and carry a label of 1 MiB. The
 * container gets fresh empty tmpfs mounts at container paths inside its root, a clamped stack, and
 * nothing outside its root is touched. */
TEST_P(Lifecycle, HostileImageTouchesNothingOutsideItsRoot)
{
    std::string secret = tmp_ / "host-secret";
    mkdir(secret.c_str(), 0755);
    writeFile(secret + "/secret", "s");
    std::string outside = tmp_ / "outside";
    std::string climb = "../../../../../.." + outside;
    std::string volumes = R"("Volumes":{":/data:rw":{},"/cache":{},)"
                          R"("/../../../escape-)" +
                          tmp_.path().substr(5) + R"(":{},"tmpfs:)" + climb + R"(:ro:tmpfs":{}})";
    std::string labels = R"("Labels":{"com.koraltine.quilmar.rtp.rtpPriority":"0",)"
                         R"("com.koraltine.quilmar.rtp.rtpStackSize":"99999999999","big":")" +
                         std::string(1 << 20, 'x') + R"("})";
    std::string escape = "/escape-" + tmp_.path().substr(5);
    std::string cmd = R"(["report","/data","/cache",")" + escape + R"(",")" + outside + R"("])";
    std::string bundle = unpackApp("b", cmd, "," + volumes + "," + labels);
    std::string mountsBefore = readFile("/proc/self/mountinfo");

    CONTAINER_START_PARM parm = createAndStart("h", bundle);
    EXPECT_EQ(parm.priority, 0) << "the priority is kept; the spawn runs it at the usual nice value";
    EXPECT_EQ(parm.stackSize, QMC_SPEC_STACK_SIZE_MAX);
    EXPECT_FALSE(exists(outside));
    EXPECT_FALSE(exists(escape));
    EXPECT_EQ(snapshot(secret).size(), 1u);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = 0;
    ASSERT_EQ(spawnFromParm(parm, &pid, -1, out[1]), 0);
    Child child(pid);
    close(out[1]);
    std::string report = readAll(out[0]);
    close(out[0]);
    int ws = child.wait();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_NE(report.find("cwd /\n"), std::string::npos) << report;
    for (const std::string &path : {std::string("/data"), std::string("/cache"), escape, outside})
        EXPECT_NE(report.find("\n" + path + " tmpfs 0\n"), std::string::npos) << path << " in:\n" << report;

    /* The host saw no new mount beside the container's own overlay device. */
    std::istringstream now(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(now, line);) {
        if (mountsBefore.find(line) == std::string::npos) {
            EXPECT_NE(line.find(hostOverlayPath("/overlay/h")), std::string::npos) << "new host mount: " << line;
        }
    }
    ASSERT_EQ(result(qmcContainerDelete("h", 0)), OK);
    expectNothingLeft("h", bundle);
    EXPECT_FALSE(exists(outside));
    EXPECT_FALSE(exists(escape));
    EXPECT_EQ(readFile(secret + "/secret"), "s");
}

INSTANTIATE_TEST_SUITE_P(Root, Lifecycle, testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Overlay" : "Raw"); });

class OverlayNamespaceTest : public NamespaceTest {
protected:
    bool overlay() const override { return true; }
};

/* The store directory goes by descriptor: a link swapped in for it is removed, never followed. */
TEST_F(OverlayNamespaceTest, DeleteRemovesASwappedInLinkNotItsTarget)
{
    std::string bundle = unpackApp("b", R"(["sleep"])");
    createAndStart("swap", bundle);
    std::string store = storePath("containers/swap"), victim = tmp_ / "victim";
    mkdir(victim.c_str(), 0755);
    writeFile(victim + "/keep", "k");
    ASSERT_EQ(rename(store.c_str(), (tmp_ / "moved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), store.c_str()), 0);
    ASSERT_EQ(result(qmcContainerDelete("swap", 0)), OK);
    expectNothingLeft("swap", bundle);
    EXPECT_EQ(readFile(victim + "/keep"), "k");
}

/* While another task holds a container's mutex, every operation finds no such container. */
TEST_F(NamespaceTest, BusyContainerCountsAsAbsent)
{
    std::string bundle = unpackApp("b", R"(["sleep"])");
    ASSERT_EQ(create("busy", bundle), OK);
    CONTAINER_STATE st;
    ASSERT_EQ(state("busy", &st), OK);
    namespaces_["busy"] = pidNamespaceOf(st.pCtx->nsId);
    std::promise<void> held, release;
    std::thread holder([&] {
        semTake(st.pCtx->sem, WAIT_FOREVER);
        held.set_value();
        release.get_future().wait();
        semGive(st.pCtx->sem);
    });
    held.get_future().wait();
    CONTAINER_START_PARM parm;
    EXPECT_EQ(state("busy"), QMC_ENODEV);
    EXPECT_EQ(result(qmcContainerStart("busy", &parm)), QMC_ENODEV);
    EXPECT_EQ(result(qmcContainerKill("busy", QL_SIGTERM, 0)), QMC_ENODEV);
    EXPECT_EQ(result(qmcContainerStorePidHandle("busy", 2)), QMC_ENODEV);
    EXPECT_EQ(result(qmcContainerDelete("busy", QMC_DELETE_FORCE)), QMC_ENODEV);
    EXPECT_EQ(create("busy", bundle), QMC_ERR_CONTAINER_EXISTS) << "busy, but still there";
    release.set_value();
    holder.join();
    EXPECT_EQ(result(qmcContainerDelete("busy", 0)), OK);
    expectNothingLeft("busy", bundle);
}

/* Several tasks create, query, list and delete containers at the same time; each operation takes the
 * registry's locks itself, so every one ends with its own result and the registry ends empty. */
TEST_F(NamespaceTest, ConcurrentOperationsKeepTheRegistryConsistent)
{
    constexpr int kTasks = 4, kRounds = 3;
    std::vector<std::string> bundles;
    for (int t = 0; t < kTasks; t++)
        bundles.push_back(unpackApp("b" + std::to_string(t), R"(["sleep"])"));
    std::vector<std::string> failures(kTasks);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; t++) {
        tasks.emplace_back([&, t] {
            std::string id = "t" + std::to_string(t);
            for (int r = 0; r < kRounds && failures[t].empty(); r++) {
                CONTAINER_START_PARM parm;
                CONTAINER_STATE st;
                char next[256] = "";
                if (qmcContainerCreate(id.c_str(), bundles[t].c_str(), 0, nullptr) != OK)
                    failures[t] = "create " + std::to_string(errnoGet());
                else if (qmcContainerStart(id.c_str(), &parm) != OK)
                    failures[t] = "start " + std::to_string(errnoGet());
                while (failures[t].empty() && qmcContainerNext(next))
                    (void)qmcContainerStateGet(next, &st); /* others' containers may be busy or gone */
                if (failures[t].empty() && qmcContainerDelete(id.c_str(), 0) != OK)
                    failures[t] = "delete " + std::to_string(errnoGet());
            }
        });
    }
    for (std::thread &t : tasks)
        t.join();
    for (int t = 0; t < kTasks; t++)
        EXPECT_EQ(failures[t], "") << "task " << t;
    char first[256] = "";
    EXPECT_FALSE(qmcContainerNext(first)) << "left: " << first;
    EXPECT_TRUE(settled("")) << "namespace holders left";
}

} // namespace
