/* Sends of socket requests on the dispatch thread (see socket_send.h). */
#include "socket_send.h"

#include <sys/socket.h>
#include <cerrno>

#include "errors.h"
#include "events.h"
#include "os.h"
#include "trace.h"

namespace {

bool would_block(int error) {
    return error == ERR_WIN32_BASE + OS_WSAEWOULDBLOCK;
}

/* Sends without waiting; false when the socket has no room yet. */
bool try_send(AsyncReq * req) {
    req->error = 0;
    req->u.sio.rval =
        os_send(req->u.sio.sock, req->u.sio.buf, static_cast<size_t>(req->u.sio.size), req->u.sio.flags | MSG_DONTWAIT);
    if (req->u.sio.rval >= 0) return true;
    req->error = errno;
    return !would_block(req->error);
}

void send_ready(void * arg);

/* Sends once the socket is writable. A descriptor that cannot be watched fails the send as the
 * call itself would. */
void watch_send(AsyncReq * req) {
    int rc = event_watch_writable(req->u.sio.sock, send_ready, req);
    if (rc == 0) return;
    req->error = rc;
    req->u.sio.rval = -1;
    post_event(req->done, req);
}

/* Watch of a send: runs while the loop waits or examines its timers, so it only sends and posts
 * the completion. */
void send_ready(void * arg) {
    auto * req = static_cast<AsyncReq *>(arg);
    if (!try_send(req)) {
        watch_send(req);
        return;
    }
    log_trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d", static_cast<void *>(req), req->type,
              req->error);
    post_event(req->done, req);
}

void post_send_event(void * arg) {
    socket_send_post(static_cast<AsyncReq *>(arg));
}

} // namespace

void socket_send_post(AsyncReq * req) {
    if (!in_dispatch_thread()) {
        post_event(post_send_event, req);
        return;
    }
    if (try_send(req)) {
        post_event(req->done, req);
        return;
    }
    watch_send(req);
}
