/* qmcStoreRootfs.h - root file systems an unpack builds in the container store: a store layer's
 * directory, the overlay device of a layer chain, or the flattened directory of an image.
 */
#ifndef QMC_STORE_ROOTFS_H
#define QMC_STORE_ROOTFS_H

#include <string>
#include <vector>

#include "qmcImageLayer.h"
#include "qmcImageLib.h"
#include "qmcStoreEntry.h"

namespace qmc
{

/* What one unpack holds of the store until it ends: the lock of the store entry its root is (the
 * overlay device or the flattened directory), so that no other unpack changes or removes it
 * meanwhile, and what the unpack made there, removed again at the end unless the unpack succeeded. */
class StoreRootLease
{
public:
    StoreRootLease() = default;
    ~StoreRootLease();
    StoreRootLease(const StoreRootLease &) = delete;
    StoreRootLease &operator=(const StoreRootLease &) = delete;

    /* Waits for the lock of the entry at entryPath. */
    STATUS lock(const std::string &entryPath)
    {
        return lock_.acquire(entryPath);
    }
    /* The unpack makes this overlay device, stacked on this top directory: both are removed at the
     * end unless the unpack succeeded. */
    void madeDevice(const std::string &device, const std::string &topDir);
    /* The unpack succeeded: what it made stays. */
    void keep()
    {
        device_.clear();
        topDir_.clear();
    }

private:
    StoreLock lock_;
    std::string device_;
    std::string topDir_;
};

/* The layer files of a manifest with the diff ids of their positions, first (bottom) layer first. */
std::vector<LayerSource> manifestLayerSources(const QMC_IMAGE_MANIFEST *m);

/* The root file system of the selected manifest in the store, for a layered root (type
 * LAYERED_ROOTFS) or a flattened one (FLATTENDED_ROOTFS): every layer's store directory is made or
 * reused first; the root is then the one layer's directory, the chain's overlay device (layered) or
 * the image's flattened directory, extracted again. A newly allocated path, or NULL with the error
 * number. */
char *qmcCreateOciStRootfs(const OCI_IMAGE *image, int type, StoreRootLease *lease);

} // namespace qmc

#endif
