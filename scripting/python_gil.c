/* Hand-over of the interpreter lock between sub-interpreters.
 *
 * The runtime has one lock for all interpreters, but it asks the holder to let go through a flag
 * of the holder's own interpreter, and a waiter sets that flag only in its own interpreter. A
 * thread waiting with a state of one interpreter while a thread of another runs therefore waits
 * for the holder's whole burst, for ever when that holder's script spins. python_gil_forward
 * copies such a request to the interpreter whose code runs now; the hand-over thread of
 * python_lock.cpp calls it while someone may be waiting.
 *
 * The request flags are the runtime's own and are read with its internal headers, so this file
 * is C (the headers use C11 atomics) compiled as part of the runtime's core. Those records are
 * laid out as the headers say only in the release they came from, so scripting does not start
 * with any other runtime (python_gil_check_runtime).
 *
 * Why it cannot hang a thread: a holder that gives the lock up with the flag of the interpreter
 * it took the lock in set waits until another thread has taken it. The runtime clears that flag
 * whenever a thread takes the lock in that interpreter, so a flag seen set in an interpreter
 * that is not running belongs to a thread that is still waiting. A request is forwarded only
 * then, under the lock's own mutex so the holder and the waiter stay as seen, and a forwarded
 * flag left behind in an interpreter that stopped running is taken back before anything else.
 * A thread of ours that has waited past a fixed wait (python_lock.cpp keeps the list) is a waiter
 * for sure, so the holder is asked to let go for it even before the waiter's own request is up:
 * the waiter takes the lock, which ends the holder's wait. The holder is never one of those
 * waiters: a waiter that has taken the lock is the running state and is left out. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"

#include <errno.h>
#include <stdio.h>

#include "python_internal.h"

/* The interpreter whose flag was last set here; compared only, read through the list. */
static PyInterpreterState * forwarded;

/* Runtime's interpreter list held. The interpreter that has tstate among its threads, or NULL. */
static PyInterpreterState * owner_of(PyThreadState * tstate) {
    for (PyInterpreterState * interp = _PyRuntime.interpreters.head; interp != NULL; interp = interp->next) {
        for (PyThreadState * t = interp->threads.head; t != NULL; t = t->next) {
            if (t == tstate) return interp;
        }
    }
    return NULL;
}

/* Runtime's interpreter list held. */
static int listed(PyInterpreterState * wanted) {
    for (PyInterpreterState * interp = _PyRuntime.interpreters.head; interp != NULL; interp = interp->next) {
        if (interp == wanted) return 1;
    }
    return 0;
}

/* Runtime's interpreter list held: whether a thread of an interpreter other than running waits. */
static int waiter_elsewhere(PyInterpreterState * running) {
    for (PyInterpreterState * interp = _PyRuntime.interpreters.head; interp != NULL; interp = interp->next) {
        if (interp != running && _Py_atomic_load_relaxed(&interp->ceval.gil_drop_request)) return 1;
    }
    return 0;
}

/* Thread state currently running (lock taken), or NULL between a take and its swap. */
static PyThreadState * running_state(void) {
    return (PyThreadState *)_Py_atomic_load_relaxed(&_PyRuntime.gilstate.tstate_current);
}

/* Interpreter list and the lock's mutex held, the lock taken. force: a thread of ours has waited
 * past the fixed wait with a state other than the running one; ask the holder to let go whether
 * or not the waiter's own request is up yet (its own wait lasts the switch interval). */
static int forward_locked(int force) {
    PyThreadState * current = running_state();
    PyInterpreterState * running = current != NULL ? owner_of(current) : NULL;
    if (running == NULL) return 0;
    if (forwarded != NULL && forwarded != running) {
        /* Its holder has gone; a thread of it that still waits sets its flag again. */
        if (listed(forwarded)) _Py_atomic_store_relaxed(&forwarded->ceval.gil_drop_request, 0);
        forwarded = NULL;
    }
    if (!force && !waiter_elsewhere(running)) return 0;
    _Py_atomic_store_relaxed(&running->ceval.gil_drop_request, 1);
    _Py_atomic_store_relaxed(&running->ceval.eval_breaker, 1);
    forwarded = running;
    return 1;
}

/* The switch interval the runtime started with; 0 until pinned. */
static unsigned long pinned_interval;

void python_gil_pin_interval(void) {
    struct _gil_runtime_state * gil = &_PyRuntime.ceval.gil;
    pthread_mutex_lock(&gil->mutex);
    if (pinned_interval == 0) pinned_interval = gil->interval;
    pthread_mutex_unlock(&gil->mutex);
}

/* Lock's mutex held. A script's sys.setswitchinterval would set, for every client, how long a
 * waiter waits before it asks the holder to let go: the value is put back, and the waiters are
 * woken so they wait again with it. */
static int repin_locked(void) {
    struct _gil_runtime_state * gil = &_PyRuntime.ceval.gil;
    if (pinned_interval == 0 || gil->interval == pinned_interval) return 0;
    gil->interval = pinned_interval;
    pthread_cond_broadcast(&gil->cond);
    return 1;
}

int python_gil_forward(PyThreadState * const * waiting, int count, int * held) {
    struct _gil_runtime_state * gil = &_PyRuntime.ceval.gil;
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    pthread_mutex_lock(&gil->mutex);
    repin_locked();
    int done = 0;
    *held = _Py_atomic_load_relaxed(&gil->locked) > 0;
    if (*held) {
        PyThreadState * current = running_state();
        int force = 0;
        for (int i = 0; i < count && current != NULL; i++) force |= waiting[i] != current;
        done = forward_locked(force);
    }
    pthread_mutex_unlock(&gil->mutex);
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    return done;
}

/* "3.11.2", with the release level and serial of a release that is not final ("3.12.0rc1"). */
static void format_version(char * text, size_t size, unsigned long version) {
    static const char * const levels[] = {"a", "b", "rc"};
    unsigned long level = (version >> 4) & 0xF;
    int n = snprintf(text, size, "%lu.%lu.%lu", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF);
    if (level != 0xF && n > 0 && (size_t)n < size) {
        snprintf(text + n, size - (size_t)n, "%s%lu", level >= 0xA && level <= 0xC ? levels[level - 0xA] : "?",
                 version & 0xF);
    }
}

int python_gil_check_runtime(unsigned long running) {
    if (running == PY_VERSION_HEX) return 0;
    char built[32];
    char running_text[32];
    char text[160];
    format_version(built, sizeof built, PY_VERSION_HEX);
    format_version(running_text, sizeof running_text, running);
    snprintf(text, sizeof text, "Python scripting is not available: built for the Python %s runtime, running with %s",
             built, running_text);
    errno = python_fail(text);
    return -1;
}
