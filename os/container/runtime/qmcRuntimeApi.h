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
