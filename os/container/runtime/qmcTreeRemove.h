/* qmcTreeRemove.h - removal of a tree an unpack made, and a guard that removes a work tree with its
 * owner.
 */
#ifndef QMC_TREE_REMOVE_H
#define QMC_TREE_REMOVE_H

#include "qlGuard.h"

namespace qmc {

/* Removes `name` in `dirFd` and, for a directory, everything below it; links are removed, never
 * followed. Directories of the tree may lack the owner's write or search bit (a finished tree, or a
 * flattened root built before), so the owner's bits are restored on the way down. A missing entry is
 * no error. */
bool removeAt(int dirFd, const char *name) noexcept;

/* Removes a tree without touching errno; the owner bits are restored on the way down. */
void removeTreeKeep(const char *path) noexcept;

/* A work tree of the layer modules, removed with its owner unless released first. */
using WorkTree = QlHandle<const char *, nullptr, removeTreeKeep>;

} // namespace qmc

#endif
