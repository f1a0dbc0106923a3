/* qmcTreeRemove.cpp - tree removal for the layer modules, on the Quilmar layer's routine. */
#include "qmcTreeRemove.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "qmcImageLayer.h"

namespace qmc {

namespace
{

/* A removal that failed with ENOENT removed everything only when the entry is really gone (a part
 * of the tree that vanished meanwhile gives ENOENT too). */
bool gone(int dirFd, const char *name)
{
    struct stat st;
    return errno == ENOENT && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

} // namespace

bool removeAt(int dirFd, const char *name) noexcept
{
    return xdeleteAt(dirFd, name) == OK || gone(dirFd, name);
}

bool removeTree(const char *path) noexcept
{
    return xdeleteSilent(path) == OK || gone(AT_FDCWD, path);
}

void removeTreeKeep(const char *path) noexcept
{
    QlErrnoKeep keep;
    (void)removeTree(path);
}

STATUS layerTreeDelete(const char *path)
{
    if (!path)
        return qlFail(EINVAL);
    return removeTree(path) ? OK : ERROR;
}

} // namespace qmc
