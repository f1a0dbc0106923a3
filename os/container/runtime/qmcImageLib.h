/* qmcImageLib.h - OCI image layout reader.
 *
 * Loads an OCI image layout directory into an in-memory image, checks every file it names
 * (existence, JSON shape, media types, sizes and digests), computes each image's chain id and
 * selects one manifest by tag, operating system and architecture. It never writes into the layout.
 * The JSON members of the records point into the loaded JSON trees, which the image owns.
 */
#ifndef QMC_IMAGE_LIB_H
#define QMC_IMAGE_LIB_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

#define QMC_IMAGE_PATH_MAX 1024
#define QMC_CHAIN_ID_LEN 32

typedef enum {
    OCILAYOUTJSON = 0,
    INDEXJSON = 1,
    LAYERJSON = 2,
    MANIFESTJSON = 3,
    CONFIGJSON = 4
} JSON_FILE_TYPE;

typedef struct qmcImageCfgRootfs {
    const char **diffId;   /* hex part of each "diff_ids" entry, pointing into the tree */
    uint32_t diffIdCount;
    uint8_t chainId[QMC_CHAIN_ID_LEN];
} QMC_IMAGE_CFG_ROOTFS;

typedef struct qmcImageConfig {
    cJSON *imageConfigJson;
    cJSON *architecture;
    cJSON *os;
    QMC_IMAGE_CFG_ROOTFS imageCfgRootfs;
} QMC_IMAGE_CONFIG;

typedef struct qmcImageManifestConfig {
    cJSON *mediaType;
    cJSON *digest;
    cJSON *size;
    char configFileName[QMC_IMAGE_PATH_MAX];
    QMC_IMAGE_CONFIG imageConfig;
} QMC_IMAGE_MANIFEST_CONFIG;

typedef struct qmcImageManifestLayers {
    cJSON *mediaType;
    cJSON *digest;
    cJSON *size;
    char layerFileName[QMC_IMAGE_PATH_MAX];
} QMC_IMAGE_MANIFEST_LAYERS;

typedef struct qmcImageManifest {
    cJSON *mediaType;
    cJSON *digest;
    cJSON *size;
    cJSON *annotations;
    cJSON *architecture;
    cJSON *os;
    char manifestFileName[QMC_IMAGE_PATH_MAX];
    cJSON *manifestJson;
    cJSON *schemaVersion;
    int manifestLayersCount;
    QMC_IMAGE_MANIFEST_CONFIG manifestConfig;
    QMC_IMAGE_MANIFEST_LAYERS *manifestLayers;
} QMC_IMAGE_MANIFEST;

typedef struct qmcImageIndex {
    char indexFileName[QMC_IMAGE_PATH_MAX];
    const char *ociPath;   /* borrowed from the caller */
    cJSON *rootIndexJson;
    cJSON *schemaVersion;
    int manifestsCount;
    int manifestsIndex;    /* selected manifest, -1 until one is selected */
    QMC_IMAGE_MANIFEST *manifests;
} QMC_IMAGE_INDEX, OCI_IMAGE;

OCI_IMAGE *qmcImageInfoCreate(void);
STATUS qmcImageParse(OCI_IMAGE *image);
int qmcImageFindManifest(OCI_IMAGE *image, const char *os, const char *arch, const char *tag);
void qmcImageInfoDelete(OCI_IMAGE *image);

/* Builds the path of a layout file: "oci-layout" and "index.json" in the layout directory, content
 * files under "blobs/" by digest. */
STATUS composeFileName(char *buf, size_t bufLen, const char *ociPath, JSON_FILE_TYPE type, const cJSON *digest);

/* Text equality over at most 256 characters. */
int strEqual(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
