/* A client's callback thread and the hand-over of one piece of work at a time between it and the
 * dispatch thread. Everything the two share is under the lane's mutex: the piece, whether the
 * dispatch thread still waits for it, and the one request the piece may have for the dispatch
 * thread meanwhile. */
#include "callback_lane.h"

#include <errno.h>

#include <condition_variable>
#include <mutex>

#include "errors.h"
#include "threads.h"

class CallbackLane {
public:
    std::mutex mutex;
    std::condition_variable to_lane;     /* a piece was handed, or the lane is to end */
    std::condition_variable to_dispatch; /* the piece returned, or it has a request */
    tcf_thread_t thread{};

    EventCallback work = nullptr; /* the piece handed and not yet returned */
    void * arg = nullptr;
    EventCallback late = nullptr;
    bool returned = false; /* the piece returned while the dispatch thread waited */
    bool waited = false;   /* the dispatch thread waits for the piece */
    bool ending = false;

    EventCallback request = nullptr; /* what the piece needs run on the waiting dispatch thread */
    void * request_arg = nullptr;
    bool request_done = false;
};

namespace {

thread_local CallbackLane * current_lane = nullptr;

void check(int err) {
    if (err != 0) fatal_if_error(err);
}

/* Runs the pieces handed to the lane until it is ended. */
void * lane_main(void * arg) {
    auto * lane = static_cast<CallbackLane *>(arg);
    current_lane = lane;
    std::unique_lock<std::mutex> lock(lane->mutex);
    for (;;) {
        lane->to_lane.wait(lock, [&] { return lane->work != nullptr || lane->ending; });
        if (lane->work == nullptr) break;
        EventCallback work = lane->work;
        void * work_arg = lane->arg;
        lock.unlock();
        work(work_arg);
        lock.lock();
        lane->work = nullptr;
        if (lane->waited) {
            lane->returned = true;
            lane->to_dispatch.notify_all();
            continue;
        }
        /* The dispatch thread gave up waiting: the end goes to it as an event of its own. */
        EventCallback late = lane->late;
        lock.unlock();
        post_event(late, work_arg);
        lock.lock();
    }
    current_lane = nullptr;
    return nullptr;
}

} // namespace

CallbackLane * callback_lane_start() {
    auto * lane = new CallbackLane();
    int err = tcf_thread_create(&lane->thread, nullptr, lane_main, lane);
    if (err == 0) return lane;
    delete lane;
    errno = err;
    return nullptr;
}

bool callback_lane_hand(CallbackLane * lane, EventCallback work, void * arg, std::chrono::milliseconds wait,
                        EventCallback late) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(lane->mutex);
    lane->work = work;
    lane->arg = arg;
    lane->late = late;
    lane->returned = false;
    lane->waited = true;
    lane->to_lane.notify_one();
    for (;;) {
        bool woken = lane->to_dispatch.wait_until(
            lock, deadline, [&] { return lane->returned || (lane->request != nullptr && !lane->request_done); });
        if (!woken) break;
        if (lane->returned) break;
        /* The piece waits for this while it runs: done here and now, as its own dispatch thread. */
        EventCallback fn = lane->request;
        void * fn_arg = lane->request_arg;
        lock.unlock();
        fn(fn_arg);
        lock.lock();
        lane->request_done = true;
        lane->to_lane.notify_all();
    }
    lane->waited = false;
    /* A request made and not yet taken is refused: the piece posts it instead. */
    if (lane->request != nullptr && !lane->request_done) lane->to_lane.notify_all();
    return lane->returned;
}

bool callback_lane_run_on_dispatch(EventCallback fn, void * arg) {
    CallbackLane * lane = current_lane;
    if (lane == nullptr) return false;
    std::unique_lock<std::mutex> lock(lane->mutex);
    if (!lane->waited) return false;
    lane->request = fn;
    lane->request_arg = arg;
    lane->request_done = false;
    lane->to_dispatch.notify_all();
    lane->to_lane.wait(lock, [&] { return lane->request_done || !lane->waited; });
    bool done = lane->request_done;
    lane->request = nullptr;
    lane->request_arg = nullptr;
    lane->request_done = false;
    return done;
}

bool callback_lane_is_current() {
    return current_lane != nullptr;
}

void callback_lane_end(CallbackLane * lane) {
    {
        std::lock_guard<std::mutex> guard(lane->mutex);
        lane->ending = true;
        lane->to_lane.notify_all();
    }
    check(tcf_thread_join(lane->thread, nullptr));
    delete lane;
}
