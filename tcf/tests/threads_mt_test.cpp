/* Thread layer: timed waits (expired, too far ahead, woken), signals without waiters, joining,
 * the recursive mutex, and the clocks. */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "okaptest/process_usage.h"
#include "okaptest/wait_for.h"
#include "threads.h"

namespace {

// The constructor checks with EXPECT because ASSERT returns from the function, which a constructor
// does not allow. Any thread using the pair must be joined before it goes out of scope.
struct Locked {
    tcf_mutex_t mutex;
    tcf_cond_t cond;
    Locked() {
        EXPECT_EQ(tcf_mutex_init(&mutex), 0);
        EXPECT_EQ(tcf_cond_init(&cond), 0);
    }
    ~Locked() {
        tcf_cond_destroy(&cond);
        tcf_mutex_destroy(&mutex);
    }
};

struct timespec mono_in(int64_t usec) {
    struct timespec t;
    EXPECT_EQ(tcf_clock_gettime(TCF_CLOCK_MONOTONIC, &t), 0);
    if (usec >= 0) {
        // The amount added is unsigned, so a negative argument is handled apart: whatever its
        // size, it gives a deadline one second in the past.
        tcf_time_add_usec(&t, static_cast<uint64_t>(usec));
    } else {
        t.tv_sec -= 1;
    }
    return t;
}

TEST(ThreadLayer, TimedWaitDeadlines) {
    Locked l;
    ASSERT_EQ(tcf_mutex_lock(&l.mutex), 0);
    struct timespec past = mono_in(-1);
    EXPECT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, &past), TCF_ETIMEDOUT);
    struct timespec soon = mono_in(20000);
    EXPECT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, &soon), TCF_ETIMEDOUT);
    struct timespec far = mono_in(50ll * 24 * 3600 * 1000000);
    EXPECT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, &far), EINVAL);
    struct timespec bad = mono_in(0);
    // Valid nanoseconds run from 0 to 999999999, so this is the first value out of range.
    bad.tv_nsec = 1000000000;
    EXPECT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, &bad), EINVAL);
    EXPECT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, nullptr), EINVAL);
    /* the mutex is still ours after every outcome */
    EXPECT_EQ(tcf_mutex_unlock(&l.mutex), 0);
}

struct Waker {
    Locked * l;
    bool * flag;
};

void * wake_after_setting(void * arg) {
    auto * w = static_cast<Waker *>(arg);
    // The flag changes under the mutex the waiter holds from its check until its wait releases it,
    // so the signal can't fall between the two and be lost.
    tcf_mutex_lock(&w->l->mutex);
    *w->flag = true;
    tcf_cond_signal(&w->l->cond);
    tcf_mutex_unlock(&w->l->mutex);
    return reinterpret_cast<void *>(42);
}

TEST(ThreadLayer, SignalWakesTimedWaiterAndJoinReturnsResult) {
    Locked l;
    bool flag = false;
    Waker w{&l, &flag};
    ASSERT_EQ(tcf_cond_signal(&l.cond), 0); /* no waiter: nothing happens */
    // Locked before the thread starts, so the waker can't set the flag until the wait below lets
    // go of the mutex.
    ASSERT_EQ(tcf_mutex_lock(&l.mutex), 0);
    tcf_thread_t t;
    tcf_thread_attr_t attr;
    EXPECT_EQ(tcf_thread_attr_init(&attr), 0);
    ASSERT_EQ(tcf_thread_create(&t, &attr, wake_after_setting, &w), 0);
    // One absolute deadline serves every turn of the loop: a wakeup without the flag set goes back
    // to waiting but does not extend the 30 seconds.
    struct timespec deadline = mono_in(30ll * 1000000);
    while (!flag) ASSERT_EQ(tcf_cond_timedwait(&l.cond, &l.mutex, &deadline), 0);
    tcf_mutex_unlock(&l.mutex);
    void * result = nullptr;
    EXPECT_EQ(tcf_thread_join(t, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void *>(42));
    EXPECT_FALSE(tcf_thread_equal(t, tcf_thread_self()));
    EXPECT_TRUE(tcf_thread_equal(tcf_thread_self(), tcf_thread_self()));
}

struct Contender {
    tcf_mutex_t * mutex;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> got{false};
};

void * take_mutex(void * arg) {
    auto * c = static_cast<Contender *>(arg);
    // Published before the lock is tried, so the test can look up this very thread while it is
    // blocked.
    c->tid = gettid();
    tcf_mutex_lock(c->mutex);
    c->got = true;
    tcf_mutex_unlock(c->mutex);
    return nullptr;
}

TEST(ThreadLayer, RecursiveMutexNeedsAsManyUnlocks) {
    Locked l;
    ASSERT_EQ(tcf_mutex_lock(&l.mutex), 0);
    ASSERT_EQ(tcf_mutex_lock(&l.mutex), 0);
    // One of two locks is given back, so this thread still owns the mutex when the contender asks
    // for it.
    ASSERT_EQ(tcf_mutex_unlock(&l.mutex), 0);
    Contender c{&l.mutex};
    tcf_thread_t t;
    ASSERT_EQ(tcf_thread_create(&t, nullptr, take_mutex, &c), 0);
    ASSERT_TRUE(okaptest::waitFor([&] { return c.tid.load() != 0; }, 10));
    // Seeing the contender blocked in a futex call gives the check of got below its meaning;
    // otherwise false could just mean the thread had not come that far.
    EXPECT_TRUE(okaptest::waitUntilBlockedIn(c.tid, {SYS_futex})) << "the contender got through one of two locks";
    EXPECT_FALSE(c.got.load());
    // Has to come before the join: the contender can't finish while the mutex is held, and the
    // join would never return.
    ASSERT_EQ(tcf_mutex_unlock(&l.mutex), 0);
    tcf_thread_join(t, nullptr);
    EXPECT_TRUE(c.got.load());
}

TEST(ThreadLayer, Clocks) {
    struct timespec wall;
    ASSERT_EQ(tcf_clock_gettime(TCF_CLOCK_WALL, &wall), 0);
    // The two clocks are read one after the other, so a second may turn over in between; hence the
    // allowance of 1.
    EXPECT_LE(std::llabs(static_cast<long long>(wall.tv_sec - time(nullptr))), 1);
    EXPECT_GE(wall.tv_nsec, 0);
    EXPECT_LT(wall.tv_nsec, 1000000000);
    struct timespec mono;
    // Cleared so that the EINVAL checked below can only come from the call in between.
    errno = 0;
    EXPECT_EQ(tcf_clock_gettime(7, &mono), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tcf_clock_gettime(TCF_CLOCK_WALL, nullptr), -1);
    struct timespec t = {5, 999999000};
    // 1 microsecond is 1000 ns: 999999000 + 1000 reaches a full second, which carries into tv_sec
    // and leaves 0. The next step adds 2.5 s to 6 s, giving 8 s and 500000000 ns.
    tcf_time_add_usec(&t, 1);
    EXPECT_EQ(t.tv_sec, 6);
    EXPECT_EQ(t.tv_nsec, 0);
    tcf_time_add_usec(&t, 2500000);
    EXPECT_EQ(t.tv_sec, 8);
    EXPECT_EQ(t.tv_nsec, 500000000);
}

} // namespace
