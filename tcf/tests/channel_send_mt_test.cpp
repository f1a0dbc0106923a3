/* Sends on both transports: a send that fails closes its channel with the error, so its peer is never
 * left waiting on a channel that has stopped sending; a send that has to wait for its peer needs no
 * thread. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async_pool_util.h"
#include "channel_peer.h"
#include "temp_log.h"
#include "thread_start_failures.h"
#include "trace.h"

namespace {

using namespace channel_peer;

std::string log_path;

std::string log_text() {
    return temp_log::text(log_path);
}

int closes = 0;
void count_close(TcfChannel *) {
    closes++;
}

class Send : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_path = temp_log::open("tcf_send_test_log");
        /* As in brelt, a write to a connection that was shut down fails instead of signalling. */
        signal(SIGPIPE, SIG_IGN);
        wire_test::init_framework();
        tcp_channel_init();
        pipe_channel_init();
        add_channel_close_listener(count_close);
        wire_test::run_until([] { return busy_workers() > 0; });
    }
    static void TearDownTestSuite() {
        temp_log::remove(log_path);
    }

    /* Drops the test's hold; the channel must then go. */
    static void finish(Peer & p) {
        channel_unref(p.channel, "test");
        EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }))
            << "the channel was not deleted";
        wire_test::drain();
    }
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
 * can be started: a send that waits needs none, so the peer gets all of it and the reply. */
TEST_F(Send, FloodReachesItsPeerWhileNoThreadCanStart) {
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
            async_test::IdleWorkersHeld held;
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
            EXPECT_TRUE(answered()) << "the end after " << p.received.size() << " bytes";
            EXPECT_GT(p.received.size(), k.flood_chunks * kChunk);
        }
        shutdown(p.write_fd, SHUT_WR); /* ends the channel's receive */
        wire_test::run_until([&] { return channel_is_closed(p.channel); });
        finish(p);
    }
}

} // namespace
