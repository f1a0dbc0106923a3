/* Receives posted to the worker pool that wait for data on the dispatch thread instead of a worker
 * each: many at once, with data, with the peer gone, with data already there, on a descriptor that
 * is no socket, and while no thread can be started. */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "asyncreq.h"
#include "events.h"
#include "okaptest/fd_guard.h"
#include "thread_start_failures.h"
#include "async_pool_util.h"
#include "wire_util.h"

namespace {

using namespace async_test;

class SocketReceive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wire_test::init_framework(); }
};

/* Receives waiting for data take no worker each (the dispatch thread watches them); each
 * completes with its own bytes once its peer writes, with 0 once the peer closes, again when
 * posted with data already there, and a descriptor that cannot be waited for fails instead of
 * never completing. */
TEST_F(SocketReceive, WaitingReceivesTakeNoThreadEach) {
    constexpr int kSockets = 100;
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    int running_before = pool().running;
    std::vector<std::array<int, 2>> pairs(kSockets);
    std::vector<AsyncReq> reqs(kSockets);
    std::vector<std::array<char, 8>> bufs(kSockets);
    completed = 0;
    okaptest::FdGuard fds;
    for (int i = 0; i < kSockets; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
        fds.add(pairs[i][0]);
        fds.add(pairs[i][1]);
        reqs[i] = AsyncReq{};
        reqs[i].done = count_done;
        reqs[i].type = AsyncReqRecv;
        reqs[i].u.sio = {pairs[i][0], bufs[i].data(), static_cast<int>(bufs[i].size()), 0, 0};
        async_req_post(&reqs[i]);
    }
    EXPECT_LE(pool().running, running_before) << "a thread per waiting receive";
    for (int i = 0; i < kSockets; i++) {
        std::string text = std::to_string(i);
        if (i % 2 == 0) ASSERT_EQ(write(pairs[i][1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        else fds.close(pairs[i][1]);
    }
    ASSERT_TRUE(run_until([] { return completed == kSockets; }));
    for (int i = 0; i < kSockets; i++) {
        std::string text = std::to_string(i);
        if (i % 2 == 0) {
            ASSERT_EQ(reqs[i].u.sio.rval, static_cast<int>(text.size())) << i;
            EXPECT_EQ(std::string(bufs[i].data(), text.size()), text);
        } else {
            EXPECT_EQ(reqs[i].u.sio.rval, 0) << i;
        }
        EXPECT_EQ(reqs[i].error, 0) << i;
    }

    /* Those short reads emptied the sockets; data already there when the next receive is posted
     * still completes it at once, without waiting for more. */
    completed = 0;
    int expected = 0;
    for (int i = 0; i < kSockets; i += 2) {
        ASSERT_EQ(write(pairs[i][1], "again", 5), 5);
        async_req_post(&reqs[i]);
        expected++;
    }
    ASSERT_TRUE(run_until([&] { return completed == expected; }));
    for (int i = 0; i < kSockets; i += 2) {
        ASSERT_EQ(reqs[i].u.sio.rval, 5) << i;
        EXPECT_EQ(std::string(bufs[i].data(), 5), "again");
    }

    /* A pipe is no socket: the receive fails with the call's own error. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.add(p);
    AsyncReq bad = {};
    bad.done = count_done;
    bad.type = AsyncReqRecv;
    char b;
    bad.u.sio = {p[0], &b, 1, 0, 0};
    completed = 0;
    async_req_post(&bad);
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    EXPECT_EQ(bad.u.sio.rval, -1);
    EXPECT_NE(bad.error, 0);
}

/* A receive needs no thread: it completes while no thread can be started. */
TEST_F(SocketReceive, ReceiveCompletesWhileThreadStartsFail) {
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    okaptest::FdGuard fds;
    fds.add(pair);
    char b = 0;
    AsyncReq r = {};
    r.done = count_done;
    r.type = AsyncReqRecv;
    r.u.sio = {pair[0], &b, 1, 0, 0};
    completed = 0;
    fail_thread_starts(1, EAGAIN);
    async_req_post(&r);
    ASSERT_EQ(write(pair[1], "r", 1), 1);
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    EXPECT_EQ(r.u.sio.rval, 1);
    EXPECT_EQ(b, 'r');
}

} // namespace
