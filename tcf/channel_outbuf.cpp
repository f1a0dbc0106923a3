/* Output queue: FIFO of 16 KB buffers written one at a time, and the pool of free buffers. */
#include <string.h>

#include "channel_outbuf.h"
#include "errors.h"
#include "events.h"
#include "memory.h"
#include "trace.h"

namespace {

// Bytes to send are packed into fixed-size buffers, and start_write is called for the first buffer
// in the queue; out_queue_write_done accounts for what was sent and starts the next write. Emptied
// buffers go back to a shared pool, which is linked up on first use because its static links start
// out null. Each change to a queue's unsent count goes through add_queued or set_queued, so the
// total over all queues stays in step.
ChannelLink pool;
int pool_count = 0;
size_t total_queued = 0; /* unsent bytes of every queue */

void add_queued(OutputQueue * q, size_t n) {
    q->queued += n;
    total_queued += n;
}

void set_queued(OutputQueue * q, size_t n) {
    total_queued = total_queued - q->queued + n;
    q->queued = n;
}

OutputBuffer * buffer_of(ChannelLink * l) {
    return (OutputBuffer *)((char *)l - offsetof(OutputBuffer, link));
}

OutputBuffer * first_buffer(OutputQueue * q) {
    return channel_link_empty(&q->buffers) ? nullptr : buffer_of(q->buffers.next);
}

OutputBuffer * last_buffer(OutputQueue * q) {
    return channel_link_empty(&q->buffers) ? nullptr : buffer_of(q->buffers.prev);
}

void enqueue(OutputQueue * q, OutputBuffer * b) {
    // start_write receives just the buffer, so this pointer is its way back to the queue.
    b->queue = q;
    b->written = 0;
    channel_link_append(&q->buffers, &b->link);
    add_queued(q, b->length);
    // Behind another buffer it waits for out_queue_write_done. An empty queue starts at once, with
    // a new progress time, as the old one would count the idle period as a stall.
    if (first_buffer(q) != b) return;
    q->progress_at = event_tick_now();
    q->start_write(b);
}

} // namespace

extern "C" {

void out_queue_init(OutputQueue * q) {
    channel_link_init(&q->buffers);
    q->queued = 0;
}

OutputBuffer * out_queue_take_buffer(void) {
    if (pool.next == nullptr) channel_link_init(&pool);
    if (channel_link_empty(&pool)) return (OutputBuffer *)loc_alloc_zero(sizeof(OutputBuffer));
    OutputBuffer * b = buffer_of(pool.next);
    channel_link_remove(&b->link);
    pool_count--;
    b->queue = nullptr;
    b->length = 0;
    b->written = 0;
    return b;
}

// Moves the buffer from its list to the pool, or frees it when the pool is full. The byte counts
// are left to the caller.
void out_queue_return_buffer(OutputBuffer * b) {
    if (pool.next == nullptr) channel_link_init(&pool);
    channel_link_remove(&b->link);
    if (pool_count >= OUTPUT_POOL_MAX) {
        loc_free(b);
        return;
    }
    b->queue = nullptr;
    channel_link_append(&pool, &b->link);
    pool_count++;
}

int out_queue_pool_size(void) { return pool_count; }

size_t out_queue_total_bytes(void) { return total_queued; }

int out_queue_is_empty(OutputQueue * q) { return channel_link_empty(&q->buffers); }

uint32_t out_queue_stalled_ms(OutputQueue * q) {
    // Unsigned subtraction keeps the difference right when the tick counter wraps.
    return channel_link_empty(&q->buffers) ? 0 : event_tick_now() - q->progress_at;
}

void out_queue_append_buffer(OutputQueue * q, OutputBuffer * b) {
    OutputBuffer * last = last_buffer(q);
    if (last != nullptr && OUTPUT_BUFFER_SIZE - last->length >= b->length) {
        memcpy(last->data + last->length, b->data, b->length);
        last->length += b->length;
        add_queued(q, b->length);
        out_queue_return_buffer(b);
        return;
    }
    enqueue(q, b);
}

void out_queue_append(OutputQueue * q, const void * bytes, size_t n) {
    if (q->error) return;
    const unsigned char * p = (const unsigned char *)bytes;
    OutputBuffer * last = last_buffer(q);
    // The last buffer may be the one being written: the new bytes lie behind the part that write
    // covers. If 100 bytes are in flight and 50 are added, completion finds 100 of 150 written and
    // starts a second write for the rest.
    if (last != nullptr && last->length < OUTPUT_BUFFER_SIZE) {
        size_t k = OUTPUT_BUFFER_SIZE - last->length;
        if (k > n) k = n;
        memcpy(last->data + last->length, p, k);
        last->length += k;
        add_queued(q, k);
        p += k;
        n -= k;
    }
    // What is left is cut into full buffers: 40000 bytes on an empty queue become 16384, 16384 and
    // 7232.
    while (n > 0) {
        OutputBuffer * b = out_queue_take_buffer();
        size_t k = n < OUTPUT_BUFFER_SIZE ? n : OUTPUT_BUFFER_SIZE;
        memcpy(b->data, p, k);
        b->length = k;
        p += k;
        n -= k;
        enqueue(q, b);
    }
}

void out_queue_discard(OutputQueue * q) {
    while (!channel_link_empty(&q->buffers)) out_queue_return_buffer(buffer_of(q->buffers.next));
    set_queued(q, 0);
}

void out_queue_drop_pending(OutputQueue * q) {
    OutputBuffer * first = first_buffer(q);
    if (first == nullptr) return;
    while (q->buffers.prev != &first->link) out_queue_return_buffer(buffer_of(q->buffers.prev));
    set_queued(q, first->length - first->written);
}

void out_queue_write_done(OutputQueue * q, int error, size_t count) {
    if (error) {
        // The error is kept, so later out_queue_append calls drop their bytes.
        q->error = error;
        log_trace(LOG_PROTOCOL, "Can't write() on output queue %#lx: %s",
                  (unsigned long)(uintptr_t)q, errno_to_str(error));
        out_queue_discard(q);
        return;
    }
    OutputBuffer * b = first_buffer(q);
    if (b == nullptr) return;
    b->written += count;
    if (count > 0) q->progress_at = event_tick_now();
    // The count is capped so that the unsigned total cannot wrap below zero.
    set_queued(q, q->queued - (count < q->queued ? count : q->queued));
    if (b->written >= b->length) out_queue_return_buffer(b);
    b = first_buffer(q);
    // A partly sent buffer is still first here, and its write resumes at written.
    if (b != nullptr) q->start_write(b);
}

} // extern "C"
