/* The FIFO queues of interpreter threads. A queue made by a thread python_thread_start started
 * is joinable: destroying the queue joins that thread. */
#include "thread_queue.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "errors.h"
#include "memory.h"
#include "threads.h"
#include "trace.h"

// Keeps a circular list of events owned by their posters, which thread_queue_run takes from the
// front and handles one by one. queue_mutex guards the list and the running flag and is released
// before a handler runs, so a handler may post to its own queue. run_mutex is held for the whole
// loop, which lets thread_queue_destroy wait until the loop has ended. A queue is created on its
// own thread, run there, stopped and then destroyed from another.
struct ThreadQueue {
    pthread_t thread;
    std::atomic<int> has_thread;
    int joinable; /* started by python_thread_start: destroy joins the thread */
    tcf_mutex_t queue_mutex;
    tcf_mutex_t run_mutex;
    tcf_cond_t not_empty;
    int running;
    ThreadQueueEvent list; /* circular list head */
};

ThreadQueue * thread_queue_create(void) {
    auto * q = static_cast<ThreadQueue *>(loc_alloc_zero(sizeof(ThreadQueue)));
    // The memory comes from a zeroing allocator instead of new, so the atomic is constructed in
    // place; thread_queue_destroy ends its lifetime by hand to match.
    new (&q->has_thread) std::atomic<int>(1);
    q->thread = pthread_self();
    int err = tcf_mutex_init(&q->queue_mutex);
    if (err == 0) {
        err = tcf_mutex_init(&q->run_mutex);
        if (err == 0) {
            err = tcf_cond_init(&q->not_empty);
            if (err == 0) {
                q->running = 1;
                q->list.next = q->list.prev = &q->list;
                return q;
            }
            tcf_mutex_destroy(&q->run_mutex);
        }
        tcf_mutex_destroy(&q->queue_mutex);
    }
    loc_free(q);
    errno = err;
    return nullptr;
}

static void check(int err) {
    if (err != 0) fatal_if_error(err);
}

static void trace_event(const char * what, ThreadQueueEvent * event) {
    if (!LOG_ENABLED(LOG_EVENTCORE)) return;
    log_trace(LOG_EVENTCORE, "%s: event %#lx, handler %#lx", what,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event) & 0xffffffffu),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event->handler) & 0xffffffffu));
}

void thread_queue_post(ThreadQueue * q, ThreadQueueEvent * event) {
    check(tcf_mutex_lock(&q->queue_mutex));
    // The loop sleeps only on an empty list, so later posts need no signal. Signalling before
    // linking is fine, because the waiter cannot continue until queue_mutex is released.
    if (q->list.next == &q->list) check(tcf_cond_signal(&q->not_empty));
    event->next = &q->list;
    event->prev = q->list.prev;
    q->list.prev->next = event;
    q->list.prev = event;
    trace_event("post_event", event);
    check(tcf_mutex_unlock(&q->queue_mutex));
}

void thread_queue_run(ThreadQueue * q) {
    check(tcf_mutex_lock(&q->run_mutex));
    for (;;) {
        check(tcf_mutex_lock(&q->queue_mutex));
        while (q->running && q->list.next == &q->list) check(tcf_cond_wait(&q->not_empty, &q->queue_mutex));
        // The wait above ends with an event or after a stop, so an empty list here means stopped;
        // events still queued at the stop are run first.
        if (q->list.next == &q->list) {
            check(tcf_mutex_unlock(&q->queue_mutex));
            break;
        }
        ThreadQueueEvent * event = q->list.next;
        event->next->prev = &q->list;
        q->list.next = event->next;
        event->next = event->prev = nullptr;
        trace_event("run_event_loop", event);
        check(tcf_mutex_unlock(&q->queue_mutex));
        // The handler owns the record from here and may free it, so the loop does not touch it
        // again.
        event->handler(event);
    }
    check(tcf_mutex_unlock(&q->run_mutex));
}

void thread_queue_set_joinable(ThreadQueue * q) {
    q->joinable = 1;
}

int thread_queue_is_current(ThreadQueue * q) {
    return q != nullptr && q->has_thread.load() && pthread_equal(q->thread, pthread_self());
}

void thread_queue_stop(ThreadQueue * q) {
    check(tcf_mutex_lock(&q->queue_mutex));
    q->running = 0;
    check(tcf_cond_broadcast(&q->not_empty));
    check(tcf_mutex_unlock(&q->queue_mutex));
}

void thread_queue_destroy(ThreadQueue * q) {
    // Taking run_mutex blocks until a running loop has returned; nothing needs protecting
    // afterwards, so it is released at once.
    check(tcf_mutex_lock(&q->run_mutex));
    check(tcf_mutex_unlock(&q->run_mutex));
    if (q->joinable) check(tcf_thread_join(q->thread, nullptr));
    tcf_cond_destroy(&q->not_empty);
    tcf_mutex_destroy(&q->run_mutex);
    tcf_mutex_destroy(&q->queue_mutex);
    q->has_thread.~atomic();
    loc_free(q);
}
