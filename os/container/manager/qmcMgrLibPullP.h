/* Internal operations of the image pull in the manager's core module, shared by its files and the
 * tests: digests (qmcMgrLibDigest.cpp), manifests (qmcMgrLibManifest.cpp), the image store and the
 * pull's work directory (qmcMgrLibStore.cpp), the OCI image layout writer (qmcMgrLibLayout.cpp) and
 * the function table (qmcMgrLibFuncs.cpp). File names are relative to the current directory, which a
 * pull sets to the directory that receives the image layout. */
#ifndef QMC_MGR_LIB_PULL_P_H
#define QMC_MGR_LIB_PULL_P_H

#include "qmcMgrLibP.h"

/* Size of the store root and image path buffers. */
#define QMC_MGR_PATH_MAX 1024
/* Largest value of a response header the pull and the queries read. */
#define QMC_MGR_HEADER_VALUE_MAX 256
/* Length of the hex part of a SHA-256 digest. */
#define QMC_MGR_SHA256_HEX_LEN 64
/* Name of the manifest (or manifest list) as downloaded, before it moves into the blobs. */
#define QMC_MGR_DOWNLOAD_MANIFEST "manifest.json"

/* Functions one file of the core module calls in another but that are not among the module's
 * names: hidden, and local symbols of the kernel object, whose link localises hidden symbols. */
#define QMC_MGR_LOCAL __attribute__((visibility("hidden")))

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
/* TRUE for the media types of a manifest list and an OCI index. */
QMC_MGR_LOCAL BOOL qmcMgrManifestListTypeIs(const char *media_type);

/* Image store. root and path are buffers of QMC_MGR_PATH_MAX bytes. */
STATUS qmcMgrImageStorePathGet(struct RegistryCtxSt *ctx, char *root, char *path);
STATUS qmcMgrImageInfoInit(struct RegistryCtxSt *ctx, const char *path, IMAGE_INFO *info);

/* The pull's work directory: made and locked beside the image's directory (path) in the directory
 * that holds both (parent), emptied for an attempt, and swapped in for the image's directory at the
 * end. parent and workPath are buffers of QMC_MGR_PATH_MAX bytes; *lockFd holds the lock. */
QMC_MGR_LOCAL STATUS qmcMgrPullWorkDirCreate(struct RegistryCtxSt *ctx, const char *root, const char *path,
                                             char *parent, char *workPath, int *lockFd);
QMC_MGR_LOCAL STATUS qmcMgrPullBlobsDirCreate(struct RegistryCtxSt *ctx);
QMC_MGR_LOCAL STATUS qmcMgrPullPublish(const char *work, const char *name);
/* The last element of a path (the text after its last '/'). */
QMC_MGR_LOCAL const char *qmcMgrPathLastElement(const char *path);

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
