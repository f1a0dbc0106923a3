/* The CTcf module: per-client creation, the module functions, the Coherence type, one-shot
 * framework callbacks and the exception classes.
 *
 * A greenlet's Coherence and default context are kept per interpreter, in a table stored in the
 * interpreter's own dictionary, so they end with the interpreter. They are not stored on the
 * greenlet: the greenlet runtime keeps one main greenlet per OS thread for all interpreters, so
 * whatever one client's interpreter put on it would show in every other interpreter that runs on
 * that thread (the dispatch thread runs them all), and outlive the interpreter that put it there.
 * Each entry holds a weak reference to its greenlet: a new greenlet that reuses a dead one's
 * address starts with neither. */
#include "ctcf_module.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client_callbacks.h"
#include "errors.h"
#include "events.h"
#include "memory.h"
#include "python_internal.h"
#include "trace.h"

namespace {

/* Key and capsule name of the greenlet state table in the interpreter's dictionary. */
const char kGreenletStateKey[] = "CTcf.greenlet_state";

CtcfChannelTypes channel_types;

/* ---- Coherence ---- */

struct Coherence {
    PyObject_HEAD
    void * key; /* the greenlet it was made for; informational only */
    int count;
    int cache_miss_raised;
    int pending;
};

int coherence_init(PyObject * self, PyObject * args, PyObject * kwds) {
    static const char * keywords[] = {"key", nullptr};
    PyObject * key = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__init__", const_cast<char **>(keywords), &key)) return -1;
    if (!PyCapsule_CheckExact(key)) {
        PyErr_SetString(PyExc_TypeError,
            "key argument must be a capsule. Coherence object can only be created by CTcf.get_coherence()");
        return -1;
    }
    auto * c = reinterpret_cast<Coherence *>(self);
    c->key = PyCapsule_GetPointer(key, PyCapsule_GetName(key));
    c->count = 0;
    c->cache_miss_raised = 0;
    c->pending = 0;
    return 0;
}

PyObject * coherence_enter(PyObject * self, PyObject *) {
    reinterpret_cast<Coherence *>(self)->count++;
    Py_RETURN_NONE;
}

PyObject * coherence_exit(PyObject * self, PyObject *) {
    auto * c = reinterpret_cast<Coherence *>(self);
    if (c->count == 0) {
        PyErr_SetString(PyExc_RuntimeError,
            "The number of coherence.exit() calls must match the number of coherence.enter() calls");
        return nullptr;
    }
    c->count--;
    Py_RETURN_NONE;
}

PyObject * coherence_get_count(PyObject * self, void *) {
    return PyLong_FromLong(reinterpret_cast<Coherence *>(self)->count);
}

PyObject * coherence_get_cache_miss(PyObject * self, void *) {
    return PyBool_FromLong(reinterpret_cast<Coherence *>(self)->cache_miss_raised);
}

int coherence_set_cache_miss_attr(PyObject * self, PyObject * value, void *) {
    if (value == nullptr || !PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "The value of 'cacheMissRaised' must be a boolean.");
        return -1;
    }
    reinterpret_cast<Coherence *>(self)->cache_miss_raised = value == Py_True;
    return 0;
}

PyMethodDef coherence_methods[] = {
    {"enter", coherence_enter, METH_NOARGS, "enter () -> None\nEnter a coherence section"},
    {"exit", coherence_exit, METH_NOARGS, "exit () -> None\nExit a coherence section"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coherence_getset[] = {
    {"count", coherence_get_count, nullptr, "Coherence level", nullptr},
    {"cacheMissRaised", coherence_get_cache_miss, coherence_set_cache_miss_attr, "Cache-miss attribute.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject coherence_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
    t.tp_name = "CTcf.Coherence";
    t.tp_basicsize = sizeof(Coherence);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "TCF Cache Coherence type";
    t.tp_methods = coherence_methods;
    t.tp_getset = coherence_getset;
    t.tp_init = coherence_init;
    t.tp_new = PyType_GenericNew;
    return t;
}();

/* ---- greenlet state, per interpreter ---- */

/* What one interpreter keeps for one greenlet; each member a reference of its own or NULL. */
struct GreenletState {
    PyObject * greenlet_ref; /* weak reference */
    PyObject * coherence;
    PyObject * context; /* str */
};

/* The greenlet states of one interpreter, keyed by greenlet address. Lives in a capsule in the
 * interpreter's dictionary: ending the interpreter clears that dictionary and so releases every
 * object held here. */
class GreenletStateTable {
public:
    GreenletStateTable() = default;
    GreenletStateTable(const GreenletStateTable &) = delete;
    GreenletStateTable & operator=(const GreenletStateTable &) = delete;
    ~GreenletStateTable() {
        Map states;
        states.swap(states_);
        for (auto & [address, state] : states) release(state);
    }

    /* The live greenlet's state, or NULL. A dead greenlet's entry at that address is dropped. */
    GreenletState * find(PyObject * greenlet) {
        auto it = states_.find(greenlet);
        if (it == states_.end()) return nullptr;
        if (PyWeakref_GetObject(it->second.greenlet_ref) == greenlet) return &it->second;
        drop(it);
        return nullptr;
    }

    /* The greenlet's state, made empty when absent; NULL with a Python error. */
    GreenletState * find_or_add(PyObject * greenlet) {
        GreenletState * state = find(greenlet);
        if (state != nullptr) return state;
        PyObject * ref = PyWeakref_NewRef(greenlet, nullptr);
        if (ref == nullptr) return nullptr;
        if (states_.size() >= sweep_at_) sweep();
        return &states_.emplace(greenlet, GreenletState{ref, nullptr, nullptr}).first->second;
    }

    /* Forgets the greenlet's entry once it holds nothing. */
    void drop_if_empty(PyObject * greenlet) {
        auto it = states_.find(greenlet);
        if (it != states_.end() && it->second.coherence == nullptr && it->second.context == nullptr) drop(it);
    }

private:
    using Map = std::unordered_map<PyObject *, GreenletState>;

    static void release(GreenletState & state) {
        Py_CLEAR(state.greenlet_ref);
        Py_CLEAR(state.coherence);
        Py_CLEAR(state.context);
    }

    /* The entry leaves the map before its objects are released, which may run Python code. */
    void drop(Map::iterator it) {
        GreenletState state = it->second;
        states_.erase(it);
        release(state);
    }

    /* Drops the entries of dead greenlets; the next sweep waits until the table has doubled, so
     * the work per new entry stays constant however many greenlets live. */
    void sweep() {
        std::vector<GreenletState> dead;
        for (auto it = states_.begin(); it != states_.end();) {
            if (PyWeakref_GetObject(it->second.greenlet_ref) != Py_None) {
                ++it;
                continue;
            }
            dead.push_back(it->second);
            it = states_.erase(it);
        }
        sweep_at_ = std::max(kFirstSweep, 2 * states_.size());
        for (GreenletState & state : dead) release(state);
    }

    static constexpr size_t kFirstSweep = 64;
    Map states_;
    size_t sweep_at_ = kFirstSweep;
};

void greenlet_state_table_free(PyObject * capsule) {
    delete static_cast<GreenletStateTable *>(PyCapsule_GetPointer(capsule, kGreenletStateKey));
}

/* The calling interpreter's table; made when absent and create is set. NULL: none, or with
 * create set a Python error. Lock held. */
GreenletStateTable * greenlet_states(bool create) {
    PyObject * dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) {
        if (create) PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no state for CTcf");
        return nullptr;
    }
    PyObject * capsule = PyDict_GetItemString(dict, kGreenletStateKey);
    if (capsule != nullptr) {
        return static_cast<GreenletStateTable *>(PyCapsule_GetPointer(capsule, kGreenletStateKey));
    }
    if (!create) return nullptr;
    auto * table = new GreenletStateTable();
    capsule = PyCapsule_New(table, kGreenletStateKey, greenlet_state_table_free);
    if (capsule == nullptr) {
        delete table;
        return nullptr;
    }
    int rc = PyDict_SetItemString(dict, kGreenletStateKey, capsule);
    Py_DECREF(capsule);
    return rc == 0 ? table : nullptr;
}

/* The greenlet's state in the calling interpreter, or NULL. */
GreenletState * greenlet_state(PyObject * greenlet) {
    GreenletStateTable * table = greenlet_states(false);
    return table != nullptr ? table->find(greenlet) : nullptr;
}

Coherence * coherence_of_greenlet(PyObject * greenlet) {
    GreenletState * state = greenlet_state(greenlet);
    return state != nullptr ? reinterpret_cast<Coherence *>(state->coherence) : nullptr;
}

/* ---- module functions ---- */

PyObject * is_dispatch_thread(PyObject *, PyObject *) {
    return PyBool_FromLong(callback_is_dispatch_side() ? 1 : 0);
}

PyObject * get_coherence(PyObject *, PyObject * args, PyObject * kwds) {
    static const char * keywords[] = {"greenlet", "create", nullptr};
    PyObject * greenlet = nullptr;
    PyObject * create = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:get_coherence", const_cast<char **>(keywords), &greenlet,
                                     &create)) {
        return nullptr;
    }
    if (!python_greenlet_check(greenlet) || !PyBool_Check(create)) return PyErr_BadArgument(), nullptr;
    return coherence_of(greenlet, create == Py_True);
}

PyObject * context_reset(PyObject * greenlet) {
    GreenletState * state = greenlet_state(greenlet);
    if (state != nullptr) {
        Py_CLEAR(state->context);
        greenlet_states(false)->drop_if_empty(greenlet);
    }
    Py_RETURN_NONE;
}

PyObject * context_store(PyObject * greenlet, const char * ctx_id) {
    GreenletStateTable * table = greenlet_states(true);
    GreenletState * state = table != nullptr ? table->find_or_add(greenlet) : nullptr;
    if (state == nullptr) return nullptr;
    PyObject * text = PyUnicode_FromString(ctx_id);
    if (text == nullptr) return nullptr;
    Py_XSETREF(state->context, Py_NewRef(text));
    return text;
}

PyObject * context_read(PyObject * greenlet) {
    GreenletState * state = greenlet_state(greenlet);
    if (state == nullptr || state->context == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "None default context set for the ongoing command.");
        return nullptr;
    }
    return Py_NewRef(state->context);
}

PyObject * context(PyObject *, PyObject * args) {
    const char * ctx_id = nullptr;
    PyObject * reset = nullptr;
    if (!PyArg_ParseTuple(args, "zO:context", &ctx_id, &reset)) return nullptr;
    if (!PyBool_Check(reset)) {
        PyErr_SetString(PyExc_TypeError, "The second argument of 'context' must be a boolean.");
        return nullptr;
    }
    PyObject * g = python_greenlet_current();
    if (g == nullptr) return nullptr;
    PyObject * result = nullptr;
    if (reset == Py_True) result = context_reset(g);
    else if (ctx_id != nullptr) result = context_store(g, ctx_id);
    else result = context_read(g);
    Py_DECREF(g);
    return result;
}

PyObject * get_wait_token(PyObject *, PyObject * args) {
    double delay = 0;
    if (!PyArg_ParseTuple(args, "d:wait", &delay)) return nullptr;
    uint64_t usec = 0;
    if (ctcf_delay_usec(delay, 1e6, &usec) != 0) return nullptr;
    PyObject * g = python_greenlet_current();
    if (g == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "CTcf.getWaitToken() must be called from a greenlet.");
        return nullptr;
    }
    Coherence * c = coherence_of_greenlet(g);
    Py_DECREF(g);
    if (c != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "CTcf.getWaitToken() can't be called while in a coherence section.");
        return nullptr;
    }
    if (channel_types.wait_token_new == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "CTcf wait tokens are not available");
        return nullptr;
    }
    return channel_types.wait_token_new(delay);
}

/* Output notices on their way to the dispatch thread. One notice tells the dispatch thread to look
 * at a stream, and it looks at everything waiting there, so a notice for a stream that already has
 * one queued adds nothing: it is not queued again. An interpreter therefore has at most one notice
 * per stream on its way, however often a script announces. Other stream names would do nothing
 * there and are not posted at all. */
const char * const kNoticeStreams[] = {"stdin", "stdout", "stderr"};

std::mutex notices_mutex;
/* Per interpreter with notices queued: one bit per stream of kNoticeStreams. */
std::unordered_map<PythonInterp *, unsigned> * pending_notices;

struct IoNotice {
    PythonInterp * interp;
    unsigned stream; /* index into kNoticeStreams */
};

void notify_io_event(void * arg) {
    auto * notice = static_cast<IoNotice *>(arg);
    {
        /* Cleared before the stream is looked at: what a script announces from here on gets a
         * notice of its own. */
        std::lock_guard<std::mutex> guard(notices_mutex);
        auto it = pending_notices->find(notice->interp);
        it->second &= ~(1u << notice->stream);
        if (it->second == 0) pending_notices->erase(it);
    }
    ClientInfo * client = client_info_find_by_interp(notice->interp);
    if (client != nullptr) client_info_notify_io(client, kNoticeStreams[notice->stream]);
    python_interp_release(notice->interp);
    delete notice;
}

PyObject * notify_io(PyObject *, PyObject * args, PyObject * kwds) {
    static const char * keywords[] = {"stream", nullptr};
    const char * stream = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:notify_io", const_cast<char **>(keywords), &stream)) return nullptr;
    PythonInterp * interp = python_calling_interp();
    if (interp == nullptr) Py_RETURN_NONE;
    unsigned index = 0;
    while (index < std::size(kNoticeStreams) && strcmp(stream, kNoticeStreams[index]) != 0) index++;
    if (index == std::size(kNoticeStreams)) Py_RETURN_NONE;
    {
        std::lock_guard<std::mutex> guard(notices_mutex);
        if (pending_notices == nullptr) pending_notices = new std::unordered_map<PythonInterp *, unsigned>();
        unsigned & pending = (*pending_notices)[interp];
        if (pending & (1u << index)) Py_RETURN_NONE;
        pending |= 1u << index;
    }
    python_interp_hold(interp);
    post_event(notify_io_event, new IoNotice{interp, index});
    Py_RETURN_NONE;
}

/* A timer of a client's interpreter, which it holds until it runs. One longer than one
 * post_event_delayed can hold is re-armed until due. When the client ends first, the timer is
 * taken out and drop runs instead of fn. */
struct ClientTimer {
    PythonInterp * interp;
    void (*fn)(void *);
    void (*drop)(void *);
    void * arg;
    uint64_t left; /* microseconds still to wait */
    bool dropped;  /* its step is still on its way and only frees the record */
};

/* The timers not yet due or dropped, and how many posts each interpreter has whose work is not
 * done (at most CTCF_POSTED_MAX; an interpreter with none has no entry). A script's thread adds to
 * them, the dispatch thread takes from them. */
std::mutex timers_mutex;
std::unordered_set<ClientTimer *> * client_timers;
std::unordered_map<PythonInterp *, unsigned> * timers_per_interp;

void client_timer_step(void * p) {
    auto * timer = static_cast<ClientTimer *>(p);
    if (timer->dropped) {
        delete timer;
        return;
    }
    if (timer->left == 0) {
        {
            std::lock_guard<std::mutex> guard(timers_mutex);
            client_timers->erase(timer);
        }
        timer->fn(timer->arg);
        python_interp_release(timer->interp);
        delete timer;
        return;
    }
    uint32_t step = timer->left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timer->left);
    timer->left -= step;
    post_event_delayed(client_timer_step, timer, step);
}

/* Dispatch thread, at the client's end: its timers go now, so a long one keeps nothing. */
void drop_client_timers(PythonInterp * interp) {
    std::vector<ClientTimer *> mine;
    {
        std::lock_guard<std::mutex> guard(timers_mutex);
        if (client_timers == nullptr) return;
        for (ClientTimer * t : *client_timers) {
            if (t->interp == interp) mine.push_back(t);
        }
        for (ClientTimer * t : mine) client_timers->erase(t);
    }
    for (ClientTimer * t : mine) {
        bool removed = cancel_event(client_timer_step, t, 0) != 0;
        t->drop(t->arg);
        python_interp_release(interp);
        if (removed) delete t;
        else t->dropped = true;
    }
}

/* One CTcf.invokeLaterWithDelay call: its arguments (delay, callable, arguments...) and keywords,
 * held until it is called, or until it is dropped with its ended client. */
class DelayedCall : public CallbackJob {
public:
    DelayedCall(PythonInterp * interp, PyObject * args, PyObject * kwargs)
        : CallbackJob("CTcf.invokeLaterWithDelay"), owner(interp), args_(args), kwargs_(kwargs) {}

    PythonInterp * const owner;

    void run(PythonInterp * interp) override {
        ctcf_posted_done(interp); /* it runs: the script may post as much again */
        python_lock(interp);
        /* A client that ended gets no more calls: the objects go uncalled. */
        if (!python_interp_ending(interp)) call();
        Py_CLEAR(args_);
        Py_CLEAR(kwargs_);
        python_unlock(interp);
    }

    void finish(PythonInterp *) override {
        if (failed_) {
            const char * text = errno_to_str(python_error_code_from(failure_));
            log_trace(0, "invokeLaterWithDelay_dt(): error calling Python function (%s).", text);
            fprintf(stderr, "invokeLaterWithDelay_dt(): error calling Python function (%s).\n", text);
        }
    }

private:
    /* Lock held. A failure is kept for the dispatch thread, which reports it. */
    void call() {
        PyObject * fn = PyTuple_GET_ITEM(args_, 1);
        PyObject * rest = PyTuple_GetSlice(args_, 2, PyTuple_GET_SIZE(args_));
        PyObject * result = rest != nullptr ? ctcf_call_budgeted(what(), fn, rest, kwargs_) : nullptr;
        if (result == nullptr) failed_ = python_fetch_error(false, failure_);
        Py_XDECREF(result);
        Py_XDECREF(rest);
    }

    PyObject * args_;
    PyObject * kwargs_;
    bool failed_ = false;
    PyErrorInfo failure_;
};

/* Dispatch thread: the call is due, or its client ended first; either way it goes to the
 * client's callbacks, which call it only while the client lives. */
void invoke_later_due(void * arg) {
    auto * call = static_cast<DelayedCall *>(arg);
    callback_post(call->owner, call);
}

PyObject * invoke_later_with_delay(PyObject *, PyObject * args, PyObject * kwargs) {
    if (PyTuple_GET_SIZE(args) < 2) {
        PyErr_SetString(PyExc_SyntaxError,
            "CTcf.invokeLaterWithDelay: a delay and a callable object must be specified as first and second argument");
        return nullptr;
    }
    double delay = 0;
    PyObject * fn = nullptr;
    PyObject * head = PyTuple_GetSlice(args, 0, 2);
    if (head == nullptr) return nullptr;
    int ok = PyArg_ParseTuple(head, "dO:invokeLaterWithDelay", &delay, &fn);
    Py_DECREF(head);
    if (!ok) return nullptr;
    uint64_t usec = 0;
    if (ctcf_delay_usec(delay, 1000, &usec) != 0) return nullptr;
    if (!PyFunction_Check(fn) && !PyCallable_Check(fn)) {
        PyErr_SetString(PyExc_TypeError, "CTcf.invokeLaterWithDelay: a callable object must be specified as second argument");
        return nullptr;
    }
    PythonInterp * interp = python_calling_interp();
    if (interp == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the current Python interpreter is not a client's");
        return nullptr;
    }
    PyObject * keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr;
    auto * call = new DelayedCall(interp, Py_NewRef(args), Py_XNewRef(keywords));
    if (ctcf_post_after(interp, invoke_later_due, invoke_later_due, call, usec) != 0) {
        Py_DECREF(args);
        Py_XDECREF(keywords);
        delete call;
        return nullptr;
    }
    Py_RETURN_NONE;
}

/* ---- one-shot callbacks ---- */

struct CtcfCallback {
    CtcfCallbackFn fn;
    PythonInterp * interp;
    void * user;
    PyObject * value;   /* set by CTcf.callback */
    PyObject * capsule; /* held while the completion is on its way */
    bool called;
};

void callback_run(void * arg) {
    auto * cb = static_cast<CtcfCallback *>(arg);
    PythonInterp * interp = cb->interp;
    cb->fn(cb->user, interp, cb->value, 0);
    /* The value is whatever the package gave; the capsule's end frees cb. */
    callback_release(interp, cb->value);
    callback_release(interp, cb->capsule);
    python_interp_release(interp);
}

/* A capsule dropped without CTcf.callback still completes the framework side, with an error. */
void callback_dropped(void * arg) {
    auto * cb = static_cast<CtcfCallback *>(arg);
    int err = set_errno_msg(ERR_UNSPECIFIED, "The callback was released without being called");
    cb->fn(cb->user, cb->interp, nullptr, err);
    delete cb;
}

void callback_capsule_free(PyObject * capsule) {
    auto * cb = static_cast<CtcfCallback *>(PyCapsule_GetPointer(capsule, CTCF_CALLBACK_CAPSULE));
    if (cb == nullptr) {
        PyErr_Clear();
        return;
    }
    if (cb->called) delete cb;
    else post_event(callback_dropped, cb);
}

PyObject * callback(PyObject *, PyObject * args) {
    PyObject * capsule = nullptr;
    PyObject * value = nullptr;
    if (!PyArg_ParseTuple(args, "OO:callback", &capsule, &value)) return nullptr;
    if (!PyCapsule_IsValid(capsule, CTCF_CALLBACK_CAPSULE)) {
        PyErr_SetString(PyExc_TypeError, "'callback' argument must be a valid callback.");
        return nullptr;
    }
    auto * cb = static_cast<CtcfCallback *>(PyCapsule_GetPointer(capsule, CTCF_CALLBACK_CAPSULE));
    if (cb->called) {
        PyErr_SetString(PyExc_RuntimeError, "The callback was already called.");
        return nullptr;
    }
    cb->called = true;
    cb->value = Py_NewRef(value);
    cb->capsule = Py_NewRef(capsule);
    python_interp_hold(cb->interp);
    post_event(callback_run, cb);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"is_dispatch_thread", is_dispatch_thread, METH_NOARGS,
     "is_dispatch_thread() -> True|False\nReturn True if the current thread is the dispatch thread."},
    {"get_coherence", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(get_coherence)),
     METH_VARARGS | METH_KEYWORDS,
     "get_coherence(greenlet, create=True) -> coherence object\nGet cache coherence object for a greenlet."},
    {"context", context, METH_VARARGS,
     "context(ctxId, reset) -> current context\nGet/Set current context for the ongoing TCF command."},
    {"getWaitToken", get_wait_token, METH_VARARGS,
     "getWaitToken(delay) -> CTcf.Token\nGet a Wait-Token. The delay is defined as a float, in seconds."},
    {"notify_io", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(notify_io)),
     METH_VARARGS | METH_KEYWORDS,
     "notify_io(stream) -> None\nNotify the C code that there are characters to send to client."},
    {"invokeLaterWithDelay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(invoke_later_with_delay)),
     METH_VARARGS | METH_KEYWORDS,
     "invokeLaterWithDelay(delay, c, *args, **kwargs) -> None\n"
     "Causes callable 'c' to be called with given arguments in the dispatch thread of the framework."},
    {"callback", callback, METH_VARARGS, "callback(cb, value) -> None\nCall a C callback."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "CTcf", "TCF transitional module", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

const char * const kErrorKeys[] = {CTCF_CACHEMISSERROR_KEY, CTCF_ERRNOERROR_KEY, CTCF_NODATAERROR_KEY};

void ctcf_client_dispose(ClientInfo * client) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    drop_client_timers(interp);
    for (const char * key : kErrorKeys) {
        auto * cls = static_cast<PyObject *>(client_info_get_prop(client, key));
        if (cls != nullptr) python_interp_hand_over(interp, cls);
        client_info_set_prop(client, key, nullptr);
    }
}

/* Readies the type once for the process and adds it; lock held. */
int add_type(PyObject * module, PyTypeObject * type, const char * name, const char * failure) {
    if (type == nullptr) return 0;
    if (PyType_Ready(type) != 0 || PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type)) != 0) {
        PyErr_Clear();
        return python_fail(failure);
    }
    return 0;
}

/* Module in the interpreter's sys.modules with its types and exception classes, which are put
 * into made (new references); lock held. */
int make_module(PyObject * made[3]) {
    PyObject * module = PyModule_Create(&module_def);
    if (module == nullptr) {
        PyErr_Clear();
        return python_fail("Unable to initialize CTcf Python module");
    }
    int err = add_type(module, &coherence_type, "Coherence", "Unable to initialize CTcf.Coherence type.");
    if (err == 0) err = add_type(module, channel_types.token_type, "Token", "Unable to initialize CTcf.Token type.");
    if (err == 0) err = add_type(module, channel_types.channel_type, "Channel", "Unable to initialize CTcf.Channel type.");
    if (err != 0) {
        Py_DECREF(module);
        return err;
    }
    PyObject * cache_miss = PyErr_NewExceptionWithDoc("CTcf.CacheMissError",
        "Exception used to propagate a TCF Cache miss error", nullptr, nullptr);
    PyObject * errno_error = cache_miss == nullptr ? nullptr
        : PyErr_NewExceptionWithDoc("CTcf.TCFErrnoError", "Exception used for a TCF/C error", nullptr, nullptr);
    PyObject * no_data = errno_error == nullptr ? nullptr
        : PyErr_NewExceptionWithDoc("CTcf.NoDataError", "Exception used to notify missing data", cache_miss, nullptr);
    if (no_data == nullptr) {
        err = python_error_to_errno(1);
        Py_XDECREF(cache_miss);
        Py_XDECREF(errno_error);
        Py_DECREF(module);
        return err;
    }
    PyObject * classes[] = {cache_miss, errno_error, no_data};
    const char * names[] = {"CacheMissError", "TCFErrnoError", "NoDataError"};
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; i++) rc = PyModule_AddObjectRef(module, names[i], classes[i]);
    /* The greenlet interface the module relies on must be importable here; it is checked before
     * the module enters sys.modules, so a failure leaves no module behind. */
    PyObject * greenlet = rc == 0 ? PyImport_ImportModule("greenlet") : nullptr;
    Py_XDECREF(greenlet);
    if (greenlet != nullptr) rc = PyDict_SetItemString(PyImport_GetModuleDict(), "CTcf", module);
    Py_DECREF(module);
    if (rc != 0 || greenlet == nullptr) {
        PyErr_Clear();
        for (PyObject * cls : classes) Py_DECREF(cls);
        return python_fail("Unable to initialize CTcf Python module");
    }
    for (int i = 0; i < 3; i++) made[i] = classes[i];
    return 0;
}

void keep_classes(ClientInfo * client, PyObject * const classes[3]) {
    for (int i = 0; i < 3; i++) client_info_set_prop(client, kErrorKeys[i], classes[i]);
}

} // namespace

extern "C" {

int ctcf_delay_usec(double delay, double scale, uint64_t * usec) {
    if (!isfinite(delay)) {
        PyErr_SetString(PyExc_ValueError, "the delay must be a finite number");
        return -1;
    }
    double us = ceil(delay * scale);
    if (!(us > 0)) *usec = 0;
    else if (us >= 18446744073709551615.0) *usec = UINT64_MAX;
    else *usec = static_cast<uint64_t>(us);
    return 0;
}

void ctcf_posted_done(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(timers_mutex);
    auto it = timers_per_interp->find(interp);
    if (--it->second == 0) timers_per_interp->erase(it);
}

int ctcf_post_after(PythonInterp * interp, void (*fn)(void *), void (*drop)(void *), void * arg, uint64_t usec) {
    uint32_t first = usec > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(usec);
    auto * timer = new ClientTimer{interp, fn, drop, arg, usec - first, false};
    {
        /* Checked and added together, so the client's end either sees the timer or refuses it. */
        std::lock_guard<std::mutex> guard(timers_mutex);
        if (python_interp_ending(interp)) {
            delete timer;
            PyErr_SetString(PyExc_RuntimeError, "the client of this interpreter has ended");
            return -1;
        }
        if (client_timers == nullptr) {
            client_timers = new std::unordered_set<ClientTimer *>();
            timers_per_interp = new std::unordered_map<PythonInterp *, unsigned>();
        }
        unsigned & mine = (*timers_per_interp)[interp];
        if (mine >= CTCF_POSTED_MAX) {
            delete timer;
            PyErr_Format(PyExc_RuntimeError,
                         "CTcf: this client already has %d calls, commands and wait tokens waiting for the "
                         "dispatch thread; let some run first",
                         CTCF_POSTED_MAX);
            return -1;
        }
        mine++;
        client_timers->insert(timer);
        python_interp_hold(interp);
    }
    /* From here the record is the dispatch thread's. */
    if (first == 0) post_event(client_timer_step, timer);
    else post_event_delayed(client_timer_step, timer, first);
    return 0;
}

void ctcf_set_channel_types(const CtcfChannelTypes * types) {
    channel_types = *types;
}

int init_ctcf_module(ClientInfo * client) {
    /* The clean-up is registered first: a full listener table then fails the call before
     * anything is made, instead of leaving classes on the client that nothing releases. Run
     * for a client without the module it finds nothing to release. */
    if (client_info_add_dispose_listener(client, ctcf_client_dispose) != 0) return -1;
    PythonInterp * interp = client_info_get_interp(client);
    PyObject * classes[3];
    if (ctcf_module_make(interp, classes) != 0) return -1;
    keep_classes(client, classes);
    return 0;
}

int ctcf_module_make(PythonInterp * interp, PyObject * classes[3]) {
    python_lock(interp);
    int err = make_module(classes);
    python_unlock(interp);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int ctcf_module_attach(ClientInfo * client, PyObject * classes[3]) {
    if (client_info_add_dispose_listener(client, ctcf_client_dispose) == 0) {
        keep_classes(client, classes);
        return 0;
    }
    int err = errno;
    python_lock(client_info_get_interp(client));
    for (int i = 0; i < 3; i++) Py_CLEAR(classes[i]);
    python_unlock(client_info_get_interp(client));
    errno = err;
    return -1;
}

PyObject * ctcf_callback_new(ClientInfo * client, CtcfCallbackFn fn, void * user) {
    PythonInterp * interp = client_info_get_interp(client);
    auto * cb = new CtcfCallback{fn, interp, user, nullptr, nullptr, false};
    python_lock(interp);
    PyObject * capsule = PyCapsule_New(cb, CTCF_CALLBACK_CAPSULE, callback_capsule_free);
    int err = capsule == nullptr ? python_error_to_errno(1) : 0;
    python_unlock(interp);
    if (capsule == nullptr) {
        delete cb;
        errno = err;
    }
    return capsule;
}

PyObject * coherence_of(PyObject * greenlet, int create) {
    Coherence * c = coherence_of_greenlet(greenlet);
    if (c != nullptr) return Py_NewRef(reinterpret_cast<PyObject *>(c));
    if (!create) Py_RETURN_NONE;
    PyObject * key = PyCapsule_New(greenlet, "CTcf.greenlet", nullptr);
    if (key == nullptr) return nullptr;
    PyObject * made = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&coherence_type), key);
    Py_DECREF(key);
    if (made == nullptr) return nullptr;
    GreenletStateTable * table = greenlet_states(true);
    GreenletState * state = table != nullptr ? table->find_or_add(greenlet) : nullptr;
    if (state == nullptr) {
        Py_DECREF(made);
        return nullptr;
    }
    state->coherence = Py_NewRef(made);
    return made;
}

int coherence_level(PyObject * greenlet) {
    Coherence * c = coherence_of_greenlet(greenlet);
    return c != nullptr ? c->count : 0;
}

void coherence_set_cache_miss(PyObject * greenlet, int value) {
    Coherence * c = coherence_of_greenlet(greenlet);
    if (c != nullptr) c->cache_miss_raised = value != 0;
}

int coherence_add_pending(PyObject * coherence, int delta) {
    if (coherence == nullptr || coherence == Py_None || !PyObject_TypeCheck(coherence, &coherence_type)) return 0;
    auto * c = reinterpret_cast<Coherence *>(coherence);
    c->pending += delta;
    return c->pending;
}

} // extern "C"
