// Shared helpers of the driver tests: a fixture that turns the driver's fatal end into an
// exception and captures its diagnostics, environment guards, temporary directories, and a
// runner for the built dravix executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics.h"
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

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // changes to the inherited environment
    bool mergeOutput = false;  // stderr into the same pipe as stdout
    int timeoutSeconds = 60;
};

// Runs program with argv (argv[0] given) and captures both streams; killed after the timeout.
RunResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options = {});

}  // namespace dravix::test
