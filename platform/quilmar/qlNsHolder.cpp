/* qlNsHolder.cpp - the holder: pid 1 of a namespace, making its mounts on request.
 *
 * The holder is cloned from a possibly multi-threaded process, so it makes system calls only (no
 * allocation, no locks) and never returns. Its mounts are slaves of the host's, so nothing mounted
 * here propagates out. Mount destinations are resolved inside the namespace's root, which the
 * holder also keeps as its working directory, where spawners find it. It ends when its socket closes.
 */
#include "qlGuard.h"
#include "qlNsHolder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr mode_t kMountPointMode = 0755;
constexpr mode_t kMountFileMode = 0644;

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
    QlFd parent(openInRoot(rootFd, "/"));
    char *p = path;
    while (parent.valid()) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return parent.release();
        char *end = p;
        while (*end != '\0' && *end != '/')
            end++;
        bool last = onlySlashes(end);
        char saved = *end;
        *end = '\0';
        int fd = openInRoot(rootFd, path);
        if (fd < 0 && errno == ENOENT) {
            int made = (last && lastIsFile) ? makeFileAt(parent.get(), p) : mkdirat(parent.get(), p, kMountPointMode);
            fd = made == 0 ? openInRoot(rootFd, path) : -1;
        }
        *end = saved;
        parent.reset(fd);
        p = end;
    }
    return -1;
}

/* A detached mount of a new file system instance. */
int newMount(QlNsRequest &req)
{
    QlFd fsFd(fsopen(req.type, FSOPEN_CLOEXEC));
    int fs = fsFd.get();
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
    return ok ? fsmount(fs, FSMOUNT_CLOEXEC, static_cast<unsigned>(req.attrSet)) : -1;
}

/* A detached copy of the source tree, with the requested mount attributes. */
int bindMount(QlNsRequest &req)
{
    unsigned recursive = req.recursive ? AT_RECURSIVE : 0;
    QlFd tree(open_tree(AT_FDCWD, req.source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | recursive));
    if (!tree.valid() || (req.attrSet == 0 && req.attrClr == 0))
        return tree.release();
    struct mount_attr attr{};
    attr.attr_set = req.attrSet;
    attr.attr_clr = req.attrClr;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH | recursive, &attr, sizeof attr) == 0)
        return tree.release();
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

int mountAt(QlNsRequest &req, int rootFd)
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

int umountAt(QlNsRequest &req, int rootFd)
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

int serve(QlNsRequest &req, int *rootFd)
{
    switch (req.op) {
    case QlNsOp::SetRoot:
        return setRoot(req.root, rootFd);
    case QlNsOp::ClearRoot:
        return clearRoot(rootFd);
    case QlNsOp::Mount:
        return *rootFd < 0 ? EINVAL : mountAt(req, *rootFd);
    case QlNsOp::Umount:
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

} // namespace

[[noreturn]] void qlNsHolderMain(int sock)
{
    holderDescriptors(sock);
    prctl(PR_SET_NAME, QL_NS_HOLDER_NAME, 0, 0, 0);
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
    static QlNsRequest req; /* this process's own copy; the creator never touches it */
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

