/* Heap helpers and the scratch arena: allocation layout, in-place growth, new blocks, the reset
 * event, block growth to the peak and its decay, and refusal of sizes from the wire that are too
 * large. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "memory.h"
#include "trace.h"

namespace {

// Spare room added when a request does not fit the current block: asking for 3,000,000 bytes
// starts a block of 3,524,160.
constexpr size_t kMinBlock = 524160;
// Bound on the block size that a reset picks from the peak. A block that one request made larger
// is kept, like the 8,524,160 bytes in the decay test.
constexpr size_t kMaxBlock = 8386560;

void stop(void *) {
    stop_event_loop();
}

/* Runs the queued events (the scratch reset among them) to the end of the cycle. */
void finish_cycle() {
    // Queued last, so a reset that scratch_alloc posted earlier runs before the loop stops.
    post_event(stop, nullptr);
    run_event_loop();
}

ScratchStats stats() {
    ScratchStats s;
    scratch_get_stats(&s);
    return s;
}

class ScratchTest : public ::testing::Test {
protected:
    // The arena is shared by the tests of the process. The empty cycle runs a reset that is still
    // pending, so each test begins with its allocations at the start of a block.
    void SetUp() override {
        init_event_queue();
        finish_cycle();
    }
};

TEST(Heap, ZeroSizeAndStringHelpers) {
    // Each zero-size request has to give its own block, since each pointer is freed separately.
    void * a = loc_alloc(0);
    void * b = loc_alloc(0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    loc_free(a);
    loc_free(b);
    char * z = static_cast<char *>(loc_alloc_zero(16));
    for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0);
    loc_free(z);
    char * n = loc_strndup("hello", 3);
    EXPECT_STREQ(n, "hel");
    loc_free(n);
    n = loc_strndup("hi", 5);
    // The buffer holds n + 1 = 6 bytes even though the source has only 2 characters, and the rest
    // is zero filled.
    EXPECT_EQ(memcmp(n, "hi\0\0\0\0", 6), 0);
    loc_free(n);
    loc_free(nullptr);
}

// The three lengths cover a short text, one of 5001 characters that needs a larger buffer, and one
// of 10,000 that is cut to 8191 characters plus the terminator.
TEST(Heap, FormatGrowsAndCutsAt8191) {
    char * s = loc_format("%d-%s", 42, "x");
    EXPECT_STREQ(s, "42-x");
    loc_free(s);
    std::string big(5000, 'b');
    s = loc_format("%s!", big.c_str());
    EXPECT_EQ(std::string(s), big + "!");
    loc_free(s);
    std::string huge(10000, 'h');
    s = loc_format("%s", huge.c_str());
    EXPECT_EQ(strlen(s), 8191u);
    loc_free(s);
}

// Reads the allocation log to see how the buffer was obtained. 300 characters and the terminator
// make 301 bytes, and the 0 as old pointer shows that no earlier heap buffer was being resized.
TEST(Heap, GrownFormatBufferComesFromRealloc) {
    char path[] = "/tmp/memory_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_open(path);
    log_mode = LOG_ALLOC;
    std::string big(300, 'b');
    char * s = loc_format("%s", big.c_str());
    // The log is closed before the file is read, and the mode is restored before loc_free, so
    // later tests do not inherit allocation logging.
    log_close();
    log_set_default_mode();
    loc_free(s);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    EXPECT_NE(text.str().find(": loc_realloc(0, 301) = 0x"), std::string::npos) << text.str();
}

// An empty block has 16 bytes in use and the first pointer lies at 24, so 8 bytes precede the
// data. The next 1-byte request lands at 40, still aligned to 8.
TEST_F(ScratchTest, LayoutOfSmallAllocations) {
    char * a = static_cast<char *>(scratch_alloc(1));
    char * b = static_cast<char *>(scratch_alloc(1));
    const char * block = static_cast<const char *>(stats().block);
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(a - block, 24);
    finish_cycle();
}

// The first allocation of a cycle posts the reset and the second finds it already scheduled. Two
// resets would make the event count 3.
TEST_F(ScratchTest, OneResetPerCycle) {
    EventQueueStats before;
    event_queue_get_stats(&before);
    scratch_alloc(10);
    EXPECT_EQ(stats().reset_scheduled, 1);
    scratch_alloc(10);
    finish_cycle();
    EventQueueStats after;
    event_queue_get_stats(&after);
    /* the reset and the stop */
    EXPECT_EQ(after.events_run - before.events_run, 2u);
    EXPECT_EQ(stats().reset_scheduled, 0);
    EXPECT_EQ(stats().used, 16u);
}

// Only the last allocation can change size where it is: b goes to 100 and back to 50 at one
// address. a has b behind it, so it moves and its 8 bytes are copied.
TEST_F(ScratchTest, ReallocGrowsLastInPlaceAndMovesEarlier) {
    char * a = static_cast<char *>(scratch_alloc(8));
    memcpy(a, "abcdefg", 8);
    char * b = static_cast<char *>(scratch_alloc(8));
    memcpy(b, "1234567", 8);
    EXPECT_EQ(scratch_realloc(b, 100), b);
    EXPECT_EQ(scratch_realloc(b, 50), b);
    char * a2 = static_cast<char *>(scratch_realloc(a, 100));
    EXPECT_NE(a2, a);
    EXPECT_STREQ(a2, "abcdefg");
    char * c = static_cast<char *>(scratch_realloc(nullptr, 4));
    EXPECT_NE(c, nullptr);
    char * d = scratch_strdup("text");
    EXPECT_STREQ(d, "text");
    char * z = static_cast<char *>(scratch_alloc_zero(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
    finish_cycle();
}

// Needs a starting block with less than 3,000,000 bytes free, otherwise no second block is made.
// The old block counts as retired until the reset, because pointers into it stay in use for the
// rest of the cycle.
TEST_F(ScratchTest, LargeAllocationStartsNewBlockAndBlockGrowsToPeak) {
    scratch_alloc(100);
    size_t big = 3 * 1000 * 1000;
    char * p = static_cast<char *>(scratch_alloc(big));
    ScratchStats s = stats();
    EXPECT_EQ(s.block_size, big + kMinBlock);
    EXPECT_EQ(s.retired_blocks, 1);
    EXPECT_EQ(p - static_cast<const char *>(s.block), 24);
    memset(p, 1, big);
    finish_cycle();
    s = stats();
    EXPECT_EQ(s.retired_blocks, 0);
    EXPECT_GE(s.peak, big);
    EXPECT_GE(s.block_size, s.peak);
    EXPECT_LE(s.block_size, kMaxBlock);
}

/* One small allocation per cycle until the block size changes. */
struct SmallCycles {
    size_t start_size;
    int cycles = 0;
    static void run(void * arg) {
        auto * c = static_cast<SmallCycles *>(arg);
        ScratchStats s;
        scratch_get_stats(&s);
        // The cap ends the loop if the size never changes, so a failure shows up in the
        // expectations instead of hanging the test.
        if (s.block_size != c->start_size || c->cycles == 100000) {
            stop_event_loop();
            return;
        }
        c->cycles++;
        // Allocating first puts the reset ahead of the next run event, so each run sees the
        // figures of a completed cycle.
        scratch_alloc(1);
        post_event(run, arg);
    }
};

TEST_F(ScratchTest, PeakDecaysAndBlockHalvesBelowAQuarter) {
    scratch_alloc(8000000);
    finish_cycle();
    ScratchStats s = stats();
    ASSERT_EQ(s.block_size, 8000000u + kMinBlock); /* beyond the largest size: kept as it is */
    size_t peak = s.peak;
    scratch_alloc(1);
    finish_cycle();
    // A small cycle lowers the peak by 127. At that rate, falling from about 8,000,000 to a
    // quarter of the block, 2,131,040, takes some 46,000 cycles, well within the cap of 100,000.
    EXPECT_EQ(stats().peak, peak - 127);

    SmallCycles c{s.block_size};
    post_event(SmallCycles::run, &c);
    run_event_loop();
    finish_cycle();
    s = stats();
    EXPECT_EQ(s.block_size, c.start_size / 2);
    EXPECT_LT(s.peak, c.start_size / 4);
    // Together with the line above, this shows that the block was halved on the first cycle below
    // the quarter, not some cycles later.
    EXPECT_GE(s.peak + 127, c.start_size / 4);
}

// The two sizes near SIZE_MAX would wrap around once any header or rounding were added; the third
// is the first one over the limit. trap_call returns 0 when the call raised an error, which is
// then in frame.error.
TEST_F(ScratchTest, SizesFromTheWireAreBounded) {
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 8, SCRATCH_MAX_ALLOC + 1};
    for (size_t n : sizes) {
        TrapFrame frame;
        EXPECT_EQ(trap_call(frame, [&] { scratch_alloc(n); }), 0);
        EXPECT_EQ(frame.error, ERR_BUFFER_OVERFLOW);
        // Shows that the arena still works after a refusal. Being the last allocation, p is also
        // the one that realloc would try to grow in place.
        void * p = scratch_alloc(8);
        EXPECT_EQ(trap_call(frame, [&] { scratch_realloc(p, n); }), 0);
        EXPECT_EQ(frame.error, ERR_BUFFER_OVERFLOW);
    }
    finish_cycle();
}

} // namespace
