/* Event queue across threads: posts from other threads wake a waiting loop and keep their
 * order, cancel with wait drops the awaited post, the exit request from another thread, and
 * watched descriptors served by the dispatch thread itself. */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "events.h"
#include "okaptest/process_usage.h"

namespace {

/* Blocks until thread `loop` waits in the event loop's poll, so what follows reaches a waiting loop. */
void wait_until_loop_waits(pid_t loop) {
    EXPECT_TRUE(okaptest::waitUntilBlockedIn(loop, {SYS_epoll_pwait2, SYS_epoll_wait})) << "the loop never waited";
}

void stop(void *) {
    stop_event_loop();
}

class EventsMtTest : public ::testing::Test {
protected:
    void SetUp() override { init_event_queue(); }
};

TEST_F(EventsMtTest, PostFromWorkerWakesIdleLoop) {
    std::thread t([loop = gettid()] {
        wait_until_loop_waits(loop);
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
    *poster = std::thread([&token, loop = gettid()] {
        wait_until_loop_waits(loop);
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
    std::thread t([loop = gettid()] {
        wait_until_loop_waits(loop);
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

/* Writes one byte to the descriptor from another thread once the calling thread waits in the loop. */
std::thread write_later(int fd) {
    return std::thread([fd, loop = gettid()] {
        wait_until_loop_waits(loop);
        ASSERT_EQ(write(fd, "x", 1), 1);
    });
}

struct ReadyLog {
    int runs = 0;
    bool on_dispatch = true;
    int immediates_before = -1; /* of the busy chain, when the watch ran */
};
ReadyLog ready_log;
int chain_runs = 0;

void ready_and_stop(void *) {
    ready_log.runs++;
    ready_log.on_dispatch = ready_log.on_dispatch && in_dispatch_thread();
    ready_log.immediates_before = chain_runs;
    post_event(stop, nullptr);
}

void never_ready(void *) {
    ADD_FAILURE() << "the watch of a closed descriptor ran";
}

class WatchTest : public EventsMtTest {
protected:
    void SetUp() override {
        EventsMtTest::SetUp();
        ready_log = ReadyLog{};
        chain_runs = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    }
    void TearDown() override {
        close(pair[0]);
        close(pair[1]);
    }
    int pair[2] = {-1, -1};
};

/* The loop waits for the socket together with posts and timers, runs the watch on the dispatch
 * thread once it is readable, and only once although the byte stays unread. */
TEST_F(WatchTest, WaitingLoopServesAReadableSocketOnce) {
    ASSERT_EQ(event_watch_readable(pair[0], ready_and_stop, nullptr), 0);
    std::thread writer = write_later(pair[1]);
    run_event_loop();
    writer.join();
    EXPECT_EQ(ready_log.runs, 1);
    EXPECT_TRUE(ready_log.on_dispatch);
    post_event_delayed(stop, nullptr, 20000);
    run_event_loop();
    EXPECT_EQ(ready_log.runs, 1) << "one shot";
}

void busy_chain(void *) {
    chain_runs++;
    if (ready_log.runs == 0) post_event(busy_chain, nullptr);
}

/* Immediate events that never let the queue run empty do not starve a readable socket: it is
 * served at the next timer examination, at most 100 events later. */
TEST_F(WatchTest, BusyQueueStillServesAReadableSocket) {
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ASSERT_EQ(event_watch_readable(pair[0], ready_and_stop, nullptr), 0);
    post_event(busy_chain, nullptr);
    run_event_loop();
    EXPECT_EQ(ready_log.runs, 1);
    EXPECT_LE(ready_log.immediates_before, 101);
}

int awaited_token = 0;
void post_awaited(void *) {
    post_event(awaited, &awaited_token);
}

void cancel_awaited_receive(void * arg) {
    auto * fd = static_cast<int *>(arg);
    std::thread writer = write_later(*fd);
    EXPECT_EQ(cancel_event(awaited, &awaited_token, 1), 1);
    writer.join();
    post_event(stop, nullptr);
}

/* A handler waiting in cancel_event for the completion of a receive on this very thread: the
 * wait serves the socket, whose watch posts the awaited pair, instead of blocking for good. */
TEST_F(WatchTest, CancelWithWaitServesWatchedSockets) {
    awaited_runs = 0;
    ASSERT_EQ(event_watch_readable(pair[0], post_awaited, nullptr), 0);
    post_event(cancel_awaited_receive, &pair[1]);
    run_event_loop();
    EXPECT_EQ(awaited_runs.load(), 0);
}

/* A descriptor closed while watched and its number reused: only the new watch runs. */
TEST_F(WatchTest, ReusedDescriptorNumberRunsOnlyTheNewWatch) {
    int old_fd = pair[0];
    ASSERT_EQ(event_watch_readable(old_fd, never_ready, nullptr), 0);
    close(pair[0]);
    close(pair[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (pair[0] != old_fd) std::swap(pair[0], pair[1]);
    ASSERT_EQ(pair[0], old_fd) << "the lowest free numbers are reused";
    ASSERT_EQ(event_watch_readable(pair[0], ready_and_stop, nullptr), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    run_event_loop();
    EXPECT_EQ(ready_log.runs, 1);
}

/* Descriptors that cannot be watched are refused with the error, not watched without end. */
TEST_F(WatchTest, UnwatchableDescriptorsAreRefused) {
    FILE * file = tmpfile();
    ASSERT_NE(file, nullptr);
    const struct {
        const char * what;
        int fd;
        int error;
    } cases[] = {
        {"regular file", fileno(file), EPERM},
        {"no descriptor", -1, EBADF},
    };
    for (const auto & c : cases) EXPECT_EQ(event_watch_readable(c.fd, ready_and_stop, nullptr), c.error) << c.what;
    fclose(file);
}

} // namespace
