/* Trace log: mode-list parsing, line filtering by mode, the line format, errno preservation. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "trace.h"

namespace {

// Checks the trace log through its public functions: parsing of mode lists, the order of the mode
// table, filtering and layout of lines, and errno across a call. The file-based tests make a fresh
// temporary file the process-wide log and drop it afterwards, because log_file and log_mode are
// shared by the whole program. Written lines are read back while the log is still open, which
// works since log_trace flushes each one.
struct ParseCase {
    const char * text;
    int result; /* 0 success, 1 failure */
    unsigned mask;
};

TEST(LogParseMode, Table) {
    // Failing rows have a definite mask too. An unknown name is skipped and parsing goes on, so
    // "alloc,bogus,eventcore" gives 0x1 | 0x2 = 0x3, while "1x" adds 1 and ends the parse before
    // alloc is read.
    const ParseCase cases[] = {
        {"alloc,protocol", 0, 0x21},
        {"0x400,alloc", 0, 0x401},
        {"3", 0, 0x3},
        {"010", 0, 0x8},
        {"", 0, 0},
        {"alloc,bogus,eventcore", 1, 0x3},
        {"1x,alloc", 1, 0x1},
        {"alloc,,eventcore", 1, 0x3},
        {"Alloc", 1, 0},
        {"alloc,", 1, 0x1},
        {"tcflog,disasm,children", 0, 0x10410},
    };
    for (const ParseCase & c : cases) {
        // The nonzero start shows that the parser clears the mask itself, even for an empty list.
        unsigned mask = 0xdead;
        EXPECT_EQ(log_parse_mode(c.text, &mask) != 0, c.result != 0) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
}

TEST(LogModeTable, OrderAndTerminator) {
    EXPECT_STREQ(trace_mode_table[0].name, "alloc");
    EXPECT_STREQ(trace_mode_table[6].name, "children");
    EXPECT_EQ(trace_mode_table[6].mode, 0x10u);
    int n = 0;
    while (trace_mode_table[n].mode != 0) n++;
    EXPECT_EQ(n, 16);
    EXPECT_STREQ(trace_mode_table[15].description, "disassembly service");
}

class TraceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trace_test_XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed, as log_open opens the file again by path.
        close(fd);
        path_ = tmpl;
        log_open(path_.c_str());
    }
    void TearDown() override {
        log_close();
        unlink(path_.c_str());
        log_set_default_mode();
    }
    std::string contents() {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

TEST_F(TraceFileTest, LinesAreFilteredByMode) {
    log_mode = LOG_ALLOC;
    EXPECT_EQ(log_trace(0, "always %d", 1), 1);
    EXPECT_EQ(log_trace(LOG_PROTOCOL, "filtered"), 0);
    EXPECT_EQ(log_trace(LOG_PROTOCOL | LOG_ALLOC, "either bit"), 1);
    std::istringstream text(contents());
    std::string line;
    const char * expected[] = {"always 1", "either bit"};
    int n = 0;
    while (std::getline(text, line)) {
        ASSERT_LT(n, 2) << line;
        /* "TCF hh:mm:ss.mmm: " then the message */
        ASSERT_EQ(line.size(), 18 + strlen(expected[n])) << line;
        EXPECT_EQ(line.substr(0, 4), "TCF ");
        int h, m, sec, ms;
        EXPECT_EQ(sscanf(line.c_str(), "TCF %2d:%2d:%2d.%3d: ", &h, &m, &sec, &ms), 4) << line;
        EXPECT_EQ(line.substr(16, 2), ": ");
        EXPECT_EQ(line.substr(18), expected[n]);
        n++;
    }
    EXPECT_EQ(n, 2);
}

TEST_F(TraceFileTest, ErrnoIsPreserved) {
    errno = 1234;
    log_trace(0, "x");
    EXPECT_EQ(errno, 1234);
    // The second half covers the early return for a filtered line.
    errno = 4321;
    log_trace(LOG_DISASM, "not written");
    EXPECT_EQ(errno, 4321);
}

TEST(TraceNoFile, NothingIsWritten) {
    log_close();
    errno = 99;
    EXPECT_EQ(log_trace(0, "nowhere"), 0);
    EXPECT_EQ(errno, 99);
}

TEST(TraceDeathTest, UnopenableFileExits) {
    // The statement runs in a child process, so exit(1) does not end the test program.
    EXPECT_EXIT(log_open("/nonexistent-dir/x.log"), ::testing::ExitedWithCode(1),
                "TCF: error: cannot create log file /nonexistent-dir/x.log");
}

} // namespace
