/* qmcContainerRootfs.cpp - a container's root file system and mounts.
 *
 * A container's root is its bundle's root directory, or with the overlay file system its own
 * writable overlay device over that root, whose upper directory lives in the container's store
 * directory. Its namespace holds its mounts. Mounts named by "config.json" come from image volumes,
 * which an image author chooses: none of them ever mounts a host path (an entry that asks for one
 * fails the create); each only gets a fresh tmpfs at the container path it names, resolved inside
 * the root. Undoing a container ends its mounts and namespace before its overlay device and store
 * directory go.
 *
 * The root "config.json" names must lie below the bundle directory (or, for a container that gets an
 * overlay device, in the runtime's own store, where layered and flattened unpacks put it), and
 * nobody but this process's user may change any directory from it up to the bundle. A root is a
 * tree its container's root user can fill with set-id programs, and whose directories an image may
 * open to all: it must sit behind a directory above it that no other user can pass, and so must an
 * overlay device (the overlay root). Create changes the mode of nothing it did not make itself.
 */
#include "qmcContainerRootfs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcContainerRegistry.h"
#include "qmcInternal.h"
#include "qmcOverlayLib.h"
#include "qmcPathGuard.h"
#include "qmcStoreRemover.h"

namespace {

constexpr const char *kUpperName = "upper";
constexpr mode_t kStoreDirMode = 0700;
/* The upper directory, the root of an overlay root: never writable by group or others, since a user
 * who could write there could replace the program root starts. */
constexpr mode_t kRootMode = 0755;

/* Every additional mount is a fresh tmpfs; the options keep devices and set-id programs out of it. */
constexpr const char *kVolumeSource = "tmpfs";
constexpr const char *kVolumeType = "tmpfs";
const char *const kVolumeOptions[] = {"nosuid", "nodev", "mode=755", nullptr};

/* --- paths --------------------------------------------------------------------------------------- */

/* The root directory "config.json" names, as text: absolute as it is, else inside the bundle. */
STATUS bundleRootTextOf(const CONTAINER_CTX *c, char *buf)
{
    const char *root = c->pConfig->root->path;
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    char *p = strendcpy(buf, root[0] == '/' ? root : c->state.bundlePath, end);
    if (p < end && root[0] != '/')
        p = pathAppend(buf, root, end);
    return p >= end ? qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG) : OK;
}

/* The bundle's root as create resolved and checked it. */
STATUS bundleRootOf(const CONTAINER_CTX *c, char *buf)
{
    return qlStrlcpy(buf, c->rootfs, QMC_CONTAINER_PATH_SIZE) < QMC_CONTAINER_PATH_SIZE && buf[0] != '\0'
               ? OK
               : qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
}

/* The overlay device of a container, named by its id, or of the store directory of that name. */
STATUS overlayDevOf(const char *name, char *buf)
{
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    if (strendcpy(strendcpy(buf, QMC_OVERLAY_DEV_PREFIX, end), name, end) >= end)
        return qlFail(QMC_ENAMETOOLONG);
    return OK;
}

/* The container's root path: its overlay device, or the bundle's root. */
STATUS rootPathOf(const CONTAINER_CTX *c, char *buf)
{
    return c->ovlfs ? overlayDevOf(c->state.containerId, buf) : bundleRootOf(c, buf);
}

/* The container's store directory: the store's containers path plus the id. */
STATUS storeDirOf(const CONTAINER_CTX *c, char *buf)
{
    size_t len = qmcBasePathGet(buf, QMC_CONTAINER_PATH_SIZE, QMC_CONTAINERS_PATH);
    if (len == 0)
        return ERROR;
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    if (strendcpy(buf + len, c->state.containerId, end) >= end)
        return qlFail(QMC_ENAMETOOLONG);
    return OK;
}

/* A mount's container path, made absolute and with "." and ".." resolved without ever going above
 * the root. A volume names its container path as destination, or, in its usual one-path form, as
 * source alone. Empty when the entry names no path. */
std::string containerPathOf(const runtimeSpecConfigMount &m)
{
    const char *path = m.dst && *m.dst ? m.dst : m.src;
    if (!path || !*path)
        return {};
    std::vector<std::string> parts;
    std::string part;
    for (const char *p = path;; p++) {
        if (*p != '/' && *p != '\\' && *p != '\0') {
            part += *p;
            continue;
        }
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
        if (*p == '\0')
            break;
    }
    std::string out;
    for (const std::string &s : parts)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

/* Whether the text is a mount option or type that binds a host path. */
bool isBind(const char *s)
{
    return s && (strcasecmp(s, "bind") == 0 || strcasecmp(s, "rbind") == 0);
}

/* Whether a mount entry asks for a host path in the container: a bind, by its type or an option, or
 * a source that is a path beside a destination. Host paths are never mounted, and an entry that asks
 * for one fails the create rather than silently becoming an empty volume. */
bool namesHostPath(const runtimeSpecConfigMount &m)
{
    if (isBind(m.type))
        return true;
    for (char **o = m.opt; o && *o; o++) {
        if (isBind(*o))
            return true;
    }
    bool destination = m.dst && *m.dst;
    const char *src = m.src;
    return destination && src && (strpbrk(src, "/\\") || strcmp(src, ".") == 0 || strcmp(src, "..") == 0);
}

/* The container paths of the configured mounts that name one, in order, into *paths; ERROR with
 * 0xdf001b for an entry that names a host path, with 12 when the paths cannot be held, which is not
 * the same as a configuration without volumes. */
STATUS volumePaths(const CONTAINER_CTX *c, std::vector<std::string> *paths)
try {
    paths->clear();
    const runtimeSpecConfigMounts *mounts = c->pConfig->mounts;
    for (int i = 0; mounts && i < mounts->count; i++) {
        if (namesHostPath(mounts->mount[i]))
            return qlFail(QMC_ERR_ADDITIONAL_MOUNT_FAILED);
        std::string p = containerPathOf(mounts->mount[i]);
        if (!p.empty())
            paths->push_back(p);
    }
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

/* --- root and store directory ------------------------------------------------------------------- */

STATUS qmcContainerCleanOne(int storeFd, const char *name);

/* The store's containers directory (made when missing), opened without following a link, so that
 * store directories are removed by descriptor and a link swapped into the store cannot redirect a
 * delete. Not valid, with the error number set, when it cannot be opened. */
QlFd openContainersStore()
{
    char base[QMC_CONTAINER_PATH_SIZE];
    size_t len = qmcBasePathGet(base, sizeof base, QMC_CONTAINERS_PATH);
    if (len == 0)
        return QlFd();
    while (len > 1 && base[len - 1] == '/')
        base[--len] = '\0';
    return QlFd(open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/* Removes the container's store directory, its tree on the remover's thread when later is set
 * (qmcStoreRemover.h); nothing there is no error. */
STATUS qmcContainerRemoveUpLayer(CONTAINER_CTX *c, bool later)
{
    QlFd dir = openContainersStore();
    if (!dir.valid())
        return ERROR;
    return qmc::storeRemove(dir.get(), c->state.containerId, later);
}

/* The container's store directory with its upper directory, both made afresh: a store directory of
 * this id that an ended daemon left (its clean-up at start failed) is removed first, with the overlay
 * device of its name, so a container never takes over another one's files. */
STATUS makeStoreDir(const CONTAINER_CTX *c)
{
    QlFd containers = openContainersStore();
    if (!containers.valid())
        return ERROR;
    const char *id = c->state.containerId;
    if (mkdirat(containers.get(), id, kStoreDirMode) != 0) {
        if (errno != EEXIST || qmcContainerCleanOne(containers.get(), id) != OK ||
            mkdirat(containers.get(), id, kStoreDirMode) != 0)
            return ERROR;
    }
    QlFd store(openat(containers.get(), id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!store.valid() || fchmod(store.get(), kStoreDirMode) != 0 || mkdirat(store.get(), kUpperName, kRootMode) != 0)
        return ERROR;
    QlFd upper(openat(store.get(), kUpperName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return upper.valid() && fchmod(upper.get(), kRootMode) == 0 ? OK : ERROR;
}

/* The container's own overlay device: its store directory's "upper" over the bundle's root. */
STATUS qmcContainerOvlfsRootfsCreate(CONTAINER_CTX *c, char *rootPath)
{
    char store[QMC_CONTAINER_PATH_SIZE];
    char upper[QMC_CONTAINER_PATH_SIZE];
    char lower[QMC_CONTAINER_PATH_SIZE];
    if (storeDirOf(c, store) != OK)
        return ERROR;
    char *end = upper + sizeof upper;
    if (strendcpy(upper, store, end) >= end || pathAppend(upper, kUpperName, end) >= end)
        return qlFail(QMC_ENAMETOOLONG);
    if (rootPathOf(c, rootPath) != OK || bundleRootOf(c, lower) != OK)
        return ERROR;
    if (makeStoreDir(c) == OK) {
        char *dirs[] = {upper, lower};
        if (qmcCreateOvlRootfsDev(rootPath, dirs, 2, TRUE) == OK)
            return OK;
    }
    QlErrnoKeep keep;
    (void)qmcContainerRemoveUpLayer(c, false);
    return ERROR;
}

/* The bundle's root serves as it is. */
STATUS qmcContainerRootfsCreate(CONTAINER_CTX *c, char *rootPath)
{
    return bundleRootOf(c, rootPath);
}

/* --- where the root lies ---------------------------------------------------------------------- */

struct DirId {
    dev_t dev;
    ino_t ino;
};

bool sameDir(const struct stat &st, const DirId &d)
{
    return st.st_dev == d.dev && st.st_ino == d.ino;
}

/* Opens a directory by its text, "/overlay/..." being the host's overlay root, for its identity only. */
QlFd openDirPath(const char *path)
{
    size_t n = strlen(QL_OVERLAY_PREFIX);
    if (strncmp(path, QL_OVERLAY_PREFIX, n) != 0 || (path[n] != '\0' && path[n] != '/'))
        return QlFd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    QlFd overlay(qlOpen(QL_OVERLAY_PREFIX, O_RDONLY, 0));
    const char *rest = path + n;
    while (*rest == '/')
        rest++;
    if (!overlay.valid() || *rest == '\0')
        return overlay;
    return QlFd(openat(overlay.get(), rest, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool isOneOf(const struct stat &st, const std::vector<DirId> &dirs)
{
    for (const DirId &d : dirs) {
        if (sameDir(st, d))
            return true;
    }
    return false;
}

void addDir(std::vector<DirId> *dirs, const QlFd &fd)
{
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0)
        dirs->push_back({st.st_dev, st.st_ino});
}

/* The directories of the runtime's own store that an unpack may name as the root of a container
 * with an overlay device: the layers, the flattened images and the overlay devices. Those that
 * cannot be had are left out. */
void addStoreRootDirs(std::vector<DirId> *dirs)
{
    char path[QMC_CONTAINER_PATH_SIZE];
    for (uint32_t type : {QMC_LAYER_PATH, QMC_FLATTENED_PATH}) {
        if (qmcBasePathGet(path, sizeof path, type) != 0)
            addDir(dirs, openDirPath(path));
    }
    addDir(dirs, openDirPath(QL_OVERLAY_PREFIX));
}

/* The store's base and the overlay root, where they exist (nothing is made): no root of a container
 * without an overlay device may lie below them, since it would write into what unpacks share. */
void addStoreTops(std::vector<DirId> *dirs)
{
    char base[QMC_CONTAINER_PATH_SIZE];
    if (qmc::storeBaseGet(base, sizeof base) != 0)
        addDir(dirs, QlFd(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    addDir(dirs, openDirPath(QL_OVERLAY_PREFIX));
}

/* What an overlay container needs of the store before its root is looked at: the store (its
 * containers directory made) and the overlay root are the runtime's own, and the overlay root is
 * closed to other users. */
STATUS overlayStoreHeld()
{
    char path[QMC_CONTAINER_PATH_SIZE];
    if (qmcBasePathGet(path, sizeof path, QMC_CONTAINERS_PATH) == 0 || qmc::overlayRootHeld() != OK)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    return OK;
}

/* The executable as seen from outside the namespace: the root, then the working directory unless
 * the first argument is absolute, then the first argument. */
STATUS qmcContainerAppPathSet(CONTAINER_CTX *c, const char *rootPath)
{
    const runtimeSpecConfigProcess *p = c->pConfig->process;
    char *end = c->appPath + sizeof c->appPath;
    char *at = strendcpy(c->appPath, rootPath, end);
    if (at < end && !qmc::pathIsSep(p->args[0][0]))
        at = pathAppend(c->appPath, p->cwd, end);
    if (at < end)
        at = pathAppend(c->appPath, p->args[0], end);
    return at >= end ? qlFail(QMC_ERR_OCI_ARG_INVALID) : OK;
}

/* Removes the container's overlay device, then its store directory (the device's upper layer).
 * What is gone already is no error. */
STATUS qmcContainerReleaseOverlay(CONTAINER_CTX *c, const char *rootPath, bool storeLater)
{
    if (qmcRemoveOvlRootfsDev(rootPath) != OK && errnoGet() != ENOENT)
        return ERROR;
    return qmcContainerRemoveUpLayer(c, storeLater);
}

/* Unmounts the volumes, forgets the root and ends the namespace. A volume or root that cannot be
 * undone (the container may have moved things about, or the holder stopped answering and was
 * killed) is left to the end of the namespace, which takes every mount made in it along; only that
 * end must succeed. So are the volumes when their paths cannot be held in memory. */
STATUS qmcContainerEndNamespace(CONTAINER_CTX *c, const char *rootPath)
{
    std::vector<std::string> paths;
    bool named = volumePaths(c, &paths) == OK && paths.size() >= c->mountCount;
    for (; c->mountCount > 0; c->mountCount--) {
        if (named)
            (void)qmnsUmount(c->nsId, rootPath, kVolumeSource, paths[c->mountCount - 1].c_str(), kVolumeType,
                             kVolumeOptions);
    }
    (void)qmnsRootfsDestroy(c->nsId, rootPath, c->state.containerId);
    if (qmnsDelete(c->nsId) != OK && errnoGet() != ESRCH)
        return ERROR;
    c->nsId = -1;
    return OK;
}

/* A store directory's overlay device is named like it: removing one that is gone, or was never
 * made, is no error. The directory holds what an ended container wrote, so its tree is removed on the
 * remover's thread. */
STATUS qmcContainerCleanOne(int storeFd, const char *name)
{
    char dev[QMC_CONTAINER_PATH_SIZE];
    if (overlayDevOf(name, dev) != OK)
        return ERROR;
    if (qmcRemoveOvlRootfsDev(dev) != OK && errnoGet() != ENOENT)
        return ERROR;
    return qmc::storeRemove(storeFd, name, true);
}

/* The names in the store's containers directory: store directories, and trees an ended remover
 * left. */
STATUS storeNames(int storeFd, std::vector<std::string> *names)
{
    QlFd listFd(dup(storeFd));
    QlOwner<DIR, closedir> dir(listFd.valid() ? fdopendir(listFd.get()) : nullptr);
    if (!dir)
        return ERROR;
    (void)listFd.release();
    while (struct dirent *e = readdir(dir.get())) {
        if (qmc::pathCompIsValid(e->d_name) || qmc::storeRemovedName(e->d_name))
            names->push_back(e->d_name);
    }
    return OK;
}

} // namespace

namespace qmc {

STATUS qmcContainerRootResolve(CONTAINER_CTX *c, dev_t bundleDev, ino_t bundleIno)
try {
    if (c->ovlfs && overlayStoreHeld() != OK)
        return ERROR;
    char text[QMC_CONTAINER_PATH_SIZE];
    if (bundleRootTextOf(c, text) != OK)
        return ERROR;
    QlFd root = openDirPath(text);
    if (!root.valid())
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    /* Where the root may lie (below its bundle, or for an overlay device's lower directory in the
     * store), and, without an overlay device, where it may not (anywhere in the store). */
    std::vector<DirId> homes{{bundleDev, bundleIno}}, shared;
    if (!c->ovlfs)
        addStoreTops(&shared);
    else if (text[0] == '/')
        addStoreRootDirs(&homes);
    /* From the root up to "/": below its home, changed by nobody else up to there, on a way from "/"
     * no other user can redirect, and behind a directory above it closed to others (never the root
     * itself, which its container owns and may open). */
    bool inside = false, inShared = false, changeable = false, closed = false;
    STATUS walked = qmc::walkToRoot(root.get(), [&](const qmc::DirStep &d) {
        inShared = inShared || isOneOf(*d.st, shared);
        inside = inside || (d.level > 0 && isOneOf(*d.st, homes));
        if (!inside && !qmc::onlyOursToChange(d.fd, *d.st))
            changeable = true;
        if (d.above && !qmc::entryHeld(*d.above, *d.st))
            changeable = true;
        closed = closed || (d.level > 0 && qmc::closedToOthers(*d.st));
    });
    if (walked != OK)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    if (!inside || inShared)
        return qlFail(QMC_ERR_OCI_ROOT_INVALID);
    if (changeable || !closed)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", root.get());
    ssize_t n = readlink(link, c->rootfs, sizeof c->rootfs);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof c->rootfs || c->rootfs[0] != '/')
        return qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    c->rootfs[n] = '\0';
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

/* Undoes the container's mounts, namespace, overlay device and store directory, mounts first: the
 * device and the store directory go only once the namespace has ended, so nothing uses them any
 * more. A step that fails leaves the container mounted, with the steps done recorded, so the next
 * delete takes it up there. */
STATUS qmcContainerUmount(CONTAINER_CTX *c, bool storeLater)
{
    if (!c->mounted)
        return OK;
    char rootPath[QMC_CONTAINER_PATH_SIZE];
    if (rootPathOf(c, rootPath) != OK)
        return ERROR;
    if (c->nsId != -1 && qmcContainerEndNamespace(c, rootPath) != OK)
        return ERROR;
    if (c->ovlfs && qmcContainerReleaseOverlay(c, rootPath, storeLater) != OK)
        return ERROR;
    c->mounted = FALSE;
    return OK;
}

/* Builds the root, the namespace and the mounts. On failure everything made here is undone and the
 * error number is the failed step's; the volumes' paths are taken first, so that running out of
 * memory (12) fails before anything is made. */
STATUS qmcContainerMount(CONTAINER_CTX *c)
{
    if (c->mounted)
        return OK;
    std::vector<std::string> volumes;
    if (volumePaths(c, &volumes) != OK)
        return ERROR;
    char rootPath[QMC_CONTAINER_PATH_SIZE];
    STATUS built = c->ovlfs ? qmcContainerOvlfsRootfsCreate(c, rootPath) : qmcContainerRootfsCreate(c, rootPath);
    if (built != OK)
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    c->mounted = TRUE;
    c->mountCount = 0;
    int err = 0;
    if (qmcContainerAppPathSet(c, rootPath) != OK) {
        err = QMC_ERR_OCI_ARG_INVALID;
    } else if ((c->nsId = qmnsCreate(QL_NS_DEFAULT)) == -1) {
        err = QMC_ERR_NS_CREATE_FAILED;
    } else if (qmnsRootfsCreate(c->nsId, rootPath, c->state.containerId) != OK) {
        err = QMC_ERR_ROOTFS_CREATE_FAILED;
    } else {
        for (const std::string &dst : volumes) {
            /* A volume over the whole root would hide the container's own files. */
            if (dst == "/" ||
                qmnsMount(c->nsId, rootPath, kVolumeSource, dst.c_str(), kVolumeType, kVolumeOptions) != OK) {
                err = QMC_ERR_ADDITIONAL_MOUNT_FAILED;
                break;
            }
            c->mountCount++;
        }
    }
    if (err == 0)
        return OK;
    (void)qmcContainerUmount(c);
    return qlFail(err);
}

} // namespace qmc

extern "C" {

STATUS qmcContainerStoreClean(void (*report)(const char *name, int err))
try {
    std::vector<std::string> names;
    QlFd store = openContainersStore();
    if (!store.valid() || storeNames(store.get(), &names) != OK) {
        if (report)
            report(nullptr, errnoGet());
        return ERROR;
    }
    int firstErr = 0;
    for (const std::string &name : names) {
        STATUS done = qmc::storeRemovedName(name.c_str()) ? qmc::storeRemove(store.get(), name.c_str(), true)
                                                          : qmcContainerCleanOne(store.get(), name.c_str());
        if (done == OK)
            continue;
        int err = errnoGet();
        if (report)
            report(name.c_str(), err);
        if (firstErr == 0)
            firstErr = err;
    }
    return firstErr == 0 ? OK : qlFail(firstErr);
} catch (...) {
    return qmc::failFromException(ERROR);
}

} // extern "C"
