/* qmcContainerLib.h - the container registry and the containers' lifecycle.
 *
 * The registry holds the target's containers in creation order. Create validates a bundle's
 * "config.json", builds the container's root file system, namespace and mounts; start hands the
 * spawn parameters to the caller (the registry never starts a process); kill signals; delete undoes
 * everything create made. Every operation takes the registry's locks itself: the list mutex (at most
 * 5 seconds), then the container's own mutex without waiting, so a container busy elsewhere counts
 * as absent (19).
 */
#ifndef QMC_CONTAINER_LIB_H
#define QMC_CONTAINER_LIB_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "qmcRuntime.h"
#include "qmcRuntimeApi.h"
#include "quilmar.h"
#include "qmcRuntimeSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    STATE_CREATING = 0,
    STATE_CREATED = 1,
    STATE_RUNNING = 2,
    STATE_STOPPED = 3,
    STATE_UNKNOWN = 4 /* for reports only; never stored */
} containerStatus;

/* The started process of a container: its process id. */
typedef long OBJ_HANDLE;

#define QMC_CONTAINER_ID_MAX 255    /* characters of a container id */
#define QMC_CONTAINER_VER_SIZE 64   /* "ociVersion", terminator included */
#define QMC_CONTAINER_PATH_SIZE 1024

/* The spawn flags start hands to the spawner. */
#define QMC_START_POSIX_FLAGS 0x180

struct qmcContainerCtx;

/* The part of a container copied out to callers. */
typedef struct qmcContainerState {
    char *owner; /* not set by the runtime */
    int status;  /* a containerStatus */
    struct qmcContainerCtx *pCtx;
    time_t createdTime;
    char ver[QMC_CONTAINER_VER_SIZE];
    char containerId[QMC_CONTAINER_ID_MAX + 1];
    char bundlePath[QMC_CONTAINER_PATH_SIZE];
} CONTAINER_STATE;

/* One registered container. */
typedef struct qmcContainerCtx {
    struct qmcContainerCtx *containerNode; /* next in the list */
    char appPath[QMC_CONTAINER_PATH_SIZE]; /* the executable as seen from outside the namespace */
    char rootfs[QMC_CONTAINER_PATH_SIZE];  /* the bundle's root, resolved and checked at create */
    SEM_ID sem;
    OBJ_HANDLE pidHandle;
    BOOL mounted;
    BOOL ovlfs;          /* the root is the container's own overlay device */
    dev_t bundleDev;     /* the directory the bundle path resolves to, whatever text names it */
    ino_t bundleIno;
    uint32_t mountCount; /* additional mounts in place */
    int nsId;            /* -1 when none */
    CONTAINER_STATE state;
    runtimeSpecConfig *pConfig;
} CONTAINER_CTX;

/* What start fills for the spawner; the pointers point into the container. */
typedef struct qmcContainerStartParm {
    const char *appPath;
    int option;
    int priority;
    int stackSize;
    int taskOption;
    int nsId;
    const char *cwd;
    short posixFlags;
    char **arg;
    int argNum;
    char **env;
    int envNum;
} CONTAINER_START_PARM;

/* Create attributes; nothing reads them. */
typedef struct qmcAttr {
    const char *reserve;
} QMC_ATTR;

/* A container id is 1 to 255 characters, without '/' or '\\', and neither "." nor "..". */
BOOL qmcContainerIdValid(const char *containerId);
/* A bundle path is absolute (begins with '/' or '\\'). */
BOOL qmcBundlePathValid(const char *bundlePath);

/* Makes the empty registry once; later calls return OK at once. */
STATUS qmcContainerInit(void);

/* Creates container containerId from the bundle directory bundlePath (absolute). option and attr are
 * not read. */
STATUS qmcContainerCreate(const char *containerId, const char *bundlePath, unsigned int option, QMC_ATTR *attr);

/* Moves a created container to running and fills pParm for the spawner. */
STATUS qmcContainerStart(const char *containerId, CONTAINER_START_PARM *pParm);

/* Sends a target signal to the started process, or with QMC_KILL_ALL to every process of the
 * namespace. A container that is not running is left alone (OK). The options are the public call's,
 * which the daemon passes on unchanged. */
STATUS qmcContainerKill(const char *containerId, int signo, unsigned int option);

/* Deletes a container that is not running, or with QMC_DELETE_FORCE also a running one (its processes
 * are killed first). */
STATUS qmcContainerDelete(const char *containerId, unsigned int option);

/* Records the started process: a positive process id living in the container's namespace. */
STATUS qmcContainerStorePidHandle(const char *containerId, OBJ_HANDLE handle);

/* Replaces the id in the 256-byte buffer by the next larger registered id; FALSE when there is none. */
BOOL qmcContainerNext(char *containerId);

/* Copies the container's state, after checking whether a running one still has processes. */
STATUS qmcContainerStateGet(const char *containerId, CONTAINER_STATE *pState);

/* Deletes every container, running ones included (an orderly stop of the daemon). OK, or ERROR with
 * the error number of the first delete that failed; the others are deleted all the same. */
STATUS qmcContainerDeleteAll(void);

/* Removes what containers of an ended registry left in the store: each store directory of the
 * containers path and the overlay device of the same name. For an empty registry at start only.
 * report, when not NULL, is told each name that could not be removed (NULL: the store could not be
 * listed) and the reason; the others are removed all the same. */
STATUS qmcContainerStoreClean(void (*report)(const char *name, int err));

#ifdef __cplusplus
}
#endif

#endif /* QMC_CONTAINER_LIB_H */
