/* Stopping the daemon task of this process: a stop reaches only a task that is running. One asked for
 * with no task running fails and is not kept for the next task, which serves until it is stopped
 * itself. The task runs on a thread of the test, in a private IPC namespace. */
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "container_fixture.h"
#include "daemon_fixture.h"
#include "okaptest/wait_for.h"
#include "qmcRuntimeApi.h"

namespace {

class DaemonStop : public qmctest::RegistryTest {
protected:
    void SetUp() override
    {
        QMC_NEED_PRIVATE_IPC(false);
        qmctest::RegistryTest::SetUp();
    }
};

TEST_F(DaemonStop, AStopReachesOnlyARunningTask)
{
    for (int round = 0; round < 2; round++) {
        errnoSet(0);
        EXPECT_EQ(qmcDaemonStop(), ERROR) << "round " << round << ": no task runs";
        EXPECT_EQ(errnoGet(), ESRCH) << "round " << round;

        /* shared with the task, which may outlive a failing test */
        struct Run {
            std::atomic<bool> ended{false};
            STATUS rc = OK;
        };
        auto run = std::make_shared<Run>();
        std::thread task([run] {
            run->rc = qmcDaemonTask();
            run->ended = true;
        });
        bool served = okaptest::waitFor([] { return qmcDaemonIsAlive() == TRUE; }, 10);
        EXPECT_TRUE(served) << "round " << round << ": the task did not serve after an earlier stop";
        EXPECT_FALSE(run->ended) << "round " << round << ": the task returned at once";

        EXPECT_EQ(qmcDaemonStop(), OK) << "round " << round;
        if (!okaptest::waitFor([&] { return run->ended.load(); }, 10)) {
            task.detach(); /* the program ends with the test */
            FAIL() << "round " << round << ": the running task did not stop";
        }
        task.join();
        EXPECT_EQ(run->rc, OK) << "round " << round;
        EXPECT_EQ(qmcDaemonIsAlive(), FALSE) << "round " << round;
    }
}

} // namespace
