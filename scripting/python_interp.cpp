/* Python interpreter host: runtime start, sub-interpreters, the interpreter lock and its
 * nesting, synchronous and asynchronous calls, error and value conversion, debug console.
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
#include "python_interp.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <greenlet/greenlet.h>

#include "cpythoninterp_module.h"
#include "errors.h"
#include "events.h"
#include "json.h"
#include "memory.h"
#include "python_internal.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr unsigned kThreadBuckets = 511;
constexpr int kJsonMaxDepth = 256;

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

std::mutex start_mutex;
bool started;
PythonInterp main_interp; /* the runtime's main interpreter; not a client's */
PythonInterp * interp_list;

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

/* Counts a thread that may wait for the lock (count is waiters or calls) for as long as it
 * lives, waking the hand-over thread for the first. */
class HandoverNeed {
public:
    explicit HandoverNeed(int Handover::*count) : count_(count) {
        std::lock_guard<std::mutex> guard(handover->mutex);
        bool was = handover_active();
        handover->*count_ += 1;
        if (!was && handover_active()) handover->wake.notify_one();
    }
    ~HandoverNeed() {
        std::lock_guard<std::mutex> guard(handover->mutex);
        handover->*count_ -= 1;
    }
    HandoverNeed(const HandoverNeed &) = delete;
    HandoverNeed & operator=(const HandoverNeed &) = delete;

private:
    int Handover::*count_;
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

/* Starts the hand-over thread once: 0, or -1 with errno. */
int start_handover() {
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

void acquire_lock(PythonThreadRecord * rec) {
    HandoverNeed waiting(&Handover::waiters);
    PyEval_AcquireThread(rec->tstate);
}

void print_error_line(const char * text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

/* The directory of the running program, read once. */
const std::string * executable_dir() {
    static std::string dir;
    static bool known;
    if (known) return &dir;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const char * failure = nullptr;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 1) {
        failure = "Unable to get process file pathname.";
    } else {
        path[n] = '\0';
        char * slash = strrchr(path, '/');
        if (slash == nullptr) failure = "Unable to get process path.";
        else dir.assign(path, static_cast<size_t>(slash - path));
    }
    if (failure != nullptr) {
        if (log_file != nullptr) log_trace(0, "%s", failure);
        print_error_line(failure);
        errno = ERR_UNSPECIFIED;
        return nullptr;
    }
    known = true;
    return &dir;
}

/* The runtime starts without signal handlers, which leaves its table of Python-level handlers
 * empty, and _thread.interrupt_main() reads that table unchecked. Importing signal in the main
 * interpreter fills it; the module's own SIGINT handler is taken back at once (Python-level: not
 * handled; process: as before), so interrupt_main() does nothing, as for any signal Python does
 * not handle. Lock held, main interpreter. */
bool ready_signal_table() {
    struct sigaction saved;
    sigaction(SIGINT, nullptr, &saved);
    PyObject * module = PyImport_ImportModule("signal");
    PyObject * dfl = module != nullptr ? PyObject_GetAttrString(module, "SIG_DFL") : nullptr;
    PyObject * r = dfl != nullptr ? PyObject_CallMethod(module, "signal", "iO", SIGINT, dfl) : nullptr;
    sigaction(SIGINT, &saved, nullptr);
    bool ok = r != nullptr;
    if (!ok) PyErr_Print();
    Py_XDECREF(r);
    Py_XDECREF(dfl);
    Py_XDECREF(module);
    return ok;
}

int python_init_once() {
    std::lock_guard<std::mutex> guard(start_mutex);
    if (started) return 0;
    init_python_locks();
    /* First, so a thread that cannot be started leaves the runtime for the next attempt. */
    if (start_handover() != 0) return -1;
    debug_console_print("Start initialization of Python");
    if (executable_dir() == nullptr) return -1;
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.optimization_level = 1;
    config.install_signal_handlers = 0;
    /* Debian's runtime: its standard library, never the interpreter first on PATH. */
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, OKAP_PYTHON_PREFIX);
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetBytesString(&config, &config.program_name, OKAP_PYTHON_EXECUTABLE);
    }
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        print_error_line(status.err_msg != nullptr ? status.err_msg : "Unable to start Python");
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    if (!ready_signal_table()) {
        print_error_line("Unable to set up the Python signal table");
        PyEval_SaveThread();
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    PyGreenlet_Import();
    if (_PyGreenlet_API == nullptr) {
        PyErr_Print();
        print_error_line("Unable to import the greenlet interface");
        PyEval_SaveThread();
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    main_interp.state = PyInterpreterState_Main();
    main_interp.greenlets.next = main_interp.greenlets.prev = &main_interp.greenlets;
    PyThreadState * anchor = PyEval_SaveThread();
    {
        TableLock lock;
        record_locked(&main_interp, anchor);
    }
    started = true;
    debug_console_print("End initialization of Python");
    return 0;
}

void link_interp(PythonInterp * interp) {
    TableLock guard;
    interp->prev = nullptr;
    interp->next = interp_list;
    if (interp_list != nullptr) interp_list->prev = interp;
    interp_list = interp;
}

void unlink_interp(PythonInterp * interp) {
    TableLock guard;
    if (interp->prev != nullptr) interp->prev->next = interp->next;
    else if (interp_list == interp) interp_list = interp->next;
    if (interp->next != nullptr) interp->next->prev = interp->prev;
}

/* Lock held, in the interpreter. */
int insert_path(const char * dir, int append) {
    PyObject * path = PySys_GetObject("path");
    if (path == nullptr || !PyList_Check(path)) return 0;
    PyObject * item = PyUnicode_DecodeFSDefault(dir);
    if (item == nullptr) return -1;
    int rc = append ? PyList_Append(path, item) : PyList_Insert(path, 0, item);
    Py_DECREF(item);
    return rc;
}

int add_library_path(PythonInterp * interp) {
    debug_console_print("Initializing PYTHONPATH");
    char dir[PYTHON_PATH_SIZE];
    const std::string * exe = executable_dir();
    if (exe == nullptr) return -1;
    int n = snprintf(dir, sizeof dir, "%s/../lib/python", exe->c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) {
        python_fail("Cannot compute python path");
        return -1;
    }
    python_lock(interp);
    int rc = insert_path(dir, 0);
    int err = rc != 0 ? python_error_to_errno(1) : 0;
    python_unlock(interp);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    if (init_cpythoninterp_module(interp) != 0) return -1;
    debug_console_print("Initialized PYTHONPATH");
    return 0;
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

/* The object "module.function" or a function of __main__ names; lock held. New reference, or
 * NULL: imported says whether the module imported (its exception is then pending). */
PyObject * lookup_function(PythonInterp * interp, const char * name, bool & imported) {
    const char * dot = strrchr(name, '.');
    imported = true;
    if (dot == nullptr) {
        PyObject * fn = PyDict_GetItemString(PyModule_GetDict(interp->main_module), name);
        Py_XINCREF(fn);
        return fn;
    }
    std::string module_name(name, static_cast<size_t>(dot - name));
    PyObject * module = PyImport_ImportModule(module_name.c_str());
    if (module == nullptr) {
        imported = false;
        return nullptr;
    }
    PyObject * fn = PyObject_GetAttrString(module, dot + 1);
    Py_DECREF(module);
    if (fn == nullptr) PyErr_Clear();
    return fn;
}

/* Resolves "module.function" or a function of __main__; lock held. New reference or NULL with
 * errno. */
PyObject * resolve_function(PythonInterp * interp, const char * name) {
    bool imported = true;
    PyObject * fn = lookup_function(interp, name, imported);
    if (!imported) {
        errno = python_error_to_errno(0);
        return nullptr;
    }
    if (fn == nullptr || !PyFunction_Check(fn) || !PyCallable_Check(fn)) {
        Py_XDECREF(fn);
        std::string text = std::string("Function '") + name + "' is not a callable Python entity.";
        python_fail(text.c_str());
        return nullptr;
    }
    return fn;
}

/* Named positional parameters of a function by its signature (functools.wraps followed), or
 * -1 with a Python error set; lock held. */
Py_ssize_t count_positional(PyObject * fn) {
    PyObject * inspect = PyImport_ImportModule("inspect");
    PyObject * signature = inspect != nullptr ? PyObject_CallMethod(inspect, "signature", "O", fn) : nullptr;
    PyObject * parameters = signature != nullptr ? PyObject_GetAttrString(signature, "parameters") : nullptr;
    PyObject * values = parameters != nullptr ? PyMapping_Values(parameters) : nullptr;
    Py_ssize_t count = values != nullptr ? 0 : -1;
    for (Py_ssize_t i = 0; count >= 0 && i < PyList_GET_SIZE(values); i++) {
        PyObject * kind = PyObject_GetAttrString(PyList_GET_ITEM(values, i), "kind");
        long k = kind != nullptr ? PyLong_AsLong(kind) : -1;
        Py_XDECREF(kind);
        if (PyErr_Occurred()) count = -1;
        /* inspect.Parameter.POSITIONAL_ONLY and POSITIONAL_OR_KEYWORD */
        else if (k == 0 || k == 1) count++;
    }
    Py_XDECREF(values);
    Py_XDECREF(parameters);
    Py_XDECREF(signature);
    Py_XDECREF(inspect);
    return count;
}

/* The argument tuple for format and the values; lock held. */
PyObject * build_args(const char * format, va_list ap) {
    PyObject * args = Py_VaBuildValue(format, ap);
    if (args == nullptr) {
        errno = python_error_to_errno(0);
        return nullptr;
    }
    if (!PyTuple_Check(args)) {
        Py_DECREF(args);
        python_fail("Function argument format must be a tupple");
        return nullptr;
    }
    return args;
}

/* The function and its argument tuple (lock held): 0, or the error code with nothing held. */
int prepare_call(PythonInterp * interp, const char * name, const char * format, va_list ap, PyObject ** fn,
                 PyObject ** args) {
    *fn = resolve_function(interp, name);
    if (*fn == nullptr) return errno;
    *args = build_args(format, ap);
    if (*args != nullptr) return 0;
    Py_CLEAR(*fn);
    return errno;
}

/* A converted exception: the framework code and the text it carries. */
struct PyErrorInfo {
    int code = ERR_UNSPECIFIED;
    std::string text;
};

std::string utf8_text(PyObject * text) {
    Py_ssize_t size = 0;
    const char * bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes != nullptr) return std::string(bytes, static_cast<size_t>(size));
    PyErr_Clear();
    PyObject * encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (encoded == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return out;
}

/* An OSError's (code, text) from its args; the code only when it is an int in the code space. */
void read_os_error(PyObject * value, PyErrorInfo & info) {
    PyObject * args = PyObject_GetAttrString(value, "args");
    if (args == nullptr) {
        PyErr_Clear();
        return;
    }
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1) {
        PyObject * code = PyTuple_GET_ITEM(args, 0);
        if (PyLong_Check(code) && !PyBool_Check(code)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(code, &overflow);
            if (overflow == 0 && n > 0 && n <= INT32_MAX) info.code = static_cast<int>(n);
        }
        if (PyTuple_GET_SIZE(args) >= 2 && PyUnicode_Check(PyTuple_GET_ITEM(args, 1))) {
            info.text = utf8_text(PyTuple_GET_ITEM(args, 1));
        }
    }
    Py_DECREF(args);
}

/* "Type: message", or the type alone when the exception says nothing. */
std::string describe_exception(PyObject * type, PyObject * value) {
    std::string text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    PyObject * str = value != nullptr ? PyObject_Str(value) : nullptr;
    if (str == nullptr) {
        PyErr_Clear();
        return text;
    }
    std::string message = utf8_text(str);
    Py_DECREF(str);
    if (!message.empty()) text += ": " + message;
    return text;
}

/* Takes the pending exception (lock held); false when there is none. */
bool fetch_error(bool print, PyErrorInfo & info) {
    if (!PyErr_Occurred()) return false;
    PyObject * type = nullptr;
    PyObject * value = nullptr;
    PyObject * tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr && PyErr_GivenExceptionMatches(type, PyExc_OSError)) read_os_error(value, info);
    if (info.text.empty() && info.code == ERR_UNSPECIFIED) info.text = describe_exception(type, value);
    if (print) {
        /* Display, not PyErr_Print: a SystemExit must not end the process. */
        PyErr_Display(type, value, tb);
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return true;
}

/* The framework error for a converted exception, in the calling thread's form. */
int error_code_from(const PyErrorInfo & info) {
    if (!in_dispatch_thread()) {
        errno = info.code;
        if (!info.text.empty()) print_error_line(info.text.c_str());
        return info.code;
    }
    int code = info.code;
    if (is_message_slot_code(code) && info.text == errno_to_str(code)) {
        errno = code;
        return code;
    }
    if (is_message_slot_code(code)) code = error_base_code(code);
    if (info.text.empty() || info.text == errno_to_str(code)) {
        errno = code;
        return code;
    }
    return set_errno_msg(code, info.text.c_str());
}

bool format_ok(const char * format) {
    if (format != nullptr && format[0] == '(') return true;
    python_fail("Function argument format must be a tupple");
    return false;
}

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
        error = error_code_from(info);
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

/* On the interpreter thread. The exception's text travels with the call, so the completion on
 * the dispatch thread can report it. */
void python_async_run(ThreadQueueEvent * event) {
    auto * call = reinterpret_cast<PythonCall *>(event);
    HandoverNeed running(&Handover::calls);
    python_lock(call->interp);
    /* A call queued before its client ended is dropped: nobody waits for its answer. */
    if (python_interp_ending(call->interp)) {
        call->failed = 1;
        call->fail_code = ERR_CHANNEL_CLOSED;
    } else {
        call->result = PyObject_Call(call->callable, call->args, nullptr);
    }
    if (call->result == nullptr && !call->failed) {
        PyErrorInfo info;
        fetch_error(true, info);
        call->failed = 1;
        call->fail_code = info.code;
        if (!info.text.empty()) call->fail_text = loc_strdup(info.text.c_str());
    }
    Py_CLEAR(call->callable);
    Py_CLEAR(call->args);
    python_unlock(call->interp);
    post_event(python_async_done, call);
}

std::mutex thread_start_mutex;

/* How often an ended client's interpreter looks again whether its scripts' threads are gone. */
constexpr uint32_t kLingerCheckUs = 1000000;

/* Thread states of the interpreter that no lock level of ours made: threads its scripts started
 * that still run. Lock held in the interpreter. */
int count_script_threads(PythonInterp * interp) {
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

void end_step(void * arg);

/* Life mutex held. */
void post_end_step(PythonInterp * interp, uint32_t delay_us) {
    if (interp->end_posted) return;
    interp->end_posted = true;
    if (delay_us == 0) post_event(end_step, interp);
    else post_event_delayed(end_step, interp, delay_us);
}

/* Dispatch thread, once nothing holds the ended client's interpreter: no call of it is queued or
 * runs, so its thread is idle and is stopped and joined. The sub-interpreter ends unless threads
 * its scripts started still run; it is looked at again later then. */
void end_step(void * arg) {
    auto * interp = static_cast<PythonInterp *>(arg);
    {
        std::lock_guard<std::mutex> guard(interp->life);
        interp->end_posted = false;
        if (interp->holds > 0) return; /* the last release posts the step again */
    }
    ThreadQueue * q = interp->queue.exchange(nullptr);
    if (q != nullptr) {
        thread_queue_stop(q);
        thread_queue_destroy(q);
    }
    /* A script's thread takes holds with the lock held, so holds and threads are read together:
     * a thread that posted work and ended left its hold behind. */
    python_lock(interp);
    int threads = count_script_threads(interp);
    bool held;
    {
        std::lock_guard<std::mutex> guard(interp->life);
        held = interp->holds > 0;
    }
    python_unlock(interp);
    if (held) return;
    if (threads == 0) {
        interp_destroy(interp);
        return;
    }
    std::lock_guard<std::mutex> guard(interp->life);
    if (!interp->linger_logged) {
        interp->linger_logged = true;
        const char * text = "Python interpreter of an ended client kept: threads its scripts started still run";
        log_trace(0, "%s (%d)", text, threads);
        fprintf(stderr, "%s (%d)\n", text, threads);
        fflush(stderr);
    }
    post_end_step(interp, kLingerCheckUs);
}

ThreadQueue * interp_thread_queue(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(thread_start_mutex);
    ThreadQueue * q = interp->queue.load();
    if (q != nullptr) return q;
    if (python_thread_start(interp) != 0) return nullptr;
    return interp->queue.load();
}

/* Writes one value (lock held); false with the reason in failure. */
bool render_json(OutputStream * out, PyObject * obj, int depth, std::string & failure) {
    if (depth > kJsonMaxDepth) {
        failure = "Python value nested too deeply to convert";
        return false;
    }
    if (obj == Py_None) {
        write_text(out, "null");
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char * bytes = PyUnicode_AsUTF8AndSize(obj, &size);
        if (bytes != nullptr) {
            json_write_string_len(out, bytes, static_cast<size_t>(size));
            return true;
        }
        /* Text decoded with surrogateescape goes back to its original bytes. */
        PyErr_Clear();
        PyObject * raw = PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape");
        if (raw == nullptr) {
            PyErr_Clear();
            failure = "Python string cannot be encoded as UTF-8";
            return false;
        }
        json_write_string_len(out, PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
        Py_DECREF(raw);
        return true;
    }
    if (PyBool_Check(obj)) {
        json_write_bool(out, obj == Py_True);
        return true;
    }
    if (PyLong_Check(obj)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) {
            failure = "Python integer out of the 64-bit range";
            return false;
        }
        json_write_int64(out, n);
        return true;
    }
    if (PyDict_Check(obj)) {
        write_stream(out, '{');
        Py_ssize_t pos = 0;
        PyObject * key = nullptr;
        PyObject * value = nullptr;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                failure = "Python dictionary key is not a string";
                return false;
            }
            if (!first) write_stream(out, ',');
            first = false;
            if (!render_json(out, key, depth + 1, failure)) return false;
            write_stream(out, ':');
            if (!render_json(out, value, depth + 1, failure)) return false;
        }
        write_stream(out, '}');
        return true;
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        bool list = PyList_Check(obj);
        Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        write_stream(out, '[');
        for (Py_ssize_t i = 0; i < n; i++) {
            if (i > 0) write_stream(out, ',');
            PyObject * item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            if (!render_json(out, item, depth + 1, failure)) return false;
        }
        write_stream(out, ']');
        return true;
    }
    failure = "Unknown Python type to convert";
    return false;
}

} // namespace

extern "C" {

int python_fail(const char * text) {
    if (in_dispatch_thread()) return set_errno_msg(ERR_UNSPECIFIED, text);
    print_error_line(text);
    errno = ERR_UNSPECIFIED;
    return ERR_UNSPECIFIED;
}

int python_error_to_errno(int print) {
    PyErrorInfo info;
    if (!fetch_error(print != 0, info)) return 0;
    return error_code_from(info);
}

PyObject * python_raise_errno(int code) {
    PyObject * args = in_dispatch_thread() ? Py_BuildValue("(is)", code, errno_to_str(code))
                                           : Py_BuildValue("(iO)", code, Py_None);
    if (args != nullptr) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
    return nullptr;
}

int python_call_async(PythonCallDone done, void * arg, PythonInterp * interp, const char * name,
                      const char * format, ...) {
    if (!format_ok(format)) return -1;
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
    int err = prepare_call(interp, name, format, ap, &fn, &args);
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

int python_function_takes(PythonInterp * interp, const char * name, int count) {
    python_lock(interp);
    bool imported = true;
    PyObject * fn = lookup_function(interp, name, imported);
    Py_ssize_t positional = fn != nullptr && PyFunction_Check(fn) ? count_positional(fn) : -1;
    PyErr_Clear();
    Py_XDECREF(fn);
    python_unlock(interp);
    return positional >= count ? 1 : 0;
}

int python_add_path(PythonInterp * interp, const char * dir, int append) {
    if (dir == nullptr || strlen(dir) >= PYTHON_PATH_SIZE) {
        python_fail("Unable to update PYTHONPATH");
        return -1;
    }
    python_lock(interp);
    int err = insert_path(dir, append) != 0 ? python_error_to_errno(0) : 0;
    python_unlock(interp);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int python_to_json(PythonInterp * interp, OutputStream * out, PyObject * obj) {
    ByteBufferStream buf;
    byte_buffer_stream_init(&buf);
    std::string failure;
    python_lock(interp);
    bool ok = render_json(&buf.out, obj, 0, failure);
    python_unlock(interp);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&buf, ok ? &data : nullptr, &size);
    if (!ok) {
        python_fail(failure.c_str());
        return -1;
    }
    if (out->write_block != nullptr) {
        out->write_block(out, data, size);
    } else {
        for (size_t i = 0; i < size; i++) write_stream(out, static_cast<unsigned char>(data[i]));
    }
    loc_free(data);
    return 0;
}

void debug_console_print(const char * text) {
    const char * on = getenv(PYTHON_DEBUG_CONSOLE_ENV);
    if (on == nullptr || strcmp(on, "0") == 0) return;
    struct timespec now;
    tcf_clock_gettime(TCF_CLOCK_WALL, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    /* Flushed per line: a pipe would otherwise show the lines only at exit. */
    printf("%s.%.3i000: C: %s\n", clock, static_cast<int>(now.tv_nsec / 1000000), text);
    fflush(stdout);
}

int python_greenlet_check(PyObject * obj) {
    return _PyGreenlet_API != nullptr && PyGreenlet_Check(obj);
}

PyObject * python_greenlet_current(void) {
    return reinterpret_cast<PyObject *>(PyGreenlet_GetCurrent());
}

PyObject * python_greenlet_parent(PyObject * greenlet) {
    return reinterpret_cast<PyObject *>(PyGreenlet_GetParent(reinterpret_cast<PyGreenlet *>(greenlet)));
}

PyObject * python_greenlet_throw(PyObject * greenlet, PyObject * typ, PyObject * val, PyObject * tb) {
    return PyGreenlet_Throw(reinterpret_cast<PyGreenlet *>(greenlet), typ, val, tb);
}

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

PythonInterp * interp_create(void) {
    if (python_init_once() != 0) return nullptr;
    debug_console_print("Creating a new Python interpreter");
    python_lock(&main_interp);
    PyThreadState * creator = PyThreadState_Get();
    PyThreadState * anchor = Py_NewInterpreter();
    if (anchor == nullptr) {
        PyThreadState_Swap(creator);
        python_unlock(&main_interp);
        python_fail("Unable to create a new Python interpreter.");
        return nullptr;
    }
    auto * interp = new PythonInterp();
    interp->state = PyThreadState_GetInterpreter(anchor);
    interp->greenlets.next = interp->greenlets.prev = &interp->greenlets;
    debug_console_print("Adding the __main__ Python module");
    PyObject * main_module = PyImport_AddModule("__main__");
    int err = 0;
    if (main_module == nullptr) err = python_error_to_errno(1);
    else interp->main_module = Py_NewRef(main_module);
    debug_console_print("Added the __main__ Python module");
    PyThreadState_Swap(creator);
    python_unlock(&main_interp);
    {
        TableLock guard;
        record_locked(interp, anchor);
    }
    if (err != 0) {
        interp_destroy(interp);
        errno = err;
        return nullptr;
    }
    link_interp(interp);
    if (add_library_path(interp) != 0) {
        err = errno;
        interp_destroy(interp);
        errno = err;
        return nullptr;
    }
    return interp;
}

void interp_destroy(PythonInterp * interp) {
    ThreadQueue * q = interp->queue.exchange(nullptr);
    if (q != nullptr) {
        thread_queue_stop(q);
        thread_queue_destroy(q);
    }
    python_lock(interp);
    cpythoninterp_release_greenlets(interp);
    Py_CLEAR(interp->main_module);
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
            main_state = record_locked(&main_interp)->tstate;
        }
        PyThreadState_Swap(main_state);
        PyEval_ReleaseThread(main_state);
    }
    tl.held = top.prev;
    unlink_interp(interp);
    delete interp;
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
        HandoverNeed waiting(&Handover::waiters);
        PyEval_RestoreThread(state);
    }
    tl.held = tl.released.empty() ? nullptr : tl.released.back();
    if (!tl.released.empty()) tl.released.pop_back();
}

PythonInterp * python_current_interp(void) {
    if (tl.held == nullptr || tl.frames.empty()) return nullptr;
    PythonInterp * interp = tl.frames.back().rec->interp;
    return interp == &main_interp ? nullptr : interp;
}

PythonInterp * python_calling_interp(void) {
    PyThreadState * state = _PyThreadState_UncheckedGet();
    if (state == nullptr) return nullptr;
    PyInterpreterState * is = PyThreadState_GetInterpreter(state);
    TableLock guard;
    for (PythonInterp * p = interp_list; p != nullptr; p = p->next) {
        if (p->state == is) return p;
    }
    return nullptr;
}

PyInterpreterState * python_interp_state(PythonInterp * interp) {
    return interp->state;
}

ThreadQueue * python_interp_queue(PythonInterp * interp) {
    return interp->queue.load();
}

void python_interp_publish_queue(PythonInterp * interp, ThreadQueue * queue) {
    interp->queue.store(queue);
}

int python_exec(PythonInterp * interp, const char * source) {
    python_lock(interp);
    PyObject * dict = PyModule_GetDict(interp->main_module);
    PyObject * result = PyRun_String(source, Py_file_input, dict, dict);
    int err = result == nullptr ? python_error_to_errno(0) : 0;
    Py_XDECREF(result);
    python_unlock(interp);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int python_call(PyObject ** result, PythonInterp * interp, const char * name, const char * format,
                ...) {
    if (!format_ok(format)) return -1;
    PyObject * fn = nullptr;
    PyObject * args = nullptr;
    va_list ap;
    va_start(ap, format);
    python_lock(interp);
    int err = prepare_call(interp, name, format, ap, &fn, &args);
    va_end(ap);
    PyObject * value = nullptr;
    if (err == 0) {
        value = PyObject_Call(fn, args, nullptr);
        if (value == nullptr) err = python_error_to_errno(1);
    }
    Py_XDECREF(args);
    Py_XDECREF(fn);
    python_unlock(interp);
    if (err != 0) {
        errno = err;
        return -1;
    }
    *result = value;
    return 0;
}

void interp_closing(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    interp->ending = true;
}

void interp_end_when_idle(PythonInterp * interp) {
    interp_closing(interp);
    python_interp_release(interp);
}

void python_interp_hold(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    interp->holds++;
}

void python_interp_release(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    if (--interp->holds > 0 || !interp->ending) return;
    post_end_step(interp, 0);
}

int python_interp_ending(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    return interp->ending ? 1 : 0;
}

int python_interp_count(void) {
    TableLock guard;
    int n = 0;
    for (PythonInterp * p = interp_list; p != nullptr; p = p->next) n++;
    return n;
}

int python_interp_script_threads(PythonInterp * interp) {
    python_lock(interp);
    int n = count_script_threads(interp);
    python_unlock(interp);
    return n;
}

} // extern "C"
