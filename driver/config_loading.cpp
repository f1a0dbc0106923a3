// Finding, reading and running the configuration files of one run.
#include "config_loading.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_parser.h"
#include "driver_diagnostics.h"
#include "version.h"

namespace dravix {

namespace {

// Locates the configuration texts, reads them whole and hands them to the parser to run against
// the variable store. Every open goes through openRegularFile, whose UniqueFd closes the
// descriptor on each way out. loadTargetConfig finds its default directory through the store, so
// an ini file that sets the sysroot variable must have run before it. currentConfigFile is shared
// state that names the file last tried or loaded.
const char kIniName[] = "dravix.ini";
const char kDefaultTarget[] = "default";
const char kConfigExtension[] = ".conf";
const char kConfigSubdir[] = "cc-conf";

// A variable that is set but empty counts as unset, so the caller's default applies.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool endsInSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string versionFlag(const char* format, int major, int minor, int patch) {
    char name[64];
    // snprintf ignores arguments the format does not use, so one call serves all three forms:
    // version 1.2.3 gives V_1, V_1_2 and V_1_2_3.
    std::snprintf(name, sizeof name, format, major, minor, patch);
    return name;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    int fd = fd_;
    // Giving up the number here keeps the destructor from closing a descriptor that now has
    // another owner.
    fd_ = -1;
    return fd;
}

UniqueFd openRegularFile(const std::string& path) {
    // Non-blocking, so that a FIFO does not wait for a writer before fstat refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st;
    // The early return destroys fd, which closes the refused file.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

ssize_t readStream(int fd, std::string& buffer) {
    buffer.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // An interrupted read has delivered nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return static_cast<ssize_t>(buffer.size());
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// A file that opened but cannot be read must not run as a shortened program.
static void readOrFail(int fd, const std::string& path, std::string& buffer) {
    if (readStream(fd, buffer) < 0) fatalError("Cannot read config file '%s'", path.c_str());
}

bool readFile(const std::string& path, std::string& buffer) {
    UniqueFd fd = openRegularFile(path);
    if (!fd.valid()) return false;
    readOrFail(fd.get(), path, buffer);
    return true;
}

UniqueFd tryConfigFile(std::vector<std::string>& tried, const std::string& dir, const char* name,
                       const char* ext) {
    std::string path = dir;
    if (name != nullptr) path += name;
    if (ext != nullptr) path += ext;
    debugLog("[tryConfigFile] %s", path.c_str());
    // The path is recorded before the open, so failed attempts also appear in the search report.
    tried.push_back(path);
    currentConfigFile = path;
    return openRegularFile(path);
}

UniqueFd tryConfigDir(std::vector<std::string>& tried, const std::string& dir, const char* name,
                      const char* ext) {
    // An empty dir gets no '/', which would turn a path relative to the working directory into one
    // at the root.
    if (dir.empty() || endsInSeparator(dir)) return tryConfigFile(tried, dir, name, ext);
    return tryConfigFile(tried, dir + "/", name, ext);
}

std::string sysrootDir(const ConfigVars& vars) {
    std::string dir;
    vars.get(dir, kSysrootVar);
    return dir;
}

std::string defaultConfigDir(const ConfigVars& vars) {
    // With an empty sysroot this gives /cc-conf; with /opt/s it gives /opt/s/cc-conf.
    return sysrootDir(vars) + "/" + kConfigSubdir;
}

std::string executablePath() {
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0) return std::string();
        // readlink cuts a long path silently and adds no terminator, so a result that fills the
        // buffer may be incomplete. The buffer then doubles, from 256 to 512 and so on, until
        // space is left over.
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void loadIniFile(ConfigVars& vars) {
    std::string path = executablePath();
    if (path.empty()) return;
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = path.substr(0, slash);
    // Set before the ini text runs, so that its statements can use $(SELF_DIR). For an executable
    // directly under the root the value is empty.
    vars.set("SELF_DIR", dir);
    std::string iniPath = dir;
    if (!endsInSeparator(dir)) iniPath += '/';
    iniPath += kIniName;
    std::string text;
    // The ini file is optional: when it cannot be opened, the run goes on without it.
    if (!readFile(iniPath, text)) return;
    currentConfigFile = iniPath;
    parseAndEvalConfigFile(text, vars);
}

// Linux stands in for the host: no Windows, no executable extension, ':' and '/' as separators.
void setBuiltinVars(ConfigVars& vars) {
    // An empty value makes the condition [Win64] false and lets $(EXE) expand to nothing.
    vars.set("Win64", "");
    vars.set("EXE", "");
    // The parser accepts neither ':' nor '/' as a name to assign, but $(:) and $(/) still expand
    // to these values.
    vars.set(":", ":");
    vars.set("/", "/");
    const char* yes = "true";
    vars.set(versionFlag("V_%d", kVersionMajor, 0, 0), yes);
    vars.set(versionFlag("V_%d_%d", kVersionMajor, kVersionMinor, 0), yes);
    vars.set(versionFlag("V_%d_%d_%d", kVersionMajor, kVersionMinor, kVersionPatch), yes);
}

void loadTargetConfig(ConfigVars& vars) {
    std::vector<std::string> tried;
    // Both overrides are read straight from the environment, so assigning these names in the ini
    // file has no effect here.
    const char* target = nonEmptyEnv("OKAP_CC_TARGET");
    if (target == nullptr) target = kDefaultTarget;
    const char* configPath = nonEmptyEnv("OKAP_CC_CONFIG_PATH");
    std::string dir = configPath != nullptr ? std::string(configPath) : defaultConfigDir(vars);

    // The bare name goes first: for conf and default the order is conf/default, then
    // conf/default.conf. The second attempt runs only if the first gave no file.
    UniqueFd fd = tryConfigDir(tried, dir, target, nullptr);
    if (!fd.valid()) fd = tryConfigDir(tried, dir, target, kConfigExtension);
    if (fd.valid()) {
        std::string text;
        // currentConfigFile holds the path of the attempt that succeeded, since each attempt
        // overwrites it.
        readOrFail(fd.get(), currentConfigFile, text);
        // The descriptor is closed before the text runs.
        fd = UniqueFd();
        parseAndEvalConfigFile(text, vars);
        return;
    }
    logError("cannot find config file (%s)", "tried ...");
    for (const std::string& path : tried) logMessage("  %s", path.c_str());
    logMessage("%s", "");
    logMessage("To solve this, set the following environment variable:");
    logMessage("%s=path/to/LPK", kSysrootVar);
    endRun(kFailureStatus);
}

}  // namespace dravix
