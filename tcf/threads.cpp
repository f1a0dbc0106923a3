/* Thread layer on pthreads: recursive mutexes, monotonic condition variables, threads, clocks. */
#include "threads.h"

#include <cerrno>
#include <cstdint>

namespace {

// Wraps pthread and clock calls in tcf_ functions that pass error numbers through. It adds
// recursive mutexes, condition variables tied to the monotonic clock, a limit on timed waits and
// its own timeout number. For a timed wait a caller reads the monotonic clock, moves the time on
// with tcf_time_add_usec and passes the result as the deadline; a wall-clock time would be far
// off.
constexpr int64_t kNsPerSec = 1000000000;
/* The longest timed wait the layer accepts, in milliseconds (it fits 32 unsigned bits). */
constexpr int64_t kMaxWaitMs = 0xFFFFFFFFll;

int map_result(int rc) {
    return rc == ETIMEDOUT ? TCF_ETIMEDOUT : rc;
}

} // namespace

extern "C" {

int tcf_mutex_init(tcf_mutex_t * mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&mutex->m, &attr);
    // The attribute is destroyed on success and failure alike; rc keeps the result of the step
    // that decided.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int tcf_mutex_lock(tcf_mutex_t * mutex) {
    return pthread_mutex_lock(&mutex->m);
}

int tcf_mutex_unlock(tcf_mutex_t * mutex) {
    return pthread_mutex_unlock(&mutex->m);
}

int tcf_mutex_destroy(tcf_mutex_t * mutex) {
    return pthread_mutex_destroy(&mutex->m);
}

int tcf_cond_init(tcf_cond_t * cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    // The default is the wall clock, against which a monotonic deadline would normally lie far in
    // the past and expire at once.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&cond->c, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

int tcf_cond_wait(tcf_cond_t * cond, tcf_mutex_t * mutex) {
    return pthread_cond_wait(&cond->c, &mutex->m);
}

int tcf_cond_timedwait(tcf_cond_t * cond, tcf_mutex_t * mutex, const struct timespec * deadline) {
    if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= kNsPerSec) return EINVAL;
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return errno;
    // With a deadline of 10 s and 0 ns ahead of a clock at 0 s and 500000000 ns this is 10000 -
    // 500 = 9500 ms. A deadline already past gives a negative value, passes the check and is
    // reported as a timeout by the wait itself.
    int64_t wait_ms = (static_cast<int64_t>(deadline->tv_sec) - now.tv_sec) * 1000 +
                      (deadline->tv_nsec - now.tv_nsec) / 1000000;
    if (wait_ms > kMaxWaitMs) return EINVAL;
    return map_result(pthread_cond_timedwait(&cond->c, &mutex->m, deadline));
}

int tcf_cond_signal(tcf_cond_t * cond) {
    return pthread_cond_signal(&cond->c);
}

int tcf_cond_broadcast(tcf_cond_t * cond) {
    return pthread_cond_broadcast(&cond->c);
}

int tcf_cond_destroy(tcf_cond_t * cond) {
    return pthread_cond_destroy(&cond->c);
}

int tcf_thread_attr_init(tcf_thread_attr_t * attr) {
    attr->unused = 0;
    return 0;
}

int tcf_thread_create(tcf_thread_t * thread, const tcf_thread_attr_t *, void * (*start)(void *),
                      void * arg) {
    return pthread_create(thread, nullptr, start, arg);
}

int tcf_thread_join(tcf_thread_t thread, void ** result) {
    return pthread_join(thread, result);
}

tcf_thread_t tcf_thread_self(void) {
    return pthread_self();
}

int tcf_thread_equal(tcf_thread_t a, tcf_thread_t b) {
    return pthread_equal(a, b);
}

int tcf_clock_gettime(int clock_id, struct timespec * now) {
    clockid_t id;
    switch (clock_id) {
    case TCF_CLOCK_WALL: id = CLOCK_REALTIME; break;
    case TCF_CLOCK_MONOTONIC: id = CLOCK_MONOTONIC; break;
    default: errno = EINVAL; return -1;
    }
    if (now == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return clock_gettime(id, now);
}

void tcf_time_add_usec(struct timespec * t, uint64_t usec) {
    t->tv_sec += static_cast<time_t>(usec / 1000000);
    t->tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    // Both terms are below one second, so one carry is enough: 900000000 ns plus 200000 usec gives
    // 1100000000, which becomes one second and 100000000 ns.
    if (t->tv_nsec >= kNsPerSec) {
        t->tv_nsec -= kNsPerSec;
        t->tv_sec += 1;
    }
}

} // extern "C"
