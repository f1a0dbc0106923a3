/* Asynchronous exceptions of thread states, set and taken back with the runtime's own flags.
 *
 * The runtime looks for a thread's pending asynchronous exception only while a flag of the
 * thread's interpreter is up, and only a thread that finds one of its own takes the flag down.
 * PyThreadState_SetAsyncExc raises the flag even when it clears an exception, so clearing with it
 * leaves the flag up with nothing pending; with a trace function on (a script's sys.settrace, a
 * debugger), the runtime then looks again and again at a traced function's first instruction and
 * never gets past it. Taking an exception back here takes the flag down too once no thread of
 * the interpreter has one pending, as the runtime does when it raises one.
 *
 * The flags are read with the runtime's internal headers (C only, like python_gil.c, and as
 * there only with the release those headers came from). */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_ceval.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"
#include "internal/pycore_runtime.h"

#include "python_internal.h"

void python_set_async_exc(PyThreadState * t, PyObject * exc) {
    Py_INCREF(exc);
    Py_XSETREF(t->async_exc, exc);
    _PyEval_SignalAsyncExc(t->interp);
}

/* The interpreter's look-at-pending-work flag, as the runtime computes it. */
static void recompute_eval_breaker(PyInterpreterState * interp) {
    struct _ceval_runtime_state * ceval = &_PyRuntime.ceval;
    struct _ceval_state * ceval2 = &interp->ceval;
    _Py_atomic_store_relaxed(
        &ceval2->eval_breaker,
        _Py_atomic_load_relaxed(&ceval2->gil_drop_request) |
            (_Py_atomic_load_relaxed(&ceval->signals_pending) && _Py_ThreadCanHandleSignals(interp)) |
            (_Py_atomic_load_relaxed(&ceval2->pending.calls_to_do) && _Py_ThreadCanHandlePendingCalls()) |
            ceval2->pending.async_exc);
}

void python_take_back_async_exc(PyThreadState * t, PyObject * exc) {
    if (t->async_exc == exc) Py_CLEAR(t->async_exc);
    PyInterpreterState * interp = t->interp;
    if (!interp->ceval.pending.async_exc) return;
    int pending = 0;
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    for (PyThreadState * s = interp->threads.head; s != NULL && !pending; s = s->next) pending = s->async_exc != NULL;
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    if (pending) return;
    interp->ceval.pending.async_exc = 0;
    recompute_eval_breaker(interp);
}
