/* Deadline queues: a list per deadline length, oldest first, and one timer event for its head. */
#include "deadline_queue.h"

#include "events.h"

namespace {

Deadline * deadline_of(ChannelLink * l) {
    return (Deadline *)((char *)l - offsetof(Deadline, link));
}

void init(DeadlineQueue * q) {
    if (q->armed.next == nullptr) channel_link_init(&q->armed);
}

/* Milliseconds until due, 0 when it has passed (tick values wrap). */
uint32_t ms_until(uint32_t due, uint32_t now) {
    int32_t left = (int32_t)(due - now);
    return left > 0 ? (uint32_t)left : 0;
}

void expiry_event(void * arg);

void post_timer(DeadlineQueue * q) {
    if (q->timer_posted || channel_link_empty(&q->armed)) return;
    q->timer_posted = 1;
    uint32_t left = ms_until(deadline_of(q->armed.next)->due, event_tick_now());
    post_event_delayed(expiry_event, q, left * 1000u);
}

void expiry_event(void * arg) {
    DeadlineQueue * q = (DeadlineQueue *)arg;
    q->timer_posted = 0;
    /* Expired handlers may arm and disarm others: the head is looked up again each time. */
    while (!channel_link_empty(&q->armed)) {
        Deadline * d = deadline_of(q->armed.next);
        if (ms_until(d->due, event_tick_now()) > 0) break;
        deadline_disarm(d);
        d->expired(d);
    }
    post_timer(q);
}

} // namespace

extern "C" {

void deadline_arm(DeadlineQueue * queue, Deadline * deadline, DeadlineExpired expired) {
    init(queue);
    deadline_disarm(deadline);
    deadline->due = event_tick_now() + queue->length_ms;
    deadline->expired = expired;
    channel_link_append(&queue->armed, &deadline->link);
    post_timer(queue);
}

void deadline_disarm(Deadline * deadline) {
    channel_link_remove(&deadline->link);
}

int deadline_is_armed(const Deadline * deadline) {
    return deadline->link.next != nullptr;
}

} // extern "C"
