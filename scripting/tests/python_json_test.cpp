/* Python values rendered as compact JSON, or, when any part does not convert, not written at all
 * with the reason as the error. */
#include <gtest/gtest.h>

#include <string>

#include "interp_fixture.h"
#include "memory.h"
#include "streams.h"

namespace {

// Evaluates expr in __main__ and returns what the stream holds after the conversion, followed by "
// | " and the error text when it fails. rc stays untouched if the evaluation itself fails.
std::string render(PythonInterp * interp, const char * expr, int * rc) {
    python_lock(interp);
    // Both calls return borrowed references, so d is not released. Using this dictionary lets expr
    // see names set by python_exec, such as loop.
    PyObject * d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject * value = PyRun_String(expr, Py_eval_input, d, d);
    python_unlock(interp);
    if (value == nullptr) return "<eval failed>";
    ByteBufferStream buf;
    byte_buffer_stream_init(&buf);
    // With a byte already written, a failed conversion must give back exactly "x": earlier output
    // kept, no partial JSON added.
    write_stream(&buf.out, 'x');
    *rc = python_to_json(interp, &buf.out, value);
    // Saved at once, since the calls below may change errno before the text is built.
    int err = errno;
    python_lock(interp);
    Py_DECREF(value);
    python_unlock(interp);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&buf, &data, &size);
    std::string text(data, size);
    loc_free(data);
    if (*rc != 0) text += std::string(" | ") + errno_to_str(err);
    return text;
}

TEST_F(PythonInterpTest, ValuesRenderAsCompactJsonOrNotAtAll) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    struct Case {
        const char * expr;
        int rc;
        const char * json; /* after the marker byte 'x' already in the stream */
    } cases[] = {
        {"{'k': [1, True, None]}", 0, "x{\"k\":[1,true,null]}"},
        {"(1, 'two', [False])", 0, "x[1,\"two\",[false]]"},
        {"-2**63", 0, "x-9223372036854775808"},
        {"2**63 - 1", 0, "x9223372036854775807"},
        {"'caf\\xe9 \"q\"\\n'", 0, "x\"caf\xc3\xa9 \\\"q\\\"\\n\""},
        {"b'\\xff'.decode('utf-8', 'surrogateescape')", 0, "x\"\xff\""},
        {"{}", 0, "x{}"},
        {"1.5", -1, "x | Unknown Python type to convert"},
        {"{'a': 1, 'b': [1, 2.5]}", -1, "x | Unknown Python type to convert"},
        {"{1: 'x'}", -1, "x | Python dictionary key is not a string"},
        {"2**63", -1, "x | Python integer out of the 64-bit range"},
        {"b'bytes'", -1, "x | Unknown Python type to convert"},
        {"'\\ud800'", -1, "x | Python string cannot be encoded as UTF-8"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.expr);
        // Neither 0 nor -1, so a case that never reaches the conversion fails the rc check too.
        int rc = 99;
        EXPECT_EQ(render(interp, c.expr, &rc), c.json);
        EXPECT_EQ(rc, c.rc);
    }
    // The list contains itself, so only a depth limit can end the conversion.
    ASSERT_EQ(python_exec(interp, "loop = []\nloop.append(loop)"), 0);
    int rc = 0;
    EXPECT_EQ(render(interp, "loop", &rc), "x | Python value nested too deeply to convert");
}

} // namespace
