/* Private interface of the manager's core module qmcMgrLib, shared by its source files and the
 * tests: the registry context (qmcMgrLibCtx.cpp), the registry URLs (qmcMgrLibEndpoint.cpp),
 * authentication (qmcMgrLibAuth.cpp) and the cloud registry's host names (qmcMgrLibEcrHost.cpp);
 * the pull's operations are in qmcMgrLibPullP.h. The core also builds as a kernel object: no
 * exceptions, no RTTI, no C++ runtime library in the files that include this header. */
#ifndef QMC_MGR_LIB_P_H
#define QMC_MGR_LIB_P_H

#include <stddef.h>

#include "qmcMgrCurlLib.h"
#include "qmcImageStore.h"
#include "qmcMgrHttpLib.h"
#include "qmcMgrLib.h"
#include "quilmar.h"
#include "qmcMgrPrint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMC_MGR_REGISTRY_MAX 256
#define QMC_MGR_REPOSITORY_MAX 256
#define QMC_MGR_IMAGE_MAX 128
#define QMC_MGR_TAG_MAX 128
#define QMC_MGR_PROTOCOL_MAX 16
#define QMC_MGR_URL_MAX 2048

/* Registry host used when QMC_DEFAULT_REGISTRY is unset or empty (a build setting). */
#ifndef QMC_MGR_DEFAULT_REGISTRY
#define QMC_MGR_DEFAULT_REGISTRY "registry-1.docker.io"
#endif

/* Manifest media types of registries besides the image store's own (qmcImageStore.h). */
#define QMC_MGR_MT_DOCKER_LIST "application/vnd.docker.distribution.manifest.list.v2+json"
#define QMC_MGR_MT_DOCKER_V2S2 "application/vnd.docker.distribution.manifest.v2+json"
#define QMC_MGR_MT_DOCKER_V2S1 "application/vnd.docker.distribution.manifest.v1+json"
#define QMC_MGR_MT_DOCKER_V2S1_SIGNED "application/vnd.docker.distribution.manifest.v1+prettyjws"

typedef enum {
    DOCKER_MANIFEST_V2S1 = 1,
    DOCKER_MANIFEST_SIGNED_V2S1 = 2, /* declared, never assigned */
    DOCKER_MANIFEST_V2S2 = 3,
    OCI_IMAGE_MANIFEST_V1 = 4
} MANIFEST_TYPE; /* 0: nothing classified yet */

typedef struct ImageConfigSt {
    MANIFEST_TYPE manifest_type;
} IMAGE_CONFIG;

struct RegistryCtxSt {
    char registry[QMC_MGR_REGISTRY_MAX];
    char repository[QMC_MGR_REPOSITORY_MAX];
    char image[QMC_MGR_IMAGE_MAX];
    char tag[QMC_MGR_TAG_MAX];
    char transfer_protocol[QMC_MGR_PROTOCOL_MAX];
    CURL_CTX *curl_ctx;
    HTTP_HEADER *extra_http_header;
    IMAGE_CONFIG image_config;
};

/* Applies the defaults of a new context (registry, tag, protocol, Accept line, TLS on). */
STATUS qmcMgrRegistryCtxInit(struct RegistryCtxSt *ctx);

/* URL builders; url is a caller buffer of QMC_MGR_URL_MAX bytes, a longer URL is cut to fit. */
void qmcMgrEndpointBaseUrlGet(struct RegistryCtxSt *ctx, char *url);
void qmcMgrEndpointManifestUrlGet(struct RegistryCtxSt *ctx, const char *reference, char *url);
void qmcMgrEndpointBlobUrlGet(struct RegistryCtxSt *ctx, const char *digest, char *url);
void qmcMgrEndpointTagsUrlGet(struct RegistryCtxSt *ctx, char *url);

/* Prepares the context's credentials for its registry (base probe, challenge, token). */
STATUS qmcMgrRegistryAuthenticate(struct RegistryCtxSt *ctx);

/* Cloud registry host names: "<id>.dkr.ecr.<region>.amazonaws.com" (infix and domain are settings). */
#define QMC_MGR_AWS_ECR_INFIX ".dkr.ecr."
#define QMC_MGR_AWS_ECR_DOMAIN "amazonaws.com"

/* TRUE when the host part of registry (port left out) ends in the cloud provider's domain. */
BOOL qmcMgrAwsEcrRegistryIs(const char *registry);
/* Splits a cloud registry host into registry id and region; sets no error number. */
STATUS qmcMgrAwsEcrRegistryParse(const char *registry, char *registry_id, size_t registry_id_size,
                                 char *region, size_t region_size);

#ifdef __cplusplus
}
#endif

#endif
