/* Thread layer: mutexes, condition variables with absolute-time waits, thread creation and
 * joining, thread identity and the clocks. The operations keep the classic POSIX shapes but carry
 * a tcf_ prefix so they never collide with the C library. Every operation returns 0 or an error
 * number (a timed wait that expires reports TCF_ETIMEDOUT); callers treat failures as fatal. */
#ifndef TCF_THREADS_H
#define TCF_THREADS_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a timed wait whose deadline passed (the socket-layer timeout number). */
#define TCF_ETIMEDOUT 10060

/* Clock ids for tcf_clock_gettime: the wall clock is for time stamps only; deadlines of timed
 * waits and timer due times are on the monotonic clock so stepping the wall clock cannot stall
 * them. */
#define TCF_CLOCK_WALL 1
#define TCF_CLOCK_MONOTONIC 2

/* A recursive mutex: its owner may lock it again and must then unlock it as often. */
typedef struct { pthread_mutex_t m; } tcf_mutex_t;
/* A condition variable whose timed waits take monotonic deadlines. */
typedef struct { pthread_cond_t c; } tcf_cond_t;
typedef pthread_t tcf_thread_t;
typedef struct { int unused; } tcf_thread_attr_t;

int tcf_mutex_init(tcf_mutex_t * mutex);
int tcf_mutex_lock(tcf_mutex_t * mutex);
int tcf_mutex_unlock(tcf_mutex_t * mutex);
int tcf_mutex_destroy(tcf_mutex_t * mutex);

int tcf_cond_init(tcf_cond_t * cond);
int tcf_cond_wait(tcf_cond_t * cond, tcf_mutex_t * mutex);
/* Waits until signalled or until the absolute monotonic time (TCF_CLOCK_MONOTONIC); returns 0,
 * TCF_ETIMEDOUT after re-taking the mutex, or an error number (22 for a deadline too far ahead,
 * more than about 49.7 days, or a malformed one; the mutex stays held then). */
int tcf_cond_timedwait(tcf_cond_t * cond, tcf_mutex_t * mutex, const struct timespec * deadline);
int tcf_cond_signal(tcf_cond_t * cond);
int tcf_cond_broadcast(tcf_cond_t * cond);
int tcf_cond_destroy(tcf_cond_t * cond);

int tcf_thread_attr_init(tcf_thread_attr_t * attr);
/* Starts start(arg) on a new thread; the attribute is ignored. Returns 0 or an error number. */
int tcf_thread_create(tcf_thread_t * thread, const tcf_thread_attr_t * attr,
                      void * (*start)(void *), void * arg);
/* Waits for the thread to end; stores its result when result is not NULL. */
int tcf_thread_join(tcf_thread_t thread, void ** result);
tcf_thread_t tcf_thread_self(void);
int tcf_thread_equal(tcf_thread_t a, tcf_thread_t b);

/* Reads TCF_CLOCK_WALL (seconds since 1970) or TCF_CLOCK_MONOTONIC; 0, or -1 with errno 22 for
 * an unknown id or a NULL record. */
int tcf_clock_gettime(int clock_id, struct timespec * now);

/* Adds microseconds to a time, keeping nanoseconds below one second. */
void tcf_time_add_usec(struct timespec * t, uint64_t usec);

#ifdef __cplusplus
}
#endif

#endif
