/* The interpreter lock: nesting on one thread and across interpreters, threads taking turns with
 * their own thread states, giving the lock up inside a level, and its hand-over between
 * sub-interpreters whoever holds it. */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "interp_fixture.h"
#include "okaptest/process_usage.h"
#include "okaptest/wait_for.h"

namespace {

TEST_F(PythonInterpTest, NestedLocksOnOneThreadTakeTheLockOnce) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(python_current_interp(), nullptr);
    python_lock(interp);
    python_lock(interp);
    EXPECT_EQ(python_current_interp(), interp);
    python_unlock(interp);
    /* Still held: another thread cannot get in until the last unlock. */
    std::atomic<pid_t> other_tid{0};
    std::atomic<bool> other_in{false};
    std::thread other([&] {
        other_tid = gettid();
        python_lock(interp);
        other_in = true;
        python_unlock(interp);
    });
    EXPECT_TRUE(okaptest::waitFor([&] { return other_tid.load() != 0; }, 10));
    EXPECT_TRUE(okaptest::waitUntilBlockedIn(other_tid, {SYS_futex})) << "the other thread got through a held level";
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
            /* Paces the round: a spinner may take the lock meanwhile, so getting it back may be
             * a hand-over. */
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
