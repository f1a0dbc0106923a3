/* Calls into an interpreter: which functions take a further argument, call targets resolved or
 * refused with their name, and asynchronous calls run on the interpreter thread and completed on
 * the dispatch thread in order. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp_fixture.h"

namespace {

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
    // The first call sleeps longest, so the later ones would overtake it if calls ran side by side
    // or completed out of turn. "(sd)" builds the argument tuple from a string and a double.
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "first", 0.05), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "second", 0.0), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "fail", "()"), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "work", "(sd)", "third", 0.0), 0);
    // The completions arrive while this loop runs, and record_done writes to the local log, so the
    // test must not go on before all four are in.
    ASSERT_TRUE(run_loop_until([&] { return log.results.size() == 4; }));
    EXPECT_EQ(log.results, (std::vector<std::string>{"first:True", "second:True", "ValueError: bad value", "third:True"}));
    EXPECT_EQ(log.on_dispatch, (std::vector<bool>{true, true, true, true}));
    // The failed call is the third, hence index 2. Only the base code is compared, as the error
    // also leads to the exception's own text, checked above.
    EXPECT_EQ(error_base_code(log.errors[2]), ERR_UNSPECIFIED);
    /* Called synchronously from the dispatch thread, the same function is not on its thread. */
    PyObject * result = nullptr;
    ASSERT_EQ(python_call(&result, interp, "work", "(sd)", "sync", 0.0), 0);
    // The result is a Python object owned by the caller: both reading its text and dropping the
    // reference need the interpreter lock.
    python_lock(interp);
    EXPECT_STREQ(PyUnicode_AsUTF8(result), "sync:False");
    Py_DECREF(result);
    python_unlock(interp);
}

/* Whether a function takes a further argument is read from what it declares: a positional
 * parameter the caller must fill. One with a default is the function's own option, which a
 * further argument must not land in. */
TEST_F(PythonInterpTest, FunctionTakesCountsDeclaredPositionalParametersWithoutDefault) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    // functools.wraps leaves a link to the wrapped function, so wrapped counts as four and
    // wrapped_option as option, although both declare only *args and **kwargs.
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
    // count is the position asked about, the further argument included; takes is 1 if a positional
    // parameter without default stands there. four_and_option has four of these, so 4 gives 1,
    // while 5 would land in debug and gives 0. Names that are not found and classes give 0 as
    // well.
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
    // The last lookups fail, one of them on an import. This evaluation shows that no Python
    // exception stays pending to disturb the next call. The inner quotes are there because py_eval
    // returns the value's representation.
    EXPECT_EQ(py_eval(interp, "'no error left'"), "'no error left'");
}

TEST_F(PythonInterpTest, CallTargetsResolveOrFailWithTheirName) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    // K and bound can be called from Python, yet the cases below expect both to be refused: a
    // target has to be a plain Python function, not a class, a bound method or a builtin such as
    // len.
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
    // The script never imports os, so resolving the dotted name has to bring in the module before
    // it looks up the function.
    ASSERT_EQ(python_call(&result, interp, "os.path.join", "(ss)", "a", "b"), 0);
    python_lock(interp);
    EXPECT_STREQ(PyUnicode_AsUTF8(result), "a/b");
    Py_DECREF(result);
    python_unlock(interp);

    // text is compared in full, so a change to the wording of a message has to be made here too.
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
        // Drops the pointer released above, so that the null check below speaks for this call
        // alone.
        result = nullptr;
        // Every case passes the same 1, and the format decides its use: "()" ignores it, "i"
        // builds a bare number and is refused for not being a tuple, and "(i)" builds (1,), which
        // fills a of plain and leaves b missing.
        EXPECT_EQ(python_call(&result, interp, c.name, c.format, 1), -1);
        EXPECT_EQ(result, nullptr);
        // The failed call leaves its error in errno, so it has to be read before another call can
        // overwrite it.
        EXPECT_STREQ(errno_to_str(errno), c.text);
    }
}

} // namespace
