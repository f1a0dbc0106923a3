/* qmcContainerRegistry.h - the container registry inside the library: the list of containers, its
 * locks and lookups, and the running test, shared by the lifecycle (qmcContainerLib.cpp) and the
 * root file system (qmcContainerRootfs.cpp). Not part of the exported interface.
 *
 * Lock order is the list mutex, then a container's own mutex; the list mutex is held only to look
 * up, insert, remove and iterate, the container's mutex for the whole operation on it. A container
 * whose mutex is held elsewhere counts as absent.
 */
#ifndef QMC_CONTAINER_REGISTRY_H
#define QMC_CONTAINER_REGISTRY_H

#include <sys/stat.h>

#include "qmcContainerLib.h"

namespace qmc {

/* The options of the list mutex and of every container's mutex. */
inline constexpr int kContainerSemOptions = SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE; /* 0x0D */

/* '/' and '\\' both separate path components. */
BOOL pathIsSep(char c);

/* One path component: 1 to 255 characters, no separator, neither "." nor "..". */
BOOL pathCompIsValid(const char *name);

/* TRUE once qmcContainerInit has made the registry. */
BOOL qmcContainerRegistryReady(void);

/* The container named by a valid id, found and its mutex taken without waiting; NULL with 22 for an
 * invalid id, 19 when it is absent or busy, or the list lock's error. */
CONTAINER_CTX *qmcContainerLockValid(const char *containerId);

/* Releases a container's mutex, keeping errno. */
void qmcContainerUnlock(CONTAINER_CTX *c);

/* Whether a container with this id (or, for a NULL id, this bundle directory) is registered. */
BOOL qmcContainerExists(const char *containerId, const struct stat *bundle);

/* Appends a new container unless its id (or, without overlay file system, its bundle) arrived
 * meanwhile. */
STATUS qmcContainerAdd(CONTAINER_CTX *ctx);

/* Takes a container out of the list; one that is not there is no error. */
STATUS qmcContainerRemove(CONTAINER_CTX *ctx);

/* Sets *pRunning when the container is running and its namespace has processes; a running one with
 * none left becomes stopped. ERROR when the namespace could not be looked at. */
STATUS qmcContainerCheckRunning(CONTAINER_CTX *c, BOOL *pRunning);

} // namespace qmc

#endif /* QMC_CONTAINER_REGISTRY_H */
