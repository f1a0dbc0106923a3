// Bounded waits for something another process or thread brings about (a file a child writes, a
// state it reaches, a callback an event loop runs), polled instead of slept for.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace okaptest {

// A condition with a time limit, checked by whatever drives the wait: the sleeping poll of waitFor
// below, or an event loop that checks it from a callback of its own and stops once it is over.
class Wait {
public:
    Wait(std::function<bool()> done, double seconds)
        : done_(std::move(done)),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds))) {}

    // Checks once; true when the wait is over: the condition held or the time is up.
    bool over() {
        if (done_()) {
            met_ = true;
            return true;
        }
        return std::chrono::steady_clock::now() >= deadline_;
    }

    // Whether the condition held when the wait ended.
    bool met() const { return met_; }

private:
    std::function<bool()> done_;
    std::chrono::steady_clock::time_point deadline_;
    bool met_ = false;
};

// Polls done() every interval until it holds or `seconds` passed; whether it held.
inline bool waitFor(const std::function<bool()>& done, double seconds,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    Wait wait(done, seconds);
    while (!wait.over()) std::this_thread::sleep_for(interval);
    return wait.met();
}

// Whether path exists (a link counts, whatever it points to) within `seconds`.
inline bool waitForPath(const std::string& path, double seconds) {
    struct stat st;
    return waitFor([&] { return lstat(path.c_str(), &st) == 0; }, seconds);
}

}  // namespace okaptest
