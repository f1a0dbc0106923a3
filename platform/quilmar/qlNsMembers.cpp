/* qlNsMembers.cpp - the processes of a namespace, found from any process.
 *
 * A namespace's id is its holder's pid. Before a number is used it is checked to be a live holder;
 * the namespace's processes are those whose pid namespace is the holder's or lies below it (a
 * process may move its children into pid namespaces of their own), and they are signalled through
 * process descriptors, so a stale or reused number is never signalled. Running out of descriptors
 * or memory while looking is an error of its own, never "no such process".
 */
#include "qlNamespace.h"
#include "qlNsHolder.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

/* The kernel nests pid namespaces at most 32 deep. */
constexpr int kMaxPidNsDepth = 32;

/* An error that says nothing about the process looked at: the looking itself failed. */
bool lookupFailed(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

/* The error number of a failed look at a process: the lookup's own failure, else ESRCH. */
int lookupErr(int err)
{
    return lookupFailed(err) ? err : ESRCH;
}

struct NsKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NsKey &o) const { return dev == o.dev && ino == o.ino; }
};

bool pidNsOf(pid_t pid, NsKey *key)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(pid));
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    key->dev = st.st_dev;
    key->ino = st.st_ino;
    return true;
}

/* True when pid is a holder: named as one, run by root or by us (another user's look-alike is never
 * entered or signalled), and pid 1 of a pid namespace below ours. Reads the status text in place:
 * the look needs no memory, so a kill or delete of a namespace works also when memory runs out. */
bool looksLikeHolder(pid_t pid)
{
    char buf[4096];
    if (qlProcRead(pid, "status", buf, sizeof buf) <= 0)
        return false;
    if (strstr(buf, "Name:\t" QL_NS_HOLDER_NAME "\n") == nullptr)
        return false;
    unsigned long uid[4];
    const char *uidAt = strstr(buf, "\nUid:");
    if (uidAt == nullptr || sscanf(uidAt, "\nUid: %lu %lu %lu %lu", &uid[0], &uid[1], &uid[2], &uid[3]) != 4)
        return false;
    for (unsigned long u : uid) {
        if (u != 0 && u != static_cast<unsigned long>(geteuid()))
            return false;
    }
    /* The last field of the NSpid line, the pid in the innermost namespace, is 1. */
    const char *at = strstr(buf, "NSpid:");
    if (at == nullptr)
        return false;
    const char *end = strchrnul(at, '\n');
    size_t len = static_cast<size_t>(end - at);
    const char *firstTab = static_cast<const char *>(memchr(at, '\t', len));
    const char *lastTab = static_cast<const char *>(memrchr(at, '\t', len));
    return lastTab != nullptr && lastTab > firstTab && end - lastTab == 2 && lastTab[1] == '1';
}

/* A live holder found by its number, in any process. */
struct NsRef {
    pid_t holder = -1;
    QlFd pidfd;
    NsKey key;
};

/* 0, ESRCH, or the error that kept the lookup from telling. The checks on /proc are made while a descriptor holds the process, and the process is
 * seen alive afterwards, so they describe it and not a later owner of the number. */
int openNs(int id, NsRef *ref)
{
    if (id <= 1)
        return ESRCH;
    errno = 0;
    QlFd pidfd(pidfdOpen(id, 0));
    if (!pidfd.valid() || !looksLikeHolder(id) || !pidNsOf(id, &ref->key) ||
        pidfdSignal(pidfd.get(), 0, nullptr, 0) != 0)
        return lookupErr(errno);
    ref->holder = id;
    ref->pidfd = std::move(pidfd);
    return 0;
}

/* Whether pid still runs: false for a process that has ended but is not yet reaped by its parent
 * (state Z or X) or is gone. 0 or the error that kept the lookup from telling. */
int running(pid_t pid, bool *runs)
{
    *runs = false;
    char buf[512];
    if (qlProcRead(pid, "stat", buf, sizeof buf) < 0)
        return lookupFailed(errno) ? errno : 0;
    const char *close = strrchr(buf, ')'); /* the name before it may hold anything */
    *runs = close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X' && close[2] != '\0';
    return 0;
}

/* Whether the pid namespace open on fd (which this call takes) is key or lies below it. 0 or the
 * error that kept the lookup from telling. */
int nsWithin(QlFd fd, const NsKey &key, bool *within)
{
    *within = false;
    for (int depth = 0; depth <= kMaxPidNsDepth; depth++) {
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return lookupFailed(errno) ? errno : 0;
        if (st.st_dev == key.dev && st.st_ino == key.ino) {
            *within = true;
            return 0;
        }
        /* EPERM above the caller's own pid namespace: the walk left without meeting key */
        int parent = ioctl(fd.get(), NS_GET_PARENT);
        if (parent < 0)
            return lookupFailed(errno) ? errno : 0;
        fd.reset(parent);
    }
    return 0;
}

/* Whether pid is a member: a process of the namespace, or of one below it, other than the holder,
 * ended or not. 0 or the error that kept the lookup from telling. */
int memberOf(const NsRef &ns, pid_t pid, bool *member)
{
    *member = false;
    if (pid <= 0 || pid == ns.holder)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(pid));
    QlFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return lookupFailed(errno) ? errno : 0;
    return nsWithin(std::move(fd), ns.key, member);
}

/* Calls visit(pid, runs) for every member, running or ended, until it returns false. 0 or an error
 * number. */
template <typename Visit>
int forEachMemberEndedOrNot(const NsRef &ns, Visit visit)
{
    QlOwner<DIR, closedir> dir(opendir("/proc"));
    if (!dir)
        return errno;
    int err = 0;
    struct dirent *e;
    while (err == 0 && (e = readdir(dir.get())) != nullptr) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        bool member = false, runs = false;
        if (*end != '\0' || pid <= 0)
            continue;
        err = memberOf(ns, static_cast<pid_t>(pid), &member);
        if (err == 0 && member)
            err = running(static_cast<pid_t>(pid), &runs);
        if (err == 0 && member && !visit(static_cast<pid_t>(pid), runs))
            break;
    }
    return err;
}

/* Calls visit(pid) for every running member until it returns false. An ended process that waits for
 * its parent to reap it is left out: its parent may be waiting for us. 0 or an error number. */
template <typename Visit>
int forEachMember(const NsRef &ns, Visit visit)
{
    return forEachMemberEndedOrNot(ns, [&](pid_t pid, bool runs) { return !runs || visit(pid); });
}

/* Signals pid through a descriptor, after checking that the process it holds is a member. 0, ESRCH
 * when it is not (or no longer) one, or the error of the signal. */
int signalMember(const NsRef &ns, pid_t pid, int hostSignal)
{
    QlFd pfd(pidfdOpen(pid, 0));
    if (!pfd.valid())
        return lookupErr(errno);
    bool member = false;
    int err = memberOf(ns, pid, &member);
    if (err != 0 || !member)
        return err != 0 ? err : ESRCH;
    return pidfdSignal(pfd.get(), hostSignal, nullptr, 0) == 0 ? 0 : errno;
}

} // namespace

int qlNsOpenEntry(int id, QlNsEntry *entry)
{
    NsRef ns;
    int err = openNs(id, &ns);
    if (err != 0)
        return err;
    auto openProc = [id](const char *what, int flags) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/%s", id, what);
        return QlFd(open(path, flags | O_CLOEXEC));
    };
    entry->pidNs = openProc("ns/pid", O_RDONLY);
    entry->mntNs = openProc("ns/mnt", O_RDONLY);
    entry->ipcNs = openProc("ns/ipc", O_RDONLY);
    entry->root = openProc("root", O_PATH | O_DIRECTORY);
    QlFd work = openProc("cwd", O_PATH | O_DIRECTORY);
    if (!entry->pidNs.valid() || !entry->mntNs.valid() || !entry->ipcNs.valid() || !entry->root.valid() ||
        !work.valid() || pidfdSignal(ns.pidfd.get(), 0, nullptr, 0) != 0)
        return lookupErr(errno);
    /* A holder with a root works from outside it; without one, from its root. */
    struct stat a, b;
    if (fstat(entry->root.get(), &a) != 0 || fstat(work.get(), &b) != 0)
        return ESRCH;
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? EINVAL : 0;
}

extern "C" STATUS qmnsKill(int nsId, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (host < 0)
        return qlFail(EINVAL);
    NsRef ns;
    if (int err = openNs(nsId, &ns); err != 0)
        return qlFail(err);
    int firstErr = 0;
    int err = forEachMember(ns, [&](pid_t pid) {
        int e = signalMember(ns, pid, host);
        if (e != 0 && e != ESRCH && firstErr == 0)
            firstErr = e;
        return true;
    });
    return qlNsResult(err != 0 ? err : firstErr);
}

extern "C" STATUS qmnsInUse(int nsId, BOOL *pInUse)
{
    if (pInUse == nullptr)
        return qlFail(EINVAL);
    NsRef ns;
    if (int err = openNs(nsId, &ns); err != 0)
        return qlFail(err);
    bool found = false;
    int err = forEachMember(ns, [&](pid_t) {
        found = true;
        return false;
    });
    if (err != 0)
        return qlFail(err);
    *pInUse = found ? TRUE : FALSE;
    return OK;
}

extern "C" STATUS qmnsPidIn(int nsId, pid_t pid, BOOL *pIn)
{
    if (pIn == nullptr)
        return qlFail(EINVAL);
    NsRef ns;
    if (int err = openNs(nsId, &ns); err != 0)
        return qlFail(err);
    bool member = false;
    if (int err = memberOf(ns, pid, &member); err != 0)
        return qlFail(err);
    *pIn = member ? TRUE : FALSE;
    return OK;
}

extern "C" STATUS qmnsPidKill(int nsId, pid_t pid, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (pid <= 0 || host < 0)
        return qlFail(EINVAL);
    NsRef ns;
    if (int err = openNs(nsId, &ns); err != 0)
        return qlFail(err);
    return qlNsResult(signalMember(ns, pid, host));
}

int qlNsLetGo(pid_t holder, bool *done, bool *endedWait)
{
    *done = false;
    *endedWait = false;
    NsRef ns;
    ns.holder = holder;
    if (!pidNsOf(holder, &ns.key)) {
        *done = !lookupFailed(errno);
        return *done ? 0 : errno;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(holder));
    QlFd mnt(open(path, O_RDONLY | O_CLOEXEC));
    if (mnt.valid() || lookupFailed(errno))
        return mnt.valid() ? 0 : errno;
    bool runs = false, ended = false;
    int err = forEachMemberEndedOrNot(ns, [&](pid_t, bool memberRuns) {
        (memberRuns ? runs : ended) = true;
        return !memberRuns;
    });
    *done = err == 0 && !runs;
    *endedWait = *done && ended;
    return err;
}
