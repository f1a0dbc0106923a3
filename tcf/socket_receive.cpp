/* Receives of socket requests on the dispatch thread (see socket_receive.h). */
#include "socket_receive.h"

#include <cerrno>
#include <sys/socket.h>

#include "errors.h"
#include "events.h"
#include "os.h"
#include "trace.h"

namespace {

bool would_block(int error) {
    return error == ERR_WIN32_BASE + OS_WSAEWOULDBLOCK;
}

/* Receives without waiting; false when the socket has nothing yet. A receive that took less than
 * it asked for found the socket empty, so the next one goes straight to waiting (a receive that
 * would only find nothing costs a call per message). */
bool try_receive(AsyncReq * req) {
    req->error = 0;
    req->u.sio.rval = os_recv(req->u.sio.sock, req->u.sio.buf, static_cast<size_t>(req->u.sio.size),
                              req->u.sio.flags | MSG_DONTWAIT);
    event_note_drained(req->u.sio.sock, req->u.sio.rval > 0 && req->u.sio.rval < req->u.sio.size);
    if (req->u.sio.rval >= 0) return true;
    req->error = errno;
    return !would_block(req->error);
}

void receive_ready(void * arg);

/* Receives once the socket is readable. A descriptor that cannot be watched fails the receive as
 * the call itself would. */
void watch_receive(AsyncReq * req) {
    int rc = event_watch_readable(req->u.sio.sock, receive_ready, req);
    if (rc == 0) return;
    req->error = rc;
    req->u.sio.rval = -1;
    post_event(req->done, req);
}

/* Watch of a receive: runs while the loop waits or examines its timers, so it only receives and
 * posts the completion. */
void receive_ready(void * arg) {
    auto * req = static_cast<AsyncReq *>(arg);
    if (!try_receive(req)) {
        watch_receive(req);
        return;
    }
    log_trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d", static_cast<void *>(req), req->type, req->error);
    post_event(req->done, req);
}

void post_receive_event(void * arg) {
    socket_receive_post(static_cast<AsyncReq *>(arg));
}

} // namespace

void socket_receive_post(AsyncReq * req) {
    if (!in_dispatch_thread()) {
        post_event(post_receive_event, req);
        return;
    }
    if (!event_was_drained(req->u.sio.sock) && try_receive(req)) {
        post_event(req->done, req);
        return;
    }
    watch_receive(req);
}
