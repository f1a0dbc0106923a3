// Bounded waits for something another process brings about (a file a child writes, a state it
// reaches), polled instead of slept for.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace okaptest {

// Polls done() every interval until it holds or `seconds` passed; whether it held.
inline bool waitFor(const std::function<bool()>& done, double seconds,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// Whether path exists (a link counts, whatever it points to) within `seconds`.
inline bool waitForPath(const std::string& path, double seconds) {
    struct stat st;
    return waitFor([&] { return lstat(path.c_str(), &st) == 0; }, seconds);
}

}  // namespace okaptest
