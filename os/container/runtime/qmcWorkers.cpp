/* qmcWorkers.cpp - helper threads that fall back to fewer threads, or to the caller, when the system
 * refuses them. */
#include "qmcWorkers.h"

#include <exception>
#include <mutex>

namespace qmc {

void startThreads(std::vector<std::thread> &threads, size_t count, const std::function<void()> &body) noexcept
{
    while (threads.size() < count) {
        try {
            threads.emplace_back(body);
        } catch (...) {
            return; /* no thread, or no memory for one: those started so far do the work */
        }
    }
}

void runOnThreads(size_t extra, const std::function<void()> &body)
{
    std::mutex lock;
    std::exception_ptr first;
    auto run = [&]() noexcept {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> g(lock);
            if (!first)
                first = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    startThreads(threads, extra, run);
    run();
    for (std::thread &t : threads)
        t.join();
    if (first)
        std::rethrow_exception(first);
}

} // namespace qmc
