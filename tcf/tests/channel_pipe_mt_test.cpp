/* Pipe channel over a pair of socket pairs: closing it runs the channel-close listeners and then
 * the disconnect listeners once each, like every other channel kind (the traffic log relies on
 * the latter to drop what it keeps per channel); and what close listeners write to the closing
 * channel never meets the draining read, which runs on a worker. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel.h"
#include "channel_pipe.h"
#include "diagnostics_service.h"
#include "protocol.h"
#include "streams_service.h"
#include "wire_util.h"

namespace {

std::vector<TcfChannel *> closed;
std::vector<TcfChannel *> disconnected;

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    wire_test::init_framework();
    pipe_channel_init();
    add_channel_close_listener([](TcfChannel * c) { closed.push_back(c); });
    add_channel_disconnect_listener([](TcfChannel * c) { disconnected.push_back(c); });
}

/* A pipe channel whose peer ends are two socket descriptors of the test. */
struct PipePair {
    PipePair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in));
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out));
        EXPECT_EQ(0, fcntl(out[1], F_SETFL, O_NONBLOCK));
        channel = pipe_channel_of(pipe_channel_new(in[0], out[0], nullptr));
    }
    ~PipePair() {
        if (in[1] >= 0) close(in[1]);
        close(out[1]);
    }
    bool send(const std::string & bytes) {
        return write(in[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    /* Reads what the channel sent so far; true once its output has ended. */
    bool receive() {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[1], buf, sizeof buf)) > 0) sent.append(buf, static_cast<size_t>(n));
        return n == 0;
    }
    int in[2] = {-1, -1}; /* the test writes in[1], the channel reads in[0] */
    int out[2] = {-1, -1}; /* the channel writes out[0], the test reads out[1] */
    TcfChannel * channel = nullptr;
    std::string sent;
};

TEST(PipeChannel, CloseRunsCloseAndDisconnectListenersOnce) {
    init_once();
    closed.clear();
    disconnected.clear();
    PipePair p;
    TcfChannel * c = p.channel;
    c->protocol = protocol_alloc();
    channel_ref(c, "test");
    channel_start(c);
    ASSERT_TRUE(p.send(wire_test::msg({"E", "Locator", "Hello", "[]"})));
    ASSERT_TRUE(wire_test::run_until([&] { return c->state == CHANNEL_CONNECTED; }));

    channel_close(c);
    EXPECT_EQ(closed, std::vector<TcfChannel *>{c});
    EXPECT_EQ(disconnected, std::vector<TcfChannel *>{c});
    channel_close(c); /* a second close changes nothing */
    EXPECT_EQ(disconnected.size(), 1u);

    /* The closing end of stream and error are written, then output ends with a half close. */
    ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }));
    EXPECT_NE(std::string::npos, p.sent.find(wire_test::eos()));
    close(p.in[1]); /* ends the draining read, which drops the read loop's hold */
    p.in[1] = -1;
    channel_unref(c, "test");
    wire_test::drain();
}

TEST(PipeChannel, CloseWithStreamSubscribersKeepsWritesAwayFromTheDrainingRead) {
    init_once();
    PipePair p;
    TcfChannel * c = p.channel;
    c->protocol = protocol_alloc();
    diagnostics_service_init(c->protocol);
    streams_service_init(c->protocol);
    channel_ref(c, "test");
    channel_start(c);
    std::string setup = wire_test::msg({"E", "Locator", "Hello", "[]"}) +
                        wire_test::msg({"C", "s", "Streams", "subscribe", "\"Diagnostics\""});
    for (int i = 0; i < 4; i++) {
        setup += wire_test::msg({"C", "t" + std::to_string(i), "Diagnostics", "createTestStreams", "64", "64"});
    }
    ASSERT_TRUE(p.send(setup));
    ASSERT_TRUE(wire_test::run_until([&] { return diagnostics_live_pair_count() == 4; }));

    /* An invalid escape ends the input stream, so no read is pending when the channel closes and
     * the draining read starts at once, before the close listeners write the streams' disposed
     * events. The peer then sends more, which that read receives. */
    ASSERT_TRUE(p.send(std::string("\x03\x05", 2)));
    ASSERT_TRUE(wire_test::run_until([&] { return c->state == CHANNEL_DISCONNECTED; }));
    EXPECT_EQ(0, diagnostics_live_pair_count());
    for (int i = 0; i < 8; i++) ASSERT_TRUE(p.send(std::string(4096, 'j')));
    ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }));
    wire_test::drain();
    EXPECT_NE(std::string::npos, p.sent.find(wire_test::eos())) << "the closing end of stream is sent";
    EXPECT_EQ(std::string::npos, p.sent.find("disposed")) << "nothing is sent after the close";
    close(p.in[1]);
    p.in[1] = -1;
    channel_unref(c, "test");
    wire_test::drain();
}

} // namespace
