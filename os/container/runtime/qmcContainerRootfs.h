/* qmcContainerRootfs.h - a container's root file system and mounts inside the library: its root
 * (the bundle's root directory, or its own overlay device over it), its namespace and the volumes
 * mounted there. Not part of the exported interface.
 */
#ifndef QMC_CONTAINER_ROOTFS_H
#define QMC_CONTAINER_ROOTFS_H

#include "qmcContainerLib.h"

namespace qmc {

/* Resolves the root "config.json" names and records it in the container. Refused with 0xdf0010 when
 * it does not lie below the bundle directory (bundleDev, bundleIno) or, for a container with an
 * overlay device, in the runtime's own store, or when a container without one would lie in the
 * store; with 0xdf001a when it is missing, when another user could change it or a directory between
 * it and the bundle, when no directory above it is closed to other users, or, for a container with an
 * overlay device, when the store or the overlay root is not the runtime's own and closed. */
STATUS qmcContainerRootResolve(CONTAINER_CTX *c, dev_t bundleDev, ino_t bundleIno);

/* Builds the root, the application path, the namespace and the mounts of a configured container.
 * A mount entry that names a host path fails with 0xdf001b before anything is made. On failure
 * everything made here is undone and the error number is the failed step's. */
STATUS qmcContainerMount(CONTAINER_CTX *c);

/* Undoes the container's mounts, namespace, overlay device and store directory. A step that fails
 * leaves the container mounted, with the steps done recorded, so the next call takes it up there.
 * With storeLater the store directory's tree, which holds what the container wrote, is removed on
 * the remover's thread (qmcStoreRemover.h). */
STATUS qmcContainerUmount(CONTAINER_CTX *c, bool storeLater = false);

} // namespace qmc

#endif /* QMC_CONTAINER_ROOTFS_H */
