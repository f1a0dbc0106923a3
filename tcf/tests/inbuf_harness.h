/* An input buffer on a bare channel, fed by hand, for the input-buffer tests and fuzz target:
 * reads are posted into the ring and served from pending bytes; the reader takes items through
 * the channel's input stream. Beside it, a simple reference decoder of framed bytes. */
#ifndef TCF_TESTS_INBUF_HARNESS_H
#define TCF_TESTS_INBUF_HARNESS_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "channel_inbuf.h"
#include "streams.h"

namespace inbuf_test {

struct Harness {
    TcfChannel channel{};
    InputBuffer buffer{};
    unsigned char * read_at = nullptr;
    size_t read_room = 0;
    int triggers = 0;
    std::string pending;

    static Harness * of(InputBuffer * b) {
        return reinterpret_cast<Harness *>(reinterpret_cast<char *>(b) - offsetof(Harness, buffer));
    }
    static Harness * of(InputStream * in) {
        return reinterpret_cast<Harness *>(reinterpret_cast<char *>(in) -
                                           offsetof(Harness, channel) - offsetof(TcfChannel, input));
    }

    /* A read that runs out hands over what is pending, or reports the end of the input. */
    Harness() {
        in_buffer_init(&buffer, &channel);
        buffer.post_read = [](InputBuffer * b, unsigned char * start, size_t size) {
            of(b)->read_at = start;
            of(b)->read_room = size;
        };
        buffer.wait_read = [](InputBuffer * b) {
            Harness * h = of(b);
            if (h->pending.empty()) {
                in_buffer_data_arrived(b, 0);
                return;
            }
            h->deliver(h->pending.size());
        };
        buffer.trigger_message = [](InputBuffer * b) {
            if (b->handling != IN_BUFFER_IDLE) return;
            b->handling = IN_BUFFER_POSTED;
            of(b)->triggers++;
        };
        channel.input.read = [](InputStream * in) { return in_buffer_next_char(&of(in)->buffer, 0); };
        channel.input.peek = [](InputStream * in) { return in_buffer_next_char(&of(in)->buffer, 1); };
        in_buffer_request_read(&buffer);
    }
    Harness(const Harness &) = delete;
    Harness & operator=(const Harness &) = delete;
    ~Harness() { in_buffer_free(&buffer); }

    /* Hands at most max pending bytes to the posted read. */
    void deliver(size_t max) {
        while (max > 0 && !pending.empty() && read_room > 0) {
            size_t n = std::min({max, pending.size(), read_room});
            unsigned char * at = read_at;
            read_room = 0;
            memcpy(at, pending.data(), n);
            pending.erase(0, n);
            max -= n;
            in_buffer_data_arrived(&buffer, n);
        }
    }
    void feed(const std::string & bytes) {
        pending += bytes;
        deliver(pending.size());
    }
    int next() { return read_stream(&channel.input); }
};

/* Reference: the items a framed byte string stands for (stops at the end of stream). */
inline std::vector<int> reference_items(const std::string & wire) {
    std::vector<int> items;
    for (size_t i = 0; i < wire.size(); i++) {
        unsigned char c = (unsigned char)wire[i];
        if (c != 3) {
            items.push_back(c);
            continue;
        }
        if (++i == wire.size()) break;
        unsigned char code = (unsigned char)wire[i];
        if (code == 0) items.push_back(3);
        else if (code == 1) items.push_back(MARKER_EOM);
        else {
            items.push_back(MARKER_EOS);
            break;
        }
    }
    return items;
}

} // namespace inbuf_test

#endif
