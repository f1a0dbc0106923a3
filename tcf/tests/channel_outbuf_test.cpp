/* Output queue: buffers split and merged as specified, exactly one write in flight, partial
 * writes resumed, a write error final for the queue, and the pool bounded at 32 buffers. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_outbuf.h"
#include "errors.h"

namespace {

// The harness stands in for a transport: start_write only records the buffer and how much of it is
// unwritten, and no write completes by itself. A test finishes one by calling out_queue_write_done
// with an error code and a byte count, which may start the next write and so add a record.
// Leftover buffers are discarded with the harness.
struct QueueHarness {
    OutputQueue queue{};
    std::vector<std::pair<OutputBuffer *, size_t>> starts; /* buffer, unwritten at start */
    // The callback receives only a buffer, so it finds its harness here. The last one constructed
    // takes the records, so a test uses one at a time.
    static QueueHarness * current;
    QueueHarness() {
        current = this;
        out_queue_init(&queue);
        queue.start_write = [](OutputBuffer * b) {
            current->starts.push_back({b, b->length - b->written});
        };
    }
    ~QueueHarness() { out_queue_discard(&queue); }
    std::vector<size_t> lengths() {
        std::vector<size_t> v;
        // The list is circular with the queue's own link as its head, so coming back to it ends
        // the walk. The cast needs the link to be at the start of OutputBuffer.
        for (ChannelLink * l = queue.buffers.next; l != &queue.buffers; l = l->next)
            v.push_back(reinterpret_cast<OutputBuffer *>(l)->length);
        return v;
    }
};
QueueHarness * QueueHarness::current = nullptr;

TEST(OutputQueueTest, LargeAppendSplitsIntoBuffersAndStartsOneWrite) {
    QueueHarness h;
    std::string data(2 * OUTPUT_BUFFER_SIZE + 100, 'd');
    out_queue_append(&h.queue, data.data(), data.size());
    EXPECT_EQ(h.lengths(), (std::vector<size_t>{OUTPUT_BUFFER_SIZE, OUTPUT_BUFFER_SIZE, 100}));
    EXPECT_EQ(h.starts.size(), 1u);
    EXPECT_EQ(h.queue.queued, data.size());
}

TEST(OutputQueueTest, PartialWriteResumesTheSameBuffer) {
    QueueHarness h;
    std::string data(1000, 'p');
    out_queue_append(&h.queue, data.data(), data.size());
    // With 400 of 1000 bytes written, the same buffer is started again for the remaining 600.
    out_queue_write_done(&h.queue, 0, 400);
    ASSERT_EQ(h.starts.size(), 2u);
    EXPECT_EQ(h.starts[1].first, h.starts[0].first);
    EXPECT_EQ(h.starts[1].second, 600u);
    out_queue_write_done(&h.queue, 0, 600);
    EXPECT_TRUE(out_queue_is_empty(&h.queue));
    EXPECT_EQ(h.queue.queued, 0u);
}

TEST(OutputQueueTest, SmallFlushesMergeIntoTheLastBuffer) {
    QueueHarness h;
    for (int i = 0; i < 3; i++) {
        OutputBuffer * b = out_queue_take_buffer();
        b->length = 10;
        out_queue_append_buffer(&h.queue, b);
    }
    EXPECT_EQ(h.lengths(), (std::vector<size_t>{30}));
    // The merged bytes do not start a write of their own: the one in flight still covers the first
    // 10 only.
    EXPECT_EQ(h.starts.size(), 1u);
    /* what was added while the first write was in flight is written next */
    out_queue_write_done(&h.queue, 0, 10);
    ASSERT_EQ(h.starts.size(), 2u);
    EXPECT_EQ(h.starts[1].second, 20u);
}

TEST(OutputQueueTest, WriteErrorIsFinal) {
    QueueHarness h;
    std::string data(100, 'e');
    out_queue_append(&h.queue, data.data(), data.size());
    out_queue_write_done(&h.queue, ERR_CHANNEL_CLOSED, 0);
    // The error also removes the buffer that was being written, and the later append is discarded
    // without starting a write.
    EXPECT_TRUE(out_queue_is_empty(&h.queue));
    EXPECT_EQ(h.queue.error, ERR_CHANNEL_CLOSED);
    out_queue_append(&h.queue, data.data(), data.size());
    EXPECT_TRUE(out_queue_is_empty(&h.queue));
    EXPECT_EQ(h.starts.size(), 1u);
}

TEST(OutputQueueTest, DropPendingKeepsTheBufferInFlight) {
    QueueHarness h;
    std::string data(3 * OUTPUT_BUFFER_SIZE, 'q');
    out_queue_append(&h.queue, data.data(), data.size());
    out_queue_write_done(&h.queue, 0, 100); /* restarts the first buffer */
    out_queue_drop_pending(&h.queue);
    EXPECT_EQ(h.lengths(), (std::vector<size_t>{OUTPUT_BUFFER_SIZE}));
    // Only unwritten bytes count as queued, so the 100 already written are taken off the one
    // buffer left.
    EXPECT_EQ(h.queue.queued, OUTPUT_BUFFER_SIZE - 100u);
}

TEST(OutputQueueTest, PoolKeepsAtMost32Buffers) {
    std::vector<OutputBuffer *> taken;
    // Taking 40, more than the pool can hold, empties it whatever earlier tests left there.
    for (int i = 0; i < 40; i++) taken.push_back(out_queue_take_buffer());
    EXPECT_EQ(out_queue_pool_size(), 0);
    // Of the 40 returned, the pool keeps only the first OUTPUT_POOL_MAX it has room for.
    for (OutputBuffer * b : taken) out_queue_return_buffer(b);
    EXPECT_EQ(out_queue_pool_size(), OUTPUT_POOL_MAX);
}

} // namespace
