/* The CTcf module of every client sub-interpreter: the module functions scripts use to reach
 * the framework (dispatch thread test and hand-over, output notices, one-shot framework
 * callbacks, per-greenlet default context, wait tokens), the Coherence type (a per-greenlet
 * count of coherence sections) and the module's exception classes. The Token and Channel
 * types come from the channel module through ctcf_set_channel_types. */
#ifndef SCRIPTING_CTCF_MODULE_H
#define SCRIPTING_CTCF_MODULE_H

#include <stdint.h>

#include "client_info.h"
#include "python_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client property keys under which the module's exception classes are kept. */
#define CTCF_NODATAERROR_KEY "CTCF_NODATAERROR"
#define CTCF_CACHEMISSERROR_KEY "CTCF_CACHEMISSERROR"
#define CTCF_ERRNOERROR_KEY "CTCF_ERRNOERROR"
#define CTCF_CALLBACK_CAPSULE "CTCF_CALLBACK"

/* A framework function completed from Python through CTcf.callback, on the dispatch thread,
 * exactly once: with the value (borrowed) and error 0, or, when the capsule is dropped without
 * a callback, with NULL and an error. */
typedef void (*CtcfCallbackFn)(void * user, PythonInterp * interp, PyObject * value, int error);

/* What the channel module provides: the CTcf.Token and CTcf.Channel types and the maker of
 * wait tokens (a new reference, or NULL with a Python error). Set once before the first
 * client interpreter; types left NULL are not added. */
typedef struct CtcfChannelTypes {
    PyTypeObject * token_type;
    PyTypeObject * channel_type;
    PyObject * (*wait_token_new)(double delay);
} CtcfChannelTypes;
void ctcf_set_channel_types(const CtcfChannelTypes * types);

/* Makes the module in the client's interpreter and registers ctcf_client_dispose. 0, or -1
 * with errno; a failure leaves no module in the interpreter and no classes on the client, so
 * the call may be made again. */
int init_ctcf_module(ClientInfo * client);
/* The same in two steps, for a client set up off the dispatch thread. ctcf_module_make (any
 * thread) makes the module in the interpreter and gives its three exception classes (new
 * references): 0, or -1 with errno and nothing made. ctcf_module_attach (dispatch thread, the
 * interpreter already the client's) registers ctcf_client_dispose and keeps the classes on the
 * client: 0, or -1 with errno and the classes released. */
int ctcf_module_make(PythonInterp * interp, PyObject * classes[3]);
int ctcf_module_attach(ClientInfo * client, PyObject * classes[3]);
/* A capsule "CTCF_CALLBACK" for fn (new reference), or NULL with errno. Lock not needed. */
PyObject * ctcf_callback_new(ClientInfo * client, CtcfCallbackFn fn, void * user);

/* Calls a script's callable (lock held). In a client's callback (client_callbacks.h) under a
 * budget of 1 s, past which it is interrupted with TimeoutError, and cut off 0.5 s later (its
 * client then closed); each logged with what names the callback. Once a callback of a client ran
 * past its budget, the rest of that callback's calls, and the client's further callbacks from the
 * same dispatch event, are not made: NULL with TimeoutError. Otherwise the result as
 * PyObject_Call gives it. */
PyObject * ctcf_call_budgeted(const char * what, PyObject * fn, PyObject * args, PyObject * kwargs);

/* A delay given to CTcf in units of scale microseconds (seconds: 1e6, milliseconds: 1000), in
 * microseconds: 0 for zero or less, saturated at the longest representable. NaN and infinities
 * are refused with ValueError (returns -1). */
int ctcf_delay_usec(double delay, double scale, uint64_t * usec);
/* What one client interpreter may have posted through ctcf_post_after (invokeLaterWithDelay
 * calls, CTcf.Channel commands, wait tokens) and not yet run or dropped. Past it the call raises
 * RuntimeError instead of posting, so a script posting in a loop neither grows brelt nor holds
 * other clients up behind a backlog on the dispatch thread. */
#define CTCF_POSTED_MAX 256
/* Runs fn(arg) on the dispatch thread after usec microseconds (posted at once for 0); the
 * interpreter is held until then. One timer holds at most UINT32_MAX microseconds (about 71
 * minutes); longer delays re-arm until due. When the interpreter's client ends first, drop(arg)
 * runs instead, at the client's end. The post counts toward CTCF_POSTED_MAX until fn or drop (or
 * the callback they queue, once it starts) calls ctcf_posted_done. Lock held: 0, or -1 with
 * RuntimeError set when the client has already ended or already has CTCF_POSTED_MAX posts not yet
 * run. */
int ctcf_post_after(PythonInterp * interp, void (*fn)(void *), void (*drop)(void *), void * arg, uint64_t usec);
/* The work of one ctcf_post_after is done: it counts no more. Any thread. */
void ctcf_posted_done(PythonInterp * interp);

/* Coherence of a greenlet in the calling interpreter (new reference, or None when absent and
 * create is 0); lock held. Each interpreter keeps its own, released when it ends. */
PyObject * coherence_of(PyObject * greenlet, int create);
/* The greenlet's coherence level in the calling interpreter, 0 when it has no Coherence; lock
 * held. */
int coherence_level(PyObject * greenlet);
void coherence_set_cache_miss(PyObject * greenlet, int value);
/* pending += delta for a Coherence (None: nothing, 0); returns the new value. */
int coherence_add_pending(PyObject * coherence, int delta);

#ifdef __cplusplus
}
#endif

#endif
