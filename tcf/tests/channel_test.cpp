/* Channel core over in-memory channels: broadcast splices move at most 1 KB per call, closing
 * everything skips channels already disconnected, listeners run once per open/close, a message
 * larger than the largest input ring closes its channel with a buffer overflow. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "channel.h"
#include "channel_inbuf.h"
#include "channel_mem.h"
#include "memory.h"
#include "protocol.h"
#include "wire_util.h"

using namespace wire_test;

namespace {

// Returns a channel that has received the peer's Hello and whose output so far has been discarded,
// so a test compares just what it causes itself. The "test" reference keeps the channel usable
// after a close; release() gives it back.
MemChannel * connected_channel() {
    MemChannel * mc = mem_channel_new(1);
    TcfChannel * ch = mem_channel_of(mc);
    ch->protocol = protocol_alloc();
    channel_ref(ch, "test");
    channel_start(ch);
    std::string hello = msg({"E", "Locator", "Hello", "[\"Peer\"]"});
    mem_channel_feed(mc, hello.data(), hello.size());
    drain();
    take_output(mc);
    return mc;
}

void release(MemChannel * mc) {
    // A channel that is already deleted must not be touched, so that is checked first. The drain
    // lets the deletion run before the memory channel is disposed of.
    if (!mem_channel_deleted(mc)) channel_unref(mem_channel_of(mc), "test");
    drain();
    mem_channel_dispose(mc);
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { init_framework(); }
};

TEST_F(ChannelTest, BroadcastSpliceMovesAtMostOneKilobyte) {
    MemChannel * mc = connected_channel();
    char path[] = "/tmp/tcf_splice_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(5000, 's');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    BroadcastGroup * g = broadcast_group_new();
    channel_join_broadcast_group(mem_channel_of(mc), g);
    int64_t offset = 0;
    // Of the 5000 bytes asked for, 1024 are moved and the offset advances by as much. The second
    // call continues at 1024, so the member receives 2048 bytes in total.
    EXPECT_EQ(g->out.splice_block(&g->out, fd, 5000, &offset), 1024);
    EXPECT_EQ(offset, 1024);
    EXPECT_EQ(g->out.splice_block(&g->out, fd, 5000, &offset), 1024);
    EXPECT_EQ(take_output(mc), std::string(2048, 's'));
    // At the end of the file nothing is left to read, and the call returns 0.
    offset = 5000;
    EXPECT_EQ(g->out.splice_block(&g->out, fd, 100, &offset), 0);
    close(fd);
    unlink(path);
    broadcast_group_release(g);
    release(mc);
}

TEST_F(ChannelTest, CloseAllSkipsChannelsAlreadyDisconnected) {
    MemChannel * open_one = connected_channel();
    MemChannel * closed_one = connected_channel();
    channel_close(mem_channel_of(closed_one));
    // Discards what the first close wrote, so any output found later must come from a second one.
    take_output(closed_one);
    close_all_channels_and_servers();
    EXPECT_EQ(mem_channel_of(open_one)->state, CHANNEL_DISCONNECTED);
    // A close without an error sends end of stream, an empty field and end of message. The zero is
    // built by count because a literal "\0" would convert to an empty string.
    EXPECT_EQ(take_output(open_one), eos() + std::string(1, '\0') + eom());
    EXPECT_EQ(take_output(closed_one), ""); /* not closed a second time */
    release(open_one);
    release(closed_one);
}

// Global because the listeners are plain function pointers and cannot capture anything.
std::vector<std::string> listener_calls;

TEST_F(ChannelTest, ListenersRunOncePerOpenAndClose) {
    static bool added = false;
    if (!added) {
        add_channel_create_listener([](TcfChannel *) { listener_calls.push_back("create"); });
        add_channel_close_listener([](TcfChannel *) { listener_calls.push_back("close"); });
        add_channel_disconnect_listener([](TcfChannel *) { listener_calls.push_back("disconnect"); });
        added = true;
    }
    listener_calls.clear();
    MemChannel * mc = connected_channel();
    TcfChannel * ch = mem_channel_of(mc);
    // The channel is already open, so this repeated notice must not call the listeners again; the
    // same goes for the closed notice after channel_close.
    notify_channel_opened(ch);
    channel_close(ch);
    notify_channel_closed(ch);
    drain();
    EXPECT_EQ(listener_calls, (std::vector<std::string>{"create", "close", "disconnect"}));

    listener_calls.clear();
    MemChannel * never = mem_channel_new(1); /* closed without ever being open */
    channel_ref(mem_channel_of(never), "test");
    mem_channel_of(never)->protocol = protocol_alloc();
    channel_start(mem_channel_of(never));
    channel_close(mem_channel_of(never));
    // There is no "close" entry because the channel never opened, yet "disconnect" is still
    // reported.
    EXPECT_EQ(listener_calls, (std::vector<std::string>{"create", "disconnect"}));
    release(mc);
    release(never);
}

TEST_F(ChannelTest, MessageBeyondTheLargestRingClosesWithOverflow) {
    MemChannel * mc = connected_channel();
    std::string chunk(1 << 20, 'x');
    // The chunks contain no end-of-message marker, so they count as one growing message. Seventeen
    // of 1 MB are enough to pass the limit, and the loop stops as soon as the channel has closed.
    for (int i = 0; i < 17 && mem_channel_of(mc)->state != CHANNEL_DISCONNECTED; i++) {
        mem_channel_feed(mc, chunk.data(), chunk.size());
        drain();
    }
    EXPECT_EQ(mem_channel_of(mc)->state, CHANNEL_DISCONNECTED);
    // Eleven characters are the 2-byte end-of-stream marker plus the nine of {"Code":4, so the
    // rest of the error report is not compared.
    EXPECT_EQ(take_output(mc).substr(0, 11), eos() + "{\"Code\":4");
    release(mc);
}

} // namespace
