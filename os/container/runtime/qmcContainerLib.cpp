/* qmcContainerLib.cpp - the containers' lifecycle: create reads and checks a bundle's
 * "config.json", builds the container's root and mounts and registers it; start hands the spawn
 * parameters out; kill signals; delete undoes what create made. The registry and its locks live in
 * qmcContainerRegistry.cpp, the root file system and mounts in qmcContainerRootfs.cpp.
 */
#include "qmcContainerLib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcContainerRegistry.h"
#include "qmcContainerRootfs.h"
#include "qmcInternal.h"
#include "qmcOverlayLib.h"

namespace {

constexpr int kKillSignal = QL_SIGKILL;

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

/* Frees a container that is not (or no longer) in the list, undoing its mounts first. */
void qmcContainerFree(CONTAINER_CTX *c)
{
    QlErrnoKeep keep;
    (void)qmc::qmcContainerUmount(c);
    if (c->sem)
        (void)semDelete(c->sem);
    qmcDestroyRuntimeSpec(c->pConfig);
    free(c);
}

/* Whether only this process's user can change what fd names: it owns it and gives group and others
 * no write. Whoever can change a bundle's "config.json", or swap entries of its directory, chooses
 * what root's container runs and over which tree. */
bool onlyOursToChange(int fd, struct stat *st)
{
    return fstat(fd, st) == 0 && st->st_uid == geteuid() && (st->st_mode & 022) == 0;
}

/* Reads and checks the bundle's "config.json" into a new container; bundle is the bundle
 * directory's identity. */
STATUS qmcContainerConfigure(CONTAINER_CTX *c, const char *containerId, const char *bundlePath, struct stat *bundle)
{
    char *path = c->state.bundlePath;
    char *end = path + sizeof c->state.bundlePath;
    if (bundleDirOf(bundlePath, path) != OK)
        return ERROR;
    size_t bundleLen = strlen(path);
    if (pathAppend(path, qmc::kBundleConfigName, end) >= end)
        return qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    path[bundleLen] = '\0';
    QlFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return qlFail(errno == ENOENT ? QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS : QMC_ERR_RUNTIME_CONFIG_LOAD);
    if (!onlyOursToChange(dir.get(), bundle))
        return qlFail(QMC_ERR_ROOTFS_CREATE_FAILED);
    /* The file checked is the file read: it is read through its descriptor. */
    QlFd config(openat(dir.get(), qmc::kBundleConfigName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!config.valid())
        return qlFail(errno == ENOENT ? QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS : QMC_ERR_RUNTIME_CONFIG_LOAD);
    struct stat st {};
    if (!onlyOursToChange(config.get(), &st))
        return qlFail(S_ISREG(st.st_mode) ? QMC_ERR_ROOTFS_CREATE_FAILED : QMC_ERR_RUNTIME_CONFIG_LOAD);
    char configPath[64];
    snprintf(configPath, sizeof configPath, "/proc/self/fd/%d", config.get());
    errnoSet(0);
    c->pConfig = qmcInitializeRuntimeSpec(configPath);
    if (!c->pConfig)
        return qlFail(errnoGet() == ENOENT ? QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS : QMC_ERR_RUNTIME_CONFIG_LOAD);

    const runtimeSpecConfig *cfg = c->pConfig;
    if (!cfg->version || !cfg->version[0] || strlen(cfg->version) >= sizeof c->state.ver)
        return qlFail(QMC_ERR_OCI_VERSION_INVALID);
    qlStrlcpy(c->state.ver, cfg->version, sizeof c->state.ver);
    qlStrlcpy(c->state.containerId, containerId, sizeof c->state.containerId);
    if (!cfg->root || !cfg->root->path[0])
        return qlFail(QMC_ERR_OCI_ROOT_INVALID);
    const char *cwd = cfg->process->cwd;
    if (!cwd || !qmc::pathIsSep(cwd[0]))
        return qlFail(QMC_ERR_OCI_CWD_INVALID);
    if (!cfg->process->args[0] || !cfg->process->args[0][0])
        return qlFail(QMC_ERR_OCI_ARG_INVALID);
    /* The priority comes from an image's labels and a spawn takes 0..255 only: a container that could
     * never start is refused when it is made, not stopped for good at its first start. */
    if (cfg->quilmar->priority < QL_PRIORITY_MIN || cfg->quilmar->priority > QL_PRIORITY_MAX)
        return qlFail(QMC_EINVAL);
    return OK;
}

/* Configures, mounts and registers a new container. What a failed step leaves is recorded in the
 * container, for qmcContainerFree to undo; an exception (from the system layer's allocations) fails
 * the step like any other failure. */
STATUS qmcContainerBuild(CONTAINER_CTX *c, const char *containerId, const char *bundlePath)
try {
    struct stat bundle;
    if (qmcContainerConfigure(c, containerId, bundlePath, &bundle) != OK)
        return ERROR;
    c->bundleDev = bundle.st_dev;
    c->bundleIno = bundle.st_ino;
    if (qmc::qmcContainerRootResolve(c, bundle.st_dev, bundle.st_ino) != OK)
        return ERROR;
    if (!(c->sem = semMCreate(qmc::kContainerSemOptions)))
        return ERROR;
    c->state.status = STATE_CREATED;
    if (qmc::qmcContainerMount(c) != OK)
        return ERROR;
    c->state.pCtx = c;
    c->state.createdTime = time(nullptr);
    return qmc::qmcContainerAdd(c);
} catch (...) {
    return qmc::failFromException(ERROR);
}

} // namespace

extern "C" {

STATUS qmcContainerCreate(const char *containerId, const char *bundlePath, unsigned int option, QMC_ATTR *attr)
try {
    (void)option;
    (void)attr;
    if (!qmc::qmcContainerRegistryReady() || !qmcContainerIdValid(containerId) ||
        !qmcBundlePathValid(bundlePath))
        return qlFail(QMC_EINVAL);
    if (qmc::qmcContainerExists(containerId, nullptr))
        return qlFail(QMC_ERR_CONTAINER_EXISTS);
    BOOL ovlfs = qmcOvlFsAvailable();
    struct stat bundle {};
    if (!ovlfs && stat(bundlePath, &bundle) == 0 && qmc::qmcContainerExists(nullptr, &bundle))
        return qlFail(QMC_ERR_BUNDLE_IN_USE);

    CONTAINER_CTX *c = static_cast<CONTAINER_CTX *>(calloc(1, sizeof(CONTAINER_CTX)));
    if (!c)
        return qlFail(QMC_ENOMEM);
    c->state.status = STATE_CREATING;
    c->nsId = -1;
    c->ovlfs = ovlfs;
    if (qmcContainerBuild(c, containerId, bundlePath) != OK) {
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
    CONTAINER_CTX *c = qmc::qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    /* Without its namespace (a delete got half-way) the program would run on the host. */
    if (c->state.status != STATE_CREATED || !c->mounted || c->nsId == -1) {
        qmc::qmcContainerUnlock(c);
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
    qmc::qmcContainerUnlock(c);
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerStorePidHandle(const char *containerId, OBJ_HANDLE handle)
try {
    CONTAINER_CTX *c = qmc::qmcContainerLockValid(containerId);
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
    qmc::qmcContainerUnlock(c);
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerKill(const char *containerId, int signo, unsigned int option)
try {
    CONTAINER_CTX *c = qmc::qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    BOOL running = FALSE;
    STATUS rc = qmc::qmcContainerCheckRunning(c, &running);
    if (rc == OK && running) {
        if (option & QMC_KILL_ALL)
            rc = qmnsKill(c->nsId, signo);
        else if (c->pidHandle <= 0)
            rc = qlFail(ESRCH);
        else
            rc = qmnsPidKill(c->nsId, static_cast<pid_t>(c->pidHandle), signo);
    }
    qmc::qmcContainerUnlock(c);
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerDelete(const char *containerId, unsigned int option)
try {
    CONTAINER_CTX *c = qmc::qmcContainerLockValid(containerId);
    if (!c)
        return ERROR;
    BOOL running = FALSE;
    STATUS rc = OK;
    if (c->state.status == STATE_CREATING)
        rc = qlFail(QMC_EBUSY);
    else if ((rc = qmc::qmcContainerCheckRunning(c, &running)) == OK && running)
        rc = (option & QMC_DELETE_FORCE) ? qmnsKill(c->nsId, kKillSignal) : qlFail(QMC_EBUSY);
    if (rc == OK && qmc::qmcContainerUmount(c, true) != OK) {
        rc = qlFail(QMC_ERR_UNMOUNT_FAILED);
        /* What is left of it is for a later delete to finish, never to be started. */
        if (c->state.status == STATE_CREATED)
            c->state.status = STATE_STOPPED;
    }
    if (rc != OK) {
        qmc::qmcContainerUnlock(c);
        return rc;
    }
    (void)qmc::qmcContainerRemove(c);
    /* Out of the list, nobody can find it any more: its mutex is released and freed with it. */
    (void)semGive(c->sem);
    qmcContainerFree(c);
    return OK;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerDeleteAll(void)
{
    int firstErr = 0;
    char id[QMC_CONTAINER_ID_MAX + 1] = "";
    while (qmcContainerNext(id)) {
        if (qmcContainerDelete(id, QMC_DELETE_FORCE) != OK && firstErr == 0)
            firstErr = errnoGet();
    }
    return firstErr == 0 ? OK : qlFail(firstErr);
}

} // extern "C"
