/* qmcRuntimeApi.cpp - client API of the container runtime: the calls that run in the caller's task. */
#include "qmcRuntimeApi.h"

#include <cerrno>

#include "qmcImageInspect.h"
#include "qmcInternal.h"

extern "C" {

STATUS qmcUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                 const QMC_BUNDLE_ATTR *attr)
{
    if (!bundlePath || !ociPath) {
        errnoSet(EINVAL);
        return ERROR;
    }
    return qmcImageUnpack(bundlePath, ociPath, tag, option, attr);
}

char *qmcImageInfoGet(const char *ociPath)
{
    if (!ociPath) {
        errnoSet(EINVAL);
        return nullptr;
    }
    qmc::CJsonPtr array(cJSON_CreateArray());
    if (!array) {
        errnoSet(QMC_ENOMEM);
        return nullptr;
    }
    int err = qmcImageInspect(ociPath, array.get());
    if (err != 0) {
        errnoSet(err);
        return nullptr;
    }
    char *text = cJSON_Print(array.get());
    if (!text)
        errnoSet(QMC_ENOMEM);
    return text;
}

} // extern "C"
