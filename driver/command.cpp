// The compiler command: the PROG_ variable split into words, the driver's arguments after them,
// started with posix_spawnp and waited for. Each word reaches the child as one argument.
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>

#include "config_parser.h"
#include "driver_diagnostics.h"

// Runs a configured tool as a child process and turns the way it ended into an exit status.
// programCommand fetches the command text, splitCommand cuts it into a vector that can take
// further arguments, and runProgram looks up words[0] on the PATH, spawns it and waits. The child
// gets this process's environment through environ.
extern char** environ;

namespace dravix {

namespace {

const char kCommandVarPrefix[] = "PROG_";
const int kSignalStatusBase = 128;
const char kCannotExecute[] = "Cannot execute program '%s'";

}  // namespace

std::string programCommand(const ConfigVars& vars, const std::string& canonicalName) {
    std::string name = kCommandVarPrefix + canonicalName;
    // The raw value is tested here, so a value $(X) with X empty passes and yields an empty
    // command.
    vars.require(name);
    std::string command;
    vars.get(command, name);
    return command;
}

void splitCommand(std::string_view text, std::vector<std::string>& words) {
    size_t i = 0;
    for (;;) {
        while (i < text.size() && isConfigSpace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) return;
        size_t first = i;
        while (i < text.size() && !isConfigSpace(static_cast<unsigned char>(text[i]))) ++i;
        // The words are copies added after those already present, so text need not outlive the
        // call.
        words.emplace_back(text.substr(first, i - first));
    }
}

bool needsQuoting(std::string_view argument) {
    for (char c : argument) {
        if (c == '"' || isConfigSpace(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

std::string quoteArgument(std::string_view argument) {
    if (!needsQuoting(argument)) return std::string(argument);
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Exit status 3 gives 1, while 0 and 4 pass through; a child killed by SIGKILL (9) gives 137.
int mapWaitStatus(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return kSignalStatusBase + WTERMSIG(waitStatus);
    int status = WEXITSTATUS(waitStatus);
    return status == 2 || status == 3 ? 1 : status;
}

int runProgram(const std::vector<std::string>& words, bool echo) {
    // Blank command text yields no words, and the spawn below needs an argv[0].
    if (words.empty()) fatalInConfig("no program to execute");
    // The quoted form is only for the echo: the argument vector reaches the child unchanged.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // These pointers refer into words, so the strings must stay unchanged until the spawn.
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    if (echo) {
        FILE* out = diagnosticStream();
        for (const std::string& word : words) std::fprintf(out, "%s ", quoteArgument(word).c_str());
        std::fputc('\n', out);
    }
    // Output still buffered here could otherwise appear after the child's own.
    std::fflush(diagnosticStream());
    std::fflush(stdout);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        fatalError(kCannotExecute, words.front().c_str());
    }
    int waitStatus = 0;
    // A signal handler can interrupt the wait while the child still runs, so EINTR waits again.
    while (waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR) fatalError(kCannotExecute, words.front().c_str());
    }
    return mapWaitStatus(waitStatus);
}

int runProgram(const std::vector<std::string>& words) { return runProgram(words, debugEnabled); }

}  // namespace dravix
