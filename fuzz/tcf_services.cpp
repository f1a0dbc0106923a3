/* The Diagnostics and Streams services under arbitrary input: after a Hello, the fuzzer's bytes
 * arrive framed on an in-memory channel whose protocol carries both services, so command
 * arguments, byte arrays, stream ids, pending reads and writes and the test-stream pairs all see
 * whatever a client could send. The Locator is left out: its redirect would open connections. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel_mem.h"
#include "diagnostics_service.h"
#include "error_slots.h"
#include "events.h"
#include "protocol.h"
#include "streams_service.h"
#include "vstream.h"
#include "wire_util.h"

using wire_test::drain;

namespace {

const std::string kHello = std::string("E\0Locator\0Hello\0[]\0\x03\x01", 21);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static ProtocolContext * protocol = nullptr;
    if (protocol == nullptr) {
        init_event_queue();
        protocol = protocol_alloc();
        streams_service_init(protocol);
        diagnostics_service_init(protocol);
    }
    protocol_ref(protocol);
    MemChannel * mc = mem_channel_new(1);
    TcfChannel * ch = mem_channel_of(mc);
    ch->protocol = protocol;
    channel_start(ch);
    mem_channel_feed(mc, kHello.data(), kHello.size());
    mem_channel_feed(mc, data, size);
    drain();
    mem_channel_feed_eof(mc);
    drain();
    mem_channel_dispose(mc);
    drain();
    /* Every stream of this input is gone: the next input's seeds name the same ids again. */
    vstream_reset_ids();
    releaseErrorSlots();
    return 0;
}
