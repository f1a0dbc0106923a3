/* Shared by the scripting tests: the calling thread becomes the dispatch thread, interpreters
 * are made on demand, and the loop runs until a condition holds. */
#ifndef SCRIPTING_TESTS_SCRIPT_FIXTURE_H
#define SCRIPTING_TESTS_SCRIPT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_callbacks.h"
#include "errors.h"
#include "events.h"
#include "loop_wait.h"
#include "python_interp.h"

/* Runs the dispatch loop until done() holds (checked every 5 ms) or ten seconds passed; returns
 * whether it held. */
inline bool run_loop_until(const std::function<bool()> & done) {
    return loop_wait::run_until(done, 10000, 5000);
}

/* Evaluates a Python expression in the interpreter's __main__ and returns repr() of it. */
inline std::string py_eval(PythonInterp * interp, const std::string & expr) {
    std::string source = "_probe = repr(" + expr + ")";
    if (python_exec(interp, source.c_str()) != 0) return std::string("<error: ") + errno_to_str(errno) + ">";
    python_lock(interp);
    PyObject * main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject * value = PyDict_GetItemString(main_dict, "_probe");
    std::string text = value != nullptr ? PyUnicode_AsUTF8(value) : "<missing>";
    python_unlock(interp);
    return text;
}

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_event_queue();
        init_python_locks();
    }

    /* The clients' callbacks still on their way run (and release what they hold) before the
     * test ends. */
    void TearDown() override {
        EXPECT_TRUE(run_loop_until([] { return callback_jobs_waiting() == 0; })) << "callbacks left waiting";
    }

    PythonInterp * make_interp() {
        PythonInterp * interp = interp_create();
        EXPECT_NE(interp, nullptr) << errno_to_str(errno);
        return interp;
    }
};

#endif
