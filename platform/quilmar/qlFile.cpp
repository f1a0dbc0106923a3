/* qlFile.cpp - files and directory trees with the target's rules.
 *
 * Created files and directories get exactly the requested permission bits (the umask does not
 * apply); trees are removed by descriptor so that no symbolic link is ever followed.
 */
#include "qlBoundary.h"
#include "qlGuard.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

/* Closes a directory listing without touching errno. */
void closeDirKeep(DIR *d)
{
    QlErrnoKeep keep;
    closedir(d);
}

using QlDir = QlOwner<DIR, closeDirKeep>;

/* Removes every entry of the open directory dfd (which it closes), depth first, by descriptor.
 * Each level remembers its name in its parent so that it is removed there once empty. Every listing
 * is owned by its level, so an exception (no memory for a level) closes them all. */
bool removeTreeAt(int dfd)
{
    struct Level {
        QlDir dir;
        std::string name;
    };
    std::vector<Level> stack;
    QlDir top(fdopendir(dfd));
    if (!top) {
        close(dfd);
        return false;
    }
    stack.push_back({std::move(top), ""});
    bool ok = true;
    while (ok && !stack.empty()) {
        DIR *cur = stack.back().dir.get();
        errno = 0;
        struct dirent *e = readdir(cur);
        if (e == nullptr) {
            ok = errno == 0;
            if (!ok)
                break;
            std::string name = std::move(stack.back().name);
            stack.pop_back();
            if (!stack.empty() && unlinkat(dirfd(stack.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
            continue;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        int cfd = dirfd(cur);
        if (unlinkat(cfd, e->d_name, 0) == 0)
            continue;
        if (errno != EISDIR) {
            ok = false;
            break;
        }
        if (unlinkat(cfd, e->d_name, AT_REMOVEDIR) == 0)
            continue;
        if (errno != ENOTEMPTY && errno != EEXIST) {
            ok = false;
            break;
        }
        int sub = openat(cfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        QlDir sd(sub >= 0 ? fdopendir(sub) : nullptr);
        if (!sd) {
            qlCloseKeep(sub);
            ok = false;
            break;
        }
        stack.push_back({std::move(sd), e->d_name});
    }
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
