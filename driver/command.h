// Building the compiler command from the configuration and starting it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config_vars.h"

namespace dravix {

// The expanded value of PROG_<canonicalName>; a missing or empty raw value ends the run.
std::string programCommand(const ConfigVars& vars, const std::string& canonicalName);

// Appends the white-space separated words of text; no quoting, no escapes.
void splitCommand(std::string_view text, std::vector<std::string>& words);

// True when the argument holds a double quote or white space.
bool needsQuoting(std::string_view argument);
// The argument in double quotes, each inner double quote after a backslash, when needed.
std::string quoteArgument(std::string_view argument);

// Exit status of the driver for a child's wait status: 2 and 3 become 1, a signal N 128 + N.
int mapWaitStatus(int waitStatus);

// Echoes the command line when asked, starts words[0] with the words as its argument vector,
// waits for it and returns the mapped status. A start that fails ends the run.
int runProgram(const std::vector<std::string>& words, bool echo);
int runProgram(const std::vector<std::string>& words);

}  // namespace dravix
