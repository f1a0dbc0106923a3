/* Interpreter thread queues: order, one event at a time, stop. */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "okaptest/wait_for.h"
#include "thread_queue.h"
#include "thread_queue_failure.h"

namespace {

// Exercises the queue from outside: one test runs the loop on a second thread and posts numbered
// steps to it, the other injects a creation failure. The steps point to a log and counters on the
// test's stack, so the runner is joined before the log is compared.
struct Step {
    ThreadQueueEvent event; /* first: the queue hands this back */
    int id;
    std::vector<int> * log;
    std::atomic<int> * running;
    std::atomic<int> * overlap;
    std::atomic<bool> * release; /* the first step runs until this is set */
};

void run_step(ThreadQueueEvent * event) {
    auto * step = reinterpret_cast<Step *>(event);
    // A nonzero previous count means another step is still inside its handler, which is recorded
    // as an overlap.
    if (step->running->fetch_add(1) != 0) (*step->overlap)++;
    if (step->id == 0) {
        // Holding step 0 here keeps the loop busy while steps 1 to 3 are queued behind it.
        EXPECT_TRUE(okaptest::waitFor([step] { return step->release->load(); }, 10));
    }
    step->log->push_back(step->id);
    step->running->fetch_sub(1);
}

TEST(ThreadQueueTest, EventsPostedWhileBusyRunLaterInOrderOneAtATime) {
    std::atomic<ThreadQueue *> queue{nullptr};
    std::thread runner([&] {
        ThreadQueue * q = thread_queue_create();
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(thread_queue_is_current(q));
        // Publishing the pointer ends the main thread's spin, so posting may begin before the loop
        // itself has started.
        queue = q;
        thread_queue_run(q);
    });
    while (queue.load() == nullptr) std::this_thread::yield();
    ThreadQueue * q = queue.load();
    EXPECT_FALSE(thread_queue_is_current(q));
    std::vector<int> log;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::atomic<bool> release{false};
    Step steps[4];
    for (int i = 0; i < 4; i++) {
        steps[i] = Step{{nullptr, nullptr, run_step}, i, &log, &running, &overlap, &release};
        thread_queue_post(q, &steps[i].event);
        /* The rest are posted while the first runs. */
        if (i == 0) {
            EXPECT_TRUE(okaptest::waitFor([&] { return running.load() == 1; }, 10));
        }
    }
    release = true;
    thread_queue_stop(q); /* the loop still runs what was queued */
    runner.join();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(overlap.load(), 0);
    thread_queue_destroy(q);
}

TEST(ThreadQueueTest, CreationFailureIsReported) {
    thread_queue_fail_next_create(12);
    errno = 0;
    EXPECT_EQ(thread_queue_create(), nullptr);
    EXPECT_EQ(errno, 12);
    // The injected error was used up by the call above, so this one reaches the real function.
    ThreadQueue * q = thread_queue_create();
    ASSERT_NE(q, nullptr);
    thread_queue_destroy(q);
}

} // namespace
