/* Test support: moves the framework's millisecond tick forward, as if that much time had passed.
 * Test programs that link tcf_tick_offset have event_tick_now wrapped at link time, so the shipped
 * framework carries no such switch. Only callers outside the event queue's own file see the offset;
 * timers keep running on the real clock. */
#ifndef TCF_TESTS_TICK_OFFSET_H
#define TCF_TESTS_TICK_OFFSET_H

#include <stdint.h>

void advance_tick_clock(uint32_t ms);

#endif
