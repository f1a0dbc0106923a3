/* Buffer bounds of channels: per-channel output, the input ring's refusal, and the global bound
 * over every bounded channel, with the close that follows. */
#include <malloc.h>
#include <sys/socket.h>

#include "channel_bounds.h"
#include "errors.h"
#include "events.h"
#include "trace.h"

namespace {

ChannelLink bounded = {&bounded, &bounded}; /* every channel that takes part */
bool trim_posted = false;

ChannelBounds * bounds_of(ChannelLink * l) {
    return (ChannelBounds *)((char *)l - offsetof(ChannelBounds, link));
}

const char * name_of(ChannelBounds * b) { return b->channel->peer_name ? b->channel->peer_name : ""; }

/* What the channel holds beyond its idle size. */
size_t held_bytes(ChannelBounds * b) {
    size_t grown = b->input->ring != nullptr ? b->input->size - IN_BUFFER_INITIAL_SIZE : 0;
    return b->queue->queued + grown;
}

bool closing(ChannelBounds * b) {
    return b->close_posted || b->queue->error || b->channel->state == CHANNEL_DISCONNECTED;
}

/* Closes the channel with the error unless it already is closed, then stops its reading; its
 * sending too when its output was dropped or failed (nothing more will reach the peer). */
void close_for_bound(ChannelBounds * b, int error) {
    TcfChannel * c = b->channel;
    if (c->state != CHANNEL_DISCONNECTED) c->close(c, error);
    b->shut_down(c, b->queue->error ? SHUT_RDWR : SHUT_RD);
}

void close_event(void * arg) {
    ChannelBounds * b = (ChannelBounds *)arg;
    TcfChannel * c = b->channel;
    close_for_bound(b, ERR_BUFFER_OVERFLOW);
    c->unlock(c, "bounds");
}

/* Closes the channel from a posted event (a bound is found inside writes and receives, which must
 * not close the channel under their caller); it counts as closing from now on. With drop_output
 * its unsent output goes at once, since the peer is not reading it. */
void post_close(ChannelBounds * b, bool drop_output) {
    if (drop_output && !b->queue->error) {
        b->queue->error = ERR_BUFFER_OVERFLOW;
        out_queue_drop_pending(b->queue);
    }
    if (b->close_posted) return;
    b->close_posted = 1;
    b->channel->lock(b->channel, "bounds");
    post_event(close_event, b);
}

/* Keeps what all channels buffer within CHANNEL_BUFFERED_TOTAL_MAX: what closing channels hold
 * goes with them; of the rest, the largest holders are closed until the others fit. */
void check_total() {
    size_t total = out_queue_total_bytes() + in_buffer_total_grown();
    if (total <= CHANNEL_BUFFERED_TOTAL_MAX) return;
    for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
        ChannelBounds * b = bounds_of(l);
        if (closing(b)) total -= held_bytes(b) < total ? held_bytes(b) : total;
    }
    while (total > CHANNEL_BUFFERED_TOTAL_MAX) {
        ChannelBounds * largest = nullptr;
        for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
            ChannelBounds * b = bounds_of(l);
            if (closing(b)) continue;
            if (largest == nullptr || held_bytes(b) > held_bytes(largest)) largest = b;
        }
        if (largest == nullptr || held_bytes(largest) == 0) return;
        size_t held = held_bytes(largest);
        log_trace(0, "Channels buffer more than %lu bytes, closing %s which holds %lu",
                  (unsigned long)CHANNEL_BUFFERED_TOTAL_MAX, name_of(largest), (unsigned long)held);
        total -= held < total ? held : total;
        post_close(largest, largest->queue->queued > OUTPUT_BUFFER_SIZE);
    }
}

void trim_event(void *) {
    trim_posted = false;
    malloc_trim(0);
}

/* Buffers freed when clients leave go back to the system rather than staying in the heap; one
 * trim covers every channel deleted within the delay. */
void schedule_trim() {
    if (trim_posted) return;
    trim_posted = true;
    post_event_delayed(trim_event, nullptr, CHANNEL_TRIM_DELAY_US);
}

} // namespace

extern "C" {

void channel_bounds_add(ChannelBounds * b, TcfChannel * channel, OutputQueue * queue, InputBuffer * input,
                        void (*shut_down)(TcfChannel * channel, int how)) {
    b->channel = channel;
    b->queue = queue;
    b->input = input;
    b->shut_down = shut_down;
    b->close_posted = 0;
    channel_link_append(&bounded, &b->link);
}

void channel_bounds_remove(ChannelBounds * b) {
    channel_link_remove(&b->link);
    schedule_trim();
}

void channel_bounds_output_queued(ChannelBounds * b) {
    if (b->queue->queued > OUTPUT_QUEUE_MAX_BYTES && !b->queue->error) {
        log_trace(0, "Output queue of channel %s exceeds %lu bytes, closing it", name_of(b),
                  (unsigned long)OUTPUT_QUEUE_MAX_BYTES);
        post_close(b, true);
    }
    check_total();
}

void channel_bounds_input_arrived(void) { check_total(); }

int channel_bounds_output_stopped(ChannelBounds * b) { return b->queue->error != 0; }

int channel_bounds_input_ended(ChannelBounds * b) {
    if (b->input->error == 0) return 0;
    close_for_bound(b, b->input->error);
    return 1;
}

} // extern "C"
