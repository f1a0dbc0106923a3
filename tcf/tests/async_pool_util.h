/* What the worker-pool tests share: a loop wait long enough for a pool that must start a thread,
 * the pool's counters, and a completion counter for requests' done callbacks. */
#pragma once

#include <functional>
#include <utility>

#include "asyncreq.h"
#include "wire_util.h"

namespace async_test {

/* Ten seconds: on a loaded machine a request may wait for its new thread a while. */
inline bool run_until(std::function<bool()> pred) {
    return wire_test::run_until(std::move(pred), 10000);
}

inline AsyncPoolStats pool() {
    AsyncPoolStats s;
    async_req_get_stats(&s);
    return s;
}

/* Requests whose done callback is count_done have completed this many times. */
inline int completed = 0;
inline void count_done(void *) {
    completed++;
}

} // namespace async_test
