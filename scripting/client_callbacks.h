/* A client's callbacks and their fair share of the dispatch thread. Whatever of a client's Python
 * the dispatch thread would run as a callback (a CTcf.invokeLaterWithDelay call, a wait token's
 * end, a Token's reply with its listener, a target event for its Channel object) is queued here
 * per client, in order, and run on the client's callback thread (callback_lane.h) while the
 * dispatch thread waits for it at most CALLBACK_WAIT_MS.
 *
 * The time each client's callbacks take is accounted: a client past its share of the dispatch
 * thread waits while the others' callbacks, events and I/O run, and after a run of callbacks that
 * took long the dispatch thread spends as long on everything else before it runs callbacks again.
 * So whatever a script posts, the others' commands wait at most about one callback's wait, and a
 * callback that does not return (blocked in C, or spinning in it) holds only its own client.
 * C++ only: what the scripting services use among themselves. */
#ifndef SCRIPTING_CLIENT_CALLBACKS_H
#define SCRIPTING_CLIENT_CALLBACKS_H

#include <Python.h>

#include <chrono>

#include "events.h"
#include "python_internal.h"

/* How long a callback may run before it is interrupted with TimeoutError, and how long it may go
 * on after that before it is cut off (every line raises; its client is closed). */
constexpr std::chrono::milliseconds kCallbackBudget{1000};
constexpr std::chrono::milliseconds kCallbackGrace{500};
/* How long the dispatch thread waits for one callback before it turns to other work: a little
 * past the budget, so a callback that the interruption ends still ends while it waits. */
#define CALLBACK_WAIT_MS 1100

/* One piece of a client's Python that runs where its callbacks run. */
class CallbackJob {
public:
    explicit CallbackJob(const char * what) : what_(what) {}
    virtual ~CallbackJob() = default;
    CallbackJob(const CallbackJob &) = delete;
    CallbackJob & operator=(const CallbackJob &) = delete;

    /* The Python part, on the client's callback thread (on the dispatch thread when no thread
     * could be started for it); takes the interpreter lock itself, touches nothing that belongs
     * to the dispatch thread (client records, channels, error reports). */
    virtual void run(PythonInterp * interp) = 0;
    /* Then, on the dispatch thread, what belongs there; the job is deleted after it. */
    virtual void finish(PythonInterp *) {}
    /* Names the kind of callback in log lines. */
    const char * what() const {
        return what_;
    }

private:
    const char * what_;
};

/* Dispatch thread: queues the job behind the client's earlier ones and holds the interpreter until
 * the job has finished. */
void callback_post(PythonInterp * interp, CallbackJob * job);
/* Dispatch thread: drops the reference where the client's callbacks run, as the last reference to
 * a script's object runs the script's code (its finaliser). */
void callback_release(PythonInterp * interp, PyObject * object);

/* Dispatch thread: runs after(arg) once the client's callbacks queued so far have run (at once
 * when none is), or, should one of them not return in the dispatch thread's wait, then. */
void callback_after_queued(PythonInterp * interp, EventCallback after, void * arg);

/* Whether the calling thread stands for the dispatch thread to a script: the dispatch thread
 * itself, or a client's callback thread. */
bool callback_is_dispatch_side();

/* Callbacks of all clients queued or running, and releases waiting (tests). Dispatch thread. */
int callback_jobs_waiting();

/* The end of an interpreter: its callback thread is ended and joined. Nothing of the client's
 * callbacks may be queued or run (the interpreter's holds are all given back). */
void callback_interp_end(PythonInterp * interp);

#endif
