/* qlNamespace.cpp - namespaces: a mount and pid namespace kept alive by a holder process.
 *
 * qmnsCreate clones a holder that is pid 1 of a new pid namespace in a new mount namespace whose
 * mounts never propagate back to the host. The holder makes the namespace's mounts on request over
 * a socket pair and ends when the socket closes: at qmnsDelete, or when the process that created it
 * exits. As pid 1, its end takes every process of the namespace with it, and the mount namespace
 * goes with its last member. The holder is cloned from a possibly multi-threaded process, so it
 * makes system calls only (no allocation, no locks) and never returns.
 *
 * A namespace's id is the holder's pid, so other processes (the spawner) can name it. Before a
 * number is used it is checked to be a live holder; processes of the namespace are found by their
 * pid-namespace link under /proc and signalled through process descriptors, so a stale or reused
 * number is never signalled.
 */
#include "qlNamespace.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

void QlFd::reset(int fd)
{
    if (fd_ >= 0) {
        int err = errno;
        close(fd_);
        errno = err;
    }
    fd_ = fd;
}

namespace {

/* Process descriptors, by system call: the C library's header lacks C++ linkage here. */
int pidfdOpen(pid_t pid, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int pidfdSignal(int pidfd, int sig, siginfo_t *info, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

constexpr const char *kHolderName = "qmnsHolder";
constexpr size_t kPathMax = 4096;
constexpr size_t kTypeMax = 256;
constexpr size_t kDataMax = 4096;
constexpr mode_t kMountPointMode = 0755;
constexpr mode_t kMountFileMode = 0644;
/* How long qmnsDelete waits for the holder to become reapable; longer only while a process of the
 * namespace that was spawned from outside waits to be reaped by its parent. */
constexpr int kDeleteWaitMs = 2000;

/* ---- Requests to the holder ---- */

enum class Op : int { SetRoot, ClearRoot, Mount, Umount };

struct Request {
    Op op;
    bool bind;
    bool recursive;
    uint64_t attrSet; /* MOUNT_ATTR_* bits to set */
    uint64_t attrClr; /* and to clear (bind mounts) */
    char root[kPathMax];
    char source[kPathMax];
    char target[kPathMax]; /* inside the root */
    char type[kTypeMax];
    /* file system options, each "key" or "key=value" with its NUL, ended by an empty one */
    char data[kDataMax];
};

/* ---- The holder (system calls only) ---- */

void holderReply(int sock, int err)
{
    send(sock, &err, sizeof err, MSG_NOSIGNAL);
}

int openInRoot(int rootFd, const char *path)
{
    struct open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, rootFd, path, &how, sizeof how));
}

int makeFileAt(int dirFd, const char *name)
{
    int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMountFileMode);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

bool onlySlashes(const char *p)
{
    while (*p == '/')
        p++;
    return *p == '\0';
}

/* Resolves path inside the root, making each missing component (a directory, or an empty file for
 * the last one when lastIsFile). Every prefix is resolved from the root, so neither ".." nor a
 * symbolic link leads out of it. A descriptor, or -1. */
int resolveOrMake(int rootFd, char *path, bool lastIsFile)
{
    int parent = openInRoot(rootFd, "/");
    char *p = path;
    while (parent >= 0) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return parent;
        char *end = p;
        while (*end != '\0' && *end != '/')
            end++;
        bool last = onlySlashes(end);
        char saved = *end;
        *end = '\0';
        int fd = openInRoot(rootFd, path);
        if (fd < 0 && errno == ENOENT) {
            int made = (last && lastIsFile) ? makeFileAt(parent, p) : mkdirat(parent, p, kMountPointMode);
            fd = made == 0 ? openInRoot(rootFd, path) : -1;
        }
        *end = saved;
        int err = errno;
        close(parent);
        errno = err;
        parent = fd;
        p = end;
    }
    return -1;
}

/* A detached mount of a new file system instance. */
int newMount(Request &req)
{
    int fs = fsopen(req.type, FSOPEN_CLOEXEC);
    if (fs < 0)
        return -1;
    bool ok = req.source[0] == '\0' || fsconfig(fs, FSCONFIG_SET_STRING, "source", req.source, 0) == 0;
    for (char *opt = req.data; ok && *opt != '\0'; opt += strlen(opt) + 1) {
        char *eq = strchr(opt, '=');
        if (eq == nullptr) {
            ok = fsconfig(fs, FSCONFIG_SET_FLAG, opt, nullptr, 0) == 0;
            continue;
        }
        *eq = '\0';
        ok = fsconfig(fs, FSCONFIG_SET_STRING, opt, eq + 1, 0) == 0;
        *eq = '=';
    }
    ok = ok && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    int mnt = ok ? fsmount(fs, FSMOUNT_CLOEXEC, static_cast<unsigned>(req.attrSet)) : -1;
    int err = errno;
    close(fs);
    errno = err;
    return mnt;
}

/* A detached copy of the source tree, with the requested mount attributes. */
int bindMount(Request &req)
{
    unsigned recursive = req.recursive ? AT_RECURSIVE : 0;
    int tree = open_tree(AT_FDCWD, req.source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | recursive);
    if (tree < 0 || (req.attrSet == 0 && req.attrClr == 0))
        return tree;
    struct mount_attr attr{};
    attr.attr_set = req.attrSet;
    attr.attr_clr = req.attrClr;
    if (mount_setattr(tree, "", AT_EMPTY_PATH | recursive, &attr, sizeof attr) == 0)
        return tree;
    int err = errno;
    close(tree);
    errno = err;
    return -1;
}

/* The mount id of fd and whether fd is the root of its mount. */
bool mountOf(int fd, uint64_t *mntId, bool *isMountRoot)
{
    struct statx sx{};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0)
        return false;
    *mntId = sx.stx_mnt_id;
    *isMountRoot = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

/* The namespace's root itself is never mounted over or unmounted. */
bool isTheRoot(int fd, int rootFd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstat(rootFd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int mountAt(Request &req, int rootFd)
{
    int src = req.bind ? bindMount(req) : newMount(req);
    if (src < 0)
        return errno;
    struct stat st;
    bool file = fstat(src, &st) == 0 && !S_ISDIR(st.st_mode);
    int dst = resolveOrMake(rootFd, req.target, file);
    int err = 0;
    if (dst < 0)
        err = errno;
    else if (isTheRoot(dst, rootFd))
        err = EINVAL;
    else if (move_mount(src, "", dst, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        err = errno;
    if (dst >= 0)
        close(dst);
    close(src);
    return err;
}

/* "/proc/self/fd/<fd>" into buf (at least 32 bytes). */
void fdPath(int fd, char *buf)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0);
    char *p = stpcpy(buf, "/proc/self/fd/");
    while (n > 0)
        *p++ = digits[--n];
    *p = '\0';
}

int umountAt(Request &req, int rootFd)
{
    int dst = openInRoot(rootFd, req.target);
    if (dst < 0)
        return errno;
    uint64_t mnt = 0;
    bool isMountRoot = false;
    int err = 0;
    if (!mountOf(dst, &mnt, &isMountRoot))
        err = errno;
    else if (!isMountRoot || isTheRoot(dst, rootFd))
        err = EINVAL;
    char path[32];
    fdPath(dst, path);
    /* Detached, because the descriptor that names the mount keeps it busy. */
    if (err == 0 && umount2(path, MNT_DETACH) != 0)
        err = errno;
    close(dst);
    return err;
}

int setRoot(const char *root, int *rootFd)
{
    if (*rootFd >= 0)
        return EBUSY;
    int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    /* The working directory marks the root for spawners, which find it under /proc. */
    if (fchdir(fd) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *rootFd = fd;
    return 0;
}

int clearRoot(int *rootFd)
{
    if (*rootFd < 0)
        return EINVAL;
    if (chdir("/") != 0)
        return errno;
    close(*rootFd);
    *rootFd = -1;
    return 0;
}

int serve(Request &req, int *rootFd)
{
    switch (req.op) {
    case Op::SetRoot:
        return setRoot(req.root, rootFd);
    case Op::ClearRoot:
        return clearRoot(rootFd);
    case Op::Mount:
        return *rootFd < 0 ? EINVAL : mountAt(req, *rootFd);
    case Op::Umount:
        return *rootFd < 0 ? EINVAL : umountAt(req, *rootFd);
    }
    return EINVAL;
}

/* Keeps only the socket (and the standard descriptors, on the null device). */
void holderDescriptors(int sock)
{
    close_range(3, static_cast<unsigned>(sock - 1), 0);
    close_range(static_cast<unsigned>(sock + 1), ~0U, 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; null >= 0 && fd <= 2; fd++)
        dup2(null, fd);
    if (null > 2)
        close(null);
}

[[noreturn]] void holderMain(int sock)
{
    holderDescriptors(sock);
    prctl(PR_SET_NAME, kHolderName, 0, 0, 0);
    /* Children that lose their parent come to pid 1; ignoring SIGCHLD reaps them. */
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 || chdir("/") != 0)
        err = errno;
    holderReply(sock, err);
    if (err != 0)
        _exit(1);
    static Request req; /* this process's own copy; the creator never touches it */
    int rootFd = -1;
    for (;;) {
        ssize_t n = recv(sock, &req, sizeof req, 0);
        if (n == 0)
            _exit(0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        holderReply(sock, n == static_cast<ssize_t>(sizeof req) ? serve(req, &rootFd) : EINVAL);
    }
}

/* ---- The creator's side ---- */

struct Holder {
    pid_t pid = -1;
    QlFd pidfd;
    QlFd sock;
    std::mutex lock;  /* one request at a time; guards sock and root */
    std::string root; /* the root as the caller named it; empty when none */
};

std::mutex gHoldersLock;
std::map<int, std::shared_ptr<Holder>> gHolders;

int failWith(int err)
{
    errnoSet(err);
    return ERROR;
}

STATUS result(int err)
{
    return err == 0 ? OK : failWith(err);
}

/* Waits for the holder to end and reaps it; if processes spawned into the namespace from outside
 * still wait for their parents, the holder cannot finish, and a thread reaps it once it has. */
void reapHolder(QlFd pidfd)
{
    struct pollfd p{pidfd.get(), POLLIN, 0};
    if (poll(&p, 1, kDeleteWaitMs) <= 0) {
        std::thread([fd = pidfd.release()] {
            struct pollfd q{fd, POLLIN, 0};
            while (poll(&q, 1, -1) < 0 && errno == EINTR) {
            }
            siginfo_t info;
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
            close(fd);
        }).detach();
        return;
    }
    siginfo_t info;
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED);
}

void endHolder(Holder &h)
{
    h.sock.reset();
    pidfdSignal(h.pidfd.get(), SIGKILL, nullptr, 0);
    reapHolder(std::move(h.pidfd));
}

/* Clones the holder; its pid, or -1 with errno set. */
pid_t startHolder(QlFd *pidfdOut, QlFd *sockOut)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    QlFd mine(sv[0]), theirs(sv[1]);
    int pidfd = -1;
    struct clone_args args{};
    args.flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0)
        return -1;
    if (pid == 0)
        holderMain(theirs.get());
    theirs.reset();
    QlFd pfd(pidfd);
    int err = 0;
    ssize_t n;
    while ((n = recv(mine.get(), &err, sizeof err, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof err) || err != 0) {
        pidfdSignal(pfd.get(), SIGKILL, nullptr, 0);
        siginfo_t info;
        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pfd.get()), &info, WEXITED);
        errno = err != 0 ? err : ECHILD;
        return -1;
    }
    *pidfdOut = std::move(pfd);
    *sockOut = std::move(mine);
    return static_cast<pid_t>(pid);
}

/* The holder of a namespace this process made, or NULL with ESRCH. */
std::shared_ptr<Holder> ownHolder(int id)
{
    std::lock_guard<std::mutex> g(gHoldersLock);
    auto it = gHolders.find(id);
    if (it == gHolders.end() || pidfdSignal(it->second->pidfd.get(), 0, nullptr, 0) != 0) {
        errnoSet(ESRCH);
        return nullptr;
    }
    return it->second;
}

int ask(Holder &h, Request &req)
{
    if (!h.sock.valid())
        return ESRCH;
    if (send(h.sock.get(), &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
        return ESRCH;
    int err = 0;
    ssize_t n;
    while ((n = recv(h.sock.get(), &err, sizeof err, 0)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof err) ? err : ESRCH;
}

bool copyField(char *dst, size_t size, const std::string &src)
{
    if (src.size() >= size)
        return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

std::string normalRoot(const char *rootPath)
{
    std::string r(rootPath);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

/* ---- Mount options ---- */

struct AttrOption {
    const char *name;
    uint64_t set;
    uint64_t clr;
};

constexpr AttrOption kAttrOptions[] = {
    {"ro", MOUNT_ATTR_RDONLY, 0},
    {"rw", 0, MOUNT_ATTR_RDONLY},
    {"nosuid", MOUNT_ATTR_NOSUID, 0},
    {"suid", 0, MOUNT_ATTR_NOSUID},
    {"nodev", MOUNT_ATTR_NODEV, 0},
    {"dev", 0, MOUNT_ATTR_NODEV},
    {"noexec", MOUNT_ATTR_NOEXEC, 0},
    {"exec", 0, MOUNT_ATTR_NOEXEC},
    {"nodiratime", MOUNT_ATTR_NODIRATIME, 0},
    {"diratime", 0, MOUNT_ATTR_NODIRATIME},
};

constexpr AttrOption kAtimeOptions[] = {
    {"relatime", MOUNT_ATTR_RELATIME, MOUNT_ATTR__ATIME},
    {"noatime", MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME},
    {"strictatime", MOUNT_ATTR_STRICTATIME, MOUNT_ATTR__ATIME},
};

/* Options with no effect here: every mount of a namespace already stays inside it. */
constexpr const char *kIgnoredOptions[] = {"defaults", "private", "rprivate", "shared", "rshared",
                                           "slave", "rslave", "unbindable", "runbindable"};

bool applyAttr(const char *opt, Request &req)
{
    for (const AttrOption &a : kAttrOptions) {
        if (strcmp(opt, a.name) == 0) {
            req.attrSet = (req.attrSet & ~a.clr) | a.set;
            req.attrClr = (req.attrClr & ~a.set) | a.clr;
            return true;
        }
    }
    for (const AttrOption &a : kAtimeOptions) {
        if (strcmp(opt, a.name) == 0) {
            req.attrSet = (req.attrSet & ~MOUNT_ATTR__ATIME) | a.set;
            req.attrClr |= a.clr;
            return true;
        }
    }
    return false;
}

bool ignored(const char *opt)
{
    for (const char *name : kIgnoredOptions) {
        if (strcmp(opt, name) == 0)
            return true;
    }
    return false;
}

/* Sorts the options into bind, mount attributes and file system data. 0 or an error number. */
int parseOptions(const char *const options[], Request &req)
{
    size_t used = 0;
    for (size_t i = 0; options != nullptr && options[i] != nullptr; i++) {
        const char *opt = options[i];
        if (strcmp(opt, "bind") == 0 || strcmp(opt, "rbind") == 0) {
            req.bind = true;
            req.recursive = opt[0] == 'r';
            continue;
        }
        if (opt[0] == '\0' || ignored(opt) || applyAttr(opt, req))
            continue;
        size_t len = strlen(opt) + 1;
        if (used + len + 1 > sizeof req.data)
            return QMC_ENAMETOOLONG;
        memcpy(req.data + used, opt, len);
        used += len;
    }
    req.data[used] = '\0';
    return 0;
}

/* Fills a mount request from the caller's arguments. 0 or an error number. */
int mountRequest(const char *source, const char *destination, const char *type, const char *const options[],
                 Request &req)
{
    int err = parseOptions(options, req);
    if (err != 0)
        return err;
    std::string t = type != nullptr ? type : "";
    if (t == "bind") {
        req.bind = true;
    }
    if (req.bind && req.data[0] != '\0')
        return EINVAL; /* file system options mean nothing to a bind mount */
    if (!req.bind && t.empty())
        return EINVAL;
    std::string src = source != nullptr ? source : "";
    if (req.bind) {
        if (src.empty() || src[0] != '/')
            return EINVAL;
        src = qlHostPath(src.c_str());
    }
    if (!copyField(req.source, sizeof req.source, src) || !copyField(req.target, sizeof req.target, destination) ||
        !copyField(req.type, sizeof req.type, t))
        return QMC_ENAMETOOLONG;
    return 0;
}

/* 0, or EINVAL unless rootPath names the holder's root. Called with the holder locked. */
int checkRoot(const Holder &h, const char *rootPath)
{
    return (rootPath != nullptr && !h.root.empty() && h.root == normalRoot(rootPath)) ? 0 : EINVAL;
}

STATUS mountOrUmount(Op op, int id, const char *rootPath, const char *source, const char *destination,
                     const char *type, const char *const options[])
{
    std::shared_ptr<Holder> h = ownHolder(id);
    if (h == nullptr)
        return ERROR;
    if (destination == nullptr || destination[0] == '\0')
        return failWith(EINVAL);
    auto req = std::make_unique<Request>();
    req->op = op;
    int err = op == Op::Mount ? mountRequest(source, destination, type, options, *req)
                              : (copyField(req->target, sizeof req->target, destination) ? 0 : QMC_ENAMETOOLONG);
    if (err != 0)
        return failWith(err);
    std::lock_guard<std::mutex> g(h->lock);
    err = checkRoot(*h, rootPath);
    return result(err != 0 ? err : ask(*h, *req));
}

/* ---- Finding the processes of a namespace ---- */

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

/* True when pid is a holder: named as one, and pid 1 of a pid namespace below ours. */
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
    if (status.find(std::string("Name:\t") + kHolderName + "\n") == std::string::npos)
        return false;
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

bool isMember(const NsRef &ns, pid_t pid)
{
    NsKey key;
    return pid > 0 && pid != ns.holder && pidNsOf(pid, &key) && key == ns.key;
}

/* Calls visit(pid) for every process of the namespace until it returns false. 0 or an error number. */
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
        if (*end != '\0' || pid <= 0 || !isMember(ns, static_cast<pid_t>(pid)))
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
    entry->root = openProc("cwd", O_PATH | O_DIRECTORY);
    QlFd top = openProc("root", O_PATH | O_DIRECTORY);
    if (!entry->pidNs.valid() || !entry->mntNs.valid() || !entry->root.valid() || !top.valid() ||
        pidfdSignal(ns.pidfd.get(), 0, nullptr, 0) != 0)
        return ESRCH;
    /* Without a root the holder works from the namespace's top. */
    struct stat a, b;
    if (fstat(entry->root.get(), &a) != 0 || fstat(top.get(), &b) != 0)
        return ESRCH;
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? EINVAL : 0;
}

extern "C" int qmnsCreate(int flags)
{
    if (flags != QL_NS_DEFAULT)
        return failWith(QMC_ENOTSUP);
    auto h = std::make_shared<Holder>();
    h->pid = startHolder(&h->pidfd, &h->sock);
    if (h->pid < 0)
        return ERROR;
    std::lock_guard<std::mutex> g(gHoldersLock);
    gHolders[h->pid] = h;
    return h->pid;
}

extern "C" STATUS qmnsRootfsCreate(int nsId, const char *rootPath, const char *)
{
    if (rootPath == nullptr || rootPath[0] != '/')
        return failWith(EINVAL);
    std::shared_ptr<Holder> h = ownHolder(nsId);
    if (h == nullptr)
        return ERROR;
    auto req = std::make_unique<Request>();
    req->op = Op::SetRoot;
    if (!copyField(req->root, sizeof req->root, qlHostPath(rootPath)))
        return failWith(QMC_ENAMETOOLONG);
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->root.empty())
        return failWith(EBUSY);
    int err = ask(*h, *req);
    if (err == 0)
        h->root = normalRoot(rootPath);
    return result(err);
}

extern "C" STATUS qmnsRootfsDestroy(int nsId, const char *rootPath, const char *)
{
    std::shared_ptr<Holder> h = ownHolder(nsId);
    if (h == nullptr)
        return ERROR;
    auto req = std::make_unique<Request>();
    req->op = Op::ClearRoot;
    std::lock_guard<std::mutex> g(h->lock);
    int err = checkRoot(*h, rootPath);
    if (err == 0)
        err = ask(*h, *req);
    if (err == 0)
        h->root.clear();
    return result(err);
}

extern "C" STATUS qmnsMount(int nsId, const char *rootPath, const char *source, const char *destination,
                            const char *type, const char *const options[])
{
    return mountOrUmount(Op::Mount, nsId, rootPath, source, destination, type, options);
}

extern "C" STATUS qmnsUmount(int nsId, const char *rootPath, const char *source, const char *destination,
                             const char *type, const char *const options[])
{
    return mountOrUmount(Op::Umount, nsId, rootPath, source, destination, type, options);
}

extern "C" STATUS qmnsDelete(int nsId)
{
    std::shared_ptr<Holder> h;
    {
        std::lock_guard<std::mutex> g(gHoldersLock);
        auto it = gHolders.find(nsId);
        if (it == gHolders.end())
            return failWith(ESRCH);
        h = it->second;
        gHolders.erase(it);
    }
    std::lock_guard<std::mutex> g(h->lock);
    endHolder(*h);
    return OK;
}

extern "C" STATUS qmnsKill(int nsId, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (host < 0)
        return failWith(EINVAL);
    NsRef ns;
    if (openNs(nsId, &ns) != 0)
        return failWith(ESRCH);
    int firstErr = 0;
    int err = forEachMember(ns, [&](pid_t pid) {
        int e = signalMember(ns, pid, host);
        if (e != 0 && e != ESRCH && firstErr == 0)
            firstErr = e;
        return true;
    });
    return result(err != 0 ? err : firstErr);
}

extern "C" STATUS qmnsInUse(int nsId, BOOL *pInUse)
{
    if (pInUse == nullptr)
        return failWith(EINVAL);
    NsRef ns;
    if (openNs(nsId, &ns) != 0)
        return failWith(ESRCH);
    bool found = false;
    int err = forEachMember(ns, [&](pid_t) {
        found = true;
        return false;
    });
    if (err != 0)
        return failWith(err);
    *pInUse = found ? TRUE : FALSE;
    return OK;
}

extern "C" STATUS qmnsPidIn(int nsId, pid_t pid, BOOL *pIn)
{
    if (pIn == nullptr)
        return failWith(EINVAL);
    NsRef ns;
    if (openNs(nsId, &ns) != 0)
        return failWith(ESRCH);
    *pIn = isMember(ns, pid) ? TRUE : FALSE;
    return OK;
}

extern "C" STATUS qmnsPidKill(int nsId, pid_t pid, int targetSignal)
{
    int host = qlSignalToHost(targetSignal);
    if (pid <= 0 || host < 0)
        return failWith(EINVAL);
    NsRef ns;
    if (openNs(nsId, &ns) != 0)
        return failWith(ESRCH);
    return result(signalMember(ns, pid, host));
}
