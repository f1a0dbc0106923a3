/* Asynchronous requests: a pool of "Async Worker" threads, each performing one blocking call at a
 * time and posting its completion to the dispatch thread; idle workers wait for the next request
 * on their own condition variable. One worker keeps the coarse tick of the event loop fresh.
 *
 * Socket receives are the exception: instead of parking one worker per connection in a blocking
 * receive (and waking one for every message), one worker, the receive poller, waits for every
 * socket with a pending receive at once (epoll, one shot per request) and performs each receive
 * when its socket is readable, posting the completion exactly as a worker would. A receive whose
 * data is already there when the dispatch thread asks completes at once, like a send that fits. */
#include "asyncreq.h"

#include <atomic>
#include <cerrno>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "errors.h"
#include "memory.h"
#include "os.h"
#include "shutdown.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr unsigned kTickPeriodUs = 50000;
constexpr int kPollBatch = 64;      /* readiness reports taken per wait */
constexpr uint32_t kPollerRetryUs = 100000; /* after the poller's thread could not be started */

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
/* Receive poller. The descriptors live for the process; started and poll_req under the async
 * mutex; pending counts receives armed and not yet completed. */
int poll_fd = -1;
int poll_wake_fd = -1;
bool poller_started = false;
AsyncReq poll_req; /* makes the worker that takes it the poller */
std::atomic<int> recv_pending{0};
/* Injected thread-start failures (tests); under the async mutex. */
int failing_starts = 0;
int failing_error = 0;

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
    event_set_coarse_tick(event_tick_now());
    while (!pool_stopping.load()) {
        os_usleep(kTickPeriodUs);
        event_set_coarse_tick(event_tick_now());
    }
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

bool would_block(int error) {
    return error == ERR_WIN32_BASE + OS_WSAEWOULDBLOCK;
}

/* Receives without waiting; false when the socket has nothing yet. */
bool try_receive(AsyncReq * req) {
    req->error = 0;
    req->u.sio.rval = os_recv(req->u.sio.sock, req->u.sio.buf, static_cast<size_t>(req->u.sio.size),
                              req->u.sio.flags | MSG_DONTWAIT);
    if (req->u.sio.rval >= 0) return true;
    req->error = errno;
    return !would_block(req->error);
}

/* Asks the poller to report the socket once it is readable (or closed, or failed). */
void arm_receive(AsyncReq * req) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = req;
    int sock = req->u.sio.sock;
    if (epoll_ctl(poll_fd, EPOLL_CTL_MOD, sock, &ev) == 0) return;
    if (errno == ENOENT && epoll_ctl(poll_fd, EPOLL_CTL_ADD, sock, &ev) == 0) return;
    /* Not a socket epoll can watch: the receive fails as the call itself would. */
    req->error = errno;
    req->u.sio.rval = -1;
    recv_pending.fetch_sub(1);
    post_event(req->done, req);
}

/* The poller ends once the pool is stopping and no receive is waiting for it. */
bool poller_may_end() {
    if (!pool_stopping.load()) return false;
    lock_pool();
    bool end = recv_pending.load() == 0;
    if (end) poller_started = false;
    unlock_pool();
    return end;
}

void perform_poll(Worker * w) {
    epoll_event ready[kPollBatch];
    while (!poller_may_end()) {
        int n = epoll_wait(poll_fd, ready, kPollBatch, -1);
        if (n < 0 && errno != EINTR) fatal_if_error(errno);
        /* Requests are armed under the pool mutex: taking it once per batch orders what their
         * requesters wrote before our reads of them (the kernel's hand-over is not a C++ fence). */
        lock_pool();
        unlock_pool();
        for (int i = 0; i < n; i++) {
            auto * req = static_cast<AsyncReq *>(ready[i].data.ptr);
            if (req == nullptr) {
                uint64_t count;
                if (read(poll_wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) fatal_if_error(errno);
                continue;
            }
            if (!try_receive(req)) {
                arm_receive(req);
                continue;
            }
            log_trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d", static_cast<void *>(req), req->type, req->error);
            recv_pending.fetch_sub(1);
            post_event(req->done, req);
        }
    }
    post_event(worker_thread_exit, w);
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
        if (req == &poll_req) {
            perform_poll(w);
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
    int rc = failing_starts > 0 ? (failing_starts--, failing_error)
                                : tcf_thread_create(&w->thread, &attr, async_worker_main, w);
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

/* Under the async mutex: opens the poller's descriptors once and gives a worker the poller. */
/* At start-up, so that running out of descriptors later cannot make the poller fail. */
void open_poller_descriptors() {
    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0) fatal_if_error(errno);
    poll_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poll_wake_fd < 0) fatal_if_error(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, poll_wake_fd, &ev) != 0) fatal_if_error(errno);
}

void start_poller();

void retry_poller(void *) {
    lock_pool();
    if (!poller_started && recv_pending.load() > 0) start_poller();
    unlock_pool();
}

/* No thread could be started for the poller: receives stay armed and the start is tried again. */
void poller_not_started(void *) {
    lock_pool();
    poller_started = false;
    unlock_pool();
    post_event_delayed(retry_poller, nullptr, kPollerRetryUs);
}

/* Under the async mutex. */
void start_poller() {
    poller_started = true;
    /* Recognised by its address: its type is never performed. */
    poll_req = AsyncReq{};
    poll_req.done = poller_not_started;
    hand_to_worker(&poll_req);
}

void post_receive(AsyncReq * req) {
    if (in_dispatch_thread() && try_receive(req)) {
        post_event(req->done, req);
        return;
    }
    lock_pool();
    recv_pending.fetch_add(1);
    if (!poller_started) start_poller();
    arm_receive(req);
    unlock_pool();
}

void async_req_post_event(void * arg) {
    lock_pool();
    worker_thread_add(static_cast<AsyncReq *>(arg));
    unlock_pool();
}

void start_tick_request(void *) {
    tick_req = AsyncReq{};
    tick_req.type = AsyncReqTick;
    async_req_post(&tick_req);
}

void stop_idle_workers(ShutdownInfo *) {
    lock_pool();
    pool_stopping.store(true);
    if (poller_started) {
        uint64_t one = 1;
        if (write(poll_wake_fd, &one, sizeof one) < 0) fatal_if_error(errno);
    }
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
    open_poller_descriptors();
    initialised = true;
    post_event(start_tick_request, nullptr);
}

void async_req_post(AsyncReq * req) {
    if (log_file != nullptr) log_trace(LOG_ASYNCREQ, "async_req_post: req %p, type %d", static_cast<void *>(req), req->type);
    if (req->type == AsyncReqRecv) {
        post_receive(req);
        return;
    }
    lock_pool();
    hand_to_worker(req);
    unlock_pool();
}

void async_req_fail_thread_starts(int count, int error) {
    lock_pool();
    failing_starts = count;
    failing_error = error;
    unlock_pool();
}

void async_req_get_stats(AsyncPoolStats * stats) {
    lock_pool();
    stats->running = running_count;
    stats->idle = idle_count;
    unlock_pool();
}

} // extern "C"
