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
 * hand-over thread therefore looks at the lock every millisecond while a thread may be waiting
 * (one is in python_lock or python_restore_thread, or an interpreter thread runs a call) and
 * forwards a waiter's request to whichever interpreter runs at that moment (python_gil.c). */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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

/* What the hand-over thread looks at; made once and never freed, as the thread never ends. */
struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    bool on = true;
    bool started = false;
    int waiters = 0; /* threads taking the lock in python_lock or python_restore_thread */
    int calls = 0;   /* calls running on interpreter threads, whose scripts may wait inside */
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
    return handover->on && (handover->waiters > 0 || handover->calls > 0);
}

/* Counts a thread that may wait for the lock (count is waiters or calls), waking the hand-over
 * thread for the first; handover_done takes it back. */
void handover_need(int Handover::*count) {
    std::lock_guard<std::mutex> guard(handover->mutex);
    bool was = handover_active();
    handover->*count += 1;
    if (!was && handover_active()) handover->wake.notify_one();
}

void handover_done(int Handover::*count) {
    std::lock_guard<std::mutex> guard(handover->mutex);
    handover->*count -= 1;
}

/* A thread taking the lock, counted while it waits. */
struct LockWaiter {
    LockWaiter() { handover_need(&Handover::waiters); }
    ~LockWaiter() { handover_done(&Handover::waiters); }
    LockWaiter(const LockWaiter &) = delete;
    LockWaiter & operator=(const LockWaiter &) = delete;
};

void * handover_main(void *) {
    std::unique_lock<std::mutex> lock(handover->mutex);
    for (;;) {
        handover->wake.wait(lock, handover_active);
        lock.unlock();
        python_gil_forward();
        std::this_thread::sleep_for(kHandoverTick);
        lock.lock();
    }
    return nullptr;
}

void acquire_lock(PythonThreadRecord * rec) {
    LockWaiter waiting;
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

} // namespace

PythonCallRunning::PythonCallRunning() {
    handover_need(&Handover::calls);
}

PythonCallRunning::~PythonCallRunning() {
    handover_done(&Handover::calls);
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

void python_adopt_thread_state(PythonInterp * interp, PyThreadState * state) {
    TableLock guard;
    record_locked(interp, state);
}

void python_end_locked(PythonInterp * interp) {
    PyThreadState * mine = tl.held;
    LockFrame top = tl.frames.back();
    tl.frames.pop_back();
    drop_thread_states(interp, mine);
    Py_EndInterpreter(mine);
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

extern "C" {

int init_python_locks(void) {
    std::call_once(locks_once, [] {
        fatal_if_error(tcf_mutex_init(&table_mutex));
    });
    return 0;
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
        LockWaiter waiting;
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
