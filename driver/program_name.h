// Program-name analysis: the name dravix was started under chooses the tool it stands for.
#pragma once

#include <string>
#include <string_view>

namespace dravix {

struct ProgramNameRecord {
    std::string fileName;       // last path component of the start name
    std::string prefix;         // stem up to and including its last '-'
    std::string progName;       // stem after that '-'
    std::string suffix;         // from the last '.' of fileName to its end
    std::string canonicalName;  // "cc", "c++" or progName
    std::string cName;          // C compiler of the recognised family
    std::string cPlusPlusName;  // C++ compiler of the recognised family
};

// Filled once by parseProgramName; all fields empty before that.
extern ProgramNameRecord ProgramName;

// The part of path after its last '/' or '\'.
std::string baseName(std::string_view path);

// Splits a start name into the seven fields without touching the process-wide record.
ProgramNameRecord analyseProgramName(std::string_view startName);

// Fills ProgramName from the start name and writes the debug dump.
void parseProgramName(std::string_view startName);

// prefix + (cName for "cc", cPlusPlusName for "c++", else name) + suffix.
std::string toolName(std::string_view name);

}  // namespace dravix
