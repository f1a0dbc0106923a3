/* qmcTreeRemove.h - the layer modules' view of tree removal: the Quilmar layer's one routine
 * (xdeleteAt, xdeleteSilent: by descriptor, links never followed, bounded descriptors, no allocation,
 * owner bits restored on the way), with a missing entry counting as removed, and a guard that
 * removes a work tree with its owner.
 */
#ifndef QMC_TREE_REMOVE_H
#define QMC_TREE_REMOVE_H

#include "qlGuard.h"

namespace qmc {

/* Removes the entry `name` (one component) of the open directory dirFd with everything below it. A
 * missing entry is no error. */
bool removeAt(int dirFd, const char *name) noexcept;

/* Removes the file or tree at `path`; a missing one is no error. */
bool removeTree(const char *path) noexcept;

/* Removes a tree without touching errno. */
void removeTreeKeep(const char *path) noexcept;

/* A work tree of the layer modules, removed with its owner unless released first. */
using WorkTree = QlHandle<const char *, nullptr, removeTreeKeep>;

} // namespace qmc

#endif
