/* Link-time wrapper of tcf_thread_create (-Wl,--wrap=tcf_thread_create): fails the armed number of
 * starts, then passes every call through. */
#include "thread_start_failures.h"

#include <atomic>

#include "threads.h"

namespace {
std::atomic<int> failing_starts{0};
std::atomic<int> failing_error{0};
} // namespace

void fail_thread_starts(int count, int error) {
    // The error is stored before the count, because a nonzero count is what lets another thread
    // return it.
    failing_error = error;
    failing_starts = count;
}

extern "C" int __real_tcf_thread_create(tcf_thread_t * thread, const tcf_thread_attr_t * attr,
                                        void * (*start)(void *), void * arg);

extern "C" int __wrap_tcf_thread_create(tcf_thread_t * thread, const tcf_thread_attr_t * attr,
                                        void * (*start)(void *), void * arg) {
    int left = failing_starts.load();
    while (left > 0) {
        // A failed exchange reloads left, so the loop tests the current count again. Two threads
        // starting at once therefore can't both use up the last armed failure.
        if (failing_starts.compare_exchange_weak(left, left - 1)) return failing_error;
    }
    return __real_tcf_thread_create(thread, attr, start, arg);
}
