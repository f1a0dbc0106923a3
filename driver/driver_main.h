// The driver's main sequence and its small helper operations.
#pragma once

#include <string>
#include <string_view>

namespace dravix {

// One whole run: name analysis, configuration, command, start, wait; returns the exit status.
int driverMain(int argc, char** argv);

// "1.6.0".
std::string versionString();

void setEnvVar(const std::string& name, const std::string& value);
void setSysrootEnv(const std::string& value);

// Highest index below n (and inside text) whose byte is in set; -1 when there is none.
int findLastOf(std::string_view text, int n, std::string_view set);

// path (or only its last component) with its extension, from the last '.', replaced by ext.
std::string replaceExtension(std::string_view path, bool baseOnly, std::string_view ext);
std::string dependencyFileName(std::string_view path, bool baseOnly);
std::string objectFileName(std::string_view path, bool baseOnly);

}  // namespace dravix
