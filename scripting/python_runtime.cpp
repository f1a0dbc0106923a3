/* Start of the embedded runtime, once per process: the system's Python 3.11 in an isolated
 * configuration without signal handlers, its signal table readied, the greenlet interface
 * imported and the main interpreter's thread state recorded. The greenlet calls live here as
 * well: the interface table greenlet's header declares is private to the file that imports it. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <greenlet/greenlet.h>

#include "errors.h"
#include "python_internal.h"
#include "trace.h"

namespace {

std::mutex start_mutex;
bool started;
PythonInterp main_interp; /* the runtime's main interpreter; not a client's */

/* The runtime starts without signal handlers, which leaves its table of Python-level handlers
 * empty, and _thread.interrupt_main() reads that table unchecked. Importing signal in the main
 * interpreter fills it; the module's own SIGINT handler is taken back at once (Python-level: not
 * handled; process: as before), so interrupt_main() does nothing, as for any signal Python does
 * not handle. Lock held, main interpreter. */
bool ready_signal_table() {
    struct sigaction saved;
    sigaction(SIGINT, nullptr, &saved);
    PyObject * module = PyImport_ImportModule("signal");
    PyObject * dfl = module != nullptr ? PyObject_GetAttrString(module, "SIG_DFL") : nullptr;
    PyObject * r = dfl != nullptr ? PyObject_CallMethod(module, "signal", "iO", SIGINT, dfl) : nullptr;
    sigaction(SIGINT, &saved, nullptr);
    bool ok = r != nullptr;
    if (!ok) PyErr_Print();
    Py_XDECREF(r);
    Py_XDECREF(dfl);
    Py_XDECREF(module);
    return ok;
}

} // namespace

/* The directory of the running program, read once. */
const std::string * python_executable_dir() {
    static std::string dir;
    static bool known;
    if (known) return &dir;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const char * failure = nullptr;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 1) {
        failure = "Unable to get process file pathname.";
    } else {
        path[n] = '\0';
        char * slash = strrchr(path, '/');
        if (slash == nullptr) failure = "Unable to get process path.";
        else dir.assign(path, static_cast<size_t>(slash - path));
    }
    if (failure != nullptr) {
        if (log_file != nullptr) log_trace(0, "%s", failure);
        python_print_error_line(failure);
        errno = ERR_UNSPECIFIED;
        return nullptr;
    }
    known = true;
    return &dir;
}

PythonInterp * python_main_interp() {
    return &main_interp;
}

int python_runtime_start() {
    std::lock_guard<std::mutex> guard(start_mutex);
    if (started) return 0;
    init_python_locks();
    if (python_gil_check_runtime(Py_Version) != 0) return -1;
    /* First, so a thread that cannot be started leaves the runtime for the next attempt. */
    if (python_start_handover() != 0 || python_start_end_watch() != 0) return -1;
    debug_console_print("Start initialization of Python");
    if (python_executable_dir() == nullptr) return -1;
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.optimization_level = 1;
    config.install_signal_handlers = 0;
    /* Debian's runtime: its standard library, never the interpreter first on PATH. */
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, OKAP_PYTHON_PREFIX);
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetBytesString(&config, &config.program_name, OKAP_PYTHON_EXECUTABLE);
    }
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        python_print_error_line(status.err_msg != nullptr ? status.err_msg : "Unable to start Python");
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    if (!ready_signal_table()) {
        python_print_error_line("Unable to set up the Python signal table");
        PyEval_SaveThread();
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    PyGreenlet_Import();
    if (_PyGreenlet_API == nullptr) {
        PyErr_Print();
        python_print_error_line("Unable to import the greenlet interface");
        PyEval_SaveThread();
        errno = ERR_UNSPECIFIED;
        return -1;
    }
    main_interp.state = PyInterpreterState_Main();
    main_interp.greenlets.next = main_interp.greenlets.prev = &main_interp.greenlets;
    PyThreadState * anchor = PyEval_SaveThread();
    python_adopt_thread_state(&main_interp, anchor);
    /* Scripts may change the switch interval; the lock hand-over keeps this one. */
    python_gil_pin_interval();
    started = true;
    debug_console_print("End initialization of Python");
    return 0;
}

extern "C" {

int python_greenlet_check(PyObject * obj) {
    return _PyGreenlet_API != nullptr && PyGreenlet_Check(obj);
}

PyObject * python_greenlet_current(void) {
    return reinterpret_cast<PyObject *>(PyGreenlet_GetCurrent());
}

PyObject * python_greenlet_parent(PyObject * greenlet) {
    return reinterpret_cast<PyObject *>(PyGreenlet_GetParent(reinterpret_cast<PyGreenlet *>(greenlet)));
}

PyObject * python_greenlet_throw(PyObject * greenlet, PyObject * typ, PyObject * val, PyObject * tb) {
    return PyGreenlet_Throw(reinterpret_cast<PyGreenlet *>(greenlet), typ, val, tb);
}

} // extern "C"
