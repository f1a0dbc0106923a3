/* qmcOverlayLib.cpp - container store paths and overlay devices. */
#include "qmcOverlayLib.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include "qmcImageStore.h"
#include "qmcPathGuard.h"

namespace {

constexpr const char *kBaseEnv = "QMC_BASE";
constexpr const char *kDefaultBase = QMC_STORE_BASE;
constexpr const char *kOverlayRoot = QL_OVERLAY_PREFIX;
constexpr mode_t kStoreMode = 0700;
constexpr mode_t kDeviceMode = 0777;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

/* The base directory from QMC_BASE when it is an absolute path, without trailing separators;
 * false when unset, unreadable, relative or made only of separators. */
bool baseFromEnv(char *path, size_t bufLen)
{
    size_t len = 0;
    if (getgenv_s(&len, path, bufLen, kBaseEnv) != 0 || !isSeparator(path[0]))
        return false;
    len = strnlen(path, bufLen);
    while (len > 0 && isSeparator(path[len - 1]))
        path[--len] = '\0';
    return len > 0;
}

const char *suffixFor(uint32_t type)
{
    switch (type) {
    case QMC_LAYER_PATH:
        return "/layers";
    case QMC_FLATTENED_PATH:
        return "/flattened/";
    case QMC_CONTAINERS_PATH:
        return "/containers/";
    default:
        return nullptr;
    }
}

/* Opens an overlay device, runs one request on it and closes it. A failed request gives its own
 * result and error number, which the close must not overwrite; otherwise the close's result. When
 * undo is set and the request fails, the device the open made is removed again, so a failed create
 * leaves nothing. */
int deviceRequest(const char *devName, int flags, unsigned long request, intptr_t arg, bool undo = false)
{
    int fd = qlOpen(devName, flags, kDeviceMode);
    if (fd < 0)
        return ERROR;
    int rc = qlIoctl(fd, request, arg);
    int err = errnoGet();
    if (rc < 0 && undo)
        (void)qlIoctl(fd, QL_OVL_REMOVE, 0);
    int closed = qlClose(fd);
    if (rc < 0) {
        errnoSet(err);
        return rc;
    }
    return closed;
}

} // namespace

namespace qmc {

size_t storeBaseGet(char *path, size_t bufLen)
{
    if (!path || bufLen == 0) {
        errnoSet(EINVAL);
        return 0;
    }
    char *end = path + bufLen;
    char *p = baseFromEnv(path, bufLen) ? path + strlen(path) : strendcpy(path, kDefaultBase, end);
    if (p >= end) {
        errnoSet(QMC_ENAMETOOLONG);
        return 0;
    }
    return static_cast<size_t>(p - path);
}

} // namespace qmc

extern "C" {

size_t qmcBasePathGet(char *path, size_t bufLen, uint32_t type)
{
    const char *suffix = suffixFor(type);
    if (!suffix) {
        errnoSet(QMC_ENOTSUP);
        return 0;
    }
    size_t len = qmc::storeBaseGet(path, bufLen);
    if (len == 0)
        return 0;
    char *end = path + bufLen;
    char *p = strendcpy(path + len, suffix, end);
    if (p >= end) {
        errnoSet(QMC_ENAMETOOLONG);
        return 0;
    }
    /* Whoever else could change the store could plant the layers an unpack takes up: its way is
     * checked before anything is made there, and the store directory once it is made. */
    if (qmc::pathWayHeld(path) != OK || mkdirp(path, kStoreMode) != OK || qmc::storeDirHeld(path) != OK)
        return 0;
    return static_cast<size_t>(p - path);
}

BOOL qmcOvlFsAvailable(void)
{
    int fd = qlOpen(kOverlayRoot, O_RDONLY, 0);
    if (fd < 0)
        return FALSE;
    (void)qlClose(fd);
    return TRUE;
}

STATUS qmcCreateOvlRootfsDev(const char *pDevName, char **pDirsPath, uint32_t dirNum, BOOL hasUpper)
{
    OVL_DIRS dirs = {pDirsPath, dirNum};
    return deviceRequest(pDevName, O_CREAT | O_EXCL | (hasUpper ? O_RDWR : O_RDONLY), QL_OVL_CREATE,
                         reinterpret_cast<intptr_t>(&dirs), true);
}

STATUS qmcRemoveOvlRootfsDev(const char *pDevName)
{
    return deviceRequest(pDevName, O_EXCL, QL_OVL_REMOVE, 0);
}

} // extern "C"
