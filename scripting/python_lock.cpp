/* The interpreter lock and the thread states it is taken with.
 *
 * The runtime has one interpreter lock (GIL) for all interpreters. A thread state is kept per
 * (OS thread, interpreter) for the life of the interpreter: deleting one while a greenlet still
 * has frames in its data stack would crash the greenlet's next switch. Whether a thread holds a
 * state is tracked here (thread_local), because the runtime's "current thread state" is the
 * lock holder's, whoever asks.
 *
 * The runtime asks a lock holder to let go only through the holder's own interpreter, so a
 * thread waiting with a state of another interpreter would wait for the holder's whole burst. A
 * hand-over thread therefore forwards a waiter's request to whichever interpreter runs at that
 * moment (python_gil.c). It looks every millisecond while a thread of ours waits in python_lock
 * or python_restore_thread, and asks the holder to let go for such a thread once it has waited
 * kForceAfter, whatever switch interval a script set. A script that gave the lock up inside the
 * runtime (a sleep, a read) and wants it back is not seen from here: while calls run on
 * interpreter threads the hand-over thread looks every millisecond while the lock is taken, and
 * ever less often, up to every kCallsTick, while it stays free (all scripts blocked: nobody
 * waits). With neither it sleeps. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"
#include "memory.h"
#include "python_internal.h"
#include "threads.h"

namespace {

constexpr unsigned kThreadBuckets = 511;

/* One thread's state in one interpreter. */
struct PythonThreadRecord {
    PythonThreadRecord * next; /* bucket chain */
    uint64_t thread_id;
    PythonInterp * interp;
    PyThreadState * tstate;
    int depth; /* python_lock levels of this thread in this interpreter not yet matched */
};

/* A lock level that changed the thread's state: taking the lock, or swapping to another
 * interpreter while holding it. Leaving it puts back prev (NULL: release the lock). */
struct LockFrame {
    PythonThreadRecord * rec;
    int depth;
    PyThreadState * prev;
};

struct ThreadLocks {
    uint64_t key = 0;
    PyThreadState * held = nullptr; /* the state this thread runs with while holding the lock */
    std::vector<LockFrame> frames;
    std::vector<PyThreadState *> released; /* held before each python_release_thread */
};

thread_local ThreadLocks tl;
std::atomic<uint64_t> next_thread_key{1};

std::once_flag locks_once;
tcf_mutex_t table_mutex;
PythonThreadRecord * table[kThreadBuckets];

constexpr auto kHandoverTick = std::chrono::milliseconds(1);
constexpr auto kCallsTick = std::chrono::milliseconds(50);
constexpr auto kForceAfter = std::chrono::milliseconds(5);

/* A thread of ours taking the lock with state, since when. */
struct Waiting {
    PyThreadState * state;
    std::chrono::steady_clock::time_point since;
};

/* What the hand-over thread looks at; made once and never freed, as the thread never ends. */
struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    bool on = true;
    bool started = false;
    std::vector<Waiting> waiting; /* threads taking the lock in python_lock or python_restore_thread */
    int calls = 0;                /* calls running on interpreter threads, whose scripts may wait inside */
};
Handover * handover = new Handover();

uint64_t thread_key() {
    if (tl.key == 0) tl.key = next_thread_key.fetch_add(1);
    return tl.key;
}

struct TableLock {
    TableLock() { tcf_mutex_lock(&table_mutex); }
    ~TableLock() { tcf_mutex_unlock(&table_mutex); }
    TableLock(const TableLock &) = delete;
    TableLock & operator=(const TableLock &) = delete;
};

/* Table mutex held. A state made here is kept until the interpreter ends. */
PythonThreadRecord * record_locked(PythonInterp * interp, PyThreadState * given = nullptr) {
    uint64_t id = thread_key();
    PythonThreadRecord ** slot = &table[id % kThreadBuckets];
    for (; *slot != nullptr; slot = &(*slot)->next) {
        if ((*slot)->thread_id == id && (*slot)->interp == interp) return *slot;
    }
    auto * rec = static_cast<PythonThreadRecord *>(loc_alloc_zero(sizeof(PythonThreadRecord)));
    rec->thread_id = id;
    rec->interp = interp;
    rec->tstate = given != nullptr ? given : PyThreadState_New(interp->state);
    *slot = rec;
    return rec;
}

bool handover_active() {
    return handover->on && (!handover->waiting.empty() || handover->calls > 0);
}

/* A thread taking the lock with state, counted while it waits; the hand-over thread is woken at
 * once to look at it. */
struct LockWaiter {
    explicit LockWaiter(PyThreadState * state) : state_(state) {
        std::lock_guard<std::mutex> guard(handover->mutex);
        handover->waiting.push_back(Waiting{state, std::chrono::steady_clock::now()});
        handover->wake.notify_one();
    }
    ~LockWaiter() {
        std::lock_guard<std::mutex> guard(handover->mutex);
        auto & w = handover->waiting;
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (it->state != state_) continue;
            w.erase(it);
            break;
        }
    }
    LockWaiter(const LockWaiter &) = delete;
    LockWaiter & operator=(const LockWaiter &) = delete;

private:
    PyThreadState * state_;
};

void * handover_main(void *) {
    std::vector<PyThreadState *> overdue;
    std::chrono::milliseconds idle_tick = kHandoverTick;
    std::unique_lock<std::mutex> lock(handover->mutex);
    for (;;) {
        handover->wake.wait(lock, handover_active);
        auto now = std::chrono::steady_clock::now();
        overdue.clear();
        for (const Waiting & w : handover->waiting) {
            if (now - w.since >= kForceAfter) overdue.push_back(w.state);
        }
        bool waiters = !handover->waiting.empty();
        /* Looked at with the list still held: a thread leaves it only once it has the lock, so
         * each one listed either holds the lock now (and is left out) or is sure to take it, and
         * a holder asked to let go for it never waits for a taker that does not come. */
        int held = 0;
        python_gil_forward(overdue.data(), static_cast<int>(overdue.size()), &held);
        /* A new waiter wakes the thread early. With none of ours, a lock that is taken while calls
         * run may have a script's thread waiting inside the runtime; a free lock has nobody
         * waiting (a waiter takes a free lock), as when every script sleeps: the looks then
         * grow apart up to kCallsTick (a free lock is also seen now and then between two
         * holders, which must not make the next waiter wait long). */
        if (waiters || held) {
            idle_tick = kHandoverTick;
            handover->wake.wait_for(lock, kHandoverTick);
        } else {
            idle_tick = std::min(2 * idle_tick, std::chrono::duration_cast<std::chrono::milliseconds>(kCallsTick));
            handover->wake.wait_for(lock, idle_tick, [] { return !handover->waiting.empty(); });
        }
    }
    return nullptr;
}

void acquire_lock(PythonThreadRecord * rec) {
    LockWaiter waiting(rec->tstate);
    PyEval_AcquireThread(rec->tstate);
}

/* Deletes every other state of the interpreter (lock held with ours), forgets the records. */
void drop_thread_states(PythonInterp * interp, PyThreadState * keep) {
    TableLock guard;
    for (auto & head : table) {
        for (PythonThreadRecord ** slot = &head; *slot != nullptr;) {
            PythonThreadRecord * rec = *slot;
            if (rec->interp != interp) {
                slot = &rec->next;
                continue;
            }
            *slot = rec->next;
            if (rec->tstate != keep) {
                PyThreadState_Clear(rec->tstate);
                PyThreadState_Delete(rec->tstate);
            }
            loc_free(rec);
        }
    }
}

/* One thread's watched call (python_budget_begin), as the watch thread sees it. A thread that
 * runs callbacks (the dispatch thread, a client's callback thread) has one, made at its first
 * watched call and dropped when the thread ends. */
struct BudgetWatch {
    int depth = 0; /* watched calls begun and not ended: only the outermost is watched */
    bool active = false;
    uint64_t generation = 0;
    PythonInterp * interp = nullptr;
    PyThreadState * state = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds grace{0};
    PythonBudgetEnd stage = PythonBudgetEnd::InTime;
    /* The thread's own trace (a script's sys.settrace, say) that the cut-off replaced, with a
     * reference to its object: put back when the call ends. */
    Py_tracefunc displaced_trace = nullptr;
    PyObject * displaced_trace_arg = nullptr;
};

/* The watches of all threads, and the one thread that interrupts calls past their time. */
struct Budget {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    uint64_t generations = 0; /* of watched calls, across all threads */
    std::vector<BudgetWatch *> watches;
};
Budget * budget = new Budget(); /* never freed: its thread never ends */

/* The calling thread's watch, listed with the watch thread while the thread lives. */
struct ThreadBudget {
    BudgetWatch * watch = nullptr;
    ~ThreadBudget() {
        if (watch == nullptr) return;
        std::lock_guard<std::mutex> guard(budget->mutex);
        auto & all = budget->watches;
        all.erase(std::remove(all.begin(), all.end(), watch), all.end());
        delete watch;
    }
};
thread_local ThreadBudget thread_budget;

/* Trace function of a call cut off: any line it runs raises. */
int cut_off(PyObject *, PyFrameObject *, int what, PyObject *) {
    if (what == PyTrace_RETURN) return 0;
    PyErr_SetString(PyExc_TimeoutError, "ran past its time on the dispatch thread");
    return -1;
}

/* Sets the trace of a thread state of a script's interpreter with the lock held in the main
 * interpreter, so no audit hook of the script's is asked (one could refuse, or block). Callers
 * hold a reference to the trace object it replaces: freed here, it would be freed in the wrong
 * interpreter. */
void set_trace_from_main(PyThreadState * t, Py_tracefunc func, PyObject * arg) {
    if (_PyEval_SetTrace(t, func, arg) != 0) PyErr_Clear();
}

/* Lock held in the main interpreter, budget mutex held, the call still running. */
void interrupt_locked(BudgetWatch * w) {
    if (w->stage == PythonBudgetEnd::InTime) {
        python_set_async_exc(w->state, PyExc_TimeoutError);
        w->stage = PythonBudgetEnd::Interrupted;
        w->deadline = std::chrono::steady_clock::now() + w->grace;
    } else if (w->stage == PythonBudgetEnd::Interrupted) {
        w->displaced_trace = w->state->c_tracefunc;
        w->displaced_trace_arg = Py_XNewRef(w->state->c_traceobj);
        set_trace_from_main(w->state, cut_off, nullptr);
        w->stage = PythonBudgetEnd::CutOff;
    }
}

/* Budget mutex held: the active watch due first that has something left to do, or NULL. */
BudgetWatch * next_due_locked() {
    BudgetWatch * first = nullptr;
    for (BudgetWatch * w : budget->watches) {
        if (!w->active || w->stage == PythonBudgetEnd::CutOff) continue;
        if (first == nullptr || w->deadline < first->deadline) first = w;
    }
    return first;
}

void * budget_main(void *) {
    std::unique_lock<std::mutex> lock(budget->mutex);
    for (;;) {
        budget->changed.wait(lock, [] { return next_due_locked() != nullptr; });
        BudgetWatch * w = next_due_locked();
        uint64_t generation = w->generation;
        auto deadline = w->deadline;
        /* Any change of the watches may bring an earlier deadline: look again then. */
        if (budget->changed.wait_until(lock, deadline) == std::cv_status::no_timeout) continue;
        if (next_due_locked() != w || w->generation != generation) continue;
        /* Past its time: the lock is taken (the hand-over makes the call let go), in the main
         * interpreter, where no script's audit hook runs; the call is still the same one when
         * the watch says so with the lock taken, as the call ends its watch holding the lock. */
        PythonInterp * main = python_main_interp();
        lock.unlock();
        python_lock(main);
        lock.lock();
        /* Its thread may have ended meanwhile, and a new watch may have the same address. */
        auto & all = budget->watches;
        if (std::find(all.begin(), all.end(), w) != all.end() && w->active && w->generation == generation)
            interrupt_locked(w);
        lock.unlock();
        python_unlock(main);
        lock.lock();
    }
    return nullptr;
}

} // namespace

void python_budget_begin(PythonInterp * interp, std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> guard(budget->mutex);
    BudgetWatch *& w = thread_budget.watch;
    if (w == nullptr) {
        w = new BudgetWatch();
        budget->watches.push_back(w);
    }
    if (w->depth++ > 0) return; /* inside a watched call: its budget holds */
    if (!budget->started) {
        tcf_thread_t thread;
        if (tcf_thread_create(&thread, nullptr, budget_main, nullptr) != 0) return; /* unwatched */
        pthread_detach(thread);
        budget->started = true;
    }
    w->active = true;
    w->generation = ++budget->generations;
    w->interp = interp;
    w->state = PyThreadState_Get();
    w->deadline = std::chrono::steady_clock::now() + limit;
    w->grace = grace;
    w->stage = PythonBudgetEnd::InTime;
    budget->changed.notify_one();
}

PythonBudgetEnd python_budget_end() {
    PythonBudgetEnd stage;
    PyThreadState * state;
    Py_tracefunc displaced_trace;
    PyObject * displaced_trace_arg;
    {
        std::lock_guard<std::mutex> guard(budget->mutex);
        BudgetWatch * w = thread_budget.watch;
        if (w == nullptr || w->depth == 0 || --w->depth > 0) return PythonBudgetEnd::InTime;
        if (!w->active) return PythonBudgetEnd::InTime;
        w->active = false;
        stage = w->stage;
        state = w->state;
        displaced_trace = std::exchange(w->displaced_trace, nullptr);
        displaced_trace_arg = std::exchange(w->displaced_trace_arg, nullptr);
        budget->changed.notify_one();
    }
    if (stage == PythonBudgetEnd::InTime) return stage;
    /* An interruption that came after the call ended must not reach whatever runs next. */
    python_take_back_async_exc(state, PyExc_TimeoutError);
    if (stage == PythonBudgetEnd::CutOff) {
        if (state->c_tracefunc == cut_off) {
            PythonInterp * main = python_main_interp();
            python_lock(main);
            set_trace_from_main(state, displaced_trace, displaced_trace_arg);
            python_unlock(main);
        }
        Py_XDECREF(displaced_trace_arg); /* back in the call's own interpreter */
    }
    return stage;
}

PythonCallRunning::PythonCallRunning() {
    std::lock_guard<std::mutex> guard(handover->mutex);
    if (handover->calls++ == 0) handover->wake.notify_one();
}

PythonCallRunning::~PythonCallRunning() {
    std::lock_guard<std::mutex> guard(handover->mutex);
    handover->calls--;
}

/* Starts the hand-over thread once: 0, or -1 with errno. */
int python_start_handover() {
    std::lock_guard<std::mutex> guard(handover->mutex);
    if (handover->started) return 0;
    tcf_thread_t thread;
    int err = tcf_thread_create(&thread, nullptr, handover_main, nullptr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    pthread_detach(thread);
    handover->started = true;
    return 0;
}

/* The main interpreter's first state: the runtime reuses its storage for a later first state, so
 * it is never deleted. */
PyThreadState * main_anchor;

void python_adopt_thread_state(PythonInterp * interp, PyThreadState * state) {
    TableLock guard;
    record_locked(interp, state);
    if (interp == python_main_interp()) main_anchor = state;
}

void python_end_locked(PythonInterp * interp) {
    PyThreadState * mine = tl.held;
    LockFrame top = tl.frames.back();
    tl.frames.pop_back();
    drop_thread_states(interp, mine);
    Py_EndInterpreter(mine);
    if (interp->ended_flag != nullptr) interp->ended_flag->store(true);
    /* The lock is still held with no state: back to the outer level's state, or release it
     * through the main interpreter's. */
    if (top.prev != nullptr) {
        PyThreadState_Swap(top.prev);
    } else {
        PyThreadState * main_state;
        {
            TableLock guard;
            main_state = record_locked(python_main_interp())->tstate;
        }
        PyThreadState_Swap(main_state);
        PyEval_ReleaseThread(main_state);
    }
    tl.held = top.prev;
}

void python_thread_end() {
    PythonThreadRecord * mine = nullptr;
    {
        TableLock guard;
        uint64_t id = thread_key();
        for (PythonThreadRecord ** slot = &table[id % kThreadBuckets]; *slot != nullptr; slot = &(*slot)->next) {
            if ((*slot)->thread_id != id || (*slot)->interp != python_main_interp()) continue;
            if ((*slot)->tstate == main_anchor) return;
            mine = *slot;
            *slot = mine->next;
            break;
        }
    }
    if (mine == nullptr) return;
    acquire_lock(mine);
    PyThreadState_Clear(mine->tstate);
    PyThreadState_DeleteCurrent(); /* lets the lock go */
    loc_free(mine);
}

/* Thread states of the interpreter that no lock level of ours made: threads its scripts started
 * that still run. Lock held in the interpreter. */
int python_count_script_threads(PythonInterp * interp) {
    int n = 0;
    TableLock guard;
    for (PyThreadState * t = PyInterpreterState_ThreadHead(interp->state); t != nullptr; t = PyThreadState_Next(t)) {
        bool ours = false;
        for (PythonThreadRecord * head : table) {
            for (PythonThreadRecord * rec = head; rec != nullptr && !ours; rec = rec->next) ours = rec->tstate == t;
        }
        if (!ours) n++;
    }
    return n;
}

PyThreadState * python_own_state(PythonInterp * interp) {
    TableLock guard;
    return record_locked(interp)->tstate;
}

void python_each_state(PythonInterp * interp, PyThreadState * except, const std::function<void(PyThreadState *)> & fn) {
    TableLock guard;
    for (PyThreadState * t = PyInterpreterState_ThreadHead(interp->state); t != nullptr; t = PyThreadState_Next(t)) {
        if (t != except) fn(t);
    }
}

extern "C" {

void init_python_locks(void) {
    std::call_once(locks_once, [] {
        fatal_if_error(tcf_mutex_init(&table_mutex));
    });
}

int python_set_lock_handover(int on) {
    std::lock_guard<std::mutex> guard(handover->mutex);
    bool was = handover->on;
    handover->on = on != 0;
    handover->wake.notify_one();
    return was ? 1 : 0;
}

void python_lock(PythonInterp * interp) {
    PythonThreadRecord * rec;
    int depth;
    {
        TableLock guard;
        rec = record_locked(interp);
        depth = ++rec->depth;
    }
    if (tl.held == rec->tstate) return;
    PyThreadState * prev = tl.held;
    if (prev != nullptr) PyThreadState_Swap(rec->tstate);
    else acquire_lock(rec);
    tl.held = rec->tstate;
    tl.frames.push_back(LockFrame{rec, depth, prev});
}

void python_unlock(PythonInterp * interp) {
    PythonThreadRecord * rec;
    int depth;
    {
        TableLock guard;
        rec = record_locked(interp);
        depth = --rec->depth;
    }
    if (tl.frames.empty()) return;
    LockFrame top = tl.frames.back();
    if (top.rec != rec || top.depth != depth + 1) return;
    tl.frames.pop_back();
    if (top.prev != nullptr) {
        PyThreadState_Swap(top.prev);
    } else if (tl.held != nullptr) {
        PyEval_ReleaseThread(rec->tstate);
    }
    tl.held = top.prev;
}

PyThreadState * python_release_thread(void) {
    PyThreadState * state = PyEval_SaveThread();
    tl.released.push_back(tl.held);
    tl.held = nullptr;
    return state;
}

/* Puts back what this thread held before: a thread that runs Python without a lock level of
 * ours (one started by a script) goes on holding none. */
void python_restore_thread(PyThreadState * state) {
    {
        LockWaiter waiting(state);
        PyEval_RestoreThread(state);
    }
    tl.held = tl.released.empty() ? nullptr : tl.released.back();
    if (!tl.released.empty()) tl.released.pop_back();
}

PythonInterp * python_current_interp(void) {
    if (tl.held == nullptr || tl.frames.empty()) return nullptr;
    PythonInterp * interp = tl.frames.back().rec->interp;
    return interp == python_main_interp() ? nullptr : interp;
}

} // extern "C"
