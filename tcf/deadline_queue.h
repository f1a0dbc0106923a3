/* Deadlines of one fixed length: armed in time order, so each queue is a plain list whose head
 * expires first. Arming, disarming and expiring cost the same however many deadlines are armed,
 * and one timer event at a time serves a whole queue. Dispatch thread only. */
#ifndef TCF_DEADLINE_QUEUE_H
#define TCF_DEADLINE_QUEUE_H

#include <stdint.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Deadline;
typedef void (*DeadlineExpired)(struct Deadline * deadline);

/* Kept in its owner's record; zeroed, it is not armed. */
typedef struct Deadline {
    ChannelLink link;
    uint32_t due; /* event_tick_now() milliseconds */
    DeadlineExpired expired;
} Deadline;

/* A queue lives for the whole process (its timer event refers to it). */
typedef struct DeadlineQueue {
    ChannelLink armed; /* oldest first; zeroed, it is empty */
    uint32_t length_ms;
    int timer_posted;
} DeadlineQueue;

#define DEADLINE_QUEUE_INIT(length_ms) \
    { {NULL, NULL}, (length_ms), 0 }

/* Arms (or re-arms) the deadline: expired(deadline) runs once, length_ms from now, unless the
 * deadline is disarmed first. It is disarmed when expired runs. */
void deadline_arm(DeadlineQueue * queue, Deadline * deadline, DeadlineExpired expired);
/* Does nothing when the deadline is not armed. */
void deadline_disarm(Deadline * deadline);
int deadline_is_armed(const Deadline * deadline);

#ifdef __cplusplus
}
#endif

#endif
