/* The end of an ended client's interpreter, off the dispatch thread.
 *
 * Ends wait in a queue and run on threads of their own, a few at a time: they all need the one
 * interpreter lock, so more at once would only make every thread that needs it (the dispatch
 * thread, which serves every client, first) wait longer behind them.
 *
 * An end: the objects the client's dispose functions handed over are released, no thread may start
 * in the interpreter any more, and the package's clean-up runs (the interpreter's last call). Then
 * nothing of the client's Python may go on: what still runs a moment later (a run the package did
 * not stop, threads its scripts started) is interrupted with SystemExit, and what goes on after
 * that is cut off (SystemExit again, and at every line it runs). Once nothing of it runs and
 * nothing is on its way back to it, its exit functions run (threading's, then atexit's), its
 * interpreter thread is joined and the sub-interpreter ended (finalisers). The end's own Python
 * steps (the clean-up, the exit functions, the finalisers) have the same time and are stopped the
 * same way by a watch thread.
 *
 * Only Python code can be stopped: a thread blocked in a call (a sleep, a read, a lock) or in a
 * long computation in C keeps the interpreter until the call returns. Such an interpreter is
 * kept: it takes no place among the ends that run, and it counts toward PYTHON_KEPT_MAX, past
 * which new scripting clients are refused (python_kept_interps). */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "client_callbacks.h"
#include "events.h"
#include "python_internal.h"
#include "threads.h"
#include "trace.h"

/* The runtime's own request to look at pending asynchronous exceptions (exported; its header is
 * internal and C only). */
extern "C" void _PyEval_SignalAsyncExc(PyInterpreterState * interp);

namespace {

using Clock = std::chrono::steady_clock;

/* Ends running at once. */
constexpr int kEndsAtOnce = 4;
/* How long the package's clean-up, the exit functions and what still runs of the client after its
 * clean-up may go on before they are interrupted; how long after that before they are cut off. */
constexpr auto kBudget = std::chrono::milliseconds(1000);
constexpr auto kGrace = std::chrono::milliseconds(500);
/* How often an end looks whether what still runs has stopped, stopping it again (a thread may
 * catch SystemExit, or start another): soon while it is being stopped, seldom once it is kept. */
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
constexpr auto kKeptPoll = std::chrono::seconds(1);
/* An end running this long is stuck in a call that cannot be interrupted: it is kept. */
constexpr auto kStuckAfter = std::chrono::seconds(3);
/* Ends waiting behind running ends that all ran this long count toward PYTHON_KEPT_MAX: a queue
 * that does not move is not a burst of ends being worked off. */
constexpr auto kCountedAfter = std::chrono::seconds(1);

/* ---- stopping Python ------------------------------------------------------------------------- */

enum class Stop { Clear, Interrupt, CutOff };

/* The runtime looks for a pending SystemExit when a flag of the interpreter is set, which only a
 * thread that takes one clears again. Left set with none pending, a traced function would never
 * get past its first instruction (the runtime looks again and again). So once nothing is to be
 * stopped any more, the end's own thread takes one itself, which takes the flag down. Lock held in
 * the interpreter, no trace on this thread. */
void take_own_interrupt() {
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), PyExc_SystemExit);
    PyObject * globals = PyDict_New();
    PyObject * none = globals != nullptr ? PyRun_String("None", Py_eval_input, globals, globals) : nullptr;
    Py_XDECREF(none);
    Py_XDECREF(globals);
    PyErr_Clear();
    Py_CLEAR(PyThreadState_Get()->async_exc);
}

/* A trace function that cuts off: every line, call and exception raises SystemExit (not a
 * return, so the exception travels out), also in a handler that caught the last one. */
int cut_off(PyObject *, PyFrameObject *, int what, PyObject *) {
    if (what == PyTrace_RETURN) return 0;
    PyErr_SetString(PyExc_SystemExit, "the client of this script has ended");
    return -1;
}

/* The interpreter lock held (in any interpreter; the main one, so no audit hook of a script's
 * interpreter can refuse the trace). An interrupt is a SystemExit the thread raises at its next
 * look at pending work (at least once per loop turn, even a loop that runs no line); a cut-off
 * adds the trace. Clear takes both back, for a thread that has nothing more to stop (the flag is
 * take_own_interrupt's). */
void stop_state(PyThreadState * t, Stop stop) {
    if (stop == Stop::Clear) {
        Py_CLEAR(t->async_exc);
        if (t->c_tracefunc == cut_off && _PyEval_SetTrace(t, nullptr, nullptr) != 0) PyErr_Clear();
        return;
    }
    Py_XSETREF(t->async_exc, Py_NewRef(PyExc_SystemExit));
    if (stop == Stop::CutOff && t->c_tracefunc != cut_off && _PyEval_SetTrace(t, cut_off, nullptr) != 0) PyErr_Clear();
}

/* Stops every thread state of the interpreter but except (no lock level held). */
void stop_others(PythonInterp * interp, PyThreadState * except, Stop stop) {
    PythonInterp * main = python_main_interp();
    python_lock(main);
    python_each_state(interp, except, [&](PyThreadState * t) { stop_state(t, stop); });
    _PyEval_SignalAsyncExc(interp->state);
    python_unlock(main);
}

/* The watch of the ends' own Python steps: the end's thread cannot stop itself while it runs a
 * step that does not return. */
struct Watched {
    PyThreadState * state;
    PyInterpreterState * interp;
    Clock::time_point next;
    Stop stage = Stop::Clear;
    /* The runtime has ended the interpreter (its thread states are gone): set with its lock held,
     * read with it held. */
    std::atomic<bool> gone{false};

    Watched(PyThreadState * s, PyInterpreterState * i, Clock::time_point n) : state(s), interp(i), next(n) {}
};

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Watched> steps;
    bool started = false;
};
Watch * watch = new Watch(); /* never freed: its thread never ends */

void * watch_main(void *) {
    std::unique_lock<std::mutex> lock(watch->mutex);
    for (;;) {
        Clock::time_point next = Clock::time_point::max();
        for (const Watched & w : watch->steps) next = std::min(next, w.next);
        if (next == Clock::time_point::max()) {
            watch->changed.wait(lock);
            continue;
        }
        if (watch->changed.wait_until(lock, next) == std::cv_status::no_timeout) continue;
        /* The steps are only taken off under this mutex, so their states stay while it is held. */
        Clock::time_point now = Clock::now();
        PythonInterp * main = python_main_interp();
        python_lock(main);
        for (Watched & w : watch->steps) {
            if (now < w.next || w.gone) continue;
            w.stage = w.stage == Stop::Clear ? Stop::Interrupt : Stop::CutOff;
            w.next = w.stage == Stop::Interrupt ? now + kGrace : now + kSettlePoll;
            stop_state(w.state, w.stage);
            _PyEval_SignalAsyncExc(w.interp);
        }
        python_unlock(main);
    }
    return nullptr;
}

/* Puts a step of this thread in the interpreter under the watch. */
std::list<Watched>::iterator watch_step(PythonInterp * interp) {
    PyThreadState * own = python_own_state(interp);
    std::lock_guard<std::mutex> guard(watch->mutex);
    auto step = watch->steps.emplace(watch->steps.end(), own, interp->state, Clock::now() + kBudget);
    watch->changed.notify_one();
    return step;
}

void unwatch_step(std::list<Watched>::iterator step) {
    std::lock_guard<std::mutex> guard(watch->mutex);
    watch->steps.erase(step);
}

/* Runs step (Python of the interpreter on this thread) under the watch; what it left pending on
 * the thread's state is cleared afterwards. */
template <typename Step>
void run_watched(PythonInterp * interp, Step step) {
    auto watched = watch_step(interp);
    step();
    unwatch_step(watched);
    PyThreadState * own = python_own_state(interp);
    python_lock(python_main_interp());
    stop_state(own, Stop::Clear);
    python_unlock(python_main_interp());
    python_lock(interp);
    take_own_interrupt();
    python_unlock(interp);
}

/* The interpreter's end, under the watch as the steps are (its finalisers run Python); the watch
 * leaves the thread's state alone once the runtime has ended the interpreter. */
void end_watched(PythonInterp * interp) {
    auto watched = watch_step(interp);
    interp->ended_flag = &watched->gone;
    interp_destroy(interp);
    unwatch_step(watched);
}

/* The interpreter has settled: what was left pending on the thread states of what was stopped
 * (and of ours that run no more of its Python) is taken back. */
void clear_stops(PythonInterp * interp) {
    PyThreadState * own = python_own_state(interp);
    python_lock(python_main_interp());
    python_each_state(interp, own, [](PyThreadState * t) { stop_state(t, Stop::Clear); });
    python_unlock(python_main_interp());
}

/* ---- the ends ---------------------------------------------------------------------------------- */

enum class EndState { Queued, Running, Kept };

struct EndRecord {
    PythonInterp * interp = nullptr;
    EndState state = EndState::Queued;
    Clock::time_point started; /* the end's start */
    bool logged = false;
};

/* Every ended client's interpreter not yet ended, in the order the clients ended. Never freed:
 * ends still running (kept ones) use their records while the process exits. */
std::mutex ends_mutex;
std::list<EndRecord> & ends = *new std::list<EndRecord>();
bool pump_posted;
bool recheck_posted;

void request_pump();

/* The record's place is free for the next end; it counts as kept. */
void keep(EndRecord * rec) {
    std::lock_guard<std::mutex> guard(ends_mutex);
    if (rec->state != EndState::Running) return;
    rec->state = EndState::Kept;
    request_pump();
}

/* From the client's clean-up on, no thread can start in the interpreter: the runtime refuses it
 * as for an isolated interpreter. What still runs cannot multiply while it is being stopped, and
 * the exit functions and finalisers cannot leave a thread behind (the runtime cannot end an
 * interpreter that still has one: it ends the process). */
void forbid_threads(PythonInterp * interp) {
    python_lock(interp);
    const_cast<PyConfig *>(_PyInterpreterState_GetConfig(interp->state))->_isolated_interpreter = 1;
    python_unlock(interp);
}

/* Nothing of the interpreter runs or is on its way back to it. */
bool settled(PythonInterp * interp) {
    python_lock(interp);
    int threads = python_count_script_threads(interp);
    bool held;
    {
        std::lock_guard<std::mutex> guard(interp->life);
        held = interp->holds != 0;
    }
    python_unlock(interp);
    return threads == 0 && !held;
}

void log_kept(EndRecord * rec, int threads) {
    if (rec->logged) return;
    rec->logged = true;
    const char * text =
        "Python interpreter of an ended client kept: its scripts still run in calls that cannot be "
        "interrupted";
    log_trace(0, "%s (%d threads)", text, threads);
    fprintf(stderr, "%s (%d threads)\n", text, threads);
    fflush(stderr);
}

/* Nothing is on its way back to the interpreter (no call queued or running): its thread goes,
 * whatever threads its scripts started still do. */
void stop_thread_when_idle(PythonInterp * interp) {
    {
        std::lock_guard<std::mutex> guard(interp->life);
        if (interp->holds != 0) return;
    }
    python_interp_stop_thread(interp);
}

/* Waits until the interpreter has settled, stopping what still runs of it: interrupted once
 * kBudget has passed, cut off kGrace later and again at every look. One that has not settled at
 * once is kept: waiting for it costs the other ends nothing. */
void settle(EndRecord * rec) {
    PythonInterp * interp = rec->interp;
    PyThreadState * own = python_own_state(interp);
    Stop stage = Stop::Clear;
    Clock::time_point next = Clock::now() + kBudget;
    for (;;) {
        stop_thread_when_idle(interp);
        if (settled(interp)) break;
        keep(rec);
        Clock::time_point now = Clock::now();
        if (stage == Stop::Clear && now >= next) {
            stage = Stop::Interrupt;
            next = now + kGrace;
            stop_others(interp, own, stage);
        } else if (stage != Stop::Clear && now >= next) {
            if (stage == Stop::CutOff) log_kept(rec, python_interp_script_threads(interp));
            stage = Stop::CutOff;
            next = now + (rec->logged ? std::chrono::milliseconds(kKeptPoll) : kSettlePoll);
            stop_others(interp, own, stage);
        }
        Clock::time_point look = now + (rec->logged ? std::chrono::milliseconds(kKeptPoll) : kSettlePoll);
        std::unique_lock<std::mutex> lock(interp->life);
        interp->life_changed.wait_until(lock, std::min(next, look));
    }
}

/* The objects the client's dispose functions handed over, released first. */
void release_handed_over(PythonInterp * interp) {
    std::vector<PyObject *> objects;
    {
        std::lock_guard<std::mutex> guard(interp->life);
        objects.swap(interp->handed_over);
    }
    if (objects.empty()) return;
    python_lock(interp);
    for (PyObject * object : objects) Py_DECREF(object);
    python_unlock(interp);
}

/* threading's exit functions (as its shutdown runs them; none may be added afterwards), then
 * atexit's, which are taken off as they run. */
const char kExitFunctions[] =
    "import sys as _end_sys, atexit as _end_atexit\n"
    "_end_threading = _end_sys.modules.get('threading')\n"
    "if _end_threading is not None:\n"
    "    _end_threading._SHUTTING_DOWN = True\n"
    "    _end_calls = list(_end_threading._threading_atexits)\n"
    "    _end_threading._threading_atexits.clear()\n"
    "    for _end_call in reversed(_end_calls):\n"
    "        try:\n"
    "            _end_call()\n"
    "        except BaseException:\n"
    "            import traceback as _end_traceback\n"
    "            _end_traceback.print_exc()\n"
    "_end_atexit._run_exitfuncs()\n";

void run_exit_functions(PythonInterp * interp) {
    if (python_exec(interp, kExitFunctions) != 0) python_failure_text().clear();
}

void * end_main(void * arg) {
    auto * rec = static_cast<EndRecord *>(arg);
    PythonInterp * interp = rec->interp;
    release_handed_over(interp);
    forbid_threads(interp);
    if (interp->last_call != nullptr) run_watched(interp, [&] { interp->last_call(interp); });
    python_interp_release(interp); /* the owner's hold */
    settle(rec);
    clear_stops(interp);
    run_watched(interp, [&] { run_exit_functions(interp); });
    python_interp_stop_thread(interp);
    end_watched(interp);
    {
        std::lock_guard<std::mutex> guard(ends_mutex);
        for (auto it = ends.begin(); it != ends.end(); ++it) {
            if (&*it != rec) continue;
            ends.erase(it);
            break;
        }
        request_pump();
    }
    python_thread_end();
    return nullptr;
}

void pump_now(void *);
void pump_later(void *);

/* ends_mutex held. */
void request_pump() {
    if (pump_posted) return;
    pump_posted = true;
    post_event(pump_now, nullptr);
}

/* ends_mutex held: the earliest time a running end may be found stuck. */
Clock::time_point next_stuck_locked() {
    Clock::time_point earliest = Clock::time_point::max();
    for (const EndRecord & rec : ends) {
        if (rec.state == EndState::Running && rec.started + kStuckAfter < earliest)
            earliest = rec.started + kStuckAfter;
    }
    return earliest;
}

/* Dispatch thread: ends stuck past kStuckAfter are kept, and queued ends take the free places.
 * While ends wait, a look again is due when a running one may be found stuck. */
void pump() {
    std::vector<EndRecord *> starting;
    Clock::time_point recheck = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> guard(ends_mutex);
        Clock::time_point now = Clock::now();
        int running = 0;
        for (EndRecord & rec : ends) {
            if (rec.state == EndState::Running && now - rec.started >= kStuckAfter) rec.state = EndState::Kept;
            if (rec.state == EndState::Running) running++;
        }
        bool waiting = false;
        for (EndRecord & rec : ends) {
            if (rec.state != EndState::Queued) continue;
            if (running == kEndsAtOnce) {
                waiting = true;
                break;
            }
            rec.state = EndState::Running;
            rec.started = now;
            starting.push_back(&rec);
            running++;
        }
        if (waiting && !recheck_posted) {
            recheck_posted = true;
            recheck = next_stuck_locked();
        }
    }
    for (EndRecord * rec : starting) {
        if (python_worker_start(end_main, rec) == 0) continue;
        /* No thread now (thread or memory limit): queued again and tried a little later. */
        std::lock_guard<std::mutex> guard(ends_mutex);
        rec->state = EndState::Queued;
        if (recheck_posted) continue;
        recheck_posted = true;
        recheck = Clock::now() + std::chrono::milliseconds(100);
    }
    if (recheck == Clock::time_point::max()) return;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(recheck - Clock::now()).count();
    post_event_delayed(pump_later, nullptr, static_cast<uint32_t>(delay > 0 ? delay : 0));
}

void pump_now(void *) {
    {
        std::lock_guard<std::mutex> guard(ends_mutex);
        pump_posted = false;
    }
    pump();
}

void pump_later(void *) {
    {
        std::lock_guard<std::mutex> guard(ends_mutex);
        recheck_posted = false;
    }
    pump();
}

/* Dispatch thread: the interpreter's end waits for its place. */
void queue_end(void * arg) {
    std::lock_guard<std::mutex> guard(ends_mutex);
    ends.emplace_back();
    ends.back().interp = static_cast<PythonInterp *>(arg);
    request_pump();
}

} // namespace

int python_start_end_watch() {
    std::lock_guard<std::mutex> guard(watch->mutex);
    if (watch->started) return 0;
    tcf_thread_t thread;
    int err = tcf_thread_create(&thread, nullptr, watch_main, nullptr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    pthread_detach(thread);
    watch->started = true;
    return 0;
}

extern "C" {

void interp_end_when_idle(PythonInterp * interp) {
    interp_closing(interp);
    /* The client's callbacks queued before its end (the listeners of commands its target channel
     * completed as it closed, say) run before the package's clean-up. */
    callback_after_queued(interp, queue_end, interp);
}

int python_kept_interps(void) {
    std::lock_guard<std::mutex> guard(ends_mutex);
    Clock::time_point now = Clock::now();
    int kept = 0, running = 0, slow = 0, queued = 0;
    for (const EndRecord & rec : ends) {
        if (rec.state == EndState::Kept) kept++;
        if (rec.state == EndState::Queued) queued++;
        if (rec.state != EndState::Running) continue;
        running++;
        if (now - rec.started >= kCountedAfter) slow++;
    }
    bool stalled = running == kEndsAtOnce && slow == running;
    return kept + running + (stalled ? queued : 0);
}

void python_interp_hand_over(PythonInterp * interp, PyObject * object) {
    std::lock_guard<std::mutex> guard(interp->life);
    interp->handed_over.push_back(object);
}

} // extern "C"
