/* qmcContainerLib.cpp - the container registry and the containers' lifecycle.
 *
 * Containers live in one singly linked list in creation order. Lock order is the list mutex, then a
 * container's own mutex; the list mutex is held only to look up, insert, remove and iterate, the
 * container's mutex for the whole operation on it. A container whose mutex is held elsewhere counts
 * as absent.
 *
 * A container's root is its bundle's root directory, or with the overlay file system its own
 * writable overlay device over that root. Its namespace holds its mounts. Mounts named by
 * "config.json" come from image volumes, which an image author chooses: none of them ever mounts a
 * host path; each only gets a fresh tmpfs at the container path it names, resolved inside the root.
 * Deleting a container undoes its mounts, namespace and overlay device before removing its store
 * directory.
 */
#include "qmcContainerLib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcInternal.h"
#include "qmcOverlayLib.h"

namespace {


constexpr int kSemOptions = SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE; /* 0x0D */
constexpr int kListWaitSeconds = 5;
constexpr const char *kOverlayDevPrefix = QMC_OVERLAY_DEV_PREFIX;
constexpr const char *kUpperName = "upper";
constexpr mode_t kStoreDirMode = 0700;
/* A container's root is never writable by group or others nor set-id: a user who could write there
 * could replace the program that root starts. The layers keep no mode of the image root, so an
 * overlay root gets the usual one. */
constexpr mode_t kRootModeMask = 0755;
constexpr mode_t kRootMode = 0755;
constexpr int kKillSignal = QL_SIGKILL;

/* Every additional mount is a fresh tmpfs; the options keep devices and set-id programs out of it. */
constexpr const char *kVolumeSource = "tmpfs";
constexpr const char *kVolumeType = "tmpfs";
const char *const kVolumeOptions[] = {"nosuid", "nodev", "mode=755", nullptr};

struct ContainerList {
    CONTAINER_CTX *head;
    CONTAINER_CTX *tail;
};

ContainerList qmcContainersList;
SEM_ID qmcContainerSem;
BOOL isInitialized;
std::mutex gInitLock;

size_t idLength(const char *id)
{
    return strnlen(id, QMC_CONTAINER_ID_MAX + 1);
}

bool sameId(const CONTAINER_CTX *c, const char *id)
{
    return strncmp(c->state.containerId, id, QMC_CONTAINER_ID_MAX) == 0;
}

/* One bundle is one directory: paths that differ in ".", "..", doubled separators or symbolic links
 * name the same bundle. */
bool sameBundle(const CONTAINER_CTX *c, dev_t dev, ino_t ino)
{
    return c->bundleDev == dev && c->bundleIno == ino;
}

/* The bundle directory as the registry keeps it: joined by pathAppend, without trailing
 * separators, so "/b" and "/b/" name one bundle. */
STATUS bundleDirOf(const char *bundlePath, char *buf)
{
    buf[0] = '\0';
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    char *p = pathAppend(buf, bundlePath, end);
    if (p >= end)
        return qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    while (p - buf > 1 && (p[-1] == '/' || p[-1] == '\\'))
        *--p = '\0';
    return OK;
}

/* The first container of the list matching the predicate; the caller holds the list lock. */
template <typename Pred> CONTAINER_CTX *findInList(Pred pred)
{
    for (CONTAINER_CTX *c = qmcContainersList.head; c; c = c->containerNode) {
        if (pred(c))
            return c;
    }
    return nullptr;
}

/* --- paths --------------------------------------------------------------------------------------- */

/* The root directory "config.json" names: absolute as it is, else inside the bundle. */
STATUS bundleRootOf(const CONTAINER_CTX *c, char *buf)
{
    const char *root = c->pConfig->root->path;
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    char *p = strendcpy(buf, root[0] == '/' ? root : c->state.bundlePath, end);
    if (p < end && root[0] != '/')
        p = pathAppend(buf, root, end);
    return p >= end ? qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG) : OK;
}

/* The container's root path: its overlay device, or the bundle's root. */
STATUS rootPathOf(const CONTAINER_CTX *c, char *buf)
{
    if (!c->ovlfs)
        return bundleRootOf(c, buf);
    char *end = buf + QMC_CONTAINER_PATH_SIZE;
    if (strendcpy(strendcpy(buf, kOverlayDevPrefix, end), c->state.containerId, end) >= end)
        return qlFail(QMC_ENAMETOOLONG);
    return OK;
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

/* The container paths of the configured mounts that name one, in order. */
std::vector<std::string> volumePaths(const CONTAINER_CTX *c)
{
    std::vector<std::string> paths;
    const runtimeSpecConfigMounts *mounts = c->pConfig->mounts;
    for (int i = 0; mounts && i < mounts->count; i++) {
        std::string p = containerPathOf(mounts->mount[i]);
        if (!p.empty())
            paths.push_back(p);
    }
    return paths;
}

} // namespace

extern "C" {

/* --- validation ---------------------------------------------------------------------------------- */

BOOL pathIsSep(char c)
{
    return c == '/' || c == '\\';
}

/* One path component: 1 to 255 characters, no separator, neither "." nor "..". */
BOOL pathCompIsValid(const char *name)
{
    size_t len = idLength(name);
    if (len == 0 || len > QMC_CONTAINER_ID_MAX)
        return FALSE;
    for (size_t i = 0; i < len; i++) {
        if (pathIsSep(name[i]))
            return FALSE;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

BOOL qmcContainerIdValid(const char *containerId)
{
    return containerId && pathCompIsValid(containerId);
}

BOOL qmcBundlePathValid(const char *bundlePath)
{
    return bundlePath && pathIsSep(bundlePath[0]);
}

/* --- locks and lookup ---------------------------------------------------------------------------- */

STATUS qmcContainerListLock(void)
{
    return semTake(qmcContainerSem, kListWaitSeconds * sysClkRateGet());
}

void qmcContainerListUnlock(void)
{
    (void)semGive(qmcContainerSem);
}

void qmcContainerUnlock(CONTAINER_CTX *c)
{
    QlErrnoKeep keep;
    (void)semGive(c->sem);
}

} // extern "C"

namespace {

/* Finds a container under the list lock and takes its mutex without waiting. NULL with 19 when it
 * is absent or busy, or with the list lock's error. */
template <typename Pred> CONTAINER_CTX *qmcContainerFindAndLock(Pred pred)
{
    if (qmcContainerListLock() != OK)
        return nullptr;
    CONTAINER_CTX *c = findInList(pred);
    if (c && semTake(c->sem, NO_WAIT) != OK)
        c = nullptr;
    qmcContainerListUnlock();
    if (!c)
        errnoSet(QMC_ENODEV);
    return c;
}

} // namespace

extern "C" {

CONTAINER_CTX *qmcContainerFindAndLockById(const char *containerId)
{
    return qmcContainerFindAndLock([containerId](const CONTAINER_CTX *c) { return sameId(c, containerId); });
}

/* Appends a new container unless its id (or, without overlay file system, its bundle) arrived
 * meanwhile. */
STATUS qmcContainerAdd(CONTAINER_CTX *ctx)
{
    if (qmcContainerListLock() != OK)
        return ERROR;
    STATUS rc = OK;
    if (findInList([ctx](const CONTAINER_CTX *c) { return sameId(c, ctx->state.containerId); }))
        rc = qlFail(QMC_ERR_CONTAINER_EXISTS);
    else if (!ctx->ovlfs &&
             findInList([ctx](const CONTAINER_CTX *c) { return sameBundle(c, ctx->bundleDev, ctx->bundleIno); }))
        rc = qlFail(QMC_ERR_BUNDLE_IN_USE);
    if (rc == OK) {
        ctx->containerNode = nullptr;
        if (qmcContainersList.tail)
            qmcContainersList.tail->containerNode = ctx;
        else
            qmcContainersList.head = ctx;
        qmcContainersList.tail = ctx;
    }
    qmcContainerListUnlock();
    return rc;
}

STATUS qmcContainerRemove(CONTAINER_CTX *ctx)
{
    if (qmcContainerListLock() != OK)
        return ERROR;
    CONTAINER_CTX *prev = nullptr;
    for (CONTAINER_CTX *c = qmcContainersList.head; c; prev = c, c = c->containerNode) {
        if (c != ctx)
            continue;
        if (prev)
            prev->containerNode = c->containerNode;
        else
            qmcContainersList.head = c->containerNode;
        if (qmcContainersList.tail == c)
            qmcContainersList.tail = prev;
        break;
    }
    qmcContainerListUnlock();
    return OK;
}

/* A container is running while its status says so and its namespace has processes; one that has
 * none left (or whose namespace has ended) becomes stopped here. ERROR when the namespace could not
 * be looked at (out of descriptors, say): that says nothing about its processes. */
STATUS qmcContainerCheckRunning(CONTAINER_CTX *c, BOOL *pRunning)
{
    *pRunning = FALSE;
    if (c->state.status != STATE_RUNNING)
        return OK;
    BOOL inUse = FALSE;
    if (qmnsInUse(c->nsId, &inUse) != OK && errnoGet() != ESRCH)
        return ERROR;
    if (inUse)
        *pRunning = TRUE;
    else
        c->state.status = STATE_STOPPED;
    return OK;
}

/* --- root file system and mounts ----------------------------------------------------------------- */

/* Removes the container's store directory by descriptor, so a link swapped into the store cannot
 * redirect the delete. Nothing there is no error. */
STATUS qmcContainerRemoveUpLayer(CONTAINER_CTX *c)
{
    char base[QMC_CONTAINER_PATH_SIZE];
    size_t len = qmcBasePathGet(base, sizeof base, QMC_CONTAINERS_PATH);
    if (len == 0)
        return ERROR;
    while (len > 1 && base[len - 1] == '/')
        base[--len] = '\0';
    QlFd dir(open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return ERROR;
    if (xdeleteAt(dir.get(), c->state.containerId) != OK && errnoGet() != ENOENT)
        return ERROR;
    return OK;
}

/* The container's upper directory in its store directory, made (or, left by a crash, taken over)
 * with the given mode and owned by this process's user; anything else is refused. */
STATUS makeUpperDir(const char *storeDir, mode_t mode)
{
    if (mkdirp(storeDir, kStoreDirMode) != OK)
        return ERROR;
    QlFd store(open(storeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!store.valid() || (mkdirat(store.get(), kUpperName, mode) != 0 && errno != EEXIST))
        return ERROR;
    QlFd upper(openat(store.get(), kUpperName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!upper.valid() || fstat(upper.get(), &st) != 0)
        return ERROR;
    if (st.st_uid != geteuid())
        return qlFail(EPERM);
    return fchmod(upper.get(), mode) == 0 ? OK : ERROR;
}

/* A bundle's root that a container sees, as its root or below its upper directory: it must belong to
 * this process's user, since whoever may change it could replace the program root starts there, and
 * it loses write for group and others (a read-only device, which no one writes through, is left as
 * it is). */
STATUS bundleRootCheck(const char *root)
{
    int fd = qlOpen(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return ERROR;
    struct stat st;
    STATUS rc = fstat(fd, &st) == 0 ? OK : ERROR;
    if (rc == OK && st.st_uid != geteuid())
        rc = qlFail(EPERM);
    if (rc == OK && (st.st_mode & 07777 & ~kRootModeMask) != 0 && fchmod(fd, st.st_mode & kRootModeMask) != 0 &&
        errno != EROFS)
        rc = ERROR;
    QlErrnoKeep keep;
    qlClose(fd);
    return rc;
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
    if (rootPathOf(c, rootPath) != OK || bundleRootOf(c, lower) != OK || bundleRootCheck(lower) != OK)
        return ERROR;
    if (makeUpperDir(store, kRootMode) == OK) {
        char *dirs[] = {upper, lower};
        if (qmcCreateOvlRootfsDev(rootPath, dirs, 2, TRUE) == OK)
            return OK;
    }
    QlErrnoKeep keep;
    (void)qmcContainerRemoveUpLayer(c);
    return ERROR;
}

/* The bundle's root serves as it is. */
STATUS qmcContainerRootfsCreate(CONTAINER_CTX *c, char *rootPath)
{
    if (bundleRootOf(c, rootPath) != OK)
        return ERROR;
    return bundleRootCheck(rootPath);
}

/* The executable as seen from outside the namespace: the root, then the working directory unless
 * the first argument is absolute, then the first argument. */
STATUS qmcContainerAppPathSet(CONTAINER_CTX *c, const char *rootPath)
{
    const runtimeSpecConfigProcess *p = c->pConfig->process;
    char *end = c->appPath + sizeof c->appPath;
    char *at = strendcpy(c->appPath, rootPath, end);
    if (at < end && !pathIsSep(p->args[0][0]))
        at = pathAppend(c->appPath, p->cwd, end);
    if (at < end)
        at = pathAppend(c->appPath, p->args[0], end);
    return at >= end ? qlFail(QMC_ERR_OCI_ARG_INVALID) : OK;
}

/* Removes the container's overlay device, then its store directory (the device's upper layer).
 * What is gone already is no error. */
static STATUS qmcContainerReleaseOverlay(CONTAINER_CTX *c, const char *rootPath)
{
    if (qmcRemoveOvlRootfsDev(rootPath) != OK && errnoGet() != ENOENT)
        return ERROR;
    return qmcContainerRemoveUpLayer(c);
}

/* Unmounts the volumes, forgets the root and ends the namespace. A volume or root that cannot be
 * undone (the container may have moved things about, or the holder stopped answering and was
 * killed) is left to the end of the namespace, which takes every mount made in it along; only that
 * end must succeed. */
static STATUS qmcContainerEndNamespace(CONTAINER_CTX *c, const char *rootPath)
{
    std::vector<std::string> paths = volumePaths(c);
    for (; c->mountCount > 0; c->mountCount--) {
        const char *dst = paths[c->mountCount - 1].c_str();
        (void)qmnsUmount(c->nsId, rootPath, kVolumeSource, dst, kVolumeType, kVolumeOptions);
    }
    (void)qmnsRootfsDestroy(c->nsId, rootPath, c->state.containerId);
    if (qmnsDelete(c->nsId) != OK && errnoGet() != ESRCH)
        return ERROR;
    c->nsId = -1;
    return OK;
}

/* Undoes the container's mounts, namespace, overlay device and store directory, mounts first: the
 * device and the store directory go only once the namespace has ended, so nothing uses them any
 * more. A step that fails leaves the container mounted, with the steps done recorded, so the next
 * delete takes it up there. */
STATUS qmcContainerUmount(CONTAINER_CTX *c)
{
    if (!c->mounted)
        return OK;
    char rootPath[QMC_CONTAINER_PATH_SIZE];
    if (rootPathOf(c, rootPath) != OK)
        return ERROR;
    if (c->nsId != -1 && qmcContainerEndNamespace(c, rootPath) != OK)
        return ERROR;
    if (c->ovlfs && qmcContainerReleaseOverlay(c, rootPath) != OK)
        return ERROR;
    c->mounted = FALSE;
    return OK;
}

/* Builds the root, the namespace and the mounts. On failure everything made here is undone and the
 * error number is the failed step's. */
STATUS qmcContainerMount(CONTAINER_CTX *c)
{
    if (c->mounted)
        return OK;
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
        for (const std::string &dst : volumePaths(c)) {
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

/* --- operations ---------------------------------------------------------------------------------- */

/* The container named by a valid id, found and locked; NULL with 22 for an invalid id, else as the
 * lookup. */
static CONTAINER_CTX *qmcContainerLockValid(const char *containerId)
{
    if (!qmcContainerIdValid(containerId)) {
        errnoSet(QMC_EINVAL);
        return nullptr;
    }
    return qmcContainerFindAndLockById(containerId);
}

STATUS qmcContainerInit(void)
try {
    std::lock_guard<std::mutex> g(gInitLock);
    if (isInitialized)
        return OK;
    qmcContainerSem = semMCreate(kSemOptions);
    if (!qmcContainerSem)
        return ERROR;
    qmcContainersList = {nullptr, nullptr};
    isInitialized = TRUE;
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

/* Frees a container that is not (or no longer) in the list, undoing its mounts first. */
static void qmcContainerFree(CONTAINER_CTX *c)
{
    QlErrnoKeep keep;
    (void)qmcContainerUmount(c);
    if (c->sem)
        (void)semDelete(c->sem);
    qmcDestroyRuntimeSpec(c->pConfig);
    free(c);
}

/* Reads and checks the bundle's "config.json" into a new container. */
static STATUS qmcContainerConfigure(CONTAINER_CTX *c, const char *containerId, const char *bundlePath)
{
    char *path = c->state.bundlePath;
    char *end = path + sizeof c->state.bundlePath;
    if (bundleDirOf(bundlePath, path) != OK)
        return ERROR;
    size_t bundleLen = strlen(path);
    if (pathAppend(path, qmc::kBundleConfigName, end) >= end)
        return qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    errnoSet(0);
    c->pConfig = qmcInitializeRuntimeSpec(path);
    if (!c->pConfig)
        return qlFail(errnoGet() == ENOENT ? QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS : QMC_ERR_RUNTIME_CONFIG_LOAD);
    path[bundleLen] = '\0';

    const runtimeSpecConfig *cfg = c->pConfig;
    if (!cfg->version || !cfg->version[0] || strlen(cfg->version) >= sizeof c->state.ver)
        return qlFail(QMC_ERR_OCI_VERSION_INVALID);
    qlStrlcpy(c->state.ver, cfg->version, sizeof c->state.ver);
    qlStrlcpy(c->state.containerId, containerId, sizeof c->state.containerId);
    if (!cfg->root || !cfg->root->path[0])
        return qlFail(QMC_ERR_OCI_ROOT_INVALID);
    const char *cwd = cfg->process->cwd;
    if (!cwd || !pathIsSep(cwd[0]))
        return qlFail(QMC_ERR_OCI_CWD_INVALID);
    if (!cfg->process->args[0] || !cfg->process->args[0][0])
        return qlFail(QMC_ERR_OCI_ARG_INVALID);
    return OK;
}

/* Whether a container with this id (or, for a NULL id, this bundle directory) is registered. */
static BOOL qmcContainerExists(const char *containerId, const struct stat *bundle)
{
    if (qmcContainerListLock() != OK)
        return FALSE;
    BOOL found = findInList([=](const CONTAINER_CTX *c) {
        return containerId ? sameId(c, containerId) : sameBundle(c, bundle->st_dev, bundle->st_ino);
    }) != nullptr;
    qmcContainerListUnlock();
    return found;
}

STATUS qmcContainerCreate(const char *containerId, const char *bundlePath, unsigned int option, QMC_ATTR *attr)
try {
    (void)option;
    (void)attr;
    if (!isInitialized || !qmcContainerIdValid(containerId) || !qmcBundlePathValid(bundlePath))
        return qlFail(QMC_EINVAL);
    if (qmcContainerExists(containerId, nullptr))
        return qlFail(QMC_ERR_CONTAINER_EXISTS);
    BOOL ovlfs = qmcOvlFsAvailable();
    struct stat bundle {};
    if (!ovlfs && stat(bundlePath, &bundle) == 0 && qmcContainerExists(nullptr, &bundle))
        return qlFail(QMC_ERR_BUNDLE_IN_USE);

    CONTAINER_CTX *c = static_cast<CONTAINER_CTX *>(calloc(1, sizeof(CONTAINER_CTX)));
    if (!c)
        return qlFail(QMC_ENOMEM);
    c->state.status = STATE_CREATING;
    c->nsId = -1;
    c->ovlfs = ovlfs;
    STATUS rc = qmcContainerConfigure(c, containerId, bundlePath);
    if (rc == OK && stat(c->state.bundlePath, &bundle) != 0)
        rc = qlFail(QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS); /* gone since its config was read */
    c->bundleDev = bundle.st_dev;
    c->bundleIno = bundle.st_ino;
    if (rc == OK && !(c->sem = semMCreate(kSemOptions)))
        rc = ERROR;
    if (rc == OK) {
        c->state.status = STATE_CREATED;
        rc = qmcContainerMount(c);
    }
    if (rc == OK) {
        c->state.pCtx = c;
        c->state.createdTime = time(nullptr);
        rc = qmcContainerAdd(c);
    }
    if (rc != OK) {
        qmcContainerFree(c);
        return ERROR;
    }
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerStart(const char *containerId, CONTAINER_START_PARM *pParm)
try {
    if (!pParm)
        return qlFail(QMC_EINVAL);
    CONTAINER_CTX *c = qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    if (c->state.status != STATE_CREATED) {
        qmcContainerUnlock(c);
        return qlFail(QMC_EBUSY);
    }
    const runtimeSpecConfigProcess *p = c->pConfig->process;
    const runtimeSpecConfigQuilmar *q = c->pConfig->quilmar;
    /* A non-text element ends a vector for its users, so the counts stop there too. */
    int argNum = 0, envNum = 0;
    while (argNum < p->argCount && p->args[argNum])
        argNum++;
    while (p->env && envNum < p->envCount && p->env[envNum])
        envNum++;
    *pParm = CONTAINER_START_PARM{c->appPath, q->option, q->priority, q->stackSize, q->taskOption, c->nsId,
                                  p->cwd, QMC_START_POSIX_FLAGS, p->args, argNum, p->env, envNum};
    c->state.status = STATE_RUNNING;
    qmcContainerUnlock(c);
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerStorePidHandle(const char *containerId, OBJ_HANDLE handle)
try {
    CONTAINER_CTX *c = qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    /* The handle is what kill signals as root: only a process of this container's namespace. */
    STATUS rc = OK;
    BOOL in = FALSE;
    if (handle <= 0 || handle != static_cast<pid_t>(handle))
        rc = qlFail(QMC_EINVAL);
    else if (qmnsPidIn(c->nsId, static_cast<pid_t>(handle), &in) != OK)
        rc = ERROR;
    else if (!in)
        rc = qlFail(ESRCH);
    else
        c->pidHandle = handle;
    qmcContainerUnlock(c);
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerKill(const char *containerId, int signo, unsigned int option)
try {
    CONTAINER_CTX *c = qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    BOOL running = FALSE;
    STATUS rc = qmcContainerCheckRunning(c, &running);
    if (rc == OK && running) {
        if (option & QMC_OPT_ALL_PROCESSES)
            rc = qmnsKill(c->nsId, signo);
        else if (c->pidHandle <= 0)
            rc = qlFail(ESRCH);
        else
            rc = qmnsPidKill(c->nsId, static_cast<pid_t>(c->pidHandle), signo);
    }
    qmcContainerUnlock(c);
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerDelete(const char *containerId, unsigned int option)
try {
    CONTAINER_CTX *c = qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    BOOL running = FALSE;
    STATUS rc = OK;
    if (c->state.status == STATE_CREATING)
        rc = qlFail(QMC_EBUSY);
    else if ((rc = qmcContainerCheckRunning(c, &running)) == OK && running)
        rc = (option & QMC_OPT_FORCE) ? qmnsKill(c->nsId, kKillSignal) : qlFail(QMC_EBUSY);
    if (rc == OK && qmcContainerUmount(c) != OK)
        rc = qlFail(QMC_ERR_UNMOUNT_FAILED);
    if (rc != OK) {
        qmcContainerUnlock(c);
        return rc;
    }
    (void)qmcContainerRemove(c);
    /* Out of the list, nobody can find it any more: its mutex is released and freed with it. */
    (void)semGive(c->sem);
    qmcContainerFree(c);
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerStateGet(const char *containerId, CONTAINER_STATE *pState)
try {
    if (!containerId || !pState)
        return qlFail(QMC_EINVAL);
    if (qmcContainerListLock() != OK)
        return ERROR;
    CONTAINER_CTX *c = findInList([containerId](const CONTAINER_CTX *x) { return sameId(x, containerId); });
    if (!c || semTake(c->sem, NO_WAIT) != OK) {
        qmcContainerListUnlock();
        return qlFail(QMC_ENODEV);
    }
    BOOL running = FALSE;
    STATUS rc = qmcContainerCheckRunning(c, &running);
    if (rc == OK)
        *pState = c->state;
    qmcContainerUnlock(c);
    qmcContainerListUnlock();
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

BOOL qmcContainerNext(char *containerId)
try {
    if (!containerId || strnlen(containerId, QMC_CONTAINER_ID_MAX + 1) > QMC_CONTAINER_ID_MAX) {
        errnoSet(QMC_EINVAL);
        return FALSE;
    }
    if (qmcContainerListLock() != OK)
        return FALSE;
    const CONTAINER_CTX *next = nullptr;
    for (const CONTAINER_CTX *c = qmcContainersList.head; c; c = c->containerNode) {
        if (strncmp(c->state.containerId, containerId, QMC_CONTAINER_ID_MAX) > 0 &&
            (!next || strncmp(c->state.containerId, next->state.containerId, QMC_CONTAINER_ID_MAX) < 0))
            next = c;
    }
    if (next)
        qlStrlcpy(containerId, next->state.containerId, QMC_CONTAINER_ID_MAX + 1);
    qmcContainerListUnlock();
    return next != nullptr;
} catch (...) {
    return qmc::failFromException(FALSE);
}

STATUS qmcContainerDeleteAll(void)
{
    int firstErr = 0;
    char id[QMC_CONTAINER_ID_MAX + 1] = "";
    while (qmcContainerNext(id)) {
        if (qmcContainerDelete(id, QMC_OPT_FORCE) != OK && firstErr == 0)
            firstErr = errnoGet();
    }
    return firstErr == 0 ? OK : qlFail(firstErr);
}

/* A store directory's overlay device is named like it: removing one that is gone, or was never
 * made, is no error. */
static STATUS qmcContainerCleanOne(int storeFd, const char *name)
{
    char dev[QMC_CONTAINER_PATH_SIZE];
    char *end = dev + sizeof dev;
    if (strendcpy(strendcpy(dev, kOverlayDevPrefix, end), name, end) >= end)
        return qlFail(QMC_ENAMETOOLONG);
    if (qmcRemoveOvlRootfsDev(dev) != OK && errnoGet() != ENOENT)
        return ERROR;
    if (xdeleteAt(storeFd, name) != OK && errnoGet() != ENOENT)
        return ERROR;
    return OK;
}

STATUS qmcContainerStoreClean(void)
{
    char base[QMC_CONTAINER_PATH_SIZE];
    size_t len = qmcBasePathGet(base, sizeof base, QMC_CONTAINERS_PATH);
    if (len == 0)
        return ERROR;
    while (len > 1 && base[len - 1] == '/')
        base[--len] = '\0';
    QlFd store(open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!store.valid())
        return ERROR;
    std::vector<std::string> names;
    QlFd listFd(dup(store.get()));
    DIR *dir = listFd.valid() ? fdopendir(listFd.get()) : nullptr;
    if (!dir)
        return ERROR;
    (void)listFd.release();
    while (struct dirent *e = readdir(dir)) {
        if (pathCompIsValid(e->d_name))
            names.push_back(e->d_name);
    }
    closedir(dir);
    int firstErr = 0;
    for (const std::string &name : names) {
        if (qmcContainerCleanOne(store.get(), name.c_str()) != OK && firstErr == 0)
            firstErr = errnoGet();
    }
    return firstErr == 0 ? OK : qlFail(firstErr);
}

} // extern "C"
