/* The coarse tick writer (see coarse_tick.h). */
#include "coarse_tick.h"

#include "events.h"
#include "os.h"

namespace {

constexpr unsigned kTickPeriodUs = 50000;

} // namespace

void coarse_tick_write_until(const std::atomic<bool> & stop) {
    // Stored before the flag is first tested, so a fresh tick exists even when stop is already set
    // on entry.
    event_set_coarse_tick(event_tick_now());
    while (!stop.load()) {
        os_usleep(kTickPeriodUs);
        event_set_coarse_tick(event_tick_now());
    }
}
