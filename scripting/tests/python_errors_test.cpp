/* Python exceptions and framework errors: an exception's code and text as the framework error it
 * becomes, and a framework error raised into Python coming back as itself. */
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace {

TEST_F(PythonInterpTest, ExceptionsConvertToCodesAndTexts) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    struct Case {
        const char * raise;
        int base;
        const char * text;
    } cases[] = {
        {"raise OSError(5, 'disk gone')", 5, "disk gone. Input/output error"},
        {"raise OSError(2, 'No such file or directory')", 2, "No such file or directory"},
        {"raise FileNotFoundError(2, 'No such file or directory', 'x')", 2, "No such file or directory"},
        {"raise OSError(0x20005, 'peer left')", 0x20005, "peer left. Channel closed"},
        {"raise OSError(True, 'flag')", ERR_UNSPECIFIED, "flag"},
        {"raise OSError(2**40, 'huge')", ERR_UNSPECIFIED, "huge"},
        {"raise OSError('only text')", ERR_UNSPECIFIED, "OSError: only text"},
        {"raise OSError(5)", 5, "Input/output error"},
        {"raise ValueError('bad value')", ERR_UNSPECIFIED, "ValueError: bad value"},
        {"raise KeyError", ERR_UNSPECIFIED, "KeyError"},
        {"raise SystemExit(3)", ERR_UNSPECIFIED, "SystemExit: 3"},
        {"raise RuntimeError('caf\\xe9')", ERR_UNSPECIFIED, "RuntimeError: caf\xc3\xa9"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.raise);
        ASSERT_EQ(python_exec(interp, c.raise), -1);
        int code = errno;
        EXPECT_EQ(error_base_code(code), c.base);
        EXPECT_STREQ(errno_to_str(code), c.text);
    }
    python_lock(interp);
    EXPECT_EQ(python_error_to_errno(0), 0);
    /* A framework error raised into Python comes back as the same error. */
    int slot = set_errno_msg(ERR_UNSPECIFIED, "from the framework");
    EXPECT_EQ(python_raise_errno(slot), nullptr);
    EXPECT_EQ(python_error_to_errno(0), slot);
    EXPECT_EQ(python_raise_errno(ERR_CHANNEL_CLOSED), nullptr);
    int code = python_error_to_errno(0);
    EXPECT_EQ(code, ERR_CHANNEL_CLOSED);
    python_unlock(interp);
    EXPECT_EQ(py_eval(interp, "1"), "1");
}

} // namespace
