/* Shared by the tests of the interpreter host: their fixture, and a log of asynchronous call
 * completions (the result text or the error's, and whether it came on the dispatch thread). */
#ifndef SCRIPTING_TESTS_INTERP_FIXTURE_H
#define SCRIPTING_TESTS_INTERP_FIXTURE_H

#include <string>
#include <vector>

#include "errors.h"
#include "events.h"
#include "python_interp.h"
#include "script_fixture.h"

using PythonInterpTest = ScriptTest;

struct CallLog {
    std::vector<std::string> results;
    std::vector<int> errors;
    std::vector<bool> on_dispatch;
};

/* A PythonCallDone that appends to the CallLog given as its argument. */
inline void record_done(void * arg, PythonInterp *, PyObject * result, int error) {
    auto * log = static_cast<CallLog *>(arg);
    log->on_dispatch.push_back(in_dispatch_thread() != 0);
    log->errors.push_back(error);
    log->results.push_back(error == 0 ? std::string(PyUnicode_AsUTF8(result)) : errno_to_str(error));
}

#endif
