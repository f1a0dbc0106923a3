/* The in-page-error decision: only a bus error that reports a failed read of a mapped page
 * (address or object error) on the dispatch thread ends the agent; anything else is left to the
 * default action of the signal. */
#include <gtest/gtest.h>

#include <csignal>

#include "errors.h"
#include "framework.h"

namespace {

struct DecisionCase {
    const char * what;
    int on_dispatch_thread;
    int si_code;
    int expected;
};

TEST(InPageError, DecisionByThreadAndSignalCode) {
    const DecisionCase cases[] = {
        {"address error on the dispatch thread", 1, BUS_ADRERR, ERR_UNSPECIFIED},
        {"object error on the dispatch thread", 1, BUS_OBJERR, ERR_UNSPECIFIED},
        {"misaligned access on the dispatch thread", 1, BUS_ADRALN, 0},
        {"machine check, action required", 1, BUS_MCEERR_AR, 0},
        {"machine check, action optional", 1, BUS_MCEERR_AO, 0},
        {"sent by a process (kill)", 1, SI_USER, 0},
        {"sent by a thread (tgkill)", 1, SI_TKILL, 0},
        {"address error on another thread", 0, BUS_ADRERR, 0},
        {"object error on another thread", 0, BUS_OBJERR, 0},
        {"misaligned access on another thread", 0, BUS_ADRALN, 0},
    };
    for (const DecisionCase & c : cases) {
        EXPECT_EQ(in_page_error_code(c.on_dispatch_thread, c.si_code), c.expected) << c.what;
    }
}

} // namespace
