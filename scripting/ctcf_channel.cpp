/* CTcf.Channel and CTcf.Token.
 *
 * A script may run on its interpreter thread while the dispatch thread owns every channel, so
 * nothing here touches a channel, a client record or the reply table from the script's thread:
 * send_command posts the command to the dispatch thread, which finds the client's target
 * channel and writes it there, and get_remote_services has the dispatch thread copy the names.
 * The Channel objects are kept in one list under a mutex, keyed by their interpreter, so the
 * dispatch thread can hand a target's events to the right object. */
#include "ctcf_channel.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "callback_lane.h"
#include "client_callbacks.h"
#include "ctcf_module.h"
#include "data_cache.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "protocol.h"
#include "proxy.h"
#include "python_interp.h"
#include "trace.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr const char * kSendReason = "CTcf.Token";
constexpr const char * kEventFailure = "Unable to sent TCF event to the Python code";
constexpr auto kDispatchWait = std::chrono::seconds(30);
constexpr useconds_t kBlockingPollUs = 1000;

struct TokenObject {
    PyObject_HEAD
    CacheEntry cache;
    PyObject * error;  /* None or a dict */
    PyObject * result; /* None or a bytearray */
    int wait_token;
    PythonInterp * interp;
    PyObject * listener;
    char service[kNameSize];
    char command[kNameSize];
    unsigned char * args; /* the command's whole body, PyMem_Raw block */
    size_t arg_count;
    int sent;
};

struct ChannelObject {
    PyObject_HEAD
    PythonInterp * interp;
    int linked;
};

/* One command on its way: the Token and the sender's Coherence (or None) are referenced. */
struct TokenReplyRecord {
    TokenObject * token;
    PyObject * coherence;
    TcfChannel * channel; /* referenced once the command was written */
};

PyTypeObject token_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
    return t;
}();
PyTypeObject channel_type = token_type;

std::mutex channel_mutex;
std::vector<ChannelObject *> channel_objects;

/* Commands of each client interpreter from send_command until their reply record is finished
 * (answered, or completed with an error at the channel's or the client's end); at most
 * CTCF_COMMANDS_MAX, and an interpreter with none has no entry. A script's thread adds to them,
 * the dispatch thread takes from them. */
std::mutex commands_mutex;
std::unordered_map<PythonInterp *, unsigned> * commands_per_interp;

/* Counts one more command for interp; false when it already has CTCF_COMMANDS_MAX. */
bool command_count_add(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(commands_mutex);
    if (commands_per_interp == nullptr) commands_per_interp = new std::unordered_map<PythonInterp *, unsigned>();
    unsigned & mine = (*commands_per_interp)[interp];
    if (mine >= CTCF_COMMANDS_MAX) return false;
    mine++;
    return true;
}

void command_count_remove(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(commands_mutex);
    auto it = commands_per_interp->find(interp);
    if (--it->second == 0) commands_per_interp->erase(it);
}

/* OSError (code, text) with the text on every thread. */
PyObject * raise_environment_error(const char * text) {
    PyObject * value = Py_BuildValue("(is)", ERR_UNSPECIFIED, text);
    if (value != nullptr) {
        PyErr_SetObject(PyExc_OSError, value);
        Py_DECREF(value);
    }
    return nullptr;
}

/* An attribute of this interpreter's CTcf module (new reference), or NULL with an error. */
PyObject * ctcf_attr(const char * name) {
    PyObject * module = PyImport_ImportModule("CTcf");
    if (module == nullptr) return nullptr;
    PyObject * attr = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    return attr;
}

/* ---- Token ---------------------------------------------------------------------------- */

TokenObject * token_alloc(PythonInterp * interp) {
    auto * t = reinterpret_cast<TokenObject *>(token_type.tp_alloc(&token_type, 0));
    if (t == nullptr) return nullptr;
    t->error = Py_NewRef(Py_None);
    t->result = Py_NewRef(Py_None);
    t->listener = Py_NewRef(Py_None);
    t->interp = interp;
    return t;
}

void token_dealloc(PyObject * self) {
    auto * t = reinterpret_cast<TokenObject *>(self);
    /* Cache clients queue only on the dispatch thread, where the tokens they wait for are
     * waited on and released. */
    if (t->cache.count > 0 && in_dispatch_thread()) data_cache_dispose_entry(&t->cache);
    /* A woken entry keeps its array for the next waiters; with none queued it is linked
     * nowhere and may be freed on any thread. */
    else if (t->cache.count == 0) loc_free(t->cache.waiting);
    Py_XDECREF(t->error);
    Py_XDECREF(t->result);
    Py_XDECREF(t->listener);
    PyMem_RawFree(t->args);
    Py_TYPE(self)->tp_free(self);
}

/* Calls the listener's method when it has one; a failure is logged. Lock held. */
void token_notify(TokenObject * t, const char * method, PyObject * value, const char * not_callable) {
    if (t->listener == Py_None || !PyObject_HasAttrString(t->listener, method)) return;
    PyObject * fn = PyObject_GetAttrString(t->listener, method);
    PyErrorInfo failure;
    bool failed = false;
    if (fn == nullptr) {
        failed = python_fetch_error(false, failure);
    } else if (!PyCallable_Check(fn)) {
        failed = true;
        failure.text = not_callable;
    } else {
        PyObject * args = PyTuple_Pack(1, value);
        PyObject * r = args != nullptr ? ctcf_call_budgeted("CTcf.Token listener", fn, args, nullptr) : nullptr;
        Py_XDECREF(args);
        if (r == nullptr) failed = python_fetch_error(false, failure);
        Py_XDECREF(r);
    }
    Py_XDECREF(fn);
    /* Where the client's callbacks run the error's own text is at hand, not a message slot. */
    if (failed)
        log_trace(0, "CTcf.Token listener '%s': %s", method,
                  failure.text.empty() ? errno_to_str(failure.code) : failure.text.c_str());
}

/* An error report's fields, copied where reports may be read (the dispatch thread) for a Token's
 * error dict, which is made where the client's callbacks run. */
struct ErrorFields {
    std::string code;
    std::string time;
    std::string format;
    std::vector<std::string> params;
    std::vector<std::pair<std::string, std::string>> props;
};

/* The fields of the code's report; false when it has none. */
bool error_fields(int code, ErrorFields & fields) {
    ErrorReport * report = error_report_get(code);
    if (report == nullptr) return false;
    fields.code = std::to_string(report->code);
    fields.time = std::to_string(report->time);
    fields.format = report->format != nullptr ? report->format : "";
    for (int i = 0; i < report->param_count; i++) fields.params.emplace_back(report->params[i]);
    for (ErrorReportItem * item = report->props; item != nullptr; item = item->next)
        fields.props.emplace_back(item->name, item->value != nullptr ? item->value : "null");
    error_report_release(report);
    return true;
}

/* The fields of a failure met where no report can be made: its code and text, made now. */
ErrorFields failure_fields(const PyErrorInfo & failure) {
    ErrorFields fields;
    fields.code = std::to_string(failure.code - ERR_REPORT_BASE);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    fields.time = std::to_string(ms.count());
    fields.format = failure.text.empty() ? errno_to_str(failure.code) : failure.text;
    return fields;
}

/* The error dict of a Token, all values str; NULL with a Python error. Lock held. */
PyObject * error_dict(const ErrorFields & fields) {
    PyObject * dict = PyDict_New();
    bool ok = dict != nullptr;
    auto put = [&](const std::string & key, const std::string & text) {
        PyObject * value = ok ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace") : nullptr;
        ok = value != nullptr && PyDict_SetItemString(dict, key.c_str(), value) == 0;
        Py_XDECREF(value);
    };
    put("Code", fields.code);
    put("Time", fields.time);
    put("Format", fields.format);
    if (ok && !fields.params.empty()) {
        PyObject * params = PyList_New(0);
        for (size_t i = 0; params != nullptr && i < fields.params.size(); i++) {
            PyObject * p = PyUnicode_FromString(fields.params[i].c_str());
            if (p == nullptr || PyList_Append(params, p) != 0) Py_CLEAR(params);
            Py_XDECREF(p);
        }
        ok = params != nullptr && PyDict_SetItemString(dict, "Params", params) == 0;
        Py_XDECREF(params);
    }
    for (const auto & [name, value] : fields.props) put(name, value);
    if (!ok) Py_CLEAR(dict);
    return dict;
}

/* Stores the result (a bytearray of data, None without data) and tells the listener; false, with
 * the failure, when no bytearray could be made. Lock held. */
bool token_set_result(TokenObject * t, const std::string * data, PyErrorInfo & failure) {
    PyObject * value = data == nullptr
                           ? Py_NewRef(Py_None)
                           : PyByteArray_FromStringAndSize(data->data(), static_cast<Py_ssize_t>(data->size()));
    if (value == nullptr) {
        python_fetch_error(true, failure);
        return false;
    }
    Py_SETREF(t->result, value);
    if (value != Py_None) token_notify(t, "result", value, "The 'Token' object does not have a 'result' Function");
    return true;
}

/* Stores the error as a dict (None without fields) and tells the listener. Lock held. */
void token_set_error(TokenObject * t, const ErrorFields * fields) {
    if (fields == nullptr) {
        Py_SETREF(t->error, Py_NewRef(Py_None));
        return;
    }
    PyObject * dict = error_dict(*fields);
    if (dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        PyErrorInfo failure;
        python_fetch_error(true, failure);
        log_trace(0, "CTcf.Token: cannot store error %s: %s", fields->code.c_str(), failure.text.c_str());
        return;
    }
    Py_SETREF(t->error, dict);
    token_notify(t, "_error", dict, "The 'Token' object does not have a '_error' function");
}

/* The rest of a reply as text: zero bytes kept, every value copied compactly (raw byte arrays
 * become base64 strings); the end-of-message marker ends it. */
void read_reply_body(InputStream * in, std::string & body) {
    for (;;) {
        int c = peek_stream(in);
        if (c == MARKER_EOM) {
            read_stream(in);
            return;
        }
        if (c == MARKER_EOS) throw_exception(ERR_CHANNEL_CLOSED);
        if (c == 0) {
            read_stream(in);
            body.push_back('\0');
            continue;
        }
        char * text = json_read_value_text(in);
        body += text != nullptr ? text : "null";
        loc_free(text);
    }
}

/* The error a reply's first field carries: only an object that reads as an error report with a
 * code counts. Replies differ in shape (Diagnostics echo answers with a string, reads put their
 * data first), so any other first field is data and leaves the command successful. */
int reply_body_error(const std::string & body) {
    size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || body[start] != '{') return 0;
    InputStream in;
    memory_input_stream_init(&in, body.data(), body.size());
    int code = 0;
    TrapFrame trap;
    if (!trap_call(trap, [&] { code = read_error_field(&in); })) return 0;
    return code;
}

/* A command's reply, or its end with an error, for its Token: the result and the error are stored
 * and the listener told where the client's callbacks run; cache clients waiting for the Token are
 * woken and the record let go on the dispatch thread. */
class ReplyJob : public CallbackJob {
public:
    ReplyJob(TokenReplyRecord * record, std::string body, bool have_body, int error)
        : CallbackJob("CTcf.Token listener"), record_(record), body_(std::move(body)), have_body_(have_body) {
        has_error_ = error != 0;
        if (has_error_ && !error_fields(error, error_fields_)) error_fields_ = failure_fields(PyErrorInfo{error, {}});
    }

    void run(PythonInterp * interp) override {
        TokenObject * t = record_->token;
        python_lock(interp);
        PyErrorInfo failure;
        if (!token_set_result(t, have_body_ ? &body_ : nullptr, failure)) {
            error_fields_ = failure_fields(failure);
            has_error_ = true;
        }
        token_set_error(t, has_error_ ? &error_fields_ : nullptr);
        int pending = coherence_add_pending(record_->coherence, -1);
        wake_ = record_->coherence == Py_None || pending == 0;
        Py_CLEAR(record_->coherence);
        python_unlock(interp);
    }

    void finish(PythonInterp * interp) override {
        TokenObject * t = record_->token;
        if (wake_) data_cache_wake(&t->cache);
        if (record_->channel != nullptr) channel_unref(record_->channel, kSendReason);
        callback_release(interp, reinterpret_cast<PyObject *>(t));
        delete record_;
        command_count_remove(interp); /* before the release, which may let the interpreter go */
        python_interp_release(interp);
    }

private:
    TokenReplyRecord * record_;
    std::string body_;
    bool have_body_;
    bool has_error_;
    ErrorFields error_fields_;
    bool wake_ = false;
};

void token_reply_handler(TcfChannel * channel, void * arg, int error) {
    auto * record = static_cast<TokenReplyRecord *>(arg);
    std::string body;
    bool have_body = false;
    if (error == 0 && channel != nullptr) {
        TrapFrame trap;
        if (trap_call(trap, [&] { read_reply_body(&channel->input, body); })) have_body = true;
        else error = trap.error;
    }
    if (error == 0) error = reply_body_error(body);
    callback_post(record->token->interp, new ReplyJob(record, std::move(body), have_body, error));
}

/* Dispatch thread: writes the command to the client's target channel. */
void token_send_event(void * arg) {
    auto * record = static_cast<TokenReplyRecord *>(arg);
    TokenObject * t = record->token;
    ctcf_posted_done(t->interp);
    ClientInfo * client = client_info_find_by_interp(t->interp);
    TcfChannel * target = client != nullptr ? client_info_get_channel(client, 1) : nullptr;
    if (target == nullptr || channel_is_closed(target)) {
        token_reply_handler(nullptr, record, ERR_CHANNEL_CLOSED);
        return;
    }
    record->channel = target;
    channel_ref(target, kSendReason);
    channel_send_command(target, t->service, t->command, token_reply_handler, record);
    OutputStream * out = &target->output;
    for (size_t i = 0; i < t->arg_count; i++) write_stream(out, t->args[i]);
    write_stream(out, MARKER_EOM);
}

/* The client ended before its command reached the dispatch thread: the command completes as on
 * a closed channel, and everything the record holds is released. */
void token_send_dropped(void * arg) {
    auto * record = static_cast<TokenReplyRecord *>(arg);
    ctcf_posted_done(record->token->interp);
    token_reply_handler(nullptr, record, ERR_CHANNEL_CLOSED);
}

/* Once per Token: the command goes to the dispatch thread, counted in the interpreter's bound of
 * posts (shared with its timers) and in its bound of unanswered commands. Once the client has
 * ended the Token completes at once with "Channel closed", as a command on a closed channel does.
 * Lock held; false with RuntimeError and nothing sent when either bound is reached. */
bool token_send(TokenObject * t) {
    if (t->sent || t->wait_token) return true;
    if (!command_count_add(t->interp)) {
        PyErr_Format(PyExc_RuntimeError,
                     "CTcf: this client already has %d commands sent and not yet answered; wait for replies first",
                     CTCF_COMMANDS_MAX);
        return false;
    }
    PyObject * greenlet = python_greenlet_current();
    PyObject * coherence = greenlet != nullptr ? coherence_of(greenlet, 0) : nullptr;
    Py_XDECREF(greenlet);
    if (coherence == nullptr) {
        PyErr_Clear();
        coherence = Py_NewRef(Py_None);
    }
    /* Counted before the post: its reply may be handled before ctcf_post_after returns. */
    coherence_add_pending(coherence, 1);
    auto * record = new TokenReplyRecord{t, coherence, nullptr};
    t->sent = 1;
    Py_INCREF(t);
    python_interp_hold(t->interp);
    if (ctcf_post_after(t->interp, token_send_event, token_send_dropped, record, 0) != 0) {
        t->sent = 0;
        coherence_add_pending(coherence, -1);
        Py_DECREF(coherence);
        Py_DECREF(t); /* the caller holds another */
        delete record;
        command_count_remove(t->interp);
        python_interp_release(t->interp);
        if (!python_interp_ending(t->interp)) return false;
        PyErr_Clear();
        t->sent = 1;
        ErrorFields closed;
        if (error_fields(ERR_CHANNEL_CLOSED, closed)) token_set_error(t, &closed);
        return !PyErr_Occurred();
    }
    return true;
}

/* Off the dispatch thread only: the miss is reported to the data cache of the dispatch
 * thread's running client, which no other thread may touch. 0, or -1 with errno. */
int token_signal_cache_miss(TokenObject * t) {
    if (!in_dispatch_thread()) return 0;
    TrapFrame trap;
    trap_call(trap, [&] { data_cache_miss(&t->cache); });
    if (trap.error == ERR_DATA_CACHE_STATE) return 0;
    errno = trap.error;
    return -1;
}

PyObject * token_error_instance(TokenObject * t) {
    PyObject * cls = ctcf_attr("TCFErrnoError");
    if (cls == nullptr) return nullptr;
    PyObject * instance = PyObject_CallOneArg(cls, t->error);
    Py_DECREF(cls);
    return instance;
}

/* A thread without a greenlet to return to waits here, without the lock, for the reply. */
bool block_until_answered(TokenObject * t) {
    if (callback_is_dispatch_side()) {
        PyErr_SetString(PyExc_RuntimeError, "CTcf.Token.wait() needs a parent greenlet on the dispatch thread");
        return false;
    }
    while (t->result == Py_None && t->error == Py_None) {
        PyThreadState * state = python_release_thread();
        usleep(kBlockingPollUs);
        python_restore_thread(state);
        if (PyErr_CheckSignals() != 0) return false;
    }
    return true;
}

/* Suspends the calling greenlet until the reply is there; false with a Python error. */
bool suspend_for_reply(TokenObject * t) {
    PyObject * greenlet = python_greenlet_current();
    if (greenlet == nullptr) return false;
    int level = coherence_level(greenlet);
    if (t->wait_token && level > 0) {
        Py_DECREF(greenlet);
        raise_environment_error(
            "CTcf.Token.wait(): it is not possible to wait for a waiting token while in a coherence section.");
        return false;
    }
    if (token_signal_cache_miss(t) != 0) {
        Py_DECREF(greenlet);
        python_raise_errno(errno);
        return false;
    }
    if (level > 0) {
        coherence_set_cache_miss(greenlet, 1);
        Py_DECREF(greenlet);
        PyObject * no_data = ctcf_attr("NoDataError");
        if (no_data != nullptr) PyErr_SetObject(no_data, Py_None);
        Py_XDECREF(no_data);
        return false;
    }
    PyObject * parent = python_greenlet_parent(greenlet);
    Py_DECREF(greenlet);
    if (parent == nullptr) return !PyErr_Occurred() && block_until_answered(t);
    PyObject * cache_miss = ctcf_attr("CacheMissError");
    PyObject * back = cache_miss != nullptr ? python_greenlet_throw(parent, cache_miss, Py_None, nullptr) : nullptr;
    Py_XDECREF(cache_miss);
    Py_DECREF(parent);
    Py_XDECREF(back);
    return back != nullptr;
}

PyObject * token_wait(PyObject * self, PyObject *) {
    auto * t = reinterpret_cast<TokenObject *>(self);
    for (;;) {
        if (!token_send(t)) return nullptr;
        if (t->error != Py_None) return token_error_instance(t);
        if (t->result != Py_None) Py_RETURN_NONE;
        if (!suspend_for_reply(t)) return nullptr;
    }
}

PyObject * token_get_error(PyObject * self, void *) {
    auto * t = reinterpret_cast<TokenObject *>(self);
    if (t->error == Py_None) Py_RETURN_NONE;
    return token_error_instance(t);
}

int token_set_error_attr(PyObject * self, PyObject * value, void *) {
    if (value == nullptr || (value != Py_None && !PyDict_Check(value))) {
        PyErr_SetString(PyExc_TypeError, "The left value of 'error' must be a dictionary");
        return -1;
    }
    Py_SETREF(reinterpret_cast<TokenObject *>(self)->error, Py_NewRef(value));
    return 0;
}

PyObject * token_get_result(PyObject * self, void *) {
    return Py_NewRef(reinterpret_cast<TokenObject *>(self)->result);
}

int token_set_result_attr(PyObject * self, PyObject * value, void *) {
    if (value == nullptr || (value != Py_None && !PyByteArray_Check(value))) {
        PyErr_SetString(PyExc_TypeError, "The value of 'result' must be a bytearray");
        return -1;
    }
    Py_SETREF(reinterpret_cast<TokenObject *>(self)->result, Py_NewRef(value));
    return 0;
}

/* A wait token's end: its result, one zero byte, is stored and its listener told where the
 * client's callbacks run; its cache clients are woken on the dispatch thread. */
class WaitTokenJob : public CallbackJob {
public:
    explicit WaitTokenJob(TokenObject * token) : CallbackJob("CTcf wait token listener"), token_(token) {}

    void run(PythonInterp * interp) override {
        ctcf_posted_done(interp);
        const std::string zero(1, '\0');
        PyErrorInfo failure;
        python_lock(interp);
        if (!token_set_result(token_, &zero, failure)) log_trace(0, "CTcf wait token: no result could be made");
        python_unlock(interp);
    }

    void finish(PythonInterp * interp) override {
        data_cache_wake(&token_->cache);
        callback_release(interp, reinterpret_cast<PyObject *>(token_)); /* the timer's reference */
    }

private:
    TokenObject * token_;
};

/* Dispatch thread: the wait is over, or its client ended first. */
void wait_token_expired(void * arg) {
    auto * t = static_cast<TokenObject *>(arg);
    callback_post(t->interp, new WaitTokenJob(t));
}

PyObject * wait_token_new(double delay) {
    PythonInterp * interp = python_calling_interp();
    if (interp == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "CTcf.getWaitToken() must be called from a client's interpreter");
        return nullptr;
    }
    TokenObject * t = token_alloc(interp);
    if (t == nullptr) return nullptr;
    t->wait_token = 1;
    t->sent = 1;
    uint64_t usec = 0;
    if (ctcf_delay_usec(delay, 1e6, &usec) != 0) {
        Py_DECREF(t);
        return nullptr;
    }
    Py_INCREF(t); /* the timer's */
    /* A client that ends first has its waits end at once. */
    if (ctcf_post_after(interp, wait_token_expired, wait_token_expired, t, usec) != 0) {
        Py_DECREF(t);
        Py_DECREF(t);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(t);
}

/* ---- Channel -------------------------------------------------------------------------- */

constexpr const char * kNotInitialized =
    "CTcf.Channel object is not initialized: CTcf.Channel.__init__() did not run on it";

/* The interpreter a Channel was bound to by its __init__, or NULL with OSError set: an object
 * made by __new__ alone, or by a subclass whose __init__ skips the base, has no client. */
PythonInterp * channel_interp(PyObject * self) {
    PythonInterp * interp = reinterpret_cast<ChannelObject *>(self)->interp;
    if (interp == nullptr) raise_environment_error(kNotInitialized);
    return interp;
}

int channel_init(PyObject * self, PyObject * args, PyObject * kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "CTcf.Channel() takes no arguments");
        return -1;
    }
    PythonInterp * interp = python_calling_interp();
    if (interp == nullptr || client_info_find_by_interp(interp) == nullptr) {
        raise_environment_error("None client for the current CTcf.Channel");
        return -1;
    }
    auto * channel = reinterpret_cast<ChannelObject *>(self);
    std::lock_guard<std::mutex> guard(channel_mutex);
    for (ChannelObject * other : channel_objects) {
        if (other->interp == interp) {
            raise_environment_error("A CTcf.Channel object already exists for the client");
            return -1;
        }
    }
    channel->interp = interp;
    channel->linked = 1;
    channel_objects.push_back(channel);
    return 0;
}

void unlink_channel_locked(ChannelObject * channel) {
    if (!channel->linked) return;
    channel->linked = 0;
    for (auto it = channel_objects.begin(); it != channel_objects.end(); ++it) {
        if (*it == channel) {
            channel_objects.erase(it);
            return;
        }
    }
}

void channel_dealloc(PyObject * self) {
    {
        std::lock_guard<std::mutex> guard(channel_mutex);
        unlink_channel_locked(reinterpret_cast<ChannelObject *>(self));
    }
    Py_TYPE(self)->tp_free(self);
}

/* The command body as bytes: None, a bytes-like object or a str (UTF-8). */
bool body_bytes(PyObject * value, std::string & bytes) {
    if (value == Py_None) return true;
    if (PyUnicode_Check(value)) {
        Py_ssize_t n = 0;
        const char * text = PyUnicode_AsUTF8AndSize(value, &n);
        if (text == nullptr) return false;
        bytes.assign(text, static_cast<size_t>(n));
        return true;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return false;
    bytes.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return true;
}

bool copy_name(char * field, const char * name, const char * what) {
    if (strlen(name) >= kNameSize) {
        PyErr_Format(PyExc_ValueError, "the %s name is longer than %d characters", what, static_cast<int>(kNameSize - 1));
        return false;
    }
    copy_string_bounded(field, name, kNameSize);
    return true;
}

PyObject * channel_send_command_py(PyObject * self, PyObject * args, PyObject * kwds) {
    static const char * keywords[] = {"token", "service", "command", "args", nullptr};
    PyObject * listener = nullptr;
    const char * service = nullptr;
    const char * command = nullptr;
    PyObject * body = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Oss|O:send_command", const_cast<char **>(keywords), &listener,
                                     &service, &command, &body))
        return nullptr;
    PythonInterp * interp = channel_interp(self);
    if (interp == nullptr) return nullptr;
    std::string bytes;
    if (!body_bytes(body, bytes)) return nullptr;
    TokenObject * t = token_alloc(interp);
    if (t == nullptr) return nullptr;
    if (!copy_name(t->service, service, "service") || !copy_name(t->command, command, "command")) {
        Py_DECREF(t);
        return nullptr;
    }
    Py_SETREF(t->listener, Py_NewRef(listener));
    if (!bytes.empty()) {
        t->args = static_cast<unsigned char *>(PyMem_RawMalloc(bytes.size()));
        if (t->args == nullptr) {
            Py_DECREF(t);
            return PyErr_NoMemory();
        }
        memcpy(t->args, bytes.data(), bytes.size());
        t->arg_count = bytes.size();
    }
    if (!token_send(t)) {
        Py_DECREF(t);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(t);
}

/* The target's service names, copied on the dispatch thread. */
struct ServicesQuery {
    PythonInterp * interp = nullptr;
    std::vector<std::string> names;
    bool found = false;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;
};

void collect_services(ServicesQuery & query) {
    ClientInfo * client = client_info_find_by_interp(query.interp);
    TcfChannel * target = client != nullptr ? client_info_get_channel(client, 1) : nullptr;
    if (target == nullptr) return;
    query.found = true;
    for (int i = 0; i < target->remote_service_count; i++) query.names.emplace_back(target->remote_services[i]);
}

void collect_services_event(void * arg) {
    collect_services(*static_cast<ServicesQuery *>(arg));
}

void services_query_event(void * arg) {
    std::shared_ptr<ServicesQuery> query(*static_cast<std::shared_ptr<ServicesQuery> *>(arg));
    delete static_cast<std::shared_ptr<ServicesQuery> *>(arg);
    collect_services(*query);
    std::lock_guard<std::mutex> guard(query->mutex);
    query->done = true;
    query->cv.notify_all();
}

/* Runs the copy on the dispatch thread; the lock is given up while waiting for it. */
bool query_services(ServicesQuery & query, const std::shared_ptr<ServicesQuery> & shared) {
    if (in_dispatch_thread()) {
        collect_services(query);
        return true;
    }
    PyThreadState * state = python_release_thread();
    /* A callback, which the dispatch thread may be waiting for, has the copy made there at once. */
    bool done = callback_lane_run_on_dispatch(collect_services_event, &query);
    if (!done) {
        post_event(services_query_event, new std::shared_ptr<ServicesQuery>(shared));
        std::unique_lock<std::mutex> lock(query.mutex);
        done = query.cv.wait_for(lock, kDispatchWait, [&] { return query.done; });
    }
    python_restore_thread(state);
    if (!done) PyErr_SetString(PyExc_TimeoutError, "the dispatch thread did not answer");
    return done;
}

PyObject * channel_get_remote_services(PyObject * self, PyObject *) {
    PythonInterp * interp = channel_interp(self);
    if (interp == nullptr) return nullptr;
    auto query = std::make_shared<ServicesQuery>();
    query->interp = interp;
    if (!query_services(*query, query)) return nullptr;
    if (!query->found) return raise_environment_error("None client is defined");
    PyObject * tuple = PyTuple_New(static_cast<Py_ssize_t>(query->names.size()));
    for (size_t i = 0; tuple != nullptr && i < query->names.size(); i++) {
        PyObject * name = PyUnicode_FromString(query->names[i].c_str());
        if (name == nullptr) Py_CLEAR(tuple);
        else PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
    }
    return tuple;
}

/* Calls obj._eventHandler(service, name, bytearray); false with the failure. Lock held. */
bool call_event_handler(PyObject * obj, const char * service, const char * name, const std::string & body,
                        PyErrorInfo & failure) {
    if (!PyObject_HasAttrString(obj, "_eventHandler")) {
        failure.text = "CTcf.Channel child object does not have a '_eventHandle()' method";
        return false;
    }
    PyObject * fn = PyObject_GetAttrString(obj, "_eventHandler");
    if (fn == nullptr) {
        python_fetch_error(true, failure);
        return false;
    }
    bool ok = true;
    if (!PyCallable_Check(fn)) {
        failure.text = "The CTcf.Channel child object does not have a '_eventHandler()' method";
        ok = false;
    } else {
        PyObject * data = PyByteArray_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
        PyObject * args = data != nullptr ? Py_BuildValue("(ssO)", service, name, data) : nullptr;
        PyObject * r = args != nullptr ? ctcf_call_budgeted("CTcf.Channel event handler", fn, args, nullptr) : nullptr;
        Py_XDECREF(args);
        if (r == nullptr) ok = !python_fetch_error(true, failure);
        Py_XDECREF(r);
        Py_XDECREF(data);
    }
    Py_DECREF(fn);
    return ok;
}

/* Target events waiting for each client interpreter's handler, in number and bytes; an
 * interpreter with none has no entry. Dispatch thread. */
struct EventsWaiting {
    unsigned count = 0;
    size_t bytes = 0;
    bool dropping = false; /* a drop was logged and the bound not left since */
};
std::unordered_map<PythonInterp *, EventsWaiting> events_waiting;

/* One target event for the client's Channel object, handed to its _eventHandler where the
 * client's callbacks run. */
class EventJob : public CallbackJob {
public:
    EventJob(const char * service, const char * name, const unsigned char * body, size_t size)
        : CallbackJob("CTcf.Channel event handler"),
          service_(service),
          name_(name),
          body_(reinterpret_cast<const char *>(body), size) {}

    void run(PythonInterp * interp) override {
        python_lock(interp);
        PyObject * obj = nullptr;
        {
            std::lock_guard<std::mutex> guard(channel_mutex);
            for (ChannelObject * channel : channel_objects) {
                if (channel->interp == interp) obj = Py_NewRef(reinterpret_cast<PyObject *>(channel));
            }
        }
        failed_ = obj != nullptr && !call_event_handler(obj, service_.c_str(), name_.c_str(), body_, failure_);
        Py_XDECREF(obj);
        python_unlock(interp);
    }

    void finish(PythonInterp * interp) override {
        auto it = events_waiting.find(interp);
        it->second.bytes -= body_.size();
        if (--it->second.count == 0) events_waiting.erase(it);
        if (!failed_) return;
        log_trace(0, "%s", kEventFailure);
        fprintf(stderr, "%s: %s\n", kEventFailure, errno_to_str(python_error_code_from(failure_)));
    }

private:
    std::string service_;
    std::string name_;
    std::string body_;
    bool failed_ = false;
    PyErrorInfo failure_;
};

/* Whether one more event of size bytes may wait for the interpreter's handler; a refusal is logged
 * once until the waiting events are under the bound again. */
bool admit_event(PythonInterp * interp, size_t size) {
    EventsWaiting & waiting = events_waiting[interp];
    if (waiting.count < CTCF_EVENTS_WAITING_MAX && size <= CTCF_EVENT_BYTES_WAITING_MAX - waiting.bytes) {
        waiting.dropping = false;
        waiting.count++;
        waiting.bytes += size;
        return true;
    }
    if (!waiting.dropping) {
        waiting.dropping = true;
        log_trace(0,
                  "CTcf.Channel: target events dropped for a client whose event handler is behind "
                  "(%u events, %zu bytes wait)",
                  waiting.count, waiting.bytes);
    }
    if (waiting.count == 0) events_waiting.erase(interp);
    return false;
}

PyMethodDef token_methods[] = {
    {"wait", token_wait, METH_NOARGS, "wait () -> None\nWait for a command result."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef token_getset[] = {
    {"error", token_get_error, token_set_error_attr, "Error for the current command", nullptr},
    {"result", token_get_result, token_set_result_attr, "Result of the current command", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef channel_methods[] = {
    {"send_command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(channel_send_command_py)),
     METH_VARARGS | METH_KEYWORDS, "send_command(listener, service, command, args) -> result\nReturn the result of a TCF command."},
    {"get_remote_services", channel_get_remote_services, METH_NOARGS,
     "get_remote_services() -> tuple of service names\nGet the list of remote services that the client can access"},
    {nullptr, nullptr, 0, nullptr},
};

void define_types() {
    token_type.tp_name = "CTcf.Token";
    token_type.tp_doc = "TCF command token class";
    token_type.tp_basicsize = sizeof(TokenObject);
    token_type.tp_flags = Py_TPFLAGS_DEFAULT;
    token_type.tp_dealloc = token_dealloc;
    token_type.tp_methods = token_methods;
    token_type.tp_getset = token_getset;

    channel_type.tp_name = "CTcf.Channel";
    channel_type.tp_doc = "TCF Channel type";
    channel_type.tp_basicsize = sizeof(ChannelObject);
    channel_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    channel_type.tp_new = PyType_GenericNew;
    channel_type.tp_init = channel_init;
    channel_type.tp_dealloc = channel_dealloc;
    channel_type.tp_methods = channel_methods;
}

} // namespace

extern "C" {

void ctcf_channel_types_install(void) {
    static bool defined = false;
    if (!defined) define_types();
    defined = true;
    CtcfChannelTypes types = {&token_type, &channel_type, wait_token_new};
    ctcf_set_channel_types(&types);
}

void channel_client_dispose(ClientInfo * client) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    std::lock_guard<std::mutex> guard(channel_mutex);
    for (size_t i = channel_objects.size(); i-- > 0;) {
        if (channel_objects[i]->interp == interp) unlink_channel_locked(channel_objects[i]);
    }
}

int channel_objects_exist(void) {
    std::lock_guard<std::mutex> guard(channel_mutex);
    return !channel_objects.empty();
}

void channel_deliver_event(TcfChannel * target, const char * service, const char * name,
                           const unsigned char * body, size_t size) {
    TcfChannel * host = proxy_host_channel_of(target);
    ClientInfo * client = host != nullptr ? client_info_find(host) : nullptr;
    PythonInterp * interp = client != nullptr ? client_info_get_interp(client) : nullptr;
    if (interp == nullptr || client_info_get_channel(client, 1) != target) return;
    {
        std::lock_guard<std::mutex> guard(channel_mutex);
        bool has_channel = false;
        for (ChannelObject * channel : channel_objects) has_channel = has_channel || channel->interp == interp;
        if (!has_channel) return;
    }
    if (!admit_event(interp, size)) return;
    callback_post(interp, new EventJob(service, name, body, size));
}

} // extern "C"
