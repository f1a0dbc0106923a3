// Shared helpers of the driver tests: a fixture that turns the driver's fatal end into an
// exception and captures its diagnostics, and environment guards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "driver_diagnostics.h"
#include "okaptest/child_process.h"
#include "okaptest/temp_dir.h"
#include "program_name.h"

namespace dravix::test {

// Thrown by the fatal handler instead of ending the test process.
struct FatalExit {
    int status;
};

// Diagnostics go to a memory stream, the tag is "t", debug output off, fatal ends throw.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything written to the diagnostics stream so far.
    std::string diag();
    void clearDiag();

    template <class F>
    std::optional<int> fatalStatus(F&& body) {
        try {
            body();
        } catch (const FatalExit& e) {
            return e.status;
        }
        return std::nullopt;
    }

private:
    size_t mark_ = 0;
    char* buf_ = nullptr;
    size_t size_ = 0;
    FILE* stream_ = nullptr;
};

// Sets (or unsets, for nullopt) an environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Scratch directories and runs of the built programs come from the test-support library.
using okaptest::RunOptions;
using okaptest::RunResult;
using okaptest::runProcess;
using okaptest::TempDir;

}  // namespace dravix::test
