/* qmcRuntimeApi.cpp - client API of the container runtime: the calls that run in the caller's task. */
#include "qmcRuntimeApi.h"

#include <cerrno>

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

} // extern "C"
