/* Closed channels on both transports: a peer that reads gets everything the channel queued before
 * it closed; a peer that never reads loses it at the drain deadline, its connection is shut both
 * ways, the send waiting on it ends and the channel goes; and no more closed channels wait for peers
 * that do not read than the bound allows, none of them holding a worker. The deadline is reached by
 * moving the framework's tick forward (tick_offset.h). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "channel_bounds.h"
#include "channel_peer.h"
#include "memory.h"
#include "temp_log.h"
#include "tick_offset.h"
#include "trace.h"

namespace {

using namespace channel_peer;

std::string log_path;

std::string log_text() {
    return temp_log::text(log_path);
}

class ClosedChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_path = temp_log::open("tcf_drain_test_log");
        /* As in brelt, a write to a connection that was shut down fails instead of signalling. */
        signal(SIGPIPE, SIG_IGN);
        wire_test::init_framework();
        tcp_channel_init();
        pipe_channel_init();
        /* The worker that keeps the coarse tick is busy for good; the others are counted. */
        wire_test::run_until([] { return busy_workers() > 0; });
    }
    static void TearDownTestSuite() {
        temp_log::remove(log_path);
    }
};

size_t count_of(const std::string & text, const std::string & what, size_t from) {
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(ClosedChannel, KeepsItsOutputForAReadingPeerAndDropsItAtTheDeadlineOtherwise) {
    /* Each floods far more than the kernel holds for a peer that does not read. */
    const struct {
        const char * name;
        std::string end_of_input; /* "" ends it with a half close */
        bool reads;
    } cases[] = {
        {"peer that ends its input and reads", "", true},
        {"peer that ends its input and never reads", "", false},
        {"peer that sends an invalid escape and never reads", std::string("\x03\x09", 2), false},
    };
    for (const Kind & k : kKinds) {
        const size_t full = k.flood_chunks * kChunk;
        for (const auto & c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            Peer p;
            k.make(p);
            ASSERT_NE(nullptr, p.channel);
            start(p);
            ASSERT_TRUE(flood(p, k.flood_chunks));
            /* The input ends only after the command ran: an end of stream that arrives with
             * buffered messages closes the channel before they are dispatched. */
            if (c.end_of_input.empty()) {
                ASSERT_EQ(0, shutdown(p.write_fd, SHUT_WR));
            } else {
                ASSERT_EQ(static_cast<ssize_t>(c.end_of_input.size()),
                          write(p.write_fd, c.end_of_input.data(), c.end_of_input.size()));
            }
            ASSERT_TRUE(wire_test::run_until([&] { return channel_is_closed(p.channel); }));
            ASSERT_EQ(0, fcntl(p.read_fd, F_SETFL, O_NONBLOCK));

            if (c.reads) {
                ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }, 20000));
                EXPECT_GT(p.received.size(), full);
                EXPECT_NE(std::string::npos, p.received.find(wire_test::eos(), p.received.size() - 16))
                    << "the closing message comes last";
            } else {
                const size_t log_before = log_text().size();
                advance_tick_clock(CHANNEL_DRAIN_TIMEOUT_MS);
                ASSERT_TRUE(wire_test::run_until([&] {
                    return log_text().find("did not send its output within", log_before) != std::string::npos;
                })) << "nothing dropped at the deadline";
                ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }, 20000))
                    << "the connection was not shut down";
                EXPECT_LT(p.received.size(), full) << "the output was not dropped";
            }
            /* The channel goes with the test's hold: nothing else holds it any more. */
            if (!c.end_of_input.empty()) shutdown(p.write_fd, SHUT_WR); /* ends the draining receive */
            channel_unref(p.channel, "test");
            EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }));
            wire_test::drain();
        }
    }
}

/* No more closed channels wait for peers that do not read than the bound allows, the others are
 * dropped; the sends of those that wait hold no worker. */
TEST_F(ClosedChannel, NoMoreWaitForPeersThatDoNotReadThanTheBoundAllows) {
    const int busy_before = settled_busy_workers();
    const size_t log_before = log_text().size();
    const size_t excess = 2;
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < CHANNEL_CLOSED_STALLED_MAX + excess; i++) {
        peers.push_back(std::make_unique<Peer>());
        Peer & p = *peers.back();
        make_pipe(p);
        p.channel->peer_name = loc_format("peer%zu.", i);
        start(p);
        ASSERT_TRUE(flood(p, 1)) << "peer " << i;
        ASSERT_EQ(0, shutdown(p.write_fd, SHUT_WR));
        ASSERT_TRUE(wire_test::run_until([&] { return channel_is_closed(p.channel); })) << "peer " << i;
    }
    const std::string dropped = "closed channels wait for peers that do not read";
    EXPECT_TRUE(wire_test::run_until([&] { return count_of(log_text(), dropped, log_before) >= excess; }));
    EXPECT_TRUE(wire_test::run_until([&] { return busy_workers() <= busy_before; }))
        << busy_workers() << " workers busy, " << busy_before << " before";
    const std::string text = log_text().substr(log_before);
    EXPECT_EQ(excess, count_of(text, dropped, 0));
    /* The connections of those named are shut down: their peers read to the end. */
    size_t shut = 0;
    for (auto & p : peers) {
        if (text.find(std::string(p->channel->peer_name) + " which holds") == std::string::npos) continue;
        ASSERT_EQ(0, fcntl(p->read_fd, F_SETFL, O_NONBLOCK));
        EXPECT_TRUE(p->receive()) << p->channel->peer_name << " was not shut down";
        shut++;
    }
    EXPECT_EQ(excess, shut);
    for (auto & p : peers) channel_unref(p->channel, "test");
    peers.clear(); /* the sends still blocked fail */
    EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }));
    wire_test::drain();
}

} // namespace
