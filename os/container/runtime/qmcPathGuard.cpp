/* qmcPathGuard.cpp - who besides this process's user can change or reach a directory.
 *
 * A directory is only as safe as its way from "/": whoever may rename an entry on that way can put
 * another tree in its place. Walks go up by ".." from a descriptor, so they check the directories
 * the path really passes, whatever links its text went through.
 */
#include "qmcPathGuard.h"

#include <sys/statvfs.h>

namespace {

constexpr mode_t kOthersWrite = 0022;
constexpr mode_t kOthersSearch = 0011;

} // namespace

namespace qmc {

bool oursOrRoot(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

bool onlyOursToChange(int fd, const struct stat &st)
{
    if (st.st_uid != geteuid())
        return false;
    struct statvfs fs;
    return (st.st_mode & kOthersWrite) == 0 || (fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0);
}

bool heldByUsOrRoot(const struct stat &st)
{
    return oursOrRoot(st.st_uid) && (st.st_mode & kOthersWrite) == 0;
}

bool closedToOthers(const struct stat &st)
{
    return oursOrRoot(st.st_uid) && (st.st_mode & kOthersSearch) == 0;
}

bool entryHeld(const struct stat &parent, const struct stat &child)
{
    if (!oursOrRoot(parent.st_uid))
        return false;
    return (parent.st_mode & kOthersWrite) == 0 ||
           ((parent.st_mode & S_ISVTX) != 0 && oursOrRoot(child.st_uid));
}

STATUS storeDirHeld(const char *path)
{
    QlFd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    /* the store directory and the base held, and the way to them */
    bool held = true;
    auto visit = [&held](const DirStep &d) {
        held = held && (d.level > 1 || heldByUsOrRoot(*d.st)) && (!d.above || entryHeld(*d.above, *d.st));
    };
    if (walkToRoot(dir.get(), visit) != OK || !held)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    return OK;
}

STATUS overlayRootHeld()
{
    QlFd root(qlOpen(QL_OVERLAY_PREFIX, O_RDONLY, 0));
    if (!root.valid())
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    /* the root held, the way to it too, and closed at or above it */
    bool held = true, closed = false;
    auto visit = [&held, &closed](const DirStep &d) {
        held = held && (d.level > 0 || heldByUsOrRoot(*d.st)) && (!d.above || entryHeld(*d.above, *d.st));
        closed = closed || closedToOthers(*d.st);
    };
    if (walkToRoot(root.get(), visit) != OK || !held || !closed)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    return OK;
}

} // namespace qmc
