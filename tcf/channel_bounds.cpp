/* Buffer bounds of channels: per-channel output, the input ring's refusal, the global bound over
 * every bounded channel, open or closed, with the close or drop that follows, and the drain
 * deadline of closed channels. */
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <unordered_map>

#include "channel_bounds.h"
#include "errors.h"
#include "events.h"
#include "threads.h"
#include "trace.h"

namespace {

ChannelLink bounded = {&bounded, &bounded}; /* every channel that takes part */
bool trim_posted = false;

std::unordered_map<TcfChannel *, ChannelBounds *> & bounds_by_channel() {
    static std::unordered_map<TcfChannel *, ChannelBounds *> index;
    return index;
}

ChannelBounds * bounds_of(ChannelLink * l) {
    return (ChannelBounds *)((char *)l - offsetof(ChannelBounds, link));
}

const char * name_of(ChannelBounds * b) { return b->channel->peer_name ? b->channel->peer_name : ""; }

size_t grown_bytes(ChannelBounds * b) {
    return b->input->ring != nullptr ? b->input->size - IN_BUFFER_INITIAL_SIZE : 0;
}

/* What the channel holds that stays unless something is done: output not yet dropped, and a grown
 * ring whose reading goes on (a channel being closed for a bound stops reading, and its ring goes
 * when the receive ends). */
size_t kept_bytes(ChannelBounds * b) {
    size_t n = b->queue->error ? 0 : b->queue->queued;
    if (!b->close_posted && !b->dropped) n += grown_bytes(b);
    return n;
}

bool is_closed(ChannelBounds * b) {
    return b->closed || b->close_posted || b->channel->state == CHANNEL_DISCONNECTED;
}

/* A closed channel whose peer is not taking what it holds: its output has sent nothing for a while,
 * or it holds no output at all, only a ring nobody will fill. */
bool closed_and_idle(ChannelBounds * b) {
    return is_closed(b) &&
           (out_queue_is_empty(b->queue) || out_queue_stalled_ms(b->queue) >= CHANNEL_STALL_MS);
}

/* Drops a closed channel's output and shuts its transport down both ways: a send waiting for the
 * peer fails at once, and the ending receive frees the ring. */
void drop_closed(ChannelBounds * b) {
    if (!b->queue->error) {
        b->queue->error = ERR_BUFFER_OVERFLOW;
        out_queue_drop_pending(b->queue);
    }
    b->dropped = 1;
    b->shut_down(b->channel, SHUT_RDWR);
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

/* The channel that goes next when all hold too much: the closed one with an idle peer that keeps
 * most, else whichever keeps most. */
ChannelBounds * next_to_go() {
    ChannelBounds * idle = nullptr;
    ChannelBounds * largest = nullptr;
    for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
        ChannelBounds * b = bounds_of(l);
        size_t kept = kept_bytes(b);
        if (b->dropped || kept == 0) continue;
        if (closed_and_idle(b) && (idle == nullptr || kept > kept_bytes(idle))) idle = b;
        if (largest == nullptr || kept > kept_bytes(largest)) largest = b;
    }
    return idle != nullptr ? idle : largest;
}

size_t less(size_t total, size_t n) { return n < total ? total - n : 0; }

/* Keeps what all channels buffer within CHANNEL_BUFFERED_TOTAL_MAX. What is already on its way out
 * counts as gone; of the rest, closed channels whose peers do not take their output are dropped
 * first, then the largest holders are closed, until the others fit. */
void check_total() {
    size_t total = out_queue_total_bytes() + in_buffer_total_grown();
    if (total <= CHANNEL_BUFFERED_TOTAL_MAX) return;
    for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
        ChannelBounds * b = bounds_of(l);
        total = less(total, b->queue->queued + grown_bytes(b) - kept_bytes(b));
    }
    while (total > CHANNEL_BUFFERED_TOTAL_MAX) {
        ChannelBounds * b = next_to_go();
        if (b == nullptr) return;
        size_t kept = kept_bytes(b);
        if (is_closed(b)) {
            log_trace(0, "Channels buffer more than %lu bytes, dropping the output of closed channel %s which holds %lu",
                      (unsigned long)CHANNEL_BUFFERED_TOTAL_MAX, name_of(b), (unsigned long)kept);
            drop_closed(b);
        } else {
            log_trace(0, "Channels buffer more than %lu bytes, closing %s which holds %lu",
                      (unsigned long)CHANNEL_BUFFERED_TOTAL_MAX, name_of(b), (unsigned long)kept);
            post_close(b, b->queue->queued > OUTPUT_BUFFER_SIZE);
        }
        total = less(total, kept - kept_bytes(b));
    }
}

/* Longest wait between two sweeps of closed channels: a deadline is kept within it, whatever the
 * tick does meanwhile. */
constexpr uint32_t kSweepMaxMs = 250;
bool sweep_posted = false;

void sweep_event(void *);

/* Runs the sweep of closed channels in delay_ms, or kSweepMaxMs when that is less. */
void post_sweep(uint32_t delay_ms) {
    if (sweep_posted) return;
    sweep_posted = true;
    if (delay_ms > kSweepMaxMs) delay_ms = kSweepMaxMs;
    post_event_delayed(sweep_event, nullptr, delay_ms * 1000);
}

bool waits_for_peer(ChannelBounds * b) {
    return b->closed && !b->dropped && !out_queue_is_empty(b->queue) &&
           out_queue_stalled_ms(b->queue) >= CHANNEL_STALL_MS;
}

/* Keeps at most CHANNEL_CLOSED_STALLED_MAX closed channels waiting for peers that do not read,
 * dropping those that have waited longest. */
void limit_waiting() {
    int waiting = 0;
    for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
        if (waits_for_peer(bounds_of(l))) waiting++;
    }
    for (; waiting > CHANNEL_CLOSED_STALLED_MAX; waiting--) {
        ChannelBounds * longest = nullptr;
        for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
            ChannelBounds * b = bounds_of(l);
            if (!waits_for_peer(b)) continue;
            if (longest == nullptr || out_queue_stalled_ms(b->queue) > out_queue_stalled_ms(longest->queue)) longest = b;
        }
        log_trace(0, "More than %d closed channels wait for peers that do not read, dropping %s which holds %lu",
                  CHANNEL_CLOSED_STALLED_MAX, name_of(longest), (unsigned long)kept_bytes(longest));
        drop_closed(longest);
    }
}

/* Drops what closed channels still hold past their drain deadline and what more of them than the
 * limit keep waiting for peers that do not read; comes back while any closed channel holds
 * something. */
void sweep_event(void *) {
    sweep_posted = false;
    limit_waiting();
    uint32_t now = event_tick_now();
    uint32_t next = UINT32_MAX;
    for (ChannelLink * l = bounded.next; l != &bounded; l = l->next) {
        ChannelBounds * b = bounds_of(l);
        if (!b->closed || b->dropped || kept_bytes(b) == 0) continue;
        uint32_t age = now - b->closed_at;
        if (age < CHANNEL_DRAIN_TIMEOUT_MS) {
            if (CHANNEL_DRAIN_TIMEOUT_MS - age < next) next = CHANNEL_DRAIN_TIMEOUT_MS - age;
            continue;
        }
        log_trace(0, "Closed channel %s did not send its output within %u ms, dropping the %lu bytes it holds",
                  name_of(b), CHANNEL_DRAIN_TIMEOUT_MS, (unsigned long)kept_bytes(b));
        drop_closed(b);
    }
    if (next != UINT32_MAX) post_sweep(next);
}

/* The trim runs on a thread of its own: with a large heap and many threads, handing memory back
 * takes long (each page unmapped is flushed on every processor the process runs on), and on the
 * dispatch thread it would hold every client meanwhile. One runs at a time; a trim due while one
 * runs is tried again after the delay. */
std::atomic<bool> trimming{false};

void * trim_main(void *) {
    malloc_trim(0);
    trimming = false;
    return nullptr;
}

void schedule_trim();

void trim_event(void *) {
    trim_posted = false;
    if (trimming.exchange(true)) {
        schedule_trim();
        return;
    }
    tcf_thread_t thread;
    if (tcf_thread_create(&thread, nullptr, trim_main, nullptr) != 0) {
        trim_main(nullptr);
        return;
    }
    pthread_detach(thread);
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
    b->closed = 0;
    b->dropped = 0;
    channel_link_append(&bounded, &b->link);
    bounds_by_channel()[channel] = b;
}

void channel_bounds_remove(ChannelBounds * b) {
    channel_link_remove(&b->link);
    bounds_by_channel().erase(b->channel);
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

void channel_bounds_closed(ChannelBounds * b) {
    b->closed = 1;
    b->closed_at = event_tick_now();
    if (!b->dropped && kept_bytes(b) > 0) post_sweep(CHANNEL_DRAIN_TIMEOUT_MS);
}

void channel_bounds_input_arrived(void) { check_total(); }

int channel_bounds_output_stopped(ChannelBounds * b) { return b->queue->error != 0; }

void channel_bounds_end_reading(TcfChannel * channel) {
    auto it = bounds_by_channel().find(channel);
    if (it == bounds_by_channel().end() || channel->state != CHANNEL_DISCONNECTED) return;
    ChannelBounds * b = it->second;
    b->shut_down(channel, SHUT_RD);
}

int channel_bounds_input_ended(ChannelBounds * b) {
    if (b->input->error == 0) return 0;
    close_for_bound(b, b->input->error);
    return 1;
}

void channel_bounds_send_failed(ChannelBounds * b, int error) {
    if (b->close_posted) return;
    if (b->channel->state != CHANNEL_DISCONNECTED)
        log_trace(0, "Cannot send to %s, closing it: %s", name_of(b), errno_to_str(error));
    b->dropped = 1;
    close_for_bound(b, error);
}

} // extern "C"
