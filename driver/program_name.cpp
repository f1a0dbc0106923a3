// Program-name analysis: file name, target prefix, tool name, extension and compiler family.
#include "program_name.h"

#include "driver_diagnostics.h"

namespace dravix {

// Splits the name the driver was started under into prefix, tool, suffix and compiler family, and
// builds sibling tool names from those parts. analyseProgramName fills a local record,
// parseProgramName stores it in ProgramName and logs it, and toolName reads it. parseProgramName
// must therefore run before toolName.
ProgramNameRecord ProgramName;

std::string baseName(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

ProgramNameRecord analyseProgramName(std::string_view startName) {
    ProgramNameRecord r;
    r.fileName = baseName(startName);
    std::string stem = r.fileName;
    // The suffix goes first so that a dash inside it cannot split the stem: "arm-eabi-g++.exe"
    // gives ".exe", "arm-eabi-" and "g++".
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos) {
        r.suffix = stem.substr(dot);
        stem.resize(dot);
    }
    size_t dash = stem.rfind('-');
    if (dash != std::string::npos) {
        r.prefix = stem.substr(0, dash + 1);
        r.progName = stem.substr(dash + 1);
    } else {
        r.progName = stem;
    }
    const std::string& p = r.progName;
    if (p == "gcc" || p == "g++") {
        r.cName = "gcc";
        r.cPlusPlusName = "g++";
    } else if (p == "clang" || p == "clang++") {
        r.cName = "clang";
        r.cPlusPlusName = "clang++";
    } else {
        // Tools outside both families still get compiler names, so after a start as "arm-ld"
        // toolName("cc") gives "arm-cc".
        r.cName = "cc";
        r.cPlusPlusName = "c++";
    }
    if (p == "gcc" || p == "clang") {
        r.canonicalName = "cc";
    } else if (p == "g++" || p == "clang++") {
        r.canonicalName = "c++";
    } else {
        // Other tools keep their own name, which runDriver passes to programCommand.
        r.canonicalName = p;
    }
    return r;
}

void parseProgramName(std::string_view startName) {
    // Stored before the dump, because logLine prints ProgramName.fileName in front of each line.
    ProgramName = analyseProgramName(startName);
    debugLog(".fileName      = %s", ProgramName.fileName.c_str());
    debugLog(".prefix        = %s", ProgramName.prefix.c_str());
    debugLog(".progName      = %s", ProgramName.progName.c_str());
    debugLog(".suffix        = %s", ProgramName.suffix.c_str());
    debugLog(".canonicalName = %s", ProgramName.canonicalName.c_str());
    debugLog(".cName         = %s", ProgramName.cName.c_str());
    debugLog(".cPlusPlusName = %s", ProgramName.cPlusPlusName.c_str());
}

std::string toolName(std::string_view name) {
    std::string tool = ProgramName.prefix;
    if (name == "cc") {
        tool += ProgramName.cName;
    } else if (name == "c++") {
        tool += ProgramName.cPlusPlusName;
    } else {
        tool += name;
    }
    return tool + ProgramName.suffix;
}

}  // namespace dravix
