/* What the modules of the scripting services share about the interpreter host and nobody else
 * needs, and (C++ only) what the files of the host share among themselves. */
#ifndef SCRIPTING_PYTHON_INTERNAL_H
#define SCRIPTING_PYTHON_INTERNAL_H

#include "python_interp.h"
#include "thread_queue.h"

#ifdef __cplusplus
#include <stdarg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"

/* A greenlet registered with an interpreter: its thread states stay while any is registered.
 * The greenlet is held by a weak reference, so a dead greenlet's address reused by a new one
 * never matches. */
struct GreenletRecord {
    GreenletRecord * next;
    GreenletRecord * prev;
    PyObject * greenlet_ref; /* weak reference */
    PythonInterp * interp;
};

struct PythonInterp {
    PythonInterp * next; /* all interpreters, newest first */
    PythonInterp * prev;
    PyInterpreterState * state;
    PyObject * main_module;
    std::atomic<ThreadQueue *> queue;
    GreenletRecord greenlets; /* circular list head */
    /* Its life after the client: holds counts the owner and every piece of work on its way back
     * to it (python_interp_hold); an ending interpreter ends once none is left. */
    std::mutex life;
    std::condition_variable life_changed; /* holds reached 0 */
    int holds = 1;
    bool ending = false;
    void (*last_call)(PythonInterp * interp) = nullptr; /* python_interp_set_last_call */
    struct ClientCallbacks * callbacks = nullptr;       /* client_callbacks.cpp; dispatch thread */
    std::vector<PyObject *> handed_over;                /* python_interp_hand_over, under life */
    bool main_thread_adopted = false;                   /* interpreter thread only */
    /* Set by python_end_locked once the runtime has ended the interpreter, its lock still held. */
    std::atomic<bool> * ended_flag = nullptr;
};

/* What the files of the interpreter host share among themselves. */

/* Runtime start (python_runtime.cpp). */
/* Starts the runtime once, the lock tables and the hand-over thread first: 0, or -1 with errno;
 * after a failure the next call tries again. */
int python_runtime_start();
/* The runtime's main interpreter, which belongs to no client. */
PythonInterp * python_main_interp();
/* The directory of the running program, read once; NULL with errno, the failure printed. */
const std::string * python_executable_dir();

/* Starts fn(arg) on a thread that runs a client's Python off the dispatch thread (its set-up, its
 * end); fn ends with python_thread_end. Joined once finished, waited for a little at exit. 0, or
 * -1 with errno. */
int python_worker_start(void * (*fn)(void *), void * arg);

/* Thread states and the interpreter lock (python_lock.cpp). */
/* Deletes the calling thread's state in the main interpreter, for a thread that ends (the states
 * it has in client interpreters go with those). No lock level held. */
void python_thread_end();
/* Starts the hand-over thread once: 0, or -1 with errno. */
int python_start_handover();
/* Starts the thread that watches the Python steps of ended clients' ends once (python_end.cpp):
 * 0, or -1 with errno. */
int python_start_end_watch();
/* Takes a state the runtime made for the calling thread (at its start, or as a new interpreter's
 * first) as the thread's state in the interpreter. */
void python_adopt_thread_state(PythonInterp * interp, PyThreadState * state);
/* Ends the sub-interpreter in which the calling thread holds its innermost lock level (taken
 * with python_lock): every other thread state of it is deleted, and the level is left as
 * python_unlock would leave it. */
void python_end_locked(PythonInterp * interp);
/* Thread states of the interpreter that no lock level of ours made: threads its scripts started
 * that still run. Lock held in the interpreter. */
int python_count_script_threads(PythonInterp * interp);
/* The calling thread's state in the interpreter (made when it has none). */
PyThreadState * python_own_state(PythonInterp * interp);
/* Calls fn for every thread state of the interpreter but except (threads its scripts started
 * included); the caller holds the interpreter lock, in any interpreter. */
void python_each_state(PythonInterp * interp, PyThreadState * except, const std::function<void(PyThreadState *)> & fn);
/* Stops and joins the interpreter's threads: its interpreter thread and its callback thread, if it
 * has them. Only once nothing holds the interpreter (no callback is queued or runs). */
void python_interp_stop_thread(PythonInterp * interp);

/* A call made on the calling thread (lock held in interp) that must end within a budget, as a
 * callback on the dispatch thread must. Past the budget a watch thread interrupts it with
 * TimeoutError; when it goes on (it caught that) past a further grace, every line it runs from
 * then on raises TimeoutError, which ends it wherever Python code runs. A call blocked in C
 * (a sleep, a read) is interrupted only once it returns to Python code. python_budget_end,
 * lock still held, ends the watch and undoes what was left of the interruption (a pending
 * TimeoutError taken back, the thread's own trace put back in place of the cut-off's). Each thread
 * has its own watch; a watched call inside another of the same thread runs under the outer
 * one's budget. */
enum class PythonBudgetEnd { InTime, Interrupted, CutOff };
void python_budget_begin(PythonInterp * interp, std::chrono::milliseconds budget, std::chrono::milliseconds grace);
PythonBudgetEnd python_budget_end();

/* A call running on an interpreter thread, counted for as long as this lives: its script may
 * wait for the lock inside, so the hand-over thread watches the lock meanwhile. */
class PythonCallRunning {
public:
    PythonCallRunning();
    ~PythonCallRunning();
    PythonCallRunning(const PythonCallRunning &) = delete;
    PythonCallRunning & operator=(const PythonCallRunning &) = delete;
};

/* Exception conversion (python_errors.cpp). */
/* A converted exception: the framework code and the text it carries. */
struct PyErrorInfo {
    int code = ERR_UNSPECIFIED;
    std::string text;
};
/* Takes the pending exception into info (lock held); false when there is none. print: show
 * the traceback first. */
bool python_fetch_error(bool print, PyErrorInfo & info);
/* The framework error for a converted exception, in the calling thread's form (see
 * python_error_to_errno). */
int python_error_code_from(const PyErrorInfo & info);
/* The text of the calling thread's last failure made off the dispatch thread (the text printed
 * with its errno), for work that reports it on the dispatch thread; the caller may clear it. */
std::string & python_failure_text();
/* The text and a line end on standard error, flushed. */
void python_print_error_line(const char * text);

/* Call preparation (python_call.cpp). */
/* Whether format describes a tuple; else false with the failure set as python_fail does. */
bool python_format_ok(const char * format);
/* The function name resolves to and its argument tuple (lock held): 0, or the error code with
 * nothing held. */
int python_prepare_call(PythonInterp * interp, const char * name, const char * format, va_list ap,
                        PyObject ** fn, PyObject ** args);

extern "C" {
#endif

/* Stores the interpreter thread's queue in its interpreter (the starter calls it). */
void python_interp_publish_queue(PythonInterp * interp, ThreadQueue * queue);

/* One look at the interpreter lock (called without it): when a thread of another interpreter
 * waits while the holder's interpreter runs, or one of the count thread states in waiting (threads
 * of ours that have waited past the fixed wait) is not the holder's, asks the holder to let go
 * through the holder's own interpreter. A switch interval a script changed is put back first.
 * held: whether the lock was taken. 1 when a request was made. */
int python_gil_forward(PyThreadState * const * waiting, int count, int * held);
/* Records the runtime's switch interval as the one python_gil_forward keeps (once, at start). */
void python_gil_pin_interval(void);
/* The hand-over reads the runtime's private records, which only the release it was built
 * against lays out as its headers say. 0 when the running runtime's version (in the form of
 * Py_Version) is that release; else -1 with errno and the failure (python_fail) naming both. */
int python_gil_check_runtime(unsigned long running);

/* A thread state's asynchronous exception (python_async_exc.c), the interpreter lock held in any
 * interpreter. Set: t raises exc at its next look at pending work. Take back: clears t's
 * exception if it is still exc, and takes the interpreter's flag for it down once none of its
 * threads has one pending (PyThreadState_SetAsyncExc would leave the flag up). */
void python_set_async_exc(PyThreadState * t, PyObject * exc);
void python_take_back_async_exc(PyThreadState * t, PyObject * exc);

/* Makes the failure text into the calling thread's error: a message slot on base 0x20001 on the
 * dispatch thread, else errno 0x20001 with the text printed to standard error. Returns the code. */
int python_fail(const char * text);

#ifdef __cplusplus
}
#endif

#endif
