/* qmcPathGuard.h - who besides this process's user can change or reach a directory: its owner and
 * mode, and every directory on its way from "/". The container root check, the store base and the
 * overlay root share these rules. Not part of the exported interface.
 */
#ifndef QMC_PATH_GUARD_H
#define QMC_PATH_GUARD_H

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcInternal.h"

namespace qmc {

/* One directory on the way from a directory up to "/". */
struct DirStep {
    int level;                /* 0 for the directory the walk started at */
    int fd;                   /* the directory, open for the visit only */
    const struct stat *st;    /* the directory's */
    const struct stat *above; /* its parent's; NULL at "/" */
};

/* Deeper than any path the system can name: a walk that gets this far is not going up. */
inline constexpr int kMaxWalkLevels = 4096;

/* Visits dirFd and every directory above it up to "/", nearest first, with visit(const DirStep &).
 * It goes up by "..", so the directories checked are those the path really passes, whatever links
 * its text went through; it holds two descriptors at a time and allocates nothing. ERROR with the
 * system's error number when a directory cannot be looked at. */
template <typename Visit>
STATUS walkToRoot(int dirFd, Visit &&visit)
{
    QlFd cur(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; cur.valid() && level < kMaxWalkLevels; level++) {
        struct stat st, above;
        if (fstat(cur.get(), &st) != 0)
            return ERROR;
        QlFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid() || fstat(up.get(), &above) != 0)
            return ERROR;
        bool top = above.st_dev == st.st_dev && above.st_ino == st.st_ino;
        visit(DirStep{level, cur.get(), &st, top ? nullptr : &above});
        if (top)
            return OK;
        cur = std::move(up);
    }
    return cur.valid() ? qlFail(ELOOP) : ERROR;
}

/* Whether uid is this process's user or root. */
bool oursOrRoot(uid_t uid);

/* Whether only this process's user can change the directory: it owns it and gives group and others
 * no write (on a read-only file system, which nobody writes through, any mode will do). */
bool onlyOursToChange(int fd, const struct stat &st);

/* Whether nobody but this process's user and root can change the directory: one of them owns it and
 * it gives group and others no write. */
bool heldByUsOrRoot(const struct stat &st);

/* Whether no other user can pass through the directory: this process's user or root owns it and it
 * gives group and others no search. */
bool closedToOthers(const struct stat &st);

/* Whether no other user can move or replace the entry child of the directory parent: the parent is
 * held by this process's user or root, or it is sticky (like /tmp) and owned by one of them and the
 * entry belongs to one of them. */
bool entryHeld(const struct stat &parent, const struct stat &child);

/* Whether no other user can redirect the path: followed from "/" one name at a time, every directory
 * entry and link on the way (and on the way of each link's text) is held against others (entryHeld).
 * What does not exist yet counts as held: the caller makes it. ERROR with 0xdf001a otherwise. */
STATUS pathWayHeld(const char *path);

/* Whether the store directory at path (one of the base's "layers", "flattened" or "containers") and
 * the base above it are the runtime's own: each held by this process's user or root, on a way from
 * "/" no other user can change or redirect (pathWayHeld, and the directories the path really
 * passes). ERROR with 0xdf001a otherwise, or when it cannot be looked at. */
STATUS storeDirHeld(const char *path);

/* Whether the overlay root (the host directory of "/overlay") is the runtime's own and closed: held
 * by this process's user or root on a way no other user can change or redirect, and no other user
 * can pass it or a directory above it, so nobody else reaches a device's tree whatever modes an
 * image gives its directories. ERROR with 0xdf001a otherwise, or when it cannot be looked at; may
 * throw std::bad_alloc. */
STATUS overlayRootHeld();

} // namespace qmc

#endif /* QMC_PATH_GUARD_H */
