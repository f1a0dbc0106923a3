/* qlNamespace.cpp - namespaces: made, given a root and mounts, and ended by their creator.
 *
 * qmnsCreate clones a holder (qlNsHolder.cpp) that is pid 1 of a new pid namespace in new mount and
 * IPC namespaces (the container reaches no queue of the host, the daemon's included). This side
 * keeps a table of the holders this process made, sends them their requests over a socket pair, and
 * ends them: at qmnsDelete, or, since the holder ends when its socket
 * closes, when this process exits. Every wait on a holder is bounded: one that does not answer is
 * killed, so its caller goes on. As pid 1, the holder's end takes every process of the namespace
 * with it, and the mount namespace goes with its last member.
 */
#include "qlBoundary.h"
#include "qlNamespace.h"
#include "qlNsHolder.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* How long a holder may take to answer a request: its requests are single mounts. One that does not
 * answer in time (stopped, or stuck in a file system of the container's) is killed. */
constexpr int kAnswerWaitMs = 2000;
/* How long qmnsDelete waits for the killed holder to end. It takes longer only while ended processes
 * of the namespace, spawned from outside, wait for their parents to reap them. */
constexpr int kDeleteWaitMs = 2000;
/* Longest step between two looks at whether such a holder has let go of the namespace already. */
constexpr int kLetGoStepMs = 50;

struct Holder {
    pid_t pid = -1;
    QlFd pidfd;
    QlFd sock;
    std::mutex lock;  /* one request at a time; guards sock and root */
    std::string root; /* the root as the caller named it; empty when none */
};

std::mutex gHoldersLock;
std::map<int, std::shared_ptr<Holder>> gHolders;

int elapsedMs(std::chrono::steady_clock::time_point since)
{
    auto d = std::chrono::steady_clock::now() - since;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

/* Waits up to ms for fd to become readable (a socket with data, a process descriptor whose process
 * has ended). */
bool readableWithin(int fd, int ms)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int left = ms - elapsedMs(start);
        struct pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left > 0 ? left : 0);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

/* One int answer from the holder, waiting up to kAnswerWaitMs. The bytes received, or -1 with errno
 * set (ETIMEDOUT when none came in time). */
ssize_t receiveAnswer(int sock, int *answer)
{
    if (!readableWithin(sock, kAnswerWaitMs)) {
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t n;
    while ((n = recv(sock, answer, sizeof *answer, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n;
}

/* Reaps the ended holder held by pidfd. */
void reapNow(int pidfd)
{
    siginfo_t info;
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

/* Waits, on a thread of its own, for the holder held by the process descriptor in arg to end, then
 * reaps it and closes the descriptor. */
void *reapWhenEnded(void *arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    struct pollfd q{fd, POLLIN, 0};
    while (poll(&q, 1, -1) < 0 && errno == EINTR) {
    }
    reapNow(fd);
    close(fd);
    return nullptr;
}

/* Reaps a holder that has let go of its namespace but waits for ended processes of it, spawned
 * from outside, to be reaped by their parents; a thread of its own waits for that. A plain pthread:
 * starting it needs no allocation, so a delete gets by also when memory runs out. */
void reapLater(QlFd pidfd)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t reaper;
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(pidfd.get()));
    /* without a thread the holder stays unreaped until this process ends */
    if (pthread_create(&reaper, &attr, reapWhenEnded, arg) == 0)
        (void)pidfd.release();
    pthread_attr_destroy(&attr);
}

/* Kills the holder and waits for it: 0 once it has ended (reaped) or at least let go of the
 * namespace's mounts (reaped later), ETIMEDOUT while something of the namespace may still use them,
 * or the error that kept the check from telling. */
int endHolder(Holder &h)
{
    h.sock.reset();
    pidfdSignal(h.pidfd.get(), SIGKILL, nullptr, 0);
    /* The parent that has to reap an ended process of the namespace may be the caller's own client,
     * waiting for this delete: so a holder that has let go and waits only for such a process is
     * looked for in short steps, not only once the whole wait has passed. One that waits for nothing
     * ends by itself and is reaped here. */
    auto start = std::chrono::steady_clock::now();
    for (int step = 1;; step = std::min(2 * step, kLetGoStepMs)) {
        int left = kDeleteWaitMs - elapsedMs(start);
        if (readableWithin(h.pidfd.get(), std::max(0, std::min(step, left)))) {
            reapNow(h.pidfd.get());
            h.pidfd.reset();
            return 0;
        }
        bool done = false, endedWait = false;
        int err = qlNsLetGo(h.pid, &done, &endedWait);
        bool over = left <= step;
        if (err == 0 && done && (endedWait || over)) {
            reapLater(std::move(h.pidfd));
            return 0;
        }
        /* a look that failed (no descriptor free, say) counts only once the wait is over */
        if (over)
            return err != 0 ? err : ETIMEDOUT;
    }
}

/* A holder that did not answer in time is killed: its requests fail from now on, and so the caller
 * goes on. */
void stopStalledHolder(Holder &h)
{
    h.sock.reset();
    pidfdSignal(h.pidfd.get(), SIGKILL, nullptr, 0);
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
    args.flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0)
        return -1;
    if (pid == 0)
        qlNsHolderMain(theirs.get());
    theirs.reset();
    QlFd pfd(pidfd);
    int err = 0;
    ssize_t n = receiveAnswer(mine.get(), &err);
    if (n < 0 && errno == ETIMEDOUT)
        err = ETIMEDOUT;
    if (n != static_cast<ssize_t>(sizeof err) || err != 0) {
        pidfdSignal(pfd.get(), SIGKILL, nullptr, 0);
        /* a fresh holder has no process to wait for: it ends at once */
        if (readableWithin(pfd.get(), kDeleteWaitMs))
            reapNow(pfd.get());
        else
            reapLater(std::move(pfd));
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

/* Sends a request, with the descriptor fd when it is valid, and gives the holder's answer: ESRCH when
 * the holder is gone, ETIMEDOUT when it did not answer in time (it is killed then). */
int ask(Holder &h, QlNsRequest &req, int fd = -1)
{
    if (!h.sock.valid())
        return ESRCH;
    struct iovec iov{&req, sizeof req};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    /* One request is outstanding at most, so the socket always has room for it. */
    if (sendmsg(h.sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof req))
        return ESRCH;
    int err = 0;
    ssize_t n = receiveAnswer(h.sock.get(), &err);
    if (n < 0 && errno == ETIMEDOUT) {
        stopStalledHolder(h);
        return ETIMEDOUT;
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

bool applyAttr(const char *opt, QlNsRequest &req)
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
int parseOptions(const char *const options[], QlNsRequest &req)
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

/* A detached copy of the bind source as this process sees it, with the requested mount attributes:
 * the namespace itself no longer holds the host's tree. A descriptor, or -1 with errno set. */
int bindTree(const std::string &source, const QlNsRequest &req)
{
    unsigned recursive = req.recursive ? AT_RECURSIVE : 0;
    QlFd tree(open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | recursive));
    if (!tree.valid() || (req.attrSet == 0 && req.attrClr == 0))
        return tree.release();
    struct mount_attr attr{};
    attr.attr_set = req.attrSet;
    attr.attr_clr = req.attrClr;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH | recursive, &attr, sizeof attr) == 0)
        return tree.release();
    return -1;
}

/* Fills a mount request from the caller's arguments; a bind gets its source tree in *tree. 0 or an
 * error number. */
int mountRequest(const char *source, const char *destination, const char *type, const char *const options[],
                 QlNsRequest &req, QlFd *tree)
{
    int err = parseOptions(options, req);
    if (err != 0)
        return err;
    /* Whatever the options say, nothing mounted into a container brings devices or set-id programs. */
    req.attrSet |= MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    req.attrClr &= ~static_cast<uint64_t>(MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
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
    if (req.bind) {
        tree->reset(bindTree(src, req));
        if (!tree->valid())
            return errno;
    }
    return 0;
}

/* 0, or EINVAL unless rootPath names the holder's root. Called with the holder locked. */
int checkRoot(const Holder &h, const char *rootPath)
{
    return (rootPath != nullptr && !h.root.empty() && h.root == normalRoot(rootPath)) ? 0 : EINVAL;
}

STATUS mountOrUmount(QlNsOp op, int id, const char *rootPath, const char *source, const char *destination,
                     const char *type, const char *const options[])
{
    std::shared_ptr<Holder> h = ownHolder(id);
    if (h == nullptr)
        return ERROR;
    if (destination == nullptr || destination[0] == '\0')
        return qlFail(EINVAL);
    auto req = std::make_unique<QlNsRequest>();
    req->op = op;
    QlFd tree;
    int err = op == QlNsOp::Mount ? mountRequest(source, destination, type, options, *req, &tree)
                              : (copyField(req->target, sizeof req->target, destination) ? 0 : QMC_ENAMETOOLONG);
    if (err != 0)
        return qlFail(err);
    std::lock_guard<std::mutex> g(h->lock);
    err = checkRoot(*h, rootPath);
    return qlNsResult(err != 0 ? err : ask(*h, *req, tree.get()));
}

} // namespace

/* The holder's entry in the table is made before the holder, so that once the holder runs nothing
 * can fail: a failure to make the entry leaves no holder behind. */
extern "C" int qmnsCreate(int flags)
try {
    if (flags != QL_NS_DEFAULT)
        return qlFail(QMC_ENOTSUP);
    std::map<int, std::shared_ptr<Holder>> entry;
    auto h = entry.emplace(0, std::make_shared<Holder>()).first->second;
    h->pid = startHolder(&h->pidfd, &h->sock);
    if (h->pid < 0)
        return ERROR;
    auto node = entry.extract(entry.begin());
    node.key() = h->pid;
    std::lock_guard<std::mutex> g(gHoldersLock);
    auto placed = gHolders.insert(std::move(node));
    if (!placed.inserted)
        placed.position->second = std::move(placed.node.mapped());
    return h->pid;
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS qmnsRootfsCreate(int nsId, const char *rootPath, const char *)
try {
    if (rootPath == nullptr || rootPath[0] != '/')
        return qlFail(EINVAL);
    std::shared_ptr<Holder> h = ownHolder(nsId);
    if (h == nullptr)
        return ERROR;
    auto req = std::make_unique<QlNsRequest>();
    req->op = QlNsOp::SetRoot;
    if (!copyField(req->root, sizeof req->root, qlHostPath(rootPath)))
        return qlFail(QMC_ENAMETOOLONG);
    /* made before the holder is asked: once it has its root, the record of it must not fail */
    std::string root = normalRoot(rootPath);
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->root.empty())
        return qlFail(EBUSY);
    int err = ask(*h, *req);
    if (err == 0)
        h->root = std::move(root);
    return qlNsResult(err);
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS qmnsRootfsDestroy(int nsId, const char *rootPath, const char *)
try {
    std::shared_ptr<Holder> h = ownHolder(nsId);
    if (h == nullptr)
        return ERROR;
    auto req = std::make_unique<QlNsRequest>();
    req->op = QlNsOp::ClearRoot;
    std::lock_guard<std::mutex> g(h->lock);
    int err = checkRoot(*h, rootPath);
    if (err == 0)
        err = ask(*h, *req);
    if (err == 0)
        h->root.clear();
    return qlNsResult(err);
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS qmnsMount(int nsId, const char *rootPath, const char *source, const char *destination,
                            const char *type, const char *const options[])
try {
    return mountOrUmount(QlNsOp::Mount, nsId, rootPath, source, destination, type, options);
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS qmnsUmount(int nsId, const char *rootPath, const char *source, const char *destination,
                             const char *type, const char *const options[])
try {
    return mountOrUmount(QlNsOp::Umount, nsId, rootPath, source, destination, type, options);
} catch (...) {
    return qlFailFromException(ERROR);
}

/* The namespace stays known until its holder has let go of it, so a delete that timed out can be
 * repeated. */
extern "C" STATUS qmnsDelete(int nsId)
try {
    std::shared_ptr<Holder> h;
    {
        std::lock_guard<std::mutex> g(gHoldersLock);
        auto it = gHolders.find(nsId);
        if (it == gHolders.end())
            return qlFail(ESRCH);
        h = it->second;
    }
    std::lock_guard<std::mutex> g(h->lock);
    if (int err = endHolder(*h); err != 0)
        return qlFail(err);
    std::lock_guard<std::mutex> g2(gHoldersLock);
    auto it = gHolders.find(nsId);
    if (it != gHolders.end() && it->second == h)
        gHolders.erase(it);
    return OK;
} catch (...) {
    return qlFailFromException(ERROR);
}
