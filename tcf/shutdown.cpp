/* Shutdown registry: the participants that hold running resources, and the sequence that asks
 * them to stop once a completion hook is installed. */
#include "shutdown.h"

#include <cstdint>

#include "events.h"
#include "trace.h"

namespace {

// Participants sit in a doubly linked list from shutdown_set_normal until shutdown_set_stopped.
// Once a completion hook is set, a stop posts shutdown_notify, which asks the participants still
// running to stop; their own stops post further passes until one finds the list empty, ends the
// event loop and calls the hook.
ShutdownInfo * running_head = nullptr;
ShutdownInfo * running_tail = nullptr;
void (*completion_hook)(void *) = nullptr;
void * completion_arg = nullptr;
bool notify_pending = false;

void unlink(ShutdownInfo * info) {
    if (info->prev != nullptr) info->prev->next = info->next;
    else running_head = info->next;
    if (info->next != nullptr) info->next->prev = info->prev;
    else running_tail = info->prev;
    info->next = nullptr;
    info->prev = nullptr;
}

void shutdown_notify(void *) {
    // Cleared before the notify calls, so a participant that stops inside its callback can post
    // the next pass.
    notify_pending = false;
    if (running_head == nullptr) {
        log_trace(LOG_SHUTDOWN, "shutdown complete");
        stop_event_loop();
        if (completion_hook != nullptr) completion_hook(completion_arg);
        return;
    }
    for (ShutdownInfo * p = running_head; p != nullptr;) {
        ShutdownInfo * next = p->next; /* notify may stop the participant at once */
        log_trace(LOG_SHUTDOWN, "shutdown notify %p %d", static_cast<void *>(p), p->state);
        if (p->state == SHUTDOWN_RUNNING) {
            // Set before the call, because notify may move the state on to stopped; it also keeps
            // later passes from asking again.
            p->state = SHUTDOWN_STOPPING;
            p->notify(p);
        }
        p = next;
    }
}

} // namespace

extern "C" {

void shutdown_set_normal(ShutdownInfo * info) {
    log_trace(LOG_SHUTDOWN, "shutdown_set_normal %p", static_cast<void *>(info));
    // A participant in the stopping state is still linked, so it only returns to running and can
    // be notified again.
    if (info->state == SHUTDOWN_STOPPED) {
        info->next = nullptr;
        info->prev = running_tail;
        if (running_tail != nullptr) running_tail->next = info;
        else running_head = info;
        running_tail = info;
    }
    info->state = SHUTDOWN_RUNNING;
}

void shutdown_set_stopped(ShutdownInfo * info) {
    log_trace(LOG_SHUTDOWN, "shutdown_set_stopped %p", static_cast<void *>(info));
    if (info->state == SHUTDOWN_STOPPED) return;
    info->state = SHUTDOWN_STOPPED;
    unlink(info);
    // Several stops before the event runs share one pass.
    if (completion_hook != nullptr && !notify_pending) {
        notify_pending = true;
        post_event(shutdown_notify, nullptr);
    }
}

void shutdown_set_completion(void (*done)(void * arg), void * arg) {
    completion_hook = done;
    completion_arg = arg;
}

int shutdown_running_count(void) {
    // Participants that were asked to stop but have not finished are counted too.
    int n = 0;
    for (ShutdownInfo * p = running_head; p != nullptr; p = p->next) n++;
    return n;
}

} // extern "C"
