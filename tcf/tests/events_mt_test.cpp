/* Event queue across threads: posts from other threads wake a waiting loop and keep their
 * order, cancel with wait drops the awaited post, and the exit request from another thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events.h"

namespace {

void stop(void *) {
    stop_event_loop();
}

class EventsMtTest : public ::testing::Test {
protected:
    void SetUp() override { init_event_queue(); }
};

TEST_F(EventsMtTest, PostFromWorkerWakesIdleLoop) {
    std::thread t([] {
        struct timespec pause = {0, 30 * 1000000};
        nanosleep(&pause, nullptr);
        post_event(stop, nullptr);
    });
    run_event_loop(); /* waits with both queues empty until the post arrives */
    t.join();
}

struct Seen {
    std::vector<int> last; /* per thread: last sequence number seen */
    int total = 0;
    int expected = 0;
    bool in_order = true;
};

Seen seen;

void count_post(void * arg) {
    auto v = reinterpret_cast<uintptr_t>(arg);
    int thread = static_cast<int>(v >> 20);
    int seq = static_cast<int>(v & 0xFFFFF);
    if (seq != seen.last[thread] + 1) seen.in_order = false;
    seen.last[thread] = seq;
    if (!in_dispatch_thread()) seen.in_order = false;
    if (++seen.total == seen.expected) stop_event_loop();
}

TEST_F(EventsMtTest, CrossThreadPostsRunOnceInPerThreadOrder) {
    constexpr int kThreads = 4;
    constexpr int kPosts = 20000;
    seen = Seen{};
    seen.last.assign(kThreads, -1);
    seen.expected = kThreads * kPosts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPosts; i++) {
                post_event(count_post, reinterpret_cast<void *>((static_cast<uintptr_t>(t) << 20) | static_cast<uintptr_t>(i)));
            }
        });
    }
    run_event_loop();
    for (auto & th : threads) th.join();
    EXPECT_EQ(seen.total, seen.expected);
    EXPECT_TRUE(seen.in_order);
}

std::atomic<int> awaited_runs{0};
void awaited(void *) {
    awaited_runs++;
}

void cancel_and_wait(void * arg) {
    auto * poster = static_cast<std::thread *>(arg);
    int token = 7;
    *poster = std::thread([&token] {
        struct timespec pause = {0, 20 * 1000000};
        nanosleep(&pause, nullptr);
        post_event(awaited, &token); /* dropped: the dispatch thread waits for it */
    });
    EXPECT_EQ(cancel_event(awaited, &token, 1), 1);
    poster->join();
    post_event(stop, nullptr);
}

TEST_F(EventsMtTest, CancelWithWaitDropsTheAwaitedPost) {
    awaited_runs = 0;
    std::thread poster;
    post_event(cancel_and_wait, &poster);
    run_event_loop();
    EXPECT_EQ(awaited_runs.load(), 0);
    int other = 0;
    EXPECT_EQ(cancel_event(awaited, &other, 0), 0);
}

TEST_F(EventsMtTest, ExitRequestFromAnotherThreadEndsWaitingLoop) {
    std::thread t([] {
        struct timespec pause = {0, 20 * 1000000};
        nanosleep(&pause, nullptr);
        request_event_loop_exit();
        request_event_loop_exit();
    });
    run_event_loop();
    t.join();
}

std::atomic<int> timer_runs{0};
void timer_hit(void *) {
    timer_runs++;
    stop_event_loop();
}

TEST_F(EventsMtTest, DelayedPostFromAnotherThreadRunsNoEarlier) {
    timer_runs = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::thread t([] { post_event_delayed(timer_hit, nullptr, 30000); });
    t.join();
    run_event_loop();
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    long elapsed_us = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
    EXPECT_EQ(timer_runs.load(), 1);
    EXPECT_GE(elapsed_us, 30000);
}

} // namespace
