/* What the modules of the scripting services share about the interpreter host and nobody else
 * needs. */
#ifndef SCRIPTING_PYTHON_INTERNAL_H
#define SCRIPTING_PYTHON_INTERNAL_H

#include "python_interp.h"
#include "thread_queue.h"

#ifdef __cplusplus
#include <atomic>
#include <mutex>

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
    int holds = 1;
    bool ending = false;
    bool end_posted = false;
    bool linger_logged = false;
};

extern "C" {
#endif

/* Stores the interpreter thread's queue in its interpreter (the starter calls it). */
void python_interp_publish_queue(PythonInterp * interp, ThreadQueue * queue);

/* One look at the interpreter lock (called without it): when a thread of another interpreter
 * waits while the holder's interpreter runs, asks the holder to let go through the holder's own
 * interpreter. 1 when a request was forwarded. */
int python_gil_forward(void);

/* Makes the failure text into the calling thread's error: a message slot on base 0x20001 on the
 * dispatch thread, else errno 0x20001 with the text printed to standard error. Returns the code. */
int python_fail(const char * text);

#ifdef __cplusplus
}
#endif

#endif
