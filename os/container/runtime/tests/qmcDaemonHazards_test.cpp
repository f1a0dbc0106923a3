/* The daemon against hostile containers, unlucky clients and operators who restart things: one table
 * of cases, each run against the daemon program in private IPC and mount namespaces, and each
 * followed by the same check that nothing is left behind: no process, mount, queue, overlay device
 * or store directory. */
#include "daemon_fixture.h"
#include "fs_fixture.h"

#include "qmcRuntimeApi.h"
#include "qmcRuntimeClient.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

using qmctest::DaemonProcess;
using qmctest::TempDir;
using qmctest::waitFor;

constexpr int kRunning = 2;
constexpr int kStopped = 3;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string text(char *t)
{
    Text owned(t);
    return owned ? owned.get() : "<NULL>";
}

/* The container's program: "sleep" waits for a signal; "nest" moves a child into a pid namespace of
 * its own, where it waits, and ends (status 3 when the kernel refuses the namespace). */
constexpr const char *kProgram = R"(#define _GNU_SOURCE
#include <sched.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "nest") == 0) {
        if (unshare(CLONE_NEWPID) != 0) return 3;
        pid_t child = fork();
        if (child < 0) return 3;
        if (child == 0) for (;;) pause();
        return 0;
    }
    for (;;) pause();
}
)";

std::string namespacesRefused()
{
    int ns = qmnsCreate(QL_NS_DEFAULT);
    if (ns == -1)
        return std::string("namespaces are not available here: ") + strerror(errnoGet());
    qmnsDelete(ns);
    return "";
}

/* The processes whose parent is pid. */
std::vector<pid_t> childrenOf(pid_t pid)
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

/* Live processes running the container program (zombies do not count). */
int appProcesses()
{
    int n = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        std::string dir = "/proc/" + std::string(e->d_name);
        std::string cmd = qmctest::readFile(dir + "/cmdline");
        std::string stat = qmctest::readFile(dir + "/stat");
        size_t close = stat.rfind(')');
        bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        if (cmd.rfind(std::string("/bin/app") + '\0', 0) == 0 && !zombie)
            n++;
    }
    if (proc)
        closedir(proc);
    return n;
}

std::vector<std::string> entries(const std::string &dir)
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

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

class Hazards;

struct Case {
    const char *name;
    bool overlay; /* the daemon runs with the overlay file system */
    void (*run)(Hazards &t);
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Hazards : public ::testing::TestWithParam<Case> {
public:
    void SetUp() override
    {
        QMC_NEED_PRIVATE_IPC(true);
        if (geteuid() != 0)
            GTEST_SKIP() << "containers need root";
        std::string why = namespacesRefused();
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const char *d : {"store", "overlay", "mq"})
            ASSERT_EQ(mkdir((tmp_ / d).c_str(), 0755), 0);
        /* the queues of this IPC namespace, to see that none is left */
        if (mount("mqueue", (tmp_ / "mq").c_str(), "mqueue", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot mount the queue file system: " << strerror(errno);
        mqMounted_ = true;
        std::string src = tmp_ / "app.c";
        qmctest::writeFile(src, kProgram);
        std::string cc = "gcc -static -O1 -o '" + (tmp_ / "app") + "' '" + src + "'";
        ASSERT_EQ(system(cc.c_str()), 0) << "a static program is needed: " << cc;
        env_ = {"QMC_BASE=" + (tmp_ / "store"),
                "QUILMAR_OVERLAY_ROOT=" + (GetParam().overlay ? tmp_ / "overlay" : tmp_ / "no-overlay")};
        ASSERT_TRUE(daemon_.startServing(env_));
    }

    void TearDown() override
    {
        daemon_.stop(SIGTERM);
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
        EXPECT_EQ(joined(entries(tmp_ / "store/containers")), "") << "store directories left";
        EXPECT_EQ(joined(entries(tmp_ / "overlay")), "") << "overlay devices left";
        EXPECT_EQ(joined(entries(tmp_ / "mq")), "qmc") << "queues left";
    }

private:
    TempDir tmp_;
    DaemonProcess daemon_;
    std::vector<std::string> env_;
    bool mqMounted_ = false;
};

TEST_P(Hazards, IsHandledAndLeavesNothing)
{
    GetParam().run(*this);
    if (!HasFatalFailure() && !IsSkipped())
        expectNothingLeft();
}

/* ---- The cases ---------------------------------------------------------------------------------- */

/* A call that gave up while the daemon was held up must not hand its late reply to the next call. */
void staleReply(Hazards &t)
{
    t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("a", t.path("b").c_str(), 0, nullptr), OK);
    t.holdDaemon();
    errnoSet(12345);
    EXPECT_EQ(qmcState("a"), nullptr) << "the held-up daemon does not answer in time";
    EXPECT_EQ(errnoGet(), 0);
    kill(t.daemon().pid(), SIGCONT);
    errnoSet(0);
    EXPECT_EQ(text(qmcState("ghost")), "<NULL>") << "the late answer about a is not taken";
    EXPECT_EQ(errnoGet(), QMC_ENODEV);
    EXPECT_EQ(qmcCreate("c", t.path("missing").c_str(), 0, nullptr), ERROR);
    EXPECT_EQ(qmcDelete("a", 0), OK);
}

/* Clients killed in the middle of a call leave their reply queues; the daemon removes them. */
void killedClient(Hazards &t)
{
    for (bool answered : {false, true}) {
        okaptest::ChildProcess client;
        if (!answered)
            t.holdDaemon();
        ASSERT_TRUE(client.run([answered] {
            if (!answered)
                return qmcList() == nullptr ? 1 : 0;
            /* a client that sends its request and then never reads the answer */
            std::string own = qmctest::ownReplyName();
            qmctest::RawQueue mine(own, true);
            qmctest::RawQueue daemonQueue(QMC_DAEMON_QUEUE, false);
            daemonQueue.send(qmctest::requestFrame(own, QMC_LIST, "{}"));
            pause();
            return 0;
        }));
        std::string name = "/qmc-u-" + std::to_string(client.pid());
        std::string file = t.path("mq") + name;
        ASSERT_TRUE(waitFor([&] { return qmctest::exists(file); }, 10));
        /* unanswered: the request waits in the daemon's queue; answered: the reply waits in the client's */
        std::string waiting = answered ? file : t.path("mq/qmc");
        ASSERT_TRUE(waitFor([&] { return qmctest::readFile(waiting).find("QSIZE:0 ") == std::string::npos; }, 10))
            << (answered ? "answered" : "unanswered");
        client.stop(0, SIGKILL);
        if (!answered)
            kill(t.daemon().pid(), SIGCONT);
        EXPECT_TRUE(waitFor([&] { return !qmctest::exists(file); }, 10))
            << (answered ? "answered" : "unanswered") << ": the killed client's queue stays";
    }
}

/* A queue under this process's reply-queue name: one of its own user that no call holds is a dead
 * process's leftover and is replaced; one that another user made is refused clearly. */
void squattedReplyQueue(Hazards &t)
{
    std::string own = qmctest::ownReplyName();
    {
        qmctest::RawQueue left(own, true);
        ASSERT_TRUE(left.ok());
    }
    ASSERT_EQ(mq_unlink(own.c_str()), -1) << "RawQueue unlinks what it made";
    mqd_t q = mq_open(own.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, nullptr);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    mq_close(q);
    EXPECT_EQ(text(qmcList()), "[]") << "a leftover of our own user is replaced";
    EXPECT_FALSE(qmctest::exists(t.path("mq") + own)) << "and removed after the call";

    pid_t self = getpid();
    okaptest::ChildProcess squatter;
    ASSERT_TRUE(squatter.run([self] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 2;
        struct mq_attr a {};
        a.mq_maxmsg = 1;
        a.mq_msgsize = QMC_MSG_SIZE;
        std::string name = "/qmc-u-" + std::to_string(self);
        mqd_t sq = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, &a);
        return sq == static_cast<mqd_t>(-1) ? 1 : 0;
    }));
    std::optional<int> made = squatter.wait(10);
    ASSERT_TRUE(made && okaptest::exitCode(*made) == 0) << "another user's queue could not be made";
    errnoSet(0);
    EXPECT_EQ(qmcList(), nullptr);
    EXPECT_EQ(errnoGet(), EEXIST) << "a foreign queue is a clear error";
    EXPECT_TRUE(qmctest::exists(t.path("mq") + own)) << "and is not ours to remove";
    EXPECT_EQ(qmcDaemonIsAlive(), FALSE);
    mq_unlink(own.c_str());
    EXPECT_EQ(qmcDaemonIsAlive(), TRUE);
}

const Case kCases[] = {
    {"StaleReply", false, staleReply},
    {"KilledClient", false, killedClient},
    {"SquattedReplyQueue", false, squattedReplyQueue},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Hazards, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
