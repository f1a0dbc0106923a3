/* Input-buffer decoding: the framed bytes are handed over in pieces whose sizes come from the
 * input; every message the buffer reports ready is read item by item, and what is read must be
 * whole messages of what a simple reference decoder makes of the same bytes; without an end of
 * stream every whole message must be read. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel_inbuf.h"
#include "inbuf_harness.h"
#include "streams.h"

namespace {

using inbuf_test::Harness;

void read_ready(Harness * h, std::vector<int> & got) {
    while (in_buffer_message_ready(&h->buffer) == 1) {
        for (;;) {
            int peeked = peek_stream(&h->channel.input);
            int item = read_stream(&h->channel.input);
            if (peeked != item) abort();
            got.push_back(item);
            if (item == MARKER_EOM) break;
            if (item < 0) abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) return 0;
    unsigned seed = data[0];
    const uint8_t * wire = data + 1;
    size_t n = size - 1;
    Harness h;
    /* Messages are read only once whole, so a read never has to wait. */
    h.buffer.wait_read = [](InputBuffer *) { abort(); };
    std::vector<int> got;
    size_t at = 0;
    while (at < n && !h.buffer.eos) {
        size_t piece = 1 + (seed = seed * 1103515245u + 12345u) % 23;
        if (piece > n - at) piece = n - at;
        if (piece > h.read_room) piece = h.read_room;
        if (piece == 0) break;
        h.feed(std::string(reinterpret_cast<const char *>(wire + at), piece));
        at += piece;
        read_ready(&h, got);
    }
    std::vector<int> want = inbuf_test::reference_items(std::string(reinterpret_cast<const char *>(wire), n));
    bool eos = !want.empty() && want.back() == MARKER_EOS;
    if (eos) want.pop_back();
    if (got.size() > want.size()) abort();
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i]) abort();
    }
    if (!got.empty() && got.back() != MARKER_EOM) abort();
    if (!eos && !h.buffer.eos) {
        size_t whole = 0;
        for (size_t i = 0; i < want.size(); i++) {
            if (want[i] == MARKER_EOM) whole = i + 1;
        }
        if (got.size() != whole) abort();
    }
    return 0;
}
