/* A program that links only the binding globals, not the manager's core: nothing installs the
 * function table, so consumers see that the manager is absent. */
#include <gtest/gtest.h>

#include "qmcMgrLib.h"

namespace {

TEST(FunctionTableWithoutCore, StaysNull)
{
    EXPECT_EQ(qmcMgrLibFuncs, nullptr);
    EXPECT_EQ(_qmcMgrVerboseFlag, 0);
}

} // namespace
