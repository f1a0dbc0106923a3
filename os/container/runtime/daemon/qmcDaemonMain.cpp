/* qmcDaemonMain.cpp - qmcDaemon, the program that runs the container runtime's daemon.
 *
 * On the target an operator starts the daemon task by calling qmcDaemonTask; this program does only
 * that, in a thread, while its main thread waits for SIGTERM, SIGINT or SIGHUP. Then it stops the
 * task, which deletes every container and removes the daemon's queue, so an orderly stop leaves
 * nothing behind. (A daemon killed outright leaves its queue, overlay devices and store
 * directories, which the next daemon takes over or removes.)
 *
 * Each container holds two descriptors in the daemon (its namespace holder's process descriptor and
 * socket), so the program first raises its descriptor limit to the hard limit.
 */
#include "qmcRuntimeApi.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <sys/resource.h>

namespace {

constexpr int kStopRetryMs = 10;

void raiseDescriptorLimit()
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max)
        return;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
        std::perror("qmcDaemon: the descriptor limit stays");
}

} // namespace

int main()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    raiseDescriptorLimit();

    std::atomic<bool> ended{false};
    std::thread task;
    try {
        task = std::thread([&ended] {
            STATUS rc = qmcDaemonTask();
            ended = true;
            if (rc == OK)
                return;
            int err = errno;
            std::fprintf(stderr, "qmcDaemon: ");
            std::fflush(stderr);
            qmcUtilShowErr(err);
            std::fflush(stdout);
            std::_Exit(1);
        });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qmcDaemon: no thread for the daemon task: %s\n", e.what());
        return 1;
    }

    int sig = 0;
    sigwait(&stop, &sig);
    /* A signal that comes before the task has started waits for it: a stop affects a running task only. */
    while (qmcDaemonStop() != OK && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopRetryMs));
    task.join();
    return 0;
}
