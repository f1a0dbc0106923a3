/* qmcTreeRemove.cpp - removal of a tree an unpack made. */
#include "qmcTreeRemove.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcImageLayer.h"
#include "qmcLayerPaths.h"

namespace qmc {

/* Entries are removed as the directory is read, without a list of them. */
bool removeAt(int dirFd, const char *name) noexcept
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    if ((st.st_mode & 0700) != 0700 && fchmodat(dirFd, name, (st.st_mode & 07777) | 0700, 0) != 0)
        return false;
    int fd = openDirAt(dirFd, name);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !removeAt(dirfd(d), e->d_name)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

void removeTreeKeep(const char *path) noexcept
{
    QlErrnoKeep keep;
    (void)removeAt(AT_FDCWD, path);
}

STATUS layerTreeDelete(const char *path)
{
    if (!path)
        return qlFail(EINVAL);
    return removeAt(AT_FDCWD, path) ? OK : ERROR;
}

} // namespace qmc
