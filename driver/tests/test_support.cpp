// Shared helpers of the driver tests.
#include "test_support.h"

#include <cstdlib>

namespace dravix::test {

namespace {

// Leaves the code under test by exception, so fatalStatus can return the status and the test
// process lives on.
[[noreturn]] void throwFatal(int status) { throw FatalExit{status}; }

}  // namespace

void DriverTest::SetUp() {
    // buf_ and size_ are brought up to date when the stream is flushed or closed, so readers flush
    // first.
    stream_ = open_memstream(&buf_, &size_);
    ASSERT_NE(stream_, nullptr);
    setDiagnosticStream(stream_);
    setFatalHandler(throwFatal);
    debugEnabled = false;
    currentConfigFile.clear();
    ProgramName = analyseProgramName("t");
}

void DriverTest::TearDown() {
    // The global stream is reset before the memory stream is closed, so no later diagnostic can
    // reach it.
    setDiagnosticStream(nullptr);
    setFatalHandler(nullptr);
    debugEnabled = false;
    currentConfigFile.clear();
    ProgramName = ProgramNameRecord();
    std::fclose(stream_);
    // The buffer may be freed only after fclose, which still writes to it.
    std::free(buf_);
}

std::string DriverTest::diag() {
    std::fflush(stream_);
    return std::string(buf_ + mark_, size_ - mark_);
}

void DriverTest::clearDiag() {
    std::fflush(stream_);
    // Moves the start of what diag() returns and keeps the stream's contents.
    mark_ = size_;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied because changing the variable can invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

EnvGuard::~EnvGuard() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace dravix::test
