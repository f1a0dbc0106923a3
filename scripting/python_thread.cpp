/* Interpreter threads: start and entry. The starter waits for the new thread to report whether
 * it could make its queue, so a failure comes back to the caller instead of leaving it waiting
 * for a queue that never appears. A thread lives as long as its queue: destroying the queue
 * joins it. */
#include <errno.h>

#include "errors.h"
#include "python_internal.h"
#include "thread_queue.h"
#include "threads.h"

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

void check(int err) {
    if (err != 0) fatal_if_error(err);
}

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
    thread_queue_set_joinable(start.queue);
    python_interp_publish_queue(interp, start.queue);
    return 0;
}
