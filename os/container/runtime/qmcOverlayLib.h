/* qmcOverlayLib.h - container store paths and overlay devices.
 *
 * The container store lives under QMC_BASE (default "/ram0/qmc"): "layers", "flattened" and
 * "containers". Overlay devices live under "/overlay/" and stack store directories into one root.
 */
#ifndef QMC_OVERLAY_LIB_H
#define QMC_OVERLAY_LIB_H

#include <stddef.h>
#include <stdint.h>

#include "quilmar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An overlay device's path: this prefix followed by the device's name. */
#define QMC_OVERLAY_DEV_PREFIX QL_OVERLAY_PREFIX "/"

typedef enum {
    QMC_LAYER_PATH = 0,
    QMC_FLATTENED_PATH = 1,
    QMC_CONTAINERS_PATH = 2,
    QMC_VFSDEV_PATH = 3
} qmcBasePathType;

/* Builds and creates one store directory path; returns its length, or 0 with the error number set
 * (0xdf001a when the store is not the runtime's own: see storeDirHeld in qmcPathGuard.h). */
size_t qmcBasePathGet(char *path, size_t bufLen, uint32_t type);

/* TRUE when the target has an overlay file system ("/overlay" opens). */
BOOL qmcOvlFsAvailable(void);

/* Creates the overlay device pDevName over dirNum directories: with hasUpper the first one is the
 * writable upper directory, the rest (or all) are lower directories, topmost first. */
STATUS qmcCreateOvlRootfsDev(const char *pDevName, char **pDirsPath, uint32_t dirNum, BOOL hasUpper);

/* Removes an overlay device. */
STATUS qmcRemoveOvlRootfsDev(const char *pDevName);

#ifdef __cplusplus
}

namespace qmc {

/* The store's base directory (QMC_BASE, else the default) without creating it; its length, or 0
 * with the error number set (26 when it does not fit). */
size_t storeBaseGet(char *path, size_t bufLen);

} // namespace qmc
#endif

#endif
