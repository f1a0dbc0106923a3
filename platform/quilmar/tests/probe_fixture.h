/* probe_fixture.h - what the spawn and namespace tests share: the probe program (built static with
 * gcc at test time), its report, and the check that a test leaves no child process behind. */
#ifndef QL_PROBE_FIXTURE_H
#define QL_PROBE_FIXTURE_H

#include "quilmar.h"
#include "scratch_dir.h"

#include "okaptest/child_process.h"
#include "okaptest/wait_for.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace probe {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The "key=value" lines of a probe report. */
inline std::map<std::string, std::string> readReport(const std::string &path)
{
    std::map<std::string, std::string> r;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

/* The probe, built once per build tree (again when its source is newer); its path, or "" with the
 * compiler's complaint in *why. Parallel tests each build into a file of their own and rename it. */
inline std::string build(std::string *why)
{
    std::string src = QL_TEST_SOURCE_DIR "/ns_probe.c";
    std::string out = QL_TEST_BINARY_DIR "/ns_probe";
    struct stat s, o;
    if (stat(src.c_str(), &s) == 0 && stat(out.c_str(), &o) == 0 && o.st_mtime >= s.st_mtime)
        return out;
    std::string tmp = out + "." + std::to_string(getpid());
    std::string cmd = "gcc -static -O1 -o '" + tmp + "' '" + src + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        *why += buf;
    if (p == nullptr || pclose(p) != 0 || rename(tmp.c_str(), out.c_str()) != 0) {
        unlink(tmp.c_str());
        return "";
    }
    return out;
}

/* The mounts of this process's namespace, as lines of its mountinfo. */
inline std::string mounts()
{
    return readFile("/proc/self/mountinfo");
}

/* The mounts in this namespace now that were not in `before` (a mounts() of earlier): those made
 * since. Mounts that went are not counted: a private namespace starts with copies of the host's
 * mounts, and a copy goes whenever another process removes its mount point on the host. */
inline std::vector<std::string> mountsAddedSince(const std::string &before)
{
    std::set<std::string> earlier;
    std::istringstream then(before);
    for (std::string line; std::getline(then, line);)
        earlier.insert(line);
    std::vector<std::string> added;
    std::istringstream now(mounts());
    for (std::string line; std::getline(now, line);) {
        if (earlier.count(line) == 0)
            added.push_back(line);
    }
    return added;
}

/* Pids of this process's children, zombies included. */
inline std::vector<pid_t> children()
{
    std::vector<pid_t> kids;
    std::string ppid = "PPid:\t" + std::to_string(getpid()) + "\n";
    DIR *d = opendir("/proc");
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && readFile("/proc/" + std::string(e->d_name) + "/status").find(ppid) != std::string::npos)
            kids.push_back(static_cast<pid_t>(pid));
    }
    if (d != nullptr)
        closedir(d);
    return kids;
}

/* Waits up to 10 s for pid to vanish from /proc, which needs its parent to reap it: this never
 * reaps it itself. */
inline bool waitGone(pid_t pid)
{
    std::string entry = "/proc/" + std::to_string(pid);
    return okaptest::waitFor([&] { return access(entry.c_str(), F_OK) != 0; }, 10);
}

/* Waits up to 10 s for child pid and reaps it; a child still running then is killed and false
 * returned, so that a fault fails the test instead of hanging it. */
inline bool waitWithin(pid_t pid, int *status)
{
    okaptest::ChildProcess child;
    child.adopt(pid);
    std::optional<int> ended = child.wait(10);
    if (ended && status != nullptr)
        *status = *ended;
    return ended.has_value();
}

/* A scratch directory, and the check that the test leaves no child process behind. */
class Scratch : public ScratchDir {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(children().empty()) << "a child process was left behind";
        ScratchDir::TearDown();
    }
};

} // namespace probe

#endif /* QL_PROBE_FIXTURE_H */
