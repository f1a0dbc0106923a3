/* qmcStoreRootfs.cpp - root file systems in the container store, shared by every unpack of an image.
 *
 * Store layers are made or reused one at a time under their own locks (qmcLayerStore.cpp). The
 * overlay device of a layer chain and the flattened directory of an image are each made under a
 * lock of their own that the unpack holds until it ends. A device is reused when an overlay is
 * mounted on it; anything else under its name, and the top directories beside the layers that no
 * device stacks, were left by a failed or crashed call and are removed before the device is made
 * anew. A device that an unpack made goes again when that unpack fails. A flattened directory is
 * built whole in a work directory, renamed into place and then marked; a marked one is reused as
 * it is, so that no unpack changes a tree that earlier bundles and their containers use.
 */
#include "qmcStoreRootfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "qmcImageBundle.h"
#include "qmcImageLayer.h"
#include "qmcInternal.h"
#include "qmcLayerPaths.h"
#include "qmcOverlayLib.h"
#include "qmcTreeRemove.h"

namespace qmc
{
namespace
{

constexpr size_t kPathMax = 1024;
constexpr size_t kChainIdHexSize = 65;
constexpr const char *kTopInfix = ".top-";
/* Beside a finished flattened directory: its mark, holding the chain id. */
constexpr const char *kFlattenedMarkSuffix = ".verified";
/* mkdtemp's part of a top directory's name. */
constexpr const char *kTempPart = "XXXXXX";

const QMC_IMAGE_MANIFEST *selected(const OCI_IMAGE *image)
{
    return &image->manifests[image->manifestsIndex];
}

const char *lastComponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *dupPath(const std::string &s)
{
    char *p = strdup(s.c_str());
    if (!p)
        errnoSet(ENOMEM);
    return p;
}

/* Store directory of one layer: the store's "layers" path plus the layer's hex digest. */
STATUS layerStoreDir(const QMC_IMAGE_MANIFEST *m, int i, std::string &dir)
{
    char base[kPathMax];
    if (qmcBasePathGet(base, sizeof base, QMC_LAYER_PATH) == 0)
        return ERROR;
    dir = std::string(base) + "/" + lastComponent(m->manifestLayers[i].layerFileName);
    return dir.size() < kPathMax ? OK : qlFail(QMC_ENAMETOOLONG);
}

/* The store directories of every layer, first (bottom) layer first, each made or reused (several at
 * a time). */
STATUS layerStoreDirs(const QMC_IMAGE_MANIFEST *m, std::vector<std::string> &dirs)
{
    int n = m->manifestLayersCount;
    dirs.assign(static_cast<size_t>(n), std::string());
    std::vector<LayerSource> sources = manifestLayerSources(m);
    std::vector<LayerSource> distinct;
    std::vector<std::string> distinctDirs;
    for (int i = n - 1; i >= 0; i--) {
        std::string &dir = dirs[static_cast<size_t>(i)];
        if (layerStoreDir(m, i, dir) != OK)
            return ERROR;
        /* A layer named again is made once. */
        if (std::find(distinctDirs.begin(), distinctDirs.end(), dir) != distinctDirs.end())
            continue;
        distinct.push_back(sources[static_cast<size_t>(i)]);
        distinctDirs.push_back(dir);
    }
    return layersExtractToStore(distinct, distinctDirs);
}

enum class DeviceState {
    Missing,
    Mounted,    /* an overlay is mounted on it */
    NotMounted, /* something else is there: a mount point left with nothing on it, say */
    Unknown     /* it could not be looked at; the error number says why */
};

/* What stands under an overlay device's name. Only what was seen counts: a device that could not be
 * opened (out of descriptors, say) may be mounted and in use. */
DeviceState deviceState(const char *dev)
{
    int fd = qlOpen(dev, O_RDONLY, 0);
    if (fd < 0)
        return errno == ENOENT ? DeviceState::Missing : DeviceState::Unknown;
    struct statfs fs;
    DeviceState state = DeviceState::Unknown;
    int err = 0;
    if (fstatfs(fd, &fs) == 0)
        state = fs.f_type == OVERLAYFS_SUPER_MAGIC ? DeviceState::Mounted : DeviceState::NotMounted;
    else
        err = errno;
    (void)qlClose(fd);
    if (state == DeviceState::Unknown)
        errnoSet(err);
    return state;
}

/* Removes the top directories of the chain beside its layers ("<chain id>.top-" and six characters):
 * with no device of the chain mounted and its lock held, none is stacked. */
void removeStaleTops(const std::string &layersDir, const std::string &chainId)
{
    QlErrnoKeep keep;
    std::string prefix = chainId + kTopInfix;
    QlOwner<DIR, closedir> d(opendir(layersDir.c_str()));
    if (!d)
        return;
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d.get())) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
            strlen(e->d_name) == prefix.size() + strlen(kTempPart))
            stale.emplace_back(e->d_name);
    }
    d.reset();
    for (const std::string &name : stale)
        (void)removeEntry(layersDir + "/" + name);
}

/* The overlay device of a chain of more than one layer, made from the layer directories (first
 * first) unless one is mounted; the caller's lease holds the device's lock from here on. */
char *layeredRootfs(const std::vector<std::string> &dirs, const char *chainId, StoreRootLease *lease)
{
    std::string dev = std::string(QMC_OVERLAY_DEV_PREFIX) + chainId;
    std::string layersDir = dirs[0].substr(0, dirs[0].rfind('/'));
    if (dev.size() >= kPathMax) {
        errnoSet(QMC_ENAMETOOLONG);
        return nullptr;
    }
    if (lease->lock(layersDir + "/" + chainId) != OK)
        return nullptr;
    DeviceState state = deviceState(dev.c_str());
    if (state == DeviceState::Mounted)
        return dupPath(dev); /* made by an earlier unpack of the same layer chain */
    if (state == DeviceState::Unknown ||
        (state == DeviceState::NotMounted && qmcRemoveOvlRootfsDev(dev.c_str()) != OK))
        return nullptr;
    removeStaleTops(layersDir, chainId);

    /* The image's top directory sits beside its layers, named after the chain id. */
    std::string top, topTemplate = layersDir + "/" + chainId + kTopInfix + kTempPart;
    std::vector<std::string> lower;
    if (layerStackPrepare(dirs, topTemplate, &top, &lower) != OK)
        return nullptr;
    /* From here the lease removes the device (whatever of it a failed create left) and its top
     * directory unless the unpack succeeds; the top directory never goes while a device stacks it. */
    lease->madeDevice(dev, top);
    std::vector<char *> list;
    for (std::string &d : lower)
        list.push_back(d.data());
    if (qmcCreateOvlRootfsDev(dev.c_str(), list.data(), static_cast<uint32_t>(list.size()), FALSE) != OK)
        return nullptr;
    return dupPath(dev);
}

/* The image's flattened directory: reused when it is finished (the runtime's own, with its mark),
 * else made anew in a work directory and renamed into place, then marked. The caller's lease holds
 * its lock from here on. */
char *flattenedRootfs(const OCI_IMAGE *image, StoreRootLease *lease)
{
    char base[kPathMax];
    char chainId[kChainIdHexSize];
    if (qmcBasePathGet(base, sizeof base, QMC_FLATTENED_PATH) == 0 ||
        qmcImageGetStringChainID(image, chainId, sizeof chainId) != OK)
        return nullptr;
    std::string dir = std::string(base) + chainId, mark = dir + kFlattenedMarkSuffix;
    if (mark.size() >= kPathMax) {
        errnoSet(QMC_ENAMETOOLONG);
        return nullptr;
    }
    if (lease->lock(dir) != OK)
        return nullptr;
    EntryCheck found = checkOwnedDir(dir);
    if (found == EntryCheck::Usable)
        found = checkMark(mark, chainId);
    if (found == EntryCheck::Usable)
        return dupPath(dir); /* made by an earlier unpack of the same layer chain */
    if (found == EntryCheck::Unknown)
        return nullptr; /* a root that may be in use is never removed blind */
    removeWorkLeftovers(dir);
    std::string work;
    if (!removeEntry(mark) || !removeEntry(dir) || !makeTempBeside(dir.c_str(), work))
        return nullptr;
    WorkTree workTree(work.c_str()); /* removed unless placed */
    if (layersExtractInto(manifestLayerSources(selected(image)), work.c_str()) != OK ||
        rename(work.c_str(), dir.c_str()) != 0)
        return nullptr;
    workTree.release();
    WorkTree placed(dir.c_str()); /* a directory without its mark is not left behind */
    if (!writeStoreMark(mark, chainId))
        return nullptr;
    placed.release();
    return dupPath(dir);
}

} // namespace

StoreRootLease::~StoreRootLease()
{
    QlErrnoKeep keep;
    if (!device_.empty() && deviceState(device_.c_str()) != DeviceState::Missing)
        (void)qmcRemoveOvlRootfsDev(device_.c_str());
    if (!topDir_.empty())
        (void)removeEntry(topDir_);
}

void StoreRootLease::madeDevice(const std::string &device, const std::string &topDir)
{
    device_ = device;
    topDir_ = topDir;
}

std::vector<LayerSource> manifestLayerSources(const QMC_IMAGE_MANIFEST *m)
{
    const QMC_IMAGE_CFG_ROOTFS *rootfs = &m->manifestConfig.imageConfig.imageCfgRootfs;
    std::vector<LayerSource> layers;
    for (int i = 0; i < m->manifestLayersCount; i++)
        layers.push_back({m->manifestLayers[i].layerFileName, rootfs->diffId[i]});
    return layers;
}

char *qmcCreateOciStRootfs(const OCI_IMAGE *image, int type, StoreRootLease *lease)
{
    const QMC_IMAGE_MANIFEST *m = selected(image);
    if (type == FLATTENDED_ROOTFS && m->manifestLayersCount > 1)
        return flattenedRootfs(image, lease);
    std::vector<std::string> dirs; /* first (bottom) layer first */
    if (layerStoreDirs(m, dirs) != OK)
        return nullptr;
    if (dirs.size() == 1)
        return dupPath(dirs[0]);
    char chainId[kChainIdHexSize];
    if (qmcImageGetStringChainID(image, chainId, sizeof chainId) != OK)
        return nullptr;
    return layeredRootfs(dirs, chainId, lease);
}

} // namespace qmc
