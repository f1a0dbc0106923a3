/* qmcImageInspect.cpp - image inspection: one inspect object per manifest of a layout. */
#include "qmcImageInspect.h"

#include <cerrno>
#include <cstdint>

#include "qmcBoundary.h"
#include "qmcImageLib.h"
#include "qmcInternal.h"
#include "qmcRuntimeCSLib.h"

namespace {

/* The members of "Config" copied from the image's "config" object, in order. */
const char *const kConfigMembers[] = {"User",       "ExposedPorts", "Env",   "Cmd",     "Entrypoint", "WorkingDir",
                                      "Image",      "Volumes",      "OnBuild", "Labels", "StopSignal"};

/* Sum of the layers' "size" values, each taken as an unsigned integer. */
double layersSize(const QMC_IMAGE_MANIFEST *m)
{
    uint64_t sum = 0;
    for (int i = 0; i < m->manifestLayersCount; i++) {
        double size = cJSON_GetNumberValue(m->manifestLayers[i].size);
        // A size that is missing or not a number comes back as NaN, which fails this comparison
        // just as zero and negatives do, so it adds nothing and never reaches the cast. Fractions
        // drop per layer: 100.9 and 50 sum to 150.
        if (size > 0)
            sum += static_cast<uint64_t>(size);
    }
    return static_cast<double>(sum);
}

/* Fills one inspect object in member order. */
STATUS describe(const QMC_IMAGE_MANIFEST *m, cJSON *obj)
{
    const cJSON *cfg = m->manifestConfig.imageConfig.imageConfigJson;
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(cfg, "config");
    // With NULL here, a missing or malformed "config" still yields a full "Config" object whose
    // copied members are empty texts.
    if (!cJSON_IsObject(config))
        config = nullptr;
    const cJSON *configDescriptor = cJSON_GetObjectItemCaseSensitive(m->manifestJson, "config");
    // cJSON appends, so the order of these calls is the member order of the output. The first
    // failure ends the chain and leaves obj partly filled; the caller drops it.
    if (qmcJsonCopy(configDescriptor, "digest", obj, "Id") != OK ||
        qmcJsonCopy(m->manifestJson, "RepoTags", obj, "RepoTags") != OK ||
        qmcJsonCopy(cfg, "created", obj, "Created") != OK || qmcJsonCopy(cfg, "container", obj, "Container") != OK ||
        qmcJsonCopy(cfg, "container_config", obj, "ContainerConfig") != OK ||
        !cJSON_AddStringToObject(obj, "qmcVersion", QMC_INSPECT_VERSION) ||
        qmcJsonCopy(cfg, "author", obj, "Author") != OK)
        return ERROR;
    cJSON *container = qmcInspectImageContainer(config);
    if (!container || !cJSON_AddItemToObject(obj, "Config", container)) {
        // Adding transfers ownership only on success, so a rejected object is still ours to free;
        // cJSON_Delete accepts NULL.
        cJSON_Delete(container);
        return qlFail(QMC_ENOMEM);
    }
    double size = layersSize(m);
    if (qmcJsonCopy(cfg, "architecture", obj, "Architecture") != OK || qmcJsonCopy(cfg, "os", obj, "Os") != OK ||
        !cJSON_AddNumberToObject(obj, "Size", size) || !cJSON_AddNumberToObject(obj, "VirtualSize", size) ||
        qmcJsonCopy(cfg, "rootfs", obj, "RootFS") != OK)
        return ERROR;
    if (m->annotations) {
        // The original stays part of the image's own tree, so obj gets a deep copy that outlives
        // the image.
        cJSON *copy = cJSON_Duplicate(m->annotations, 1);
        if (!copy || !cJSON_AddItemToObject(obj, "annotations", copy)) {
            cJSON_Delete(copy);
            return qlFail(QMC_ENOMEM);
        }
    }
    return OK;
}

/* Removes and frees the array's elements from index `from` on. */
void truncateArray(cJSON *array, int from)
{
    // Each deletion shifts the later elements down, so the index stays at `from`: with 5 elements
    // and from = 3, index 3 is deleted twice.
    while (cJSON_GetArraySize(array) > from)
        cJSON_DeleteItemFromArray(array, from);
}

} // namespace

extern "C" {

STATUS qmcInspectImageConfig(cJSON *obj, const cJSON *config)
{
    for (const char *name : kConfigMembers) {
        if (qmcJsonCopy(config, name, obj, name) != OK)
            return ERROR;
    }
    return OK;
}

cJSON *qmcInspectImageContainer(const cJSON *config)
{
    // The holder frees the half-built object on the early return; release() passes ownership to
    // the caller.
    QlCJson obj(cJSON_CreateObject());
    if (!obj || !cJSON_AddStringToObject(obj.get(), "Hostname", qmc::kTargetHostName) ||
        !cJSON_AddStringToObject(obj.get(), "Domainname", "") || qmcInspectImageConfig(obj.get(), config) != OK)
        return nullptr;
    return obj.release();
}

int qmcImageInspect(const char *ociPath, cJSON *array)
{
    if (!ociPath || !array)
        return QMC_EINVAL;
    // Marks where the caller's own elements end, for the rollback below.
    int before = cJSON_GetArraySize(array);
    int err = 0;
    // No exception may leave this function, since its callers may be C code.
    try {
        QlOwner<OCI_IMAGE, qmcImageInfoDelete> owner(qmcImageInfoCreate());
        OCI_IMAGE *image = owner.get();
        if (!image)
            return errnoGet() ? errnoGet() : QMC_ENOMEM;
        image->ociPath = ociPath;
        if (qmcImageParse(image) != OK)
            err = errnoGet();
        for (int i = 0; err == 0 && i < image->manifestsCount; i++) {
            cJSON *obj = cJSON_CreateObject();
            // The object joins the array before it is filled, so if describe() fails the rollback
            // frees it; only an object that was never attached is deleted here.
            if (!obj || !cJSON_AddItemToArray(array, obj)) {
                cJSON_Delete(obj);
                err = QMC_ENOMEM;
            } else if (describe(&image->manifests[i], obj) != OK) {
                err = errnoGet() ? errnoGet() : QMC_ENOMEM;
            }
        }
    } catch (...) {
        err = qmc::currentExceptionErrno();
    }
    // Placed after the try block to cover exceptions too. If the array came with 2 elements and
    // the third manifest fails, indexes 2 to 4 go and 2 elements remain.
    if (err != 0)
        truncateArray(array, before);
    return err;
}

} // extern "C"
