/* qmcMgrLibPull: the image pull of the manager's core module. In a locked work directory beside the
 * image's own directory it runs one attempt (again over plain http when TLS fails and verification
 * is off), writes the OCI image layout, and publishes the layout in place of the image's directory;
 * a failed pull removes its work directory and leaves the image as it was.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <string.h>
#include <unistd.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

/* An image name must be one path element: it becomes a directory of the image store. */
bool imageNameValid(const char *image)
{
    if (image[0] == '\0' || strcmp(image, ".") == 0 || strcmp(image, "..") == 0)
        return false;
    return strchr(image, '\\') == nullptr && strchr(image, '/') == nullptr;
}

} // namespace

extern "C" {

STATUS qmcMgrImageInfoInit(struct RegistryCtxSt *ctx, const char *path, IMAGE_INFO *info)
{
    if (strlen(ctx->image) >= sizeof(info->image_name) || strlen(ctx->tag) >= sizeof(info->image_tag) ||
        strlen(path) >= sizeof(info->image_path)) {
        qmcMgrErr("init for image_info failed\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    strcpy(info->image_name, ctx->image);
    strcpy(info->image_tag, ctx->tag);
    strcpy(info->image_path, path);
    return OK;
}

STATUS qmcImagePull(REGISTRY_CTX registry_ctx, IMAGE_INFO *image_info)
{
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (ctx == nullptr || !imageNameValid(ctx->image)) {
        qmcMgrErr("Invalid argument\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char root[QMC_MGR_PATH_MAX];
    char path[QMC_MGR_PATH_MAX];
    if (qmcMgrImageStorePathGet(ctx, root, path) != OK)
        return ERROR;
    char parent[QMC_MGR_PATH_MAX];
    char workPath[QMC_MGR_PATH_MAX];
    int lockFd = -1;
    if (qmcMgrPullWorkDirCreate(ctx, root, path, parent, workPath, &lockFd) != OK)
        return ERROR;
    QlFd workLock(lockFd); /* held until the pull has ended */

    if (chdir(workPath) != 0) {
        /* Never entered: nothing may land in the caller's directory. End where a pull ends. */
        qmcMgrErr("failed to change directory to %s\n", workPath);
        int err = QMC_MGR_ERR_INVALID_ARG;
        xdeleteSilent(workPath);
        if (chdir(parent) != 0)
            qmcMgrErr("failed to change directory to %s\n", parent);
        return qlFail(err);
    }
    STATUS status = qmcMgrPullBlobsDirCreate(ctx);
    if (status == OK) {
        qmcMgrOut("Trying to pull %s from %s://%s/v2/\n", ctx->repository, ctx->transfer_protocol,
                  ctx->registry);
        status = qmcImagePullInternal(ctx);
        /* A registry that speaks plain HTTP fails the TLS handshake: one more attempt over http,
         * when verification is off. */
        if (status != OK && curlCtxErrnoGet(ctx->curl_ctx) == CURLE_SSL_CONNECT_ERROR &&
            !curlCtxSecureGet(ctx->curl_ctx)) {
            strendcpy(ctx->transfer_protocol, "http",
                      ctx->transfer_protocol + sizeof(ctx->transfer_protocol));
            qmcMgrOut("Trying to pull %s from %s://%s/v2/\n", ctx->repository, ctx->transfer_protocol,
                      ctx->registry);
            status = qmcMgrPullBlobsDirCreate(ctx);
            if (status == OK)
                status = qmcImagePullInternal(ctx);
        }
    }
    if (status == OK && qmcMgrOCIImageTransform(ctx) != OK) {
        qmcMgrErr("qmcMgrOCIImageTransform error\n");
        status = qlFail(QMC_MGR_ERR_OCI_TRANSFORM);
    }
    IMAGE_INFO info;
    if (status == OK && image_info != nullptr)
        status = qmcMgrImageInfoInit(ctx, path, &info);

    /* Back in the directory that holds the image's: both directories are named by their last
     * element from here on. */
    int err = errnoGet();
    const char *work = qmcMgrPathLastElement(workPath);
    if (chdir("../") != 0)
        qmcMgrErr("failed to change directory to %s\n", parent);
    if (status == OK && qmcMgrPullPublish(work, qmcMgrPathLastElement(path)) != OK) {
        status = ERROR;
        err = QMC_MGR_ERR_OCI_TRANSFORM;
    }
    if (status != OK) {
        xdeleteSilent(work);
        return qlFail(err);
    }
    if (image_info != nullptr)
        *image_info = info;
    qmcMgrOut("Pull Success: %s\n", path);
    return OK;
}

} // extern "C"
