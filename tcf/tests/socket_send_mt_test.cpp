/* Sends posted to the worker pool that wait for room on the dispatch thread instead of a worker
 * each: many at once, completing as their peers read or fail as their peers go, beside a receive
 * waiting on the same socket, and while no thread can be started. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "async_pool_util.h"
#include "asyncreq.h"
#include "errors.h"
#include "okaptest/fd_guard.h"
#include "os.h"
#include "thread_start_failures.h"
#include "wire_util.h"

namespace {

using namespace async_test;

class SocketSend : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        wire_test::init_framework();
    }
};

/* A connected pair whose first end has no room left to send: what the kernel takes for a peer that
 * does not read is taken up. The second end, the test's, does not block. */
void make_full_pair(okaptest::FdGuard & fds, int (&pair)[2]) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    fds.add(pair);
    ASSERT_EQ(0, fcntl(pair[1], F_SETFL, O_NONBLOCK));
    std::string chunk(65536, 'x');
    while (send(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(EAGAIN, errno);
}

/* Reads whatever has arrived at fd; the count. */
size_t drain_fd(int fd) {
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    return total;
}

AsyncReq send_req(int sock, const char * text, int size) {
    AsyncReq r = {};
    r.done = count_done;
    r.type = AsyncReqSend;
    r.u.sio = {sock, const_cast<char *>(text), size, 0, 0};
    return r;
}

/* Sends waiting for room take no worker each (the dispatch thread watches them); each completes
 * with its bytes once its peer reads, with the socket's error once its peer has gone; a send with
 * room completes at once. */
TEST_F(SocketSend, WaitingSendsTakeNoThreadEach) {
    constexpr int kSockets = 100;
    ASSERT_TRUE(run_until([] { return pool().running >= 1; }));
    const int running_before = pool().running;
    okaptest::FdGuard fds;
    std::vector<std::array<int, 2>> pairs(kSockets);
    std::vector<AsyncReq> reqs(kSockets);
    completed = 0;
    for (int i = 0; i < kSockets; i++) {
        int pair[2];
        make_full_pair(fds, pair);
        pairs[i] = {pair[0], pair[1]};
        reqs[i] = send_req(pair[0], "waiting", 7);
        async_req_post(&reqs[i]);
    }
    wire_test::drain();
    EXPECT_EQ(0, completed) << "a send completed without room";
    EXPECT_LE(pool().running, running_before) << "a thread per waiting send";
    for (int i = 0; i < kSockets; i++) {
        if (i % 2 != 0) fds.close(pairs[i][1]);
    }
    ASSERT_TRUE(run_until([&] {
        for (int i = 0; i < kSockets; i += 2) drain_fd(pairs[i][1]);
        return completed == kSockets;
    }));
    for (int i = 0; i < kSockets; i++) {
        if (i % 2 == 0) {
            EXPECT_EQ(7, reqs[i].u.sio.rval) << i;
            EXPECT_EQ(0, reqs[i].error) << i;
        } else {
            EXPECT_EQ(-1, reqs[i].u.sio.rval) << i;
            EXPECT_EQ(ERR_WIN32_BASE + 10054, reqs[i].error) << errno_to_str(reqs[i].error);
        }
    }

    /* With room, a send completes at once. */
    completed = 0;
    AsyncReq ready = send_req(pairs[0][0], "now", 3);
    async_req_post(&ready);
    ASSERT_TRUE(run_until([] { return completed == 1; }));
    EXPECT_EQ(3, ready.u.sio.rval);
}

/* A send and a receive wait on one socket at once, each for its own readiness: data for the
 * receive completes only the receive, room for the send only the send, in either order. */
TEST_F(SocketSend, SendAndReceiveWaitOnOneSocketIndependently) {
    for (bool send_first : {true, false}) {
        SCOPED_TRACE(send_first ? "room first" : "data first");
        okaptest::FdGuard fds;
        int pair[2];
        make_full_pair(fds, pair);
        completed = 0;
        AsyncReq out = send_req(pair[0], "out", 3);
        char byte = 0;
        AsyncReq in = {};
        in.done = count_done;
        in.type = AsyncReqRecv;
        in.u.sio = {pair[0], &byte, 1, 0, 0};
        async_req_post(&in);
        async_req_post(&out);
        wire_test::drain();
        ASSERT_EQ(0, completed);
        if (send_first) {
            ASSERT_TRUE(run_until([&] {
                drain_fd(pair[1]);
                return completed == 1;
            }));
            EXPECT_EQ(3, out.u.sio.rval);
            ASSERT_EQ(1, write(pair[1], "i", 1));
            ASSERT_TRUE(run_until([] { return completed == 2; }));
        } else {
            ASSERT_EQ(1, write(pair[1], "i", 1));
            ASSERT_TRUE(run_until([] { return completed == 1; }));
            wire_test::drain();
            EXPECT_EQ(1, completed) << "the send completed without room";
            ASSERT_TRUE(run_until([&] {
                drain_fd(pair[1]);
                return completed == 2;
            }));
            EXPECT_EQ(3, out.u.sio.rval);
        }
        EXPECT_EQ(1, in.u.sio.rval);
        EXPECT_EQ('i', byte);
    }
}

/* A send needs no thread: one that has to wait completes while no thread can be started. */
TEST_F(SocketSend, SendCompletesWhileThreadStartsFail) {
    ASSERT_TRUE(run_until([] { return pool().running >= 1; })); /* the tick's worker */
    okaptest::FdGuard fds;
    int pair[2];
    make_full_pair(fds, pair);
    completed = 0;
    AsyncReq r = send_req(pair[0], "s", 1);
    IdleWorkersHeld held;
    fail_thread_starts(1, EAGAIN);
    async_req_post(&r);
    ASSERT_TRUE(run_until([&] {
        drain_fd(pair[1]);
        return completed == 1;
    }));
    fail_thread_starts(0, 0);
    EXPECT_EQ(1, r.u.sio.rval);
    EXPECT_EQ(0, r.error);
}

} // namespace
