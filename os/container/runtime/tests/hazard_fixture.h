/* hazard_fixture.h - the daemon program in private IPC and mount namespaces with a scratch store and
 * overlay root, for tables of hostile cases: each case is run against it and followed by the same check
 * that nothing is left behind (no process, mount, queue, overlay device or store directory). A test
 * file gives the static program its containers run (programSource) and its table of cases. */
#ifndef QMC_TEST_HAZARD_FIXTURE_H
#define QMC_TEST_HAZARD_FIXTURE_H

#include "daemon_fixture.h"
#include "fs_fixture.h"

#include "qmcOverlayLib.h"
#include "qmcRuntimeApi.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace qmctest {

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

inline std::string text(char *t)
{
    Text owned(t);
    return owned ? owned.get() : "<NULL>";
}

inline std::string namespacesRefused()
{
    int ns = qmnsCreate(QL_NS_DEFAULT);
    if (ns == -1)
        return std::string("namespaces are not available here: ") + strerror(errnoGet());
    qmnsDelete(ns);
    return "";
}

/* The processes whose parent is pid. */
inline std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        std::string stat = qmctest::readFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')'); /* "pid (name) S ppid ..." */
        if (close != std::string::npos && stat.size() > close + 4 && std::stol(stat.substr(close + 4)) == pid)
            found.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    if (proc)
        closedir(proc);
    return found;
}

/* The parent of process pid, 0 when it is gone. */
inline pid_t parentOf(pid_t pid)
{
    std::string stat = qmctest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')'); /* "pid (name) S ppid ..." */
    return close != std::string::npos && stat.size() > close + 4 ? static_cast<pid_t>(atol(stat.c_str() + close + 4)) : 0;
}

/* Whether pid descends from this test process (tests running beside it have programs of their own). */
inline bool descendsFromUs(pid_t pid)
{
    for (int depth = 0; pid > 1 && depth < 64; depth++) {
        pid = parentOf(pid);
        if (pid == getpid())
            return true;
    }
    return false;
}

/* Live processes of this test running the container program (zombies do not count). */
inline int appProcesses()
{
    int n = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        std::string dir = "/proc/" + std::string(e->d_name);
        std::string cmd = qmctest::readFile(dir + "/cmdline");
        std::string stat = qmctest::readFile(dir + "/stat");
        size_t close = stat.rfind(')');
        bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        if (cmd.rfind(std::string("/bin/app") + '\0', 0) == 0 && !zombie && descendsFromUs(atoi(e->d_name)))
            n++;
    }
    if (proc)
        closedir(proc);
    return n;
}

inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

inline std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

class Hazards;

/* One hostile case: its name, whether the daemon runs with the overlay file system, and what it does. */
struct Case {
    const char *name;
    bool overlay; /* the daemon runs with the overlay file system */
    void (*run)(Hazards &t);
};

inline void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Hazards : public ::testing::TestWithParam<Case> {
public:
    /* The C source of the program the containers run at /bin/app, built static. */
    virtual const char *programSource() const = 0;

    void SetUp() override
    {
        QMC_NEED_PRIVATE_IPC(true);
        if (geteuid() != 0)
            GTEST_SKIP() << "containers need root";
        std::string why = namespacesRefused();
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const char *d : {"store", "mq"})
            ASSERT_EQ(mkdir((tmp_ / d).c_str(), 0755), 0);
        /* the overlay root as an operator makes it: no other user passes it to a container's tree */
        ASSERT_EQ(mkdir((tmp_ / "overlay").c_str(), 0700), 0);
        /* the queues of this IPC namespace, to see that none is left */
        if (mount("mqueue", (tmp_ / "mq").c_str(), "mqueue", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot mount the queue file system: " << strerror(errno);
        mqMounted_ = true;
        std::string src = tmp_ / "app.c";
        qmctest::writeFile(src, programSource());
        std::string cc = "gcc -static -O1 -o '" + (tmp_ / "app") + "' '" + src + "'";
        ASSERT_EQ(system(cc.c_str()), 0) << "a static program is needed: " << cc;
        env_ = {"QMC_BASE=" + (tmp_ / "store"),
                "QUILMAR_OVERLAY_ROOT=" + (GetParam().overlay ? tmp_ / "overlay" : tmp_ / "no-overlay")};
        /* the test is also the client that spawns the containers' programs: same store and overlay root */
        for (const std::string &e : env_)
            putenv(const_cast<char *>(e.c_str()));
        if (GetParam().overlay) {
            std::string why = overlayRefused();
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        ASSERT_TRUE(daemon_.startServing(env_));
    }

    void TearDown() override
    {
        daemon_.stop(SIGTERM);
        for (const std::string &e : env_)
            unsetenv(e.substr(0, e.find('=')).c_str());
        reapChildren();
        if (mqMounted_)
            umount2((tmp_ / "mq").c_str(), MNT_DETACH);
    }

    /* A bundle with the program at /bin/app, run with args (a JSON array). */
    std::string makeBundle(const std::string &name, const std::string &args, const std::string &root = "rootfs")
    {
        std::string dir = tmp_ / name;
        std::string cmd = "mkdir -p '" + dir + "/rootfs/bin' && cp '" + (tmp_ / "app") + "' '" + dir + "/rootfs/bin/app'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        qmctest::writeFile(dir + "/config.json", R"({"ociVersion":"1.0.2","process":{"args":)" + args +
                                                     R"(,"cwd":"/"},"root":{"path":")" + root + R"("}})");
        return dir;
    }

    int status(const char *id)
    {
        std::string s = text(qmcState(id));
        std::smatch m;
        return std::regex_search(s, m, std::regex(R"("status":(\d))")) ? std::stoi(m[1]) : -1;
    }

    /* Empty when an overlay device can be mounted here (a probe one is made and removed), else why not. */
    std::string overlayRefused()
    {
        std::string l1 = tmp_ / "probe-1", l2 = tmp_ / "probe-2";
        mkdir(l1.c_str(), 0755);
        mkdir(l2.c_str(), 0755);
        char *dirs[] = {l1.data(), l2.data()};
        if (qmcCreateOvlRootfsDev("/overlay/probe", dirs, 2, FALSE) != OK)
            return std::string("overlay mounts are refused here: ") + strerror(errnoGet());
        EXPECT_EQ(qmcRemoveOvlRootfsDev("/overlay/probe"), OK);
        return "";
    }

    /* Holds the daemon up and returns once it is stopped: kill only queues the signal, and a daemon
     * still running on another processor could answer one more request. */
    void holdDaemon()
    {
        pid_t pid = daemon_.pid();
        kill(pid, SIGSTOP);
        std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
        EXPECT_TRUE(waitFor([&] {
            std::string stat = qmctest::readFile(statPath);
            size_t end = stat.rfind(')');
            return end != std::string::npos && stat.compare(end, 3, ") T") == 0;
        }, 10)) << "the daemon does not stop";
    }

    /* Reaps ended children of the test (the containers' first processes); how many. */
    int reapChildren()
    {
        int n = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            n++;
        return n;
    }

    /* The exit status of the next child of the test to end, waiting a bounded time; -1 if none. */
    int nextChildExit()
    {
        int st = 0;
        pid_t pid = 0;
        waitFor([&] { return (pid = waitpid(-1, &st, WNOHANG)) != 0; }, 10);
        return pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    /* Starts the container program of container id without waiting for it. */
    void startNoWait(const char *id)
    {
        errnoSet(0);
        ASSERT_EQ(qmcStart(id, 0x4), OK) << errnoGet();
    }

    /* Stops the daemon with sig and starts a new one. */
    void restartDaemon(int sig)
    {
        daemon_.stop(sig);
        ASSERT_TRUE(daemon_.startServing(env_));
    }

    /* The namespace holders the daemon runs. */
    std::vector<pid_t> holders() const { return childrenOf(daemon_.pid()); }

    std::string path(const std::string &rel) const { return tmp_ / rel; }
    DaemonProcess &daemon() { return daemon_; }
    const std::vector<std::string> &env() const { return env_; }

    /* Nothing of any container is left: the daemon lists none and has no namespace holder, no
     * container program runs, nothing is mounted from the scratch tree, the store and overlay
     * directories are empty, and no queue but the daemon's own exists. */
    void expectNothingLeft()
    {
        EXPECT_EQ(text(qmcList()), "[]");
        reapChildren();
        pid_t d = daemon_.pid();
        EXPECT_TRUE(waitFor([&] { return childrenOf(d).empty(); }, 10)) << "namespace holders left";
        EXPECT_TRUE(waitFor([&] { return reapChildren() >= 0 && appProcesses() == 0; }, 10))
            << "container processes left";
        std::istringstream mounts(qmctest::readFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(mounts, line);) {
            bool ours = line.find(tmp_.path()) != std::string::npos && line.find(tmp_ / "mq") == std::string::npos;
            EXPECT_FALSE(ours) << "mount left: " << line;
        }
        /* a deleted container's tree goes on the daemon's remover thread, after the delete's answer;
         * a deep or big one takes seconds on a loaded machine */
        EXPECT_TRUE(waitFor([&] { return entries(tmp_ / "store/containers").empty(); }, 60))
            << "store directories left: " << joined(entries(tmp_ / "store/containers"));
        EXPECT_EQ(joined(entries(tmp_ / "overlay")), "") << "overlay devices left";
        EXPECT_EQ(joined(entries(tmp_ / "mq")), "qmc") << "queues left";
    }

private:
    TempDir tmp_;
    DaemonProcess daemon_;
    std::vector<std::string> env_;
    bool mqMounted_ = false;
};

} // namespace qmctest

#endif /* QMC_TEST_HAZARD_FIXTURE_H */
