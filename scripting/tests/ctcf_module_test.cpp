/* The CTcf and CPythonInterp modules as scripts see them, and client records. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_mem.h"
#include "client_info.h"
#include "cpythoninterp_module.h"
#include "ctcf_channel.h"
#include "ctcf_module.h"
#include "data_cache.h"
#include "exceptions.h"
#include "script_fixture.h"

namespace {

/* What the service does at a client's first command: the interpreter joins the client and gets
 * its CTcf module. */
bool attach_interp(ClientInfo * client, PythonInterp * interp) {
    client_info_set_interp(client, interp);
    return init_ctcf_module(client) == 0;
}

/* A client with its own interpreter, joined to two in-memory channels. */
class CtcfTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        host_ = mem_channel_new(1);
        target_ = mem_channel_new(0);
        client_ = client_info_new(mem_channel_of(host_), mem_channel_of(target_));
        interp_ = make_interp();
        ASSERT_NE(interp_, nullptr);
        ASSERT_TRUE(attach_interp(client_, interp_)) << errno_to_str(errno);
        ASSERT_EQ(python_exec(interp_, "import CTcf, CPythonInterp, greenlet\n"), 0);
    }

    void TearDown() override {
        if (client_ != nullptr) close_host();
        ScriptTest::TearDown();
    }

    /* What a real close does before the close listeners run. */
    void close_host() {
        mem_channel_of(host_)->state = CHANNEL_DISCONNECTED;
        client_info_channel_closed(mem_channel_of(host_));
    }

    /* repr() of an expression, or "Type: message" of what it raised. */
    std::string eval(const std::string & expr) { return eval_in(interp_, expr); }

    static std::string eval_in(PythonInterp * interp, const std::string & expr) {
        std::string source = "try:\n    _r = repr(" + expr + ")\n"
                             "except Exception as e:\n    _r = type(e).__name__ + ': ' + str(e)\n";
        if (python_exec(interp, source.c_str()) != 0) return std::string("<exec failed: ") + errno_to_str(errno) + ">";
        python_lock(interp);
        PyObject * r = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "_r");
        std::string text = r != nullptr ? PyUnicode_AsUTF8(r) : "<missing>";
        python_unlock(interp);
        return text;
    }

    MemChannel * host_ = nullptr;
    MemChannel * target_ = nullptr;
    ClientInfo * client_ = nullptr;
    PythonInterp * interp_ = nullptr;
};

TEST_F(CtcfTest, ModuleOffersItsFunctionsTypesAndExceptionClasses) {
    EXPECT_EQ(eval("CTcf.__doc__"), "'TCF transitional module'");
    EXPECT_EQ(eval("[n for n in ('is_dispatch_thread', 'get_coherence', 'context', 'getWaitToken', 'notify_io', "
                   "'invokeLaterWithDelay', 'callback', 'Coherence', 'CacheMissError', 'TCFErrnoError', "
                   "'NoDataError') if not hasattr(CTcf, n)]"),
              "[]");
    EXPECT_EQ(eval("issubclass(CTcf.NoDataError, CTcf.CacheMissError)"), "True");
    EXPECT_EQ(eval("CTcf.NoDataError"), "<class 'CTcf.NoDataError'>");
    EXPECT_EQ(eval("CTcf.TCFErrnoError.__doc__"), "'Exception used for a TCF/C error'");
    EXPECT_EQ(eval("CTcf.is_dispatch_thread()"), "True");
    /* C code finds the classes on the client. */
    python_lock(interp_);
    auto * cls = static_cast<PyObject *>(client_info_get_prop(client_, CTCF_NODATAERROR_KEY));
    ASSERT_NE(cls, nullptr);
    PyObject * named = PyObject_GetAttrString(PyImport_AddModule("CTcf"), "NoDataError");
    EXPECT_EQ(cls, named);
    Py_XDECREF(named);
    python_unlock(interp_);
}

TEST_F(CtcfTest, CoherenceBelongsToItsGreenletOnly) {
    ASSERT_EQ(python_exec(interp_,
        "g = greenlet.greenlet(lambda: None)\n"
        "c = CTcf.get_coherence(g)\n"
        "other = greenlet.greenlet(lambda: None)\n"), 0);
    EXPECT_EQ(eval("CTcf.get_coherence(g) is c"), "True");
    EXPECT_EQ(eval("CTcf.get_coherence(g, False) is c"), "True");
    EXPECT_EQ(eval("CTcf.get_coherence(other, False)"), "None");
    EXPECT_EQ(eval("CTcf.get_coherence(greenlet=other, create=False)"), "None");
    EXPECT_EQ(eval("(c.count, c.cacheMissRaised)"), "(0, False)");
    EXPECT_EQ(eval("c.exit()"), "RuntimeError: The number of coherence.exit() calls must match the number of "
                                "coherence.enter() calls");
    EXPECT_EQ(eval("(c.enter(), c.count)[1]"), "1");
    EXPECT_EQ(eval("(c.exit(), c.count)[1]"), "0");
    EXPECT_EQ(eval("setattr(c, 'cacheMissRaised', True) or c.cacheMissRaised"), "True");
    EXPECT_EQ(eval("setattr(c, 'cacheMissRaised', 1)"), "TypeError: The value of 'cacheMissRaised' must be a boolean.");
    EXPECT_EQ(eval("CTcf.Coherence(1)"), "TypeError: key argument must be a capsule. Coherence object can only be "
                                         "created by CTcf.get_coherence()");
    EXPECT_EQ(eval("CTcf.get_coherence(1)"), "TypeError: bad argument type for built-in operation");
    EXPECT_EQ(eval("CTcf.get_coherence(g, 1)"), "TypeError: bad argument type for built-in operation");
    /* A greenlet made after another died (often at the same address) starts without one. */
    python_lock(interp_);
    PyObject * g = python_greenlet_current();
    python_unlock(interp_);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(python_exec(interp_,
        "addresses = set()\n"
        "fresh = []\n"
        "for i in range(50):\n"
        "    x = greenlet.greenlet(lambda: None)\n"
        "    fresh.append(CTcf.get_coherence(x, False) is None)\n"
        "    CTcf.get_coherence(x).enter()\n"
        "    addresses.add(id(x))\n"
        "    del x\n"), 0);
    EXPECT_EQ(eval("all(fresh)"), "True");
    EXPECT_EQ(eval("len(addresses) < 50"), "True"); /* addresses were reused */
    python_lock(interp_);
    EXPECT_EQ(coherence_level(g), 0);
    PyObject * made = coherence_of(g, 1);
    EXPECT_EQ(coherence_add_pending(made, 2), 2);
    EXPECT_EQ(coherence_add_pending(Py_None, 2), 0);
    coherence_set_cache_miss(g, 1);
    EXPECT_EQ(eval("CTcf.get_coherence(greenlet.getcurrent()).cacheMissRaised"), "True");
    Py_DECREF(made);
    Py_DECREF(g);
    python_unlock(interp_);
}

TEST_F(CtcfTest, DefaultContextIsKeptPerGreenlet) {
    EXPECT_EQ(eval("CTcf.context(None, False)"), "RuntimeError: None default context set for the ongoing command.");
    EXPECT_EQ(eval("CTcf.context('ctx-1', False)"), "'ctx-1'");
    EXPECT_EQ(eval("CTcf.context(None, False)"), "'ctx-1'");
    EXPECT_EQ(eval("greenlet.greenlet(lambda: CTcf.context(None, False)).switch()"),
              "RuntimeError: None default context set for the ongoing command.");
    EXPECT_EQ(eval("CTcf.context(None, 0)"), "TypeError: The second argument of 'context' must be a boolean.");
    EXPECT_EQ(eval("CTcf.context(None, True)"), "None");
    EXPECT_EQ(eval("CTcf.context(None, False)"), "RuntimeError: None default context set for the ongoing command.");
    /* A dead greenlet's context does not pass to the next one. */
    EXPECT_EQ(eval("[greenlet.greenlet(lambda: (CTcf.context(None, False) if i else CTcf.context('old', False))).switch() "
                   "for i in range(2)][1]"),
              "RuntimeError: None default context set for the ongoing command.");
}

PyObject * fake_wait_token(double delay) {
    return Py_BuildValue("(sd)", "wait", delay);
}

/* Another client with its own interpreter, made on the calling thread like the fixture's. */
struct OtherClient {
    MemChannel * host = mem_channel_new(1);
    ClientInfo * client = client_info_new(mem_channel_of(host), mem_channel_of(mem_channel_new(0)));
    PythonInterp * interp = interp_create();

    /* Attaches the interpreter to the client with its CTcf module. */
    bool ready() {
        if (interp == nullptr || !attach_interp(client, interp)) return false;
        return python_exec(interp, "import CTcf, greenlet\n") == 0;
    }

    void close() {
        mem_channel_of(host)->state = CHANNEL_DISCONNECTED;
        client_info_channel_closed(mem_channel_of(host));
    }
};

/* Every interpreter on a thread shares that thread's main greenlet object. What one client's
 * script keeps for it (Coherence, default context) must stay in that client's interpreter and
 * go when the interpreter ends. */
TEST_F(CtcfTest, GreenletStateStaysInItsInterpreterAndEndsWithIt) {
    CtcfChannelTypes types{nullptr, nullptr, fake_wait_token};
    ctcf_set_channel_types(&types);
    ASSERT_EQ(python_exec(interp_,
        "c = CTcf.get_coherence(greenlet.getcurrent())\n"
        "c.enter()\n"
        "CTcf.context('ctx-a', False)\n"), 0);
    python_lock(interp_);
    PyObject * main_greenlet = python_greenlet_current();
    PyObject * held = coherence_of(main_greenlet, 0);
    Py_DECREF(main_greenlet);
    python_unlock(interp_);
    ASSERT_NE(held, Py_None);

    /* What a fresh interpreter on this thread sees of its current greenlet. */
    const struct {
        const char * expr;
        const char * expected;
    } fresh[] = {
        {"CTcf.get_coherence(greenlet.getcurrent(), False)", "None"},
        {"CTcf.context(None, False)", "RuntimeError: None default context set for the ongoing command."},
        {"CTcf.getWaitToken(0)", "('wait', 0.0)"},
    };
    auto expect_fresh = [&](PythonInterp * interp) {
        for (const auto & probe : fresh) EXPECT_EQ(eval_in(interp, probe.expr), probe.expected) << probe.expr;
    };
    OtherClient other;
    ASSERT_TRUE(other.ready());
    expect_fresh(other.interp);
    EXPECT_EQ(eval_in(other.interp, "CTcf.context('ctx-b', False)"), "'ctx-b'");
    EXPECT_EQ(eval("(CTcf.context(None, False), CTcf.get_coherence(greenlet.getcurrent(), False).count)"),
              "('ctx-a', 1)");

    /* The first client and its interpreter end: its Coherence is released, and an interpreter made
     * afterwards starts clean as well. */
    int alive = python_interp_count();
    close_host();
    client_ = nullptr;
    interp_ = nullptr;
    ASSERT_TRUE(run_loop_until([&] { return python_interp_count() == alive - 1; }));
    OtherClient next;
    ASSERT_TRUE(next.ready());
    expect_fresh(next.interp);
    EXPECT_EQ(eval_in(other.interp, "CTcf.context(None, False)"), "'ctx-b'");
    python_lock(next.interp);
    EXPECT_EQ(Py_REFCNT(held), 1);
    Py_DECREF(held);
    python_unlock(next.interp);
    other.close();
    next.close();
    CtcfChannelTypes none{};
    ctcf_set_channel_types(&none);
}

TEST_F(CtcfTest, WaitTokensAreRefusedInsideCoherenceSections) {
    CtcfChannelTypes types{nullptr, nullptr, fake_wait_token};
    ctcf_set_channel_types(&types);
    EXPECT_EQ(eval("CTcf.getWaitToken(0.5)"), "('wait', 0.5)");
    EXPECT_EQ(eval("CTcf.getWaitToken('x')"), "TypeError: must be real number, not str");
    ASSERT_EQ(python_exec(interp_, "CTcf.get_coherence(greenlet.getcurrent()).enter()"), 0);
    EXPECT_EQ(eval("CTcf.getWaitToken(0)"), "RuntimeError: CTcf.getWaitToken() can't be called while in a coherence section.");
    CtcfChannelTypes none{};
    ctcf_set_channel_types(&none);
}

TEST_F(CtcfTest, InvokeLaterRunsOnTheDispatchThreadAtTheNextTurnOrAfterTheDelay) {
    ASSERT_EQ(python_exec(interp_,
        "import time\n"
        "calls = []\n"
        "def note(*args, **kw):\n"
        "    calls.append((args, kw, CTcf.is_dispatch_thread(), time.monotonic()))\n"
        "start = time.monotonic()\n"
        "CTcf.invokeLaterWithDelay(5, note, 1, x=2)\n"
        "CTcf.invokeLaterWithDelay(0, note)\n"
        "queued_at_once = len(calls)\n"), 0);
    EXPECT_EQ(eval("queued_at_once"), "0");
    ASSERT_TRUE(run_loop_until([&] { return eval("len(calls)") == "2"; }));
    EXPECT_EQ(eval("[c[:3] for c in calls]"), "[((), {}, True), ((1,), {'x': 2}, True)]");
    EXPECT_EQ(eval("calls[1][3] - start >= 0.005"), "True");

    EXPECT_EQ(eval("CTcf.invokeLaterWithDelay(0)"), "SyntaxError: CTcf.invokeLaterWithDelay: a delay and a callable "
                                                    "object must be specified as first and second argument");
    EXPECT_EQ(eval("CTcf.invokeLaterWithDelay(0, 3)"),
              "TypeError: CTcf.invokeLaterWithDelay: a callable object must be specified as second argument");
    /* A failing function is reported and the loop goes on. */
    ASSERT_EQ(python_exec(interp_, "CTcf.invokeLaterWithDelay(0, lambda: 1 / 0)\nCTcf.invokeLaterWithDelay(0, note, 'after')"), 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_loop_until([&] { return eval("len(calls)") == "3"; }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "invokeLaterWithDelay_dt(): error calling Python function (ZeroDivisionError: division by zero)."),
              std::string::npos);
}

/* The client's end drops its timers uncalled, however far off (here 11 days), so its interpreter
 * ends at once; a timer asked for while the client ends is refused. */
TEST_F(CtcfTest, ClientEndDropsItsTimersAndEndsItsInterpreter) {
    ASSERT_EQ(python_exec(interp_, "CTcf.invokeLaterWithDelay(0, lambda: 1 / 0)\n"
                                   "CTcf.invokeLaterWithDelay(1e9, lambda: 1 / 0)\n"), 0);
    static PythonInterp * ending;
    static std::string late;
    ending = interp_;
    late.clear();
    ClientDisposeFn try_late = [](ClientInfo *) { late = py_eval(ending, "CTcf.invokeLaterWithDelay(0, print)"); };
    ASSERT_EQ(client_info_add_dispose_listener(client_, try_late), 0);
    int alive = python_interp_count();
    testing::internal::CaptureStderr();
    close_host();
    client_ = nullptr;
    interp_ = nullptr;
    bool ended = run_loop_until([&] { return python_interp_count() == alive - 1; });
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(errors.find("invokeLaterWithDelay_dt"), std::string::npos) << errors;
    EXPECT_NE(late.find("the client of this interpreter has ended"), std::string::npos) << late;
}

struct CallbackLog {
    std::vector<std::string> values;
    std::vector<std::string> errors;
};

void note_callback(void * user, PythonInterp * interp, PyObject * value, int error) {
    auto * log = static_cast<CallbackLog *>(user);
    EXPECT_TRUE(in_dispatch_thread());
    if (value == nullptr) {
        log->values.push_back("NULL");
    } else {
        python_lock(interp);
        PyObject * r = PyObject_Repr(value);
        log->values.push_back(PyUnicode_AsUTF8(r));
        Py_DECREF(r);
        python_unlock(interp);
    }
    log->errors.push_back(error == 0 ? "" : errno_to_str(error));
}

TEST_F(CtcfTest, CallbackCompletesItsFrameworkFunctionExactlyOnce) {
    CallbackLog log;
    PyObject * cb = ctcf_callback_new(client_, note_callback, &log);
    ASSERT_NE(cb, nullptr);
    python_lock(interp_);
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "cb", cb);
    Py_DECREF(cb);
    python_unlock(interp_);
    EXPECT_EQ(eval("CTcf.callback(1, 2)"), "TypeError: 'callback' argument must be a valid callback.");
    EXPECT_EQ(eval("CTcf.callback(cb, True)"), "None");
    EXPECT_EQ(eval("CTcf.callback(cb, False)"), "RuntimeError: The callback was already called.");
    ASSERT_EQ(python_exec(interp_, "del cb"), 0);
    ASSERT_TRUE(run_loop_until([&] { return !log.values.empty(); }));
    EXPECT_EQ(log.values, std::vector<std::string>{"True"});
    EXPECT_EQ(log.errors, std::vector<std::string>{""});

    /* Dropped without a callback: the framework side still completes, with an error. */
    CallbackLog dropped;
    cb = ctcf_callback_new(client_, note_callback, &dropped);
    ASSERT_NE(cb, nullptr);
    python_lock(interp_);
    Py_DECREF(cb);
    python_unlock(interp_);
    ASSERT_TRUE(run_loop_until([&] { return !dropped.values.empty(); }));
    EXPECT_EQ(dropped.values, std::vector<std::string>{"NULL"});
    EXPECT_EQ(dropped.errors, std::vector<std::string>{"The callback was released without being called"});
}

/* Notices reach the client's notifier on the dispatch thread. A stream that already has a notice
 * on its way gets no second one, so a script announcing in a loop queues one per stream; a name
 * that is no stream queues nothing. Each case ends with an event of the test's own, which runs
 * after every notice posted before it. */
TEST_F(CtcfTest, NotifyIoQueuesOneNoticePerStreamOnItsWay) {
    static std::vector<std::string> streams;
    client_info_set_io_notifier(client_, [](ClientInfo *, const char * stream, void * arg) {
        EXPECT_TRUE(in_dispatch_thread());
        EXPECT_EQ(arg, &streams);
        streams.push_back(stream);
    }, &streams);
    const struct {
        const char * what;
        const char * source;
        std::vector<std::string> seen;
    } cases[] = {
        {"one of each", "CTcf.notify_io('stdout')\nCTcf.notify_io(stream='stderr')", {"stdout", "stderr", "end"}},
        {"a flood", "for i in range(200000):\n    CTcf.notify_io('stdout')\n    CTcf.notify_io('stdin')",
         {"stdout", "stdin", "end"}},
        {"again once the notice ran", "CTcf.notify_io('stdout')\nCTcf.notify_io('stdout')", {"stdout", "end"}},
        {"no stream", "for name in ('other', '', 'stdout2', 'x' * 1000):\n    CTcf.notify_io(name)", {"end"}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        ASSERT_EQ(python_exec(interp_, c.source), 0);
        EXPECT_TRUE(streams.empty());
        post_event([](void *) { streams.push_back("end"); }, nullptr);
        ASSERT_TRUE(run_loop_until([&] { return !streams.empty() && streams.back() == "end"; }));
        EXPECT_EQ(streams, c.seen);
    }
}

TEST_F(CtcfTest, GreenletRegistrationsAreCheckedAndEndWithTheGreenlet) {
    ASSERT_EQ(python_exec(interp_, "g = greenlet.greenlet(lambda: None)\nCPythonInterp.register_greenlet(g)"), 0);
    EXPECT_EQ(eval("CPythonInterp.register_greenlet(g)"), "RuntimeError: the greenlet is already registered");
    EXPECT_EQ(eval("CPythonInterp.register_greenlet(1)"), "TypeError: argument must be a greenlet.");
    EXPECT_EQ(eval("CPythonInterp.unregister_greenlet(1)"), "TypeError: argument must be a greenlet.");
    python_lock(interp_);
    EXPECT_EQ(cpythoninterp_greenlet_count(interp_), 1);
    python_unlock(interp_);
    EXPECT_EQ(eval("CPythonInterp.unregister_greenlet(g)"), "None");
    EXPECT_EQ(eval("CPythonInterp.unregister_greenlet(g)"), "RuntimeError: the greenlet is not registered");
    /* A registered greenlet that dies leaves no registration for the next one at its address. */
    ASSERT_EQ(python_exec(interp_,
        "ok = []\n"
        "for i in range(20):\n"
        "    x = greenlet.greenlet(lambda: None)\n"
        "    try:\n"
        "        CPythonInterp.unregister_greenlet(x)\n"
        "        ok.append(False)\n"
        "    except RuntimeError:\n"
        "        ok.append(True)\n"
        "    CPythonInterp.register_greenlet(x)\n"
        "    del x\n"), 0);
    EXPECT_EQ(eval("all(ok)"), "True");
    python_lock(interp_);
    EXPECT_EQ(cpythoninterp_greenlet_count(interp_), 0);
    python_unlock(interp_);
}

TEST_F(CtcfTest, ClientEndReleasesTheExceptionClasses) {
    static int disposed;
    disposed = 0;
    ClientDisposeFn count = [](ClientInfo *) { disposed++; };
    EXPECT_EQ(client_info_add_dispose_listener(client_, count), 0);
    EXPECT_EQ(client_info_add_dispose_listener(client_, count), 0);
    EXPECT_EQ(client_info_find_by_interp(interp_), client_);
    client_info_channel_closed(mem_channel_of(target_)); /* a target closing ends nothing */
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), client_);
    int alive = python_interp_count();
    close_host();
    client_ = nullptr;
    EXPECT_EQ(disposed, 1);
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), nullptr);
    EXPECT_EQ(client_info_find_by_interp(interp_), nullptr);
    interp_ = nullptr;
    /* The interpreter ends with its client. */
    EXPECT_TRUE(run_loop_until([&] { return python_interp_count() == alive - 1; }));
}

/* A token a cache client waited on keeps the array its waiters were queued in after the wake-up;
 * the token frees it when it goes (the leak check of the sanitizer build sees it otherwise). */
TEST_F(CtcfTest, AWokenWaitTokenFreesItsWaitingArray) {
    /* The Token type is readied by the module of an interpreter made once it is installed. */
    ctcf_channel_types_install();
    close_host();
    client_ = nullptr;
    host_ = mem_channel_new(1);
    target_ = mem_channel_new(0);
    client_ = client_info_new(mem_channel_of(host_), mem_channel_of(target_));
    interp_ = make_interp();
    ASSERT_NE(interp_, nullptr);
    ASSERT_TRUE(attach_interp(client_, interp_)) << errno_to_str(errno);
    ASSERT_EQ(python_exec(interp_, "import CTcf, greenlet\n"
                                   "t = CTcf.getWaitToken(0.01)\n"
                                   "def body():\n    t.wait()\n"
                                   "g = greenlet.greenlet(body)\n"), 0);
    static PythonInterp * waiter_interp;
    static int runs;
    waiter_interp = interp_;
    runs = 0;
    data_cache_start_client([](void *) {
        if (++runs > 1) return;
        /* The wait reports a miss on the token, which queues this client on it. */
        python_exec(waiter_interp, "try:\n    g.switch()\nexcept CTcf.CacheMissError:\n    pass\n");
        throw_exception(ERR_DATA_CACHE_STATE);
    }, nullptr, nullptr, 0);
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(run_loop_until([&] { return runs == 2; })) << "the token's expiry wakes the queued client";
    EXPECT_EQ(eval("(g.switch(), g.dead, bytes(t.result))"), "(None, True, b'\\x00')");
    ASSERT_EQ(python_exec(interp_, "del t, g"), 0);
    CtcfChannelTypes none{};
    ctcf_set_channel_types(&none);
}

/* CtcfTest with the channel module's Token and Channel types in the client's CTcf module. */
class CtcfChannelTest : public CtcfTest {
protected:
    void SetUp() override {
        ctcf_channel_types_install();
        CtcfTest::SetUp();
    }

    void TearDown() override {
        CtcfTest::TearDown();
        CtcfChannelTypes none{};
        ctcf_set_channel_types(&none);
    }
};

/* What a script can reach must fail with a Python exception, never take the process down. */
TEST_F(CtcfChannelTest, ObjectsAndCallsThatCannotWorkRaiseInsteadOfCrashing) {
    ASSERT_EQ(python_exec(interp_,
        "class SkipsBase(CTcf.Channel):\n"
        "    def __init__(self):\n"
        "        pass\n"
        "bare = CTcf.Channel.__new__(CTcf.Channel)\n"
        "skips = SkipsBase()\n"
        "first = CTcf.Channel()\n"
        "class Second(CTcf.Channel):\n"
        "    pass\n"
        "second = Second.__new__(Second)\n"
        "try:\n"
        "    second.__init__()\n"
        "except OSError:\n"
        "    pass\n"), 0);
    const std::string not_initialized = "CTcf.Channel object is not initialized";
    struct Case {
        const char * expr;
        std::string expect; /* found in what the expression gives or raises */
    } cases[] = {
        {"bare.send_command(None, 'Diagnostics', 'echo', None)", not_initialized},
        {"bare.get_remote_services()", not_initialized},
        {"skips.send_command(None, 'Diagnostics', 'echo', None)", not_initialized},
        {"skips.get_remote_services()", not_initialized},
        /* refused as a second Channel of the client: it stays unbound */
        {"second.send_command(None, 'Diagnostics', 'echo', None)", not_initialized},
        {"CTcf.getWaitToken(float('nan'))", "ValueError: the delay must be a finite number"},
        {"CTcf.getWaitToken(float('inf'))", "ValueError: the delay must be a finite number"},
        {"CTcf.invokeLaterWithDelay(float('nan'), print)", "ValueError: the delay must be a finite number"},
        {"CTcf.invokeLaterWithDelay(float('-inf'), print)", "ValueError: the delay must be a finite number"},
        /* Python handles no signal here, so the simulated one does nothing */
        {"__import__('_thread').interrupt_main()", "None"},
        {"__import__('_thread').interrupt_main(15)", "None"},
    };
    for (const Case & c : cases) {
        std::string got = eval(c.expr);
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.expr << " gave " << got;
    }
    /* The interpreter and the loop go on; the bound Channel still works. */
    bool turned = false;
    post_event([](void * arg) { *static_cast<bool *>(arg) = true; }, &turned);
    ASSERT_TRUE(run_loop_until([&] { return turned; }));
    EXPECT_EQ(eval("type(first.get_remote_services())"), "<class 'tuple'>");
}

/* A callback runs on its client's callback thread, which stands for the dispatch thread: the
 * callback is told it runs on the dispatch thread, a wait with no greenlet to return to is refused
 * there as on the dispatch thread, and what only the dispatch thread may read (the target's
 * services) is read there while it waits for the callback, at once. Only its thread differs. */
TEST_F(CtcfChannelTest, ACallbackSeesTheDispatchThreadItStandsFor) {
    ASSERT_EQ(python_exec(interp_,
                          "import threading, time\n"
                          "channel = CTcf.Channel()\n"
                          "seen = []\n"
                          "def look():\n"
                          "    start = time.monotonic()\n"
                          "    services = channel.get_remote_services()\n"
                          "    took = time.monotonic() - start\n"
                          "    try:\n"
                          "        channel.send_command(None, 'Diagnostics', 'echo', None).wait()\n"
                          "        waited = 'waited'\n"
                          "    except RuntimeError as e:\n"
                          "        waited = str(e)\n"
                          "    seen.append((CTcf.is_dispatch_thread(), type(services).__name__, took < 0.5, waited,\n"
                          "                 threading.get_ident() != dispatch_ident))\n"
                          "dispatch_ident = threading.get_ident()\n"
                          "CTcf.invokeLaterWithDelay(0, look)\n"),
              0);
    ASSERT_TRUE(run_loop_until([&] { return eval("len(seen)") == "1"; }));
    EXPECT_EQ(eval("seen[0]"),
              "(True, 'tuple', True, 'CTcf.Token.wait() needs a parent greenlet on the dispatch thread', True)");
}

/* Delays longer than one timer can hold (2^32 ms and up) wait instead of running at once. */
TEST_F(CtcfChannelTest, LongDelaysDoNotRunEarly) {
    ASSERT_EQ(python_exec(interp_,
        "calls = []\n"
        "CTcf.invokeLaterWithDelay(2.0 ** 32, calls.append, 'late')\n"
        "CTcf.invokeLaterWithDelay(1e300, calls.append, 'later')\n"
        "late = CTcf.getWaitToken(2.0 ** 32)\n"
        "CTcf.invokeLaterWithDelay(20, calls.append, 'soon')\n"), 0);
    ASSERT_TRUE(run_loop_until([&] { return eval("calls") == "['soon']"; })) << eval("calls");
    EXPECT_EQ(eval("late.result"), "None");
}

/* What a client is told when a post would pass CTCF_POSTED_MAX. */
std::string posted_refusal() {
    return "CTcf: this client already has " + std::to_string(CTCF_POSTED_MAX) +
           " calls, commands and wait tokens waiting for the dispatch thread; let some run first";
}

/* A client's interpreter has at most CTCF_POSTED_MAX calls and wait tokens on their way to the
 * dispatch thread, counted together: a script posting in a loop is refused with RuntimeError once
 * it has that many, whichever kind it posts next. What has run no longer counts; what is far off
 * counts until the client ends, which drops it and ends the interpreter. Another client's
 * interpreter has a count of its own. */
TEST_F(CtcfChannelTest, PostedCallsAndWaitTokensAreBoundedPerInterpreter) {
    ASSERT_EQ(python_exec(interp_, ("MAX = " + std::to_string(CTCF_POSTED_MAX) + "\n"
        "calls = []\n"
        "toks = []\n"
        "def flood(post):\n"
        "    n = 0\n"
        "    try:\n"
        "        while n < 100000:\n"
        "            post()\n"
        "            n += 1\n"
        "    except RuntimeError as e:\n"
        "        return n, str(e)\n"
        "    return n, None\n").c_str()), 0);
    const std::string refused = "RuntimeError: " + posted_refusal();
    const std::string full = "(" + std::to_string(CTCF_POSTED_MAX) + ", '" + posted_refusal() + "')";
    const struct {
        const char * what;
        const char * post;
        const char * ran; /* true once all it posted has run; nullptr: far off, never runs here */
    } cases[] = {
        {"calls at the next turn", "lambda: CTcf.invokeLaterWithDelay(0, calls.append, 1)",
         "len(calls) == MAX"},
        {"wait tokens", "lambda: toks.append(CTcf.getWaitToken(0.001))",
         "len(toks) == MAX and all(t.result is not None for t in toks)"},
        {"calls far off", "lambda: CTcf.invokeLaterWithDelay(1e6, calls.append, 2)", nullptr},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(python_exec(interp_, "calls.clear()\ntoks.clear()"), 0);
        EXPECT_EQ(eval(std::string("flood(") + c.post + ")"), full);
        EXPECT_EQ(eval("CTcf.invokeLaterWithDelay(0, calls.append, 3)"), refused);
        EXPECT_EQ(eval("CTcf.getWaitToken(0)"), refused);
        if (c.ran == nullptr) continue;
        ASSERT_TRUE(run_loop_until([&] { return eval(c.ran) == "True"; }));
        EXPECT_EQ(eval("3 in calls"), "False");
        ASSERT_EQ(python_exec(interp_, "calls.clear()\ntoks.clear()"), 0);
        EXPECT_EQ(eval("CTcf.invokeLaterWithDelay(0, calls.append, 4)"), "None") << "the count went down";
        ASSERT_TRUE(run_loop_until([&] { return eval("calls") == "[4]"; }));
    }
    /* This client is full now; another is not. */
    OtherClient other;
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(eval_in(other.interp, "CTcf.invokeLaterWithDelay(0, print, end='')"), "None");
    int alive = python_interp_count();
    close_host();
    client_ = nullptr;
    interp_ = nullptr;
    EXPECT_TRUE(run_loop_until([&] { return python_interp_count() == alive - 1; }))
        << "the far-off calls were dropped with the client";
    other.close();
}

/* Commands count in the interpreter's posting bound together with its calls and wait tokens: with
 * calls far off holding part of it, send_command is refused with RuntimeError once the rest is used,
 * and what it refused is not sent. Commands that ran count no more. Commands still on their way
 * when the client ends are completed with "Channel closed" (their listeners told) and release the
 * interpreter, which ends. */
TEST_F(CtcfChannelTest, CommandsCountInThePostingBoundAndEndWithTheirClient) {
    const int far_off = 100, room = CTCF_POSTED_MAX - far_off;
    ASSERT_EQ(python_exec(interp_, ("channel = CTcf.Channel()\n"
        "codes = []\n"
        "class Listener:\n"
        "    def _error(self, error):\n"
        "        codes.append(int(error['Code']))\n"
        "for i in range(" + std::to_string(far_off) + "):\n"
        "    CTcf.invokeLaterWithDelay(1e6, print)\n"
        "def flood():\n"
        "    toks = []\n"
        "    try:\n"
        "        while len(toks) < 100000:\n"
        "            toks.append(channel.send_command(Listener(), 'Diagnostics', 'echo', None))\n"
        "    except RuntimeError as e:\n"
        "        return toks, str(e)\n"
        "    return toks, None\n"
        "toks, refused = flood()\n").c_str()), 0);
    const std::string refused = posted_refusal();
    EXPECT_EQ(eval("(len(toks), refused)"), "(" + std::to_string(room) + ", '" + refused + "')");
    EXPECT_EQ(eval("CTcf.getWaitToken(0)"), "RuntimeError: " + refused);
    EXPECT_EQ(eval("[t for t in toks if t.error is not None or t.result is not None]"), "[]") << "nothing ran yet";
    /* The target never said Hello: each command completes with an error once it ran. */
    ASSERT_TRUE(run_loop_until([&] { return eval("len(codes)") == std::to_string(room); }));
    EXPECT_EQ(eval("all(t.error is not None for t in toks)"), "True");
    ASSERT_EQ(python_exec(interp_, "codes.clear()\ntoks, refused = flood()\n"), 0);
    EXPECT_EQ(eval("len(toks)"), std::to_string(room)) << "the commands that ran count no more";

    static PythonInterp * ending;
    static std::string sent_at_end;
    ending = interp_;
    ClientDisposeFn look = [](ClientInfo *) {
        sent_at_end = py_eval(ending, "(channel.send_command(Listener(), 'Diagnostics', 'echo', None).error is not None, codes[-1])");
    };
    ASSERT_EQ(client_info_add_dispose_listener(client_, look), 0);
    int alive = python_interp_count();
    python_interp_hold(ending); /* looked at once its callbacks have run */
    close_host();
    client_ = nullptr;
    interp_ = nullptr;
    const std::string closed = std::to_string(ERR_CHANNEL_CLOSED - ERR_REPORT_BASE);
    EXPECT_EQ(sent_at_end, "(True, " + closed + ")") << "a command after the end completes as on a closed channel";
    const std::string told = "(" + std::to_string(room + 1) + ", {" + closed + "}, True)";
    EXPECT_TRUE(run_loop_until([&] {
        return eval_in(ending, "(len(codes), set(codes), all(t.error is not None for t in toks))") == told;
    })) << "the listeners of the dropped commands were told";
    python_interp_release(ending);
    EXPECT_TRUE(run_loop_until([&] { return python_interp_count() == alive - 1; }))
        << "the dropped commands released the interpreter";
}

/* Tokens nobody holds any more are completed and freed on the dispatch thread without touching
 * freed memory (the sanitizer build checks). */
TEST_F(CtcfChannelTest, WaitTokensDroppedBeforeTheyExpire) {
    ASSERT_EQ(python_exec(interp_,
        "CTcf.getWaitToken(0)\n"
        "CTcf.getWaitToken(0.01)\n"
        "kept = CTcf.getWaitToken(0.02)\n"), 0);
    ASSERT_TRUE(run_loop_until([&] { return eval("kept.result") == "bytearray(b'\\x00')"; }));
}

} // namespace
