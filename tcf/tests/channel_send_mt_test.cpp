/* Sends on both transports: a send that fails closes its channel with the error, and a peer is never
 * left waiting on a channel that has stopped sending, also while no thread can be started. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel_peer.h"
#include "thread_start_failures.h"
#include "trace.h"

namespace {

using namespace channel_peer;

std::string log_path;

std::string log_text() {
    std::ifstream f(log_path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

int closes = 0;
void count_close(TcfChannel *) {
    closes++;
}

class Send : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        /* The log goes to a file, opened before any worker thread exists. */
        char path[] = "/tmp/tcf_send_test_logXXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            log_open(path);
            log_path = path;
        }
        /* As in brelt, a write to a connection that was shut down fails instead of signalling. */
        signal(SIGPIPE, SIG_IGN);
        wire_test::init_framework();
        tcp_channel_init();
        pipe_channel_init();
        add_channel_close_listener(count_close);
        wire_test::run_until([] { return busy_workers() > 0; });
    }
    static void TearDownTestSuite() {
        if (!log_path.empty()) unlink(log_path.c_str());
    }

    /* Drops the test's hold; the channel must then go. */
    static void finish(Peer & p) {
        channel_unref(p.channel, "test");
        EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }))
            << "the channel was not deleted";
        wire_test::drain();
    }
};

/* Keeps every idle worker busy in a read of a pipe nobody writes to yet, so the next request that
 * needs a worker must start a thread. */
class IdleWorkersHeld {
public:
    IdleWorkersHeld() {
        AsyncPoolStats s;
        async_req_get_stats(&s);
        reqs_.resize(static_cast<size_t>(s.idle));
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        for (AsyncReq & r : reqs_) {
            r = AsyncReq{};
            r.done = [](void *) { released++; };
            r.type = AsyncReqRead;
            r.u.fio = {pipe_[0], &byte_, 1, 0};
            async_req_post(&r);
        }
    }
    ~IdleWorkersHeld() {
        released = 0;
        close(pipe_[1]); /* each read ends with the end of file */
        wire_test::run_until([&] { return released == static_cast<int>(reqs_.size()); });
        close(pipe_[0]);
    }

private:
    static inline int released = 0;
    std::vector<AsyncReq> reqs_;
    int pipe_[2] = {-1, -1};
    char byte_ = 0;
};

/* A send that fails (here the channel's own sending side is shut down under it, so the send gets
 * a socket error while its receives still work) closes the channel with that error: the close
 * listeners run, the log names the error, the peer sees the end, and the channel goes once the
 * test lets go of it. */
TEST_F(Send, FailedSendClosesTheChannel) {
    for (const Kind & k : kKinds) {
        SCOPED_TRACE(k.name);
        Peer p;
        k.make(p);
        ASSERT_NE(nullptr, p.channel);
        p.channel->peer_name = loc_format("failing-%s", k.name);
        start(p);
        ASSERT_TRUE(read_hello(p));
        closes = 0;
        const size_t log_before = log_text().size();
        ASSERT_EQ(0, shutdown(p.channel_send_fd, SHUT_WR));
        ASSERT_TRUE(flood(p, 1));
        EXPECT_TRUE(wire_test::run_until([&] { return channel_is_closed(p.channel); }))
            << "the channel stayed open after its send failed";
        EXPECT_EQ(1, closes);
        EXPECT_NE(std::string::npos,
                  log_text().find("Cannot send to " + std::string(p.channel->peer_name) + ", closing it", log_before))
            << log_text().substr(log_before);
        EXPECT_TRUE(wire_test::run_until([&] { return p.receive(); })) << "the peer was left waiting";
        finish(p);
    }
}

bool writable(int fd) {
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

/* A flood for a peer that reads it only once the channel's sending has had to wait, while no thread
 * can be started: the peer gets all of it, or the end of the stream once the channel could not go
 * on; it is never left waiting in between. */
TEST_F(Send, PeerIsNeverLeftWaitingWhileNoThreadCanStart) {
    for (const Kind & k : kKinds) {
        SCOPED_TRACE(k.name);
        Peer p;
        k.make(p);
        ASSERT_NE(nullptr, p.channel);
        int small = 65536; /* a TCP peer's kernel takes no more than this on its own */
        ASSERT_EQ(0, setsockopt(p.read_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
        const int busy_before = settled_busy_workers();
        start(p);
        ASSERT_TRUE(read_hello(p));
        /* The Hello's send is over: its worker, if any, is idle. */
        ASSERT_TRUE(wire_test::run_until([&] { return busy_workers() <= busy_before + k.reading_workers; }));
        {
            IdleWorkersHeld held;
            fail_thread_starts(1 << 30, EAGAIN);
            ASSERT_TRUE(flood(p, k.flood_chunks, false));
            EXPECT_TRUE(
                wire_test::run_until([&] { return !writable(p.channel_send_fd) || channel_is_closed(p.channel); }));
            wire_test::drain(); /* the sends that still fit go, then one has to wait */
            const std::string reply = wire_test::msg({"R", "1", ""});
            auto answered = [&] {
                return p.received.size() >= reply.size() &&
                       p.received.compare(p.received.size() - reply.size(), reply.size(), reply) == 0;
            };
            bool done = wire_test::run_until([&] { return p.receive() || answered(); }, 20000);
            fail_thread_starts(0, 0);
            EXPECT_TRUE(done) << "silence after " << p.received.size() << " bytes";
        }
        shutdown(p.write_fd, SHUT_WR); /* ends the channel's receive */
        wire_test::run_until([&] { return channel_is_closed(p.channel); });
        finish(p);
    }
}

} // namespace
