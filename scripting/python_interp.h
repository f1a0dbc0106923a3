/* Python interpreter host: the one-time start of the embedded runtime, one sub-interpreter per
 * client (PythonInterp), its module path, the interpreter lock with nesting per (OS thread,
 * interpreter), synchronous calls on the calling thread, asynchronous calls on the client's
 * interpreter thread whose completion returns to the dispatch thread, conversion between Python
 * exceptions and framework error codes, Python values rendered as JSON, and the debug console.
 *
 * Every Python object is touched only while the calling thread holds the interpreter lock taken
 * through python_lock. Each thread keeps one Python thread state per interpreter for the life of
 * the interpreter, so Python data of a thread (greenlets included) survives between two lock
 * periods. */
#ifndef SCRIPTING_PYTHON_INTERP_H
#define SCRIPTING_PYTHON_INTERP_H

#include <Python.h>

#include "streams.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PythonInterp PythonInterp;
struct ThreadQueue;

/* Completion of an asynchronous call, on the dispatch thread, called without the lock. The
 * result is borrowed (NULL on failure, error is then the framework error code). */
typedef void (*PythonCallDone)(void * arg, PythonInterp * interp, PyObject * result, int error);

/* Lengths of the module path buffers: a longer directory is refused. */
#define PYTHON_PATH_SIZE 260

/* Environment variable that turns the debug console on (set and not exactly "0"). */
#define PYTHON_DEBUG_CONSOLE_ENV "OKAP_QZCL_DEBUG_CONSOLE"

/* A new sub-interpreter (starting the runtime first when needed), or NULL with errno. */
PythonInterp * interp_create(void);
/* Stops its interpreter thread, ends the sub-interpreter and frees the record. Only for an
 * interpreter no other thread uses any more. */
void interp_destroy(PythonInterp * interp);

/* The end of an interpreter with its client. interp_closing (dispatch thread, before the
 * client's dispose functions) stops new calls to its thread and drops the queued ones;
 * interp_end_when_idle (after them) queues the end, which runs on a thread of its own (a few at
 * a time), so no Python code of the end (the last call, atexit handlers, finalisers) runs on the
 * dispatch thread: the handed-over objects are released, the last call is made, the owner's hold
 * given up; what still runs of the client's Python a moment later is interrupted with SystemExit
 * and then cut off; once nothing holds the interpreter and no thread of its scripts runs, no
 * thread may start in it any more, its thread is stopped and joined and the sub-interpreter
 * ended. One whose scripts are stuck in calls that cannot be interrupted is kept until they
 * return. */
void interp_closing(PythonInterp * interp);
void interp_end_when_idle(PythonInterp * interp);
/* Ended clients' interpreters kept because their scripts still run in calls that cannot be
 * interrupted (or whose end is stuck in one). Past PYTHON_KEPT_MAX new scripting clients are
 * refused. */
#define PYTHON_KEPT_MAX 32
int python_kept_interps(void);
/* Dispatch thread, at the client's end (after interp_closing): the reference goes with the
 * interpreter's end, which releases it on its own thread, so the dispatch thread does not wait
 * for the interpreter lock to drop it. */
void python_interp_hand_over(PythonInterp * interp, PyObject * object);
/* A function called first at the interpreter's end, on the end's thread, while calls of the
 * ended client may still run (a package's clean-up that stops them). Dispatch thread. */
void python_interp_set_last_call(PythonInterp * interp, void (*call)(PythonInterp * interp));
/* Work that will come back to the interpreter from the dispatch thread (a completion, a timer,
 * a reply) holds it until that work has run. Taken with the interpreter lock held, or on the
 * dispatch thread; released on any thread. */
void python_interp_hold(PythonInterp * interp);
void python_interp_release(PythonInterp * interp);
/* Whether the interpreter's client has ended: new work for it is refused. */
int python_interp_ending(PythonInterp * interp);
/* Threads the interpreter's scripts started that still run; lock not held. */
int python_interp_script_threads(PythonInterp * interp);
/* Number of sub-interpreters alive (tests). */
int python_interp_count(void);

/* One level of the interpreter lock for the calling thread, in the interpreter's context.
 * Levels nest on one thread, also across interpreters (the inner level swaps thread states and
 * the matching unlock swaps back). */
void python_lock(PythonInterp * interp);
void python_unlock(PythonInterp * interp);

/* Gives the interpreter lock up around a blocking call made while a python_lock level is held,
 * and takes it back. A python_lock nested in between takes the lock again for its level. */
PyThreadState * python_release_thread(void);
void python_restore_thread(PyThreadState * state);

/* Runs module-level source in __main__. 0, or -1 with errno. */
int python_exec(PythonInterp * interp, const char * source);
/* Calls "module.function" (or a function of __main__) with the values built by format, which
 * must describe a tuple. 0 with a new reference in *result, or -1 with errno. */
int python_call(PyObject ** result, PythonInterp * interp, const char * name, const char * format,
                ...);
/* Queues the call to the interpreter's thread (started on first use); done runs on the dispatch
 * thread. 0 when queued, or -1 with errno. */
int python_call_async(PythonCallDone done, void * arg, PythonInterp * interp, const char * name,
                      const char * format, ...);
/* 1 when the function named (as for python_call) declares at least count positional
 * parameters without a default in its signature (a caller must fill them: one with a default is
 * an option of the function's own, a *args catch-all none at all); 0 otherwise, also when there
 * is no such function or its signature cannot be read. */
int python_function_takes(PythonInterp * interp, const char * name, int count);
/* Puts a directory into the interpreter's sys.path, first (append 0) or last. 0, or -1. */
int python_add_path(PythonInterp * interp, const char * dir, int append);

/* The interpreter of the lock level the calling thread holds, or NULL. */
PythonInterp * python_current_interp(void);
/* The interpreter whose Python code calls (for functions called from Python; lock held). */
PythonInterp * python_calling_interp(void);
PyInterpreterState * python_interp_state(PythonInterp * interp);
struct ThreadQueue * python_interp_queue(PythonInterp * interp);

/* Error code of the pending Python exception (0 when none), which is cleared; on the dispatch
 * thread a message slot carrying the exception's text. print: show the traceback first. */
int python_error_to_errno(int print);
/* Sets OSError (code, text) and returns NULL; the text is the code's text on the dispatch thread
 * and None elsewhere. */
PyObject * python_raise_errno(int code);

/* Writes obj as compact JSON. Nothing is written unless the whole value converts: 0, or -1
 * with errno (a message slot naming what could not be converted). */
int python_to_json(PythonInterp * interp, OutputStream * out, PyObject * obj);

/* "%H:%M:%S.mmm000: C: <text>" on standard output, flushed, when the debug console is on. */
void debug_console_print(const char * text);

/* Once: the lock tables. */
void init_python_locks(void);

/* Greenlet interface, imported when the runtime starts. */
int python_greenlet_check(PyObject * obj);
/* New reference to the calling thread's current greenlet, or NULL with a Python error. */
PyObject * python_greenlet_current(void);
/* New reference to the greenlet's parent, or NULL (no parent: no Python error set). */
PyObject * python_greenlet_parent(PyObject * greenlet);
/* Throws typ(val) into the greenlet; the result as greenlet's throw gives it. */
PyObject * python_greenlet_throw(PyObject * greenlet, PyObject * typ, PyObject * val,
                                 PyObject * tb);

/* Benchmarks: whether a waiting thread's request to let go of the lock is forwarded to the
 * interpreter that runs (1, the default) or reaches only a holder of the waiter's own
 * interpreter. Returns the previous setting. */
int python_set_lock_handover(int on);

#ifdef __cplusplus
}
#endif

#endif
