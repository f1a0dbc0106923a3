/* qmcMgrLibEndpoint: the registry URLs of the manager's core module - the API base, a manifest by
 * tag or digest, a blob and the tag list of the context's repository. */
#include "qmcMgrLibP.h"

#include <stdio.h>

extern "C" {

void qmcMgrEndpointBaseUrlGet(struct RegistryCtxSt *ctx, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/", ctx->transfer_protocol, ctx->registry);
}

void qmcMgrEndpointManifestUrlGet(struct RegistryCtxSt *ctx, const char *reference, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/manifests/%s", ctx->transfer_protocol, ctx->registry,
             ctx->repository, reference);
}

void qmcMgrEndpointBlobUrlGet(struct RegistryCtxSt *ctx, const char *digest, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/blobs/%s", ctx->transfer_protocol, ctx->registry,
             ctx->repository, digest);
}

void qmcMgrEndpointTagsUrlGet(struct RegistryCtxSt *ctx, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/tags/list", ctx->transfer_protocol, ctx->registry,
             ctx->repository);
}

} // extern "C"
