/* qlNsMembers.cpp - the processes of a namespace, found from any process.
 *
 * A namespace's id is its holder's pid. Before a number is used it is checked to be a live holder;
 * the namespace's processes are those whose pid-namespace link under /proc is the holder's, and they
 * are signalled through process descriptors, so a stale or reused number is never signalled.
 */
#include "qlNamespace.h"
#include "qlNsHolder.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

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
 * entered or signalled), and pid 1 of a pid namespace below ours. */
bool looksLikeHolder(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    QlFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0)
        return false;
    buf[n] = '\0';
    std::string status(buf);
    if (status.find(std::string("Name:\t") + QL_NS_HOLDER_NAME + "\n") == std::string::npos)
        return false;
    unsigned long uid[4];
    size_t uidAt = status.find("\nUid:");
    if (uidAt == std::string::npos ||
        sscanf(status.c_str() + uidAt, "\nUid: %lu %lu %lu %lu", &uid[0], &uid[1], &uid[2], &uid[3]) != 4)
        return false;
    for (unsigned long u : uid) {
        if (u != 0 && u != static_cast<unsigned long>(geteuid()))
            return false;
    }
    size_t at = status.find("NSpid:");
    if (at == std::string::npos)
        return false;
    std::string line = status.substr(at, status.find('\n', at) - at);
    size_t lastTab = line.rfind('\t');
    return lastTab != std::string::npos && lastTab > line.find('\t') && line.substr(lastTab + 1) == "1";
}

/* A live holder found by its number, in any process. */
struct NsRef {
    pid_t holder = -1;
    QlFd pidfd;
    NsKey key;
};

/* 0 or ESRCH. The checks on /proc are made while a descriptor holds the process, and the process is
 * seen alive afterwards, so they describe it and not a later owner of the number. */
int openNs(int id, NsRef *ref)
{
    if (id <= 1)
        return ESRCH;
    QlFd pidfd(pidfdOpen(id, 0));
    if (!pidfd.valid() || !looksLikeHolder(id) || !pidNsOf(id, &ref->key) ||
        pidfdSignal(pidfd.get(), 0, nullptr, 0) != 0)
        return ESRCH;
    ref->holder = id;
    ref->pidfd = std::move(pidfd);
    return 0;
}

/* False for a process that has ended but is not yet reaped by its parent (state Z or X). */
bool running(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    QlFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char buf[512];
    ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const char *close = strrchr(buf, ')'); /* the name before it may hold anything */
    return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X' && close[2] != '\0';
}

/* A member is a process of the namespace other than its holder, ended or not. */
bool isMember(const NsRef &ns, pid_t pid)
{
    NsKey key;
    return pid > 0 && pid != ns.holder && pidNsOf(pid, &key) && key == ns.key;
}

/* Calls visit(pid) for every running member until it returns false. An ended process that waits for
 * its parent to reap it is left out: its parent may be waiting for us. 0 or an error number. */
template <typename Visit>
int forEachMember(const NsRef &ns, Visit visit)
{
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return errno;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || !isMember(ns, static_cast<pid_t>(pid)) || !running(static_cast<pid_t>(pid)))
            continue;
        if (!visit(static_cast<pid_t>(pid)))
            break;
    }
    closedir(dir);
    return 0;
}

/* Signals pid through a descriptor, after checking that the process it holds is a member. 0, ESRCH
 * when it is not (or no longer) one, or the error of the signal. */
int signalMember(const NsRef &ns, pid_t pid, int hostSignal)
{
    QlFd pfd(pidfdOpen(pid, 0));
    if (!pfd.valid() || !isMember(ns, pid))
        return ESRCH;
    return pidfdSignal(pfd.get(), hostSignal, nullptr, 0) == 0 ? 0 : errno;
}

} // namespace

int qlNsOpenEntry(int id, QlNsEntry *entry)
{
    NsRef ns;
    if (openNs(id, &ns) != 0)
        return ESRCH;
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
        return ESRCH;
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
    if (openNs(nsId, &ns) != 0)
        return qlFail(ESRCH);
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
    if (openNs(nsId, &ns) != 0)
        return qlFail(ESRCH);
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
    if (openNs(nsId, &ns) != 0)
        return qlFail(ESRCH);
    *pIn = isMember(ns, pid) ? TRUE : FALSE;
    return OK;
}

extern "C" STATUS qmnsPidKill(int nsId, pid_t pid, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (pid <= 0 || host < 0)
        return qlFail(EINVAL);
    NsRef ns;
    if (openNs(nsId, &ns) != 0)
        return qlFail(ESRCH);
    return qlNsResult(signalMember(ns, pid, host));
}
