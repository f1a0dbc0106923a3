/* qmcStoreRemover.h - removing store directories without holding up the daemon.
 *
 * A container's store directory holds whatever its container wrote there: a million files take
 * seconds to remove, and a daemon that removed them while serving would answer nobody meanwhile (and
 * its client would give up on a delete that succeeds). While a remover runs (the daemon task keeps
 * one for as long as it serves), such a directory is moved aside at once, within its parent, to a
 * name no container id can have, and removed on the remover's thread; otherwise it is removed at
 * once. Not part of the exported interface.
 */
#ifndef QMC_STORE_REMOVER_H
#define QMC_STORE_REMOVER_H

#include "quilmar.h"

namespace qmc {

/* What a remover could not remove (by its moved-aside name), and why; it stays for the next start. */
using StoreLeftReport = void (*)(const char *name, int err);

/* The remover of this process while the object lives: its thread starts with it (where a thread
 * cannot be had, removals happen at once as without it) and has removed everything handed to it
 * when the destructor returns. One at a time: a second one while the first lives does nothing. */
class StoreRemover {
public:
    explicit StoreRemover(StoreLeftReport report) noexcept;
    ~StoreRemover();
    StoreRemover(const StoreRemover &) = delete;
    StoreRemover &operator=(const StoreRemover &) = delete;

private:
    bool running_ = false;
};

/* Removes the entry name of the directory dirFd with everything below it, links removed and never
 * followed. With later set and a remover running, the entry is moved aside now and its tree removed
 * on the remover's thread; else it is removed now. A tree something is mounted in cannot be removed:
 * it is refused with 16 before anything is moved or removed. OK once name is gone (nothing there is
 * no error), else ERROR with the reason. */
STATUS storeRemove(int dirFd, const char *name, bool later);

/* Whether name is one that storeRemove moved an entry aside to (a remover that ended before
 * removing it leaves it, for the next start to hand to storeRemove). */
bool storeRemovedName(const char *name);

} // namespace qmc

#endif /* QMC_STORE_REMOVER_H */
