// The driver's main sequence: one linear run from the start name to the exit status.
#include "driver_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "command.h"
#include "config_loading.h"
#include "config_vars.h"
#include "driver_diagnostics.h"
#include "program_name.h"
#include "version.h"

namespace dravix {

namespace {

// Runs the driver once in a fixed order: debug switch, start name, ini file, built-in variables,
// target configuration, then the command. The ConfigVars store carries the results from one
// configuration step to the next, and ProgramName selects the command read from it. The other
// functions are independent helpers.
int runDriver(int argc, char** argv) {
    // Must come first, because parseProgramName already writes debug lines.
    initDebugFlag();
    parseProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    ConfigVars vars;
    debugLog("[main] Loading dravix.ini file");
    loadIniFile(vars);
    // Runs after the ini file, so a built-in such as EXE replaces a value set there.
    setBuiltinVars(vars);
    debugLog("[main] Loading config file");
    loadTargetConfig(vars);
    std::string command = programCommand(vars, ProgramName.canonicalName);
    std::vector<std::string> words;
    splitCommand(command, words);
    // The user's arguments join after expansion and splitting, so one holding blanks or "$(" stays
    // a single, unchanged word.
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return runProgram(words, debugEnabled);
}

}  // namespace

int driverMain(int argc, char** argv) {
    try {
        return runDriver(argc, argv);
    } catch (const std::bad_alloc&) {
        fatalError("Out of memory");
    }
}

std::string versionString() {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
    return text;
}

void setEnvVar(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void setSysrootEnv(const std::string& value) { setEnvVar(kSysrootVar, value); }

int findLastOf(std::string_view text, int n, std::string_view set) {
    if (n <= 0 || set.empty()) return -1;
    // The cast is sound only because n <= 0 has already returned; n = 1000 on "a-" gives a limit
    // of 2.
    size_t limit = std::min(static_cast<size_t>(n), text.size());
    // Decrementing inside the test visits limit - 1 down to 0 without wrapping the unsigned index.
    for (size_t i = limit; i-- > 0;) {
        if (set.find(text[i]) != std::string_view::npos) return static_cast<int>(i);
    }
    return -1;
}

std::string replaceExtension(std::string_view path, bool baseOnly, std::string_view ext) {
    std::string result = baseOnly ? baseName(path) : std::string(path);
    size_t dot = result.rfind('.');
    if (dot != std::string::npos) result.resize(dot);
    result += '.';
    result += ext;
    return result;
}

std::string dependencyFileName(std::string_view path, bool baseOnly) {
    return replaceExtension(path, baseOnly, "d");
}

std::string objectFileName(std::string_view path, bool baseOnly) {
    return replaceExtension(path, baseOnly, "o");
}

}  // namespace dravix
