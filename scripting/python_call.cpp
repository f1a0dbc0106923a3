/* Synchronous calls on the calling thread: module-level source run in __main__, a named function
 * called with the values a format builds, a look at a function's signature, and the preparation
 * of a call (the function found, its arguments built) that asynchronous calls share. */
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "python_internal.h"

namespace {

/* The object "module.function" or a function of __main__ names; lock held. New reference, or
 * NULL: imported says whether the module imported (its exception is then pending). */
PyObject * lookup_function(PythonInterp * interp, const char * name, bool & imported) {
    const char * dot = strrchr(name, '.');
    imported = true;
    if (dot == nullptr) {
        PyObject * fn = PyDict_GetItemString(PyModule_GetDict(interp->main_module), name);
        Py_XINCREF(fn);
        return fn;
    }
    std::string module_name(name, static_cast<size_t>(dot - name));
    PyObject * module = PyImport_ImportModule(module_name.c_str());
    if (module == nullptr) {
        imported = false;
        return nullptr;
    }
    PyObject * fn = PyObject_GetAttrString(module, dot + 1);
    Py_DECREF(module);
    if (fn == nullptr) PyErr_Clear();
    return fn;
}

/* Resolves "module.function" or a function of __main__; lock held. New reference or NULL with
 * errno. */
PyObject * resolve_function(PythonInterp * interp, const char * name) {
    bool imported = true;
    PyObject * fn = lookup_function(interp, name, imported);
    if (!imported) {
        errno = python_error_to_errno(0);
        return nullptr;
    }
    if (fn == nullptr || !PyFunction_Check(fn) || !PyCallable_Check(fn)) {
        Py_XDECREF(fn);
        std::string text = std::string("Function '") + name + "' is not a callable Python entity.";
        python_fail(text.c_str());
        return nullptr;
    }
    return fn;
}

/* Positional parameters without a default of a function by its signature (functools.wraps
 * followed), or -1 with a Python error set; lock held. */
Py_ssize_t count_required_positional(PyObject * fn) {
    PyObject * inspect = PyImport_ImportModule("inspect");
    PyObject * signature = inspect != nullptr ? PyObject_CallMethod(inspect, "signature", "O", fn) : nullptr;
    PyObject * parameters = signature != nullptr ? PyObject_GetAttrString(signature, "parameters") : nullptr;
    PyObject * values = parameters != nullptr ? PyMapping_Values(parameters) : nullptr;
    PyObject * empty = signature != nullptr ? PyObject_GetAttrString(signature, "empty") : nullptr;
    Py_ssize_t count = values != nullptr && empty != nullptr ? 0 : -1;
    for (Py_ssize_t i = 0; count >= 0 && i < PyList_GET_SIZE(values); i++) {
        PyObject * kind = PyObject_GetAttrString(PyList_GET_ITEM(values, i), "kind");
        PyObject * default_value = kind != nullptr ? PyObject_GetAttrString(PyList_GET_ITEM(values, i), "default") : nullptr;
        long k = kind != nullptr ? PyLong_AsLong(kind) : -1;
        if (PyErr_Occurred()) count = -1;
        /* inspect.Parameter.POSITIONAL_ONLY and POSITIONAL_OR_KEYWORD */
        else if ((k == 0 || k == 1) && default_value == empty) count++;
        Py_XDECREF(default_value);
        Py_XDECREF(kind);
    }
    Py_XDECREF(empty);
    Py_XDECREF(values);
    Py_XDECREF(parameters);
    Py_XDECREF(signature);
    Py_XDECREF(inspect);
    return count;
}

/* The argument tuple for format and the values; lock held. */
PyObject * build_args(const char * format, va_list ap) {
    PyObject * args = Py_VaBuildValue(format, ap);
    if (args == nullptr) {
        errno = python_error_to_errno(0);
        return nullptr;
    }
    if (!PyTuple_Check(args)) {
        Py_DECREF(args);
        python_fail("Function argument format must be a tupple");
        return nullptr;
    }
    return args;
}

} // namespace

bool python_format_ok(const char * format) {
    if (format != nullptr && format[0] == '(') return true;
    python_fail("Function argument format must be a tupple");
    return false;
}

int python_prepare_call(PythonInterp * interp, const char * name, const char * format, va_list ap,
                        PyObject ** fn, PyObject ** args) {
    *fn = resolve_function(interp, name);
    if (*fn == nullptr) return errno;
    *args = build_args(format, ap);
    if (*args != nullptr) return 0;
    Py_CLEAR(*fn);
    return errno;
}

extern "C" {

int python_exec(PythonInterp * interp, const char * source) {
    python_lock(interp);
    PyObject * dict = PyModule_GetDict(interp->main_module);
    PyObject * result = PyRun_String(source, Py_file_input, dict, dict);
    int err = result == nullptr ? python_error_to_errno(0) : 0;
    Py_XDECREF(result);
    python_unlock(interp);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int python_call(PyObject ** result, PythonInterp * interp, const char * name, const char * format,
                ...) {
    if (!python_format_ok(format)) return -1;
    PyObject * fn = nullptr;
    PyObject * args = nullptr;
    va_list ap;
    va_start(ap, format);
    python_lock(interp);
    int err = python_prepare_call(interp, name, format, ap, &fn, &args);
    va_end(ap);
    PyObject * value = nullptr;
    if (err == 0) {
        value = PyObject_Call(fn, args, nullptr);
        if (value == nullptr) err = python_error_to_errno(1);
    }
    Py_XDECREF(args);
    Py_XDECREF(fn);
    python_unlock(interp);
    if (err != 0) {
        errno = err;
        return -1;
    }
    *result = value;
    return 0;
}

int python_function_takes(PythonInterp * interp, const char * name, int count) {
    python_lock(interp);
    bool imported = true;
    PyObject * fn = lookup_function(interp, name, imported);
    Py_ssize_t positional = fn != nullptr && PyFunction_Check(fn) ? count_required_positional(fn) : -1;
    PyErr_Clear();
    Py_XDECREF(fn);
    python_unlock(interp);
    return positional >= count ? 1 : 0;
}

} // extern "C"
