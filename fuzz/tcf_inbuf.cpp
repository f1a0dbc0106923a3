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
#include "streams.h"

namespace {

struct Harness {
    TcfChannel channel{};
    InputBuffer buffer{};
    unsigned char * read_at = nullptr;
    size_t read_room = 0;

    static Harness * of(InputBuffer * b) {
        return reinterpret_cast<Harness *>(reinterpret_cast<char *>(b) - offsetof(Harness, buffer));
    }
    static Harness * of(InputStream * in) {
        return reinterpret_cast<Harness *>(reinterpret_cast<char *>(in) - offsetof(Harness, channel) -
                                           offsetof(TcfChannel, input));
    }
};

Harness * make_harness() {
    Harness * h = new Harness();
    in_buffer_init(&h->buffer, &h->channel);
    h->buffer.post_read = [](InputBuffer * b, unsigned char * start, size_t size) {
        Harness::of(b)->read_at = start;
        Harness::of(b)->read_room = size;
    };
    /* Messages are read only once whole, so a read never has to wait. */
    h->buffer.wait_read = [](InputBuffer *) { abort(); };
    h->buffer.trigger_message = [](InputBuffer * b) {
        if (b->handling == IN_BUFFER_IDLE) b->handling = IN_BUFFER_POSTED;
    };
    h->channel.input.read = [](InputStream * in) { return in_buffer_next_char(&Harness::of(in)->buffer, 0); };
    h->channel.input.peek = [](InputStream * in) { return in_buffer_next_char(&Harness::of(in)->buffer, 1); };
    in_buffer_request_read(&h->buffer);
    return h;
}

std::vector<int> reference(const uint8_t * p, size_t n, bool * eos) {
    std::vector<int> items;
    *eos = false;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 3) {
            items.push_back(p[i]);
            continue;
        }
        if (++i == n) break;
        if (p[i] == 0) items.push_back(3);
        else if (p[i] == 1) items.push_back(MARKER_EOM);
        else {
            *eos = true;
            break;
        }
    }
    return items;
}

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
    Harness * h = make_harness();
    std::vector<int> got;
    size_t at = 0;
    while (at < n && !h->buffer.eos) {
        size_t piece = 1 + (seed = seed * 1103515245u + 12345u) % 23;
        if (piece > n - at) piece = n - at;
        if (piece > h->read_room) piece = h->read_room;
        if (piece == 0) break;
        unsigned char * dst = h->read_at;
        h->read_room = 0;
        memcpy(dst, wire + at, piece);
        at += piece;
        in_buffer_data_arrived(&h->buffer, piece);
        read_ready(h, got);
    }
    bool eos = false;
    std::vector<int> want = reference(wire, n, &eos);
    if (got.size() > want.size()) abort();
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i]) abort();
    }
    if (!got.empty() && got.back() != MARKER_EOM) abort();
    if (!eos && !h->buffer.eos) {
        size_t whole = 0;
        for (size_t i = 0; i < want.size(); i++) {
            if (want[i] == MARKER_EOM) whole = i + 1;
        }
        if (got.size() != whole) abort();
    }
    in_buffer_free(&h->buffer);
    delete h;
    return 0;
}
