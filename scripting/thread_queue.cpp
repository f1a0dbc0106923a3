/* Interpreter threads and their FIFO queues. The starter waits for the new thread to report
 * whether it could make its queue, so a failure comes back to the caller instead of leaving it
 * waiting for a queue that never appears. A thread lives as long as its queue: destroying the
 * queue joins it. */
#include "thread_queue.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "errors.h"
#include "memory.h"
#include "python_internal.h"
#include "threads.h"
#include "trace.h"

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

static std::atomic<int> fail_next_create{0};

void thread_queue_fail_next_create(int error) {
    fail_next_create.store(error);
}

ThreadQueue * thread_queue_create(void) {
    int injected = fail_next_create.exchange(0);
    if (injected != 0) {
        errno = injected;
        return nullptr;
    }
    auto * q = static_cast<ThreadQueue *>(loc_alloc_zero(sizeof(ThreadQueue)));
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
        event->handler(event);
    }
    check(tcf_mutex_unlock(&q->run_mutex));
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
    check(tcf_mutex_lock(&q->run_mutex));
    check(tcf_mutex_unlock(&q->run_mutex));
    if (q->joinable) check(tcf_thread_join(q->thread, nullptr));
    tcf_cond_destroy(&q->not_empty);
    tcf_mutex_destroy(&q->run_mutex);
    tcf_mutex_destroy(&q->queue_mutex);
    q->has_thread.~atomic();
    loc_free(q);
}

namespace {

/* What the starter and the new thread share until the thread has made its queue. */
struct ThreadStart {
    PythonInterp * interp;
    tcf_mutex_t mutex;
    tcf_cond_t cond;
    int done;
    int error;
    ThreadQueue * queue;
};

} // namespace

void * python_thread_main(void * arg) {
    auto * start = static_cast<ThreadStart *>(arg);
    ThreadQueue * q = thread_queue_create();
    int error = q == nullptr ? (errno != 0 ? errno : ERR_UNSPECIFIED) : 0;
    check(tcf_mutex_lock(&start->mutex));
    start->queue = q;
    start->error = error;
    start->done = 1;
    check(tcf_cond_signal(&start->cond));
    check(tcf_mutex_unlock(&start->mutex));
    /* The starter owns the start record and may free it from here on. */
    if (q == nullptr) return nullptr;
    thread_queue_run(q);
    return nullptr;
}

/* Every failure here comes back to the caller (errno): a process that cannot start another
 * thread fails only the request that needed one. */
int python_thread_start(PythonInterp * interp) {
    ThreadStart start{};
    start.interp = interp;
    int err = tcf_mutex_init(&start.mutex);
    if (err != 0) {
        errno = err;
        return -1;
    }
    err = tcf_cond_init(&start.cond);
    if (err != 0) {
        tcf_mutex_destroy(&start.mutex);
        errno = err;
        return -1;
    }
    tcf_thread_t thread;
    err = tcf_thread_create(&thread, nullptr, python_thread_main, &start);
    if (err == 0) {
        check(tcf_mutex_lock(&start.mutex));
        while (!start.done) check(tcf_cond_wait(&start.cond, &start.mutex));
        check(tcf_mutex_unlock(&start.mutex));
    }
    tcf_cond_destroy(&start.cond);
    tcf_mutex_destroy(&start.mutex);
    if (err == 0 && start.queue == nullptr) {
        tcf_thread_join(thread, nullptr);
        err = start.error;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    /* Joined when the queue is destroyed, with the interpreter. */
    start.queue->joinable = 1;
    python_interp_publish_queue(interp, start.queue);
    return 0;
}
