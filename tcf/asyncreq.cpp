/* Asynchronous requests: a pool of "Async Worker" threads, each performing one blocking call at a
 * time and posting its completion to the dispatch thread; idle workers wait for the next request
 * on their own condition variable. One worker writes the coarse tick of the event loop
 * (coarse_tick.h). Socket receives and sends need no worker: the dispatch thread performs them once
 * the socket is ready (socket_receive.h, socket_send.h). */
#include "asyncreq.h"

#include <atomic>
#include <cerrno>
#include <netdb.h>
#include <unistd.h>

#include "coarse_tick.h"
#include "errors.h"
#include "memory.h"
#include "os.h"
#include "shutdown.h"
#include "socket_receive.h"
#include "socket_send.h"
#include "threads.h"
#include "trace.h"

namespace {

struct Worker {
    Worker * next_all;
    Worker * prev_all;
    Worker * next_idle;
    AsyncReq * req;
    tcf_cond_t cond;
    tcf_thread_t thread;
};

bool initialised = false;
tcf_mutex_t async_mutex;
Worker * all_workers = nullptr;
Worker * idle_head = nullptr;
Worker * idle_tail = nullptr;
int idle_count = 0;
int running_count = 0;
AsyncReq tick_req;
AsyncReq exit_req; /* handed to idle workers to make them end */
/* Set while the pool's shutdown record is asked to stop; read by workers without the lock. */
std::atomic<bool> pool_stopping{false};

void stop_idle_workers(ShutdownInfo *);
ShutdownInfo pool_shutdown = {stop_idle_workers, SHUTDOWN_STOPPED, nullptr, nullptr};

void lock_pool() {
    fatal_if_error(tcf_mutex_lock(&async_mutex));
}

void unlock_pool() {
    fatal_if_error(tcf_mutex_unlock(&async_mutex));
}

void worker_thread_exit(void * arg) {
    auto * w = static_cast<Worker *>(arg);
    fatal_if_error(tcf_thread_join(w->thread, nullptr));
    fatal_if_error(tcf_cond_destroy(&w->cond));
    lock_pool();
    if (w->prev_all != nullptr) w->prev_all->next_all = w->next_all;
    else all_workers = w->next_all;
    if (w->next_all != nullptr) w->next_all->prev_all = w->prev_all;
    running_count--;
    if (running_count == 0) shutdown_set_stopped(&pool_shutdown);
    if (log_file != nullptr) log_trace(LOG_ASYNCREQ, "worker_thread_exit %p running threads %d", arg, running_count);
    unlock_pool();
    loc_free(w);
}

void perform_tick(Worker * w) {
    coarse_tick_write_until(pool_stopping);
    post_event(worker_thread_exit, w);
}

void perform(AsyncReq * req) {
    req->error = 0;
    switch (req->type) {
    case AsyncReqRead:
        req->u.fio.rval = read(req->u.fio.fd, req->u.fio.buf, static_cast<size_t>(req->u.fio.size));
        if (req->u.fio.rval < 0) req->error = errno;
        break;
    case AsyncReqWrite:
        req->u.fio.rval = write(req->u.fio.fd, req->u.fio.buf, static_cast<size_t>(req->u.fio.size));
        if (req->u.fio.rval < 0) req->error = errno;
        break;
    case AsyncReqRecv:
        req->u.sio.rval = os_recv(req->u.sio.sock, req->u.sio.buf, static_cast<size_t>(req->u.sio.size), req->u.sio.flags);
        if (req->u.sio.rval < 0) req->error = errno;
        break;
    case AsyncReqSend:
        req->u.sio.rval = os_send(req->u.sio.sock, req->u.sio.buf, static_cast<size_t>(req->u.sio.size), req->u.sio.flags);
        if (req->u.sio.rval < 0) req->error = errno;
        break;
    case AsyncReqAccept: {
        socklen_t len = static_cast<socklen_t>(req->u.acc.addrlen);
        bool with_addr = req->u.acc.addr != nullptr;
        req->u.acc.rval = os_accept(req->u.acc.sock, req->u.acc.addr, with_addr ? &len : nullptr);
        if (with_addr) req->u.acc.addrlen = static_cast<int>(len);
        if (req->u.acc.rval < 0) {
            req->error = errno;
            log_trace(LOG_ASYNCREQ, "AsyncReqAccept: req %p, type %d, error %d", static_cast<void *>(req), req->type, req->error);
        }
        break;
    }
    case AsyncReqConnect:
        req->u.con.rval = os_connect(req->u.con.sock, req->u.con.addr, static_cast<socklen_t>(req->u.con.addrlen));
        if (req->u.con.rval < 0) {
            req->error = errno;
            log_trace(LOG_ASYNCREQ, "AsyncReqConnect: req %p, type %d, error %d", static_cast<void *>(req), req->type, req->error);
        }
        break;
    case AsyncReqConnectPipe:
        req->u.pipe.conn = os_accept(req->u.pipe.handle, nullptr, nullptr);
        req->u.pipe.rval = req->u.pipe.conn >= 0 ? 1 : 0;
        if (req->u.pipe.conn < 0) req->error = errno;
        break;
    case AsyncReqGetAddrInfo:
        req->u.gai.list = nullptr;
        errno = 0;
        req->u.gai.rval = getaddrinfo(req->u.gai.host, req->u.gai.port, req->u.gai.hints, &req->u.gai.list);
        req->u.gai.sys_errno = errno;
        break;
    default:
        req->error = ASYNC_ERR_BAD_TYPE;
        break;
    }
}

/* Completes the worker's request; returns the next request, or nullptr when the worker ends. */
AsyncReq * complete_and_wait(Worker * w, AsyncReq * req) {
    log_trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d", static_cast<void *>(req), req->type, req->error);
    lock_pool();
    post_event(req->done, req);
    w->req = nullptr;
    if (idle_count >= ASYNC_MAX_IDLE_WORKERS || pool_stopping.load()) {
        unlock_pool();
        return nullptr;
    }
    w->next_idle = nullptr;
    if (idle_tail != nullptr) idle_tail->next_idle = w;
    else idle_head = w;
    idle_tail = w;
    idle_count++;
    while (w->req == nullptr) fatal_if_error(tcf_cond_wait(&w->cond, &async_mutex));
    AsyncReq * next = w->req;
    unlock_pool();
    return next == &exit_req ? nullptr : next;
}

void * async_worker_main(void * arg) {
    auto * w = static_cast<Worker *>(arg);
    set_thread_name("Async Worker");
    lock_pool();
    AsyncReq * req = w->req;
    unlock_pool();
    while (req != nullptr) {
        if (req->type == AsyncReqTick) {
            perform_tick(w);
            return nullptr;
        }
        perform(req);
        req = complete_and_wait(w, req);
    }
    post_event(worker_thread_exit, w);
    return nullptr;
}

/* Under the async mutex on the dispatch thread. A thread that cannot be started completes the
 * request with the error instead of ending the process. */
void worker_thread_add(AsyncReq * req) {
    auto * w = static_cast<Worker *>(loc_alloc_zero(sizeof(Worker)));
    w->req = req;
    fatal_if_error(tcf_cond_init(&w->cond));
    tcf_thread_attr_t attr;
    tcf_thread_attr_init(&attr);
    int rc = tcf_thread_create(&w->thread, &attr, async_worker_main, w);
    if (rc != 0) {
        tcf_cond_destroy(&w->cond);
        loc_free(w);
        req->error = rc;
        log_trace(LOG_ASYNCREQ, "worker_thread_add: cannot start a worker: %s", errno_to_str(rc));
        post_event(req->done, req);
        return;
    }
    w->next_all = all_workers;
    if (all_workers != nullptr) all_workers->prev_all = w;
    all_workers = w;
    if (running_count++ == 0) {
        shutdown_set_normal(&pool_shutdown);
        pool_stopping.store(false);
    }
    if (log_file != nullptr) log_trace(LOG_ASYNCREQ, "worker_thread_add %p running threads %d", static_cast<void *>(w), running_count);
}

void async_req_post_event(void * arg);

/* Under the async mutex: an idle worker takes the request, else a new one is started for it. */
void hand_to_worker(AsyncReq * req) {
    if (idle_head != nullptr) {
        Worker * w = idle_head;
        idle_head = w->next_idle;
        if (idle_head == nullptr) idle_tail = nullptr;
        idle_count--;
        w->req = req;
        fatal_if_error(tcf_cond_signal(&w->cond));
    } else if (in_dispatch_thread()) {
        worker_thread_add(req);
    } else {
        post_event(async_req_post_event, req);
    }
}

void async_req_post_event(void * arg) {
    lock_pool();
    worker_thread_add(static_cast<AsyncReq *>(arg));
    unlock_pool();
}

constexpr uint32_t kTickRetryUs = 100000;

void start_tick_request(void *);

/* The tick's worker could not be started (no thread left): the loop's timers need the tick, so
 * it is tried again shortly. */
void tick_not_started(void *) {
    post_event_delayed(start_tick_request, nullptr, kTickRetryUs);
}

void start_tick_request(void *) {
    tick_req = AsyncReq{};
    tick_req.type = AsyncReqTick;
    tick_req.done = tick_not_started;
    async_req_post(&tick_req);
}

void stop_idle_workers(ShutdownInfo *) {
    lock_pool();
    pool_stopping.store(true);
    while (idle_head != nullptr) {
        Worker * w = idle_head;
        idle_head = w->next_idle;
        if (idle_head == nullptr) idle_tail = nullptr;
        idle_count--;
        w->req = &exit_req;
        fatal_if_error(tcf_cond_signal(&w->cond));
    }
    unlock_pool();
}

} // namespace

extern "C" {

void async_req_init(void) {
    if (initialised) return;
    fatal_if_error(tcf_mutex_init(&async_mutex));
    initialised = true;
    post_event(start_tick_request, nullptr);
}

void async_req_post(AsyncReq * req) {
    if (log_file != nullptr) log_trace(LOG_ASYNCREQ, "async_req_post: req %p, type %d", static_cast<void *>(req), req->type);
    if (req->type == AsyncReqRecv) {
        socket_receive_post(req);
        return;
    }
    if (req->type == AsyncReqSend) {
        socket_send_post(req);
        return;
    }
    lock_pool();
    hand_to_worker(req);
    unlock_pool();
}

void async_req_get_stats(AsyncPoolStats * stats) {
    lock_pool();
    stats->running = running_count;
    stats->idle = idle_count;
    unlock_pool();
}

} // extern "C"
