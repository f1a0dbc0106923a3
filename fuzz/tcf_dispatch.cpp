/* Message dispatch: arbitrary bytes arrive on an in-memory channel whose peer has said Hello;
 * commands, replies, events, flow control and Hello go through the dispatcher and a small
 * service. Whatever arrives, the channel either answers or closes itself cleanly. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel_mem.h"
#include "event_queue_once.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "test_service.h"
#include "wire_util.h"

using wire_test::blob_handler;
using wire_test::drain;
using wire_test::echo_handler;

namespace {

void ignore_reply(TcfChannel * c, void *, int error) {
    if (error == 0) {
        read_error_field(&c->input);
        json_skip_value(&c->input);
        json_expect_char(&c->input, 0);
        json_expect_char(&c->input, MARKER_EOM);
    }
}

const std::string kHello = std::string("E\0Locator\0Hello\0[\"Peer\"]\0\x03\x01", 27);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    initEventQueueOnce();
    ProtocolContext * protocol = protocol_alloc();
    add_command_handler(protocol, "Test", "echo", echo_handler);
    add_command_handler(protocol, "Test", "blob", blob_handler);
    MemChannel * mc = mem_channel_new(1);
    TcfChannel * ch = mem_channel_of(mc);
    ch->protocol = protocol;
    channel_start(ch);
    mem_channel_feed(mc, kHello.data(), kHello.size());
    drain(6);
    if (!channel_is_closed(ch)) {
        /* pending commands whose replies may come with the input */
        for (int i = 0; i < 2; i++) {
            channel_send_command(ch, "Peer", "get", ignore_reply, nullptr);
            write_stream(&ch->output, MARKER_EOM);
        }
    }
    mem_channel_feed(mc, data, size);
    drain(6);
    mem_channel_feed_eof(mc);
    drain(6);
    mem_channel_dispose(mc);
    drain(6);
    return 0;
}
