/* qlNamespace.h - namespace pieces shared inside the layer: process descriptors and what the spawner
 * needs to enter a namespace (not part of the public interface). */
#ifndef QL_NAMESPACE_H
#define QL_NAMESPACE_H

#include "qlGuard.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

/* OK for 0, else ERROR with the error number err. */
inline STATUS qlNsResult(int err)
{
    return err == 0 ? OK : qlFail(err);
}

/* Process descriptors, by system call: the C library's header lacks C++ linkage here. */
inline int pidfdOpen(pid_t pid, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfdSignal(int pidfd, int sig, siginfo_t *info, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

/* The descriptors a child needs to enter a namespace: its pid, mount and IPC namespaces and its
 * root. */
struct QlNsEntry {
    QlFd pidNs;
    QlFd mntNs;
    QlFd ipcNs;
    QlFd root;
};

/* Opens namespace id for entering, after checking that id names a live holder that has a root.
 * 0, or the error number (ESRCH for no such namespace, EINVAL when it has no root). */
int qlNsOpenEntry(int id, QlNsEntry *entry);

/* Whether the namespace of holder, which has been killed, has let go of its mounts: the holder and
 * every process of the namespace have left their mount namespace (ended ones may still wait to be
 * reaped; *endedWait says whether one does, which keeps the holder from ending). The caller keeps
 * holder from being reaped meanwhile. 0, or the error that kept the lookup from telling. */
int qlNsLetGo(pid_t holder, bool *done, bool *endedWait);

#endif /* QL_NAMESPACE_H */
