/* The debug console: a line with the time on standard output while the environment switches it
 * on, nothing otherwise. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "interp_fixture.h"

namespace {

TEST_F(PythonInterpTest, DebugConsolePrintsOnlyWhenSwitchedOn) {
    struct Case {
        const char * value; /* NULL: unset */
        bool printed;
    } cases[] = {{nullptr, false}, {"0", false}, {"00", true}, {"1", true}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) setenv(PYTHON_DEBUG_CONSOLE_ENV, c.value, 1);
        else unsetenv(PYTHON_DEBUG_CONSOLE_ENV);
        testing::internal::CaptureStdout();
        debug_console_print("hello");
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.printed) {
            EXPECT_EQ(out, "");
            continue;
        }
        ASSERT_EQ(out.size(), std::string("00:00:00.000000: C: hello\n").size()) << out;
        EXPECT_EQ(out.substr(8, 1), ".");
        EXPECT_EQ(out.substr(12), "000: C: hello\n");
    }
    unsetenv(PYTHON_DEBUG_CONSOLE_ENV);
}

} // namespace
