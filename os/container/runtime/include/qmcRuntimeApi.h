/* qmcRuntimeApi.h - public interface of the container runtime library (libtessor).
 *
 * What programs on the target call: unpacking an image of an OCI image layout into an OCI runtime
 * bundle, and the runtime's utilities (qmcUtil.h: error texts, signal and status names, hex text,
 * recursive delete, layer unpacking). Every call returns OK or ERROR with the reason in the task's
 * error number (qmcRuntime.h), unless said otherwise.
 */
#ifndef QMC_RUNTIME_API_H
#define QMC_RUNTIME_API_H

#include "qmcRuntime.h"
#include "qmcUtil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Containers, through the runtime daemon --------------------------------------------------- */

/* Each call below is one request to the daemon serving "/qmc" (at most one in flight per process).
 * It fails with 0xdf001f when no daemon serves the queue, with 0 when the exchange fails (no answer
 * within 5 seconds, or an answer that is not this request's), with 77 when the answer cannot be
 * understood, and otherwise with the error number the daemon reports (7 for an answer longer than a
 * reply may carry, 16 MiB). Texts returned are new; the caller frees them. */

/* Option bits. */
#define QMC_START_NO_WAIT 0x4u     /* qmcStart: return once the process runs */
#define QMC_KILL_ALL 0x2u          /* qmcKill: signal every process of the container's namespace */
#define QMC_DELETE_FORCE 0x2u      /* qmcDelete: delete a running container, killing its processes */

struct qmcAttr;

/* Creates container containerId from the bundle directory bundlePath (made absolute against the
 * working directory when relative). option and attr are not acted on. */
STATUS qmcCreate(const char *containerId, const char *bundlePath, unsigned int option, struct qmcAttr *attr);
/* Starts a created container: its process is spawned into the container's namespace as a child of
 * the calling process. With QMC_START_NO_WAIT returns OK while it runs; otherwise waits for it to
 * end and returns its process id. */
STATUS qmcStart(const char *containerId, unsigned int option);
/* Sends target signal signo to the container's process (or, with QMC_KILL_ALL, every process of its
 * namespace). A container that is not running is left alone. */
STATUS qmcKill(const char *containerId, int signo, unsigned int option);
STATUS qmcDelete(const char *containerId, unsigned int option);
/* {"ociVersion", "id", "status", "bundle"} of one container, unformatted. */
char *qmcState(const char *containerId);
/* The state objects of every container in id order, as an unformatted array. */
char *qmcList(void);
/* The inspect object of one container in an array, formatted. */
char *qmcContainerInfoGet(const char *containerId);

/* Runs the daemon in the calling task: serves "/qmc" until its queue fails, then returns ERROR, or
 * until qmcDaemonStop, then returns OK. A daemon already serving the queue makes it fail at once
 * (17); a queue left by a daemon that died is taken over, and what its containers left in the store
 * (overlay devices, store directories) is removed. */
STATUS qmcDaemonTask(void);
/* Asks the daemon task running in this process to stop: it finishes the request in hand, deletes
 * every container (running ones are killed), removes "/qmc" and returns OK. Affects only a task that
 * has been called and not yet returned: with none, ERROR with 3 (ESRCH) and nothing changes, so a
 * task called later runs as usual. */
STATUS qmcDaemonStop(void);
/* TRUE when a daemon serves "/qmc" and answers. */
BOOL qmcDaemonIsAlive(void);

/* ---- Images, in the calling task ---------------------------------------------------------------- */

/* How the root file system of a bundle is built. */
typedef enum {
    RAW_ROOTFS = 0,        /* layers extracted into the bundle's "rootfs" */
    FLATTENDED_ROOTFS = 1, /* layers extracted into one store directory per image */
    LAYERED_ROOTFS = 2     /* one store directory per layer, stacked as an overlay device */
} qmcRootfsType;

/* Unpack option: build a flattened root file system (needs the overlay file system). */
#define QMC_UNPACK_FLATTENED 0x1u

/* The caller's image selection; NULL members take the defaults ("quilmar", "amd64"). */
typedef struct qmcBundleAttr {
    const char *platform;
    const char *arch;
} QMC_BUNDLE_ATTR;

extern const char *qmcDefaultOs;
extern const char *qmcDefaultArchitecture;
extern const char *qmcDefaultTag;

/* Unpacks the image of the layout directory ociPath selected by tag (NULL: "latest") and by the
 * attributes into the bundle directory bundlePath ("rootfs" and "config.json"). */
STATUS qmcUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                 const QMC_BUNDLE_ATTR *attr);

/* The engine of qmcUnpack. */
STATUS qmcImageUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                      const QMC_BUNDLE_ATTR *attr);

/* The root file system type an unpack option gives on this target, or -1. */
int qmcImageRootfsTypeVerify(unsigned int option);

/* Every image of the layout directory ociPath described as a JSON array (formatted text, freed by the
 * caller with free()); NULL with the error number set on failure. */
char *qmcImageInfoGet(const char *ociPath);

#ifdef __cplusplus
}
#endif

#endif
