// Configuration loading: dravix.ini beside the executable, the built-in variables, and the one
// target configuration found by name in the configuration directory.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "config_vars.h"

namespace dravix {

// Base of the default configuration directory, from the store or the environment.
constexpr char kSysrootVar[] = "OKAP_CC_SYSROOT";

// An open file descriptor, closed when the handle goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Opens path for reading when it is a regular file; anything else (missing, a directory, a
// FIFO, a device) gives an invalid handle, without blocking.
UniqueFd openRegularFile(const std::string& path);

// Reads the open file to its end into buffer (replacing its content); -1 on a read error.
ssize_t readStream(int fd, std::string& buffer);
// Opens and reads a regular file whole; false when it cannot be opened. A read error ends the run.
bool readFile(const std::string& path, std::string& buffer);

// dir + name + ext, recorded in tried and in currentConfigFile, then opened.
UniqueFd tryConfigFile(std::vector<std::string>& tried, const std::string& dir, const char* name,
                       const char* ext);
// tryConfigFile with a '/' after a non-empty dir that does not end in a separator.
UniqueFd tryConfigDir(std::vector<std::string>& tried, const std::string& dir, const char* name,
                      const char* ext);

std::string sysrootDir(const ConfigVars& vars);
std::string defaultConfigDir(const ConfigVars& vars);

// The full path of the running executable; empty when the platform cannot say.
std::string executablePath();

void loadIniFile(ConfigVars& vars);
void setBuiltinVars(ConfigVars& vars);
// Runs the target configuration, or writes the search report and ends the run with status 1.
void loadTargetConfig(ConfigVars& vars);

}  // namespace dravix
