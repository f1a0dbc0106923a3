/* Bounded waits the dispatch loop drives, for tests whose thread is the dispatch thread: the
 * condition is checked from an event of the loop's own, which stops the loop once it is over. */
#ifndef TCF_TESTS_LOOP_WAIT_H
#define TCF_TESTS_LOOP_WAIT_H

#include <functional>
#include <utility>

#include "events.h"
#include "okaptest/wait_for.h"

namespace loop_wait {

struct LoopWait {
    okaptest::Wait wait;
    unsigned long interval_us;
};

inline void loop_wait_check(void * arg) {
    LoopWait * w = static_cast<LoopWait *>(arg);
    if (w->wait.over()) {
        stop_event_loop();
        return;
    }
    post_event_delayed(loop_wait_check, w, w->interval_us);
}

/* Runs the dispatch loop until pred() holds (checked every interval_us) or the time is up;
 * returns whether it held. */
inline bool run_until(std::function<bool()> pred, int timeout_ms = 5000, unsigned long interval_us = 1000) {
    LoopWait w{okaptest::Wait(std::move(pred), timeout_ms / 1000.0), interval_us};
    post_event_delayed(loop_wait_check, &w, 0);
    run_event_loop();
    return w.wait.met();
}

/* Runs the loop until the queues have been idle for a few rounds (handler chains drained). */
inline void drain(int rounds = 8) {
    LoopWait w{okaptest::Wait([&rounds] { return --rounds <= 0; }, 5), 0};
    post_event_delayed(loop_wait_check, &w, 0);
    run_event_loop();
}

} // namespace loop_wait

#endif
