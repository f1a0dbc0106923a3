/* qmcMgrLibStore: the image store side of a pull in the manager's core module - the store root and
 * the image's directory, the work directory a pull fills beside it, and the publish that swaps the
 * finished layout in.
 *
 * A pull builds the new layout in a fresh work directory and swaps it in only when everything is
 * stored and checked, so a failed pull never costs the image an earlier pull left there. A pull holds
 * a lock on its work directory while it runs; the next pull of the image removes the work directories
 * nobody holds, which dead pulls left.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

using DirRef = QlOwner<DIR, closedir>;

/* mkdtemp's part of a work directory name. */
constexpr char kWorkDirSuffix[] = "XXXXXX";
constexpr size_t kWorkDirSuffixLen = sizeof(kWorkDirSuffix) - 1;
/* Added to a work directory's name to name the earlier layout a publish without exchange moved
 * aside. */
constexpr char kAsideSuffix[] = ".old";

/* root, a '/' unless root already ends in '/' or '\\', and name, into out (QMC_MGR_PATH_MAX bytes);
 * false when it does not fit. */
bool storePathJoin(const char *root, const char *name, char *out)
{
    char *end = out + QMC_MGR_PATH_MAX;
    char *p = strendcpy(out, root, end);
    if (p == end)
        return false;
    if (p == out || (p[-1] != '/' && p[-1] != '\\'))
        p = strendcpy(p, "/", end);
    return p != end && strendcpy(p, name, end) != end;
}

/* A pull owns its work directory through an exclusive lock on it, which ends with the process: a
 * work directory that can be locked belongs to no live pull. */
bool workDirLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

/* True for a name mkdtemp makes from prefix and kWorkDirSuffix, followed by tail. */
bool workDirNameMatches(const char *name, const char *prefix, size_t prefixLen, const char *tail)
{
    size_t tailLen = strlen(tail);
    if (strncmp(name, prefix, prefixLen) != 0 || strlen(name + prefixLen) != kWorkDirSuffixLen + tailLen ||
        strcmp(name + prefixLen + kWorkDirSuffixLen, tail) != 0)
        return false;
    for (const char *p = name + prefixLen; p < name + prefixLen + kWorkDirSuffixLen; p++) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
            return false;
    }
    return true;
}

/* An earlier layout that a publish without exchange moved aside is still there only when its pull
 * died within the publish (which holds the directory's lock, as the caller does): it goes back in
 * place when the image's directory is missing, and is removed when the new one made it. */
void asideLayoutRecover(int dirFd, const char *asideName, const char *image)
{
    struct stat st;
    if (fstatat(dirFd, asideName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (fstatat(dirFd, image, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        qmcMgrOut("Restoring %s from %s left by an interrupted pull\n", image, asideName);
        if (renameat(dirFd, asideName, dirFd, image) != 0)
            qmcMgrErr("failed to restore directory %s\n", image);
        return;
    }
    qmcMgrOut("Removing %s left by an earlier pull\n", asideName);
    xdeleteAt(dirFd, asideName);
}

/* Removes, from the open directory dirFd, the work directories named prefix + six characters that
 * no live pull holds, and recovers the earlier layouts interrupted publishes left aside. Links and
 * files of such names are left alone. */
void staleWorkDirsRemove(int dirFd, const char *prefix, const char *image)
{
    QlFd scanFd(dup(dirFd));
    DirRef dir(scanFd.valid() ? fdopendir(scanFd.get()) : nullptr);
    if (!dir)
        return;
    scanFd.release();
    size_t prefixLen = strlen(prefix);
    struct dirent *entry;
    while ((entry = readdir(dir.get())) != nullptr) {
        if (workDirNameMatches(entry->d_name, prefix, prefixLen, kAsideSuffix)) {
            asideLayoutRecover(dirFd, entry->d_name, image);
            continue;
        }
        if (!workDirNameMatches(entry->d_name, prefix, prefixLen, ""))
            continue;
        QlFd work(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (work.get() < 0 || !workDirLock(work.get()))
            continue;
        qmcMgrOut("Removing %s left by an earlier pull\n", entry->d_name);
        xdeleteAt(dirFd, entry->d_name);
    }
}

/* Publish on a file system without exchange: the earlier layout moves aside to work + kAsideSuffix,
 * the new one takes its name, and the earlier one goes; a failed second rename moves it back. The
 * pair runs under the lock of the directory that the sweep of the next pull takes, so the image's
 * name is missing only between the two renames, and only a pull that died there leaves a layout
 * aside, which the next pull of the image puts back. */
STATUS pullPublishByRenames(const char *work, const char *name)
{
    char aside[QMC_MGR_PATH_MAX];
    if ((size_t)snprintf(aside, sizeof(aside), "%s%s", work, kAsideSuffix) >= sizeof(aside))
        return ERROR;
    QlFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || flock(dir.get(), LOCK_EX) != 0)
        return ERROR;
    bool moved = rename(name, aside) == 0;
    if (!moved && errno != ENOENT)
        return ERROR;
    if (rename(work, name) != 0) {
        if (moved && rename(aside, name) != 0)
            qmcMgrErr("failed to restore directory %s from %s\n", name, aside);
        return ERROR;
    }
    if (moved)
        xdeleteSilent(aside);
    return OK;
}

} // namespace

extern "C" {

const char *qmcMgrPathLastElement(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* Builds the store root and the image's directory path from QMC_IMAGE_PATH; OK or 0xe00008. */
STATUS qmcMgrImageStorePathGet(struct RegistryCtxSt *ctx, char *root, char *path)
{
    size_t len = 0;
    if (getgenv_s(&len, root, QMC_MGR_PATH_MAX, "QMC_IMAGE_PATH") != 0) {
        if (len >= QMC_MGR_PATH_MAX) {
            qmcMgrErr("path is too long\n");
            return qlFail(QMC_MGR_ERR_INVALID_ARG);
        }
        len = 0;
    }
    if (len == 0 || root[0] == '\0')
        strendcpy(root, QMC_IMAGE_STORE, root + QMC_MGR_PATH_MAX);
    if (!storePathJoin(root, ctx->image, path)) {
        qmcMgrErr("path is too long\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    return OK;
}

/* Creates the directory that receives the new layout (workPath, QMC_MGR_PATH_MAX bytes) beside the
 * image's own directory path, in the directory that holds both (parent), with the parents it lacks,
 * and locks it (*lockFd). Work directories of dead pulls of the image are removed first. */
STATUS qmcMgrPullWorkDirCreate(struct RegistryCtxSt *ctx, const char *root, const char *path, char *parent,
                               char *workPath, int *lockFd)
{
    strendcpy(parent, path, parent + QMC_MGR_PATH_MAX);
    char *slash = strrchr(parent, '/');
    if (slash == nullptr)
        strendcpy(parent, ".", parent + QMC_MGR_PATH_MAX);
    else
        slash[slash == parent ? 1 : 0] = '\0';
    if (mkdirp(parent, 0700) != OK) {
        qmcMgrErr("failed to create directory %s\n", parent);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char work[QMC_MGR_PATH_MAX];
    if ((size_t)snprintf(work, sizeof(work), ".%s.pull-%s", ctx->image, kWorkDirSuffix) >= sizeof(work) ||
        !storePathJoin(root, work, workPath)) {
        qmcMgrErr("path is too long\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    /* Creating a work directory and sweeping those of dead pulls exclude each other through a lock
     * on the directory that holds them: no sweep takes a directory made but not yet locked. */
    QlFd dir(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || flock(dir.get(), LOCK_EX) != 0) {
        qmcMgrErr("failed to lock directory %s\n", parent);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char prefix[QMC_MGR_PATH_MAX];
    strendcpy(prefix, qmcMgrPathLastElement(workPath), prefix + QMC_MGR_PATH_MAX);
    prefix[strlen(prefix) - kWorkDirSuffixLen] = '\0';
    staleWorkDirsRemove(dir.get(), prefix, qmcMgrPathLastElement(path));
    if (mkdtemp(workPath) == nullptr) {
        qmcMgrErr("failed to create directory %s\n", workPath);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    QlTree made(workPath);
    QlFd fd(open(workPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !workDirLock(fd.get())) {
        qmcMgrErr("failed to lock directory %s\n", workPath);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    made.release();
    *lockFd = fd.release();
    return OK;
}

/* Creates "blobs/sha256" in the current directory, empty: what an earlier attempt left is removed,
 * so only the blobs of the attempt that succeeds reach the layout. */
STATUS qmcMgrPullBlobsDirCreate(struct RegistryCtxSt *ctx)
{
    xdeleteSilent(QMC_LAYOUT_BLOBS);
    unlink(QMC_MGR_DOWNLOAD_MANIFEST);
    if (mkdir(QMC_LAYOUT_BLOBS, 0700) != 0) {
        qmcMgrErr("failed to create blobs directory for image %s\n", ctx->image);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    if (mkdir(QMC_LAYOUT_SHA256_BLOBS, 0700) != 0) {
        qmcMgrErr("failed to create blobs/sha256 directory for image %s\n", ctx->image);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    return OK;
}

/* Replaces the image directory (name, relative to the current directory, the store root) by the
 * finished layout in work; the earlier layout, if any, is removed only after the swap, which is one
 * atomic exchange where the file system has it and a rename pair where it has not. */
STATUS qmcMgrPullPublish(const char *work, const char *name)
{
    if (renameat2(AT_FDCWD, work, AT_FDCWD, name, RENAME_EXCHANGE) == 0) {
        xdeleteSilent(work);
        return OK;
    }
    int err = errno;
    if (err == ENOENT && rename(work, name) == 0)
        return OK;
    if ((err == EINVAL || err == ENOSYS) && pullPublishByRenames(work, name) == OK)
        return OK;
    qmcMgrErr("failed to replace directory %s\n", name);
    return ERROR;
}

} // extern "C"
