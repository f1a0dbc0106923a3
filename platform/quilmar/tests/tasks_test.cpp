/* Mutex semaphores, task deletion safety and named message queues of the Quilmar layer. */
#include "quilmar.h"

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"

namespace {

// The first thread takes the semaphore twice and keeps it while a second thread probes it, so the
// refusals seen there come from ownership. Only after both takes are given back can another thread
// have it.
TEST(Semaphore, IsRecursiveAndOwnedByItsHolder)
{
    // The rate fixes what the tick timeouts mean: at 100 ticks a second, 2 ticks are 20 ms and 100
    // ticks are one second.
    EXPECT_EQ(sysClkRateGet(), 100);
    SEM_ID sem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    ASSERT_NE(sem, nullptr);
    ASSERT_EQ(semTake(sem, WAIT_FOREVER), OK);
    ASSERT_EQ(semTake(sem, NO_WAIT), OK) << "the holder takes it again";
    EXPECT_EQ(qlTaskSafeDepth(), 2) << "a delete-safe semaphore guards its holder";

    // The probe needs a thread of its own, since a take by the holder would succeed. It is joined
    // before the first give, so the semaphore stays held throughout.
    std::thread other([sem] {
        errnoSet(0);
        EXPECT_EQ(semTake(sem, NO_WAIT), ERROR);
        EXPECT_EQ(errnoGet(), EBUSY);
        EXPECT_EQ(semTake(sem, 2), ERROR);
        EXPECT_EQ(errnoGet(), ETIMEDOUT);
        EXPECT_EQ(semGive(sem), ERROR) << "only the holder gives it";
        EXPECT_EQ(errnoGet(), EPERM);
        // The depth is counted per thread, and the failed takes above must leave nothing behind in
        // it.
        EXPECT_EQ(qlTaskSafeDepth(), 0);
    });
    other.join();

    // One give for each take: the first only brings the depth from 2 to 1, the second frees the
    // semaphore.
    EXPECT_EQ(semGive(sem), OK);
    EXPECT_EQ(semGive(sem), OK);
    EXPECT_EQ(qlTaskSafeDepth(), 0);
    std::thread taker([sem] {
        EXPECT_EQ(semTake(sem, 100), OK);
        EXPECT_EQ(semGive(sem), OK);
    });
    taker.join();
    EXPECT_EQ(semDelete(sem), OK);
    EXPECT_EQ(semTake(nullptr, 0), ERROR);
    EXPECT_EQ(semGive(nullptr), ERROR);
    EXPECT_EQ(semDelete(nullptr), ERROR);
}

TEST(TaskSafe, NestsPerThreadAndRefusesUnbalancedUnsafe)
{
    EXPECT_EQ(taskSafe(), OK);
    EXPECT_EQ(taskSafe(), OK);
    // The new thread reads 0 while this one stands at 2. It is joined at once, before the depth
    // here changes.
    std::thread([] { EXPECT_EQ(qlTaskSafeDepth(), 0); }).join();
    EXPECT_EQ(qlTaskSafeDepth(), 2);
    EXPECT_EQ(taskUnsafe(), OK);
    EXPECT_EQ(taskUnsafe(), OK);
    // A third call has no matching taskSafe: it fails and leaves the depth at 0 instead of taking
    // it below.
    EXPECT_EQ(taskUnsafe(), ERROR);
    EXPECT_EQ(qlTaskSafeDepth(), 0);
}

/* A queue name private to this test process, unlinked at the end. */
class MsgQ : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so the name is free for the next test's
    // exclusive create.
    void TearDown() override { msgQUnlink(name.c_str()); }
    std::string name = "/qltest-" + std::to_string(getpid());
};

TEST_F(MsgQ, CreatesExclusivelyOpensAndCarriesMessages)
{
    MSG_Q_ID q = msgQOpen(name.c_str(), 4, 64, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(q, nullptr) << strerror(errno);
    EXPECT_EQ(msgQOpen(name.c_str(), 4, 64, 0, OM_CREATE | OM_EXCL), nullptr);
    EXPECT_EQ(errnoGet(), EEXIST);

    // Opening without OM_CREATE passes 0 for depth and size; the messages sent below still fit, as
    // the queue keeps those it was created with.
    MSG_Q_ID peer = msgQOpen(name.c_str(), 0, 0, 0, 0);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(msgQSend(peer, "hello", 5, NO_WAIT, 0), OK);
    ASSERT_EQ(msgQSend(peer, "a longer message", 16, NO_WAIT, 0), OK);
    char buf[64];
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, WAIT_FOREVER), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // 8 of the 16 bytes are returned and the rest is dropped: the next receive finds the queue
    // empty, not the remaining " message".
    EXPECT_EQ(msgQReceive(q, buf, 8, NO_WAIT), 8) << "cut to the caller's buffer";
    EXPECT_EQ(std::string(buf, 8), "a longer");

    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), -1);
    EXPECT_EQ(errnoGet(), EAGAIN);
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 2), -1);
    EXPECT_EQ(errnoGet(), ETIMEDOUT);

    // One byte more than the 64 the queue was created with.
    std::string big(65, 'x');
    EXPECT_EQ(msgQSend(q, big.data(), big.size(), NO_WAIT, 0), ERROR) << "longer than the queue's messages";
    EXPECT_EQ(msgQSend(q, "x", 1, NO_WAIT, 1), ERROR) << "priority must be 0";

    // Either side may come first, since both wait without limit. The sender is joined before its
    // descriptor is closed.
    std::thread sender([peer] { EXPECT_EQ(msgQSend(peer, "late", 4, WAIT_FOREVER, 0), OK); });
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, WAIT_FOREVER), 4);
    sender.join();
    EXPECT_EQ(msgQClose(peer), OK);
    EXPECT_EQ(msgQClose(q), OK);
}

TEST_F(MsgQ, FullQueueRefusesOrTimesOutAndDepthIsCapped)
{
    MSG_Q_ID q = msgQOpen(name.c_str(), 100000, 16, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(q, nullptr) << "a depth above the system's limit is capped, not refused";
    int sent = 0;
    // Ends at the first refused send, so the errno checked next is that send's, and sent is the
    // number of messages the capped queue holds.
    while (msgQSend(q, "m", 1, NO_WAIT, 0) == OK)
        sent++;
    EXPECT_EQ(errnoGet(), EAGAIN);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000);
    EXPECT_EQ(msgQSend(q, "m", 1, 2, 0), ERROR);
    EXPECT_EQ(errnoGet(), ETIMEDOUT);
    EXPECT_EQ(msgQClose(q), OK);
}

TEST_F(MsgQ, TimedWaitsEndWhenTheQueueBecomesReady)
{
    // With a depth of 1, a single message fills the queue and the next send has to wait.
    MSG_Q_ID q = msgQOpen(name.c_str(), 1, 16, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(q, nullptr);
    char buf[16];
    // The 50 ms delay lets the receive below start waiting on an empty queue first; its limit of
    // 1000 ticks, or 10 s, leaves ample room.
    std::thread sender([q] {
        usleep(50 * 1000);
        EXPECT_EQ(msgQSend(q, "one", 3, NO_WAIT, 0), OK);
    });
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 10 * sysClkRateGet()), 3) << "a message arriving mid-wait";
    sender.join();

    ASSERT_EQ(msgQSend(q, "full", 4, NO_WAIT, 0), OK);
    std::thread receiver([q] {
        usleep(50 * 1000);
        char b[16];
        EXPECT_EQ(msgQReceive(q, b, sizeof b, NO_WAIT), 4);
    });
    EXPECT_EQ(msgQSend(q, "room", 4, 10 * sysClkRateGet(), 0), OK) << "room made mid-wait";
    receiver.join();
    EXPECT_EQ(msgQClose(q), OK);
}

TEST_F(MsgQ, ServingMarkLastsAsLongAsItsHoldersDescriptor)
{
    MSG_Q_ID q = msgQOpen(name.c_str(), 1, 16, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qlMsgQServed(q), FALSE);
    EXPECT_EQ(qlMsgQServed(nullptr), FALSE);

    // The child reports on ready once it has tried to serve; release keeps it alive, and its mark
    // with it, until the parent has checked.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    okaptest::ChildProcess server;
    ASSERT_TRUE(server.run([&] {
        // Opened by name, so the child serves through a descriptor of its own and not through q.
        MSG_Q_ID mine = msgQOpen(name.c_str(), 0, 0, 0, 0);
        char ok = (mine && qlMsgQServe(mine) == OK) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        (void)!read(release[0], &ok, 1);
        return 0;
    }));
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(qlMsgQServed(q), TRUE);
    EXPECT_EQ(qlMsgQServe(q), ERROR) << "one server at a time";
    EXPECT_EQ(errnoGet(), EBUSY);

    // The byte ends the child's read and it exits without closing its queue. Waiting for that exit
    // comes first, so the mark is checked only after its holder is gone.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    ASSERT_TRUE(server.wait(10));
    EXPECT_EQ(qlMsgQServed(q), FALSE) << "the mark ends with its holder";
    EXPECT_EQ(qlMsgQServe(q), OK) << "an unserved queue can be taken over";
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
    EXPECT_EQ(msgQClose(q), OK);
}

/* Whether a queue is private to a user: made here exclusively it is 0600 whatever the umask; one made
 * with another mode, or by another user, is not. */
TEST_F(MsgQ, PrivacyIsOwnerAndModeExactly0600)
{
    // This umask would turn 0600 into 0400, so finding 0600 below shows that the mode does not
    // depend on it. It is process-wide and is put back before any check can leave the test.
    mode_t old = umask(0277);
    MSG_Q_ID q = msgQOpen(name.c_str(), 1, 16, 0, OM_CREATE | OM_EXCL);
    umask(old);
    ASSERT_NE(q, nullptr);
    uid_t owner = 1;
    mode_t mode = 0;
    ASSERT_EQ(qlMsgQPerm(q, &owner, &mode), OK);
    EXPECT_EQ(owner, geteuid());
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(qlMsgQPrivateTo(q, geteuid()), TRUE);
    EXPECT_EQ(qlMsgQPrivateTo(q, geteuid() + 1), FALSE);
    EXPECT_EQ(msgQClose(q), OK);
    EXPECT_EQ(msgQUnlink(name.c_str()), OK);

    // The first three cases have the right owner and a wrong mode; the last has the right mode and
    // fails on its owner alone.
    struct Case {
        mode_t mode;
        bool byOtherUser;
    } cases[] = {{0644, false}, {0622, false}, {0400, false}, {0600, true}};
    for (const Case &c : cases) {
        if (c.byOtherUser && geteuid() != 0)
            continue;
        okaptest::ChildProcess maker;
        ASSERT_TRUE(maker.run([&] {
            // The group changes first: once the user ID is no longer root's, the process may not
            // change its group.
            if (c.byOtherUser && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                return 2;
            // Without this the usual umask of 022 would turn 0622 into 0600, and the queue would
            // count as private.
            umask(0);
            struct mq_attr a {};
            a.mq_maxmsg = 1;
            a.mq_msgsize = 16;
            mqd_t m = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode, &a);
            return m == static_cast<mqd_t>(-1) ? 1 : 0;
        }));
        std::optional<int> made = maker.wait(10);
        ASSERT_TRUE(made && okaptest::exitCode(*made) == 0) << std::oct << c.mode;
        MSG_Q_ID other = msgQOpen(name.c_str(), 0, 0, 0, 0);
        ASSERT_NE(other, nullptr) << std::oct << c.mode;
        EXPECT_EQ(qlMsgQPrivateTo(other, geteuid()), FALSE) << std::oct << c.mode << " " << c.byOtherUser;
        EXPECT_EQ(msgQClose(other), OK);
        // The next case creates the same name with O_EXCL, so it must be gone by then.
        EXPECT_EQ(msgQUnlink(name.c_str()), OK);
    }
    EXPECT_EQ(qlMsgQPrivateTo(nullptr, geteuid()), FALSE);
    EXPECT_EQ(qlMsgQPerm(nullptr, nullptr, nullptr), ERROR);
}

TEST_F(MsgQ, NamesAreOneComponentAndMissingQueuesFail)
{
    for (const char *bad : {"", "/", "/a/b", "a/b"}) {
        EXPECT_EQ(msgQOpen(bad, 1, 8, 0, OM_CREATE), nullptr) << bad;
        EXPECT_EQ(errnoGet(), EINVAL) << bad;
    }
    EXPECT_EQ(msgQOpen(nullptr, 1, 8, 0, OM_CREATE), nullptr);
    EXPECT_EQ(msgQOpen(name.c_str(), 1, 8, 0, 0), nullptr);
    EXPECT_EQ(errnoGet(), ENOENT);
    // Skips the leading slash; unlinking the full name below then works, which shows that both
    // name one queue.
    MSG_Q_ID q = msgQOpen(name.c_str() + 1, 1, 8, 0, OM_CREATE);
    ASSERT_NE(q, nullptr) << "a name without its leading slash is the same queue";
    EXPECT_EQ(msgQUnlink(name.c_str()), OK);
    EXPECT_EQ(msgQUnlink(name.c_str()), ERROR);
    // Unlinking removes only the name; the open descriptor still has to be closed.
    EXPECT_EQ(msgQClose(q), OK);
    EXPECT_EQ(msgQClose(nullptr), ERROR);
}

} // namespace

namespace {

// A host value of -1 marks a target number with no counterpart, such as QL_SIGEMT or the
// out-of-range 64; 0 stays 0.
TEST(Signals, TargetNumbersMapToTheHostsSignals)
{
    struct Case {
        int target;
        int host;
    } cases[] = {
        {0, 0},
        {QL_SIGTERM, SIGTERM},
        {QL_SIGUSR1, SIGUSR1},
        {QL_SIGUSR2, SIGUSR2},
        {QL_SIGSTOP, SIGSTOP},
        {QL_SIGCONT, SIGCONT},
        {QL_SIGCHLD, SIGCHLD},
        {QL_SIGBUS, SIGBUS},
        {QL_SIGRTMIN, SIGRTMIN},
        {QL_SIGRTMAX, SIGRTMIN + 15},
        {QL_SIGEMT, -1},
        {QL_SIGRES3, -1},
        {QL_SIGEVTD, -1},
        {41, -1},
        {64, -1},
        {-1, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qlSignalToHost(c.target), c.host) << c.target;
}

TEST(Signals, KillDeliversTheTranslatedSignal)
{
    okaptest::ChildProcess child;
    ASSERT_TRUE(child.run([] {
        pause();
        return 0;
    }));
    // A signal without a host counterpart is refused before anything is sent, so the child is
    // still there for SIGUSR2.
    EXPECT_EQ(qlKill(child.pid(), QL_SIGEMT), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qlKill(child.pid(), QL_SIGUSR2), OK);
    std::optional<int> status = child.wait(10);
    ASSERT_TRUE(status);
    // Tells death by the signal from a normal exit, which the child would make if pause returned.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGUSR2);
}

} // namespace
