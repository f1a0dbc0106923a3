/* qlSpawn.cpp - starting processes with the target's spawn attributes.
 *
 * fork + exec. The child applies the attributes and reports any failure, its own or exec's, as an
 * error number over a close-on-exec pipe, so the caller learns whether the program started. To
 * place the child in a namespace, the calling thread enters the namespace's pid namespace for its
 * children just around the fork (the process stays the caller's child, which the caller waits
 * for); the child then enters the mount and IPC namespaces and the namespace's root, and gives up
 * what a process of a container must not have before exec: every capability outside the reduced
 * set below, and the gain of privileges by exec (no_new_privs).
 */
#include "qlBoundary.h"
#include "qlNamespace.h"
#include "qlOverlay.h"
#include "qlSyscallFilter.h"
#include "quilmar.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

/* Which attributes were given (qlPosixSpawnattr_t.set). */
enum : unsigned {
    kSetPriority = 0x01,
    kSetStackSize = 0x02,
    kSetOptions = 0x04,
    kSetTaskOptions = 0x08,
    kSetNs = 0x10,
    kSetCwd = 0x20,
    kSetFlags = 0x40,
};

/* The capabilities a container's processes keep: the usual default of container tools minus what is
 * safe only behind a device cgroup or a network namespace of its own, neither of which a namespace
 * has here (so no MKNOD and no NET_RAW). Everything else (SYS_ADMIN, SYS_MODULE, SYS_RAWIO,
 * SYS_PTRACE, SYS_BOOT, SYS_TIME, NET_ADMIN, ...) goes, from the bounding set as well. */
constexpr int kContainerCaps[] = {CAP_CHOWN,  CAP_DAC_OVERRIDE, CAP_FOWNER,           CAP_FSETID,
                                  CAP_KILL,   CAP_SETGID,       CAP_SETUID,           CAP_SETPCAP,
                                  CAP_SETFCAP, CAP_NET_BIND_SERVICE, CAP_SYS_CHROOT, CAP_AUDIT_WRITE};
constexpr int kCapsMax = 64;

constexpr int kDefaultPriority = 100;
constexpr int kExecFailedStatus = 127;

/* Sets errno to err and returns it: the spawn calls report their error number as their result. */
int spawnError(int err)
{
    errnoSet(err);
    return err;
}

/* 100 (the usual default) .. 255 (lowest) onto nice 0 .. 19. A priority above the usual one runs at
 * nice 0: the priority comes from an image's labels, and a container must not take the host's CPU
 * from everything else (nor, as root, get a negative nice). */
int niceOf(int priority)
{
    if (priority <= kDefaultPriority)
        return 0;
    return (priority - kDefaultPriority) * 19 / (QL_PRIORITY_MAX - kDefaultPriority);
}

/* Everything the child needs, prepared before the fork: the child only makes system calls. */
struct ChildPlan {
    const char *exec = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    bool setNice = false;
    int nice = 0;
    rlim_t stackSize = 0;
    const char *cwd = nullptr;
    int mntNs = -1; /* with a namespace: its descriptors, and the child runs as a container's process */
    int ipcNs = -1;
    int root = -1;
    const QlSyscallFilter *filter = nullptr; /* with a namespace */
    int errPipe = -1;
};

void raiseStackLimit(rlim_t want)
{
    struct rlimit rl;
    if (want == 0 || getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want)
        return;
    rl.rlim_cur = (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) ? rl.rlim_max : want;
    setrlimit(RLIMIT_STACK, &rl);
}

/* Default actions for every signal, then an empty mask (signals stay blocked until the actions are
 * reset, so none reaches a handler of the parent's). */
void resetSignals()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool keptCap(int cap)
{
    for (int c : kContainerCaps) {
        if (c == cap)
            return true;
    }
    return false;
}

/* Leaves the container's capability set in the bounding, permitted, effective and inheritable sets,
 * none ambient, and sets no_new_privs. */
bool dropPrivileges()
{
    for (int cap = 0; cap < kCapsMax; cap++) {
        if (!keptCap(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    struct __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int c : kContainerCaps) {
        data[c / 32].permitted |= 1U << (c % 32);
        data[c / 32].effective |= 1U << (c % 32);
    }
    if (syscall(SYS_capset, &hdr, data) != 0)
        return false;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

/* A session of its own, without a controlling terminal: a process that shared the caller's could push
 * input into the caller's terminal or signal its jobs. And a fresh, empty session keyring: keyrings
 * are not namespaced, and the caller's holds the caller's keys (the filter refuses the keyring calls;
 * this keeps the kernel's own key look-ups for the process away from them too). A kernel without
 * keyrings, or a filter above this process that refuses them already, leaves none to reach. */
bool leaveCallersSession()
{
    if (setsid() < 0)
        return false;
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0)
        return true;
    return errno == ENOSYS || errno == EPERM;
}

/* A container's process inherits nothing of the client's scheduling: the client may run at a
 * real-time policy or I/O class, with limits that let it raise its priority (RLIMIT_RTPRIO,
 * RLIMIT_NICE), or shielded from the out-of-memory killer. The process starts at the usual policy and
 * I/O priority (its nice value is set from its priority afterwards), with no room in its limits to
 * raise either, and with an out-of-memory score adjustment of at least 0. Runs before the namespace is
 * entered, while the host's /proc is at hand. */
bool leaveCallersScheduling()
{
    struct sched_param usual = {};
    struct rlimit none = {0, 0};
    if (sched_setscheduler(0, SCHED_OTHER, &usual) != 0 ||
        syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) != 0 ||
        setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0)
        return false;
    int fd = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[16] = {};
    bool ok = read(fd, text, sizeof text - 1) > 0;
    if (ok && text[0] == '-')
        ok = pwrite(fd, "0", 1, 0) == 1;
    close(fd);
    return ok;
}

/* The Landlock ABI that scopes abstract Unix sockets (Linux 6.12), and its ruleset attribute, which
 * older kernel headers lack. */
constexpr long kLandlockScopeAbi = 6;
constexpr uint64_t kScopeAbstractUnixSocket = 1;
struct LandlockScopeAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

/* Abstract Unix sockets are named in the network namespace, which a container shares with the host:
 * a host service that trusts its peer's user id (root, or any user the container turns into) would
 * take the container's process for a program of that user. A Landlock scope keeps the process and its
 * descendants from connecting or sending to abstract sockets made outside the container; those its
 * own processes make stay reachable. A kernel without the scope (before Linux 6.12, or with Landlock
 * off) leaves the host's reachable. Needs no_new_privs. */
bool leaveHostAbstractSockets()
{
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < kLandlockScopeAbi)
        return true;
    LandlockScopeAttr attr = {0, 0, kScopeAbstractUnixSocket};
    int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return false;
    bool ok = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok;
}

/* What turns the child into a container's process, last before exec. */
bool becomeContained(const ChildPlan &plan)
{
    return leaveCallersSession() && dropPrivileges() && leaveHostAbstractSockets() &&
           plan.filter->load() == 0;
}

[[noreturn]] void childMain(const ChildPlan &plan)
{
    resetSignals();
    bool ok = true;
    /* Entering a mount namespace needs file-system attributes of our own, which a helper thread of
     * a runtime (a sanitizer's) could share with this child. */
    if (plan.mntNs >= 0)
        ok = leaveCallersScheduling() && unshare(CLONE_FS) == 0 && setns(plan.ipcNs, CLONE_NEWIPC) == 0 &&
             setns(plan.mntNs, CLONE_NEWNS) == 0 && fchdir(plan.root) == 0 && chroot(".") == 0;
    ok = ok && (plan.cwd == nullptr || chdir(plan.cwd) == 0);
    ok = ok && (!plan.setNice || setpriority(PRIO_PROCESS, 0, plan.nice) == 0);
    if (ok)
        raiseStackLimit(plan.stackSize);
    ok = ok && (plan.mntNs < 0 || becomeContained(plan));
    if (ok) {
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execve(plan.exec, plan.argv, plan.envp);
    }
    int err = errno;
    while (write(plan.errPipe, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(kExecFailedStatus);
}

/* The executable's path inside the namespace's root: what follows the first prefix of the host path
 * that is the root itself. An executable outside the root is refused (ENOENT). */
int insidePath(const std::string &hostPath, int rootFd, std::string *inside)
{
    struct stat root;
    if (hostPath.empty() || hostPath[0] != '/')
        return EINVAL;
    if (fstat(rootFd, &root) != 0)
        return errno;
    for (size_t pos = hostPath.find('/', 1); pos != std::string::npos; pos = hostPath.find('/', pos + 1)) {
        struct stat st;
        if (stat(hostPath.substr(0, pos).c_str(), &st) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
            *inside = hostPath.substr(pos);
            return 0;
        }
    }
    return ENOENT;
}

/* Forks, in the namespace's pid namespace when pidNs is valid. The child's pid, or -1 with errno. */
pid_t forkInto(const QlFd &pidNs)
{
    if (!pidNs.valid())
        return fork();
    QlFd own(open("/proc/thread-self/ns/pid_for_children", O_RDONLY | O_CLOEXEC));
    if (!own.valid() || setns(pidNs.get(), CLONE_NEWPID) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0)
        return 0;
    int err = errno;
    if (setns(own.get(), CLONE_NEWPID) != 0) {
        /* This thread's later children would land in the namespace: refuse rather than go on. */
        err = errno;
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        child = -1;
    }
    errno = err;
    return child;
}

/* Forks the child with all signals blocked and waits for its report. 0 with *pid set, or the error
 * number. */
int startChild(ChildPlan &plan, const QlFd &pidNs, pid_t *pid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    QlFd readEnd(fds[0]), writeEnd(fds[1]);
    plan.errPipe = writeEnd.get();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = forkInto(pidNs);
    if (child == 0)
        childMain(plan);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0)
        return err;
    writeEnd.reset();
    int childErr = 0;
    ssize_t n;
    while ((n = read(readEnd.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        *pid = child;
        return 0;
    }
    qlWaitpid(child, nullptr, 0);
    return n == static_cast<ssize_t>(sizeof childErr) ? childErr : EIO;
}

/* Stores one attribute and marks it given. */
template <typename T>
int setMember(qlPosixSpawnattr_t *attr, T qlPosixSpawnattr_t::*member, T value, unsigned given)
{
    if (attr == nullptr)
        return spawnError(EINVAL);
    attr->*member = value;
    attr->set |= given;
    return 0;
}

} // namespace

extern "C" int qlPosixSpawnattrInit(qlPosixSpawnattr_t *attr)
{
    if (attr == nullptr)
        return spawnError(EINVAL);
    memset(attr, 0, sizeof *attr);
    attr->priority = kDefaultPriority;
    return 0;
}

extern "C" int qlPosixSpawnattrDestroy(qlPosixSpawnattr_t *attr)
{
    return attr == nullptr ? spawnError(EINVAL) : 0;
}

extern "C" int qlPosixSpawnattrSetpriority(qlPosixSpawnattr_t *attr, int priority)
{
    if (priority < QL_PRIORITY_MIN || priority > QL_PRIORITY_MAX)
        return spawnError(EINVAL);
    return setMember(attr, &qlPosixSpawnattr_t::priority, priority, kSetPriority);
}

extern "C" int qlPosixSpawnattrSetustacksize(qlPosixSpawnattr_t *attr, size_t stackSize)
{
    return setMember(attr, &qlPosixSpawnattr_t::stackSize, stackSize, kSetStackSize);
}

extern "C" int qlPosixSpawnattrSetoptions(qlPosixSpawnattr_t *attr, int options)
{
    return setMember(attr, &qlPosixSpawnattr_t::options, options, kSetOptions);
}

extern "C" int qlPosixSpawnattrSettaskoptions(qlPosixSpawnattr_t *attr, int taskOptions)
{
    return setMember(attr, &qlPosixSpawnattr_t::taskOptions, taskOptions, kSetTaskOptions);
}

extern "C" int qlPosixSpawnattrSetns(qlPosixSpawnattr_t *attr, int nsId)
{
    if (attr == nullptr || nsId < -1)
        return spawnError(EINVAL);
    attr->nsId = nsId > 0 ? nsId : 0;
    if (nsId > 0)
        attr->set |= kSetNs;
    else
        attr->set &= ~kSetNs;
    return 0;
}

extern "C" int qlPosixSpawnattrSetcwd(qlPosixSpawnattr_t *attr, const char *cwd)
{
    if (attr == nullptr)
        return spawnError(EINVAL);
    if (cwd == nullptr) {
        attr->cwd[0] = '\0';
        attr->set &= ~kSetCwd;
        return 0;
    }
    if (strlen(cwd) >= sizeof attr->cwd)
        return spawnError(QMC_ENAMETOOLONG);
    strcpy(attr->cwd, cwd);
    attr->set |= kSetCwd;
    return 0;
}

extern "C" int qlPosixSpawnattrSetflags(qlPosixSpawnattr_t *attr, short flags)
{
    return setMember(attr, &qlPosixSpawnattr_t::flags, flags, kSetFlags);
}

extern "C" int qlPosixSpawn(pid_t *pid, const char *path, const qlPosixSpawnattr_t *attr, char *const argv[],
                            char *const envp[])
try {
    if (pid == nullptr || path == nullptr)
        return spawnError(EINVAL);
    std::string exec = qlHostPath(path);
    char *defaultArgv[] = {const_cast<char *>(path), nullptr};
    ChildPlan plan;
    plan.argv = argv != nullptr ? argv : defaultArgv;
    plan.envp = envp != nullptr ? envp : environ;
    QlNsEntry ns;
    QlSyscallFilter filter;
    if (attr != nullptr) {
        plan.setNice = (attr->set & kSetPriority) != 0;
        plan.nice = niceOf(attr->priority);
        plan.stackSize = (attr->set & kSetStackSize) ? static_cast<rlim_t>(attr->stackSize) : 0;
        plan.cwd = (attr->set & kSetCwd) ? attr->cwd : nullptr;
        if (attr->set & kSetNs) {
            int err = qlNsOpenEntry(attr->nsId, &ns);
            std::string inside;
            if (err == 0)
                err = insidePath(exec, ns.root.get(), &inside);
            if (err == 0)
                err = filter.build();
            if (err != 0)
                return spawnError(err);
            exec = inside;
            plan.mntNs = ns.mntNs.get();
            plan.ipcNs = ns.ipcNs.get();
            plan.root = ns.root.get();
            plan.filter = &filter;
        }
    }
    plan.exec = exec.c_str();
    int err = startChild(plan, ns.pidNs, pid);
    return err == 0 ? 0 : spawnError(err);
} catch (...) {
    /* only the preparation allocates, before any child exists */
    return spawnError(qlExceptionErrno());
}

extern "C" pid_t qlWaitpid(pid_t pid, int *status, int options)
{
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}
