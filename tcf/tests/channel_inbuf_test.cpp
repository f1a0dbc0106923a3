/* Input buffer: the decoder counts whole messages and the reader turns escape sequences into
 * items exactly as a simple reference decoder does, however the bytes are split into reads; the
 * ring grows for a long message and refuses one larger than its largest size. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel_inbuf.h"
#include "errors.h"
#include "inbuf_harness.h"
#include "okaptest/raw_wire.h"
#include "streams.h"

namespace {

using inbuf_test::Harness;
using inbuf_test::reference_items;
using wire_test::escape;

// These tests drive an input buffer by feeding it wire bytes in chosen pieces, as a transport's
// reads would. Feeding decodes and counts message ends; in_buffer_message_ready then has to report
// 1 before the items of a message are taken one by one up to MARKER_EOM. The trigger count shows
// when the buffer announces a message, and a result of -1 shows that the stream has ended.
const std::string kEom = wire_test::eom();

TEST(InputBufferTest, DecodesLikeTheReferenceForAnySplit) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; round++) {
        std::string wire;
        int messages = 1 + (int)(rng() % 5);
        for (int m = 0; m < messages; m++) {
            std::string data;
            int len = (int)(rng() % 40);
            // About one data byte in six is forced to 3, the byte that starts an escape sequence,
            // so escapes are frequent and often adjacent.
            for (int i = 0; i < len; i++) data.push_back((char)(rng() % 6 == 0 ? 3 : rng() % 256));
            wire += escape(data) + kEom;
        }
        Harness h;
        size_t at = 0;
        while (at < wire.size()) {
            // Pieces of one to seven bytes regularly cut a two-byte sequence between two feeds.
            size_t n = 1 + rng() % 7;
            h.feed(wire.substr(at, n));
            at += n;
        }
        std::vector<int> want = reference_items(wire);
        std::vector<int> got;
        int eoms = 0;
        while (eoms < messages) {
            ASSERT_EQ(in_buffer_message_ready(&h.buffer), 1);
            for (;;) {
                // Peeking must not consume: the next read has to return the same item, markers
                // included.
                int peeked = peek_stream(&h.channel.input);
                int item = h.next();
                ASSERT_EQ(peeked, item);
                got.push_back(item);
                if (item == MARKER_EOM) break;
            }
            eoms++;
        }
        EXPECT_EQ(got, want) << "round " << round;
        EXPECT_EQ(h.buffer.message_count, 0);
    }
}

TEST(InputBufferTest, MessageIsReadyOnlyWhenItsEndArrives) {
    Harness h;
    // The trailing 3 could still begin an escaped data byte, so no message may be counted until
    // the byte after it arrives.
    h.feed("abc\x03");
    EXPECT_EQ(h.triggers, 0);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), 0);
    h.feed(std::string("\x01", 1));
    EXPECT_EQ(h.triggers, 1);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), 1);
}

TEST(InputBufferTest, EscapedThreeSplitAcrossReadsIsOneByte) {
    Harness h;
    h.feed("a\x03");
    // The explicit length is needed because a plain literal would end at its zero byte and lose
    // it.
    h.feed(std::string("\x00", 1) + "b" + kEom);
    ASSERT_EQ(in_buffer_message_ready(&h.buffer), 1);
    EXPECT_EQ(h.next(), 'a');
    EXPECT_EQ(h.next(), 3);
    EXPECT_EQ(h.next(), 'b');
    EXPECT_EQ(h.next(), MARKER_EOM);
}

TEST(InputBufferTest, ThreeMessagesInOneReadTriggerOneAtATime) {
    Harness h;
    h.feed("a" + kEom + "b" + kEom + "c" + kEom);
    EXPECT_EQ(h.triggers, 1);
    EXPECT_EQ(h.buffer.message_count, 3);
    for (char c : std::string("abc")) {
        ASSERT_EQ(in_buffer_message_ready(&h.buffer), 1);
        EXPECT_EQ(h.next(), c);
        EXPECT_EQ(h.next(), MARKER_EOM);
    }
    // One trigger came from the feed, and one more followed for each message still waiting when
    // the previous one was read: 1 + 2 = 3.
    EXPECT_EQ(h.triggers, 3);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), 0);
}

TEST(InputBufferTest, InvalidEscapeEndsTheStream) {
    Harness h;
    h.feed(std::string("a\x03\x05", 3));
    EXPECT_EQ(h.buffer.eos, 1);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), -1);
}

TEST(InputBufferTest, EndOfFileWithHalfAMessageNeverDispatchesIt) {
    Harness h;
    h.feed("half");
    // A length of zero reports the end of the file.
    in_buffer_data_arrived(&h.buffer, 0);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), -1);
}

TEST(InputBufferTest, RingGrowsForALongMessage) {
    Harness h;
    std::string data(100000, 'x');
    // Indexes 0, 997 up to 99700 give 101 bytes to escape, spread over the whole message.
    for (size_t i = 0; i < data.size(); i += 997) data[i] = 3;
    h.feed("pre" + kEom);
    ASSERT_EQ(in_buffer_message_ready(&h.buffer), 1);
    EXPECT_EQ(h.next(), 'p'); /* leave the window inside the ring while it grows */
    h.feed(escape(data) + kEom);
    EXPECT_GE(h.buffer.size, (size_t)131072);
    // The rest of the first message, unread when the ring grew, must survive the move.
    EXPECT_EQ(h.next(), 'r');
    EXPECT_EQ(h.next(), 'e');
    EXPECT_EQ(h.next(), MARKER_EOM);
    ASSERT_EQ(in_buffer_message_ready(&h.buffer), 1);
    std::string got;
    for (int item = h.next(); item != MARKER_EOM; item = h.next()) {
        ASSERT_GE(item, 0);
        got.push_back((char)item);
    }
    EXPECT_EQ(got, data);
}

TEST(InputBufferTest, MessageBeyondTheLargestRingIsRefused) {
    Harness h;
    std::string chunk(1 << 20, 'y');
    // No message end is sent, so nothing can be read to make room, and the loop stops at the
    // refusal.
    for (int i = 0; i < 17 && !h.buffer.eos; i++) h.feed(chunk);
    EXPECT_EQ(h.buffer.eos, 1);
    EXPECT_EQ(h.buffer.error, ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(h.buffer.size, IN_BUFFER_MAX_SIZE);
    EXPECT_EQ(in_buffer_message_ready(&h.buffer), -1);
}

} // namespace
