/* qmcDaemonMain.cpp - qmcDaemon, the program that runs the container runtime's daemon.
 *
 * On the target an operator starts the daemon task by calling qmcDaemonTask; this program does only
 * that, in a thread, while its main thread waits for SIGTERM, SIGINT or SIGHUP and then removes the
 * daemon's queue before the process ends, so an orderly stop leaves nothing behind. (A daemon killed
 * outright leaves its queue, which the next daemon takes over.)
 */
#include "qmcRuntimeApi.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <mqueue.h>

int main()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::thread([] {
        qmcDaemonTask();
        int err = errno;
        std::fprintf(stderr, "qmcDaemon: ");
        std::fflush(stderr);
        qmcUtilShowErr(err);
        std::fflush(stdout);
        std::_Exit(1);
    }).detach();

    int sig = 0;
    sigwait(&stop, &sig);
    mq_unlink("/qmc");
    return 0;
}
