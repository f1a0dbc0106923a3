/* Pipe channel over a pair of socket pairs: closing it runs the channel-close listeners and then
 * the disconnect listeners once each, like every other channel kind (the traffic log relies on
 * the latter to drop what it keeps per channel). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel.h"
#include "channel_pipe.h"
#include "protocol.h"
#include "wire_util.h"

namespace {

std::vector<TcfChannel *> closed;
std::vector<TcfChannel *> disconnected;

TEST(PipeChannel, CloseRunsCloseAndDisconnectListenersOnce) {
    wire_test::init_framework();
    pipe_channel_init();
    add_channel_close_listener([](TcfChannel * c) { closed.push_back(c); });
    add_channel_disconnect_listener([](TcfChannel * c) { disconnected.push_back(c); });

    int in[2], out[2]; /* in: the test writes, the channel reads; out: the other way */
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out));
    TcfChannel * c = pipe_channel_of(pipe_channel_new(in[0], out[0], nullptr));
    c->protocol = protocol_alloc();
    channel_ref(c, "test");
    channel_start(c);
    std::string hello = wire_test::msg({"E", "Locator", "Hello", "[]"});
    ASSERT_EQ(static_cast<ssize_t>(hello.size()), write(in[1], hello.data(), hello.size()));
    ASSERT_TRUE(wire_test::run_until([&] { return c->state == CHANNEL_CONNECTED; }));

    channel_close(c);
    EXPECT_EQ(closed, std::vector<TcfChannel *>{c});
    EXPECT_EQ(disconnected, std::vector<TcfChannel *>{c});
    channel_close(c); /* a second close changes nothing */
    EXPECT_EQ(disconnected.size(), 1u);

    /* The closing end of stream and error are written, then output ends with a half close. */
    ASSERT_EQ(0, fcntl(out[1], F_SETFL, O_NONBLOCK));
    std::string sent;
    ASSERT_TRUE(wire_test::run_until([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[1], buf, sizeof buf)) > 0) sent.append(buf, static_cast<size_t>(n));
        return n == 0;
    }));
    EXPECT_NE(std::string::npos, sent.find(wire_test::eos()));
    close(in[1]); /* ends the draining read, which drops the read loop's hold */
    channel_unref(c, "test");
    wire_test::drain();
    close(out[1]);
}

} // namespace
