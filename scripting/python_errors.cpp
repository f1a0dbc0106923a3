/* Python exceptions and framework errors: the pending exception becomes the calling thread's error
 * (a message slot on the dispatch thread; elsewhere errno, with the text printed), a failure text
 * becomes an error the same way, and an error code becomes an OSError raised to Python code. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "errors.h"
#include "events.h"
#include "python_internal.h"

namespace {

std::string utf8_text(PyObject * text) {
    Py_ssize_t size = 0;
    const char * bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes != nullptr) return std::string(bytes, static_cast<size_t>(size));
    PyErr_Clear();
    PyObject * encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (encoded == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return out;
}

/* An OSError's (code, text) from its args; the code only when it is an int in the code space. */
void read_os_error(PyObject * value, PyErrorInfo & info) {
    PyObject * args = PyObject_GetAttrString(value, "args");
    if (args == nullptr) {
        PyErr_Clear();
        return;
    }
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1) {
        PyObject * code = PyTuple_GET_ITEM(args, 0);
        if (PyLong_Check(code) && !PyBool_Check(code)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(code, &overflow);
            if (overflow == 0 && n > 0 && n <= INT32_MAX) info.code = static_cast<int>(n);
        }
        if (PyTuple_GET_SIZE(args) >= 2 && PyUnicode_Check(PyTuple_GET_ITEM(args, 1))) {
            info.text = utf8_text(PyTuple_GET_ITEM(args, 1));
        }
    }
    Py_DECREF(args);
}

/* "Type: message", or the type alone when the exception says nothing. */
std::string describe_exception(PyObject * type, PyObject * value) {
    std::string text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    PyObject * str = value != nullptr ? PyObject_Str(value) : nullptr;
    if (str == nullptr) {
        PyErr_Clear();
        return text;
    }
    std::string message = utf8_text(str);
    Py_DECREF(str);
    if (!message.empty()) text += ": " + message;
    return text;
}

/* The text of the calling thread's last failure made off the dispatch thread. */
thread_local std::string last_failure_text;

} // namespace

std::string & python_failure_text() {
    return last_failure_text;
}

void python_print_error_line(const char * text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

/* Takes the pending exception (lock held); false when there is none. */
bool python_fetch_error(bool print, PyErrorInfo & info) {
    if (!PyErr_Occurred()) return false;
    PyObject * type = nullptr;
    PyObject * value = nullptr;
    PyObject * tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr && PyErr_GivenExceptionMatches(type, PyExc_OSError)) read_os_error(value, info);
    if (info.text.empty() && info.code == ERR_UNSPECIFIED) info.text = describe_exception(type, value);
    if (print) {
        /* Display, not PyErr_Print: a SystemExit must not end the process. */
        PyErr_Display(type, value, tb);
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return true;
}

/* The framework error for a converted exception, in the calling thread's form. */
int python_error_code_from(const PyErrorInfo & info) {
    if (!in_dispatch_thread()) {
        errno = info.code;
        last_failure_text = info.text;
        if (!info.text.empty()) python_print_error_line(info.text.c_str());
        return info.code;
    }
    int code = info.code;
    if (is_message_slot_code(code) && info.text == errno_to_str(code)) {
        errno = code;
        return code;
    }
    if (is_message_slot_code(code)) code = error_base_code(code);
    if (info.text.empty() || info.text == errno_to_str(code)) {
        errno = code;
        return code;
    }
    return set_errno_msg(code, info.text.c_str());
}

extern "C" {

int python_fail(const char * text) {
    if (in_dispatch_thread()) return set_errno_msg(ERR_UNSPECIFIED, text);
    last_failure_text = text;
    python_print_error_line(text);
    errno = ERR_UNSPECIFIED;
    return ERR_UNSPECIFIED;
}

int python_error_to_errno(int print) {
    PyErrorInfo info;
    if (!python_fetch_error(print != 0, info)) return 0;
    return python_error_code_from(info);
}

PyObject * python_raise_errno(int code) {
    PyObject * args = in_dispatch_thread() ? Py_BuildValue("(is)", code, errno_to_str(code))
                                           : Py_BuildValue("(iO)", code, Py_None);
    if (args != nullptr) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
    return nullptr;
}

} // extern "C"
