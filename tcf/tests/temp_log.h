/* The framework's log in a temporary file, for test programs that look for a logged line: opened
 * before any worker thread exists (as the log must be), read back whole, removed at the end. */
#ifndef TCF_TESTS_TEMP_LOG_H
#define TCF_TESTS_TEMP_LOG_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "trace.h"

namespace temp_log {

/* Sends the log to a fresh file in /tmp whose name starts with prefix; its path, or "" when no file
 * could be made (the log then stays where it was). */
inline std::string open(const std::string & prefix) {
    std::string path = "/tmp/" + prefix + "XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    close(fd);
    log_open(path.c_str());
    return path;
}

/* Everything logged so far. */
inline std::string text(const std::string & path) {
    std::ifstream f(path);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

inline void remove(const std::string & path) {
    if (!path.empty()) unlink(path.c_str());
}

} // namespace temp_log

#endif
