/* The framework's event queue is made once per fuzzing process, on the thread that runs the
 * inputs, before the first input uses channels or timers. */
#pragma once

#include "events.h"

inline void initEventQueueOnce() {
    static const bool ready = [] {
        init_event_queue();
        return true;
    }();
    (void)ready;
}
