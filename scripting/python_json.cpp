/* Python values rendered as compact JSON: None, strings, booleans, 64-bit integers, dictionaries
 * with string keys, lists and tuples. Nothing is written unless the whole value converts. */
#include <string>

#include "json.h"
#include "memory.h"
#include "python_internal.h"

namespace {

// The outermost value has depth 0, so a scalar inside 256 nested lists (depth 256) still converts
// and one inside 257 does not. The limit also ends the recursion for a list or dictionary that
// contains itself.
constexpr int kJsonMaxDepth = 256;

/* Writes one value (lock held); false with the reason in failure. */
bool render_json(OutputStream * out, PyObject * obj, int depth, std::string & failure) {
    if (depth > kJsonMaxDepth) {
        failure = "Python value nested too deeply to convert";
        return false;
    }
    if (obj == Py_None) {
        write_text(out, "null");
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        // The bytes belong to the string object and are not freed here. The explicit size keeps
        // embedded NUL characters. A lone surrogate gives NULL with a Python exception pending.
        const char * bytes = PyUnicode_AsUTF8AndSize(obj, &size);
        if (bytes != nullptr) {
            json_write_string_len(out, bytes, static_cast<size_t>(size));
            return true;
        }
        /* Text decoded with surrogateescape goes back to its original bytes. */
        PyErr_Clear();
        // For example, U+DCFF becomes the single byte 0xFF again. A surrogate outside U+DC80 to
        // U+DCFF, such as U+D800, still fails.
        PyObject * raw = PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape");
        if (raw == nullptr) {
            PyErr_Clear();
            failure = "Python string cannot be encoded as UTF-8";
            return false;
        }
        json_write_string_len(out, PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
        Py_DECREF(raw);
        return true;
    }
    // Must come before the integer test: bool is a subclass of int, so True would otherwise be
    // written as 1.
    if (PyBool_Check(obj)) {
        json_write_bool(out, obj == Py_True);
        return true;
    }
    if (PyLong_Check(obj)) {
        int overflow = 0;
        // Out of range is reported through overflow without a Python exception, so there is none
        // to clear. 2^63 is refused, 2^63 - 1 is written.
        long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) {
            failure = "Python integer out of the 64-bit range";
            return false;
        }
        json_write_int64(out, n);
        return true;
    }
    if (PyDict_Check(obj)) {
        write_stream(out, '{');
        Py_ssize_t pos = 0;
        PyObject * key = nullptr;
        PyObject * value = nullptr;
        bool first = true;
        // Key and value are borrowed from the dictionary, so neither is released here.
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                failure = "Python dictionary key is not a string";
                return false;
            }
            if (!first) write_stream(out, ',');
            first = false;
            if (!render_json(out, key, depth + 1, failure)) return false;
            write_stream(out, ':');
            if (!render_json(out, value, depth + 1, failure)) return false;
        }
        write_stream(out, '}');
        return true;
    }
    // Subclasses pass these checks too, so a named tuple becomes a plain array without its field
    // names.
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        bool list = PyList_Check(obj);
        Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        write_stream(out, '[');
        for (Py_ssize_t i = 0; i < n; i++) {
            if (i > 0) write_stream(out, ',');
            PyObject * item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            if (!render_json(out, item, depth + 1, failure)) return false;
        }
        write_stream(out, ']');
        return true;
    }
    failure = "Unknown Python type to convert";
    return false;
}

} // namespace

extern "C" {

// Rendering goes to a private buffer, since a failure deep inside a container leaves a partial
// value behind. The caller's stream is written only after the lock is given up, so a slow stream
// does not hold up Python threads.
int python_to_json(PythonInterp * interp, OutputStream * out, PyObject * obj) {
    ByteBufferStream buf;
    byte_buffer_stream_init(&buf);
    std::string failure;
    python_lock(interp);
    bool ok = render_json(&buf.out, obj, 0, failure);
    python_unlock(interp);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&buf, ok ? &data : nullptr, &size);
    if (!ok) {
        python_fail(failure.c_str());
        return -1;
    }
    if (out->write_block != nullptr) {
        out->write_block(out, data, size);
    } else {
        // The cast keeps a byte such as 0xC3 at 195 where plain char is signed.
        for (size_t i = 0; i < size; i++) write_stream(out, static_cast<unsigned char>(data[i]));
    }
    loc_free(data);
    return 0;
}

} // extern "C"
