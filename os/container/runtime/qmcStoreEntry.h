/* qmcStoreEntry.h - entries of the container store that several unpacks share (store layers, flattened
 * roots, the overlay device of a layer chain): the lock that lets one unpack at a time make or change
 * an entry, whether an entry is the runtime's own, and the removal of what failed or crashed calls
 * left beside it.
 */
#ifndef QMC_STORE_ENTRY_H
#define QMC_STORE_ENTRY_H

#include <string>

#include <sys/stat.h>

#include "qlGuard.h"

namespace qmc
{

/* An exclusive lock on one store entry, held through an open lock file "." + name + ".lock" beside
 * the entry. It excludes threads and processes alike (each lock is an open file of its own), and
 * ends with its holder, also when that holder is killed. A child the holder's process forks does
 * not hold it: its copy of the lock file's descriptor is pointed at /dev/null. */
class StoreLock
{
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    /* Waits for the lock of the entry `entryPath`; ERROR with the error number when the lock file
     * cannot be opened or locked. */
    STATUS acquire(const std::string &entryPath);

private:
    friend struct HeldLocks;
    void release();

    QlFd fd_;
    StoreLock *prev_ = nullptr; /* the process's open lock files, a list that needs no allocation */
    StoreLock *next_ = nullptr;
};

/* Whether st describes what only the runtime can have made or changed: owned by this process's
 * effective user or by root, writable by neither group nor others. */
bool storeOwned(const struct stat &st);

/* What a look at a store entry found. Only what was seen counts: an entry that could not be looked
 * at (out of descriptors or memory, say) is Unknown, never taken for a stale one and removed, as a
 * finished entry may be in use. */
enum class EntryCheck {
    Usable, /* the runtime's own, as asked */
    Stale,  /* missing, or something else is there: to be made anew */
    Unknown /* the look failed; the error number says why */
};

/* Usable when path is a directory (not a link) that storeOwned accepts. */
EntryCheck checkOwnedDir(const std::string &path);

/* Usable when the mark file at path is the runtime's own regular file holding exactly `content`. */
EntryCheck checkMark(const std::string &path, const std::string &content);

/* Reads the runtime's own mark file at path (at most max bytes) into *content; Stale when it is
 * missing, not a regular file, not the runtime's own, empty or longer than max. */
EntryCheck readMark(const std::string &path, size_t max, std::string *content);

/* Removes what calls making the entry `entryPath` left beside it: the names that begin with "." +
 * name + "." (work directories as makeTempBeside names them, also those of the entry's companions)
 * or ".." + name + "." (work directories beside those), its lock file excepted. With the entry's
 * lock held none of them belongs to a live call. */
void removeWorkLeftovers(const std::string &entryPath);

/* Writes the mark file at path (mode 0600) with `content`, through a file beside it renamed over it. */
bool writeStoreMark(const std::string &path, const std::string &content);

/* Removes the entry at path whatever it is (a tree, a file, a link, which is not followed); a missing
 * entry is no error. */
bool removeEntry(const std::string &path);

} // namespace qmc

#endif
