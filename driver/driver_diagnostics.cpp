// Driver diagnostics: the five levels of message, the debug switch and the fatal end.
#include "driver_diagnostics.h"

#include <cstdlib>

#include "program_name.h"

namespace dravix {

// Formats each diagnostic as one line on the chosen stream and, for the fatal levels, ends the run
// afterwards. The variadic functions collect their arguments and hand them to logLine, which adds
// the program name and the prefix; the fatal ones then go through endRun. The switch, handler and
// stream are process-wide.
bool debugEnabled = false;
std::string currentConfigFile;

namespace {

FatalHandler fatalHandler = nullptr;
FILE* diagStream = nullptr;

const char kErrorPrefix[] = "Error: ";
const char kDebugPrefix[] = "-- ";

}  // namespace

void setFatalHandler(FatalHandler handler) {
    fatalHandler = handler;
}
void setDiagnosticStream(FILE* stream) {
    diagStream = stream;
}
FILE* diagnosticStream() {
    // A null stream is resolved on each call, so setDiagnosticStream(nullptr) brings back standard
    // error.
    return diagStream != nullptr ? diagStream : stderr;
}

void initDebugFlag() {
    const char* value = std::getenv("OKAP_CC_DEBUG");
    // An empty value counts as unset, while other text, even "0", turns debugging on.
    if (value != nullptr && value[0] != '\0') debugEnabled = true;
}

// Writes with stdio only (no heap use of our own), so it also works after memory ran out.
void logLine(const char* prefix, const char* format, va_list args) {
    FILE* out = diagnosticStream();
    // The name is read at print time, so lines written before parseProgramName show empty
    // brackets.
    std::fprintf(out, "[%s] %s", ProgramName.fileName.c_str(), prefix);
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
}

void logLine(const char* format, va_list args) {
    logLine("", format, args);
}

void logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine(format, args);
    va_end(args);
}

void logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kErrorPrefix, format, args);
    va_end(args);
}

void debugLog(const char* format, ...) {
    if (!debugEnabled) return;
    va_list args;
    va_start(args, format);
    logLine(kDebugPrefix, format, args);
    va_end(args);
}

void endRun(int status) {
    // If the handler returned, std::exit would still follow and keep the noreturn promise.
    if (fatalHandler != nullptr) fatalHandler(status);
    std::exit(status);
}

void fatalError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kErrorPrefix, format, args);
    va_end(args);
    endRun(kFailureStatus);
}

void fatalInConfig(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine(kErrorPrefix, format, args);
    va_end(args);
    logMessage("... in config file '%s'", currentConfigFile.c_str());
    endRun(kFailureStatus);
}

}  // namespace dravix
