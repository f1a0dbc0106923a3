/* The ZEDIRavuro service. Commands that need Python work that may take long (run, getState,
 * complete) queue it to the client's interpreter thread and reply from its completion; the
 * others call the package on the dispatch thread. A completion looks its client up again: a
 * client that ended meanwhile gets no reply and its tables are not touched. */
#include "qzcl_script_service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <forward_list>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctcf_channel.h"
#include "ctcf_module.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "proxy.h"
#include "python_internal.h"
#include "script_streams.h"
#include "streams_forward.h"
#include "target_handler.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr const char * kScriptletsKey = "Scriptlets";
constexpr const char * kStateKey = "State";
constexpr const char * kPathAddedKey = "QzclPathAdded";
/* Set when the package's run_scriptlet or cancel declares a further parameter for the RunID. */
constexpr const char * kRunTakesIdKey = "QzclRunTakesRunID";
constexpr const char * kCancelTakesIdKey = "QzclCancelTakesRunID";
constexpr const char * kChannelReason = "ZEDIRavuro";
constexpr size_t kTokenSize = 256;
constexpr unsigned kRunIdBuckets = 511;

using TextPtr = std::unique_ptr<char, decltype(&loc_free)>;

/* A run in progress under its RunID, with the cancel of it that waits for the package's answer.
 * A run has at most one such cancel: the pending cancels of a client are bounded by its runs. */
struct RunIdEntry {
    std::string run_id;
    const void * pending_cancel = nullptr;
};

/* RunIDs of the runs in progress, and what the client has waiting for its interpreter thread. */
struct RunIdTable {
    std::forward_list<RunIdEntry> buckets[kRunIdBuckets];
    int queued_calls = 0;
    size_t queued_bytes = 0;

    static unsigned bucket_of(const std::string & run_id) {
        uint32_t sum = 0;
        for (char c : run_id) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        return sum % kRunIdBuckets;
    }
    RunIdEntry * find(const std::string & run_id) {
        for (RunIdEntry & entry : buckets[bucket_of(run_id)]) {
            if (entry.run_id == run_id) return &entry;
        }
        return nullptr;
    }
    bool contains(const std::string & run_id) { return find(run_id) != nullptr; }
    void add(const std::string & run_id) {
        auto & list = buckets[bucket_of(run_id)];
        auto last = list.before_begin();
        for (auto it = list.begin(); it != list.end(); ++it) last = it;
        list.insert_after(last, RunIdEntry{run_id});
    }
    void remove(const std::string & run_id) {
        buckets[bucket_of(run_id)].remove_if([&](const RunIdEntry & entry) { return entry.run_id == run_id; });
    }
    /* The cancel was answered: its run may be cancelled again. A run that ended meanwhile took
     * the mark with it, and a later run under the same RunID is not this cancel's. */
    void cancel_answered(const std::string & run_id, const void * cancel) {
        RunIdEntry * entry = find(run_id);
        if (entry != nullptr && entry->pending_cancel == cancel) entry->pending_cancel = nullptr;
    }
    /* 0 when one more call of this many bytes may wait, else the error. */
    int admit_error(size_t bytes) const {
        if (queued_calls == 0) return 0;
        if (queued_calls >= QZCL_QUEUED_CALLS_MAX)
            return set_errno_fmt(ERR_BUFFER_OVERFLOW, "Too many scripting requests waiting: at most %d per client",
                                 QZCL_QUEUED_CALLS_MAX);
        if (bytes > QZCL_QUEUED_BYTES_MAX - queued_bytes)
            return set_errno_fmt(ERR_BUFFER_OVERFLOW, "Scripting requests waiting would pass %u bytes per client",
                                 QZCL_QUEUED_BYTES_MAX);
        return 0;
    }
    void queued(size_t bytes) {
        queued_calls++;
        queued_bytes += bytes;
    }
    void answered(size_t bytes) {
        queued_calls--;
        queued_bytes -= bytes;
    }
};

struct ScriptRequest;

/* The requests waiting for Python, by host channel: a client that ends lets its channel go at
 * once, whatever its scripts still do. Dispatch thread. */
std::unordered_multimap<TcfChannel *, ScriptRequest *> requests_of_host;

/* One command waiting for Python. The host channel is referenced until the reply, or until its
 * client ends (host is then nullptr: nobody is answered). */
struct ScriptRequest {
    char token[kTokenSize] = "";
    TcfChannel * host = nullptr;
    PythonInterp * interp = nullptr;
    std::string run_id;
    bool run_id_entered = false;
    size_t queued_bytes = 0; /* counted against the client's bound while the call waits */
    int call_error = 0;
    PyObject * lines = nullptr;
    PyObject * marker = nullptr;
    PyObject * context = nullptr;

    ScriptRequest(const char * tok, TcfChannel * channel) : host(channel) {
        snprintf(token, sizeof token, "%s", tok);
        channel_ref(host, kChannelReason);
        requests_of_host.emplace(host, this);
    }
    ~ScriptRequest() {
        if (interp != nullptr && (lines != nullptr || marker != nullptr || context != nullptr)) {
            python_lock(interp);
            Py_XDECREF(lines);
            Py_XDECREF(marker);
            Py_XDECREF(context);
            python_unlock(interp);
        }
        let_host_go();
    }
    void let_host_go() {
        if (host == nullptr) return;
        auto [first, last] = requests_of_host.equal_range(host);
        for (auto it = first; it != last; ++it) {
            if (it->second != this) continue;
            requests_of_host.erase(it);
            break;
        }
        channel_unref(host, kChannelReason);
        host = nullptr;
    }
    ScriptRequest(const ScriptRequest &) = delete;
    ScriptRequest & operator=(const ScriptRequest &) = delete;
};

/* The client of host ended: its requests still waiting for Python let the channel go. */
void let_requests_go(TcfChannel * host) {
    std::vector<ScriptRequest *> waiting;
    auto [first, last] = requests_of_host.equal_range(host);
    for (auto it = first; it != last; ++it) waiting.push_back(it->second);
    for (ScriptRequest * request : waiting) request->let_host_go();
}

RunIdTable * run_ids_of(ClientInfo * client) {
    return static_cast<RunIdTable *>(client_info_get_prop(client, kScriptletsKey));
}

/* The client of a completion's host channel, or NULL when it ended while Python worked. */
ClientInfo * live_client(TcfChannel * host) {
    if (host == nullptr || channel_is_closed(host)) return nullptr;
    ClientInfo * client = client_info_find(host);
    return client != nullptr && run_ids_of(client) != nullptr ? client : nullptr;
}

void write_reply_head(OutputStream * out, const char * token, int error) {
    write_reply_header(out, token);
    write_error_field(out, error);
}

/* The value as compact JSON, or "" with errno when it does not convert. */
bool render_json(PythonInterp * interp, PyObject * value, std::string & json) {
    ByteBufferStream buffer;
    OutputStream * out = byte_buffer_stream_init(&buffer);
    int rc = python_to_json(interp, out, value);
    char * data = nullptr;
    size_t size = 0;
    int error = errno;
    byte_buffer_stream_take(&buffer, &data, &size);
    if (data != nullptr) json.assign(data, size);
    loc_free(data);
    errno = error;
    return rc == 0;
}

void write_json_argument(OutputStream * out, const std::string & json) {
    if (json.empty()) write_text(out, "null");
    else write_text(out, json.c_str());
    write_stream(out, 0);
}

/* "R" token error value: the value is rendered first, so a value that does not convert turns
 * into the error instead of half a reply. */
void reply_with_value(TcfChannel * host, const char * token, int error, PythonInterp * interp, PyObject * value) {
    std::string json;
    if (error == 0 && value != nullptr && !render_json(interp, value, json)) error = errno;
    OutputStream * out = &host->output;
    write_reply_head(out, token, error);
    write_json_argument(out, error == 0 ? json : std::string());
    write_stream(out, MARKER_EOM);
}

/* The run reply: error, null, and the state (null when there is none). */
void reply_run(TcfChannel * host, const char * token, int error, const std::string & state_json) {
    OutputStream * out = &host->output;
    write_reply_head(out, token, error);
    write_json_argument(out, std::string());
    write_json_argument(out, state_json);
    write_stream(out, MARKER_EOM);
}

void reply_error_only(TcfChannel * host, const char * token, int error) {
    write_reply_head(&host->output, token, error);
    write_stream(&host->output, MARKER_EOM);
}

/* ---- set-up and clean-up ---------------------------------------------------------------- */

constexpr const char * kSetUpKey = "QzclSetUp";
/* Commands a client may send before its set-up is done; they are checked against the bound of
 * waiting calls when they run. */
constexpr size_t kHeldMax = 4 * QZCL_QUEUED_CALLS_MAX;
constexpr size_t kHeldBytesMax = 2 * size_t{QZCL_QUEUED_BYTES_MAX};

/* A command held until its client's set-up is done: called with the ready client and 0, or with
 * NULL and the set-up's error (or the refusal of the command), which it replies. */
using HeldCommand = std::function<void(ClientInfo * client, int error)>;

struct SetUpJob;

/* A client whose set-up runs or waits to: the commands it sent meanwhile, in order, and their
 * text. */
struct SetUp {
    std::vector<HeldCommand> held;
    size_t held_bytes = 0;
    SetUpJob * job = nullptr;
};

/* What the set-up thread is given and gives back. */
struct SetUpJob {
    TcfChannel * host = nullptr;     /* referenced until the result is taken or the client ends */
    PythonInterp * interp = nullptr; /* the client's (held while the set-up uses it) */
    bool made_interp = false;
    /* The client ended: the set-up stops at its next step. */
    std::atomic<bool> gone{false};
    std::chrono::steady_clock::time_point started;
    /* A new interpreter goes to the client before qzcl runs in it (the package finds its client
     * through it): the dispatch thread answers attached, or gone when the client ended. */
    std::mutex mutex;
    std::condition_variable answered;
    enum { kWaiting, kAttached, kGone } attach = kWaiting;
    bool has_peer = false;
    std::string peer_name;
    const char * package_dir = nullptr; /* put first in sys.path, when set */
    bool path_added = false;
    PyObject * classes[3] = {nullptr, nullptr, nullptr};
    bool run_takes_id = false;
    bool cancel_takes_id = false;
    PyErrorInfo failure{0, {}}; /* code 0: none */
};

SetUp * set_up_of(ClientInfo * client) {
    return static_cast<SetUp *>(client_info_get_prop(client, kSetUpKey));
}

/* Set-ups running at once: they all need the one interpreter lock, so more would only make each
 * take longer. The others wait in order; a client that ends meanwhile drops its own, and one
 * that ends during its set-up stops it at its next step. A set-up running past kSetUpStuckAfter
 * (a package's initialize stuck in a call) no longer keeps the others waiting. Dispatch thread. */
constexpr size_t kSetUpsAtOnce = 4;
constexpr auto kSetUpStuckAfter = std::chrono::seconds(10);
std::deque<SetUpJob *> waiting_set_ups;
std::vector<SetUpJob *> running_set_ups;
bool set_up_recheck_posted;

void pump_set_ups();

/* Lets the job's host channel go (its client ended). */
void let_job_host_go(SetUpJob * job) {
    if (job->host == nullptr) return;
    channel_unref(job->host, kChannelReason);
    job->host = nullptr;
}

/* The interpreter's last call at its end: the package drops the client's session (a running
 * script is cancelled). On the end's thread. */
void qzcl_last_call(PythonInterp * interp) {
    std::string & text = python_failure_text();
    text.clear();
    PyObject * result = nullptr;
    if (python_call(&result, interp, "qzcl.cleanup", "()") != 0) {
        printf("Unable to cleanup client session: %s\n", !text.empty() ? text.c_str() : errno_to_str(errno));
        fflush(stdout);
        return;
    }
    python_lock(interp);
    Py_DECREF(result);
    python_unlock(interp);
}

void drop_waiting_set_up(SetUpJob * job);

void qzcl_client_dispose(ClientInfo * client) {
    /* Commands held for a set-up that has not come back are dropped unanswered with the client; a
     * set-up that waits goes, one that runs stops at its next step. */
    if (SetUp * set_up = set_up_of(client)) {
        SetUpJob * job = set_up->job;
        auto waiting = std::find(waiting_set_ups.begin(), waiting_set_ups.end(), job);
        if (waiting != waiting_set_ups.end()) {
            waiting_set_ups.erase(waiting);
            drop_waiting_set_up(job);
        } else {
            job->gone = true;
            let_job_host_go(job);
        }
        delete set_up;
    }
    client_info_set_prop(client, kSetUpKey, nullptr);
    let_requests_go(client_info_get_channel(client, 0));
    PythonInterp * interp = client_info_get_interp(client);
    auto * state = static_cast<PyObject *>(client_info_get_prop(client, kStateKey));
    if (state != nullptr) {
        python_interp_hand_over(interp, state);
        client_info_set_prop(client, kStateKey, nullptr);
    }
    script_streams_release(client);
    RunIdTable * run_ids = run_ids_of(client);
    if (run_ids == nullptr) return;
    delete run_ids;
    client_info_set_prop(client, kScriptletsKey, nullptr);
    /* qzcl.cleanup is the interpreter's last call, made off the dispatch thread at its end. */
}

/* Set-up thread. The failure of the step just taken, with the text it printed. */
void set_up_failed(SetUpJob * job, int error) {
    job->failure.code = error != 0 ? error : ERR_UNSPECIFIED;
    job->failure.text = python_failure_text();
}

void set_up_attach(void * arg);

/* Set-up thread: the client's interpreter with its CTcf module (unless an earlier try made them),
 * the package directory in its path, qzcl imported and initialised. Stops at the first failure. */
void set_up_python(SetUpJob * job) {
    if (job->gone) return;
    if (job->interp == nullptr) {
        PythonInterp * interp = interp_create();
        if (interp == nullptr) return set_up_failed(job, errno);
        /* A module that cannot be made ends the interpreter again (no script has run in it), so
         * the next try starts afresh. */
        if (ctcf_module_make(interp, job->classes) != 0) {
            set_up_failed(job, errno);
            interp_destroy(interp);
            return;
        }
        job->interp = interp;
        job->made_interp = true;
        post_event(set_up_attach, job);
        bool gone;
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->answered.wait(lock, [&] { return job->attach != SetUpJob::kWaiting; });
            gone = job->attach == SetUpJob::kGone;
        }
        if (gone) {
            job->interp = nullptr;
            return;
        }
    }
    PythonInterp * interp = job->interp;
    if (job->gone) return;
    if (job->package_dir != nullptr) {
        if (python_add_path(interp, job->package_dir, 0) != 0) {
            job->failure.code = ERR_UNSPECIFIED;
            job->failure.text = "Cannot compute qzdbg module path";
            return;
        }
        job->path_added = true;
    }
    debug_console_print("Initializing Python part of ZEDIRavuro service");
    if (job->gone) return;
    if (python_exec(interp, "import qzcl") != 0) return set_up_failed(job, errno);
    if (job->gone) return;
    PyObject * result = nullptr;
    if (python_call(&result, interp, "qzcl.initialize", "(z)", job->has_peer ? job->peer_name.c_str() : nullptr) != 0)
        return set_up_failed(job, errno);
    python_lock(interp);
    Py_DECREF(result);
    python_unlock(interp);
    /* The contract's forms are run_scriptlet(context, lines, marker) and cancel(callback); the
     * RunID goes only to a package whose function names a parameter after those. */
    job->run_takes_id = python_function_takes(interp, "qzcl.run_scriptlet", 4);
    job->cancel_takes_id = python_function_takes(interp, "qzcl.cancel", 2);
    debug_console_print("Initialized Python part of ZEDIRavuro service");
}

void set_up_done(void * arg);

/* Set-up thread, about to end. When it was the first to import threading in the interpreter, the
 * module takes it for the interpreter's main thread; once it has gone another thread may get its
 * ident, and threading's shutdown at the interpreter's end would take that thread for it. */
void leave_interp(PythonInterp * interp) {
    static const char kForget[] =
        "import threading as _qzcl_threading\n"
        "if _qzcl_threading._main_thread.ident == _qzcl_threading.get_ident():\n"
        "    _qzcl_threading._main_thread._ident = None\n"
        "del _qzcl_threading\n";
    if (python_exec(interp, kForget) != 0) python_failure_text().clear();
}

void * set_up_main(void * arg) {
    auto * job = static_cast<SetUpJob *>(arg);
    python_failure_text().clear();
    set_up_python(job);
    if (job->interp != nullptr) leave_interp(job->interp);
    python_thread_end();
    post_event(set_up_done, job);
    return nullptr;
}

/* The client whose set-up the job does, or NULL when it ended. */
ClientInfo * client_of(SetUpJob * job) {
    if (job->host == nullptr || channel_is_closed(job->host)) return nullptr;
    ClientInfo * client = client_info_find(job->host);
    return client != nullptr && client_info_get_prop(client, kSetUpKey) != nullptr ? client : nullptr;
}

/* Dispatch thread: the new interpreter and its module go to the client, and the interpreter is
 * held for the rest of the set-up; with the client gone or the module refused it is ended. */
void set_up_attach(void * arg) {
    auto * job = static_cast<SetUpJob *>(arg);
    PythonInterp * interp = job->interp;
    ClientInfo * client = client_of(job);
    bool attached = false;
    if (client != nullptr) {
        client_info_set_interp(client, interp);
        attached = ctcf_module_attach(client, job->classes) == 0;
        if (!attached) {
            job->failure.code = errno;
            job->failure.text = errno_to_str(errno);
            client_info_set_interp(client, nullptr);
        }
    } else {
        python_lock(interp);
        for (PyObject *& cls : job->classes) Py_CLEAR(cls);
        python_unlock(interp);
    }
    if (attached) python_interp_hold(interp);
    else interp_end_when_idle(interp);
    std::lock_guard<std::mutex> guard(job->mutex);
    job->attach = attached ? SetUpJob::kAttached : SetUpJob::kGone;
    job->answered.notify_one();
}

/* Dispatch thread: what the set-up did goes to the client, unless it ended meanwhile. The
 * client's error (0 when it is ready). */
int take_set_up(ClientInfo * client, SetUpJob * job) {
    int error = job->failure.code != 0 ? python_error_code_from(job->failure) : 0;
    PythonInterp * interp = job->interp;
    if (interp != nullptr) python_interp_release(interp);
    if (client == nullptr) return error;
    if (job->path_added) client_info_set_prop(client, kPathAddedKey, client);
    if (error != 0) return error;
    client_info_set_prop(client, kRunTakesIdKey, job->run_takes_id ? client : nullptr);
    client_info_set_prop(client, kCancelTakesIdKey, job->cancel_takes_id ? client : nullptr);
    if (client_info_get_prop(client, STDOUT_ID_KEY) == nullptr) {
        TrapFrame trap;
        if (!trap_call(trap, [&] { script_streams_create(client); })) return trap.error;
    }
    python_interp_set_last_call(interp, qzcl_last_call);
    /* The RunID table comes last: its presence marks the client ready. */
    client_info_set_prop(client, kScriptletsKey, new RunIdTable());
    return 0;
}

/* Runs a held command; what it throws ends its channel, as a command handler's would. */
void run_held(TcfChannel * host, const HeldCommand & command, ClientInfo * client, int error) {
    TrapFrame trap;
    if (trap_call(trap, [&] { command(client, error); })) return;
    log_trace(0, "Exception handling a held ZEDIRavuro command: %d %s", trap.error, errno_to_str(trap.error));
    if (host->state != CHANNEL_DISCONNECTED) host->close(host, trap.error);
}

void set_up_done(void * arg) {
    std::unique_ptr<SetUpJob> job(static_cast<SetUpJob *>(arg));
    running_set_ups.erase(std::find(running_set_ups.begin(), running_set_ups.end(), job.get()));
    pump_set_ups();
    TcfChannel * host = job->host;
    ClientInfo * client = client_of(job.get());
    SetUp * set_up = client != nullptr ? set_up_of(client) : nullptr;
    int error = take_set_up(client, job.get());
    if (client != nullptr) {
        std::vector<HeldCommand> held;
        held.swap(set_up->held);
        delete set_up;
        client_info_set_prop(client, kSetUpKey, nullptr);
        /* In the order they came; one may end the client, which drops the rest. */
        for (const HeldCommand & command : held) {
            if (client_info_find(host) != client) break;
            run_held(host, command, error == 0 ? client : nullptr, error);
        }
    }
    let_job_host_go(job.get());
}

/* A set-up that waited and whose client ended: nothing of it ran. */
void drop_waiting_set_up(SetUpJob * job) {
    if (job->interp != nullptr) python_interp_release(job->interp);
    let_job_host_go(job);
    delete job;
}

void set_up_recheck(void *) {
    set_up_recheck_posted = false;
    pump_set_ups();
}

/* Starts waiting set-ups while places are free. A set-up that cannot get a thread (thread or
 * memory limit) fails like one that failed on its thread. */
void pump_set_ups() {
    auto now = std::chrono::steady_clock::now();
    size_t running = 0;
    auto stuck_at = std::chrono::steady_clock::time_point::max();
    for (SetUpJob * job : running_set_ups) {
        if (now - job->started < kSetUpStuckAfter) running++;
        stuck_at = std::min(stuck_at, job->started + kSetUpStuckAfter);
    }
    while (running < kSetUpsAtOnce && !waiting_set_ups.empty()) {
        SetUpJob * job = waiting_set_ups.front();
        waiting_set_ups.pop_front();
        job->started = now;
        running_set_ups.push_back(job);
        if (python_worker_start(set_up_main, job) != 0) {
            job->failure.code = errno;
            post_event(set_up_done, job);
            continue;
        }
        running++;
    }
    if (waiting_set_ups.empty() || set_up_recheck_posted || stuck_at <= now) return;
    set_up_recheck_posted = true;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(stuck_at - now).count();
    post_event_delayed(set_up_recheck, nullptr, static_cast<uint32_t>(delay));
}

/* Queues the client's set-up, which runs on a thread of its own once a place is free: the job, or
 * nullptr with errno. A new scripting client is refused while too many ended clients'
 * interpreters are kept. */
SetUpJob * start_set_up(ClientInfo * client) {
    /* The runtime itself starts here, once: its main thread is the dispatch thread, which lives
     * as long as the process; no script runs yet, so nobody waits meanwhile. */
    if (python_runtime_start() != 0) return nullptr;
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr && python_kept_interps() >= PYTHON_KEPT_MAX) {
        set_errno_fmt(ERR_BUFFER_OVERFLOW,
                      "Python scripting refused: %d interpreters of ended clients are kept, their scripts still "
                      "running in calls that cannot be interrupted; new clients are served once fewer are kept",
                      PYTHON_KEPT_MAX);
        return nullptr;
    }
    auto * job = new SetUpJob();
    TcfChannel * target = client_info_get_channel(client, 1);
    job->host = client_info_get_channel(client, 0);
    job->has_peer = target->peer_name != nullptr;
    if (job->has_peer) job->peer_name = target->peer_name;
    if (client_info_get_prop(client, kPathAddedKey) == nullptr) job->package_dir = getenv(QZCL_PATH_ENV);
    job->interp = interp;
    if (interp != nullptr) python_interp_hold(interp);
    channel_ref(job->host, kChannelReason);
    waiting_set_ups.push_back(job);
    pump_set_ups();
    return job;
}

/* Runs the command now when the client is ready; else holds it until the client's set-up, started
 * here when none runs, is done. bytes: the command's text, bounded with the calls a client may
 * have waiting. */
void with_client(TcfChannel * host, size_t bytes, HeldCommand command) {
    ClientInfo * client = get_client_info(host);
    if (client != nullptr) {
        command(client, 0);
        return;
    }
    client = client_info_find(host);
    SetUp * set_up = set_up_of(client);
    if (set_up == nullptr) {
        SetUpJob * job = start_set_up(client);
        if (job == nullptr) {
            command(nullptr, errno);
            return;
        }
        set_up = new SetUp();
        set_up->job = job;
        client_info_set_prop(client, kSetUpKey, set_up);
    }
    if (set_up->held.size() >= kHeldMax || bytes > kHeldBytesMax - set_up->held_bytes) {
        command(nullptr, set_errno_msg(ERR_BUFFER_OVERFLOW, "Too many scripting requests waiting for the client's set-up"));
        return;
    }
    set_up->held.push_back(std::move(command));
    set_up->held_bytes += bytes;
}

/* ---- getProperties, getCapabilities --------------------------------------------------------- */

/* Synchronous dict-valued calls; getProperties adds the ids of the client's standard streams. */
void dict_call(const char * token, TcfChannel * host, ClientInfo * client, const char * function, const char * failure,
               bool with_streams) {
    PythonInterp * interp = client_info_get_interp(client);
    std::string call_text = std::string("Call Python ") + function;
    debug_console_print(call_text.c_str());
    PyObject * dict = nullptr;
    int error = python_call(&dict, interp, function, "()") == 0 ? 0 : errno;
    std::string returned_text = std::string("Returned from Python ") + function;
    debug_console_print(returned_text.c_str());
    python_lock(interp);
    if (error == 0 && !PyDict_Check(dict)) error = set_errno_msg(ERR_UNSPECIFIED, failure);
    for (const char * key : {STDIN_ID_KEY, STDOUT_ID_KEY, STDERR_ID_KEY}) {
        auto * id = static_cast<const char *>(client_info_get_prop(client, key));
        if (error != 0 || !with_streams || id == nullptr) continue;
        PyObject * text = PyUnicode_FromString(id);
        if (text == nullptr || PyDict_SetItemString(dict, key, text) != 0) error = python_error_to_errno(1);
        Py_XDECREF(text);
    }
    python_unlock(interp);
    reply_with_value(host, token, error, interp, error == 0 ? dict : nullptr);
    python_lock(interp);
    Py_XDECREF(dict);
    python_unlock(interp);
}

/* The debug console's "End" line comes once the command has replied, also when it was held for
 * the client's set-up. */
void reply_dict_call(char * token, TcfChannel * host, const char * function, const char * failure, bool with_streams,
                     const char * end_text) {
    json_expect_char(&host->input, MARKER_EOM);
    std::string tok = token;
    with_client(host, 0, [=](ClientInfo * client, int error) {
        if (error != 0) reply_with_value(host, tok.c_str(), error, nullptr, nullptr);
        else dict_call(tok.c_str(), host, client, function, failure, with_streams);
        debug_console_print(end_text);
    });
}

void command_get_properties(char * token, TcfChannel * host) {
    debug_console_print("Start ZEDIRAvuro.get_properties command");
    reply_dict_call(token, host, "qzcl.get_properties", "Error getting properties", true,
                    "End ZEDIRAvuro.get_properties command");
}

void command_get_capabilities(char * token, TcfChannel * host) {
    debug_console_print("Start ZEDIRAvuro.get_capabilities command");
    reply_dict_call(token, host, "qzcl.get_capabilities", "Error getting capabilities", false,
                    "End ZEDIRAvuro.get_capabilities command");
}

/* ---- getState -------------------------------------------------------------------------------- */

/* Caches the state (a reference of its own); one cached meanwhile is released. */
void cache_state(ClientInfo * client, PythonInterp * interp, PyObject * state) {
    python_lock(interp);
    Py_INCREF(state);
    Py_XDECREF(static_cast<PyObject *>(client_info_get_prop(client, kStateKey)));
    python_unlock(interp);
    client_info_set_prop(client, kStateKey, state);
}

void get_state_done(void * arg, PythonInterp * interp, PyObject * result, int error) {
    std::unique_ptr<ScriptRequest> request(static_cast<ScriptRequest *>(arg));
    debug_console_print("Returned from Python qzcl.get_state");
    ClientInfo * client = live_client(request->host);
    if (client == nullptr) return;
    run_ids_of(client)->answered(request->queued_bytes);
    std::string json;
    if (error == 0 && !render_json(interp, result, json)) error = errno;
    if (error == 0) cache_state(client, interp, result);
    OutputStream * out = &request->host->output;
    write_reply_head(out, request->token, error);
    write_json_argument(out, json);
    write_stream(out, MARKER_EOM);
}

void get_state(const char * token, TcfChannel * host, ClientInfo * client) {
    PythonInterp * interp = client_info_get_interp(client);
    auto * cached = static_cast<PyObject *>(client_info_get_prop(client, kStateKey));
    if (cached != nullptr) {
        reply_with_value(host, token, 0, interp, cached);
        return;
    }
    int bound = run_ids_of(client)->admit_error(0);
    if (bound != 0) {
        reply_with_value(host, token, bound, interp, nullptr);
        return;
    }
    auto request = std::make_unique<ScriptRequest>(token, host);
    debug_console_print("Call Python qzcl.get_state from Python thread");
    if (python_call_async(get_state_done, request.get(), interp, "qzcl.get_state", "()") != 0) {
        reply_with_value(host, token, errno, interp, nullptr);
        return;
    }
    run_ids_of(client)->queued(0);
    request.release();
}

void command_get_state(char * token, TcfChannel * host) {
    json_expect_char(&host->input, MARKER_EOM);
    std::string tok = token;
    with_client(host, 0, [=](ClientInfo * client, int error) {
        if (error != 0) reply_with_value(host, tok.c_str(), error, nullptr, nullptr);
        else get_state(tok.c_str(), host, client);
    });
}

/* ---- run ------------------------------------------------------------------------------------- */

struct RunOptions {
    std::string context_id, parent_id, service, run_id;
    bool has_context_id = false, has_parent_id = false, has_service = false;
    bool context_present = false;
    bool has_marker = false;
    int32_t marker = 0;
};

void refuse_second_context() {
    throw_exception_msg(ERR_JSON_SYNTAX, "Either \"Context\" or \"ContextID\" must be used.");
}

bool read_optional_string(InputStream * in, std::string & value) {
    char * text = json_read_string_alloc(in);
    if (text == nullptr) return false;
    value = text;
    loc_free(text);
    return true;
}

void read_context_field(InputStream * in, const char * name, void * arg) {
    auto * options = static_cast<RunOptions *>(arg);
    if (strcmp(name, "ContextID") == 0) options->has_context_id = read_optional_string(in, options->context_id);
    else if (strcmp(name, "ParentID") == 0) options->has_parent_id = read_optional_string(in, options->parent_id);
    else if (strcmp(name, "Service") == 0) options->has_service = read_optional_string(in, options->service);
    else json_skip_value(in);
}

void read_run_option(InputStream * in, const char * name, void * arg) {
    auto * options = static_cast<RunOptions *>(arg);
    if (strcmp(name, "ContextID") == 0) {
        if (options->has_context_id) refuse_second_context();
        options->has_context_id = read_optional_string(in, options->context_id);
        options->context_present = true;
    } else if (strcmp(name, "Context") == 0) {
        if (options->has_context_id) refuse_second_context();
        json_read_object_fields(in, read_context_field, options);
        options->context_present = true;
    } else if (strcmp(name, "RunID") == 0) {
        read_optional_string(in, options->run_id);
    } else if (strcmp(name, "MarkerEOS") == 0) {
        options->marker = json_read_int32(in);
        options->has_marker = true;
    } else {
        json_skip_value(in);
    }
}

void read_script_line(InputStream * in, void * arg) {
    auto * lines = static_cast<std::vector<std::string> *>(arg);
    char * text = json_read_string_alloc(in);
    lines->emplace_back(text != nullptr ? text : "");
    loc_free(text);
}

PyObject * optional_text(bool present, const std::string & text) {
    if (!present) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

/* The three call arguments of run_scriptlet; false with a Python error set. Lock held. */
bool build_run_arguments(ScriptRequest * request, const std::vector<std::string> & lines, const RunOptions & options) {
    request->lines = PyList_New(static_cast<Py_ssize_t>(lines.size()));
    if (request->lines == nullptr) return false;
    for (size_t i = 0; i < lines.size(); i++) {
        PyObject * line = PyUnicode_DecodeUTF8(lines[i].data(), static_cast<Py_ssize_t>(lines[i].size()), "surrogateescape");
        if (line == nullptr) return false;
        PyList_SET_ITEM(request->lines, static_cast<Py_ssize_t>(i), line);
    }
    request->marker = options.has_marker ? PyLong_FromLong(options.marker) : Py_NewRef(Py_None);
    if (request->marker == nullptr) return false;
    if (!options.context_present) {
        request->context = Py_NewRef(Py_None);
        return true;
    }
    PyObject * id = optional_text(options.has_context_id, options.context_id);
    PyObject * parent = optional_text(options.has_parent_id, options.parent_id);
    PyObject * service = optional_text(options.has_service, options.service);
    if (id != nullptr && parent != nullptr && service != nullptr) request->context = PyTuple_Pack(3, id, parent, service);
    Py_XDECREF(id);
    Py_XDECREF(parent);
    Py_XDECREF(service);
    return request->context != nullptr;
}

/* 1 when the new state differs from the cached one, 0 when equal, -1 with errno. Lock held. */
int qzcl_state_changed(PythonInterp * interp, PyObject * fresh, PyObject * cached) {
    if (cached == nullptr) cached = Py_None;
    if (fresh == cached) return 0;
    if (fresh == Py_None || cached == Py_None) return 1;
    PyObject * equal = nullptr;
    if (python_call(&equal, interp, "qzcl.compare_state", "(OO)", fresh, cached) != 0) return -1;
    int truth = PyObject_IsTrue(equal);
    Py_DECREF(equal);
    if (truth < 0) {
        errno = python_error_to_errno(1);
        return -1;
    }
    return truth ? 0 : 1;
}

/* The error a script reported in its result's "Error" member, 0 when none. Lock held. */
int script_error_of(PyObject * result) {
    PyObject * error = PyDict_GetItemString(result, "Error");
    if (error == nullptr || error == Py_None) return 0;
    if (!PyDict_Check(error)) return set_errno_msg(ERR_UNSPECIFIED, "The script error must be a dictionary");
    PyObject * code_obj = PyDict_GetItemString(error, "Code");
    PyObject * format = PyDict_GetItemString(error, "Format");
    long code = code_obj != nullptr && PyLong_Check(code_obj) ? PyLong_AsLong(code_obj) : -1;
    if (code <= 0 || code > 0xFFFF) {
        PyErr_Clear();
        code = ERR_UNSPECIFIED - ERR_REPORT_BASE;
    }
    const char * text = format != nullptr && PyUnicode_Check(format) ? PyUnicode_AsUTF8(format) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return ERR_REPORT_BASE + static_cast<int>(code);
    }
    return set_errno_msg(ERR_REPORT_BASE + static_cast<int>(code), text);
}

void send_state_changed(TcfChannel * host, const std::string & state_json) {
    OutputStream * out = &host->output;
    write_field(out, "E");
    write_field(out, QZCL_SERVICE_NAME);
    write_field(out, "stateChanged");
    write_json_argument(out, state_json);
    write_stream(out, MARKER_EOM);
}

void run_done(void * arg, PythonInterp * interp, PyObject * result, int error) {
    std::unique_ptr<ScriptRequest> request(static_cast<ScriptRequest *>(arg));
    ClientInfo * client = live_client(request->host);
    if (client == nullptr) return;
    run_ids_of(client)->answered(request->queued_bytes);
    if (request->run_id_entered) run_ids_of(client)->remove(request->run_id);
    PyObject * state = Py_None;
    int changed = 0;
    int script_error = 0;
    std::string state_json;
    python_lock(interp);
    if (error == 0 && !PyDict_Check(result)) error = set_errno_msg(ERR_UNSPECIFIED, "qzcl.run_scriptlet() must return a dictionary");
    if (error == 0) {
        PyObject * value = PyDict_GetItemString(result, "State");
        if (value != nullptr) state = value;
        changed = qzcl_state_changed(interp, state, static_cast<PyObject *>(client_info_get_prop(client, kStateKey)));
        if (changed < 0) error = errno;
    }
    if (error == 0) script_error = script_error_of(result);
    python_unlock(interp);
    if (error == 0 && !render_json(interp, state, state_json)) error = errno;
    if (error != 0) {
        reply_run(request->host, request->token, error, std::string());
        return;
    }
    if (changed) send_state_changed(request->host, state_json);
    reply_run(request->host, request->token, script_error, state_json);
    if (changed) cache_state(client, interp, state);
}

size_t text_bytes(const std::vector<std::string> & lines) {
    size_t bytes = 0;
    for (const std::string & line : lines) bytes += line.size();
    return bytes;
}

void start_run(const char * token, TcfChannel * host, ClientInfo * client, const std::vector<std::string> & lines,
               const RunOptions & options) {
    PythonInterp * interp = client_info_get_interp(client);
    RunIdTable * run_ids = run_ids_of(client);
    int error = 0;
    if (!options.run_id.empty() && run_ids->contains(options.run_id))
        error = set_errno_msg(ERR_UNSPECIFIED, "A script with the same RunID identifier is still running");
    size_t bytes = text_bytes(lines);
    if (error == 0 && !lines.empty()) error = run_ids->admit_error(bytes);
    if (error != 0 || lines.empty()) {
        reply_run(host, token, error, std::string());
        return;
    }
    auto request = std::make_unique<ScriptRequest>(token, host);
    request->interp = interp;
    request->run_id = options.run_id;
    request->queued_bytes = bytes;
    python_lock(interp);
    bool built = build_run_arguments(request.get(), lines, options);
    if (!built) PyErr_Clear();
    python_unlock(interp);
    if (!built) throw_exception_msg(ERR_UNSPECIFIED, "Internal: enable to create Python list object");
    if (!request->run_id.empty()) {
        run_ids->add(request->run_id);
        request->run_id_entered = true;
    }
    const char * run_id = request->run_id.empty() ? nullptr : request->run_id.c_str();
    int queued = client_info_get_prop(client, kRunTakesIdKey) != nullptr
        ? python_call_async(run_done, request.get(), interp, "qzcl.run_scriptlet", "(OOOz)", request->context,
                            request->lines, request->marker, run_id)
        : python_call_async(run_done, request.get(), interp, "qzcl.run_scriptlet", "(OOO)", request->context,
                            request->lines, request->marker);
    if (queued != 0) {
        error = errno;
        if (request->run_id_entered) run_ids->remove(request->run_id);
        reply_run(host, token, error, std::string());
        return;
    }
    run_ids->queued(bytes);
    request.release();
}

void command_run(char * token, TcfChannel * host) {
    InputStream * in = &host->input;
    std::vector<std::string> lines;
    RunOptions options;
    json_read_array(in, read_script_line, &lines);
    json_expect_char(in, 0);
    json_read_object_fields(in, read_run_option, &options);
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    std::string tok = token;
    size_t bytes = text_bytes(lines);
    with_client(host, bytes, [tok, host, lines = std::move(lines), options](ClientInfo * client, int error) {
        if (error != 0) reply_run(host, tok.c_str(), error, std::string());
        else start_run(tok.c_str(), host, client, lines, options);
    });
}

/* ---- complete ---------------------------------------------------------------------------------- */

void skip_option(InputStream * in, const char *, void *) { json_skip_value(in); }

void complete_done(void * arg, PythonInterp * interp, PyObject * result, int error) {
    std::unique_ptr<ScriptRequest> request(static_cast<ScriptRequest *>(arg));
    ClientInfo * client = live_client(request->host);
    if (client == nullptr) return;
    run_ids_of(client)->answered(request->queued_bytes);
    reply_with_value(request->host, request->token, error, interp, error == 0 ? result : nullptr);
}

void start_complete(const char * token, TcfChannel * host, ClientInfo * client, const char * source, const char * kind,
                    int32_t cursor, int32_t limit, size_t bytes);

void command_complete(char * token, TcfChannel * host) {
    InputStream * in = &host->input;
    char * source = json_read_string_alloc(in);
    TextPtr source_owner(source, loc_free);
    json_expect_char(in, 0);
    char * kind = json_read_string_alloc(in);
    TextPtr kind_owner(kind, loc_free);
    json_expect_char(in, 0);
    int32_t cursor = json_read_int32(in);
    json_expect_char(in, 0);
    int32_t limit = json_read_int32(in);
    json_expect_char(in, 0);
    json_read_object_fields(in, skip_option, nullptr);
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    size_t bytes = (source != nullptr ? strlen(source) : 0) + (kind != nullptr ? strlen(kind) : 0);
    std::string tok = token;
    std::string source_text = source != nullptr ? source : "";
    std::string kind_text = kind != nullptr ? kind : "";
    bool has_source = source != nullptr;
    bool has_kind = kind != nullptr;
    with_client(host, bytes, [=](ClientInfo * client, int error) {
        if (error != 0) {
            reply_with_value(host, tok.c_str(), error, nullptr, nullptr);
            return;
        }
        start_complete(tok.c_str(), host, client, has_source ? source_text.c_str() : nullptr,
                       has_kind ? kind_text.c_str() : nullptr, cursor, limit, bytes);
    });
}

void start_complete(const char * token, TcfChannel * host, ClientInfo * client, const char * source, const char * kind,
                    int32_t cursor, int32_t limit, size_t bytes) {
    PythonInterp * interp = client_info_get_interp(client);
    int bound = run_ids_of(client)->admit_error(bytes);
    if (bound != 0) {
        reply_with_value(host, token, bound, interp, nullptr);
        return;
    }
    auto request = std::make_unique<ScriptRequest>(token, host);
    request->queued_bytes = bytes;
    if (python_call_async(complete_done, request.get(), interp, "qzcl.completion", "(zzii)", source, kind,
                          static_cast<int>(cursor), static_cast<int>(limit)) != 0) {
        reply_with_value(host, token, errno, interp, nullptr);
        return;
    }
    run_ids_of(client)->queued(bytes);
    request.release();
}

/* ---- cancel ------------------------------------------------------------------------------------ */

void cancel_done(void * arg, PythonInterp *, PyObject * value, int error) {
    std::unique_ptr<ScriptRequest> request(static_cast<ScriptRequest *>(arg));
    if (request->call_error != 0) error = request->call_error;
    if (error == 0 && value != Py_True)
        error = set_errno_fmt(ERR_UNSPECIFIED, "Error canceling command '%s'", request->run_id.c_str());
    if (request->host == nullptr || channel_is_closed(request->host)) return;
    ClientInfo * client = live_client(request->host);
    if (client != nullptr) run_ids_of(client)->cancel_answered(request->run_id, request.get());
    reply_error_only(request->host, request->token, error);
}

/* Checks of a cancel for the ready client; the error, 0 when the package was asked. A cancel of a
 * run that already has one waiting for the package's answer is refused at once: it would only
 * repeat the question, and a client sending cancels in a loop would otherwise pile them up until
 * the run ends. */
int start_cancel(ScriptRequest * request, ClientInfo * client) {
    RunIdEntry * entry = run_ids_of(client)->find(request->run_id);
    if (entry == nullptr)
        return set_errno_fmt(ERR_UNSPECIFIED, "None script with RunID=%s is running", request->run_id.c_str());
    if (entry->pending_cancel != nullptr)
        return set_errno_fmt(ERR_UNSPECIFIED, "A cancel of the script with RunID=%s is already in progress",
                             request->run_id.c_str());
    PythonInterp * interp = client_info_get_interp(client);
    PyObject * capsule = ctcf_callback_new(client, cancel_done, request);
    if (capsule == nullptr) return errno;
    /* From here the capsule owns the request: cancel_done runs exactly once, from the package's
     * CTcf.callback or, when the package drops the capsule, from its destructor; both post it,
     * so it never runs before this returns. */
    entry->pending_cancel = request;
    PyObject * result = nullptr;
    int called = client_info_get_prop(client, kCancelTakesIdKey) != nullptr
        ? python_call(&result, interp, "qzcl.cancel", "(Os)", capsule, request->run_id.c_str())
        : python_call(&result, interp, "qzcl.cancel", "(O)", capsule);
    if (called != 0) request->call_error = errno;
    python_lock(interp);
    Py_XDECREF(result);
    Py_DECREF(capsule);
    python_unlock(interp);
    return 0;
}

void command_cancel(char * token, TcfChannel * host) {
    InputStream * in = &host->input;
    char * run_id = json_read_string_alloc(in);
    TextPtr run_id_owner(run_id, loc_free);
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    auto request = std::make_unique<ScriptRequest>(token, host);
    if (run_id != nullptr) request->run_id = run_id;
    if (request->run_id.empty()) {
        cancel_done(request.release(), nullptr, nullptr, set_errno_msg(ERR_UNSPECIFIED, "A RunID string must be specified"));
        return;
    }
    /* A held cancel that never runs (its client ended) frees its request with the command. */
    auto held = std::make_shared<std::unique_ptr<ScriptRequest>>(std::move(request));
    auto run = [held](ClientInfo * client, int error) {
        /* From here cancel_done owns the request: called now, or by the package's callback. */
        ScriptRequest * taken = held->release();
        if (error == 0) error = start_cancel(taken, client);
        if (error != 0) cancel_done(taken, nullptr, nullptr, error);
    };
    TrapFrame trap;
    if (trap_call(trap, [&] { with_client(host, 0, run); }) || *held == nullptr) return;
    cancel_done(held->release(), nullptr, nullptr, trap.error);
}

void add_qzcl_script_commands(ProtocolContext * protocol) {
    add_command_handler(protocol, QZCL_SERVICE_NAME, "getProperties", command_get_properties);
    add_command_handler(protocol, QZCL_SERVICE_NAME, "getState", command_get_state);
    add_command_handler(protocol, QZCL_SERVICE_NAME, "getCapabilities", command_get_capabilities);
    add_command_handler(protocol, QZCL_SERVICE_NAME, "run", command_run);
    add_command_handler(protocol, QZCL_SERVICE_NAME, "cancel", command_cancel);
    add_command_handler(protocol, QZCL_SERVICE_NAME, "complete", command_complete);
}

void qzcl_proxy_connected(TcfChannel * host, TcfChannel * target) {
    if (target->state != CHANNEL_CONNECTED) return;
    add_qzcl_script_commands(host->protocol);
    install_streams_redirect(target, host);
    if (client_info_find(host) != nullptr) return;
    ClientInfo * client = client_info_new(host, target);
    client_info_add_dispose_listener(client, qzcl_client_dispose);
    client_info_add_dispose_listener(client, channel_client_dispose);
}

} // namespace

extern "C" {

ClientInfo * get_client_info(TcfChannel * host) {
    ClientInfo * client = client_info_find(host);
    if (client == nullptr)
        throw_exception_msg(ERR_UNSPECIFIED, "get_client_info(): a client info structure must have been created "
                                             "during the channel redirection");
    return run_ids_of(client) != nullptr ? client : nullptr;
}

void init_qzcl_script_service(ProtocolContext * protocol) {
    ctcf_channel_types_install();
    add_qzcl_script_commands(protocol);
    proxy_add_connect_listener(qzcl_proxy_connected);
    add_target_event_hook();
    init_python_locks();
}

} // extern "C"
