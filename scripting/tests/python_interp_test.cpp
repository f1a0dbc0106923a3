/* Client sub-interpreters and their threads: isolation and module path, the interpreter thread
 * that starts with the first asynchronous call (and fails only that call when it cannot start),
 * and an interpreter's end, at once or once idle. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "interp_fixture.h"
#include "okaptest/wait_for.h"
#include "thread_queue_failure.h"

namespace {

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

/* Lets a script's os.read() of read_end go on once released (at the latest when it goes out of
 * scope, so a failed test does not leave the script waiting). */
struct ReleasePipe {
    int fds[2] = {-1, -1};
    ReleasePipe() {
        EXPECT_EQ(pipe(fds), 0);
    }
    int read_end() const {
        return fds[0];
    }
    void release() {
        if (fds[1] < 0) return;
        EXPECT_EQ(write(fds[1], "x", 1), 1);
        close(fds[1]);
        fds[1] = -1;
    }
    ~ReleasePipe() {
        release();
        if (fds[0] >= 0) close(fds[0]);
    }
};

/* An ended client's interpreter finishes the call that runs, drops the one queued behind it (its
 * completion reports the closed client), refuses new ones, and ends after the last completion.
 * The running call waits until the test has ended the interpreter. */
TEST_F(PythonInterpTest, EndingInterpreterFinishesItsRunningCallAndDropsTheQueuedOnes) {
    int alive = python_interp_count();
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    ReleasePipe slow_done;
    std::string script =
        "import os\n"
        "started = False\n"
        "def slow():\n"
        "    global started\n"
        "    started = True\n"
        "    os.read(" +
        std::to_string(slow_done.read_end()) +
        ", 1)\n"
        "    return 'ran'\n"
        "def quick():\n"
        "    return 'ran too'\n";
    ASSERT_EQ(python_exec(interp, script.c_str()), 0);
    CallLog log;
    ASSERT_EQ(python_call_async(record_done, &log, interp, "slow", "()"), 0);
    ASSERT_EQ(python_call_async(record_done, &log, interp, "quick", "()"), 0);
    EXPECT_TRUE(okaptest::waitFor([&] { return py_eval(interp, "started") == "True"; }, 10));
    interp_end_when_idle(interp);
    EXPECT_EQ(python_call_async(record_done, &log, interp, "quick", "()"), -1);
    EXPECT_EQ(errno, ERR_CHANNEL_CLOSED);
    slow_done.release();
    ASSERT_TRUE(run_loop_until([&] { return python_interp_count() == alive; }));
    ASSERT_EQ(log.results.size(), 2u);
    EXPECT_EQ(log.results[0], "ran");
    EXPECT_EQ(log.errors[1], ERR_CHANNEL_CLOSED);
}

} // namespace
