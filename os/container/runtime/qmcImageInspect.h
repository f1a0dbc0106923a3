/* qmcImageInspect.h - image inspection: every image of an OCI image layout described as JSON.
 *
 * Runs in the caller's task without the daemon. The layout is parsed and fully verified first; then
 * each manifest of "index.json", in index order, gives one object in the form container tools show
 * when they inspect an image.
 */
#ifndef QMC_IMAGE_INSPECT_H
#define QMC_IMAGE_INSPECT_H

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

/* The version text every inspect object carries as "qmcVersion". */
#define QMC_INSPECT_VERSION "1.0.1.2"

/* Appends one object per manifest of the layout at ociPath to array. Returns 0, or an error number
 * (22 for a NULL argument, else the failed step's); on failure the array is left as it was passed. */
int qmcImageInspect(const char *ociPath, cJSON *array);

/* Copies the members an inspect object's "Config" takes from the image's "config" object (NULL:
 * each becomes the empty text) into obj. */
STATUS qmcInspectImageConfig(cJSON *obj, const cJSON *config);

/* A new "Config" object for the image's "config" object (NULL allowed); NULL when it cannot be made. */
cJSON *qmcInspectImageContainer(const cJSON *config);

#ifdef __cplusplus
}
#endif

#endif /* QMC_IMAGE_INSPECT_H */
