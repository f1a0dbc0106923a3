/* Internal operations of the image pull in the manager's core module (qmcMgrLibPull.cpp), shared with
 * the tests. File names are relative to the current directory, which a pull sets to the directory
 * that receives the image layout. */
#ifndef QMC_MGR_LIB_PULL_P_H
#define QMC_MGR_LIB_PULL_P_H

#include "qmcMgrLibP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Digests. */
STATUS qmcMgrFileSha256HexGet(const char *file_name, char *hex /* 65 bytes */);
STATUS qmcMgrFileSha256Check(const char *file_name, const char *expected_hex);
STATUS qmcMgrFileDigestVerify(const char *file_name, const char *digest);
STATUS qmcMgrHashGetFromDigest(const char *digest, const char **hex);

/* Manifests. */
STATUS qmcMgrManifestTypeSet(struct RegistryCtxSt *ctx, const char *media_type);
STATUS qmcMgrManifestV2S2Process(struct RegistryCtxSt *ctx);
STATUS qmcMgrManifestProcess(struct RegistryCtxSt *ctx, const char *media_type, const char *digest);
STATUS qmcMgrManifestListProcess(struct RegistryCtxSt *ctx);
STATUS qmcImagePullInternal(struct RegistryCtxSt *ctx);

/* Image store. root and path are buffers of 1024 bytes. */
STATUS qmcMgrImageStorePathGet(struct RegistryCtxSt *ctx, char *root, char *path);
STATUS qmcMgrImageInfoInit(struct RegistryCtxSt *ctx, const char *path, IMAGE_INFO *info);

/* OCI image layout writer. */
STATUS qmcMgrOCILayeroutFileCreate(void);
STATUS qmcMgrOCIIndexFileCreate(void);
STATUS qmcMgrOCIImageTransform(struct RegistryCtxSt *ctx);

/* Function table initialiser, run at load in priority 70. */
void _STI__70__qmcMgrLibInit(void);

#ifdef __cplusplus
}
#endif

#endif
