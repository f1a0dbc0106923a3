/* qmcImageBundle.h - bundle generator internals shared with image inspection and the tests. */
#ifndef QMC_IMAGE_BUNDLE_H
#define QMC_IMAGE_BUNDLE_H

#include <stddef.h>

#include "qmcImageLib.h"
#include "qmcRuntimeApi.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Writes the selected manifest's chain id as 64 lower-case hex characters (bufLen >= 65). */
STATUS qmcImageGetStringChainID(const OCI_IMAGE *image, char *buf, size_t bufLen);

/* The "usr" member of "config.json" from the image's "User" text: {"uid", "gid"}, or {} when the
 * user is not a text. */
cJSON *qmcImageGetUsrInfo(const cJSON *user);

/* One "mounts" entry from a "Volumes" key read as source:destination:options:type. */
cJSON *qmcImageGetMountInfo(const char *key);

/* Makes the bundle of the image's selected manifest with the given root file system type. */
STATUS qmcImageGenerateBundle(const OCI_IMAGE *image, const char *bundlePath, int type);

#ifdef __cplusplus
}
#endif

#endif
