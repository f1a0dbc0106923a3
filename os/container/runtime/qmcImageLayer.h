/* qmcImageLayer.h - verified extraction of one image layer and application of OCI whiteouts.
 *
 * A layer is always extracted into a fresh temporary directory beside its destination while its
 * uncompressed stream is hashed against the image's diff id; only a complete, verified extraction
 * is moved into place, so a half-extracted or forged layer is never reused. Whiteouts (".wh.<name>"
 * and ".wh..wh..opq") then either delete what lower layers put into one shared tree, or become
 * overlay whiteouts in a layer directory of the store.
 */
#ifndef QMC_IMAGE_LAYER_H
#define QMC_IMAGE_LAYER_H

#include "qmcRuntime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extracts the layer file `layerPath`, whose uncompressed stream must hash to the diff id `diffIdHex`
 * (64 hex characters for sha256, 128 for sha512), and merges it into the existing directory `treeDir`
 * (raw and flattened root file systems): whiteouts delete from the tree, everything else replaces
 * what the tree holds under the same name. */
STATUS qmcLayerExtractInto(const char *layerPath, const char *diffIdHex, const char *treeDir);

/* Extracts the layer file into the new store directory `layerDir` (layered root file systems), with
 * whiteouts turned into overlay whiteouts. When `layerDir` appears meanwhile, the existing one is kept. */
STATUS qmcLayerExtractToStore(const char *layerPath, const char *diffIdHex, const char *layerDir);

#ifdef __cplusplus
}
#endif

#endif
