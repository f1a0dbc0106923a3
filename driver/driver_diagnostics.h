// Driver diagnostics: every line dravix writes about itself goes to standard error as
// "[<file name>] <prefix><message>". Two levels end the run with exit status 1.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace dravix {

// Switched on once at start from OKAP_CC_DEBUG; decides debug lines and the command echo.
extern bool debugEnabled;
// The configuration file that runs or was tried last; named by fatalInConfig.
extern std::string currentConfigFile;

// Exit status of every failure of the driver itself.
constexpr int kFailureStatus = 1;

void initDebugFlag();

void logLine(const char* prefix, const char* format, va_list args);
void logLine(const char* format, va_list args);

void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalInConfig(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the run with the given status: flushes standard output and runs exit handlers.
[[noreturn]] void endRun(int status);

// Seams for tests and fuzzing, which must observe a fatal end without losing the process:
// the handler runs instead of exit() and must not return (it may throw); the stream replaces
// standard error for diagnostics lines.
using FatalHandler = void (*)(int status);
void setFatalHandler(FatalHandler handler);
void setDiagnosticStream(FILE* stream);
FILE* diagnosticStream();

}  // namespace dravix
