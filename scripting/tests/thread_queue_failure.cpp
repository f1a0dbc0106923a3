/* The wrapper of thread_queue_create that thread_queue_failure.h arms. */
#include "thread_queue_failure.h"

#include <errno.h>

#include <atomic>

#include "thread_queue.h"

namespace {

// Holds a one-shot error code: thread_queue_fail_next_create stores it, and the wrapper swaps it
// for 0 while reading it, so one creation fails and later ones reach the real function.
std::atomic<int> fail_next_create{0};

} // namespace

extern "C" ThreadQueue * __real_thread_queue_create(void);

extern "C" ThreadQueue * __wrap_thread_queue_create(void) {
    int injected = fail_next_create.exchange(0);
    if (injected == 0) return __real_thread_queue_create();
    errno = injected;
    return nullptr;
}

void thread_queue_fail_next_create(int error) {
    fail_next_create.store(error);
}
