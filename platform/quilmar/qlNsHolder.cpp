/* qlNsHolder.cpp - the holder: pid 1 of a namespace, making its mounts on request.
 *
 * The holder is cloned from a possibly multi-threaded process, so it makes system calls only (no
 * allocation, no locks) and never returns. Its mounts are slaves of the host's, so nothing mounted
 * here propagates out. Setting the root pivots the namespace onto it and detaches the host's tree:
 * from then on the namespace holds only the container's root, without devices or set-id programs.
 * Bind sources therefore come from the creator as detached mounts passed over the socket. Mount
 * destinations are resolved inside the root. While the namespace has a root, the holder works from
 * an empty detached file system, so its working directory differs from its root; spawners tell a
 * namespace with a root by that. It ends when its socket closes.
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

/* What the holder keeps between requests. */
struct HolderState {
    int rootFd = -1;    /* the namespace's root while it has one */
    int markFd = -1;    /* the empty file system the holder works from while it has a root */
    bool pivoted = false; /* the host's tree is gone: a root can be given only once */
};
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

/* Mounts a new file system, or the detached tree passed in (treeFd, a bind), at the destination. */
int mountAt(QlNsRequest &req, int rootFd, int treeFd)
{
    if (req.bind && treeFd < 0)
        return EINVAL;
    int src = req.bind ? dup(treeFd) : newMount(req);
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

/* Unmounts the mount whose root dst is. The namespace has no /proc of its own, so the mount is named
 * from the working directory for the moment: a directory as ".", a file by its name in its parent,
 * checked to be the same mount. */
int detachMount(int dst, uint64_t mnt, char *target, int rootFd)
{
    struct stat st;
    if (fstat(dst, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return fchdir(dst) == 0 && umount2(".", MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    size_t len = strlen(target);
    while (len > 1 && target[len - 1] == '/')
        target[--len] = '\0';
    char *slash = strrchr(target, '/');
    const char *base = slash != nullptr ? slash + 1 : target;
    if (slash != nullptr)
        *slash = '\0';
    int parent = openInRoot(rootFd, slash == target || slash == nullptr ? "/" : target);
    if (parent < 0)
        return errno;
    int err = 0;
    int again = openat(parent, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    uint64_t againMnt = 0;
    bool isRoot = false;
    if (again < 0 || !mountOf(again, &againMnt, &isRoot))
        err = errno;
    else if (againMnt != mnt || !isRoot)
        err = EINVAL;
    else if (fchdir(parent) != 0 || umount2(base, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        err = errno;
    if (again >= 0)
        close(again);
    close(parent);
    return err;
}

int umountAt(QlNsRequest &req, const HolderState &st)
{
    int dst = openInRoot(st.rootFd, req.target);
    if (dst < 0)
        return errno;
    uint64_t mnt = 0;
    bool isMountRoot = false;
    int err = 0;
    if (!mountOf(dst, &mnt, &isMountRoot))
        err = errno;
    else if (!isMountRoot || isTheRoot(dst, st.rootFd))
        err = EINVAL;
    /* Detached, because the descriptor that names the mount keeps it busy. */
    if (err == 0)
        err = detachMount(dst, mnt, req.target, st.rootFd);
    if (fchdir(st.markFd) != 0 && err == 0)
        err = errno;
    close(dst);
    return err;
}

/* An empty read-only file system attached nowhere: the holder's working directory while the
 * namespace has a root. */
int emptyMark()
{
    int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0)
        return -1;
    int mnt = -1;
    if (fsconfig(fs, FSCONFIG_SET_STRING, "size", "4k", 0) == 0 && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mnt = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    int err = errno;
    close(fs);
    errno = err;
    return mnt;
}

/* Makes root the namespace's root: a bind of it is pivoted to "/", the host's tree beneath it is
 * detached, the remaining mounts lose devices and set-id programs and stop receiving the host's
 * mount events. */
int pivotInto(const char *root, bool *pivoted)
{
    if (mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errno;
    int err = 0;
    if (chdir(root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0) {
        err = errno;
        if (chdir("/") == 0)
            umount2(root, MNT_DETACH);
        return err;
    }
    *pivoted = true;
    /* The old root now lies on top of the new one. */
    if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        return errno;
    struct mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID;
    attr.propagation = MS_PRIVATE;
    if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0)
        return errno;
    return 0;
}

int setRoot(const char *root, HolderState &st)
{
    if (st.rootFd >= 0 || st.pivoted)
        return EBUSY;
    int mark = emptyMark();
    if (mark < 0)
        return errno;
    /* Once pivoted, the host's tree is gone whatever else fails. */
    int err = pivotInto(root, &st.pivoted);
    int fd = -1;
    if (err == 0 && (fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        err = errno;
    if (err == 0 && fchdir(mark) != 0)
        err = errno;
    if (err != 0) {
        if (fd >= 0)
            close(fd);
        close(mark);
        return err;
    }
    st.rootFd = fd;
    st.markFd = mark;
    return 0;
}

/* The namespace keeps its root mounted (the host's tree is gone), but spawners no longer find one. */
int clearRoot(HolderState &st)
{
    if (st.rootFd < 0)
        return EINVAL;
    if (fchdir(st.rootFd) != 0)
        return errno;
    close(st.rootFd);
    close(st.markFd);
    st.rootFd = -1;
    st.markFd = -1;
    return 0;
}

int serve(QlNsRequest &req, HolderState &st, int treeFd)
{
    switch (req.op) {
    case QlNsOp::SetRoot:
        return setRoot(req.root, st);
    case QlNsOp::ClearRoot:
        return clearRoot(st);
    case QlNsOp::Mount:
        return st.rootFd < 0 ? EINVAL : mountAt(req, st.rootFd, treeFd);
    case QlNsOp::Umount:
        return st.rootFd < 0 ? EINVAL : umountAt(req, st);
    }
    return EINVAL;
}

/* One request and the descriptor that may come with it (-1 when none). The length, 0 at the end of
 * the socket, or -1. */
ssize_t receiveRequest(int sock, QlNsRequest &req, int *fd)
{
    struct iovec iov{&req, sizeof req};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    *fd = -1;
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    struct cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(fd, CMSG_DATA(c), sizeof(int));
    return n;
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
    static HolderState st;
    for (;;) {
        int treeFd = -1;
        ssize_t n = receiveRequest(sock, req, &treeFd);
        if (n == 0)
            _exit(0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        holderReply(sock, n == static_cast<ssize_t>(sizeof req) ? serve(req, st, treeFd) : EINVAL);
        if (treeFd >= 0)
            close(treeFd);
    }
}

