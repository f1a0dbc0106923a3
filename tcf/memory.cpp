/* Heap functions that never fail, and the scratch arena of the dispatch thread. */
#include "memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "trace.h"

namespace {

// Provides heap calls that end the process when memory runs out, so callers need no null checks,
// and a bump allocator for short-lived data. The allocator hands out pieces of one block and sets
// a full block aside instead of freeing it, which keeps earlier pointers valid. The first
// allocation of a cycle posts a reset event; the reset frees the blocks set aside, adapts the size
// of the current one to recent use and starts filling it again. All of this state sits in one
// unlocked global.
[[noreturn]] void out_of_memory(const char * call) {
    perror(call);
    exit(1);
}

} // namespace

extern "C" {

void * loc_alloc(size_t size) {
    // malloc(0) may return null, which would be mistaken for running out of memory.
    if (size == 0) size = 1;
    void * p = malloc(size);
    if (p == nullptr) out_of_memory("malloc");
    if (LOG_ENABLED(LOG_ALLOC)) log_trace(LOG_ALLOC, "loc_alloc(%u) = %#lx", static_cast<unsigned>(size), reinterpret_cast<uintptr_t>(p));
    return p;
}

void * loc_alloc_zero(size_t size) {
    if (size == 0) size = 1;
    void * p = calloc(1, size);
    if (p == nullptr) out_of_memory("malloc");
    if (LOG_ENABLED(LOG_ALLOC)) log_trace(LOG_ALLOC, "loc_alloc_zero(%u) = %#lx", static_cast<unsigned>(size), reinterpret_cast<uintptr_t>(p));
    return p;
}

/* The old address is only printed, never used: the warning below does not apply. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
void * loc_realloc(void * ptr, size_t size) {
    // realloc with size 0 may free the block and return null, which would end the process below.
    if (size == 0) size = 1;
    uintptr_t old = reinterpret_cast<uintptr_t>(ptr);
    void * p = realloc(ptr, size);
    if (p == nullptr) out_of_memory("realloc");
    if (LOG_ENABLED(LOG_ALLOC)) {
        log_trace(LOG_ALLOC, "loc_realloc(%#lx, %u) = %#lx", old, static_cast<unsigned>(size), reinterpret_cast<uintptr_t>(p));
    }
    return p;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void loc_free(const void * ptr) {
    if (LOG_ENABLED(LOG_ALLOC)) log_trace(LOG_ALLOC, "loc_free %#lx", reinterpret_cast<uintptr_t>(ptr));
    free(const_cast<void *>(ptr));
}

char * loc_strdup(const char * text) {
    size_t len = strlen(text);
    char * p = static_cast<char *>(loc_alloc(len + 1));
    memcpy(p, text, len + 1);
    return p;
}

// strncpy writes no terminator when text has n or more characters; the extra zeroed byte supplies
// it. In that case text itself need not be terminated.
char * loc_strndup(const char * text, size_t n) {
    char * p = static_cast<char *>(loc_alloc_zero(n + 1));
    strncpy(p, text, n);
    return p;
}

char * loc_vformat(const char * fmt, va_list ap) {
    /* The text is formatted at most twice: into a local buffer, then into an exactly sized heap
     * buffer (bounded to 8192 bytes, so a longer text is cut). */
    constexpr size_t kLocal = 256;
    constexpr size_t kLimit = 8192;
    char local[kLocal];
    va_list copy;
    // Each vsnprintf uses up its argument list, so both passes work on a copy and ap stays usable
    // for the second.
    va_copy(copy, ap);
    int len = vsnprintf(local, kLocal, fmt, copy);
    va_end(copy);
    if (len < 0) return loc_strdup("");
    // A length of 255 plus the terminator just fills the local buffer; from 256 on, the text was
    // cut and is formatted again.
    if (static_cast<size_t>(len) < kLocal) return loc_strdup(local);
    size_t size = static_cast<size_t>(len) + 1;
    // A text of 9000 characters would need 9001 bytes; the cap of 8192 leaves 8191 characters and
    // the terminator.
    if (size > kLimit) size = kLimit;
    /* The grown buffer comes from realloc, as every formatting buffer does: running out of
     * memory here reports "realloc". */
    char * buf = static_cast<char *>(loc_realloc(nullptr, size));
    va_copy(copy, ap);
    vsnprintf(buf, size, fmt, copy);
    va_end(copy);
    return buf;
}

char * loc_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char * p = loc_vformat(fmt, ap);
    va_end(ap);
    return p;
}

} // extern "C"

/* ---- scratch arena ---- */

namespace {

constexpr size_t kMinBlock = 524160;  /* 512 KiB less 128 */
constexpr size_t kMaxBlock = 8386560; /* 8 MiB less 2 KiB */
// Bytes taken off the peak at each reset that used less than it. Growth counts at once and
// shrinkage slowly, so one quiet cycle does not give up a large block.
constexpr size_t kPeakDecay = 127;
constexpr size_t kHeader = 16;        /* links retired blocks */
constexpr size_t kLength = 8;         /* requested size stored before each allocation */

// Written over the first kHeader bytes of a block when it is retired. Allocations start behind
// those bytes, so no caller's data is overwritten.
struct BlockHeader {
    BlockHeader * next;
    size_t used;
};

// block is null exactly when size is 0. used is an offset from the start of the block and includes
// the header; retired blocks are linked oldest first.
struct Arena {
    char * block = nullptr;
    size_t size = 0;
    size_t used = 0;
    size_t peak = 0;
    BlockHeader * retired = nullptr;
    BlockHeader * retired_tail = nullptr;
    size_t retired_total = 0;
    int retired_count = 0;
    bool reset_scheduled = false;
};

Arena arena;

void scratch_reset_event(void *);

// Keeps at most one reset event pending; the reset clears the flag, so the next allocation posts a
// new one.
void schedule_reset() {
    if (arena.reset_scheduled) return;
    arena.reset_scheduled = true;
    post_event(scratch_reset_event, nullptr);
}

// Leaves arena.used as it was; scratch_alloc sets it again for the new block.
void retire_current_block() {
    if (arena.block == nullptr) return;
    auto * h = reinterpret_cast<BlockHeader *>(arena.block);
    h->next = nullptr;
    h->used = arena.used;
    if (arena.retired_tail != nullptr) arena.retired_tail->next = h;
    else arena.retired = h;
    arena.retired_tail = h;
    arena.retired_total += arena.used;
    arena.retired_count++;
    arena.block = nullptr;
    arena.size = 0;
}

// The length sits in the eight bytes just before the pointer, so ptr must be the start of a
// scratch allocation.
size_t stored_length(const void * p) {
    size_t n;
    memcpy(&n, static_cast<const char *>(p) - kLength, sizeof n);
    return n;
}

void store_length(void * p, size_t n) {
    memcpy(static_cast<char *>(p) - kLength, &n, sizeof n);
}

// Runs before any size arithmetic or change of state, so a rejected size leaves the arena as it
// was.
void check_size(size_t n) {
    if (n > SCRATCH_MAX_ALLOC) throw_exception(ERR_BUFFER_OVERFLOW);
}

// From here on, no earlier scratch pointer may be used: the block can move, and its space is
// handed out again.
void scratch_reset_event(void *) {
    arena.reset_scheduled = false;
    size_t total = arena.used + arena.retired_total;
    if (total >= arena.peak) arena.peak = total;
    else if (arena.peak > kMinBlock) arena.peak -= kPeakDecay;

    // Doubles until the block covers the peak, so that a similar cycle fits in one block. From
    // kMinBlock, a peak of 1000000 gives 1048320; four doublings reach kMaxBlock exactly. A block
    // already at or above that limit is not grown.
    if (arena.block != nullptr && arena.size < arena.peak && arena.size < kMaxBlock) {
        size_t size = arena.size > kMinBlock ? arena.size : kMinBlock;
        while (size < arena.peak) size *= 2;
        if (size > kMaxBlock) size = kMaxBlock;
        arena.block = static_cast<char *>(loc_realloc(arena.block, size));
        // Halves at most once per reset, and only when the peak is under a quarter: a block of
        // 4193280 with a peak of 600000 becomes 2096640, still well above the peak.
        arena.size = size;
    } else if (arena.block != nullptr && arena.peak < arena.size / 4 && arena.size > kMinBlock) {
        arena.size /= 2;
        arena.block = static_cast<char *>(loc_realloc(arena.block, arena.size));
    }
    arena.used = kHeader;
    while (arena.retired != nullptr) {
        // The link lies inside the block about to be freed, so it is read first.
        BlockHeader * next = arena.retired->next;
        loc_free(arena.retired);
        arena.retired = next;
    }
    arena.retired_tail = nullptr;
    arena.retired_total = 0;
    arena.retired_count = 0;
}

} // namespace

extern "C" {

void * scratch_alloc(size_t n) {
    check_size(n);
    schedule_reset();
    // The extra kHeader bytes cover the length word and rounding, which together take at most 15.
    if (arena.block == nullptr || arena.used + n + kHeader > arena.size) {
        retire_current_block();
        // The requested size is added to the minimum, so even the largest permitted request fits
        // with room for more.
        arena.size = n + kMinBlock;
        arena.block = static_cast<char *>(loc_alloc(arena.size));
        arena.used = kHeader;
    }
    // Leaves at least eight bytes for the length and aligns the result to 8. With used at 16, data
    // starts at 24; after 10 bytes used is 34, and the next data starts at 48 with its length at
    // 40.
    size_t start = (arena.used + 15) & ~static_cast<size_t>(7);
    char * p = arena.block + start;
    store_length(p, n);
    arena.used = start + n;
    return p;
}

void * scratch_alloc_zero(size_t n) {
    void * p = scratch_alloc(n);
    memset(p, 0, n);
    return p;
}

// Grows the newest allocation in place if the block has room; otherwise it copies, and the old
// piece stays in place until the reset. A smaller size returns the same pointer and keeps the
// stored length.
void * scratch_realloc(void * ptr, size_t n) {
    if (ptr == nullptr) return scratch_alloc(n);
    check_size(n);
    size_t old = stored_length(ptr);
    if (n <= old) return ptr;
    char * p = static_cast<char *>(ptr);
    // Only the latest allocation in the current block ends exactly at arena.used; growing another
    // would run into its neighbour.
    bool last = arena.block != nullptr && p + old == arena.block + arena.used;
    if (last && static_cast<size_t>(p - arena.block) + n <= arena.size) {
        arena.used = static_cast<size_t>(p - arena.block) + n;
        store_length(p, n);
        return p;
    }
    void * q = scratch_alloc(n);
    // Reading ptr is still valid even if scratch_alloc has just retired its block, since retired
    // blocks live until the reset.
    memcpy(q, ptr, old);
    return q;
}

char * scratch_strdup(const char * text) {
    size_t len = strlen(text);
    char * p = static_cast<char *>(scratch_alloc(len + 1));
    memcpy(p, text, len + 1);
    return p;
}

void scratch_get_stats(ScratchStats * stats) {
    stats->block_size = arena.size;
    stats->used = arena.used;
    stats->peak = arena.peak;
    stats->retired_total = arena.retired_total;
    stats->retired_blocks = arena.retired_count;
    stats->reset_scheduled = arena.reset_scheduled ? 1 : 0;
    stats->block = arena.block;
}

} // extern "C"
