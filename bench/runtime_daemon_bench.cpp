/* runtime_daemon_bench - requests per second of the runtime daemon, each beside a baseline measured
 * in the same run:
 *   qmcState           one state request through the daemon program, against a bare echo over the
 *                      same POSIX queues (a 2048-byte message out, a short one back, no JSON)
 *   create + delete    qmcCreate and qmcDelete through the daemon, against the same two registry
 *                      operations called in this process
 * Run inside a private IPC and mount namespace with msg_max >= 32 (bench/runtime_daemon.sh does).
 * Usage: runtime_daemon_bench <qmcDaemon> <scratch dir> [seconds per figure] */
#include "qmcContainerLib.h"
#include "qmcRuntimeApi.h"
#include "qmcProtocol.h"
#include "okaptest/child_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

/* Runs op repeatedly for about seconds; operations per second, or -1 when op failed. */
template <typename Op> double rate(double seconds, Op op)
{
    auto t0 = Clock::now();
    long n = 0;
    double elapsed = 0;
    while (elapsed < seconds) {
        if (!op())
            return -1;
        n++;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return n / elapsed;
}

/* The bare transport: a child echoes each 2048-byte message with a 160-byte one. */
double echoRate(double seconds)
{
    struct mq_attr in {}, out {};
    in.mq_maxmsg = 1;
    in.mq_msgsize = QMC_MSG_SIZE;
    out.mq_maxmsg = 1;
    out.mq_msgsize = QMC_MSG_SIZE;
    mq_unlink("/bench-echo");
    mq_unlink("/bench-back");
    mqd_t req = mq_open("/bench-echo", O_RDWR | O_CREAT | O_EXCL, 0600, &in);
    mqd_t rep = mq_open("/bench-back", O_RDWR | O_CREAT | O_EXCL, 0600, &out);
    okaptest::ChildProcess child;
    bool echoing = child.run([&] {
        char buf[QMC_MSG_SIZE];
        while (mq_receive(req, buf, sizeof buf, nullptr) >= 0)
            mq_send(rep, buf, 160, 0);
        return 0;
    });
    char msg[QMC_MSG_SIZE] = {0};
    double r = !echoing ? -1 : rate(seconds, [&] {
        char back[QMC_MSG_SIZE];
        return mq_send(req, msg, sizeof msg, 0) == 0 && mq_receive(rep, back, sizeof back, nullptr) == 160;
    });
    child.stop(0, SIGKILL);
    mq_close(req);
    mq_close(rep);
    mq_unlink("/bench-echo");
    mq_unlink("/bench-back");
    return r;
}

std::string makeBundle(const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/rootfs").c_str(), 0755);
    FILE *f = fopen((dir + "/config.json").c_str(), "w");
    if (f == nullptr)
        return "";
    fputs(R"({"ociVersion":"1.0.2","process":{"args":["/bin/app"],"cwd":"/"},"root":{"path":"rootfs"}})", f);
    fclose(f);
    return dir;
}

void row(const char *what, double ours, double base, const char *baseName)
{
    printf("%-28s %10.0f /s   %-22s %10.0f /s   ratio ours/base %6.3f\n", what, ours, baseName, base,
           base > 0 ? ours / base : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const char *daemonPath = argv[1];
    std::string work = argv[2];
    double seconds = argc > 3 ? atof(argv[3]) : 3.0;
    setenv("QMC_BASE", (work + "/store").c_str(), 1);
    setenv("QUILMAR_OVERLAY_ROOT", (work + "/no-overlay").c_str(), 1);
    std::string bundle = makeBundle(work + "/bundle");
    std::string bundle2 = makeBundle(work + "/bundle2");

    double echo = echoRate(seconds);

    okaptest::ChildProcess daemon;
    if (!daemon.start({daemonPath})) {
        fprintf(stderr, "the daemon could not be started\n");
        return 1;
    }
    for (int i = 0; i < 500 && !qmcDaemonIsAlive(); i++)
        usleep(10000);
    if (qmcCreate("bench-state", bundle.c_str(), 0, nullptr) != OK) {
        fprintf(stderr, "create through the daemon failed: 0x%x\n", errno);
        return 1;
    }
    double state = rate(seconds, [] {
        char *s = qmcState("bench-state");
        free(s);
        return s != nullptr;
    });
    double viaDaemon = rate(seconds, [&] {
        return qmcCreate("bench-cd", bundle2.c_str(), 0, nullptr) == OK && qmcDelete("bench-cd", 0) == OK;
    });
    qmcDelete("bench-state", 0);
    daemon.stop();

    qmcContainerInit();
    double inProcess = rate(seconds, [&] {
        return qmcContainerCreate("bench-cd", bundle2.c_str(), 0, nullptr) == OK &&
               qmcContainerDelete("bench-cd", 0) == OK;
    });

    row("qmcState", state, echo, "bare queue echo");
    row("create+delete via daemon", viaDaemon, inProcess, "registry in-process");
    return state > 0 && viaDaemon > 0 && inProcess > 0 ? 0 : 1;
}
