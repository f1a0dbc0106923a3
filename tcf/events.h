/* Event queue and dispatch loop. One dispatch thread runs every handler, one event at a time,
 * from an immediate queue (dispatch thread only, no lock) and a timer queue ordered by due time
 * (equal times keep posting order) under one mutex. Other threads reach the dispatch thread only
 * through post_event / post_event_delayed or the allocation-free request_event_loop_exit. Due
 * times are on the monotonic clock. With nothing to run, the dispatch thread waits for posts,
 * due timers and watched descriptors at once, so it can serve a ready socket itself. */
#ifndef TCF_EVENTS_H
#define TCF_EVENTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EventCallback)(void * arg);

/* Number of preallocated event records recycled by the queue. */
#define EVENT_STATIC_RECORDS 512

/* Makes the calling thread the dispatch thread and creates the queue; failures are fatal. */
void init_event_queue(void);
int in_dispatch_thread(void);

/* Any thread. */
void post_event(EventCallback handler, void * arg);
/* Runs no earlier than delay_us microseconds from now. */
void post_event_delayed(EventCallback handler, void * arg, uint32_t delay_us);

/* Dispatch thread only. Removes the first queued event with exactly this handler and argument:
 * 1 when removed; with wait != 0 and none queued, blocks until another thread posts that pair,
 * drops that post and returns 1; 0 when none was queued and wait is 0. */
int cancel_event(EventCallback handler, void * arg, int wait);

/* Dispatch thread only. Runs ready(arg) once, on the dispatch thread, when the descriptor is
 * readable, at its end or failed (one shot; watching it again replaces the pair). The loop looks
 * for readable descriptors when it examines its timers and when it waits; a waiting cancel_event
 * serves them too, so ready must only perform the read and post its completion (no handler
 * work, no waiting). It may find nothing to read, and then watches again. Returns 0, or the
 * error number when the descriptor cannot be watched. */
int event_watch_readable(int fd, EventCallback ready, void * arg);
/* Dispatch thread only. The same for the descriptor becoming writable (or failing): a send that
 * would block waits here. A descriptor's readable and writable watches are independent. */
int event_watch_writable(int fd, EventCallback ready, void * arg);
/* Dispatch thread only. Forgets the descriptor before it is closed: its armed watches (which will
 * not run) and its receive state, so a number reused by a new descriptor starts clean. */
void event_unwatch(int fd);
/* Dispatch thread only. Records whether the descriptor's last receive took less than it asked
 * for (the socket was empty then, so the next receive can go straight to watching). */
void event_note_drained(int fd, int drained);
int event_was_drained(int fd);

void run_event_loop(void);
/* Clears the run flag; the loop returns after the running (or next) handler. */
void stop_event_loop(void);
/* Allocation-free and lock-only: safe from any thread, including a signal thread. Ends the loop
 * once the immediate queue has drained; a second request does nothing. */
void request_event_loop_exit(void);

/* Coarse millisecond tick (monotonic), stored about every 50 ms by the tick worker. */
uint32_t event_coarse_tick(void);
void event_set_coarse_tick(uint32_t ms);
/* Milliseconds of the monotonic clock, truncated to 32 bits. */
uint32_t event_tick_now(void);

/* Queue figures, for tests and benchmarks. */
typedef struct EventQueueStats {
    uint64_t heap_records_allocated; /* records taken from the heap since start */
    uint64_t events_run;
    uint64_t timer_examinations;
} EventQueueStats;
void event_queue_get_stats(EventQueueStats * stats);

#ifdef __cplusplus
}
#endif

#endif
