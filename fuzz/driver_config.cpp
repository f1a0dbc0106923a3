// Fuzz target: parses and runs a configuration text against a small variable store, then
// builds the compiler command from it, as the driver would, without starting anything.
// A fatal end of the run is turned into an exception so that the fuzzer keeps going.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "config_parser.h"
#include "config_vars.h"
#include "driver_diagnostics.h"
#include "program_name.h"

namespace {

struct RunEnded {};

[[noreturn]] void throwRunEnded(int) { throw RunEnded{}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dravix::setFatalHandler(throwRunEnded);
    dravix::setDiagnosticStream(std::fopen("/dev/null", "w"));
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    dravix::ProgramName = dravix::analyseProgramName("fuzz-gcc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    dravix::debugEnabled = size % 2 == 1;
    dravix::analyseProgramName(text.substr(0, 64));
    dravix::ConfigVars vars;
    vars.set("B", "1");
    vars.set("SELF_DIR", "/opt/x");
    try {
        dravix::parseAndEvalConfigFile(text, vars);
        std::vector<std::string> words;
        dravix::splitCommand(dravix::programCommand(vars, "cc"), words);
        for (const std::string& word : words) dravix::quoteArgument(word);
    } catch (const RunEnded&) {
    }
    return 0;
}
