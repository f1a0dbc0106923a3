/* Worker pool: requests of each type on real descriptors and loopback sockets, the idle limit of
 * 32 after 40 concurrent requests, posting from another thread, unknown types, a failed thread
 * start and the shutdown sequence. Receives that wait without a thread are in
 * socket_receive_mt_test.cpp, the coarse tick in coarse_tick_mt_test.cpp. */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "asyncreq.h"
#include "errors.h"
#include "events.h"
#include "os.h"
#include "shutdown.h"
#include "trace.h"
#include "thread_start_failures.h"
#include "okaptest/fd_guard.h"
#include "async_pool_util.h"
#include "wire_util.h"

namespace {

using namespace async_test;

// Posts requests to a real worker pool and runs the event loop on the test's own thread until
// their done callbacks have counted up completed. The posting tests share one path: fill in
// AsyncReq records that outlive the request, reset the counter, post, run the loop, then check the
// results and the pool's counters. The queue and the pool are set up once for the suite, so
// workers that one test leaves idle are still there in the next, and some expected thread counts
// depend on the order of the tests. The tick worker counts as running too.
class AsyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_event_queue();
        async_req_init();
    }
};

/* Kept first: the first loop run starts the tick worker. One that cannot start then is started
 * again shortly instead of completing as a request. */
TEST_F(AsyncTest, TickWorkerThatCannotStartIsStartedLater) {
    // No worker is running yet, so this failure meets the start of the tick worker. The count can
    // reach 1 only through a later start that succeeds, which makes the wait itself the proof of
    // the retry.
    fail_thread_starts(1, EAGAIN);
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    // The tick is compared for change, not for growth, so a wrap of the 32-bit value during the
    // wait does no harm.
    uint32_t tick = event_coarse_tick();
    EXPECT_TRUE(run_until([&] { return event_coarse_tick() != tick; }));
}

// Both reads block on empty pipes, so neither worker can come back for the other request. Two
// posts must raise the count by two, for example from 1 to 3.
TEST_F(AsyncTest, TwoRequestsWithNoIdleWorkerStartTwoWorkers) {
    /* The first loop run starts the tick worker. */
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    int before = pool().running;
    // The exact count below needs a pool with no worker to spare: one idle worker would take the
    // first read, and the pool would grow by one instead of two.
    ASSERT_EQ(pool().idle, 0);
    int p1[2], p2[2];
    okaptest::FdGuard fds;
    ASSERT_EQ(pipe(p1), 0);
    fds.add(p1);
    ASSERT_EQ(pipe(p2), 0);
    fds.add(p2);
    char b1, b2;
    AsyncReq r1 = {}, r2 = {};
    r1.done = r2.done = count_done;
    r1.type = r2.type = AsyncReqRead;
    r1.u.fio = {p1[0], &b1, 1, 0};
    r2.u.fio = {p2[0], &b2, 1, 0};
    // The counter is shared by the tests, so completions of an earlier one would otherwise count
    // towards the 2 awaited here.
    completed = 0;
    async_req_post(&r1);
    async_req_post(&r2);
    // Checked before the loop runs again: a thread is counted as running from the post on, not
    // from its first completion.
    EXPECT_EQ(pool().running, before + 2);
    ASSERT_EQ(write(p1[1], "x", 1), 1);
    ASSERT_EQ(write(p2[1], "y", 1), 1);
    ASSERT_TRUE(run_until([] { return completed == 2; }));
    EXPECT_EQ(r1.u.fio.rval, 1);
    EXPECT_EQ(b1, 'x');
    EXPECT_EQ(b2, 'y');
    EXPECT_EQ(r1.error, 0);
}

/* Counts of the pool's log lines and the running counts they name. */
struct PoolLog {
    int posts = 0, completes = 0, adds = 0, exits = 0;
    // -1 means that no such line was seen. It differs from a real count, so a log without the line
    // fails the comparison.
    int last_add_count = -1, last_exit_count = -1;
};

// Sorts the lines by the text they begin with and ignores the rest. Each add or exit line
// overwrites the count of the one before, so the result holds the counts after the last add and
// the last exit.
PoolLog read_pool_log(const char * path) {
    PoolLog log;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The stamp takes 18 characters, as in "TCF 12:34:56.789: ". substr throws on a shorter
        // line, so the log must hold stamped lines only.
        std::string text = line.substr(18); /* after the time stamp */
        int n = -1;
        if (text.rfind("async_req_post: req ", 0) == 0) log.posts++;
        if (text.rfind("async_req_complete: req ", 0) == 0) log.completes++;
        // %*s skips one word without storing it and is not part of sscanf's result, so 1 means
        // that the number was read.
        if (text.rfind("worker_thread_add ", 0) == 0 && sscanf(text.c_str(), "worker_thread_add %*s running threads %d", &n) == 1) {
            log.adds++;
            log.last_add_count = n;
        }
        if (text.rfind("worker_thread_exit ", 0) == 0 && sscanf(text.c_str(), "worker_thread_exit %*s running threads %d", &n) == 1) {
            log.exits++;
            log.last_exit_count = n;
        }
    }
    return log;
}

// Each of the 40 blocked reads holds a worker, which makes 41 threads with the tick worker. When
// the reads end, 32 workers stay idle and 8 exit, leaving 33.
TEST_F(AsyncTest, FortyConcurrentRequestsLeaveThirtyTwoIdle) {
    constexpr int kRequests = 40;
    std::vector<std::array<int, 2>> pipes(kRequests);
    // Sized once and not resized later: the pool holds pointers to these elements and to the
    // buffers while the requests are pending, and a reallocation would move them.
    std::vector<AsyncReq> reqs(kRequests);
    std::vector<char> bufs(kRequests);
    /* The tick worker first, so that it cannot take one of the idle workers afterwards. */
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    int running_before = pool().running;
    char log_path[] = "/tmp/asyncreq_log_XXXXXX";
    int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    close(log_fd);
    // The log opens after the tick worker has started, so that start is in running_before and not
    // among the adds.
    log_open(log_path);
    log_mode = LOG_ASYNCREQ;
    completed = 0;
    okaptest::FdGuard fds;
    for (int i = 0; i < kRequests; i++) {
        ASSERT_EQ(pipe(pipes[i].data()), 0);
        fds.add(pipes[i][0]);
        fds.add(pipes[i][1]);
        reqs[i] = AsyncReq{};
        reqs[i].done = count_done;
        reqs[i].type = AsyncReqRead;
        reqs[i].u.fio = {pipes[i][0], &bufs[i], 1, 0};
        async_req_post(&reqs[i]);
    }
    /* Every request is blocked in a worker now. */
    EXPECT_EQ(pool().idle, 0);
    EXPECT_EQ(pool().running, 1 + kRequests);
    for (int i = 0; i < kRequests; i++) ASSERT_EQ(write(pipes[i][1], "z", 1), 1);
    // Completions alone are not enough, since a surplus worker may still be on its way out when
    // its request is done. The wait therefore includes the fall from 41 to 33.
    ASSERT_TRUE(run_until([] { return completed == kRequests && pool().running == ASYNC_MAX_IDLE_WORKERS + 1; }));
    EXPECT_EQ(pool().idle, ASYNC_MAX_IDLE_WORKERS);
    // Closed before it is read, so that the file holds the whole log.
    log_close();
    log_set_default_mode();
    PoolLog log = read_pool_log(log_path);
    unlink(log_path);
    EXPECT_EQ(log.posts, kRequests);
    EXPECT_EQ(log.completes, kRequests);
    // With two workers idle beforehand, running_before is 3: 38 adds reach 41, 8 exits follow, and
    // 38 - 8 = 30 equals 33 - 3.
    EXPECT_EQ(log.adds - log.exits, pool().running - running_before);
    EXPECT_EQ(log.last_add_count, 1 + kRequests);
    EXPECT_EQ(log.last_exit_count, ASYNC_MAX_IDLE_WORKERS + 1);
    for (int i = 0; i < kRequests; i++) EXPECT_EQ(reqs[i].u.fio.rval, 1);
    /* An idle worker takes the next request: no new thread. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.add(p);
    ASSERT_EQ(write(p[1], "q", 1), 1);
    char b;
    AsyncReq r = {};
    r.done = count_done;
    r.type = AsyncReqRead;
    r.u.fio = {p[0], &b, 1, 0};
    completed = 0;
    async_req_post(&r);
    EXPECT_EQ(pool().running, ASYNC_MAX_IDLE_WORKERS + 1);
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    EXPECT_EQ(b, 'q');
}

TEST_F(AsyncTest, SocketRequestsOnLoopback) {
    okaptest::FdGuard fds;
    int ls = fds.add(os_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(ls, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(os_bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the system chose one. Reading it back into a gives both
    // connects below their address.
    ASSERT_EQ(os_getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    ASSERT_EQ(os_listen(ls, 4), 0);

    struct sockaddr_in peer = {};
    AsyncReq acc = {}, con = {};
    acc.done = con.done = count_done;
    acc.type = AsyncReqAccept;
    acc.u.acc = {ls, reinterpret_cast<sockaddr *>(&peer), static_cast<int>(sizeof peer), 0};
    int cs = fds.add(os_socket(AF_INET, SOCK_STREAM, 0));
    con.type = AsyncReqConnect;
    // rval begins at -1, so the 0 checked later must come from the request.
    con.u.con = {cs, reinterpret_cast<sockaddr *>(&a), static_cast<int>(sizeof a), -1};
    completed = 0;
    // The accept cannot finish before the connect arrives, so the two have to be pending at the
    // same time.
    async_req_post(&acc);
    async_req_post(&con);
    ASSERT_TRUE(run_until([] { return completed == 2; }));
    // Added ahead of the assertions, because a failing ASSERT returns from the test at once.
    fds.add(acc.u.acc.rval);
    ASSERT_EQ(con.error, 0);
    ASSERT_EQ(con.u.con.rval, 0);
    ASSERT_GE(acc.u.acc.rval, 0);
    EXPECT_EQ(acc.u.acc.addrlen, static_cast<int>(sizeof peer));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    char out[] = "ping";
    // Zero-filled and longer than the message: after four bytes the fifth is still 0 and ends the
    // string for the comparison.
    char in[8] = {};
    AsyncReq snd = {}, rcv = {};
    snd.done = rcv.done = count_done;
    snd.type = AsyncReqSend;
    snd.u.sio = {cs, out, 4, 0, 0};
    rcv.type = AsyncReqRecv;
    rcv.u.sio = {acc.u.acc.rval, in, static_cast<int>(sizeof in), 0, 0};
    completed = 0;
    async_req_post(&rcv);
    async_req_post(&snd);
    ASSERT_TRUE(run_until([] { return completed == 2; }));
    EXPECT_EQ(snd.u.sio.rval, 4);
    EXPECT_EQ(rcv.u.sio.rval, 4);
    EXPECT_STREQ(in, "ping");

    /* A refused connect reports the socket-layer code. */
    fds.close(ls);
    int cs2 = fds.add(os_socket(AF_INET, SOCK_STREAM, 0));
    AsyncReq bad = {};
    bad.done = count_done;
    bad.type = AsyncReqConnect;
    // Nobody listens on the port in a any more. rval begins at 0 this time, so that the -1 must
    // come from the failure.
    bad.u.con = {cs2, reinterpret_cast<sockaddr *>(&a), static_cast<int>(sizeof a), 0};
    completed = 0;
    async_req_post(&bad);
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    EXPECT_EQ(bad.u.con.rval, -1);
    EXPECT_EQ(bad.error, ERR_WIN32_BASE + OS_WSAECONNREFUSED);
}

TEST_F(AsyncTest, WriteRequestAndReadErrors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    okaptest::FdGuard fds;
    fds.add(p);
    char msg[] = "abc";
    AsyncReq w = {};
    w.done = count_done;
    w.type = AsyncReqWrite;
    // Three bytes fit into the pipe's buffer, so the write ends although nobody reads them.
    w.u.fio = {p[1], msg, 3, 0};
    AsyncReq bad = {};
    bad.done = count_done;
    bad.type = AsyncReqRead;
    char b;
    bad.u.fio = {-1, &b, 1, 0};
    completed = 0;
    async_req_post(&w);
    async_req_post(&bad);
    ASSERT_TRUE(run_until([] { return completed == 2; }));
    EXPECT_EQ(w.u.fio.rval, 3);
    EXPECT_EQ(bad.u.fio.rval, -1);
    // A file request reports the plain errno value, while the refused connect above has
    // ERR_WIN32_BASE added.
    EXPECT_EQ(bad.error, EBADF);
}

TEST_F(AsyncTest, UnknownTypesCompleteWithError40) {
    const int types[] = {11, 2, 26, -2, 1000};
    std::vector<AsyncReq> reqs(std::size(types));
    completed = 0;
    for (size_t i = 0; i < std::size(types); i++) {
        reqs[i] = AsyncReq{};
        reqs[i].done = count_done;
        reqs[i].type = types[i];
        // A value other than the expected one, so that the check passes only if the completion has
        // set the error.
        reqs[i].error = 99;
        async_req_post(&reqs[i]);
    }
    ASSERT_TRUE(run_until([&] { return completed == static_cast<int>(reqs.size()); }));
    for (const AsyncReq & r : reqs) EXPECT_EQ(r.error, ASYNC_ERR_BAD_TYPE) << r.type;
}

/* A read performed by a worker and a receive watched by the dispatch thread, both posted from
 * another thread, complete on the dispatch thread with their bytes; the receive's data comes
 * only once the loop runs, so it is waited for. */
TEST_F(AsyncTest, PostFromAnotherThreadCompletesOnDispatchThread) {
    okaptest::FdGuard fds;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.add(p);
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    fds.add(s);
    ASSERT_EQ(write(p[1], "t", 1), 1);
    char b[2] = {};
    // Static, so that the callback can use it without a capture. It keeps its value when the test
    // is repeated, hence the reset.
    static std::atomic<int> on_dispatch{0};
    on_dispatch = 0;
    AsyncReq reqs[2] = {};
    for (AsyncReq & r : reqs) {
        r.done = [](void *) {
            // completed goes up on whichever thread the callback runs, so a callback on the wrong
            // one shows as on_dispatch below 2 and not as a time-out.
            if (in_dispatch_thread()) on_dispatch++;
            completed++;
        };
    }
    reqs[0].type = AsyncReqRead;
    reqs[0].u.fio = {p[0], &b[0], 1, 0};
    reqs[1].type = AsyncReqRecv;
    reqs[1].u.sio = {s[0], &b[1], 1, 0, 0};
    completed = 0;
    std::thread t([&] {
        for (AsyncReq & r : reqs) async_req_post(&r);
    });
    t.join();
    // Nothing has been written to the socket yet, so this one completion has to be the pipe read.
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    ASSERT_EQ(write(s[1], "u", 1), 1);
    ASSERT_TRUE(run_until([] { return completed == 2; }));
    EXPECT_EQ(on_dispatch.load(), 2);
    EXPECT_EQ(b[0], 't');
    EXPECT_EQ(b[1], 'u');
}

TEST_F(AsyncTest, FailedThreadStartCompletesTheRequestWithTheError) {
    /* Use up the idle workers so that the next request needs a new thread. */
    std::vector<std::array<int, 2>> pipes(ASYNC_MAX_IDLE_WORKERS);
    // Sized for the largest number of idle workers; only the first idle entries are used.
    std::vector<AsyncReq> busy(ASYNC_MAX_IDLE_WORKERS);
    std::vector<char> bufs(ASYNC_MAX_IDLE_WORKERS);
    completed = 0;
    int idle = pool().idle;
    okaptest::FdGuard fds;
    for (int i = 0; i < idle; i++) {
        ASSERT_EQ(pipe(pipes[i].data()), 0);
        fds.add(pipes[i][0]);
        fds.add(pipes[i][1]);
        busy[i] = AsyncReq{};
        busy[i].done = count_done;
        busy[i].type = AsyncReqRead;
        busy[i].u.fio = {pipes[i][0], &bufs[i], 1, 0};
        async_req_post(&busy[i]);
    }
    ASSERT_EQ(pool().idle, 0);
    int running = pool().running;
    // Set after the idle workers are taken, so that the failure meets the thread start for r.
    fail_thread_starts(1, EAGAIN);
    AsyncReq r = {};
    r.done = count_done;
    r.type = AsyncReqRead;
    async_req_post(&r);
    EXPECT_EQ(pool().running, running);
    for (int i = 0; i < idle; i++) ASSERT_EQ(write(pipes[i][1], "w", 1), 1);
    // The failed request calls its done callback as well: with 32 workers idle before, 33
    // completions are awaited.
    ASSERT_TRUE(run_until([&] { return completed == idle + 1; }));
    EXPECT_EQ(r.error, EAGAIN);
}

/* Kept last: it ends the pool of this process. */
TEST_F(AsyncTest, ShutdownSequenceEndsIdleWorkersAndTheTick) {
    /* Idle workers and the tick worker (started first, so that it cannot take the idle ones). */
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    std::vector<std::array<int, 2>> pipes(3);
    std::vector<AsyncReq> reqs(3);
    std::vector<char> bufs(3);
    completed = 0;
    okaptest::FdGuard fds;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(pipe(pipes[i].data()), 0);
        fds.add(pipes[i][0]);
        fds.add(pipes[i][1]);
        // The byte is there before the post, so the read does not block and its worker soon
        // becomes idle.
        ASSERT_EQ(write(pipes[i][1], "s", 1), 1);
        reqs[i] = AsyncReq{};
        reqs[i].done = count_done;
        reqs[i].type = AsyncReqRead;
        reqs[i].u.fio = {pipes[i][0], &bufs[i], 1, 0};
        async_req_post(&reqs[i]);
    }
    // Three idle workers cannot be expected: one whose read has ended may take the next request,
    // so a single worker can serve all three.
    ASSERT_TRUE(run_until([] { return completed == 3 && pool().idle >= 1; }));
    static int hook_calls = 0;
    shutdown_set_completion([](void *) { hook_calls++; }, nullptr);
    /* Another participant stopping starts the sequence. */
    static ShutdownInfo other = {[](ShutdownInfo *) {}, SHUTDOWN_STOPPED, nullptr, nullptr};
    // The participant begins as stopped, so it is set to normal first to make the stop a change of
    // state.
    shutdown_set_normal(&other);
    shutdown_set_stopped(&other);
    // If the sequence stalls, this ends the loop, and the checks below fail instead of the test
    // hanging.
    post_event_delayed([](void *) { stop_event_loop(); }, nullptr, 10000000); /* safety net */
    run_event_loop(); /* the completed sequence stops the loop */
    EXPECT_EQ(hook_calls, 1);
    // running includes the tick worker, so 0 shows that it has ended too.
    EXPECT_EQ(pool().running, 0);
    EXPECT_EQ(pool().idle, 0);
    shutdown_set_completion(nullptr, nullptr);
}

} // namespace
