// Running configuration programs: statements, short-circuit conditions, print, debug, error.
#include <gtest/gtest.h>

#include <string>

#include "config_parser.h"
#include "test_support.h"

namespace dravix {
namespace {

using test::DriverTest;

// Each test hands a program text to run(), which parses and evaluates it against vars, turns a
// fatal end into status and returns what was printed. Diagnostics go to the memory stream of the
// base fixture, so printed text and diag() can be checked apart.
class ConfigRunTest : public DriverTest {
protected:
    // Runs the program; returns its standard output.
    std::string run(const std::string& text) {
        testing::internal::CaptureStdout();
        // fatalStatus catches the fatal exception here, so the capture begun above is also ended
        // when the program stops early.
        status = fatalStatus([&] { parseAndEvalConfigFile(text, vars); });
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    ConfigVars vars;
    std::optional<int> status;
};

TEST_F(ConfigRunTest, StatementsSeeTheStoreAsEarlierStatementsLeftIt) {
    struct Case {
        std::string program;
        std::string out;
    };
    // Values are stored unexpanded: X = $(Y) prints 1, then 2 after Y changes. += joins with a
    // space, and ?= leaves a set variable alone, hence [1 2].
    const Case cases[] = {
        {"E = $(UNSET)\n[E] print x\n[!E] print y", "y\n"},
        {"X = $(Y)\nY = 1\nprint $(X)\nY = 2\nprint $(X)", "1\n2\n"},
        {"print", "\n"},
        {"print %s %d 100%", "%s %d 100%\n"},
        {"A = 1\n[A & B] print and\n[A | B] print or\n[!A | (B)] print none", "or\n"},
        {"A = 1\nA += 2\nA ?= 3\nprint [$(A)]", "[1 2]\n"},
        {"[A] A = 1\nprint <$(A)>", "<>\n"},
        {"Y=1\n[X|Y] X = set\nprint $(X)", "set\n"},
    };
    for (const Case& c : cases) {
        vars = ConfigVars();
        EXPECT_EQ(run(c.program), c.out) << c.program;
        EXPECT_EQ(status, std::nullopt) << c.program;
    }
}

TEST_F(ConfigRunTest, ConditionsStopReadingAtTheFirstDecidingOperand) {
    debugEnabled = true;
    struct Case {
        const char* program;
        const char* lookups;  // names whose getRaw lines appear, in order
    };
    // Only Z is set. In [!(A) & B] the unset A makes the negation true, so B must still be read.
    const Case cases[] = {
        {"[A & B] x=1", "A"},
        {"[Z | B] x=1", "Z"},
        {"[A | B | Z] x=1", "A B Z"},
        {"[Z & B & A] x=1", "Z B"},
        {"[!(A) & B] x=1", "A B"},
    };
    for (const Case& c : cases) {
        vars = ConfigVars();
        vars.set("Z", "1");
        clearDiag();
        run(c.program);
        std::string lookups;
        std::string log = diag();
        // The marker is 8 characters long, so the name starts at at + 8 and runs to the next
        // space.
        for (size_t at = log.find("getRaw] "); at != std::string::npos; at = log.find("getRaw] ", at + 1)) {
            size_t name = at + 8;
            if (!lookups.empty()) lookups += ' ';
            lookups += log.substr(name, log.find(' ', name) - name);
        }
        EXPECT_EQ(lookups, c.lookups) << c.program;
    }
}

TEST_F(ConfigRunTest, DebugStatementWritesEvenWithDebugOff) {
    vars.set("X", "1");
    run("debug hello $(X) %s");
    EXPECT_EQ(diag(), "[t] hello 1 %s\n");
    EXPECT_EQ(status, std::nullopt);
}

TEST_F(ConfigRunTest, ErrorStatementEndsTheRunWithoutConfigFileLine) {
    currentConfigFile = "cfg";
    // The printed text before the error stays, and nothing after it runs.
    EXPECT_EQ(run("X = 1\nprint before\nerror stop $(X)\nprint after"), "before\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(diag(), "[t] Error: stop 1\n");
}

TEST_F(ConfigRunTest, RequireTakesTheWholeTextAsName) {
    currentConfigFile = "cfg";
    EXPECT_EQ(run("require A B\nprint after"), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(diag(), "[t] Error: 'A B' must be defined\n[t] ... in config file 'cfg'\n");
}

TEST_F(ConfigRunTest, TraceOfARunningProgram) {
    debugEnabled = true;
    run("X = 1");
    EXPECT_EQ(diag(), "[t] -- [parseAndEvalConfigFile] Running config program\n[t] -- [ConfigVars::set] X = 1\n");
}

}  // namespace
}  // namespace dravix
