/* Interpreter host: start, isolation, module path, lock nesting, synchronous and asynchronous
 * calls, error conversion and JSON rendering. */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cpythoninterp_module.h"
#include "python_interp.h"
#include "python_internal.h"
#include "script_fixture.h"
#include "memory.h"
#include "streams.h"
#include "thread_queue.h"
#include "thread_queue_failure.h"

namespace {

using PythonInterpTest = ScriptTest;

TEST_F(PythonInterpTest, RuntimeStartsWithTheFirstInterpreterFromDebiansPrefix) {
    EXPECT_FALSE(Py_IsInitialized());
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_EQ(py_eval(interp, "__import__('sys').prefix"), "'/usr'");
    EXPECT_EQ(py_eval(interp, "__import__('sys').flags.optimize"), "1");
    EXPECT_EQ(py_eval(interp, "__import__('sys').flags.ignore_environment"), "1");
    EXPECT_EQ(py_eval(interp, "__import__('greenlet').__file__.startswith('/usr/lib/python3/')"), "True");
    /* The program's own library folder comes first. */
    EXPECT_EQ(py_eval(interp, "__import__('sys').path[0].endswith('/../lib/python')"), "True");
}

TEST_F(PythonInterpTest, SubInterpretersAreIsolatedAndAddedPathsComeFirst) {
    PythonInterp * a = make_interp();
    PythonInterp * b = make_interp();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(python_exec(a, "marker = 'a'\nimport sys\nsys.modules['probe_mod'] = sys"), 0);
    EXPECT_EQ(py_eval(b, "'marker' in globals()"), "False");
    EXPECT_EQ(py_eval(b, "'probe_mod' in __import__('sys').modules"), "False");

    ASSERT_EQ(python_add_path(a, "/tmp/okap first", 0), 0);
    ASSERT_EQ(python_add_path(a, "/tmp/okap last", 1), 0);
    EXPECT_EQ(py_eval(a, "__import__('sys').path[0]"), "'/tmp/okap first'");
    EXPECT_EQ(py_eval(a, "__import__('sys').path[-1]"), "'/tmp/okap last'");
    EXPECT_EQ(py_eval(b, "'/tmp/okap first' in __import__('sys').path"), "False");
    /* Unix paths go in as they are. */
    ASSERT_EQ(python_add_path(b, "/a\\b/c", 0), 0);
    EXPECT_EQ(py_eval(b, "__import__('sys').path[0]"), "'/a\\\\b/c'");

    std::string longest(PYTHON_PATH_SIZE - 1, 'd');
    EXPECT_EQ(python_add_path(a, longest.c_str(), 1), 0);
    std::string too_long(PYTHON_PATH_SIZE, 'd');
    EXPECT_EQ(python_add_path(a, too_long.c_str(), 1), -1);
    EXPECT_STREQ(errno_to_str(errno), "Unable to update PYTHONPATH");
    /* Every client interpreter has its own CPythonInterp. */
    EXPECT_EQ(py_eval(a, "__import__('CPythonInterp').__doc__"), "'module to interface C pythonInterp code'");
    EXPECT_EQ(py_eval(b, "__import__('CPythonInterp') is not None"), "True");
}

TEST_F(PythonInterpTest, NestedLocksOnOneThreadTakeTheLockOnce) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(python_current_interp(), nullptr);
    python_lock(interp);
    python_lock(interp);
    EXPECT_EQ(python_current_interp(), interp);
    python_unlock(interp);
    /* Still held: another thread cannot get in until the last unlock. */
    std::atomic<bool> other_in{false};
    std::thread other([&] {
        python_lock(interp);
        other_in = true;
        python_unlock(interp);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_in.load());
    EXPECT_EQ(python_current_interp(), interp);
    python_unlock(interp);
    other.join();
    EXPECT_TRUE(other_in.load());
    EXPECT_EQ(python_current_interp(), nullptr);
}

TEST_F(PythonInterpTest, NestingAcrossInterpretersSwapsAndSwapsBack) {
    PythonInterp * a = make_interp();
    PythonInterp * b = make_interp();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(python_exec(a, "name = 'a'"), 0);
    ASSERT_EQ(python_exec(b, "name = 'b'"), 0);
    auto main_name = [] {
        PyObject * d = PyModule_GetDict(PyImport_AddModule("__main__"));
        return std::string(PyUnicode_AsUTF8(PyDict_GetItemString(d, "name")));
    };
    python_lock(a);
    EXPECT_EQ(main_name(), "a");
    python_lock(b);
    EXPECT_EQ(python_current_interp(), b);
    EXPECT_EQ(main_name(), "b");
    python_lock(a); /* back into a inside b */
    EXPECT_EQ(main_name(), "a");
    python_unlock(a);
    EXPECT_EQ(main_name(), "b");
    python_unlock(b);
    EXPECT_EQ(python_current_interp(), a);
    EXPECT_EQ(main_name(), "a");
    python_unlock(a);
    EXPECT_EQ(python_current_interp(), nullptr);
}

TEST_F(PythonInterpTest, ThreadsTakeTurnsAndKeepTheirThreadLocalData) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp, "import threading\nlocal = threading.local()\ncount = 0"), 0);
    std::vector<std::thread> threads;
    std::atomic<int> kept{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                python_lock(interp);
                PyObject * d = PyModule_GetDict(PyImport_AddModule("__main__"));
                PyObject * local = PyDict_GetItemString(d, "local");
                if (i == 0) {
                    PyObject * v = PyLong_FromLong(t);
                    PyObject_SetAttrString(local, "mine", v);
                    Py_DECREF(v);
                } else {
                    PyObject * v = PyObject_GetAttrString(local, "mine");
                    if (v != nullptr && PyLong_AsLong(v) == t && i == 49) kept++;
                    if (v == nullptr) PyErr_Clear();
                    Py_XDECREF(v);
                }
                PyObject * c = PyDict_GetItemString(d, "count");
                PyObject * n = PyLong_FromLong(PyLong_AsLong(c) + 1);
                PyDict_SetItemString(d, "count", n);
                Py_DECREF(n);
                python_unlock(interp);
            }
        });
    }
    for (auto & th : threads) th.join();
    EXPECT_EQ(py_eval(interp, "count"), "200");
    EXPECT_EQ(kept.load(), 4);
}

TEST_F(PythonInterpTest, GreenletSurvivesBetweenLockPeriods) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp,
        "import greenlet\n"
        "steps = []\n"
        "def body():\n"
        "    steps.append(1)\n"
        "    greenlet.getcurrent().parent.switch()\n"
        "    steps.append(2)\n"
        "g = greenlet.greenlet(body)\n"
        "g.switch()\n"), 0);
    ASSERT_EQ(python_exec(interp, "import CPythonInterp\nCPythonInterp.register_greenlet(g)"), 0);
    /* Another thread runs Python in between, and this thread runs another interpreter: with a
     * greenlet registered in the first, the second's code still runs in the second. */
    std::thread([&] { EXPECT_EQ(python_exec(interp, "x = [i for i in range(1000)]"), 0); }).join();
    PythonInterp * other = make_interp();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(python_exec(other, "where = 'other'"), 0);
    EXPECT_EQ(py_eval(other, "(where, 'steps' in globals())"), "('other', False)");
    ASSERT_EQ(python_exec(interp, "g.switch()"), 0);
    EXPECT_EQ(py_eval(interp, "(steps, g.dead)"), "([1, 2], True)");
}

struct CallLog {
    std::vector<std::string> results;
    std::vector<int> errors;
    std::vector<bool> on_dispatch;
};

void record_done(void * arg, PythonInterp *, PyObject * result, int error) {
    auto * log = static_cast<CallLog *>(arg);
    log->on_dispatch.push_back(in_dispatch_thread() != 0);
    log->errors.push_back(error);
    log->results.push_back(error == 0 ? std::string(PyUnicode_AsUTF8(result)) : errno_to_str(error));
}

TEST_F(PythonInterpTest, AsyncCallsCompleteOnTheDispatchThreadInOrder) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp,
        "import time, CPythonInterp\n"
        "def work(tag, pause):\n"
        "    time.sleep(pause)\n"
        "    return '%s:%s' % (tag, CPythonInterp.is_python_thread())\n"
        "def fail():\n"
        "    raise ValueError('bad value')\n"), 0);
    CallLog log;
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "first", 0.05), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "second", 0.0), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "fail", "()"), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "third", 0.0), 0);
    ASSERT_TRUE(run_loop_until([&] { return log.results.size() == 4; }));
    EXPECT_EQ(log.results, (std::vector<std::string>{"first:True", "second:True", "ValueError: bad value", "third:True"}));
    EXPECT_EQ(log.on_dispatch, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(error_base_code(log.errors[2]), ERR_UNSPECIFIED);
    /* Called synchronously from the dispatch thread, the same function is not on its thread. */
    PyObject * result = nullptr;
    ASSERT_EQ(python_call(&result, interp, "work", "(sd)", "sync", 0.0), 0);
    python_lock(interp);
    EXPECT_STREQ(PyUnicode_AsUTF8(result), "sync:False");
    Py_DECREF(result);
    python_unlock(interp);
}

TEST_F(PythonInterpTest, IsPythonThreadIsFalseBeforeTheThreadExists) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(python_interp_queue(interp), nullptr);
    EXPECT_EQ(py_eval(interp, "__import__('CPythonInterp').is_python_thread()"), "False");
}

TEST_F(PythonInterpTest, InterpreterThreadThatCannotMakeItsQueueFailsTheCall) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp, "def f():\n    return 'ok'\n"), 0);
    CallLog log;
    thread_queue_fail_next_create(ENOMEM);
    EXPECT_EQ(python_call_async(record_done, &log, interp, "f", "()"), -1);
    EXPECT_EQ(errno, ENOMEM);
    /* The next call starts a thread that works. */
    ASSERT_EQ(python_call_async(record_done, &log, interp, "f", "()"), 0);
    ASSERT_TRUE(run_loop_until([&] { return log.results.size() == 1; }));
    EXPECT_EQ(log.results[0], "ok");
}

/* A thread stack the system cannot map makes pthread_create fail for real, as a thread or
 * memory limit does: only the call that needed the thread fails, and a later one starts it. */
TEST_F(PythonInterpTest, InterpreterThreadThatCannotStartFailsOnlyThatCall) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp, "def f():\n    return 'ok'\n"), 0);
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    CallLog log;
    errno = 0;
    int rc = python_call_async(record_done, &log, interp, "f", "()");
    int err = errno;
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(python_interp_queue(interp), nullptr);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "f", "()"), 0);
    ASSERT_TRUE(run_loop_until([&] { return log.results.size() == 1; }));
    EXPECT_EQ(log.results[0], "ok");
}

/* The lock hand-over reads the runtime's private records, so scripting starts only with the
 * release it was built against: another micro release, another minor one or a pre-release of the
 * same numbers are refused, with both versions named. This process runs the release it was built
 * with. */
TEST_F(PythonInterpTest, OnlyTheRuntimeReleaseBuiltAgainstIsAccepted) {
    const unsigned long built = PY_VERSION_HEX;
    const std::string built_text = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "." +
                                   std::to_string(PY_MICRO_VERSION);
    const struct {
        const char * what;
        unsigned long version;
        std::string running_text; /* "" when accepted */
    } cases[] = {
        {"the release built against", built, ""},
        {"the next micro release", built + 0x100,
         std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "." + std::to_string(PY_MICRO_VERSION + 1)},
        {"the next minor release", (built & 0xFF000000ul) | ((built + 0x10000) & 0xFF0000ul) | 0xF0,
         std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION + 1) + ".0"},
        {"a release candidate of the same numbers", (built & ~0xFFul) | 0xC1, built_text + "rc1"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        int rc = python_gil_check_runtime(c.version);
        if (c.running_text.empty()) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno_to_str(errno), "Python scripting is not available: built for the Python " + built_text +
                                           " runtime, running with " + c.running_text);
    }
    EXPECT_EQ(python_gil_check_runtime(Py_Version), 0);
}

/* Whether a function takes a further argument is read from what it declares: a positional
 * parameter the caller must fill. One with a default is the function's own option, which a
 * further argument must not land in. */
TEST_F(PythonInterpTest, FunctionTakesCountsDeclaredPositionalParametersWithoutDefault) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp,
        "import functools\n"
        "def three(context, lines, marker): pass\n"
        "def four(context, lines, marker, run_id): pass\n"
        "def option(context, lines, marker, debug=False): pass\n"
        "def four_and_option(context, lines, marker, run_id, debug=False): pass\n"
        "def catch_all(*args): pass\n"
        "def keyword_only(context, lines, marker, *, run_id): pass\n"
        "def positional_only(a, b, c, d, /): pass\n"
        "@functools.wraps(four)\n"
        "def wrapped(*args, **kwargs): pass\n"
        "@functools.wraps(option)\n"
        "def wrapped_option(*args, **kwargs): pass\n"
        "class K:\n    pass\n"), 0);
    struct Case {
        const char * name;
        int count;
        int takes;
    } cases[] = {
        {"three", 3, 1},
        {"three", 4, 0},
        {"four", 4, 1},
        {"option", 4, 0},
        {"option", 3, 1},
        {"four_and_option", 4, 1},
        {"four_and_option", 5, 0},
        {"catch_all", 4, 0},
        {"keyword_only", 4, 0},
        {"positional_only", 4, 1},
        {"wrapped", 4, 1},
        {"wrapped_option", 4, 0},
        {"K", 1, 0},
        {"missing", 1, 0},
        {"os.path.join", 1, 1},
        {"no_such_module.f", 1, 0},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(python_function_takes(interp, c.name, c.count), c.takes) << c.name << " " << c.count;
    }
    EXPECT_EQ(py_eval(interp, "'no error left'"), "'no error left'");
}

TEST_F(PythonInterpTest, CallTargetsResolveOrFailWithTheirName) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp,
        "class K:\n    def m(self):\n        return 1\n"
        "bound = K().m\n"
        "def plain(a, b):\n    return a + b\n"), 0);
    PyObject * result = nullptr;
    ASSERT_EQ(python_call(&result, interp, "plain", "(ii)", 2, 3), 0);
    EXPECT_EQ(py_eval(interp, "plain(2, 3)"), "5");
    python_lock(interp);
    EXPECT_EQ(PyLong_AsLong(result), 5);
    Py_DECREF(result);
    python_unlock(interp);
    ASSERT_EQ(python_call(&result, interp, "os.path.join", "(ss)", "a", "b"), 0);
    python_lock(interp);
    EXPECT_STREQ(PyUnicode_AsUTF8(result), "a/b");
    Py_DECREF(result);
    python_unlock(interp);

    struct Case {
        const char * name;
        const char * format;
        const char * text;
    } cases[] = {
        {"len", "(i)", "Function 'len' is not a callable Python entity."},
        {"bound", "()", "Function 'bound' is not a callable Python entity."},
        {"K", "()", "Function 'K' is not a callable Python entity."},
        {"missing", "()", "Function 'missing' is not a callable Python entity."},
        {"os.path.nothing", "()", "Function 'os.path.nothing' is not a callable Python entity."},
        {"no_such_module.f", "()", "ModuleNotFoundError: No module named 'no_such_module'"},
        {"plain", "i", "Function argument format must be a tupple"},
        {"plain", "(i)", "TypeError: plain() missing 1 required positional argument: 'b'"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        result = nullptr;
        EXPECT_EQ(python_call(&result, interp, c.name, c.format, 1), -1);
        EXPECT_EQ(result, nullptr);
        EXPECT_STREQ(errno_to_str(errno), c.text);
    }
}

TEST_F(PythonInterpTest, ExceptionsConvertToCodesAndTexts) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    struct Case {
        const char * raise;
        int base;
        const char * text;
    } cases[] = {
        {"raise OSError(5, 'disk gone')", 5, "disk gone. Input/output error"},
        {"raise OSError(2, 'No such file or directory')", 2, "No such file or directory"},
        {"raise FileNotFoundError(2, 'No such file or directory', 'x')", 2, "No such file or directory"},
        {"raise OSError(0x20005, 'peer left')", 0x20005, "peer left. Channel closed"},
        {"raise OSError(True, 'flag')", ERR_UNSPECIFIED, "flag"},
        {"raise OSError(2**40, 'huge')", ERR_UNSPECIFIED, "huge"},
        {"raise OSError('only text')", ERR_UNSPECIFIED, "OSError: only text"},
        {"raise OSError(5)", 5, "Input/output error"},
        {"raise ValueError('bad value')", ERR_UNSPECIFIED, "ValueError: bad value"},
        {"raise KeyError", ERR_UNSPECIFIED, "KeyError"},
        {"raise SystemExit(3)", ERR_UNSPECIFIED, "SystemExit: 3"},
        {"raise RuntimeError('caf\\xe9')", ERR_UNSPECIFIED, "RuntimeError: caf\xc3\xa9"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.raise);
        ASSERT_EQ(python_exec(interp, c.raise), -1);
        int code = errno;
        EXPECT_EQ(error_base_code(code), c.base);
        EXPECT_STREQ(errno_to_str(code), c.text);
    }
    python_lock(interp);
    EXPECT_EQ(python_error_to_errno(0), 0);
    /* A framework error raised into Python comes back as the same error. */
    int slot = set_errno_msg(ERR_UNSPECIFIED, "from the framework");
    EXPECT_EQ(python_raise_errno(slot), nullptr);
    EXPECT_EQ(python_error_to_errno(0), slot);
    EXPECT_EQ(python_raise_errno(ERR_CHANNEL_CLOSED), nullptr);
    int code = python_error_to_errno(0);
    EXPECT_EQ(code, ERR_CHANNEL_CLOSED);
    python_unlock(interp);
    EXPECT_EQ(py_eval(interp, "1"), "1");
}

std::string render(PythonInterp * interp, const char * expr, int * rc) {
    python_lock(interp);
    PyObject * d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject * value = PyRun_String(expr, Py_eval_input, d, d);
    python_unlock(interp);
    if (value == nullptr) return "<eval failed>";
    ByteBufferStream buf;
    byte_buffer_stream_init(&buf);
    write_stream(&buf.out, 'x');
    *rc = python_to_json(interp, &buf.out, value);
    int err = errno;
    python_lock(interp);
    Py_DECREF(value);
    python_unlock(interp);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&buf, &data, &size);
    std::string text(data, size);
    loc_free(data);
    if (*rc != 0) text += std::string(" | ") + errno_to_str(err);
    return text;
}

TEST_F(PythonInterpTest, ValuesRenderAsCompactJsonOrNotAtAll) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    struct Case {
        const char * expr;
        int rc;
        const char * json; /* after the marker byte 'x' already in the stream */
    } cases[] = {
        {"{'k': [1, True, None]}", 0, "x{\"k\":[1,true,null]}"},
        {"(1, 'two', [False])", 0, "x[1,\"two\",[false]]"},
        {"-2**63", 0, "x-9223372036854775808"},
        {"2**63 - 1", 0, "x9223372036854775807"},
        {"'caf\\xe9 \"q\"\\n'", 0, "x\"caf\xc3\xa9 \\\"q\\\"\\n\""},
        {"b'\\xff'.decode('utf-8', 'surrogateescape')", 0, "x\"\xff\""},
        {"{}", 0, "x{}"},
        {"1.5", -1, "x | Unknown Python type to convert"},
        {"{'a': 1, 'b': [1, 2.5]}", -1, "x | Unknown Python type to convert"},
        {"{1: 'x'}", -1, "x | Python dictionary key is not a string"},
        {"2**63", -1, "x | Python integer out of the 64-bit range"},
        {"b'bytes'", -1, "x | Unknown Python type to convert"},
        {"'\\ud800'", -1, "x | Python string cannot be encoded as UTF-8"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.expr);
        int rc = 99;
        EXPECT_EQ(render(interp, c.expr, &rc), c.json);
        EXPECT_EQ(rc, c.rc);
    }
    ASSERT_EQ(python_exec(interp, "loop = []\nloop.append(loop)"), 0);
    int rc = 0;
    EXPECT_EQ(render(interp, "loop", &rc), "x | Python value nested too deeply to convert");
}

TEST_F(PythonInterpTest, DebugConsolePrintsOnlyWhenSwitchedOn) {
    struct Case {
        const char * value; /* NULL: unset */
        bool printed;
    } cases[] = {{nullptr, false}, {"0", false}, {"00", true}, {"1", true}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) setenv(PYTHON_DEBUG_CONSOLE_ENV, c.value, 1);
        else unsetenv(PYTHON_DEBUG_CONSOLE_ENV);
        testing::internal::CaptureStdout();
        debug_console_print("hello");
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.printed) {
            EXPECT_EQ(out, "");
            continue;
        }
        ASSERT_EQ(out.size(), std::string("00:00:00.000000: C: hello\n").size()) << out;
        EXPECT_EQ(out.substr(8, 1), ".");
        EXPECT_EQ(out.substr(12), "000: C: hello\n");
    }
    unsetenv(PYTHON_DEBUG_CONSOLE_ENV);
}

} // namespace

namespace {

/* What a framework function does to suspend the calling greenlet: throw into its parent, and
 * carry on when the greenlet is switched back to. */
PyObject * suspend_into_parent(PyObject *, PyObject *) {
    PyObject * current = python_greenlet_current();
    PyObject * parent = python_greenlet_parent(current);
    Py_DECREF(current);
    if (parent == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no parent");
        return nullptr;
    }
    PyObject * resumed = python_greenlet_throw(parent, PyExc_LookupError, nullptr, nullptr);
    Py_DECREF(parent);
    return resumed;
}

PyMethodDef suspend_def = {"suspend", suspend_into_parent, METH_NOARGS, nullptr};

TEST_F(PythonInterpTest, GreenletSuspendedInsideFrameworkCodeResumesThere) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    python_lock(interp);
    PyObject * fn = PyCFunction_New(&suspend_def, nullptr);
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "suspend", fn);
    Py_DECREF(fn);
    python_unlock(interp);
    ASSERT_EQ(python_exec(interp,
        "import greenlet\n"
        "log = []\n"
        "def body():\n"
        "    log.append('resumed with %r' % (suspend(),))\n"
        "g = greenlet.greenlet(body)\n"
        "try:\n"
        "    g.switch()\n"
        "except LookupError:\n"
        "    log.append('parent caught')\n"), 0);
    std::thread([&] { EXPECT_EQ(python_exec(interp, "log.append('other thread')"), 0); }).join();
    ASSERT_EQ(python_exec(interp, "g.switch(42)"), 0);
    EXPECT_EQ(py_eval(interp, "log"), "['parent caught', 'other thread', 'resumed with 42']");
}

} // namespace

namespace {

TEST_F(PythonInterpTest, LockGivenUpInsideALevelIsTakenAgainByANestedLevel) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp, "hits = 0"), 0);
    python_lock(interp);
    PyThreadState * saved = python_release_thread();
    /* Given up: another thread gets in. */
    std::thread([&] { EXPECT_EQ(python_exec(interp, "hits += 1"), 0); }).join();
    python_lock(interp);
    EXPECT_EQ(python_current_interp(), interp);
    EXPECT_EQ(py_eval(interp, "hits"), "1");
    python_unlock(interp);
    EXPECT_EQ(python_current_interp(), nullptr);
    std::thread([&] { EXPECT_EQ(python_exec(interp, "hits += 1"), 0); }).join();
    python_restore_thread(saved);
    EXPECT_EQ(python_current_interp(), interp);
    python_unlock(interp);
    EXPECT_EQ(python_current_interp(), nullptr);
    std::thread([&] { EXPECT_EQ(python_exec(interp, "hits += 1"), 0); }).join();
    EXPECT_EQ(py_eval(interp, "hits"), "3");
}

std::atomic<int> script_thread_held{-1};

PyObject * release_and_back(PyObject *, PyObject *) {
    PyThreadState * saved = python_release_thread();
    python_restore_thread(saved);
    script_thread_held = python_current_interp() != nullptr;
    Py_RETURN_NONE;
}

PyMethodDef release_def = {"release_and_back", release_and_back, METH_NOARGS, nullptr};

TEST_F(PythonInterpTest, ScriptThreadGivingTheLockUpHoldsNoLevelAfterwards) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    python_lock(interp);
    PyObject * fn = PyCFunction_New(&release_def, nullptr);
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "release_and_back", fn);
    Py_DECREF(fn);
    python_unlock(interp);
    ASSERT_EQ(python_exec(interp,
        "import threading\n"
        "t = threading.Thread(target=release_and_back)\n"
        "t.start()\n"
        "t.join()\n"), 0);
    EXPECT_EQ(script_thread_held.load(), 0);
}

TEST_F(PythonInterpTest, DestroyedInterpreterLeavesTheOthersWorking) {
    PythonInterp * keep = make_interp();
    PythonInterp * gone = make_interp();
    ASSERT_TRUE(keep && gone);
    ASSERT_EQ(python_exec(gone, "def f():\n    return 'done'\n"), 0);
    CallLog log;
    ASSERT_EQ(python_call_async(record_done, &log, gone, "f", "()"), 0);
    ASSERT_TRUE(run_loop_until([&] { return log.results.size() == 1; }));
    /* Another thread has a state in it too. */
    std::thread([&] { EXPECT_EQ(python_exec(gone, "x = 1"), 0); }).join();
    interp_destroy(gone);
    EXPECT_EQ(py_eval(keep, "'still'"), "'still'");
    PythonInterp * next = make_interp();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(py_eval(next, "'fresh'"), "'fresh'");
}

/* An ended client's interpreter finishes the call that runs, drops the one queued behind it (its
 * completion reports the closed client), refuses new ones, and ends after the last completion. */
TEST_F(PythonInterpTest, EndingInterpreterFinishesItsRunningCallAndDropsTheQueuedOnes) {
    int alive = python_interp_count();
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ASSERT_EQ(python_exec(interp,
        "import time\n"
        "started = False\n"
        "def slow():\n"
        "    global started\n"
        "    started = True\n"
        "    time.sleep(0.3)\n"
        "    return 'ran'\n"
        "def quick():\n"
        "    return 'ran too'\n"), 0);
    CallLog log;
    ASSERT_EQ(python_call_async(record_done, &log, interp, "slow", "()"), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "quick", "()"), 0);
    for (int i = 0; i < 1000 && py_eval(interp, "started") != "True"; i++) usleep(1000);
    interp_end_when_idle(interp);
    EXPECT_EQ(python_call_async(record_done, &log, interp, "quick", "()"), -1);
    EXPECT_EQ(errno, ERR_CHANNEL_CLOSED);
    ASSERT_TRUE(run_loop_until([&] { return python_interp_count() == alive; }));
    ASSERT_EQ(log.results.size(), 2u);
    EXPECT_EQ(log.results[0], "ran");
    EXPECT_EQ(log.errors[1], ERR_CHANNEL_CLOSED);
}

} // namespace

namespace {

/* Spinners that stop when told, or give up after 10 s. A spinner's result says which: "stopped"
 * means everything done before the stop got the lock while it still spun. */
const char * const kSpinner =
    "import time\n"
    "stop = False\n"
    "def spin():\n"
    "    end = time.monotonic() + 10\n"
    "    while not stop and time.monotonic() < end:\n"
    "        pass\n"
    "    return 'stopped' if stop else 'gave up'\n";

/* The runtime asks a lock holder to let go only through the holder's own interpreter. Whoever
 * holds the lock, and at whatever moment it changes hands (a spinner just starting, two spinners
 * of other interpreters taking turns), the dispatch thread's python_lock and a thread coming back
 * through python_restore_thread get the lock while the scripts still spin. */
TEST_F(PythonInterpTest, LockIsHandedOverWhoeverHoldsItAndWheneverItChangesHands) {
    PythonInterp * busy[2] = {make_interp(), make_interp()};
    PythonInterp * mine = make_interp();
    ASSERT_TRUE(busy[0] && busy[1] && mine);
    for (PythonInterp * b : busy) ASSERT_EQ(python_exec(b, kSpinner), 0);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        int spinners = 1 + round % 2;
        CallLog log;
        for (int i = 0; i < spinners; i++) {
            ASSERT_EQ(python_exec(busy[i], "stop = False"), 0);
            ASSERT_EQ(python_call_async(record_done, &log, busy[i], "spin", "()"), 0);
        }
        /* Right as the spinners start, or once they run. */
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 1 ? 1 : 10));
        python_lock(mine);
        python_unlock(mine);
        std::thread script_thread([&] {
            python_lock(mine);
            PyThreadState * saved = python_release_thread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            python_restore_thread(saved);
            python_unlock(mine);
        });
        script_thread.join();
        python_lock(mine);
        python_lock(busy[0]); /* nested, into a spinner's interpreter */
        python_unlock(busy[0]);
        python_unlock(mine);
        for (int i = 0; i < spinners; i++) ASSERT_EQ(python_exec(busy[i], "stop = True"), 0);
        ASSERT_TRUE(run_loop_until([&] { return static_cast<int>(log.results.size()) == spinners; }));
        ASSERT_EQ(log.results, std::vector<std::string>(static_cast<size_t>(spinners), "stopped"));
    }
}

} // namespace
