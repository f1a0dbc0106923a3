/* Interpreter threads: each client sub-interpreter gets one thread that runs a private FIFO
 * event queue (ThreadQueue), on which the dispatch thread queues Python calls that may take
 * long, so a running script never blocks the dispatch thread. Any thread may post; only the
 * queue's own thread runs its events, one at a time, in posting order. */
#ifndef SCRIPTING_THREAD_QUEUE_H
#define SCRIPTING_THREAD_QUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PythonInterp;
struct ThreadQueueEvent;

typedef void (*ThreadQueueHandler)(struct ThreadQueueEvent * event);

/* Head of every queued record. The record belongs to its poster until the handler runs, to the
 * handler afterwards. */
typedef struct ThreadQueueEvent {
    struct ThreadQueueEvent * next;
    struct ThreadQueueEvent * prev;
    ThreadQueueHandler handler;
} ThreadQueueEvent;

typedef struct ThreadQueue ThreadQueue;

/* A queue owned by the calling thread, or NULL with errno when a mutex or condition variable
 * cannot be made. */
ThreadQueue * thread_queue_create(void);
void thread_queue_post(ThreadQueue * queue, ThreadQueueEvent * event);
/* Runs events until the queue is stopped and empty. */
void thread_queue_run(ThreadQueue * queue);
int thread_queue_is_current(ThreadQueue * queue);
/* Makes destroying the queue join the thread that made it (python_thread_start's threads). */
void thread_queue_set_joinable(ThreadQueue * queue);
/* Lets the running loop return once the events queued so far have run. */
void thread_queue_stop(ThreadQueue * queue);
/* Waits until no loop runs the queue (and joins the thread python_thread_start started for it),
 * then frees it. Never on the queue's own thread. */
void thread_queue_destroy(ThreadQueue * queue);

/* Starts the interpreter thread of interp and waits until it has published its queue: 0, or -1
 * with errno when the thread could not be started (thread or memory limit) or could not make its
 * queue. */
int python_thread_start(struct PythonInterp * interp);
/* The interpreter thread's entry: makes the queue, publishes it, runs it. */
void * python_thread_main(void * interp);

#ifdef __cplusplus
}
#endif

#endif
