// Threads, descriptors and resident memory of a process, and the calls its threads are in, read
// from /proc.
#include "okaptest/process_usage.h"
#include "okaptest/wait_for.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace okaptest {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr int kStillReadings = 10;  // half a second at the poll interval

int openDescriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int count = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

// Whether the thread whose directory under /proc is taskDir is inside one of the calls now. The
// first field of its syscall file is the number of the call it is blocked in ("running" otherwise).
bool inSyscall(const std::string& taskDir, std::initializer_list<long> calls) {
    std::ifstream f(taskDir + "/syscall");
    long call = -1;
    return f >> call && std::find(calls.begin(), calls.end(), call) != calls.end();
}

int pollsIn(double seconds) {
    return static_cast<int>(seconds * 1000 / static_cast<double>(kPollInterval.count()));
}

}  // namespace

ProcessUsage processUsage(pid_t pid) {
    ProcessUsage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> usage.threads;
        else if (key == "VmRSS:") status >> usage.rssKb;
        status.ignore(1 << 20, '\n');
    }
    usage.fds = openDescriptors(pid);
    return usage;
}

int threadsInSyscall(pid_t pid, std::initializer_list<long> calls) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && inSyscall(dir + "/" + e->d_name, calls)) ++count;
    }
    closedir(d);
    return count;
}

bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls, double seconds) {
    std::string dir = "/proc/self/task/" + std::to_string(tid);
    return waitFor([&] { return inSyscall(dir, calls); }, seconds, std::chrono::milliseconds(1));
}

ProcessUsage waitForUsage(pid_t pid, const std::function<bool(const ProcessUsage&)>& ok, double seconds) {
    ProcessUsage usage;
    waitFor([&] { return ok(usage = processUsage(pid)); }, seconds, kPollInterval);
    return usage;
}

ProcessUsage settledUsage(pid_t pid, double seconds) {
    ProcessUsage last = processUsage(pid);
    for (int still = 0, left = pollsIn(seconds); still < kStillReadings && left > 0; --left) {
        std::this_thread::sleep_for(kPollInterval);
        ProcessUsage now = processUsage(pid);
        still = now.threads == last.threads && now.fds == last.fds ? still + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace okaptest
