/* Input buffer: receive ring, message-counting decoder and the InputStream reader over it. */
#include <string.h>

#include "channel_inbuf.h"
#include "errors.h"
#include "memory.h"
#include "trace.h"

namespace {

// Received bytes go from a posted read into a ring, are scanned once for escape pairs, and are
// handed out item by item through the channel's InputStream. in_buffer_data_arrived advances wpos,
// counts message ends and requests the next read; counting calls trigger_message, whose handler is
// expected to ask in_buffer_message_ready before it reads with in_buffer_next_char. Decoder and
// reader keep separate escape flags because they stand at different places in the same bytes. The
// read position is the stream's own cur, and cur equal to wpos means an empty ring.
size_t total_grown = 0; /* ring bytes of all buffers beyond their initial size */

unsigned char * ring_end(InputBuffer * b) { return b->ring + b->size; }

void count_message(InputBuffer * b) {
    b->message_count++;
    b->trigger_message(b);
}

// The end counts as one more message so that a handler is triggered for it; the eos test keeps it
// from being counted twice.
void end_stream(InputBuffer * b) {
    if (b->eos) return;
    b->eos = 1;
    count_message(b);
}

/* The code byte after an escape byte. */
void decode_code(InputBuffer * b, unsigned char c) {
    b->decoder_esc = 0;
    switch (c) {
    case 0:
        return;
    case 1:
        count_message(b);
        return;
    case 2:
        end_stream(b);
        return;
    default:
        log_trace(0, "Protocol: Invalid escape sequence");
        end_stream(b);
        return;
    }
}

/* Doubles the ring; the unread data moves to the start of the new ring. */
void grow(InputBuffer * b) {
    InputStream * in = &b->channel->input;
    unsigned char * rpos = in->cur;
    size_t window = (size_t)(in->end - in->cur);
    // Adding the size keeps the dividend positive when the data wraps: with size 16384, rpos at 6
    // and wpos at 5, (5 - 6 + 16384) % 16384 gives 16383 unread bytes.
    size_t unread = (size_t)((b->wpos - rpos + (ptrdiff_t)b->size) % (ptrdiff_t)b->size);
    size_t new_size = b->size * 2;
    unsigned char * ring = (unsigned char *)loc_alloc(new_size);
    size_t first = (size_t)(ring_end(b) - rpos);
    if (first > unread) first = unread;
    memcpy(ring, rpos, first);
    memcpy(ring + first, b->ring, unread - first);
    // No read may be outstanding here, because it would still write into the freed ring;
    // in_buffer_data_arrived grows before it requests the next read.
    loc_free(b->ring);
    total_grown += new_size - b->size;
    b->ring = ring;
    b->size = new_size;
    b->wpos = ring + unread;
    in->cur = ring;
    in->end = ring + window;
}

} // namespace

extern "C" {

// Flags, counters and callbacks are not set here: the record must come in zeroed, and the
// callbacks must be in place before the first read is requested.
void in_buffer_init(InputBuffer * b, TcfChannel * channel) {
    b->size = IN_BUFFER_INITIAL_SIZE;
    b->ring = (unsigned char *)loc_alloc(b->size);
    b->wpos = b->ring;
    b->channel = channel;
    channel->input.cur = b->ring;
    channel->input.end = b->ring;
}

void in_buffer_free(InputBuffer * b) {
    if (b->ring != nullptr) total_grown -= b->size - IN_BUFFER_INITIAL_SIZE;
    loc_free(b->ring);
    b->ring = nullptr;
    b->wpos = nullptr;
}

size_t in_buffer_total_grown(void) { return total_grown; }

void in_buffer_shrink(InputBuffer * b) {
    // A ring still at its initial size is left as it is, unread data included.
    if (b->ring == nullptr || b->size <= IN_BUFFER_INITIAL_SIZE) return;
    total_grown -= b->size - IN_BUFFER_INITIAL_SIZE;
    loc_free(b->ring);
    b->size = IN_BUFFER_INITIAL_SIZE;
    b->ring = (unsigned char *)loc_alloc(b->size);
    b->wpos = b->ring;
    b->channel->input.cur = b->ring;
    b->channel->input.end = b->ring;
}

size_t in_buffer_free_space(InputBuffer * b) {
    if (b->eos) return 0;
    InputStream * in = &b->channel->input;
    if (in->cur == ring_end(b)) in->cur = in->end = b->ring;
    unsigned char * rpos = in->cur;
    // One byte stays unused so that a full ring differs from an empty one: rpos at 100 and wpos at
    // 40 leave 59 bytes.
    if (rpos > b->wpos) return (size_t)(rpos - b->wpos - 1);
    size_t n = (size_t)(ring_end(b) - b->wpos);
    // With the reader at the ring start, filling up to the end would wrap wpos onto rpos and look
    // empty.
    if (rpos == b->ring) n--;
    return n;
}

// May be called while a read is outstanding, so post_read has to cope with repeats; wpos, and with
// it the start address, stays the same until data arrives.
void in_buffer_request_read(InputBuffer * b) {
    if (b->eos) return;
    size_t room = in_buffer_free_space(b);
    if (room > 0) b->post_read(b, b->wpos, room);
}

void in_buffer_data_arrived(InputBuffer * b, size_t count) {
    if (count == 0) {
        end_stream(b);
        return;
    }
    /* Reads land in one contiguous region; plain bytes are skipped a run at a time. */
    unsigned char * p = b->wpos;
    unsigned char * end = p + count;
    while (p < end) {
        // The flag outlives the call, so an escape pair split between two reads is still
        // recognised.
        if (b->decoder_esc) {
            decode_code(b, *p++);
            continue;
        }
        unsigned char * esc = (unsigned char *)memchr(p, ESC, (size_t)(end - p));
        if (esc == nullptr) break;
        b->decoder_esc = 1;
        p = esc + 1;
    }
    b->wpos = end == ring_end(b) ? b->ring : end;
    if (!b->eos && in_buffer_free_space(b) == 0 && b->size < IN_BUFFER_MAX_SIZE) grow(b);
    if (in_buffer_free_space(b) > 0) {
        in_buffer_request_read(b);
        return;
    }
    if (b->message_count == 0 && !b->eos) {
        /* One message fills the largest ring: refuse it rather than wait for the rest on the
         * dispatch thread. */
        log_trace(0, "Protocol: message exceeds %lu bytes", (unsigned long)IN_BUFFER_MAX_SIZE);
        b->error = ERR_BUFFER_OVERFLOW;
        end_stream(b);
    }
}

int in_buffer_next_char(InputBuffer * b, int peek) {
    InputStream * in = &b->channel->input;
    for (;;) {
        unsigned char * rpos = in->cur;
        if (rpos == ring_end(b)) rpos = b->ring;
        if (rpos == b->wpos) {
            in->cur = in->end = rpos;
            if (b->eos) return MARKER_EOS;
            /* Nothing more of the current message can come: a reader past its end gets the end
             * of the stream instead of blocking the dispatch thread. */
            if (b->message_count == 0) return MARKER_EOS;
            in_buffer_request_read(b);
            // Data arriving during the wait may grow and replace the ring, so the loop takes its
            // pointers afresh from the stream.
            b->wait_read(b);
            continue;
        }
        if (!b->reader_esc) {
            if (*rpos == ESC) {
                b->reader_esc = 1;
                in->cur = in->end = rpos + 1;
                continue;
            }
            unsigned char * stop = b->wpos > rpos ? b->wpos : ring_end(b);
            unsigned char * run = (unsigned char *)memchr(rpos, ESC, (size_t)(stop - rpos));
            // The window stops at the next escape byte or the end of contiguous data, so it holds
            // plain bytes only.
            in->end = run != nullptr ? run : stop;
            in->cur = peek ? rpos : rpos + 1;
            int c = *rpos;
            in_buffer_request_read(b);
            return c;
        }
        int code = *rpos;
        int item = MARKER_EOS;
        if (code == 0) item = ESC;
        else if (code == 1) item = MARKER_EOM;
        // A peek leaves reader_esc set and cur on the code byte, so the next call decodes the same
        // item again.
        if (!peek) {
            b->reader_esc = 0;
            rpos++;
            if (item == MARKER_EOM) {
                b->message_count--;
                b->handling = IN_BUFFER_IDLE;
                if (b->message_count > 0) b->trigger_message(b);
            }
        }
        in->cur = in->end = rpos;
        in_buffer_request_read(b);
        return item;
    }
}

int in_buffer_message_ready(InputBuffer * b) {
    if (b->message_count == 0) {
        b->handling = IN_BUFFER_IDLE;
        return 0;
    }
    if (b->eos) {
        b->handling = IN_BUFFER_IDLE;
        return -1;
    }
    b->handling = IN_BUFFER_HANDLING;
    return 1;
}

void in_buffer_reset(InputBuffer * b) {
    InputStream * in = &b->channel->input;
    // wpos is not moved, so a read already posted there keeps a valid target.
    in->cur = in->end = b->wpos;
    b->reader_esc = 0;
    b->message_count = 0;
    b->handling = IN_BUFFER_IDLE;
}

} // extern "C"
