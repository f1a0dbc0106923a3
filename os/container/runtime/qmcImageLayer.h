/* qmcImageLayer.h - verified extraction of image layers and the OCI layer rules.
 *
 * A layer is always extracted into a fresh work directory beside its destination while its
 * uncompressed stream is hashed against the image's diff id; only a complete, verified extraction is
 * used, so a half-extracted or forged layer never reaches a tree or the store. Missing parents of a
 * member are made (mode 0755) and its whiteouts (".wh.<name>", ".wh..wh..opq") are collected rather
 * than extracted. Then either every layer is applied, in order, onto one tree (raw and flattened root
 * file systems), or the layer becomes a store directory that overlay devices stack (layered).
 *
 * Extraction is qmcLayerExtract.cpp, the one tree qmcLayerMerge.cpp, store layers and their overlay
 * stack qmcLayerStore.cpp, tree removal qmcTreeRemove.cpp.
 */
#ifndef QMC_IMAGE_LAYER_H
#define QMC_IMAGE_LAYER_H

#include <string>
#include <vector>

#include "qmcRuntime.h"

#include "quilmar.h"
namespace qmc {

/* One layer file and the diff id (64 hex characters for sha256, 128 for sha512) its uncompressed
 * stream must hash to. */
struct LayerSource {
    const char *path;
    const char *diffIdHex;
};

/* Applies the layers, first to last, onto the existing directory `treeDir`: each layer's whiteouts
 * delete what lower layers left, then its entries replace what the tree holds under the same name
 * (directories are merged). Directory modes and times are set once, after the last layer; the tree's
 * own directory keeps its mode and time. */
STATUS layersExtractInto(const std::vector<LayerSource> &layers, const char *treeDir);

/* Extracts one layer into the new store directory `layerDir` (layered root file systems). The
 * directory holds the layer's files and directories only; its whiteouts, as overlay whiteouts, and
 * the list of directories no member described go to `layerDir` + ".meta". When `layerDir` appears
 * meanwhile, the existing one is kept. */
STATUS layerExtractToStore(const LayerSource &layer, const char *layerDir);

/* layerExtractToStore for every layer and its directory, several at a time. OK when every one
 * succeeded; otherwise ERROR with the error of the first failing layer in the list. A failing layer
 * leaves no directory; the others are placed as they finish. */
STATUS layersExtractToStore(const std::vector<LayerSource> &layers, const std::vector<std::string> &layerDirs);

/* Prepares the overlay stack of store layer directories given first (bottom) to last: makes the
 * image's own top directory (a fresh directory named from `topTemplate`, which ends in "XXXXXX")
 * holding every directory of the merged tree with its mode and time and hiding what the layers'
 * whiteout directories alone would show, and returns the lower directories, topmost first. */
STATUS layerStackPrepare(const std::vector<std::string> &layerDirs, const std::string &topTemplate,
                         std::string *topDir, std::vector<std::string> *lowerDirs);

/* Removes a tree made by an unpack, also where its directories lack write or search permission. */
STATUS layerTreeDelete(const char *path);

} // namespace qmc

#endif
