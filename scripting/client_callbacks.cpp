/* Fair dispatch of the clients' callbacks.
 *
 * Each client with callbacks waiting is in a ring; a turn of the dispatch thread hands the
 * callbacks each eligible client has queued, in turn, to that client's thread, which runs them one
 * after the other until they took kTurnSlice, and ends once the turn has used kTurnSlice. A client is
 * eligible while its callback thread is free and it has credit: credit refills at half the time
 * that passes (up to kCreditMax) and every callback of the client spends the dispatch thread's
 * time it took (of one that did not return in time, the wait only).
 * A turn that used kTurnSlice or more is followed by a pause as long as the turn, in which the
 * dispatch thread serves everything else (I/O included: with nothing else to run it waits in its
 * poll set), so callbacks get at most about half of it however many clients post them. */
#include "client_callbacks.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "callback_lane.h"
#include "channel.h"
#include "client_info.h"
#include "ctcf_module.h"
#include "errors.h"
#include "events.h"
#include "trace.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kCallbackWait{CALLBACK_WAIT_MS};
constexpr Clock::duration kTurnSlice = std::chrono::milliseconds(20);
constexpr Clock::duration kCreditMax = std::chrono::milliseconds(20);
/* Credit a client gets per unit of time that passes: a client whose callbacks run long gets half
 * of the dispatch thread at most. */
constexpr int kClientShareDivisor = 2;
constexpr uint64_t kNoEvent = UINT64_MAX;

/* What the running callback learns of its calls (ctcf_call_budgeted). */
struct CallbackRun {
    bool skip = false; /* a callback of this client in the same dispatch event ran past its time */
    PythonBudgetEnd overrun = PythonBudgetEnd::InTime;
    const char * overrun_what = nullptr;
};

thread_local CallbackRun * current_run = nullptr;

/* A callback, or (job NULL) a mark that runs after(arg) on the dispatch thread once the callbacks
 * queued before it have run. */
struct QueuedJob {
    CallbackJob * job = nullptr;
    uint64_t event = kNoEvent; /* the dispatch event that queued it */
    EventCallback after = nullptr;
    void * after_arg = nullptr;
};

} // namespace

/* A client's callbacks, kept by its interpreter; dispatch thread only (and the interpreter's end,
 * once nothing of it is queued). */
struct ClientCallbacks {
    PythonInterp * interp = nullptr;
    std::deque<QueuedJob> queue;
    CallbackLane * lane = nullptr;
    bool lane_refused = false; /* no thread could be started: the callbacks run on the dispatch thread */
    bool busy = false;         /* the lane still runs a callback the dispatch thread stopped waiting for */
    bool listed = false;       /* in the ring */
    Clock::duration credit = kCreditMax;
    Clock::time_point credit_at;
    uint64_t overran_event = kNoEvent;
    /* The callbacks handed to the lane at once, what each learnt, how many of them the lane ran
     * (it stops once they took kTurnSlice), and when they were handed over. */
    std::vector<QueuedJob> batch;
    std::vector<CallbackRun> runs;
    std::atomic<size_t> ran{0};
    Clock::time_point started;
    Clock::time_point stopped_waiting; /* for a batch that did not return in time */
};

namespace {

/* Clients with callbacks waiting, in turn order. */
std::deque<ClientCallbacks *> ring;
int jobs_waiting = 0;
bool turn_posted = false;
bool in_turn = false; /* a turn posts the next one when it ends */
Clock::time_point turn_at;
Clock::time_point pause_until; /* the dispatch thread's own time after a long turn */

void turn(void *);

uint64_t current_event() {
    EventQueueStats stats;
    event_queue_get_stats(&stats);
    return stats.events_run;
}

void refill(ClientCallbacks * c, Clock::time_point now) {
    c->credit = std::min(kCreditMax, c->credit + (now - c->credit_at) / kClientShareDivisor);
    c->credit_at = now;
}

/* When the client may run its next callback; Clock::time_point::max() while its lane is busy. */
Clock::time_point eligible_at(ClientCallbacks * c, Clock::time_point now) {
    if (c->busy) return Clock::time_point::max();
    refill(c, now);
    if (c->credit > Clock::duration::zero()) return now;
    return now + (Clock::duration(1) - c->credit) * kClientShareDivisor;
}

void unlist(ClientCallbacks * c) {
    if (!c->listed) return;
    ring.erase(std::find(ring.begin(), ring.end(), c));
    c->listed = false;
}

/* Posts the next turn for when the first client is eligible, not before the pause; an earlier
 * time than the one posted replaces it. */
void schedule() {
    if (in_turn) return;
    Clock::time_point now = Clock::now();
    Clock::time_point when = Clock::time_point::max();
    for (ClientCallbacks * c : ring) when = std::min(when, eligible_at(c, now));
    if (when == Clock::time_point::max()) return;
    when = std::max(when, pause_until);
    if (turn_posted) {
        if (turn_at <= when) return;
        cancel_event(turn, nullptr, 0);
    }
    turn_posted = true;
    turn_at = when;
    if (when <= now) {
        post_event(turn, nullptr);
        return;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - now).count() + 1;
    post_event_delayed(turn, nullptr, static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
}

/* The next client in turn that may run a callback now, moved to the back of the ring. */
ClientCallbacks * next_eligible(Clock::time_point now) {
    for (size_t i = 0; i < ring.size(); i++) {
        ClientCallbacks * c = ring.front();
        ring.pop_front();
        ring.push_back(c);
        if (eligible_at(c, now) <= now) return c;
    }
    return nullptr;
}

const char * peer_of(PythonInterp * interp) {
    ClientInfo * client = client_info_find_by_interp(interp);
    TcfChannel * host = client != nullptr ? client_info_get_channel(client, 0) : nullptr;
    return host != nullptr && host->peer_name != nullptr ? host->peer_name : "?";
}

void log_line(const char * text) {
    log_trace(0, "%s", text);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

/* A callback past its budget: a line in the log and on standard error, and a client whose
 * callback had to be cut off is closed. */
void report_overrun(PythonInterp * interp, const CallbackRun & run) {
    bool cut = run.overrun == PythonBudgetEnd::CutOff;
    char text[256];
    snprintf(text, sizeof text, "%s: a callback of client %s held the dispatch thread past %lld ms: %s",
             run.overrun_what, peer_of(interp), static_cast<long long>(kCallbackBudget.count()),
             cut ? "cut off, and the client closed" : "interrupted with TimeoutError");
    log_line(text);
    ClientInfo * client = client_info_find_by_interp(interp);
    TcfChannel * host = client != nullptr ? client_info_get_channel(client, 0) : nullptr;
    if (cut && host != nullptr && host->state != CHANNEL_DISCONNECTED)
        host->close(host, set_errno_msg(ERR_UNSPECIFIED, "a script callback held the dispatch thread too long"));
}

/* Whether the batch's job i is not to call the script: a callback of the client queued in the
 * same dispatch event ran past its time, before or earlier in this batch. */
bool skipped(const ClientCallbacks * c, size_t i) {
    uint64_t event = c->batch[i].event;
    if (event == c->overran_event) return true;
    for (size_t j = 0; j < i; j++) {
        if (c->batch[j].event == event && c->runs[j].overrun != PythonBudgetEnd::InTime) return true;
    }
    return false;
}

/* Where the callbacks run: the lane's thread, or the dispatch thread for a client without one.
 * One after the other, until they took kTurnSlice. */
void run_batch(void * arg) {
    auto * c = static_cast<ClientCallbacks *>(arg);
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < c->batch.size(); i++) {
        if (i > 0 && Clock::now() - start >= kTurnSlice) break;
        c->runs[i].skip = skipped(c, i);
        current_run = &c->runs[i];
        c->batch[i].job->run(c->interp);
        current_run = nullptr;
        c->ran.store(i + 1);
    }
}

/* Dispatch thread, once the lane has returned the batch: the dispatch thread's time it gave the
 * batch (until waited_until; one it stopped waiting for ran on without it) is spent, overruns
 * reported, the jobs it ran finished, the others queued again first. The interpreter's holds go
 * last: they may let the interpreter, and c, go. */
void complete(ClientCallbacks * c, Clock::time_point waited_until) {
    refill(c, Clock::now());
    c->credit -= waited_until - c->started;
    size_t ran = c->ran.load();
    for (size_t i = c->batch.size(); i-- > ran;) c->queue.push_front(c->batch[i]);
    if (!c->queue.empty() && !c->listed) {
        ring.push_back(c);
        c->listed = true;
    }
    std::vector<QueuedJob> done(c->batch.begin(), c->batch.begin() + static_cast<std::ptrdiff_t>(ran));
    std::vector<CallbackRun> runs(c->runs.begin(), c->runs.begin() + static_cast<std::ptrdiff_t>(ran));
    c->batch.clear();
    c->runs.clear();
    PythonInterp * interp = c->interp;
    for (size_t i = 0; i < done.size(); i++) {
        if (runs[i].overrun == PythonBudgetEnd::InTime) continue;
        c->overran_event = done[i].event;
        report_overrun(interp, runs[i]);
    }
    for (const QueuedJob & queued : done) {
        queued.job->finish(interp);
        delete queued.job;
        jobs_waiting--;
    }
    for (size_t i = 0; i < done.size(); i++) python_interp_release(interp);
}

/* The lane returned callbacks the dispatch thread stopped waiting for. */
void late_return(void * arg) {
    auto * c = static_cast<ClientCallbacks *>(arg);
    c->busy = false;
    complete(c, c->stopped_waiting);
    schedule();
}

/* A lane for the client, started at its first callback. */
CallbackLane * lane_of(ClientCallbacks * c) {
    if (c->lane != nullptr || c->lane_refused) return c->lane;
    c->lane = callback_lane_start();
    if (c->lane != nullptr) return c->lane;
    c->lane_refused = true;
    char text[256];
    snprintf(text, sizeof text, "CTcf: no callback thread for client %s (%s): its callbacks run on the dispatch thread",
             peer_of(c->interp), errno_to_str(errno));
    log_line(text);
    return nullptr;
}

/* A client whose lane is busy with a callback that does not return runs its marks at once: what
 * waits for its earlier callbacks must not wait for that one. */
void run_marks(ClientCallbacks * c) {
    std::vector<QueuedJob> marks;
    for (auto it = c->queue.begin(); it != c->queue.end();) {
        if (it->job != nullptr) {
            ++it;
            continue;
        }
        marks.push_back(*it);
        it = c->queue.erase(it);
    }
    if (c->queue.empty()) unlist(c);
    for (const QueuedJob & mark : marks) mark.after(mark.after_arg);
}

/* Runs the client's next callbacks, those queued before its next mark: on its lane, waited for
 * at most kCallbackWait. */
void run_next(ClientCallbacks * c) {
    if (c->queue.front().job == nullptr) {
        QueuedJob mark = c->queue.front();
        c->queue.pop_front();
        if (c->queue.empty()) unlist(c);
        mark.after(mark.after_arg);
        return;
    }
    while (!c->queue.empty() && c->queue.front().job != nullptr) {
        c->batch.push_back(c->queue.front());
        c->queue.pop_front();
    }
    if (c->queue.empty()) unlist(c);
    c->runs.assign(c->batch.size(), CallbackRun{});
    c->ran.store(0);
    c->started = Clock::now();
    CallbackLane * lane = lane_of(c);
    if (lane == nullptr) {
        run_batch(c);
    } else if (!callback_lane_hand(lane, run_batch, c, kCallbackWait, late_return)) {
        c->busy = true;
        c->stopped_waiting = Clock::now();
        char text[256];
        snprintf(text, sizeof text,
                 "%s: a callback of client %s has not returned after %d ms: the dispatch thread goes on, and the "
                 "client's further callbacks wait for it",
                 c->batch[std::min(c->ran.load(), c->batch.size() - 1)].job->what(), peer_of(c->interp),
                 CALLBACK_WAIT_MS);
        log_line(text);
        run_marks(c);
        return;
    }
    complete(c, Clock::now());
}

void turn(void *) {
    turn_posted = false;
    in_turn = true;
    Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now - start < kTurnSlice) {
        ClientCallbacks * c = next_eligible(now);
        if (c == nullptr) break;
        run_next(c);
        now = Clock::now();
    }
    if (now - start >= kTurnSlice) pause_until = now + (now - start);
    in_turn = false;
    schedule();
}

/* Drops a reference where the client's callbacks run. */
class ReleaseJob : public CallbackJob {
public:
    explicit ReleaseJob(PyObject * object) : CallbackJob("CTcf: releasing a script's object"), object_(object) {}
    void run(PythonInterp * interp) override {
        python_lock(interp);
        python_budget_begin(interp, kCallbackBudget, kCallbackGrace);
        Py_DECREF(object_);
        PythonBudgetEnd end = python_budget_end();
        if (end != PythonBudgetEnd::InTime && current_run->overrun == PythonBudgetEnd::InTime) {
            current_run->overrun = end;
            current_run->overrun_what = what();
        }
        python_unlock(interp);
    }

private:
    PyObject * object_;
};

} // namespace

namespace {

void enqueue(PythonInterp * interp, const QueuedJob & queued) {
    ClientCallbacks * c = interp->callbacks;
    if (c == nullptr) {
        c = new ClientCallbacks();
        c->interp = interp;
        c->credit_at = Clock::now();
        interp->callbacks = c;
    }
    c->queue.push_back(queued);
    if (!c->listed) {
        ring.push_back(c);
        c->listed = true;
    }
    schedule();
}

} // namespace

void callback_post(PythonInterp * interp, CallbackJob * job) {
    python_interp_hold(interp);
    jobs_waiting++;
    enqueue(interp, QueuedJob{job, current_event(), nullptr, nullptr});
}

void callback_after_queued(PythonInterp * interp, EventCallback after, void * arg) {
    ClientCallbacks * c = interp->callbacks;
    if (c == nullptr || c->busy || (c->queue.empty() && c->batch.empty())) {
        after(arg);
        return;
    }
    enqueue(interp, QueuedJob{nullptr, kNoEvent, after, arg});
}

void callback_release(PythonInterp * interp, PyObject * object) {
    if (object != nullptr) callback_post(interp, new ReleaseJob(object));
}

int callback_jobs_waiting() {
    return jobs_waiting;
}

bool callback_is_dispatch_side() {
    return in_dispatch_thread() || callback_lane_is_current();
}

void callback_interp_end(PythonInterp * interp) {
    ClientCallbacks * c = interp->callbacks;
    if (c == nullptr) return;
    interp->callbacks = nullptr;
    if (c->lane != nullptr) callback_lane_end(c->lane);
    delete c;
}

extern "C" {

PyObject * ctcf_call_budgeted(const char * what, PyObject * fn, PyObject * args, PyObject * kwargs) {
    PythonInterp * interp = python_current_interp();
    CallbackRun * run = current_run;
    if (run == nullptr || interp == nullptr) return PyObject_Call(fn, args, kwargs);
    if (run->skip) {
        PyErr_SetString(PyExc_TimeoutError,
                        "not called: a callback of this client ran past its time on the dispatch thread just before");
        return nullptr;
    }
    python_budget_begin(interp, kCallbackBudget, kCallbackGrace);
    PyObject * result = PyObject_Call(fn, args, kwargs);
    PythonBudgetEnd end = python_budget_end();
    if (end == PythonBudgetEnd::InTime) return result;
    /* The rest of this callback's calls are not made (a reply's second listener, say), and the
     * client's further callbacks of the same dispatch event neither. */
    run->skip = true;
    if (run->overrun == PythonBudgetEnd::InTime || end == PythonBudgetEnd::CutOff) {
        run->overrun = end;
        run->overrun_what = what;
    }
    return result;
}

} // extern "C"
