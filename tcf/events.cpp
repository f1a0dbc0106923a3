/* Event queue and dispatch loop: an immediate queue of the dispatch thread and a timer queue
 * ordered by monotonic due time under one mutex. 512 records are recycled so the steady state
 * allocates nothing; the exit request uses a record reserved at start-up.
 *
 * With nothing to run, the dispatch thread waits in an epoll set that holds the descriptors it
 * watches for readability or writability and an eventfd: another thread's post that must wake it
 * (a new timer head) writes the eventfd, so a descriptor that becomes ready is handled on this
 * thread without a hand-over from another one. */
#include "events.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "errors.h"
#include "memory.h"
#include "threads.h"
#include "trace.h"

namespace {

struct EventRecord {
    EventRecord * next;
    struct timespec due; /* monotonic; 0/0 for an immediate event */
    EventCallback handler;
    void * arg;
};

constexpr int kRunBeforeTimerCheck = 100; /* immediate events between timer examinations */
constexpr uint32_t kTickBeforeTimerCheck = 100; /* coarse-tick milliseconds between examinations */
constexpr int kSharedReserve = 2;         /* records kept ready for other threads */
constexpr int kReadyBatch = 64;           /* readiness reports taken per wait */
constexpr uint64_t kWakeKey = UINT64_MAX; /* epoll key of the eventfd; descriptors use their number */

/* What runs when a watched descriptor becomes ready one way; no callback when none is armed. */
struct Waiter {
    EventCallback ready;
    void * arg;
};

/* The two independent watches of a descriptor (readable, writable), and whether its last receive
 * left it empty (then the next receive waits for readability instead of trying first). */
struct Watch {
    Waiter readable;
    Waiter writable;
    bool drained;
};

EventRecord static_records[EVENT_STATIC_RECORDS];

bool initialised = false;
std::atomic<bool> dispatch_set{false};
std::atomic<pthread_t> dispatch_thread{};

/* Dispatch thread only. */
EventRecord * immediate_head = nullptr;
EventRecord * immediate_tail = nullptr;
EventRecord * dispatch_free = nullptr;

/* Dispatch thread only: the watch of each descriptor, by number (no callback when none is armed). */
std::vector<Watch> watches;

/* The watch record of a descriptor, made when make is set; nullptr for a negative number or an
 * unknown one that need not be made. */
Watch * watch_of(int fd, bool make) {
    if (fd < 0) return nullptr;
    auto n = static_cast<size_t>(fd);
    if (n >= watches.size()) {
        if (!make) return nullptr;
        watches.resize(n + 1, Watch{});
    }
    return &watches[n];
}
/* The set the dispatch thread waits in and the eventfd that wakes it; open for the process. */
int wait_fd = -1;
int wake_fd = -1;

/* Under the queue mutex. */
tcf_mutex_t queue_mutex;
bool sleeping = false;     /* the dispatch thread waits in the epoll set */
bool wake_written = false; /* the eventfd was written and not yet drained */
EventRecord * shared_free = nullptr;
int shared_free_count = 0;
EventRecord * timer_head = nullptr;
EventRecord * timer_tail = nullptr; /* lets posts of the latest due time append at once */
EventRecord * exit_record = nullptr;
/* The pair a blocked cancel_event waits for; read without the lock by post_event's fast path
 * (only the dispatch thread sets it, and only while it is itself blocked). */
std::atomic<EventCallback> awaited_handler{nullptr};
void * awaited_arg = nullptr;

std::atomic<int> run_flag{0};
std::atomic<uint32_t> coarse_tick{0};

std::atomic<uint64_t> heap_records{0};
std::atomic<uint64_t> events_run{0};
std::atomic<uint64_t> timer_checks{0};

bool is_static(const EventRecord * r) {
    return r >= static_records && r < static_records + EVENT_STATIC_RECORDS;
}

uintptr_t addr(const void * p) {
    return reinterpret_cast<uintptr_t>(p);
}

uintptr_t fn_addr(EventCallback f) {
    return reinterpret_cast<uintptr_t>(f);
}

void now_monotonic(struct timespec * t) {
    fatal_if_error(tcf_clock_gettime(TCF_CLOCK_MONOTONIC, t) != 0 ? errno : 0);
}

bool due_before(const struct timespec & a, const struct timespec & b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

EventRecord * new_heap_record() {
    heap_records.fetch_add(1, std::memory_order_relaxed);
    return static_cast<EventRecord *>(loc_alloc_zero(sizeof(EventRecord)));
}

EventRecord * take_dispatch_record() {
    EventRecord * r = dispatch_free;
    if (r == nullptr) return new_heap_record();
    dispatch_free = r->next;
    return r;
}

EventRecord * take_shared_record() {
    EventRecord * r = shared_free;
    if (r == nullptr) return new_heap_record();
    shared_free = r->next;
    shared_free_count--;
    return r;
}

void release_record(EventRecord * r) {
    if (!is_static(r)) {
        loc_free(r);
        return;
    }
    r->next = dispatch_free;
    dispatch_free = r;
}

/* Inserts before the first record due later, so equal due times keep posting order. */
void insert_timer(EventRecord * r) {
    if (timer_tail != nullptr && !due_before(r->due, timer_tail->due)) {
        r->next = nullptr;
        timer_tail->next = r;
        timer_tail = r;
        return;
    }
    EventRecord ** p = &timer_head;
    while (*p != nullptr && !due_before(r->due, (*p)->due)) p = &(*p)->next;
    r->next = *p;
    *p = r;
    if (r->next == nullptr) timer_tail = r;
}

void lock_queue() {
    fatal_if_error(tcf_mutex_lock(&queue_mutex));
}

void unlock_queue() {
    fatal_if_error(tcf_mutex_unlock(&queue_mutex));
}

/* Logs a timer post with the wall-clock minutes, seconds and milliseconds of its due time. */
void log_timer_post(const EventRecord * r, uint32_t delay_us) {
    if (!LOG_ENABLED(LOG_EVENTCORE)) return;
    struct timespec wall;
    tcf_clock_gettime(TCF_CLOCK_WALL, &wall);
    tcf_time_add_usec(&wall, delay_us);
    log_trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx, arg %#lx, runtime %02u:%02u.%03u",
              addr(r), fn_addr(r->handler), addr(r->arg), static_cast<unsigned>(wall.tv_sec / 60 % 60),
              static_cast<unsigned>(wall.tv_sec % 60), static_cast<unsigned>(wall.tv_nsec / 1000000));
}

/* Under the queue mutex: true when the waiting dispatch thread must be woken through the eventfd
 * (written by the caller once the mutex is released); at most one write per wait. */
bool wake_needed() {
    if (!sleeping || wake_written) return false;
    wake_written = true;
    return true;
}

/* Only read(2) and write(2): also called from request_event_loop_exit in a signal handler. */
void write_wake() {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) fatal_if_error(errno);
}

/* Under the queue mutex, once the eventfd was reported readable. */
void drain_wake() {
    uint64_t count;
    if (read(wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) fatal_if_error(errno);
    wake_written = false;
}

void locked_post(EventCallback handler, void * arg, uint32_t delay_us) {
    struct timespec due;
    now_monotonic(&due);
    tcf_time_add_usec(&due, delay_us);
    lock_queue();
    if (awaited_handler.load() == handler && awaited_arg == arg) {
        awaited_handler.store(nullptr);
        bool wake = wake_needed();
        unlock_queue();
        if (wake) write_wake();
        return;
    }
    EventRecord * r = take_shared_record();
    r->handler = handler;
    r->arg = arg;
    r->due = due;
    insert_timer(r);
    bool wake = timer_head == r && wake_needed();
    log_timer_post(r, delay_us);
    unlock_queue();
    if (wake) write_wake();
}

bool must_lock() {
    return !in_dispatch_thread() || awaited_handler.load() != nullptr;
}

void exit_event(void *) {
    if (immediate_head != nullptr) {
        post_event(exit_event, nullptr);
        return;
    }
    run_flag.store(0);
}

/* Moves the leading run of due timers to the front of the immediate queue. */
bool move_due_timers() {
    if (timer_head == nullptr) return false;
    struct timespec now;
    now_monotonic(&now);
    if (due_before(now, timer_head->due)) return false;
    EventRecord * first = timer_head;
    EventRecord * last = first;
    while (last->next != nullptr && !due_before(now, last->next->due)) last = last->next;
    timer_head = last->next;
    if (timer_head == nullptr) timer_tail = nullptr;
    last->next = immediate_head;
    if (immediate_head == nullptr) immediate_tail = last;
    immediate_head = first;
    return true;
}

/* Waits in the epoll set for at most the timeout (none: without end). Returns the number of
 * reports; 0 on timeout or signal. */
int wait_ready(epoll_event * ready, const struct timespec * timeout) {
    int n = epoll_pwait2(wait_fd, ready, kReadyBatch, timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
        /* Kernels before 5.11: milliseconds, rounded up so a timer never runs early. */
        int ms = timeout == nullptr ? -1 : static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000);
        n = epoll_wait(wait_fd, ready, kReadyBatch, ms);
    }
    if (n >= 0) return n;
    if (errno != EINTR) fatal_if_error(errno);
    return 0;
}

/* Puts the descriptor in the set for the ways its watches wait (one shot: a report disarms it). */
int arm(int fd, const Watch & w) {
    epoll_event ev{};
    ev.events =
        EPOLLONESHOT | (w.readable.ready != nullptr ? EPOLLIN : 0u) | (w.writable.ready != nullptr ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(fd);
    if (epoll_ctl(wait_fd, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (errno != ENOENT || epoll_ctl(wait_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
    return 0;
}

/* Takes the waiter out of its watch. */
Waiter take(Waiter & w) {
    Waiter taken = w;
    w = Waiter{};
    return taken;
}

/* Runs the watches that the report of one descriptor makes ready: readable, writable, or both when
 * the descriptor failed or hung up. The report disarmed the descriptor, so a watch it did not make
 * ready is armed again (and run as well when that fails, to meet the failure itself). */
void run_watches(int fd, uint32_t events) {
    Watch & w = watches[static_cast<size_t>(fd)];
    bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    Waiter readable = (events & EPOLLIN) != 0 || failed ? take(w.readable) : Waiter{};
    Waiter writable = (events & EPOLLOUT) != 0 || failed ? take(w.writable) : Waiter{};
    if ((w.readable.ready != nullptr || w.writable.ready != nullptr) && arm(fd, w) != 0) {
        if (readable.ready == nullptr) readable = take(w.readable);
        if (writable.ready == nullptr) writable = take(w.writable);
    }
    /* w is not used below: a callback may grow the table. */
    if (readable.ready != nullptr) readable.ready(readable.arg);
    if (writable.ready != nullptr) writable.ready(writable.arg);
}

/* Sets one way's waiter of the descriptor and arms it; on failure the watch stays as it was. */
int watch(int fd, Waiter Watch::*way, Waiter waiter) {
    if (fd < 0) return EBADF;
    Watch * w = watch_of(fd, true);
    Waiter before = w->*way;
    w->*way = waiter;
    int rc = arm(fd, *w);
    if (rc != 0) w->*way = before;
    return rc;
}

/* Runs the watches of the reported descriptors (without the queue mutex) and says whether the
 * eventfd was among the reports. A report with no watch armed (its descriptor was closed and
 * its number reused) is ignored. */
bool run_ready(const epoll_event * ready, int n) {
    bool woken = false;
    for (int i = 0; i < n; i++) {
        uint64_t key = ready[i].data.u64;
        if (key == kWakeKey) {
            woken = true;
            continue;
        }
        if (key < watches.size()) run_watches(static_cast<int>(key), ready[i].events);
    }
    return woken;
}

/* Under the queue mutex, which is released while waiting: waits for a post, a due timer or a
 * readable descriptor, and runs the watches of the readable ones. */
void wait_for_work(const struct timespec * due) {
    struct timespec timeout;
    if (due != nullptr) {
        struct timespec now;
        now_monotonic(&now);
        timeout = {0, 0};
        if (due_before(now, *due)) {
            timeout.tv_sec = due->tv_sec - now.tv_sec;
            timeout.tv_nsec = due->tv_nsec - now.tv_nsec;
            if (timeout.tv_nsec < 0) {
                timeout.tv_sec--;
                timeout.tv_nsec += 1000000000;
            }
        }
    }
    sleeping = true;
    unlock_queue();
    epoll_event ready[kReadyBatch];
    int n = wait_ready(ready, due != nullptr ? &timeout : nullptr);
    lock_queue();
    sleeping = false;
    if (n == 0) return;
    unlock_queue();
    bool woken = run_ready(ready, n);
    lock_queue();
    if (woken) drain_wake();
}

/* Runs the watches of descriptors that are readable now, without waiting: a busy queue still
 * serves them at every timer examination. */
void poll_ready() {
    epoll_event ready[kReadyBatch];
    int n = epoll_wait(wait_fd, ready, kReadyBatch, 0);
    if (n < 0 && errno != EINTR) fatal_if_error(errno);
    if (n <= 0) return;
    if (!run_ready(ready, n)) return;
    lock_queue();
    drain_wake();
    unlock_queue();
}

/* Moves due timers to the immediate queue, waiting when there is nothing to run; serves the
 * readable descriptors. The last check tick is taken again after every wait. */
void examine_timers(uint32_t & last_check) {
    timer_checks.fetch_add(1, std::memory_order_relaxed);
    lock_queue();
    while (dispatch_free != nullptr && shared_free_count < kSharedReserve) {
        EventRecord * r = dispatch_free;
        dispatch_free = r->next;
        r->next = shared_free;
        shared_free = r;
        shared_free_count++;
    }
    bool waited = false;
    for (;;) {
        last_check = coarse_tick.load(std::memory_order_relaxed);
        if (move_due_timers() || immediate_head != nullptr) break;
        wait_for_work(timer_head != nullptr ? &timer_head->due : nullptr);
        waited = true;
    }
    unlock_queue();
    if (!waited) poll_ready();
}

void open_wait_set() {
    wait_fd = epoll_create1(EPOLL_CLOEXEC);
    if (wait_fd < 0) fatal_if_error(errno);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) fatal_if_error(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(wait_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) fatal_if_error(errno);
}

} // namespace

extern "C" {

void init_event_queue(void) {
    dispatch_thread.store(tcf_thread_self());
    dispatch_set.store(true);
    if (!initialised) {
        fatal_if_error(tcf_mutex_init(&queue_mutex));
        open_wait_set();
        for (int i = EVENT_STATIC_RECORDS - 1; i >= 0; i--) {
            static_records[i].next = dispatch_free;
            dispatch_free = &static_records[i];
        }
        initialised = true;
    }
    lock_queue();
    if (exit_record == nullptr) exit_record = static_cast<EventRecord *>(loc_alloc_zero(sizeof(EventRecord)));
    unlock_queue();
}

int in_dispatch_thread(void) {
    return dispatch_set.load() && tcf_thread_equal(dispatch_thread.load(), tcf_thread_self());
}

void post_event(EventCallback handler, void * arg) {
    if (must_lock()) {
        locked_post(handler, arg, 0);
        return;
    }
    EventRecord * r = take_dispatch_record();
    r->handler = handler;
    r->arg = arg;
    r->due.tv_sec = 0;
    r->due.tv_nsec = 0;
    r->next = nullptr;
    if (immediate_tail != nullptr) immediate_tail->next = r;
    else immediate_head = r;
    immediate_tail = r;
    if (LOG_ENABLED(LOG_EVENTCORE)) {
        log_trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx, arg %#lx", addr(r), fn_addr(handler), addr(arg));
    }
}

void post_event_delayed(EventCallback handler, void * arg, uint32_t delay_us) {
    if (must_lock()) {
        locked_post(handler, arg, delay_us);
        return;
    }
    EventRecord * r = take_dispatch_record();
    r->handler = handler;
    r->arg = arg;
    now_monotonic(&r->due);
    tcf_time_add_usec(&r->due, delay_us);
    lock_queue();
    insert_timer(r);
    log_timer_post(r, delay_us);
    unlock_queue();
}

int cancel_event(EventCallback handler, void * arg, int wait) {
    if (LOG_ENABLED(LOG_EVENTCORE)) {
        log_trace(LOG_EVENTCORE, "cancel_event: handler %#lx, arg %#lx, wait %d", fn_addr(handler), addr(arg), wait);
    }
    EventRecord * prev = nullptr;
    for (EventRecord * r = immediate_head; r != nullptr; prev = r, r = r->next) {
        if (r->handler != handler || r->arg != arg) continue;
        if (prev != nullptr) prev->next = r->next;
        else immediate_head = r->next;
        if (immediate_tail == r) immediate_tail = prev;
        release_record(r);
        return 1;
    }
    lock_queue();
    EventRecord * before = nullptr;
    for (EventRecord ** p = &timer_head; *p != nullptr; before = *p, p = &(*p)->next) {
        EventRecord * r = *p;
        if (r->handler != handler || r->arg != arg) continue;
        *p = r->next;
        if (timer_tail == r) timer_tail = before;
        unlock_queue();
        release_record(r);
        return 1;
    }
    if (!wait) {
        unlock_queue();
        return 0;
    }
    awaited_arg = arg;
    awaited_handler.store(handler);
    /* Readable descriptors are served meanwhile: the awaited post may be a receive's completion. */
    while (awaited_handler.load() != nullptr) wait_for_work(nullptr);
    unlock_queue();
    return 1;
}

int event_watch_readable(int fd, EventCallback ready, void * arg) {
    return watch(fd, &Watch::readable, Waiter{ready, arg});
}

int event_watch_writable(int fd, EventCallback ready, void * arg) {
    return watch(fd, &Watch::writable, Waiter{ready, arg});
}

void event_unwatch(int fd) {
    Watch * w = watch_of(fd, false);
    if (w == nullptr) return;
    /* A descriptor never watched is not in the set; the failure then says nothing. */
    epoll_ctl(wait_fd, EPOLL_CTL_DEL, fd, nullptr);
    *w = Watch{};
}

void event_note_drained(int fd, int drained) {
    Watch * w = watch_of(fd, drained != 0);
    if (w != nullptr) w->drained = drained != 0;
}

int event_was_drained(int fd) {
    Watch * w = watch_of(fd, false);
    return w != nullptr && w->drained;
}

void run_event_loop(void) {
    uint32_t last_check = coarse_tick.load(std::memory_order_relaxed);
    dispatch_thread.store(tcf_thread_self());
    dispatch_set.store(true);
    run_flag.store(1);
    int n = 0;
    while (run_flag.load()) {
        bool check = immediate_head == nullptr || n >= kRunBeforeTimerCheck ||
                     (n >= 1 && coarse_tick.load(std::memory_order_relaxed) - last_check >= kTickBeforeTimerCheck);
        if (check) {
            examine_timers(last_check);
            n = 0;
        }
        EventRecord * r = immediate_head;
        immediate_head = r->next;
        if (immediate_head == nullptr) immediate_tail = nullptr;
        if (LOG_ENABLED(LOG_EVENTCORE)) {
            log_trace(LOG_EVENTCORE, "run_event_loop: event %#lx, handler %#lx, arg %#lx", addr(r), fn_addr(r->handler),
                      addr(r->arg));
        }
        if (r->due.tv_sec == 0 && r->due.tv_nsec == 0) n++;
        events_run.fetch_add(1, std::memory_order_relaxed);
        r->handler(r->arg);
        release_record(r);
    }
}

void stop_event_loop(void) {
    run_flag.store(0);
}

void request_event_loop_exit(void) {
    bool wake = false;
    lock_queue();
    EventRecord * r = exit_record;
    if (r != nullptr) {
        exit_record = nullptr;
        r->handler = exit_event;
        r->arg = nullptr;
        r->due.tv_sec = 0;
        r->due.tv_nsec = 0;
        r->next = timer_head;
        timer_head = r;
        if (timer_tail == nullptr) timer_tail = r;
        wake = wake_needed();
    }
    unlock_queue();
    if (wake) write_wake();
}

uint32_t event_coarse_tick(void) {
    return coarse_tick.load(std::memory_order_relaxed);
}

void event_set_coarse_tick(uint32_t ms) {
    coarse_tick.store(ms, std::memory_order_relaxed);
}

uint32_t event_tick_now(void) {
    struct timespec t;
    now_monotonic(&t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000));
}

void event_queue_get_stats(EventQueueStats * stats) {
    stats->heap_records_allocated = heap_records.load();
    stats->events_run = events_run.load();
    stats->timer_examinations = timer_checks.load();
}

} // extern "C"
