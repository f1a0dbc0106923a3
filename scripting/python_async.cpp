/* Asynchronous calls: a call queued to the client's interpreter thread (started at the first
 * call), run there under the interpreter lock, and completed on the dispatch thread with the
 * result, or with the error the exception carried back. */
#include <errno.h>
#include <stdarg.h>

#include <mutex>

#include "errors.h"
#include "events.h"
#include "memory.h"
#include "python_internal.h"

namespace {

/* One queued asynchronous call. */
struct PythonCall {
    ThreadQueueEvent event; /* first: the queue hands this back */
    PythonInterp * interp;
    PyObject * callable;
    PyObject * args;
    PythonCallDone done;
    void * done_arg;
    PyObject * result;
    int failed;         /* the call raised */
    int fail_code;
    char * fail_text;   /* the exception's text, NULL when none */
};

void python_async_done(void * arg) {
    auto * call = static_cast<PythonCall *>(arg);
    int error = 0;
    if (call->failed) {
        PyErrorInfo info;
        info.code = call->fail_code;
        if (call->fail_text != nullptr) info.text = call->fail_text;
        error = python_error_code_from(info);
    }
    PythonInterp * interp = call->interp;
    call->done(call->done_arg, interp, call->result, error);
    if (call->result != nullptr) {
        python_lock(interp);
        Py_DECREF(call->result);
        python_unlock(interp);
    }
    loc_free(call->fail_text);
    delete call;
    python_interp_release(interp);
}

/* threading takes the thread that first imports it for the interpreter's main thread. A client's
 * set-up thread, which may import it first, gives that up as it leaves; the interpreter thread,
 * where the client's scripts run, takes it before its first call, as the thread that runs a plain
 * interpreter is its main thread. */
const char kAdoptMainThread[] =
    "import threading\n"
    "main = threading._main_thread\n"
    "if main._ident is None:\n"
    "    main._set_ident()\n"
    "    main._set_native_id()\n"
    "    main._set_tstate_lock()\n"
    "    with threading._active_limbo_lock:\n"
    "        threading._active[main._ident] = main\n";

/* Interpreter thread, lock held. */
void adopt_main_thread(PythonInterp * interp) {
    if (interp->main_thread_adopted) return;
    interp->main_thread_adopted = true;
    PyObject * globals = PyDict_New();
    PyObject * done = nullptr;
    if (globals != nullptr && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0)
        done = PyRun_String(kAdoptMainThread, Py_file_input, globals, globals);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(globals);
}

/* On the interpreter thread. The exception's text travels with the call, so the completion on
 * the dispatch thread can report it. */
void python_async_run(ThreadQueueEvent * event) {
    auto * call = reinterpret_cast<PythonCall *>(event);
    PythonCallRunning running;
    python_lock(call->interp);
    adopt_main_thread(call->interp);
    /* A call queued before its client ended is dropped: nobody waits for its answer. */
    if (python_interp_ending(call->interp)) {
        call->failed = 1;
        call->fail_code = ERR_CHANNEL_CLOSED;
    } else {
        call->result = PyObject_Call(call->callable, call->args, nullptr);
    }
    if (call->result == nullptr && !call->failed) {
        PyErrorInfo info;
        python_fetch_error(true, info);
        call->failed = 1;
        call->fail_code = info.code;
        if (!info.text.empty()) call->fail_text = loc_strdup(info.text.c_str());
    }
    Py_CLEAR(call->callable);
    Py_CLEAR(call->args);
    python_unlock(call->interp);
    post_event(python_async_done, call);
}

/* Held while an interpreter thread starts, so two first calls start one thread. */
std::mutex thread_start_mutex;

ThreadQueue * interp_thread_queue(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(thread_start_mutex);
    ThreadQueue * q = interp->queue.load();
    if (q != nullptr) return q;
    if (python_thread_start(interp) != 0) return nullptr;
    return interp->queue.load();
}

} // namespace

extern "C" {

int python_call_async(PythonCallDone done, void * arg, PythonInterp * interp, const char * name,
                      const char * format, ...) {
    if (!python_format_ok(format)) return -1;
    if (python_interp_ending(interp)) {
        errno = ERR_CHANNEL_CLOSED;
        return -1;
    }
    ThreadQueue * q = interp_thread_queue(interp);
    if (q == nullptr) return -1;
    PyObject * fn = nullptr;
    PyObject * args = nullptr;
    va_list ap;
    va_start(ap, format);
    python_lock(interp);
    int err = python_prepare_call(interp, name, format, ap, &fn, &args);
    python_unlock(interp);
    va_end(ap);
    if (err != 0) {
        errno = err;
        return -1;
    }
    auto * call = new PythonCall();
    call->event.handler = python_async_run;
    call->interp = interp;
    call->callable = fn;
    call->args = args;
    call->done = done;
    call->done_arg = arg;
    python_interp_hold(interp);
    thread_queue_post(q, &call->event);
    return 0;
}

} // extern "C"
