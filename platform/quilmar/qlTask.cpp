/* qlTask.cpp - ticks, mutex semaphores and task deletion safety on pthreads.
 *
 * A mutex semaphore is a recursive pthread mutex; timed takes wait on CLOCK_MONOTONIC so that
 * stepping the wall clock cannot shorten or stretch them. The holder is recorded beside the mutex, so a
 * give from another thread is refused before it reaches pthread_mutex_unlock.
 */
#include "qlGuard.h"
#include "qlTicks.h"
#include "quilmar.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct qlSemaphore {
    pthread_mutex_t mutex;
    bool deleteSafe;
    std::atomic<pid_t> holder{0}; /* thread id of the holder, 0 when free */
    int depth = 0;                /* takes of the holder; changed only while holding */
};

namespace {

constexpr int kTicksPerSecond = 100;
constexpr long kNanosPerSecond = 1000000000L;

thread_local int tSafeDepth = 0;

/* A timed take. ThreadSanitizer does not see pthread_mutex_clocklock, so its builds are told of it. */
int clockLock(pthread_mutex_t *mutex, const struct timespec *until)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    int r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, until);
    __tsan_mutex_post_lock(mutex, r == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return r;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, until);
#endif
}

} // namespace

extern "C" int sysClkRateGet(void)
{
    return kTicksPerSecond;
}

struct timespec qlTicksFromNow(clockid_t clock, int ticks)
{
    struct timespec t;
    clock_gettime(clock, &t);
    long long ns = static_cast<long long>(ticks) * (kNanosPerSecond / kTicksPerSecond);
    t.tv_sec += static_cast<time_t>(ns / kNanosPerSecond);
    t.tv_nsec += static_cast<long>(ns % kNanosPerSecond);
    if (t.tv_nsec >= kNanosPerSecond) {
        t.tv_sec++;
        t.tv_nsec -= kNanosPerSecond;
    }
    return t;
}

extern "C" SEM_ID semMCreate(int options)
{
    auto *sem = new (std::nothrow) qlSemaphore;
    if (sem == nullptr) {
        errnoSet(ENOMEM);
        return nullptr;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (options & SEM_INVERSION_SAFE)
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    int r = pthread_mutex_init(&sem->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        delete sem;
        errnoSet(r);
        return nullptr;
    }
    sem->deleteSafe = (options & SEM_DELETE_SAFE) != 0;
    return sem;
}

extern "C" STATUS semTake(SEM_ID sem, int timeout)
{
    if (sem == nullptr)
        return qlFail(EINVAL);
    int r;
    if (timeout == NO_WAIT) {
        r = pthread_mutex_trylock(&sem->mutex);
    } else if (timeout < 0) {
        r = pthread_mutex_lock(&sem->mutex);
    } else {
        struct timespec until = qlTicksFromNow(CLOCK_MONOTONIC, timeout);
        r = clockLock(&sem->mutex, &until);
    }
    if (r != 0)
        return qlFail(r);
    if (sem->depth++ == 0)
        sem->holder.store(gettid(), std::memory_order_relaxed);
    if (sem->deleteSafe)
        taskSafe();
    return OK;
}

extern "C" STATUS semGive(SEM_ID sem)
{
    if (sem == nullptr)
        return qlFail(EINVAL);
    if (sem->holder.load(std::memory_order_relaxed) != gettid())
        return qlFail(EPERM);
    if (--sem->depth == 0)
        sem->holder.store(0, std::memory_order_relaxed);
    int r = pthread_mutex_unlock(&sem->mutex);
    if (r != 0)
        return qlFail(r);
    if (sem->deleteSafe)
        taskUnsafe();
    return OK;
}

extern "C" STATUS semDelete(SEM_ID sem)
{
    if (sem == nullptr)
        return qlFail(EINVAL);
    int r = pthread_mutex_destroy(&sem->mutex);
    if (r != 0)
        return qlFail(r);
    delete sem;
    return OK;
}

extern "C" STATUS taskSafe(void)
{
    tSafeDepth++;
    return OK;
}

extern "C" STATUS taskUnsafe(void)
{
    if (tSafeDepth == 0)
        return qlFail(EPERM);
    tSafeDepth--;
    return OK;
}

extern "C" int qlTaskSafeDepth(void)
{
    return tSafeDepth;
}
