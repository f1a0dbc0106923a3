/* qlSignal.cpp - the target's signal numbers on the host. */
#include "qlGuard.h"
#include "quilmar.h"

#include <cerrno>
#include <csignal>

namespace {

// Translates the target's signal numbers to the host's and sends signals by them: qlKill passes
// its number through qlSignalToHost, which answers from a range shift or the pair table, and a
// negative answer stops the send.
struct SignalPair {
    int target;
    int host;
};

/* Target signals with a host counterpart; the rest (EMT, FMT, CNCL, RES1-7, EVTS, EVTD) have none. */
constexpr SignalPair kSignals[] = {
    {QL_SIGHUP, SIGHUP},   {QL_SIGINT, SIGINT},       {QL_SIGQUIT, SIGQUIT}, {QL_SIGILL, SIGILL},
    {QL_SIGTRAP, SIGTRAP}, {QL_SIGABRT, SIGABRT},     {QL_SIGFPE, SIGFPE},   {QL_SIGKILL, SIGKILL},
    {QL_SIGBUS, SIGBUS},   {QL_SIGSEGV, SIGSEGV},     {QL_SIGPIPE, SIGPIPE}, {QL_SIGALRM, SIGALRM},
    {QL_SIGTERM, SIGTERM}, {QL_SIGSTOP, SIGSTOP},     {QL_SIGTSTP, SIGTSTP}, {QL_SIGCONT, SIGCONT},
    {QL_SIGCHLD, SIGCHLD}, {QL_SIGTTIN, SIGTTIN},     {QL_SIGTTOU, SIGTTOU}, {QL_SIGUSR1, SIGUSR1},
    {QL_SIGUSR2, SIGUSR2}, {QL_SIGPOLL, SIGPOLL},     {QL_SIGPROF, SIGPROF}, {QL_SIGSYS, SIGSYS},
    {QL_SIGURG, SIGURG},   {QL_SIGVTALRM, SIGVTALRM}, {QL_SIGXCPU, SIGXCPU}, {QL_SIGXFSZ, SIGXFSZ},
};

} // namespace

extern "C" int qlSignalToHost(int targetSignal)
{
    // Zero stays zero, so qlKill can still probe a process with kill's null signal, which delivers
    // nothing.
    if (targetSignal == 0)
        return 0;
    if (targetSignal >= QL_SIGRTMIN && targetSignal <= QL_SIGRTMAX) {
        // Real-time signals keep their distance from the range's start: QL_SIGRTMIN + 2 becomes
        // SIGRTMIN + 2. One that would pass the host's SIGRTMAX has no counterpart.
        int host = SIGRTMIN + (targetSignal - QL_SIGRTMIN);
        return host <= SIGRTMAX ? host : -1;
    }
    for (const SignalPair &p : kSignals) {
        if (p.target == targetSignal)
            return p.host;
    }
    return -1;
}

extern "C" STATUS qlKill(pid_t pid, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (host < 0)
        return qlFail(EINVAL);
    // pid goes through unchanged, so 0 and negative values address process groups as in kill.
    return kill(pid, host) == 0 ? OK : ERROR;
}
