/* Shared by the scripting tests: the calling thread becomes the dispatch thread, interpreters
 * are made on demand, and the loop runs until a condition holds. */
#ifndef SCRIPTING_TESTS_SCRIPT_FIXTURE_H
#define SCRIPTING_TESTS_SCRIPT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "errors.h"
#include "events.h"
#include "python_interp.h"

/* Runs the dispatch loop until done() holds or about ten seconds passed; returns done(). */
inline bool run_loop_until(const std::function<bool()> & done) {
    struct Poll {
        const std::function<bool()> * done;
        int left;
    } poll{&done, 2000};
    struct Tick {
        static void run(void * arg) {
            auto * p = static_cast<Poll *>(arg);
            if ((*p->done)() || --p->left == 0) {
                stop_event_loop();
                return;
            }
            post_event_delayed(run, p, 5000);
        }
    };
    post_event(Tick::run, &poll);
    run_event_loop();
    return done();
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

    PythonInterp * make_interp() {
        PythonInterp * interp = interp_create();
        EXPECT_NE(interp, nullptr) << errno_to_str(errno);
        return interp;
    }
};

#endif
