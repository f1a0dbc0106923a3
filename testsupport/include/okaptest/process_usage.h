// What a running process holds (threads, open descriptors, resident memory) and what its threads
// are blocked in, read from /proc, for tests and benchmarks that check a server gives back what its
// clients took.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>

namespace okaptest {

struct ProcessUsage {
    int threads = 0;
    int fds = 0;
    long rssKb = 0;
};

// The usage of pid now; all zero when the process is gone.
ProcessUsage processUsage(pid_t pid);

// How many of pid's threads are inside one of these system calls (SYS_ numbers) now; -1 when the
// process is gone.
int threadsInSyscall(pid_t pid, std::initializer_list<long> calls);

// Waits until thread tid of this process is blocked in one of these system calls, for at most
// `seconds`; whether it got there. Lets a test act only once another thread waits (a loop idle in its
// poll, a contender asleep on a lock) instead of sleeping and hoping it does.
bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls, double seconds = 10);

// Polls pid's usage until ok() holds or `seconds` passed; the last reading either way.
ProcessUsage waitForUsage(pid_t pid, const std::function<bool(const ProcessUsage&)>& ok, double seconds);

// The usage once the thread and descriptor counts have held still for half a second (the ends of
// earlier clients done), polled for at most `seconds`; the last reading either way.
ProcessUsage settledUsage(pid_t pid, double seconds = 20);

}  // namespace okaptest
