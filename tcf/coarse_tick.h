/* The writer of the event loop's coarse tick: one thread stores the monotonic milliseconds every
 * 50 ms, so handlers read the time without a system call. */
#ifndef TCF_COARSE_TICK_H
#define TCF_COARSE_TICK_H

#include <atomic>

/* Stores the tick now and then every period until stop is set; returns within one period. */
void coarse_tick_write_until(const std::atomic<bool> & stop);

#endif
