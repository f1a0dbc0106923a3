/* qlFile.cpp - files and directory trees with the target's rules.
 *
 * Created files and directories get exactly the requested permission bits (the umask does not
 * apply); trees are removed by descriptor so that no symbolic link is ever followed. The tree removal
 * here is the only one of both container libraries.
 */
#include "qlBoundary.h"
#include "qlGuard.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kPermMask = 07777;
constexpr const char *kTargetNull = "/null";
constexpr const char *kHostNull = "/dev/null";

int makeDirectory(const char *path, mode_t mode)
{
    if (mkdir(path, mode & kPermMask) != 0)
        return -1;
    QlFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fchmod(fd.get(), mode & kPermMask) != 0)
        return -1;
    return fd.release();
}

/* Creates with exactly mode when the file is new; an existing file is opened as it is. */
int openFile(const char *path, int flags, mode_t mode)
{
    if (!(flags & O_CREAT))
        return open(path, flags | O_CLOEXEC);
    int fd = open(path, flags | O_EXCL | O_CLOEXEC, mode & kPermMask);
    if (fd >= 0) {
        if (fchmod(fd, mode & kPermMask) != 0) {
            QlErrnoKeep keep;
            close(fd);
            unlink(path);
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL))
        return -1;
    return open(path, (flags & ~O_CREAT) | O_CLOEXEC);
}

bool isDirectory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Tree removal holds at most this many descriptors below the top, and no memory that grows with the
 * tree (listings go through one buffer on the stack, never a directory stream). A directory below the
 * deepest level held is moved up to the top under a name of its own and removed from there, so the
 * time stays linear too; where it cannot be moved, the window lets go of its highest level, and once
 * it has lost the way up the walk starts again at the top, where the emptied directories are then
 * removed. A directory that lacks its owner's read, write or search bit (a finished root file system
 * holds such) gets them before it is entered, so its owner can remove it without privileges. */
constexpr size_t kTreeLevelsOpen = 32;
constexpr size_t kListingSize = 8192;
constexpr int kMoveNameTries = 8;

struct TreeLevel {
    int fd;
    char name[NAME_MAX + 1]; /* its name in the level above */
};

enum class Scan { Empty, Descend, Failed };

/* Gives the directory `name` of dirFd its owner's read, write and search bits when it lacks one; a
 * link is never followed. A failure is left to the open or removal that needs the bits to report. */
void giveOwnerBits(int dirFd, const char *name)
{
    QlErrnoKeep keep;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmodat(dirFd, name, (st.st_mode & kPermMask) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

/* Removes every entry of the open directory dirFd that is not a directory with contents, from the
 * start of its listing. Descend with the name of the first directory that has contents, else Empty
 * once a whole listing shows nothing left (entries removed during a listing may hide others). */
Scan clearLevel(int dirFd, char *sub)
{
    alignas(struct dirent64) char buf[kListingSize];
    for (;;) {
        if (lseek(dirFd, 0, SEEK_SET) != 0)
            return Scan::Failed;
        bool seen = false;
        for (;;) {
            ssize_t n = getdents64(dirFd, buf, sizeof buf);
            if (n < 0)
                return Scan::Failed;
            if (n == 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto *e = reinterpret_cast<const struct dirent64 *>(buf + off);
                off += e->d_reclen;
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                seen = true;
                if (unlinkat(dirFd, e->d_name, 0) == 0 || errno == ENOENT)
                    continue;
                if (errno != EISDIR)
                    return Scan::Failed;
                if (unlinkat(dirFd, e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT)
                    continue;
                if (errno != ENOTEMPTY && errno != EEXIST)
                    return Scan::Failed;
                qlStrlcpy(sub, e->d_name, NAME_MAX + 1);
                return Scan::Descend;
            }
        }
        if (!seen)
            return Scan::Empty;
    }
}

/* Moves the directory name of dirFd into top under a new name; false when it cannot be moved. */
bool moveToTop(int dirFd, const char *name, int top, unsigned *serial)
{
    QlErrnoKeep keep;
    for (int i = 0; i < kMoveNameTries; i++) {
        char to[64];
        snprintf(to, sizeof to, ".qlrm-%ld-%u", static_cast<long>(getpid()), (*serial)++);
        if (renameat2(dirFd, name, top, to, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

/* Removes everything below the open directory top (which stays open), by descriptor and without
 * following a link, whatever the depth or width of the tree. */
bool emptyTree(int top)
{
    TreeLevel level[kTreeLevelsOpen];
    size_t depth = 0;      /* levels open below top, deepest last */
    bool anchored = true;  /* level[0] lies right below top */
    unsigned serial = 0;
    bool movable = true;   /* no move has been refused yet */
    bool ok = true;
    while (ok) {
        int cur = depth > 0 ? level[depth - 1].fd : top;
        char sub[NAME_MAX + 1];
        Scan s = clearLevel(cur, sub);
        if (s == Scan::Failed) {
            ok = false;
        } else if (s == Scan::Descend) {
            giveOwnerBits(cur, sub); /* also for a move: a directory moves only with its write bit */
            if (depth == kTreeLevelsOpen && movable) {
                if (moveToTop(cur, sub, top, &serial))
                    continue;
                movable = false;
            }
            if (depth == kTreeLevelsOpen) { /* cur, the deepest level, stays open */
                close(level[0].fd);
                memmove(level, level + 1, sizeof level[0] * (depth - 1));
                depth--;
                anchored = false;
            }
            int fd = openat(cur, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                ok = false;
                break;
            }
            level[depth].fd = fd;
            memcpy(level[depth].name, sub, sizeof sub);
            depth++;
        } else if (depth == 0) {
            break;
        } else {
            TreeLevel done = level[--depth];
            close(done.fd);
            int parent = depth > 0 ? level[depth - 1].fd : top;
            if (depth == 0 && !anchored)
                anchored = true; /* the walk from the top finds and removes it */
            else if (unlinkat(parent, done.name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                ok = false;
        }
    }
    QlErrnoKeep keep;
    while (depth > 0)
        close(level[--depth].fd);
    return ok;
}

/* Removes every entry of the open directory dfd, which it closes. */
bool removeTreeAt(int dfd)
{
    bool ok = emptyTree(dfd);
    qlCloseKeep(dfd);
    return ok;
}

} // namespace

extern "C" int qlOpen(const char *path, int flags, mode_t mode)
try {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (strcmp(path, kTargetNull) == 0)
        return open(kHostNull, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
    if (qlIsOverlayPath(path))
        return qlOverlayOpen(path, flags, mode);
    if ((flags & O_CREAT) && (mode & QL_FSTAT_DIR))
        return makeDirectory(path, mode);
    return openFile(path, flags, mode);
} catch (...) {
    return qlFailFromException(-1);
}

extern "C" int qlClose(int fd)
{
    qlOverlayForget(fd);
    return close(fd);
}

extern "C" STATUS mkdirp(const char *path, mode_t mode)
try {
    if (path == nullptr || path[0] == '\0')
        return qlFail(EINVAL);
    std::string p(path);
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = p.find('/', pos + 1);
        std::string prefix = p.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), mode & kPermMask) == 0) {
            if (chmod(prefix.c_str(), mode & kPermMask) != 0)
                return ERROR;
            continue;
        }
        if (errno != EEXIST)
            return ERROR;
        if (!isDirectory(prefix.c_str()))
            return qlFail(pos == std::string::npos ? EEXIST : ENOTDIR);
    }
    return OK;
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS xdeleteSilent(const char *path)
try {
    if (path == nullptr)
        return qlFail(EINVAL);
    struct stat st;
    if (lstat(path, &st) != 0)
        return ERROR;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 ? OK : ERROR;
    giveOwnerBits(AT_FDCWD, path);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !removeTreeAt(fd))
        return ERROR;
    return rmdir(path) == 0 ? OK : ERROR;
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" STATUS xdeleteAt(int dirfd, const char *name)
try {
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return qlFail(EINVAL);
    if (unlinkat(dirfd, name, 0) == 0)
        return OK;
    if (errno != EISDIR)
        return ERROR;
    giveOwnerBits(dirfd, name);
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !removeTreeAt(fd))
        return ERROR;
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? OK : ERROR;
} catch (...) {
    return qlFailFromException(ERROR);
}

extern "C" ssize_t qlProcRead(pid_t pid, const char *name, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        errnoSet(EINVAL);
        return -1;
    }
    buf[0] = '\0';
    if (name == nullptr) {
        errnoSet(EINVAL);
        return -1;
    }
    char path[64];
    int len = snprintf(path, sizeof path, "/proc/%ld/%s", static_cast<long>(pid), name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        errnoSet(QMC_ENAMETOOLONG);
        return -1;
    }
    QlFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd.get(), buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            buf[got] = '\0';
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}
