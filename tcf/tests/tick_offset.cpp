/* Link-time wrapper of event_tick_now (-Wl,--wrap=event_tick_now): the real tick plus the offset
 * the test has added. */
#include "tick_offset.h"

#include <atomic>

#include "events.h"

namespace {
std::atomic<uint32_t> offset{0};
} // namespace

void advance_tick_clock(uint32_t ms) { offset += ms; }

extern "C" uint32_t __real_event_tick_now(void);

extern "C" uint32_t __wrap_event_tick_now(void) { return __real_event_tick_now() + offset.load(); }
