/* Output queue of a channel: a FIFO of 16 KB buffers of which only the first is being written by
 * an asynchronous request at any time, and the process-wide pool (at most 32) of free buffers.
 * Dispatch thread only; a write in flight reads only the part it covers. */
#ifndef TCF_CHANNEL_OUTBUF_H
#define TCF_CHANNEL_OUTBUF_H

#include <stddef.h>
#include <stdint.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OUTPUT_BUFFER_SIZE 16384
#define OUTPUT_POOL_MAX 32
/* Most unsent bytes a channel may queue; a peer that stops reading is cut off beyond it. */
#define OUTPUT_QUEUE_MAX_BYTES ((size_t)32 << 20)

struct OutputQueue;

typedef struct OutputBuffer {
    ChannelLink link;
    struct OutputQueue * queue;
    unsigned char data[OUTPUT_BUFFER_SIZE];
    size_t length;
    size_t written;
} OutputBuffer;

typedef struct OutputQueue {
    int error;
    ChannelLink buffers;
    void (*start_write)(OutputBuffer * buffer);
    size_t queued; /* unsent bytes in the queue */
    uint32_t progress_at; /* event_tick_now() when the queue last started writing or sent bytes */
} OutputQueue;

void out_queue_init(OutputQueue * queue);
OutputBuffer * out_queue_take_buffer(void);
void out_queue_return_buffer(OutputBuffer * buffer);
void out_queue_append_buffer(OutputQueue * queue, OutputBuffer * buffer);
void out_queue_append(OutputQueue * queue, const void * bytes, size_t n);
void out_queue_discard(OutputQueue * queue);
void out_queue_write_done(OutputQueue * queue, int error, size_t count);
int out_queue_is_empty(OutputQueue * queue);
/* Milliseconds the queue has held bytes without sending any; 0 when it is empty. */
uint32_t out_queue_stalled_ms(OutputQueue * queue);
/* Returns every buffer but the first (whose write may be in flight) to the pool. */
void out_queue_drop_pending(OutputQueue * queue);
/* Pool figures, for tests. */
int out_queue_pool_size(void);
/* Unsent bytes of all queues together. */
size_t out_queue_total_bytes(void);

#ifdef __cplusplus
}
#endif

#endif
