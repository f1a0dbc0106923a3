/* qmcContainerRegistry.cpp - the container registry: one singly linked list of containers in
 * creation order with its mutex, the checks of ids and bundle paths, lookups that lock a container,
 * and the queries that read the list (state, next id).
 */
#include "qmcContainerRegistry.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qmcBoundary.h"
#include "qmcInternal.h"

namespace {

constexpr int kListWaitSeconds = 5;

// Nodes are chained through their containerNode. head and tail are either both null (empty list)
// or both set, and the tail's containerNode is null, which is where walks stop.
struct ContainerList {
    CONTAINER_CTX *head;
    CONTAINER_CTX *tail;
};

ContainerList qmcContainersList;
SEM_ID qmcContainerSem;
BOOL isInitialized;
// Guards the one-time set-up in qmcContainerInit, which can't use the list mutex because it
// creates it.
std::mutex gInitLock;

size_t idLength(const char *id)
{
    // Reads at most 256 bytes, so a result of 256 means "too long" whatever follows.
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

/* The first container of the list matching the predicate; the caller holds the list lock. */
template <typename Pred> CONTAINER_CTX *findInList(Pred pred)
{
    for (CONTAINER_CTX *c = qmcContainersList.head; c; c = c->containerNode) {
        if (pred(c))
            return c;
    }
    return nullptr;
}

STATUS qmcContainerListLock(void)
{
    // The wait is given in clock ticks: at 60 ticks a second, 5 seconds are 300. After that the
    // caller gets an error instead of blocking on.
    return semTake(qmcContainerSem, kListWaitSeconds * sysClkRateGet());
}

void qmcContainerListUnlock(void)
{
    (void)semGive(qmcContainerSem);
}

/* Finds a container under the list lock and takes its mutex without waiting. NULL with 19 when it
 * is absent or busy, or with the list lock's error. */
template <typename Pred> CONTAINER_CTX *qmcContainerFindAndLock(Pred pred)
{
    if (qmcContainerListLock() != OK)
        return nullptr;
    CONTAINER_CTX *c = findInList(pred);
    // Taken while the list lock is still held, so the container can't leave the list between being
    // found and being locked. Not waiting keeps one long operation on a container from holding up
    // the whole registry.
    if (c && semTake(c->sem, NO_WAIT) != OK)
        c = nullptr;
    qmcContainerListUnlock();
    // Set after the unlock, replacing whatever error the failed semTake left, so absent and busy
    // look the same to the caller.
    if (!c)
        errnoSet(QMC_ENODEV);
    return c;
}

CONTAINER_CTX *qmcContainerFindAndLockById(const char *containerId)
{
    return qmcContainerFindAndLock([containerId](const CONTAINER_CTX *c) { return sameId(c, containerId); });
}

} // namespace

namespace qmc {

BOOL pathIsSep(char c)
{
    return c == '/' || c == '\\';
}

BOOL pathCompIsValid(const char *name)
{
    size_t len = idLength(name);
    if (len == 0 || len > QMC_CONTAINER_ID_MAX)
        return FALSE;
    for (size_t i = 0; i < len; i++) {
        if (pathIsSep(name[i]))
            return FALSE;
    }
    // Plain strcmp is fine here because the length check has already found a terminator within 256
    // bytes.
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

BOOL qmcContainerRegistryReady(void)
{
    return isInitialized;
}

CONTAINER_CTX *qmcContainerLockValid(const char *containerId)
{
    if (!qmcContainerIdValid(containerId)) {
        errnoSet(QMC_EINVAL);
        return nullptr;
    }
    return qmcContainerFindAndLockById(containerId);
}

void qmcContainerUnlock(CONTAINER_CTX *c)
{
    // Callers unlock on their failure paths too, so the error number of the failed step has to
    // survive the release.
    QlErrnoKeep keep;
    (void)semGive(c->sem);
}

BOOL qmcContainerExists(const char *containerId, const struct stat *bundle)
{
    // FALSE also covers a list lock that wasn't obtained, so it doesn't prove absence.
    // qmcContainerAdd repeats the checks under the lock it inserts with.
    if (qmcContainerListLock() != OK)
        return FALSE;
    BOOL found = findInList([=](const CONTAINER_CTX *c) {
        // bundle is read only when containerId is null, and must then be valid.
        return containerId ? sameId(c, containerId) : sameBundle(c, bundle->st_dev, bundle->st_ino);
    }) != nullptr;
    qmcContainerListUnlock();
    return found;
}

STATUS qmcContainerAdd(CONTAINER_CTX *ctx)
{
    if (qmcContainerListLock() != OK)
        return ERROR;
    STATUS rc = OK;
    // Checking and appending under one hold of the lock keeps two concurrent creates of the same
    // id from both getting in. The id is tested first, so a clash of both id and bundle reports
    // the id. Only the new container's ovlfs decides whether its bundle may be shared.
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
    // On ERROR the container is still linked, so its memory must not be freed.
    if (qmcContainerListLock() != OK)
        return ERROR;
    CONTAINER_CTX *prev = nullptr;
    // Matches by address, not id. With A, B, C in the list, removing C makes B the tail with a
    // null link; removing a sole A leaves head and tail null.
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

/* A namespace that has ended counts as one without processes. */
STATUS qmcContainerCheckRunning(CONTAINER_CTX *c, BOOL *pRunning)
{
    *pRunning = FALSE;
    if (c->state.status != STATE_RUNNING)
        return OK;
    BOOL inUse = FALSE;
    // ESRCH, a namespace that no longer exists, falls through with inUse still FALSE and so ends
    // as stopped. Other errors leave the status as it was.
    if (qmnsInUse(c->nsId, &inUse) != OK && errnoGet() != ESRCH)
        return ERROR;
    if (inUse)
        *pRunning = TRUE;
    else
        c->state.status = STATE_STOPPED;
    return OK;
}

} // namespace qmc

extern "C" {

BOOL qmcContainerIdValid(const char *containerId)
{
    return containerId && qmc::pathCompIsValid(containerId);
}

BOOL qmcBundlePathValid(const char *bundlePath)
{
    // Only the first character is tested: relative and empty paths are refused, and whether the
    // directory exists isn't looked at.
    return bundlePath && qmc::pathIsSep(bundlePath[0]);
}

STATUS qmcContainerInit(void)
try {
    std::lock_guard<std::mutex> g(gInitLock);
    if (isInitialized)
        return OK;
    qmcContainerSem = semMCreate(qmc::kContainerSemOptions);
    if (!qmcContainerSem)
        return ERROR;
    qmcContainersList = {nullptr, nullptr};
    // Set last, once the mutex and the empty list exist. A failed attempt leaves it FALSE, so a
    // later call tries again.
    isInitialized = TRUE;
    return OK;
} catch (...) {
    // Exceptions, such as one from locking the std::mutex, must not cross the C interface.
    return qmc::failFromException(ERROR);
}

STATUS qmcContainerStateGet(const char *containerId, CONTAINER_STATE *pState)
try {
    if (!containerId || !pState)
        return qlFail(QMC_EINVAL);
    if (qmcContainerListLock() != OK)
        return ERROR;
    CONTAINER_CTX *c = findInList([containerId](const CONTAINER_CTX *x) { return sameId(x, containerId); });
    // Unlike qmcContainerFindAndLock, this keeps the list lock until the state is copied, taking
    // the locks in the order list, then container.
    if (!c || semTake(c->sem, NO_WAIT) != OK) {
        qmcContainerListUnlock();
        return qlFail(QMC_ENODEV);
    }
    BOOL running = FALSE;
    // Run before the copy because it can turn a running status into stopped; the caller then gets
    // the updated one. If it fails, *pState stays untouched.
    STATUS rc = qmc::qmcContainerCheckRunning(c, &running);
    if (rc == OK)
        *pState = c->state;
    qmc::qmcContainerUnlock(c);
    qmcContainerListUnlock();
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

// Steps through containers in id order, not creation order; start with an empty string. The
// position is the id itself, so containers may come and go between calls, even the one last
// returned. The buffer must hold 256 bytes, since the next id is written over the old one.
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
        // Keeps the smallest id greater than the given one. With "web", "api" and "db" listed,
        // "api" gives "db", "db" gives "web", and "web" gives FALSE with the buffer unchanged.
        // Container mutexes aren't taken, so busy containers are listed too.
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

} // extern "C"
