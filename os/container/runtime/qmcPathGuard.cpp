/* qmcPathGuard.cpp - who besides this process's user can change or reach a directory.
 *
 * A directory is only as safe as its way from "/": whoever may rename an entry on that way can put
 * another tree in its place. Walks go up by ".." from a descriptor, so they check the directories
 * the path really passes, whatever links its text went through.
 */
#include "qmcPathGuard.h"

#include <climits>
#include <cstring>
#include <string>

#include <sys/statvfs.h>

#include "qlOverlay.h"

namespace {

constexpr mode_t kOthersWrite = 0022;
constexpr mode_t kOthersSearch = 0011;
/* Links followed along one path, as the kernel allows. */
constexpr int kMaxLinks = 40;

/* Whether an entry this process's user or root makes in the directory stays theirs: no other user
 * can replace it. */
bool oursOrRootIn(const struct stat &dir)
{
    struct stat ours = {};
    ours.st_uid = geteuid();
    return qmc::entryHeld(dir, ours);
}

/* What one name on a path turned out to be. */
enum class Step { Dir, Link, Missing, Refused };

/* Looks at the entry name of the directory *cur (its status in *curSt), reached through a way already
 * held: Refused when another user could change the entry (or it is neither a directory nor a link);
 * a directory becomes *cur; a link's text goes in front of rest, what is left of the path. */
Step stepInto(QlFd *cur, struct stat *curSt, const char *name, char *rest, size_t restSize)
{
    struct stat st;
    if (fstatat(cur->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Step::Missing : Step::Refused;
    if (!qmc::entryHeld(*curSt, st))
        return Step::Refused;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(cur->get(), name, target, sizeof target - 1);
        size_t restLen = strlen(rest);
        if (n <= 0 || static_cast<size_t>(n) + 1 + restLen >= restSize)
            return Step::Refused;
        memmove(rest + n + 1, rest, restLen + 1);
        memcpy(rest, target, static_cast<size_t>(n));
        rest[n] = '/';
        return Step::Link;
    }
    if (!S_ISDIR(st.st_mode))
        return Step::Refused;
    QlFd next(openat(cur->get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || fstat(next.get(), curSt) != 0)
        return Step::Refused;
    *cur = std::move(next);
    return Step::Dir;
}

/* Whether no other user can redirect the text path anywhere: it is followed from "/" (or the working
 * directory) one name at a time, each directory entry and link on the way held against others, a
 * link's text followed the same way. What does not exist yet is left for the caller to make. A
 * link held by its owner alone would otherwise let that user point the path at a directory of their
 * choosing, however safe the directory it leads to today. */
bool textWayHeld(const char *path)
{
    char rest[2 * PATH_MAX];
    if (strlen(path) >= sizeof rest)
        return false;
    strcpy(rest, path);
    QlFd cur(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat curSt;
    if (!cur.valid() || fstat(cur.get(), &curSt) != 0)
        return false;
    int links = 0;
    char name[NAME_MAX + 1];
    while (true) {
        char *p = rest;
        while (*p == '/')
            p++;
        if (*p == '\0')
            return true;
        size_t len = strcspn(p, "/");
        if (len > NAME_MAX)
            return false;
        memcpy(name, p, len);
        name[len] = '\0';
        memmove(rest, p + len, strlen(p + len) + 1);
        if (strcmp(name, ".") == 0)
            continue;
        if (strcmp(name, "..") == 0) {
            QlFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.valid() || fstat(up.get(), &curSt) != 0)
                return false;
            cur = std::move(up);
            continue;
        }
        Step step = stepInto(&cur, &curSt, name, rest, sizeof rest);
        if (step == Step::Missing)
            return oursOrRootIn(curSt); /* only where no other user can put something there first */
        if (step == Step::Refused || (step == Step::Link && ++links > kMaxLinks))
            return false;
        if (step == Step::Link && rest[0] == '/') {
            cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!cur.valid() || fstat(cur.get(), &curSt) != 0)
                return false;
        }
    }
}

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

STATUS pathWayHeld(const char *path)
{
    return textWayHeld(path) ? OK : qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
}

STATUS storeDirHeld(const char *path)
{
    QlFd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || !textWayHeld(path))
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
    if (!root.valid() || !textWayHeld(qlHostPath(QL_OVERLAY_PREFIX).c_str()))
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
