/* The daemon against hostile containers, unlucky clients and operators who restart things: one table
 * of cases, each run against the daemon program in private IPC and mount namespaces, and each
 * followed by the same check that nothing is left behind: no process, mount, queue, overlay device
 * or store directory. */
#include "hazard_fixture.h"

#include "qmcRuntimeClient.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

using qmctest::appProcesses;
using qmctest::Case;
using qmctest::entries;
using qmctest::Hazards;
using qmctest::joined;
using qmctest::text;
using qmctest::waitFor;

constexpr int kCreated = 1;
constexpr int kStopped = 3;
constexpr unsigned kForce = 0x2;

/* The container's program: "sleep" waits for a signal; "nest" tries to move a child into a pid
 * namespace of its own (inside a user namespace, should it lack the privilege), where it waits, and
 * ends (status 3 when the namespace is refused). */
constexpr const char *kProgram = R"(#define _GNU_SOURCE
#include <sched.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "nest") == 0) {
        if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return 3;
        pid_t child = fork();
        if (child < 0) return 3;
        if (child == 0) for (;;) pause();
        return 0;
    }
    for (;;) pause();
}
)";

class DaemonHazards : public Hazards {
public:
    const char *programSource() const override { return kProgram; }
};

TEST_P(DaemonHazards, IsHandledAndLeavesNothing)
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

/* A container process cannot move a child into a pid namespace of its own, where the daemon would
 * have to look for the container's processes: it lacks the privilege, and the user namespace that
 * would give it one is refused. So the container stops with its one process. */
void nestedPidNamespace(Hazards &t)
{
    t.makeBundle("b", R"(["/bin/app","nest"])");
    ASSERT_EQ(qmcCreate("n", t.path("b").c_str(), 0, nullptr), OK);
    t.startNoWait("n");
    EXPECT_EQ(t.nextChildExit(), 3) << "a pid namespace was made";
    EXPECT_EQ(t.status("n"), kStopped);
    EXPECT_EQ(qmcDelete("n", 0), OK);
}

/* A namespace holder that stops answering (a stand-in for one stuck in a file system of the
 * container's) is killed after a bounded wait: the delete completes, and the daemon goes on. */
void stalledHolder(Hazards &t)
{
    t.makeBundle("b", R"(["/bin/app","sleep"])");
    std::string cfg = qmctest::readFile(t.path("b/config.json"));
    qmctest::writeFile(t.path("b/config.json"),
                       cfg.substr(0, cfg.size() - 1) + R"(,"mounts":[{"destination":"/data"}]})");
    ASSERT_EQ(qmcCreate("s", t.path("b").c_str(), 0, nullptr), OK);
    std::vector<pid_t> h = t.holders();
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(kill(h[0], SIGSTOP), 0);
    errnoSet(0);
    EXPECT_EQ(qmcDelete("s", kForce), OK) << errnoGet();
    EXPECT_EQ(text(qmcList()), "[]") << "the daemon answers afterwards";
    ASSERT_EQ(qmcCreate("s", t.path("b").c_str(), 0, nullptr), OK) << "the id can be used again";
    EXPECT_EQ(t.status("s"), kCreated);
    EXPECT_EQ(qmcDelete("s", 0), OK);
}

/* A forced delete of a running container whose process its parent (here the caller, busy in the
 * delete) has not reaped yet returns within its bound, and the holder goes once the parent reaps. */
void forcedDeleteUnreaped(Hazards &t)
{
    t.makeBundle("b", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("f", t.path("b").c_str(), 0, nullptr), OK);
    t.startNoWait("f");
    ASSERT_TRUE(waitFor([] { return appProcesses() == 1; }, 10));
    errnoSet(0);
    EXPECT_EQ(qmcDelete("f", kForce), OK) << errnoGet();
    EXPECT_EQ(t.nextChildExit(), -1) << "the container process was killed, not ended";
    EXPECT_EQ(text(qmcState("f")), "<NULL>");
}

/* A create that fails at the overlay device (its root directory is missing) leaves nothing, and the
 * id can be created once the bundle is mended. */
void failedOverlayCreate(Hazards &t)
{
    t.makeBundle("b", R"(["/bin/app","sleep"])", "missing");
    errnoSet(0);
    EXPECT_EQ(qmcCreate("o", t.path("b").c_str(), 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_ROOTFS_CREATE_FAILED);
    EXPECT_EQ(joined(entries(t.path("overlay"))), "") << "overlay device left";
    EXPECT_EQ(joined(entries(t.path("store/containers"))), "") << "store directory left";
    ASSERT_EQ(rename(t.path("b/rootfs").c_str(), t.path("b/missing").c_str()), 0);
    ASSERT_EQ(qmcCreate("o", t.path("b").c_str(), 0, nullptr), OK);
    EXPECT_EQ(qmcDelete("o", 0), OK);
}

/* The daemon stopped (orderly or outright) with a running and a created container: the next daemon
 * starts with nothing left of them, and both ids can be created again. */
void stopAndRestart(Hazards &t, int sig)
{
    t.makeBundle("b1", R"(["/bin/app","sleep"])");
    t.makeBundle("b2", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("run", t.path("b1").c_str(), 0, nullptr), OK);
    ASSERT_EQ(qmcCreate("made", t.path("b2").c_str(), 0, nullptr), OK);
    t.startNoWait("run");
    ASSERT_TRUE(waitFor([] { return appProcesses() == 1; }, 10));
    t.restartDaemon(sig);
    if (sig == SIGTERM) {
        EXPECT_EQ(joined(entries(t.path("overlay"))), "") << "an orderly stop leaves no overlay device";
        EXPECT_EQ(joined(entries(t.path("store/containers"))), "") << "nor a store directory";
    }
    EXPECT_TRUE(waitFor([&] { return t.reapChildren() >= 0 && appProcesses() == 0; }, 10))
        << "the container process outlived its daemon";
    EXPECT_EQ(text(qmcList()), "[]");
    ASSERT_EQ(qmcCreate("run", t.path("b1").c_str(), 0, nullptr), OK);
    ASSERT_EQ(qmcCreate("made", t.path("b2").c_str(), 0, nullptr), OK);
    EXPECT_EQ(qmcDelete("run", 0), OK);
    EXPECT_EQ(qmcDelete("made", 0), OK);
}

/* The daemon raises its descriptor limit (each container costs it two) to the hard limit. */
void descriptorLimit(Hazards &t)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(64, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    t.restartDaemon(SIGTERM);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string limits = qmctest::readFile("/proc/" + std::to_string(t.daemon().pid()) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))")));
    EXPECT_EQ(m[1].str(), m[2].str()) << "the soft limit was not raised to the hard one";
}

const Case kCases[] = {
    {"StaleReply", false, staleReply},
    {"KilledClient", false, killedClient},
    {"SquattedReplyQueue", false, squattedReplyQueue},
    {"NestedPidNamespace", false, nestedPidNamespace},
    {"StalledHolder", true, stalledHolder},
    {"ForcedDeleteOfUnreapedProcess", true, forcedDeleteUnreaped},
    {"FailedOverlayCreate", true, failedOverlayCreate},
    {"SigtermAndRestart", true, [](Hazards &t) { stopAndRestart(t, SIGTERM); }},
    {"SigkillAndRestart", true, [](Hazards &t) { stopAndRestart(t, SIGKILL); }},
    {"DescriptorLimit", false, descriptorLimit},
};

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonHazards, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
