/* The embedded runtime's start: the configuration it starts in with the first interpreter, the
 * one runtime release it accepts, and the greenlet interface it imports. */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "interp_fixture.h"
#include "python_internal.h"

namespace {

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
