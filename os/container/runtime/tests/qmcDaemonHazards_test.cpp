/* The daemon against hostile containers, unlucky clients and operators who restart things: one table
 * of cases, each run against the daemon program in private IPC and mount namespaces, and each
 * followed by the same check that nothing is left behind: no process, mount, queue, overlay device
 * or store directory. */
#include "hazard_fixture.h"

#include "qmcRuntimeClient.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using qmctest::Case;
using qmctest::Hazards;
using qmctest::text;
using qmctest::waitFor;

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

const Case kCases[] = {
    {"StaleReply", false, staleReply},
    {"KilledClient", false, killedClient},
    {"SquattedReplyQueue", false, squattedReplyQueue},
};

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonHazards, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
