/* qmcWorkers.h - the helper threads of image unpacking and inspection.
 *
 * Layers are hashed and extracted on a few threads of the caller's process, so a thread the system
 * refuses (or the memory for one) must not end the caller: the work goes to the threads that did
 * start and to the calling thread, and nothing a worker throws leaves it.
 */
#ifndef QMC_WORKERS_H
#define QMC_WORKERS_H

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace qmc {

/* Starts threads running `body` until `threads` holds `count`; fewer, possibly none, when the system
 * refuses one. `body` must not throw. The caller joins them. */
void startThreads(std::vector<std::thread> &threads, size_t count, const std::function<void()> &body) noexcept;

/* Runs `body` on up to `extra` threads as startThreads gives them and on the calling thread, and
 * returns once every run has returned. An exception a run throws ends that run only; the first one
 * is thrown again here, after all runs have ended. */
void runOnThreads(size_t extra, const std::function<void()> &body);

} // namespace qmc

#endif
